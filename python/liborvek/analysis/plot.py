"""Networks and projections as pictures (matplotlib, without pyplot: no global state, no
window).

A network alone (``plot_network``), the units as points with a network at the codes' nodes
(``plot_points``), two groups' mean networks and their difference (``plot_comparison``) and
the units' paths through time (``plot_trajectories``). Every artist that stands for a number
carries a ``gid`` saying which (see ``drawing`` for the networks' own): ``"points <group>"``,
``"mean <group>"`` and ``"ci <group>"`` for the points, ``"other points"`` (or ``"other points
<name>"``) for points given beside them, ``"path <unit>"``, ``"direction <unit>"``,
``"mean path <group>"`` and ``"mean direction <group>"`` for the trajectories.
"""

from __future__ import annotations

from collections.abc import Hashable, Mapping, Sequence
from numbers import Real
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from liborvek._base.errors import InputError, InputKeyError, InputTypeError
from liborvek._base.keys import plain
from liborvek._base.pairs import shown
from liborvek._base.protocols import NetworkTables
from liborvek.analysis.cumulative import paths
from liborvek.analysis.drawing import (GROUP_COLOURS, MAX_EDGES, MUTED, NEGATIVE, NODE_SMALL,
                                       POSITIVE, SIGNS, THINNEST, WIDEST, Layout, add_legend,
                                       check_dims, check_max_edges, check_scale, check_threshold,
                                       draw_labels, draw_network, draw_nodes, figure_and_axes,
                                       network_layer, node_positions, radii_of, write_note)
from liborvek.analysis.projection import Projection
from liborvek.analysis.tables import Normalize, levels, mean, two_groups, unit_labels

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

__all__ = ["NEGATIVE", "POSITIVE", "THINNEST", "WIDEST", "Layout", "draw_network",
           "plot_comparison", "plot_network", "plot_points", "plot_trajectories"]

# A network drawn over points: colours that no group of points takes.
OVER_ABOVE, OVER_BELOW = "#404040", "#b8860b"
OTHER_COLOURS = ["#222222", "#8c6d31", "#637939", "#7b4173"]
NORMALIZED = {"length": "normalised by length", "lines": "normalised by number of lines",
              None: "not normalised"}


def plot_network(values: pd.Series, *, layout: Layout | None = None,
                 dims: tuple[str, str] = ("dim1", "dim2"), scale: float | None = None,
                 threshold: float = 0.0, max_edges: int | None = MAX_EDGES,
                 node_values: pd.Series | None = None, node_scale: float | None = None,
                 title: str | None = None, ax: Axes | None = None) -> Figure:
    """Draw a network from any Series indexed by pair labels.

    The codes are nodes and each non-zero pair an edge: a unit's row, a group mean, a
    difference. Edges above 0 are drawn in one colour and edges below 0 in another; widths
    follow the value's magnitude, with a key. Directed labels (``"A -> B"``) give arrows from
    the ground to the response code; self-pairs (``"A & A"``, ``"A -> A"``) are loops beside
    their node. Every artist that stands for a number has a ``gid`` (``"edge A & B"``,
    ``"hidden A & B"``, ``"nodes"``, ``"label A"``), so that a picture can be checked in code.

    Parameters
    ----------
    values : pandas.Series
        Values indexed by pair labels (``"A & B"`` or ``"A -> B"``).
    layout : Projection, pandas.DataFrame or dict of str to (float, float), optional
        Where the codes go: a dict gives each code's position; a frame of codes x dims, or a
        Projection (its ``nodes``), puts each code at its node on ``dims`` and draws every
        code of the space. None puts the codes on a circle in code order, clockwise from the
        top.
    dims : (str, str), default ("dim1", "dim2")
        The two dimensions of a projection or frame layout.
    scale : float, optional
        The magnitude drawn at the widest width (default: the largest drawn); values above it
        are drawn at the widest and counted. Give the same to compare pictures.
    threshold : float, default 0.0
        Edges whose magnitude is at most this are not drawn, and are counted in a note.
    max_edges : int or None, default 40
        At most this many edges are drawn, the strongest: more cannot be told apart. The
        others are hidden and counted in the note, as below a threshold (edges tied at the cut
        are hidden together). None draws every edge.
    node_values : pandas.Series, optional
        Node areas, indexed by code, at least 0 (0 is drawn hollow), with a key.
    node_scale : float, optional
        The node value drawn at the largest area (default: the largest value); give the same
        to a set of pictures so that an area means the same in each.
    title : str, optional
        The picture's title.
    ax : matplotlib.axes.Axes, optional
        Where to draw; a new figure by default.

    Returns
    -------
    matplotlib.figure.Figure
        The figure drawn on (the one of ``ax`` when given).

    Raises
    ------
    ValueError
        If a label is not a pair label, or ``scale``, ``threshold``, ``max_edges``,
        ``node_values`` or ``layout`` do not fit.

    See Also
    --------
    Networks.plot : One unit's network, with its node areas.
    plot_comparison : Two groups' means and their difference.

    Examples
    --------
    >>> import pandas as pd
    >>> import liborvek as lv
    >>> values = pd.Series({"A & B": 2.0, "A & C": -1.0, "B & C": 0.2, "C & C": 1.0})
    >>> figure = lv.plot_network(values, threshold=0.5, title="A difference")
    >>> sorted(artist.get_gid() for artist in figure.axes[0].get_children()
    ...        if (artist.get_gid() or "").startswith("edge"))
    ['edge A & B', 'edge A & C', 'edge C & C']
    >>> figure.savefig("difference.png")
    """
    return draw_network(values, layout=layout, dims=dims, scale=scale, threshold=threshold,
                        max_edges=max_edges, node_values=node_values, node_scale=node_scale,
                        title=title, ax=ax)


