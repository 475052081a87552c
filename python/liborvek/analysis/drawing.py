"""One network drawn into a matplotlib axes: the codes as nodes at their positions, each
non-zero pair as an edge (an arrow when directed, a loop at its node for a self-pair), the
codes' labels outside their nodes, and keys for what the picture holds.

``plot.py`` builds its pictures from these pieces: a network alone (``draw_network``), or a
network over the points of a projection (``network_layer``). Every artist that stands for a
number carries a ``gid`` saying which, so that a picture can be checked in code as well as
looked at: ``"edge <label>"`` for each edge drawn (self-pairs too), ``"hidden <label>"`` for
each non-zero pair not drawn (an invisible line, counted in the note), ``"nodes"`` and
``"nodes (value 0)"`` for the node markers, ``"label <code>"`` for each code's name and
``"note"`` for the note under the picture.

Every text is drawn as written: names are data, and a unit called ``$5 group`` must not be set
as mathematics.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from numbers import Real
from typing import TYPE_CHECKING, Any, Protocol, TypeAlias, Union, cast

import numpy as np
import pandas as pd

from liborvek._base.errors import InputError, InputKeyError, InputTypeError
from liborvek._base.pairs import PairCodes, finite_numbers, parse_pairs, shown

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure
    from matplotlib.legend import Legend


POSITIVE = "#1f5f8b"  # edges above 0
NEGATIVE = "#c0392b"  # edges below 0
NODE = "#e8a33d"
NODE_EDGE = "#7a4f10"
MUTED = "#8a8a8a"
WIDEST, THINNEST = 8.0, 0.5  # edge line widths (points) at the scale value and near 0
NODE_SMALLEST, NODE_LARGEST = 60.0, 900.0  # marker areas (points^2) near 0 and at the largest
NODE_PLAIN = 300.0  # marker area of a node without a value
NODE_SMALL = 110.0  # marker area of the nodes drawn over a picture of points
GROUP_COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2",
                 "#17becf", "#bcbd22", "#7f7f7f"]
# More edges than this in one picture cannot be told apart: the weakest are hidden (and counted
# in the note) unless the caller asks for another cap, or none.
MAX_EDGES = 40
LABEL_GAP = 3.0  # points between a node's rim and its label
SIGNS = ("above 0", "below 0")


class Placed(Protocol):
    """Anything that places the codes: a Projection, through its ``nodes`` (codes x dims)."""

    @property
    def nodes(self) -> pd.DataFrame: ...


# None (a circle), a dict code -> (x, y), a frame of codes x dims, or a Projection.
Layout: TypeAlias = Union[Mapping[str, Sequence[float]], pd.DataFrame, Placed]


def figure_and_axes(ax: Axes | None, size: tuple[float, float]) -> tuple[Figure, Axes]:
    """The axes to draw into (a new figure's when none is given) and its figure."""
    from matplotlib.figure import Figure

    if ax is None:
        figure = Figure(figsize=size, dpi=110, layout="constrained")
        return figure, figure.add_subplot()
    root = ax.get_figure(root=True)
    if not isinstance(root, Figure):
        raise InputTypeError(f"ax must be a matplotlib Axes of a figure, got {ax!r}")
    return root, ax


def as_written(legend: Legend) -> Legend:
    """A legend whose entries and title are drawn as written (no mathematics)."""
    for text in (*legend.get_texts(), legend.get_title()):
        text.set_parse_math(False)
    return legend


def add_legend(ax: Axes, **options: Any) -> Legend:
    """A legend of the axes beside those it has: ``ax.legend`` keeps one, so the one before
    is kept as an artist of the axes (each legend is a child of the axes once)."""
    previous = ax.get_legend()
    legend = ax.legend(**options)
    if previous is not None:
        ax.add_artist(previous)
        # Kept as an artist it is clipped to the axes, and so left out of the layout: it sits
        # beside the axes, and the layout must make room for it.
        previous.set_clip_on(False)
    return as_written(legend)


# ---------------------------------------------------------------------------------------------
# Arguments
# ---------------------------------------------------------------------------------------------


def _real(value: object) -> float | None:
    """A real number (not a bool) as a float, or None."""
    if isinstance(value, bool) or not isinstance(value, Real):
        return None
    return float(value)


def check_threshold(threshold: object) -> float:
    value = _real(threshold)
    if value is None or not (np.isfinite(value) and value >= 0):
        raise InputError(f"threshold {threshold!r}: expected a number of at least 0")
    return value


def check_scale(scale: object, what: str = "scale") -> float | None:
    if scale is None:
        return None
    value = _real(scale)
    if value is None or not (np.isfinite(value) and value > 0):
        raise InputError(f"{what} {scale!r}: expected a number above 0, or None")
    return value


def check_max_edges(max_edges: object) -> int | None:
    if max_edges is None:
        return None
    if isinstance(max_edges, bool) or not isinstance(max_edges, (int, np.integer)) \
            or max_edges < 1:
        raise InputError(f"max_edges {max_edges!r}: expected a whole number of at least 1, or "
                         "None to draw every edge")
    return int(max_edges)


def layout_nodes(layout: object) -> pd.DataFrame | None:
    """The frame of node positions a layout holds: the frame itself, or a projection's nodes
    (None for a dict or no layout)."""
    if isinstance(layout, pd.DataFrame):
        return layout
    if layout is None or isinstance(layout, Mapping):
        return None
    try:
        # A projection's nodes are worked out when first read, and it says why when they
        # cannot be (a table that is not of code pairs, negative values).
        nodes = layout.nodes  # type: ignore[attr-defined]
    except AttributeError:
        raise InputTypeError(f"layout must be None, a dict code -> (x, y), a frame of codes x "
                             f"dims or a Projection, got {type(layout).__name__}") from None
    if not isinstance(nodes, pd.DataFrame):
        raise InputTypeError(f"layout: its nodes must be a frame of codes x dims, got "
                             f"{type(nodes).__name__}")
    return nodes


def check_dims(dims: Sequence[str], columns: pd.Index, where: str) -> list[str]:
    """The two dimensions a picture is drawn on, each a column of ``where`` (the projection's
    points, the layout's nodes)."""
    if isinstance(dims, str) or len(dims) != 2:
        raise InputError(f"dims {dims!r}: expected two dimension names")
    unknown = [dim for dim in dims if dim not in columns]
    if unknown:
        raise InputKeyError(f"dims: no dimension {shown(unknown)}; {where} has "
                            f"{shown(columns)}")
    return list(dims)


def node_positions(codes: Sequence[str], layout: object,
                   dims: Sequence[str] = ("dim1", "dim2")) -> np.ndarray[Any, Any]:
    """Each code's (x, y): on a circle in code order, clockwise from the top (no layout); from
    a dict code -> (x, y); or the ``dims`` columns of a frame of codes x dims or of a
    projection's nodes."""
    p = len(codes)
    if layout is None:
        angles = np.pi / 2 - 2 * np.pi * np.arange(p) / max(p, 1)  # clockwise from the top
        return np.column_stack([np.cos(angles), np.sin(angles)])
    nodes = layout_nodes(layout)
    if nodes is not None:
        dims = check_dims(list(dims), nodes.columns, "the layout")
        named = {str(code): k for k, code in enumerate(nodes.index)}
        missing = [code for code in codes if code not in named]
        if missing:
            raise InputKeyError(f"layout has no position for the code(s) {shown(missing)}")
        xy = nodes[dims].to_numpy(dtype=np.float64)[[named[code] for code in codes]]
    else:
        assert isinstance(layout, Mapping)
        missing = [code for code in codes if code not in layout]
        if missing:
            raise InputKeyError(f"layout has no position for the code(s) {shown(missing)}")
        try:
            xy = np.array([np.asarray(layout[code], dtype=np.float64) for code in codes])
        except (TypeError, ValueError):
            xy = np.empty(0)
    if xy.shape != (p, 2) or not np.isfinite(xy).all():
        raise InputError("layout: each code's position must be two finite numbers (x, y)")
    return xy


# ---------------------------------------------------------------------------------------------
# Edges
# ---------------------------------------------------------------------------------------------


@dataclass(frozen=True)
class Edges:
    """Which non-zero pairs are drawn, and at what scale: ``shown`` and ``hidden`` are
    positions among the pairs; ``cut`` the |value| at or below which an edge is hidden (the
    threshold, or higher when the cap of drawn edges raised it); ``top`` the |value| drawn at
    the widest width."""

    shown: np.ndarray[Any, np.dtype[np.intp]]
    hidden: np.ndarray[Any, np.dtype[np.intp]]
    cut: float
    capped: int | None  # the cap that raised the cut, when it did
    top: float
    scale_given: bool


def choose_edges(numbers: np.ndarray[Any, Any], threshold: float, max_edges: int | None,
                 scale: float | None) -> Edges:
    """The edges a picture draws: every non-zero pair with |value| above the threshold, but
    no more than ``max_edges``: the cut then rises to the smallest |value| that leaves at
    most that many. Pairs tied at the cut are hidden together, so that no pair is drawn
    while an equal one is not; when the strongest alone are more than the cap, they are all
    drawn rather than none."""
    size = np.abs(numbers)
    edges = np.flatnonzero(numbers != 0)
    cut, capped = threshold, None
    above = edges[size[edges] > cut]
    if max_edges is not None and len(above) > max_edges:
        distinct, counts = np.unique(size[above], return_counts=True)
        drawn = np.cumsum(counts[::-1])  # edges drawn when the cut is each next value down
        fits = int(np.searchsorted(drawn, max_edges, side="right"))
        cut = float(distinct[::-1][max(fits, 1)])
        capped = max_edges
    shown_edges = edges[size[edges] > cut]
    top = scale if scale is not None else float(size[shown_edges].max(initial=0.0)) or 1.0
    return Edges(shown=shown_edges, hidden=edges[size[edges] <= cut], cut=cut, capped=capped,
                 top=top, scale_given=scale is not None)


def edge_width(value: float, scale: float) -> float:
    return THINNEST + (WIDEST - THINNEST) * min(abs(value) / scale, 1.0)


def _points_at(ax: Axes, xy: np.ndarray[Any, Any]) -> Any:
    """A transform from points around a data position to the display: for shapes whose size
    is in points (loops beside nodes, whose areas are in points too) at a node that moves
    with the data."""
    from matplotlib import transforms

    figure = ax.get_figure(root=True)
    assert figure is not None
    return (transforms.Affine2D().scale(1 / 72) + figure.dpi_scale_trans
            # The data transform is not affine in general; the translation needs only where
            # it puts one point.
            + transforms.ScaledTranslation(float(xy[0]), float(xy[1]),
                                           cast(Any, ax.transData)))


def _outward(xy: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    """Per node, the unit vector from the layout's centre to it (up for a node at the
    centre): where its label and loop go, away from the edges."""
    away = xy - xy.mean(axis=0)
    lengths = np.hypot(away[:, 0], away[:, 1])
    scale = float(lengths.max(initial=0.0))
    unit = np.tile([0.0, 1.0], (len(xy), 1))
    far = lengths > 1e-9 * (scale or 1.0)
    unit[far] = away[far] / lengths[far, None]
    return unit


def _loop(ax: Axes, at: np.ndarray[Any, Any], towards: np.ndarray[Any, Any], radius: float,
          width: float, colour: str, directed: bool, gid: str, alpha: float) -> None:
    """A self-pair as a loop beside its node (``radius``: the node's, in points), turned a
    little from ``towards`` so that the label keeps its place; an arrow head when directed."""
    from matplotlib.patches import FancyArrowPatch
    from matplotlib.path import Path

    turn = np.deg2rad(-90.0)
    direction = np.array([towards[0] * np.cos(turn) - towards[1] * np.sin(turn),
                          towards[0] * np.sin(turn) + towards[1] * np.cos(turn)])
    size = max(6.0, 0.55 * radius) + width
    centre = direction * (radius + 0.5 * size)
    facing = np.arctan2(-direction[1], -direction[0])  # the loop's point nearest the node
    gap = np.deg2rad(40.0 if directed else 0.0)
    angles = np.linspace(facing + gap, facing + 2 * np.pi - gap, 48)
    vertices = centre + size * np.column_stack([np.cos(angles), np.sin(angles)])
    loop = FancyArrowPatch(path=Path(vertices), arrowstyle="-|>" if directed else "-",
                           mutation_scale=6 + 1.5 * width, linewidth=width, color=colour,
                           alpha=alpha, transform=_points_at(ax, at), zorder=1, gid=gid)
    ax.add_artist(loop)  # drawn in points: it must not stretch the data limits


def draw_edges(ax: Axes, pairs: PairCodes, numbers: np.ndarray[Any, Any],
               xy: np.ndarray[Any, Any], edges: Edges, radii: np.ndarray[Any, Any],
               colours: tuple[str, str] = (POSITIVE, NEGATIVE), alpha: float = 0.85) -> None:
    """The chosen edges, weakest first so that the strongest lie on top: lines, or arrows from
    the ground to the response code, bent so that A -> B and B -> A stay apart; self-pairs as
    loops beside their node. The hidden ones as invisible lines, so that a picture can be
    checked for what it leaves out. ``radii``: each node's radius in points (arrows stop at
    the rim)."""
    from matplotlib.lines import Line2D
    from matplotlib.patches import FancyArrowPatch

    outward = _outward(xy)
    order = edges.shown[np.argsort(np.abs(numbers[edges.shown]), kind="stable")]
    for k in order:
        i, j, value = int(pairs.first[k]), int(pairs.second[k]), float(numbers[k])
        colour = colours[0] if value > 0 else colours[1]
        width = edge_width(value, edges.top)
        gid = f"edge {pairs.labels[k]}"
        if i == j:
            _loop(ax, xy[i], outward[i], float(radii[i]), width, colour, pairs.directed, gid,
                  alpha)
        elif pairs.directed:
            ax.add_patch(FancyArrowPatch(
                tuple(xy[i]), tuple(xy[j]), arrowstyle="-|>", connectionstyle="arc3,rad=0.15",
                mutation_scale=8 + 2 * width, linewidth=width, color=colour, alpha=alpha,
                shrinkA=float(radii[i]) + 1, shrinkB=float(radii[j]) + 1, zorder=1, gid=gid))
        else:
            ax.add_line(Line2D(*xy[[i, j]].T, color=colour, linewidth=width, alpha=alpha,
                               solid_capstyle="round", zorder=1, gid=gid))
    for k in edges.hidden:
        ax.add_line(Line2D(*xy[[pairs.first[k], pairs.second[k]]].T, visible=False,
                           gid=f"hidden {pairs.labels[k]}"))


def edge_key(ax: Axes, numbers: np.ndarray[Any, Any], edges: Edges,
             signs: tuple[str, str] = SIGNS, colours: tuple[str, str] = (POSITIVE, NEGATIVE),
             loc: str = "upper left", anchor: tuple[float, float] = (1.02, 1.0)
             ) -> Legend | None:
    """The key of the edges, beside the axes: the colours of the signs drawn (none for a
    picture of values above 0 only, where a colour says nothing), then three widths and the
    |value|s they stand for (none when no edge is drawn)."""
    from matplotlib.lines import Line2D

    drawn = numbers[edges.shown]
    handles = []
    plain_only = signs == SIGNS and not (drawn < 0).any()
    if not plain_only:
        for present, colour, label in ((drawn > 0, colours[0], signs[0]),
                                       (drawn < 0, colours[1], signs[1])):
            if present.any():
                handles.append(Line2D([], [], color=colour, linewidth=3, label=label))
    if len(drawn):
        top = edges.top
        handles += [Line2D([], [], color=MUTED, linewidth=edge_width(v, top),
                           label=f"|value| {v:.3g}") for v in (top, top / 2, top / 4)]
    if not handles:
        return None
    return add_legend(ax, handles=handles, title="edges", loc=loc, bbox_to_anchor=anchor,
                      fontsize=7.5, title_fontsize=8, frameon=False, borderaxespad=0.0)


def edge_notes(pairs: PairCodes, numbers: np.ndarray[Any, Any], edges: Edges) -> list[str]:
    """What the picture leaves out or bends, in words: the edges hidden (and why), those
    drawn at the widest because they pass the scale, the direction of the arrows."""
    notes = []
    total = len(edges.shown) + len(edges.hidden)
    if len(edges.hidden):
        text = (f"{len(edges.hidden)} of {total} edges with |value| <= {edges.cut:.3g} not "
                "drawn")
        if edges.capped is not None:
            text += (f" (at most {edges.capped} edges are drawn; give max_edges to draw more, "
                     "None for all)")
        notes.append(text)
    clipped = int((np.abs(numbers[edges.shown]) > edges.top).sum())
    if clipped:
        notes.append(f"{clipped} edge(s) above the scale {edges.top:.3g} drawn at the widest")
    if pairs.directed and total:
        notes.append("arrows point from the ground code to the response code")
    if not total:
        notes.append("no edge: every pair is 0")
    return notes


# ---------------------------------------------------------------------------------------------
# Nodes and labels
# ---------------------------------------------------------------------------------------------


def draw_nodes(ax: Axes, xy: np.ndarray[Any, Any], sizes: np.ndarray[Any, Any],
               filled: np.ndarray[Any, Any], zorder: float = 2) -> None:
    """The node markers (areas in points^2): filled, and hollow for a node value of 0."""
    ax.scatter(xy[filled, 0], xy[filled, 1], s=sizes[filled], color=NODE, edgecolor=NODE_EDGE,
               zorder=zorder, gid="nodes")
    ax.scatter(xy[~filled, 0], xy[~filled, 1], s=sizes[~filled], facecolor="white",
               edgecolor=MUTED, linewidth=1.5, zorder=zorder, gid="nodes (value 0)")


def draw_labels(ax: Axes, names: Sequence[str], xy: np.ndarray[Any, Any],
                radii: np.ndarray[Any, Any], filled: np.ndarray[Any, Any]) -> None:
    """Each code's name outside its node, away from the layout's centre (where the edges
    are): its offset in points clears the node's rim whatever its area."""
    outward = _outward(xy)
    for k, name in enumerate(names):
        x, y = outward[k]
        reach = float(radii[k]) + LABEL_GAP
        ax.annotate(name, tuple(xy[k]), xytext=(reach * x, reach * y),
                    textcoords="offset points", fontsize=9,
                    ha="left" if x > 0.3 else "right" if x < -0.3 else "center",
                    va="bottom" if y > 0.3 else "top" if y < -0.3 else "center",
                    color="black" if filled[k] else MUTED, zorder=4, gid=f"label {name}",
                    parse_math=False)


def radii_of(sizes: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    """Marker radii in points, from areas in points^2 (a marker of area s is sqrt(s) wide)."""
    return np.sqrt(sizes) / 2


@dataclass(frozen=True)
class NodeSizes:
    """Marker areas (points^2) of the nodes, which of them are filled, the key's values and
    how many nodes pass the scale (drawn at the largest area)."""

    sizes: np.ndarray[Any, Any]
    filled: np.ndarray[Any, Any]
    key: list[float]
    clipped: int


def node_sizes(names: Sequence[str], node_values: pd.Series | None,
               node_scale: float | None) -> NodeSizes:
    """Node areas from the node values: the smallest area near 0, the largest at
    ``node_scale`` (default: the largest value; give one scale to a set of pictures so that
    an area means the same in each) and above it; a value of 0 is hollow."""
    p = len(names)
    if node_values is None:
        return NodeSizes(np.full(p, NODE_PLAIN), np.ones(p, dtype=bool), [], 0)
    unknown = [code for code in node_values.index if str(code) not in names]
    missing = [code for code in names if code not in {str(c) for c in node_values.index}]
    if unknown or missing:
        raise InputKeyError(f"node_values must be indexed by the codes {shown(names)}: "
                            + (f"unknown {shown(unknown)}" if unknown else
                               f"missing {shown(missing)}"))
    by_code = pd.Series(node_values.to_numpy(), index=[str(c) for c in node_values.index])
    amounts = finite_numbers(by_code.reindex(list(names)), "node_values")
    if (amounts < 0).any():
        raise InputError("node_values must be at least 0 (they set the nodes' areas)")
    largest = node_scale if node_scale is not None else float(amounts.max(initial=0.0)) or 1.0
    share = np.minimum(amounts / largest, 1.0)
    sizes = NODE_SMALLEST + (NODE_LARGEST - NODE_SMALLEST) * share
    shows_values = node_scale is not None or amounts.max(initial=0.0) > 0
    key = [largest, largest / 2, largest / 4] if shows_values else []
    return NodeSizes(sizes, amounts > 0, key, int((amounts > largest).sum()))


def node_key(ax: Axes, key: list[float]) -> None:
    """The key of the node areas, beside the axes below the edge key: three areas and the
    values they stand for."""
    from matplotlib.lines import Line2D

    if not key:
        return
    markers = [Line2D([], [], linestyle="none", marker="o", color=NODE, markeredgecolor=NODE_EDGE,
                      markersize=float(np.sqrt(NODE_SMALLEST + (NODE_LARGEST - NODE_SMALLEST)
                                               * v / key[0])),
                      label=f"{v:.3g}") for v in key]
    add_legend(ax, handles=markers, title="node value", loc="lower left",
               bbox_to_anchor=(1.02, 0.0), fontsize=7.5, title_fontsize=8, frameon=False,
               labelspacing=1.4, handletextpad=1.5, borderaxespad=0.0)


def write_note(ax: Axes, notes: Sequence[str], y: float = 0.0) -> None:
    """The notes under the picture, one a line (always present, so that a check can read
    it)."""
    ax.text(0.5, y, "\n".join(notes), transform=ax.transAxes, ha="center", va="top",
            fontsize=7.5, color="#555555", gid="note", parse_math=False)


# ---------------------------------------------------------------------------------------------
# Whole networks
# ---------------------------------------------------------------------------------------------


def pair_values(values: object, codes: Sequence[str] | None) -> tuple[PairCodes,
                                                                     np.ndarray[Any, Any]]:
    """A Series of pair labels read as pairs of codes, and its values as finite numbers."""
    if not isinstance(values, pd.Series):
        raise InputTypeError(f"values must be a Series indexed by pair labels, got "
                             f"{type(values).__name__}")
    return parse_pairs(values.index, codes), finite_numbers(values, "values")


def placed_pairs(values: object, codes: Sequence[str] | None, node_values: pd.Series | None,
                 layout: object) -> tuple[PairCodes, np.ndarray[Any, Any], pd.DataFrame | None]:
    """``pair_values`` of a network to be placed, and the frame of its layout's nodes: the
    codes, when not given, are those of ``node_values`` or else of that frame (every code of
    the space)."""
    if codes is None and node_values is not None:
        codes = [str(code) for code in node_values.index]
    placed = layout_nodes(layout)
    if codes is None and placed is not None:
        codes = [str(code) for code in placed.index]
    pairs, numbers = pair_values(values, codes)
    return pairs, numbers, placed


def network_layer(ax: Axes, values: pd.Series, codes: Sequence[str], xy: np.ndarray[Any, Any],
                  *, scale: float | None, threshold: float, max_edges: int | None,
                  signs: tuple[str, str] = SIGNS,
                  colours: tuple[str, str] = (POSITIVE, NEGATIVE)) -> list[str]:
    """A network drawn over what the axes already hold (the points of a projection): its
    edges between the nodes at ``xy`` (one per code of ``codes``), partly see-through over the
    points, small nodes, the codes' labels and the edge key, low beside the axes (the points'
    key takes the top). Returns the notes on the edges."""
    pairs, numbers = pair_values(values, codes)
    edges = choose_edges(numbers, threshold, max_edges, scale)
    sizes = np.full(len(codes), NODE_SMALL)
    filled = np.ones(len(codes), dtype=bool)
    radii = radii_of(sizes)
    draw_edges(ax, pairs, numbers, xy, edges, radii, colours, alpha=0.7)
    draw_nodes(ax, xy, sizes, filled, zorder=2.5)
    draw_labels(ax, list(codes), xy, radii, filled)
    edge_key(ax, numbers, edges, signs, colours, loc="lower left", anchor=(1.02, 0.0))
    return edge_notes(pairs, numbers, edges)


def draw_network(values: pd.Series, *, layout: Layout | None = None,
                 dims: Sequence[str] = ("dim1", "dim2"), scale: float | None = None,
                 threshold: float = 0.0, max_edges: int | None = MAX_EDGES,
                 node_values: pd.Series | None = None, node_scale: float | None = None,
                 title: str | None = None, ax: Axes | None = None,
                 codes: Sequence[str] | None = None, signs: tuple[str, str] = SIGNS,
                 hollow_note: str = "hollow: codes whose node value is 0") -> Figure:
    """``plot_network``, with the codes (when known), the names of the two edge colours and
    the note on hollow nodes as the caller states them."""
    threshold = check_threshold(threshold)
    scale = check_scale(scale)
    node_scale = check_scale(node_scale, "node_scale")
    max_edges = check_max_edges(max_edges)
    pairs, numbers, placed = placed_pairs(values, codes, node_values, layout)
    names = list(pairs.codes)
    xy = node_positions(names, placed if placed is not None else layout, dims)
    nodes = node_sizes(names, node_values, node_scale)
    edges = choose_edges(numbers, threshold, max_edges, scale)
    radii = radii_of(nodes.sizes)

    figure, ax = figure_and_axes(ax, (8.4, 7.2))
    draw_edges(ax, pairs, numbers, xy, edges, radii)
    draw_nodes(ax, xy, nodes.sizes, nodes.filled)
    draw_labels(ax, names, xy, radii, nodes.filled)
    edge_key(ax, numbers, edges, signs)
    node_key(ax, nodes.key)

    notes = []
    if not nodes.filled.all():
        notes.append(hollow_note)
    if nodes.clipped:
        notes.append(f"{nodes.clipped} node(s) above the node scale {nodes.key[0]:.3g} drawn at "
                     "the largest")
    write_note(ax, notes + edge_notes(pairs, numbers, edges))
    if title is not None:
        ax.set_title(title, fontsize=10, parse_math=False)
    low, high = xy.min(axis=0), xy.max(axis=0)
    span = float((high - low).max()) or 1.0
    margin = 0.3 * span
    ax.set_xlim(low[0] - margin, high[0] + margin)
    ax.set_ylim(low[1] - margin, high[1] + margin)
    ax.set_aspect("equal")
    ax.axis("off")
    return figure
