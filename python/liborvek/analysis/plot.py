"""Networks and projections as pictures (matplotlib, without pyplot: no global state, no
window).

Every artist that stands for a number carries a ``gid`` saying which, so that a picture can
be checked as well as looked at: ``"edge <label>"`` for each edge drawn, ``"hidden <label>"``
for each non-zero pair not drawn (an invisible line, counted in the note), ``"nodes"``,
``"points <group>"``, ``"mean <group>"`` and ``"ci <group>"``.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from numbers import Real
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from liborvek._base.errors import InputError, InputKeyError, InputTypeError
from liborvek.analysis.tables import Normalize, levels, mean, two_groups, unit_labels
from liborvek.analysis.projection import Projection
from liborvek._base.keys import plain
from liborvek._base.protocols import NetworkTables
from liborvek._base.pairs import PairCodes, finite_numbers, parse_pairs, shown

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure



POSITIVE = "#1f5f8b"  # edges above 0
NEGATIVE = "#c0392b"  # edges below 0
NODE = "#e8a33d"
NODE_EDGE = "#7a4f10"
MUTED = "#8a8a8a"
WIDEST, THINNEST = 8.0, 0.5  # edge line widths (points) at the scale value and near 0
NODE_SMALLEST, NODE_LARGEST = 60.0, 900.0  # marker areas (points^2) near 0 and at the largest
GROUP_COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2",
                 "#17becf", "#bcbd22", "#7f7f7f"]

Layout = Mapping[str, Sequence[float]]


def _figure(ax: Axes | None, size: tuple[float, float]) -> tuple[Figure, Axes]:
    from matplotlib.figure import Figure

    if ax is None:
        figure = Figure(figsize=size, dpi=110)
        return figure, figure.add_subplot()
    root = ax.get_figure(root=True)
    assert isinstance(root, Figure)
    return root, ax


def _positions(codes: Sequence[str], layout: Layout | None) -> np.ndarray[Any, Any]:
    p = len(codes)
    if layout is None:
        angles = np.pi / 2 - 2 * np.pi * np.arange(p) / max(p, 1)  # clockwise from the top
        return np.column_stack([np.cos(angles), np.sin(angles)])
    if not isinstance(layout, Mapping):
        raise InputTypeError(f"layout must be None or a dict code -> (x, y), got "
                        f"{type(layout).__name__}")
    missing = [code for code in codes if code not in layout]
    if missing:
        raise InputKeyError(f"layout has no position for the code(s) {shown(missing)}")
    xy = np.array([np.asarray(layout[code], dtype=np.float64) for code in codes])
    if xy.shape != (p, 2) or not np.isfinite(xy).all():
        raise InputError("layout: each code's position must be two finite numbers (x, y)")
    return xy


def _width(value: float, scale: float) -> float:
    return THINNEST + (WIDEST - THINNEST) * min(abs(value) / scale, 1.0)


def draw_network(values: pd.Series, *, layout: Layout | None = None,
                 scale: float | None = None, threshold: float = 0.0,
                 node_values: pd.Series | None = None, title: str | None = None,
                 ax: Axes | None = None, codes: Sequence[str] | None = None,
                 signs: tuple[str, str] = ("above 0", "below 0"),
                 hollow_note: str = "hollow: codes whose node value is 0") -> Figure:
    """``plot_network``, with the codes (when known), the names of the two edge colours and
    the note on hollow nodes as the caller states them."""
    from matplotlib.lines import Line2D
    from matplotlib.patches import FancyArrowPatch

    if not isinstance(values, pd.Series):
        raise InputTypeError(f"values must be a Series indexed by pair labels, got "
                        f"{type(values).__name__}")
    if codes is None and node_values is not None:
        codes = [str(code) for code in node_values.index]
    pairs: PairCodes = parse_pairs(values.index, codes)
    numbers = finite_numbers(values, "values")
    if not (isinstance(threshold, Real) and np.isfinite(threshold) and threshold >= 0):
        raise InputError(f"threshold {threshold!r}: expected a number of at least 0")
    if scale is not None and not (isinstance(scale, Real) and np.isfinite(scale) and scale > 0):
        raise InputError(f"scale {scale!r}: expected a number above 0, or None")
    names = list(pairs.codes)
    xy = _positions(names, layout)

    nonzero = numbers != 0
    selfish = pairs.self_pair & nonzero
    edges = np.flatnonzero(nonzero & ~pairs.self_pair)
    shown_edges = edges[np.abs(numbers[edges]) > threshold]
    hidden_edges = edges[np.abs(numbers[edges]) <= threshold]
    top = float(scale) if scale is not None else float(
        np.abs(numbers[shown_edges]).max(initial=0.0)) or 1.0

    figure, ax = _figure(ax, (7.0, 7.6))
    for k in shown_edges[np.argsort(np.abs(numbers[shown_edges]), kind="stable")]:
        i, j, value = pairs.first[k], pairs.second[k], float(numbers[k])
        colour = POSITIVE if value > 0 else NEGATIVE
        gid = f"edge {pairs.labels[k]}"
        if pairs.directed:
            # Curved, so that A -> B and B -> A stay apart; the head sits at the response code.
            ax.add_patch(FancyArrowPatch(
                tuple(xy[i]), tuple(xy[j]), arrowstyle="-|>", connectionstyle="arc3,rad=0.15",
                mutation_scale=8 + 2 * _width(value, top), linewidth=_width(value, top),
                color=colour, alpha=0.85, shrinkA=12, shrinkB=12, zorder=1, gid=gid))
        else:
            ax.add_line(Line2D(*xy[[i, j]].T, color=colour, linewidth=_width(value, top),
                               alpha=0.85, solid_capstyle="round", zorder=1, gid=gid))
    for k in np.concatenate([hidden_edges, np.flatnonzero(selfish)]):
        ax.add_line(Line2D(*xy[[pairs.first[k], pairs.second[k]]].T, visible=False,
                           gid=f"hidden {pairs.labels[k]}"))

    notes = []
    sizes = np.full(len(names), 300.0)
    filled = np.ones(len(names), dtype=bool)
    size_key: list[float] = []
    if node_values is not None:
        unknown = [code for code in node_values.index if code not in names]
        missing = [code for code in names if code not in node_values.index]
        if unknown or missing:
            raise InputKeyError(f"node_values must be indexed by the codes {shown(names)}: "
                           + (f"unknown {shown(unknown)}" if unknown else
                              f"missing {shown(missing)}"))
        amounts = finite_numbers(node_values.reindex(names), "node_values")
        if (amounts < 0).any():
            raise InputError("node_values must be at least 0 (they set the nodes' areas)")
        largest = float(amounts.max(initial=0.0)) or 1.0
        sizes = NODE_SMALLEST + (NODE_LARGEST - NODE_SMALLEST) * amounts / largest
        filled = amounts > 0
        size_key = [largest, largest / 2, largest / 4] if amounts.max(initial=0.0) > 0 else []
        if not filled.all():
            notes.append(hollow_note)
    ax.scatter(xy[filled, 0], xy[filled, 1], s=sizes[filled], color=NODE, edgecolor=NODE_EDGE,
               zorder=2, gid="nodes")
    ax.scatter(xy[~filled, 0], xy[~filled, 1], s=sizes[~filled], facecolor="white",
               edgecolor=MUTED, linewidth=1.5, zorder=2, gid="nodes (value 0)")
    centre = xy.mean(axis=0)
    for k, name in enumerate(names):
        x, y = xy[k] - centre
        length = float(np.hypot(x, y)) or 1.0
        ax.annotate(name, xy[k], xytext=(14 * x / length, 14 * y / length),
                    textcoords="offset points", fontsize=9,
                    ha="left" if x > 0.3 * length else "right" if x < -0.3 * length
                    else "center",
                    va="bottom" if y > 0.3 * length else "top" if y < -0.3 * length
                    else "center", color="black" if filled[k] else MUTED)

    # Edge key: the colours present among the drawn edges, then three widths and the
    # absolute values they stand for.
    handles = []
    drawn = numbers[shown_edges]
    for present, colour, label in ((drawn > 0, POSITIVE, signs[0]),
                                   (drawn < 0, NEGATIVE, signs[1])):
        if present.any():
            handles.append(Line2D([], [], color=colour, linewidth=3, label=label))
    if len(shown_edges) or scale is not None:
        handles += [Line2D([], [], color=MUTED, linewidth=_width(v, top),
                           label=f"|value| {v:.3g}") for v in (top, top / 2, top / 4)]
    if handles:
        legend = ax.legend(handles=handles, title="edges", loc="upper right", fontsize=7.5,
                           title_fontsize=8, frameon=False, borderaxespad=0.0)
        ax.add_artist(legend)
    if size_key:
        from matplotlib.lines import Line2D as Marker

        markers = [Marker([], [], linestyle="none", marker="o", color=NODE,
                          markeredgecolor=NODE_EDGE,
                          markersize=float(np.sqrt(NODE_SMALLEST + (NODE_LARGEST - NODE_SMALLEST)
                                                   * v / size_key[0])),
                          label=f"{v:.3g}") for v in size_key]
        ax.legend(handles=markers, title="node value", loc="upper left", fontsize=7.5,
                  title_fontsize=8, frameon=False, labelspacing=1.4, borderaxespad=0.0)

    if len(hidden_edges):
        notes.append(f"{len(hidden_edges)} of {len(edges)} edges with |value| <= "
                     f"{threshold:g} not drawn")
    if selfish.any():
        notes.append(f"{int(selfish.sum())} non-zero self-pair(s) "
                     f"({', '.join(pairs.labels[k] for k in np.flatnonzero(selfish)[:3])}"
                     f"{', ...' if selfish.sum() > 3 else ''}) not drawn")
    clipped = int((np.abs(drawn) > top).sum())
    if clipped:
        notes.append(f"{clipped} edge(s) above the scale {top:.3g} drawn at the widest")
    if pairs.directed:
        notes.append("arrows point from the ground code to the response code")
    if not len(edges):
        notes.append("no edge: every pair between two codes is 0")
    ax.text(0.5, 0.0, "\n".join(notes), transform=ax.transAxes, ha="center", va="top",
            fontsize=7.5, color="#555555", gid="note")
    if title is not None:
        ax.set_title(title, fontsize=10)
    low, high = xy.min(axis=0), xy.max(axis=0)
    margin = 0.4 * max(float((high - low).max()), 1.0)
    ax.set_xlim(low[0] - margin, high[0] + margin)
    ax.set_ylim(low[1] - margin, high[1] + margin)
    ax.set_aspect("equal")
    ax.axis("off")
    return figure


def plot_network(values: pd.Series, *, layout: Layout | None = None,
                 scale: float | None = None, threshold: float = 0.0,
                 node_values: pd.Series | None = None, title: str | None = None,
                 ax: Axes | None = None) -> Figure:
    """Draw a network from any Series indexed by pair labels.

    The codes are nodes and each non-zero pair between two codes an edge: a unit's row, a
    group mean, a difference. Edges above 0 are drawn in one colour and edges below 0 in
    another, with a legend; widths follow the value's magnitude, with a key. Directed labels
    (``"A -> B"``) give arrows from the ground to the response code. Every artist that stands
    for a number has a ``gid`` (``"edge A & B"``, ``"hidden A & B"``), so that a picture can be
    checked in code.

    Parameters
    ----------
    values : pandas.Series
        Values indexed by pair labels (``"A & B"`` or ``"A -> B"``).
    layout : dict of str to (float, float), optional
        Each code's position; None puts the codes on a circle in code order, clockwise from
        the top.
    scale : float, optional
        The magnitude drawn at the widest width (default: the largest drawn); values above it
        are drawn at the widest and counted. Give the same to compare pictures.
    threshold : float, default 0.0
        Edges whose magnitude is at most this are not drawn and are counted in a note, as are
        non-zero self-pairs.
    node_values : pandas.Series, optional
        Node areas, indexed by code, at least 0 (0 is drawn hollow), with a key.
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
        If a label is not a pair label, or ``scale``, ``threshold`` or ``node_values`` do not
        fit.

    See Also
    --------
    Networks.plot : One unit's network, with its node areas.
    plot_comparison : Two groups' means and their difference.

    Examples
    --------
    >>> import pandas as pd
    >>> import liborvek as lv
    >>> values = pd.Series({"A & B": 2.0, "A & C": -1.0, "B & C": 0.2})
    >>> figure = lv.plot_network(values, threshold=0.5, title="A difference")
    >>> sorted(artist.get_gid() for artist in figure.axes[0].patches + figure.axes[0].lines
    ...        if (artist.get_gid() or "").startswith("edge"))
    ['edge A & B', 'edge A & C']
    >>> figure.savefig("difference.png")
    """
    return draw_network(values, layout=layout, scale=scale, threshold=threshold,
                        node_values=node_values, title=title, ax=ax)


def _t_interval(values: np.ndarray[Any, Any], ci: float) -> np.ndarray[Any, Any]:
    """Half-widths of the t-based confidence interval of the mean, per column: t at
    (1 + ci) / 2 with n - 1 degrees of freedom, times the standard deviation (ddof 1) over
    the square root of n."""
    from scipy import stats

    n = len(values)
    quantile = float(stats.t.ppf((1 + ci) / 2, n - 1))
    return np.asarray(quantile * values.std(axis=0, ddof=1) / np.sqrt(n))


def plot_points(projection: Projection, *, by: object = None,
                dims: tuple[str, str] = ("dim1", "dim2"), ci: float = 0.95,
                labels: bool = False, ax: Axes | None = None) -> Figure:
    """Draw the units of a projection as points on two of its dimensions.

    The points are coloured by group, and each group's mean is drawn with its t-based
    confidence interval on both axes (mean +- t at (1 + ci)/2 with n - 1 degrees of freedom
    x sd / sqrt(n), each axis on its own). The axis titles give each dimension's share of the
    variance.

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
    labels : bool, default False
        Whether each point is named.
    ax : matplotlib.axes.Axes, optional
        Where to draw; a new figure by default.

    Returns
    -------
    matplotlib.figure.Figure
        The figure drawn on.

    Raises
    ------
    TypeError
        If ``projection`` is not a Projection.
    ValueError
        If ``ci`` or ``dims`` do not fit.

    See Also
    --------
    project : Makes the projection.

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
    >>> figure = lv.plot_points(projection, labels=True)
    >>> figure.axes[0].get_xlabel()
    'dim1: open -> guided (37.8% of the variance)'
    >>> figure.savefig("points.png")
    """
    if not isinstance(projection, Projection):
        raise InputTypeError(f"projection must be a Projection, got {type(projection).__name__}")
    if not (isinstance(ci, Real) and 0 < ci < 1):
        raise InputError(f"ci {ci!r}: expected a number between 0 and 1")
    if len(dims) != 2:
        raise InputError(f"dims {dims!r}: expected two dimension names")
    unknown = [dim for dim in dims if dim not in projection.points.columns]
    if unknown:
        raise InputKeyError(f"dims: no dimension {shown(unknown)}; the projection has "
                       f"{shown(projection.points.columns)}")
    points = projection.points[list(dims)]
    if by is not None:
        grouping: pd.Series | None = unit_labels(points.index, projection.attributes, by)
    else:
        grouping = projection.labels
    figure, ax = _figure(ax, (7.6, 6.4))
    if grouping is None:
        groups: list[tuple[str, np.ndarray[Any, Any]]] = [
            ("units", np.ones(len(points), dtype=bool))]
    else:
        groups = [(str(plain(level)), (grouping == level).to_numpy(dtype=bool))
                  for level in levels(grouping)]
        unlabelled = grouping.isna().to_numpy()
        if unlabelled.any():
            groups.append(("(no group)", unlabelled))
    values = points.to_numpy()
    notes = []
    for k, (name, inside) in enumerate(groups):
        colour = MUTED if name == "(no group)" else GROUP_COLOURS[k % len(GROUP_COLOURS)]
        count = int(inside.sum())
        ax.scatter(values[inside, 0], values[inside, 1], s=22, color=colour, alpha=0.6,
                   label=f"{name} (n = {count})", gid=f"points {name}", zorder=2)
        if name == "(no group)":
            continue
        centre = values[inside].mean(axis=0)
        if count >= 2:
            half = _t_interval(values[inside], ci)
            bars = ax.errorbar(centre[0], centre[1], xerr=half[0], yerr=half[1], fmt="s",
                               markersize=8, color=colour, markeredgecolor="black",
                               capsize=4, linewidth=1.6, zorder=3)
            bars.lines[0].set_gid(f"mean {name}")
            for collection in bars.lines[2]:
                collection.set_gid(f"ci {name}")
        else:
            ax.plot(centre[0], centre[1], "s", markersize=8, color=colour,
                    markeredgecolor="black", zorder=3, gid=f"mean {name}")
            notes.append(f"{name}: one unit, no interval")
    if labels:
        for (x, y), unit in zip(values, points.index):
            text = ", ".join(str(plain(part)) for part in unit) if isinstance(unit, tuple) \
                else str(plain(unit))
            ax.annotate(text, (x, y), xytext=(3, 3), textcoords="offset points", fontsize=7,
                        color="#333333")
    for dim, set_label in ((dims[0], ax.set_xlabel), (dims[1], ax.set_ylabel)):
        share = float(projection.explained[dim])
        axis = ""
        if dim == "dim1" and projection.groups is not None:
            axis = (f": {plain(projection.groups[1])} -> {plain(projection.groups[0])}")
        set_label(f"{dim}{axis} ({share:.1%} of the variance)")
    ax.axhline(0, color="#dddddd", linewidth=0.8, zorder=1)
    ax.axvline(0, color="#dddddd", linewidth=0.8, zorder=1)
    ax.legend(fontsize=8, title=f"squares: group means, {ci:.0%} t intervals", title_fontsize=8)
    if notes:
        ax.text(0.5, -0.12, "; ".join(notes), transform=ax.transAxes, ha="center", va="top",
                fontsize=7.5, color="#555555", gid="note")
    ax.set_aspect("equal", adjustable="datalim")
    return figure


def plot_comparison(nets: NetworkTables, *, by: object, groups: tuple[Any, Any],
                    normalize: Normalize = "length", layout: Layout | None = None) -> Figure:
    """Draw two groups' mean networks and their difference, on one layout and one scale.

    The means are those of the units' normalised connection vectors; the difference a - b is
    coloured by the side that is stronger. The three pictures stand side by side on one
    layout and one edge scale (the largest magnitude of the three).

    Parameters
    ----------
    nets : Networks
        The networks.
    by : str or pandas.Series
        The groups: a unit key level, a ``keep`` column, or a Series aligned with the units.
    groups : (a, b)
        The two groups compared.
    normalize : {"length", "lines", None}, default "length"
        How each unit's vector is normalised before the means, as for :func:`project`.
    layout : dict of str to (float, float), optional
        Each code's position, as for :func:`plot_network`.

    Returns
    -------
    matplotlib.figure.Figure
        The three pictures.

    Raises
    ------
    KeyError
        If ``by`` is neither a unit key level nor a ``keep`` column.
    ValueError
        If ``groups`` are not two groups of ``by``.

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
    from matplotlib.figure import Figure

    labels = unit_labels(nets.connections.index, nets.attributes, by)
    a, b = two_groups(labels, groups, by)
    means = mean(nets, labels, normalize=normalize)
    mean_a, mean_b = means.loc[a], means.loc[b]
    difference = mean_a - mean_b
    pairs = parse_pairs(means.columns, nets.codes)
    between = ~pairs.self_pair
    scale = float(max(np.abs(series.to_numpy()[between]).max(initial=0.0)
                      for series in (mean_a, mean_b, difference))) or 1.0
    counts = {group: int((labels == group).sum()) for group in (a, b)}
    figure = Figure(figsize=(18.0, 6.6), dpi=110, layout="constrained")
    axes = figure.subplots(1, 3)
    for ax, values, text, signs in (
            (axes[0], mean_a, f"{plain(a)}: mean of {counts[a]} units", ("above 0", "below 0")),
            (axes[1], mean_b, f"{plain(b)}: mean of {counts[b]} units", ("above 0", "below 0")),
            (axes[2], difference, f"{plain(a)} - {plain(b)}",
             (f"stronger in {plain(a)}", f"stronger in {plain(b)}"))):
        draw_network(values, layout=layout, scale=scale, title=text, ax=ax, codes=nets.codes,
                     signs=signs)
    name = labels.name if labels.name is not None else "by"
    figure.suptitle(f"{plain(name)}: {plain(a)} vs {plain(b)}; normalize={normalize!r}; one "
                    f"layout, edge scale {scale:.3g}", fontsize=11)
    return figure