# ---------------------------------------------------------------------------------------------
# Points
# ---------------------------------------------------------------------------------------------


def _t_interval(values: np.ndarray[Any, Any], ci: float) -> np.ndarray[Any, Any]:
    """Half-widths of the t-based confidence interval of the mean, per column: t at
    (1 + ci) / 2 with n - 1 degrees of freedom, times the standard deviation (ddof 1) over
    the square root of n."""
    from scipy import stats

    n = len(values)
    quantile = float(stats.t.ppf((1 + ci) / 2, n - 1))
    return np.asarray(quantile * values.std(axis=0, ddof=1) / np.sqrt(n))


def _name(value: object) -> str:
    """A key or group as a picture names it: its plain value, a key's parts joined."""
    if isinstance(value, tuple):
        return ", ".join(str(plain(part)) for part in value)
    return str(plain(value))


def _groups(grouping: pd.Series | None, n: int) -> list[tuple[str, np.ndarray[Any, Any]]]:
    """The groups of the units (one of every unit without a grouping; units without a label
    last, as "(no group)")."""
    if grouping is None:
        return [("units", np.ones(n, dtype=bool))]
    found = [(_name(level), (grouping == level).to_numpy(dtype=bool))
             for level in levels(grouping)]
    unlabelled = grouping.isna().to_numpy()
    if unlabelled.any():
        found.append(("(no group)", unlabelled))
    return found


def _axis_titles(ax: Axes, projection: Projection, dims: Sequence[str]) -> None:
    """Each axis named with its share of the variance; a group axis with its direction."""
    for dim, set_label in ((dims[0], ax.set_xlabel), (dims[1], ax.set_ylabel)):
        share = float(projection.explained[dim])
        axis = ""
        groups = projection.groups
        if dim == "dim1" and groups is not None and len(groups) == 2:
            axis = f": {_name(groups[1])} -> {_name(groups[0])}"
        set_label(f"{dim}{axis} ({share:.1%} of the variance)", parse_math=False)


def _other_points(points: object, dims: list[str]) -> list[tuple[str, str, pd.DataFrame]]:
    """Points given beside a projection's own: (gid, legend name, frame) per set."""
    if points is None:
        return []
    sets = ([("other points", "other points", points)] if isinstance(points, pd.DataFrame)
            else [(f"other points {_name(k)}", _name(k), v) for k, v in points.items()]
            if isinstance(points, Mapping) else None)
    if sets is None:
        raise InputTypeError(f"points must be a frame of points (from projection.transform) "
                             f"or a dict name -> frame, got {type(points).__name__}")
    for _, name, frame in sets:
        if not isinstance(frame, pd.DataFrame):
            raise InputTypeError(f"points {name!r} must be a frame of points, got "
                                 f"{type(frame).__name__}")
        missing = [dim for dim in dims if dim not in frame.columns]
        if missing:
            raise InputKeyError(f"points {name!r} have no column {shown(missing)}: give "
                                "points of the same space (projection.transform)")
    return sets


