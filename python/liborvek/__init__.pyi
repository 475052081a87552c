"""The public names of liborvek, for type checkers (the package imports them lazily). Each is
re-exported by its ``X as X`` import; a test holds this list to the package's own."""

from liborvek._base.errors import InputError as InputError
from liborvek._base.windows import Decay as Decay, FactorWindow as FactorWindow, HalfLife as HalfLife, Stanza as Stanza, TimeWindow as TimeWindow
from liborvek.analysis.graph import to_networkx as to_networkx
from liborvek.analysis.plot import plot_comparison as plot_comparison, plot_network as plot_network, plot_points as plot_points, plot_trajectories as plot_trajectories
from liborvek.analysis.projection import Projection as Projection, project as project
from liborvek.analysis.stats import compare as compare
from liborvek.compute.errors import TableError as TableError
from liborvek.compute.job import unit_networks as unit_networks
from liborvek.results.networks import Networks as Networks
from liborvek.results.written import Written as Written
from liborvek.results.read import read_networks as read_networks

__version__: str
