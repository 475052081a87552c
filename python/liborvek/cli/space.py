"""What the compare command writes of the projected space: the codes' nodes and their fit, the
pictures of the points with the groups' networks at the nodes (``space.png``) and of the
cumulative networks' paths (``trajectories.png``), and the groups' networks as GraphML with
each code at its node.

The pictures are drawn here once, and their bytes go both into the folder and into the
report; the numbers are the package's own (``Projection.nodes``, ``Projection.fit``,
``project(..., loadings=...)``), written as they are.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from functools import partial
from pathlib import Path
from typing import TYPE_CHECKING, Any

import pandas as pd

from liborvek._base.html import PICTURE_INCHES, page_picture
from liborvek._base.keys import plain
from liborvek.analysis.graph import to_networkx
from liborvek.analysis.plot import plot_network, plot_points, plot_trajectories
from liborvek.analysis.projection import Projection, project
from liborvek.analysis.tables import Normalize, unit_labels
from liborvek.cli.pictures import picture_names
from liborvek.results.networks import Networks

if TYPE_CHECKING:
    from matplotlib.figure import Figure

# Panels of a picture of k >= 3 groups, side by side before the next row starts.
PANELS_PER_ROW = 2


def _panels(count: int, inches: tuple[float, float]) -> tuple[Figure, list[Any]]:
    """A figure of ``count`` panels of ``inches`` each, PANELS_PER_ROW to a row."""
    from matplotlib.figure import Figure

    columns, rows = _grid(count)
    figure = Figure(figsize=(inches[0] * columns, inches[1] * rows), dpi=110,
                    layout="constrained")
    axes = list(figure.subplots(rows, columns, squeeze=False).ravel())
    for spare in axes[count:]:
        spare.set_visible(False)
    return figure, axes[:count]


def _grid(count: int) -> tuple[int, int]:
    """The columns and rows of ``count`` panels, PANELS_PER_ROW to a row."""
    columns = min(count, PANELS_PER_ROW)
    return columns, -(-count // columns)


def shared_scale(networks: Sequence[pd.Series]) -> float:
    """One edge scale for pictures drawn side by side: the largest |value| among them."""
    return max((float(values.abs().max()) for values in networks if len(values)),
               default=0.0) or 1.0


def mean_difference(means: pd.DataFrame, groups: Sequence[Any]) -> tuple[pd.Series, str]:
    """Two groups' difference a - b of their mean networks, with its title."""
    a, b = (plain(group) for group in groups)
    return (means.loc[groups[0]] - means.loc[groups[1]],
            f"{a} − {b}: above 0 where {a} is stronger")


def networks_drawn(means: pd.DataFrame, groups: Sequence[Any]) -> list[tuple[pd.Series, str]]:
    """The networks a comparison draws at the nodes, with their titles: for two groups their
    difference a - b; for more, each group's mean."""
    if len(groups) == 2:
        return [mean_difference(means, groups)]
    return [(means.loc[group], f"{plain(group)}: mean network") for group in groups]


def space_picture(projection: Projection, means: pd.DataFrame, groups: Sequence[Any]
                  ) -> Figure:
    """The points with the groups' networks at the codes' nodes: for two groups one picture
    of their difference; for more, one panel per group's mean, on one edge scale."""
    drawn = networks_drawn(means, groups)
    if len(groups) == 2:
        a, b = (plain(group) for group in groups)
        figure = plot_points(projection, network=drawn[0][0],
                             signs=(f"stronger in {a}", f"stronger in {b}"))
        figure.axes[0].set_title(drawn[0][1], fontsize=10, parse_math=False)
        return figure
    scale = shared_scale([values for values, _ in drawn])
    figure, axes = _panels(len(drawn), (8.8, 6.6))
    for ax, (values, title) in zip(axes, drawn):
        plot_points(projection, network=values, scale=scale, ax=ax)
        ax.set_title(title, fontsize=10, parse_math=False)
    return figure


def page_pictures(projection: Projection, means: pd.DataFrame, groups: Sequence[Any],
                  cluster: object = None) -> tuple[bytes, bytes]:
    """The points picture and the space picture drawn again for the report's page, at the
    size of its unit pictures (a panel of k groups' each at that size), so that the two stand
    side by side where the files' own would not fit."""
    columns, rows = _grid(len(groups)) if len(groups) > 2 else (1, 1)
    width, height = PICTURE_INCHES
    return (page_picture(partial(plot_points, projection, cluster=cluster)),
            page_picture(partial(space_picture, projection, means, groups),
                         inches=(width * columns, height * rows)))


def means_picture(means: pd.DataFrame, groups: Sequence[Any], counts: Mapping[Any, int]
                  ) -> Figure:
    """k >= 3 groups' mean networks side by side, on one layout and one edge scale (two
    groups have ``plot_comparison``)."""
    scale = shared_scale([means.loc[group] for group in groups])
    figure, axes = _panels(len(groups), (7.0, 7.6))
    for ax, group in zip(axes, groups):
        plot_network(means.loc[group], scale=scale, ax=ax,
                     title=f"{plain(group)}: mean of {counts[group]} units")
    return figure


def graphs(means: pd.DataFrame, groups: Sequence[Any], projection: Projection
           ) -> dict[str, Any]:
    """The groups' mean networks (and for two groups their difference a - b) as networkx
    graphs with each code at its node (``x``, ``y``: dim1, dim2) and its ``label``, by file
    name: ``mean_<group>.graphml`` (a group whose name is not a file name's gets a short
    hash, as the pictures of units do) and ``difference.graphml``."""
    names = picture_names(pd.MultiIndex.from_tuples([("mean", group) for group in groups]))
    found = {name.removesuffix(".png") + ".graphml": to_networkx(means.loc[group],
                                                                  layout=projection)
             for name, group in zip(names, groups)}
    if len(groups) == 2:
        found["difference.graphml"] = to_networkx(mean_difference(means, groups)[0],
                                                  layout=projection)
    return found


def write_graphs(found: dict[str, Any], folder: Path) -> None:
    """Each graph as GraphML into ``folder`` (made here)."""
    import networkx as nx

    folder.mkdir()
    for name, graph in found.items():
        nx.write_graphml(graph, folder / name)


def node_tables(projection: Projection) -> tuple[pd.DataFrame, pd.DataFrame]:
    """The ``nodes`` (codes x dims) and ``fit`` (dims x pearson, spearman) tables as
    written."""
    return projection.nodes.rename_axis("code"), projection.fit.rename_axis("dim")


def cumulative_projection(nets: Networks, over: str, projection: Projection,
                          normalize: Normalize) -> tuple[Networks, Projection]:
    """The networks summed over the levels of ``over`` (in sorted order), and their points on
    the comparison's axes: ``project(cumulative, loadings=projection.loadings)``, centred on
    the cumulative networks' own mean, with their own nodes."""
    cumulative = nets.cumulative(over)
    return cumulative, project(cumulative, loadings=projection.loadings, normalize=normalize)


def trajectories_picture(projection: Projection, over: str, by: str) -> Figure:
    """Each unit's path through the levels of ``over``; coloured by ``by``, with each group's
    mean path, where ``by`` is constant along every path (a session compared with itself, or
    an attribute that changes between sessions, leaves the paths in colours of their own)."""
    labels = unit_labels(projection.points.index, projection.attributes, by)
    rest = [name for name in projection.points.index.names if name != over]
    constant = by != over and (not rest or bool(
        (labels.groupby(level=rest, dropna=False).nunique(dropna=False) <= 1).all()))
    return plot_trajectories(projection, over, by=by if constant else None)