def plot_points(projection: Projection, *, by: object = None,
                dims: tuple[str, str] = ("dim1", "dim2"), ci: float = 0.95,
                cluster: object = None, labels: bool = False, network: pd.Series | None = None,
                points: pd.DataFrame | Mapping[str, pd.DataFrame] | None = None,
                scale: float | None = None, threshold: float = 0.0,
                max_edges: int | None = MAX_EDGES, signs: tuple[str, str] = SIGNS,
                ax: Axes | None = None) -> Figure:
    """Draw the units of a projection as points, with a network at the codes' nodes.

    The points are coloured by group, and each group's mean is drawn as a square with its
    t-based confidence interval on both axes (mean +- t at (1 + ci)/2 with n - 1 degrees of
    freedom x sd / sqrt(n), each axis on its own). The axis titles give each dimension's share
    of the variance. A network (a group's mean, a difference) can be drawn in the same axes,
    its edges between the codes' nodes, and other points of the same space beside the units.

    Parameters
    ----------
    projection : Projection
        The projection.
    by : str or pandas.Series, optional
        The groups: a unit key level, a ``keep`` column, or a Series aligned with the units;
        default: the groups the projection was fitted with, else one group.
    dims : (str, str), default ("dim1", "dim2")
        The two dimensions drawn.
    ci : float, default 0.95
        The confidence of the intervals, between 0 and 1.
    cluster : str or pandas.Series, optional
        Clusters of units that are not independent (speakers within groups of talk): each
        group's square is then the mean of its clusters' means, and its interval a t interval
        over those means (n = the group's clusters). A group of one cluster has no interval,
        and the note says so.
    labels : bool, default False
        Whether each point is named.
    network : pandas.Series, optional
        A network indexed by pair labels of the projection's codes, drawn between the codes'
        nodes (``projection.nodes``) with its key, self-pairs as loops.
    points : pandas.DataFrame or dict of str to pandas.DataFrame, optional
        Other points of the same space (``projection.transform(other)``), each set in a
        colour of its own; a dict names the sets.
    scale : float, optional
        The network's magnitude drawn at the widest width, as for :func:`plot_network`.
    threshold : float, default 0.0
        The network's edges whose magnitude is at most this are not drawn.
    max_edges : int or None, default 40
        At most this many of the network's edges are drawn, the strongest.
    signs : (str, str), default ("above 0", "below 0")
        The key's names of edges above and below 0, such as ``("stronger in a", "stronger in
        b")`` for a difference.
    ax : matplotlib.axes.Axes, optional
        Where to draw; a new figure by default.

    Returns
    -------
    matplotlib.figure.Figure
        The figure drawn on.

    Raises
    ------
    TypeError
        If ``projection`` is not a Projection, or ``points`` not frames.
    ValueError
        If ``ci``, ``dims``, ``cluster``, ``points`` or ``network`` do not fit.

    See Also
    --------
    project : Makes the projection.
    Projection.transform : Points of other units in the same space.

    Examples
    --------
    >>> import numpy as np
    >>> import pandas as pd
    >>> import liborvek as lv
    >>> rng = np.random.default_rng(1)
    >>> lines = pd.DataFrame({"team": np.repeat(["t1", "t2", "t3", "t4"], 30),
    ...                       "speaker": rng.choice(["x", "y", "z"], 120)})
    >>> lines["condition"] = np.where(lines["team"] < "t3", "guided", "open")
    >>> lines[["A", "B", "C"]] = (rng.random((120, 3)) < 0.4).astype(int)
    >>> nets = lv.unit_networks(lines, codes=["A", "B", "C"], units=["team", "speaker"],
    ...                         conversations="team", window=lv.Stanza(3), keep="condition")
    >>> projection = lv.project(nets, by="condition", groups=("guided", "open"))
    >>> figure = lv.plot_points(projection, labels=True, cluster="team")
    >>> figure.axes[0].get_xlabel()
    'dim1: open -> guided (37.8% of the variance)'
    >>> figure.savefig("points.png")
    """
    if not isinstance(projection, Projection):
        raise InputTypeError(f"projection must be a Projection, got "
                             f"{type(projection).__name__}")
    if isinstance(ci, bool) or not (isinstance(ci, Real) and 0 < ci < 1):
        raise InputError(f"ci {ci!r}: expected a number between 0 and 1")
    dims_ = check_dims(dims, projection.points.columns, "the projection")
    threshold, scale = check_threshold(threshold), check_scale(scale)
    max_edges = check_max_edges(max_edges)
    frame = projection.points[dims_]
    grouping = (unit_labels(frame.index, projection.attributes, by) if by is not None
                else projection.labels)
    clusters = None
    if cluster is not None:
        clusters = unit_labels(frame.index, projection.attributes, cluster, what="cluster")
        if clusters.isna().any():
            raise InputError(f"cluster: the unit(s) {shown(frame.index[clusters.isna()])} have "
                             "no cluster")
    others = _other_points(points, dims_)
    figure, ax = figure_and_axes(ax, (8.8, 6.6))
    values = frame.to_numpy()
    notes = []
    for k, (name, inside) in enumerate(_groups(grouping, len(frame))):
        colour = MUTED if name == "(no group)" else GROUP_COLOURS[k % len(GROUP_COLOURS)]
        count = int(inside.sum())
        ax.scatter(values[inside, 0], values[inside, 1], s=22, color=colour, alpha=0.6,
                   label=f"{name} (n = {count})", gid=f"points {name}", zorder=2)
        if name == "(no group)":
            continue
        if clusters is None:
            means, what = values[inside], "unit"
        else:
            own = clusters[inside]
            means = np.vstack([values[inside][(own == c).to_numpy()].mean(axis=0)
                               for c in levels(own)])
            what = "cluster"
        centre = means.mean(axis=0)
        if len(means) >= 2:
            half = _t_interval(means, ci)
            bars = ax.errorbar(centre[0], centre[1], xerr=half[0], yerr=half[1], fmt="s",
                               markersize=8, color=colour, markeredgecolor="black",
                               capsize=4, linewidth=1.6, zorder=3)
            bars.lines[0].set_gid(f"mean {name}")
            for collection in bars.lines[2]:
                collection.set_gid(f"ci {name}")
        else:
            ax.plot(centre[0], centre[1], "s", markersize=8, color=colour,
                    markeredgecolor="black", zorder=3, gid=f"mean {name}")
            notes.append(f"{name}: one {what}, no interval")
    for k, (gid, name, other) in enumerate(others):
        xy = other[dims_].to_numpy(dtype=np.float64)
        ax.scatter(xy[:, 0], xy[:, 1], s=30, marker="D", color=OTHER_COLOURS[k % 4],
                   alpha=0.8, label=f"{name} (n = {len(xy)})", gid=gid, zorder=2.2)
    if labels:
        for (x, y), unit in zip(values, frame.index):
            ax.annotate(_name(unit), (x, y), xytext=(3, 3), textcoords="offset points",
                        fontsize=7, color="#333333", parse_math=False)
    if network is not None:
        nodes = projection.nodes
        codes = [str(code) for code in nodes.index]
        xy = node_positions(codes, nodes, dims_)
        notes += network_layer(ax, network, codes, xy, scale=scale, threshold=threshold,
                               max_edges=max_edges, signs=signs,
                               colours=(OVER_ABOVE, OVER_BELOW))
    _axis_titles(ax, projection, dims_)
    ax.axhline(0, color="#dddddd", linewidth=0.8, zorder=1)
    ax.axvline(0, color="#dddddd", linewidth=0.8, zorder=1)
    title = (f"squares: group means, {ci:.0%} t intervals" if clusters is None else
             f"squares: means of the clusters' means ({_name(clusters.name)}),\n{ci:.0%} t "
             "intervals over the clusters")
    add_legend(ax, fontsize=8, title=title, title_fontsize=8, loc="upper left",
               bbox_to_anchor=(1.02, 1.0), borderaxespad=0.0, frameon=False)
    if notes:
        write_note(ax, ["; ".join(notes)], y=-0.12)
    ax.set_aspect("equal", adjustable="datalim")
    return figure


