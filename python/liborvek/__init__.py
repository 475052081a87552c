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

from __future__ import annotations

import importlib
from typing import Any

from liborvek._base.version import __version__

# Each public name and the module that defines it. They are imported when first used, so that
# `import liborvek` is quick and a Dask worker, which imports the package to run a task, loads
# only the computing and writing modules that the task needs: no analysis, plotting or HTML.
# Type checkers read the names from __init__.pyi beside this file.
_EXPORTS = {
    "compare": "liborvek.analysis.stats",
    "Decay": "liborvek._base.windows",
    "FactorWindow": "liborvek._base.windows",
    "HalfLife": "liborvek._base.windows",
    "InputError": "liborvek._base.errors",
    "Networks": "liborvek.results.networks",
    "plot_comparison": "liborvek.analysis.plot",
    "plot_network": "liborvek.analysis.plot",
    "plot_points": "liborvek.analysis.plot",
    "plot_trajectories": "liborvek.analysis.plot",
    "project": "liborvek.analysis.projection",
    "Projection": "liborvek.analysis.projection",
    "read_networks": "liborvek.results.read",
    "Stanza": "liborvek._base.windows",
    "TableError": "liborvek.compute.errors",
    "TimeWindow": "liborvek._base.windows",
    "to_networkx": "liborvek.analysis.graph",
    "unit_networks": "liborvek.compute.job",
    "Written": "liborvek.results.written",
}

__all__ = list(_EXPORTS)


def __getattr__(name: str) -> Any:
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module 'liborvek' has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted([*globals(), *_EXPORTS])
