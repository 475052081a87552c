"""liborvek: co-occurrence networks of coded data.

A table of coded lines in (one row per line of talk or text, one 0/1 or count column per
code), one labelled network per unit out::

    import liborvek as lv

    nets = lv.unit_networks(data, codes=["Question", "Idea"], units="speaker",
                            conversations="group", window=lv.TimeWindow("minute", 30.0))
    nets.connections        # one row per unit, one column per code pair

The numeric work is done by the compiled modules ``_liborvek`` (the public building blocks)
and ``liborvek._engine`` (batches of whole conversations in one call).
"""

from ._version import __version__

from ._analysis import Projection, compare, project
from ._graph import to_networkx
from ._networks import Networks, Written
from ._read import read_networks
from ._plot import plot_comparison, plot_network, plot_points
from ._run import unit_networks
from ._errors import TableError
from ._windows import Decay, FactorWindow, HalfLife, Stanza, TimeWindow

__all__ = [
    "Decay",
    "FactorWindow",
    "HalfLife",
    "Networks",
    "Projection",
    "Stanza",
    "TableError",
    "TimeWindow",
    "Written",
    "read_networks",
    "compare",
    "plot_comparison",
    "plot_network",
    "plot_points",
    "project",
    "to_networkx",
    "unit_networks",
]