# ---------------------------------------------------------------------------------------------
# Two groups' networks
# ---------------------------------------------------------------------------------------------


def plot_comparison(nets: NetworkTables, *, by: object, groups: tuple[Any, Any] | None = None,
                    normalize: Normalize = "length", layout: Layout | None = None,
                    dims: tuple[str, str] = ("dim1", "dim2"), threshold: float = 0.0,
                    scale: float | None = None, max_edges: int | None = MAX_EDGES,
                    ax: Axes | Sequence[Axes] | None = None) -> Figure:
    """Draw two groups' mean networks and their difference, on one layout and one scale.

    The means are those of the units' normalised connection vectors; the difference a - b is
    coloured by the side that is stronger. The three pictures stand side by side on one
    layout and one edge scale (the largest magnitude of the three, unless ``scale`` is given).

    Parameters
    ----------
    nets : Networks
        The networks.
    by : str or pandas.Series
        The groups: a unit key level, a ``keep`` column, or a Series aligned with the units.
    groups : (a, b), optional
        The two groups compared; optional when ``by`` has two levels (then taken in sorted
        order).
    normalize : {"length", "lines", None}, default "length"
        How each unit's vector is normalised before the means, as for :func:`project`.
    layout : Projection, pandas.DataFrame or dict of str to (float, float), optional
        Each code's position, as for :func:`plot_network`; a Projection puts each code at its
        node on ``dims``.
    dims : (str, str), default ("dim1", "dim2")
        The two dimensions of a projection or frame layout.
    threshold : float, default 0.0
        In each picture, edges whose magnitude is at most this are not drawn.
    scale : float, optional
        The magnitude drawn at the widest width in all three pictures.
    max_edges : int or None, default 40
        At most this many edges are drawn in each picture, the strongest.
    ax : matplotlib.axes.Axes or sequence of three, optional
        Three axes get the pictures of a, b and a - b; one axes gets the difference alone. A
        new figure of three side by side by default.

    Returns
    -------
    matplotlib.figure.Figure
        The figure drawn on.

    Raises
    ------
    KeyError
        If ``by`` is neither a unit key level nor a ``keep`` column.
    ValueError
        If ``groups`` are not two groups of ``by``.
    TypeError
        If ``ax`` is neither one axes nor three.

    See Also
    --------
    Networks.mean : The group means.

    Examples
    --------
    >>> import numpy as np
    >>> import pandas as pd
    >>> import liborvek as lv
    >>> rng = np.random.default_rng(1)
    >>> lines = pd.DataFrame({"team": np.repeat(["t1", "t2", "t3", "t4"], 30),
    ...                       "speaker": rng.choice(["x", "y", "z"], 120)})
    >>> lines["condition"] = np.where(lines["team"] < "t3", "guided", "open")
    >>> lines[["A", "B", "C"]] = (rng.random((120, 3)) < 0.4).astype(int)
    >>> nets = lv.unit_networks(lines, codes=["A", "B", "C"], units=["team", "speaker"],
    ...                         conversations="team", window=lv.Stanza(3), keep="condition")
    >>> figure = lv.plot_comparison(nets, by="condition", groups=("guided", "open"))
    >>> [ax.get_title() for ax in figure.axes[:3]]
    ['guided: mean of 6 units', 'open: mean of 6 units', 'guided - open']
    >>> figure.savefig("comparison.png")
    """
    from matplotlib.axes import Axes as AxesType
    from matplotlib.figure import Figure

    threshold, scale = check_threshold(threshold), check_scale(scale)
    labels = unit_labels(nets.connections.index, nets.attributes, by)
    a, b = two_groups(labels, groups, by)
    means = mean(nets, labels, normalize=normalize)
    mean_a, mean_b = means.loc[a], means.loc[b]
    difference = mean_a - mean_b
    top = scale if scale is not None else float(max(
        np.abs(series.to_numpy()).max(initial=0.0)
        for series in (mean_a, mean_b, difference))) or 1.0
    counts = {group: int((labels == group).sum()) for group in (a, b)}
    panels = [(mean_a, f"{_name(a)}: mean of {counts[a]} units", SIGNS),
              (mean_b, f"{_name(b)}: mean of {counts[b]} units", SIGNS),
              (difference, f"{_name(a)} - {_name(b)}",
               (f"stronger in {_name(a)}", f"stronger in {_name(b)}"))]
    if ax is None:
        figure = Figure(figsize=(19.0, 6.8), dpi=110, layout="constrained")
        axes: Sequence[Axes] = list(figure.subplots(1, 3))
    elif isinstance(ax, AxesType):
        axes, panels = [ax], panels[2:]
    elif isinstance(ax, Sequence) and len(ax) == 3 and all(isinstance(x, AxesType) for x in ax):
        axes = list(ax)
    else:
        raise InputTypeError("ax must be one matplotlib Axes (for the difference) or three "
                             "(for a, b and a - b)")
    for panel, (values, text, signs) in zip(axes, panels):
        draw_network(values, layout=layout, dims=dims, scale=top, threshold=threshold,
                     max_edges=max_edges, title=text, ax=panel, codes=nets.codes, signs=signs)
    root = axes[0].get_figure(root=True)
    assert isinstance(root, Figure)
    if ax is None:
        name = labels.name if labels.name is not None else "by"
        place = ("codes at their nodes" if layout is not None and not isinstance(layout, Mapping)
                 else "one layout")
        root.suptitle(f"{_name(name)}: {_name(a)} vs {_name(b)}, {NORMALIZED[normalize]}; "
                      f"{place}, edge scale {top:.3g}", fontsize=11, parse_math=False)
    return root


# ---------------------------------------------------------------------------------------------
# Trajectories
# ---------------------------------------------------------------------------------------------


def plot_trajectories(projection: Projection, over: Hashable, by: object = None, *,
                      order: Sequence[Any] | None = None,
                      dims: tuple[str, str] = ("dim1", "dim2"), ax: Axes | None = None
                      ) -> Figure:
    """Draw each unit's path through the levels of a key level, in a projection's space.

    A unit is what the key levels other than ``over`` name (the speaker of the keys
    (speaker, session)); its path joins its points in level order, with arrows for the
    direction, among the codes' nodes. With ``by``, the paths take their group's colour and
    each group's mean path is drawn: at each level, the mean of the group's points there.
    Paths have ``gid="path <unit>"`` and mean paths ``gid="mean path <group>"``.

    Parameters
    ----------
    projection : Projection
        A projection of units keyed by ``over`` and other levels, such as one of
        ``nets.cumulative(over)``.
    over : str
        The key level of the steps (a session, a slice of the talk).
    by : str or pandas.Series, optional
        The groups: a unit key level or ``keep`` column, constant along each path.
    order : list, optional
        The levels in order; by default sorted by value (numbers as numbers, text as text).
    dims : (str, str), default ("dim1", "dim2")
        The two dimensions drawn.
    ax : matplotlib.axes.Axes, optional
        Where to draw; a new figure by default.

    Returns
    -------
    matplotlib.figure.Figure
        The figure drawn on.

    Raises
    ------
    KeyError
        If ``over`` is not a level of the unit keys.
    ValueError
        If ``order`` leaves out a level, or ``by`` changes along a path.

    See Also
    --------
    Networks.cumulative : Networks that grow over a key level.

    Examples
    --------
    >>> import numpy as np
    >>> import pandas as pd
    >>> import liborvek as lv
    >>> rng = np.random.default_rng(1)
    >>> lines = pd.DataFrame({"session": np.repeat([1, 2, 3], 40),
    ...                       "speaker": np.tile(["w", "x", "y", "z"], 30)})
    >>> lines[["A", "B", "C"]] = (rng.random((120, 3)) < 0.4).astype(int)
    >>> nets = lv.unit_networks(lines, codes=["A", "B", "C"], units=["speaker", "session"],
    ...                         conversations="session", window=lv.Stanza(3))
    >>> growing = lv.project(nets.cumulative("session"))
    >>> figure = lv.plot_trajectories(growing, "session")
    >>> path = [line for line in figure.axes[0].lines if line.get_gid() == "path x"][0]
    >>> path.get_xydata().shape
    (3, 2)
    >>> figure.savefig("paths.png")
    """
    from matplotlib.lines import Line2D
    from matplotlib.patches import FancyArrowPatch

    if not isinstance(projection, Projection):
        raise InputTypeError(f"projection must be a Projection, got "
                             f"{type(projection).__name__}")
    dims_ = check_dims(dims, projection.points.columns, "the projection")
    frame = projection.points[dims_]
    values = frame.to_numpy()
    units, steps = paths(frame.index, over, order)
    grouping = (unit_labels(frame.index, projection.attributes, by) if by is not None
                else None)
    group_levels = levels(grouping) if grouping is not None else []
    figure, ax = figure_and_axes(ax, (8.8, 6.6))

    def arrows(xy: np.ndarray[Any, Any], colour: str, width: float, gid: str) -> None:
        for start, end in zip(xy[:-1], xy[1:]):
            ax.add_patch(FancyArrowPatch(tuple(start), tuple(end), arrowstyle="-|>",
                                         mutation_scale=7 + 2 * width, linewidth=width,
                                         color=colour, shrinkA=2, shrinkB=2, zorder=3,
                                         gid=gid))

    legend = []
    for k, (unit, rows) in enumerate(units):
        name = "all units" if unit is None else _name(unit)
        if grouping is not None:
            own = grouping.iloc[rows]
            found = list(pd.unique(own))
            if len(found) != 1:
                raise InputError(f"by {plain(grouping.name)!r} changes along the path of "
                                 f"{name!r} ({shown(found)}): a path takes one group")
            colour = (MUTED if pd.isna(found[0]) else
                      GROUP_COLOURS[group_levels.index(found[0]) % len(GROUP_COLOURS)])
            alpha, width = 0.45, 1.0
        else:
            colour, alpha, width = GROUP_COLOURS[k % len(GROUP_COLOURS)], 0.8, 1.4
        xy = values[rows]
        line = Line2D(xy[:, 0], xy[:, 1], color=colour, alpha=alpha, linewidth=width,
                      marker="o", markersize=3.5, zorder=2, gid=f"path {name}",
                      label=name)
        ax.add_line(line)
        arrows(xy, colour, width, f"direction {name}")
        if grouping is None and len(units) <= 10:
            legend.append(line)
    if grouping is not None:
        # Each point's step, the same for every group's mean path.
        rank = np.array([steps.index(v) for v in
                         frame.index.get_level_values(list(frame.index.names).index(over))])
        for g, group in enumerate(group_levels):
            colour = GROUP_COLOURS[g % len(GROUP_COLOURS)]
            inside = (grouping == group).to_numpy()
            at = [(steps[r], values[inside & (rank == r)].mean(axis=0))
                  for r in range(len(steps)) if (inside & (rank == r)).any()]
            xy = np.array([point for _, point in at])
            line = Line2D(xy[:, 0], xy[:, 1], color=colour, linewidth=3.0, marker="s",
                          markersize=6, markeredgecolor="black", zorder=4,
                          gid=f"mean path {_name(group)}",
                          label=f"{_name(group)}: mean path")
            ax.add_line(line)
            arrows(xy, colour, 3.0, f"mean direction {_name(group)}")
            for level, point in at:
                ax.annotate(_name(level), tuple(point), xytext=(5, 5),
                            textcoords="offset points", fontsize=7.5, color=colour,
                            zorder=5, gid=f"level {_name(group)} {_name(level)}",
                            parse_math=False)
            legend.append(line)
    notes = []
    try:
        nodes = projection.nodes
    except ValueError as error:  # a table that is not of code pairs has no nodes
        nodes = None
        notes.append(f"no nodes: {error}")
    if nodes is not None:
        codes = [str(code) for code in nodes.index]
        xy = node_positions(codes, nodes, dims_)
        sizes = np.full(len(codes), NODE_SMALL)
        filled = np.ones(len(codes), dtype=bool)
        draw_nodes(ax, xy, sizes, filled, zorder=1.5)
        draw_labels(ax, codes, xy, radii_of(sizes), filled)
    ax.autoscale_view()
    _axis_titles(ax, projection, dims_)
    ax.axhline(0, color="#dddddd", linewidth=0.8, zorder=1)
    ax.axvline(0, color="#dddddd", linewidth=0.8, zorder=1)
    ax.set_title(f"paths through {_name(over)}: " + ", ".join(_name(v) for v in steps),
                 fontsize=10, parse_math=False)
    if legend:
        add_legend(ax, handles=legend, fontsize=8, loc="upper left",
                   bbox_to_anchor=(1.02, 1.0), borderaxespad=0.0, frameon=False)
    if notes:
        write_note(ax, notes, y=-0.12)
    ax.set_aspect("equal", adjustable="datalim")
    return figure

