"""One unit's network as a picture (matplotlib, without pyplot: no global state, no window)."""

from __future__ import annotations

from collections.abc import Hashable
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

    from ._networks import Networks

EDGE = "#1f5f8b"
NODE = "#e8a33d"
NODE_EDGE = "#7a4f10"
MUTED = "#8a8a8a"
WIDEST = 8.0  # line width of an edge at the scale value, in points


def _edges(values: np.ndarray[Any, Any], p: int, directed: bool, diagonal: bool
           ) -> list[tuple[int, int, float]]:
    """(ground/first code, response/second code, value) of every edge between two codes, in
    the library's column order; self-pairs are not edges of the picture."""
    if directed:
        return [(i, j, float(values[i + p * j])) for j in range(p) for i in range(p) if i != j]
    edges, k = [], 0
    for j in range(p):
        for i in range(j + (1 if diagonal else 0)):
            if i != j:
                edges.append((i, j, float(values[k])))
            k += 1
    return edges


def _title(unit: Hashable, names: list[str]) -> str:
    parts = unit if isinstance(unit, tuple) else (unit,)
    return ", ".join(f"{name} {part}" for name, part in zip(names, parts))


def plot_unit(nets: Networks, unit: Hashable, *, threshold: float = 0.0,
              scale: float | None = None, ax: Axes | None = None) -> Figure:
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D
    from matplotlib.patches import FancyArrowPatch

    index = nets.connections.index
    if unit not in index:
        shown = ", ".join(map(repr, index[:5])) + (", ..." if len(index) > 5 else "")
        raise KeyError(f"no unit {unit!r}; the units are {shown}")
    codes = list(nets.codes)
    p = len(codes)
    row = index.get_loc(unit)
    assert isinstance(row, int), "unit keys are unique"
    values = nets.connections.iloc[row].to_numpy(dtype=float)
    counts = nets.code_counts.iloc[row].to_numpy(dtype=float)
    used = counts > 0
    edges = [e for e in _edges(values, p, nets.directed, nets.diagonal) if e[2] > 0]
    shown_edges = [e for e in edges if e[2] >= threshold]
    top = scale if scale is not None and scale > 0 else max((e[2] for e in shown_edges), default=1.0)

    if ax is None:
        figure = Figure(figsize=(7.0, 7.6), dpi=110)
        ax = figure.add_subplot()
    else:
        figure = ax.get_figure()  # type: ignore[assignment]
    angles = np.pi / 2 - 2 * np.pi * np.arange(p) / max(p, 1)  # clockwise from the top
    xy = np.column_stack([np.cos(angles), np.sin(angles)])

    def width(value: float) -> float:
        return 0.4 + (WIDEST - 0.4) * min(value / top, 1.0)

    for i, j, value in sorted(shown_edges, key=lambda e: e[2]):
        alpha = 0.3 + 0.6 * min(value / top, 1.0)
        if nets.directed:
            # Curved, so that A -> B and B -> A stay apart; the head sits at the response code.
            ax.add_patch(FancyArrowPatch(
                tuple(xy[i]), tuple(xy[j]), arrowstyle="-|>", connectionstyle="arc3,rad=0.15",
                mutation_scale=8 + 2 * width(value), linewidth=width(value), color=EDGE,
                alpha=alpha, shrinkA=12, shrinkB=12, zorder=1))
        else:
            ax.plot(*xy[[i, j]].T, color=EDGE, linewidth=width(value), alpha=alpha,
                    solid_capstyle="round", zorder=1)

    sizes = 120 + 700 * counts / max(1.0, counts.max(initial=0.0))
    ax.scatter(xy[used, 0], xy[used, 1], s=sizes[used], color=NODE, edgecolor=NODE_EDGE, zorder=2)
    ax.scatter(xy[~used, 0], xy[~used, 1], s=120, facecolor="white", edgecolor=MUTED, linewidth=1.5, zorder=2)
    for k, name in enumerate(codes):
        x, y = xy[k]
        ax.text(1.17 * x, 1.17 * y, name, fontsize=9,
                ha="left" if x > 0.3 else "right" if x < -0.3 else "center",
                va="bottom" if y > 0.3 else "top" if y < -0.3 else "center",
                color="black" if used[k] else MUTED)

    # The edge-width key: three widths with the values they stand for.
    key_values = [top, top / 2, top / 4] if shown_edges or scale else []
    handles = [Line2D([], [], color=EDGE, linewidth=width(v), label=f"{v:.3g}") for v in key_values]
    if handles:
        ax.legend(handles=handles, title="edge value", loc="lower right", fontsize=8,
                  title_fontsize=8, frameon=False, bbox_to_anchor=(1.12, -0.08))

    n_lines = int(nets.n_lines.iloc[row])
    kind = "directed (ground -> response)" if nets.directed else "code pairs"
    ax.set_title(f"{_title(unit, [str(name) for name in index.names])}: {n_lines} lines\n"
                 f"weight {nets.weight}, {kind}", fontsize=10)
    notes = []
    if threshold > 0:
        notes.append(f"{len(edges) - len(shown_edges)} of {len(edges)} edges below {threshold:g} "
                     "not drawn")
    if not used.all():
        notes.append("hollow: codes on none of this unit's lines; edges still reach them "
                     "because earlier lines of the conversation (the ground) hold them")
    if nets.directed:
        notes.append("arrows point from the ground code to the response code; self-connections "
                     "are not drawn")
    ax.text(0.5, -0.06, "\n".join(notes), transform=ax.transAxes, ha="center", va="top",
            fontsize=7.5, color="#555555")
    ax.set_xlim(-1.5, 1.5)
    ax.set_ylim(-1.5, 1.5)
    ax.set_aspect("equal")
    ax.axis("off")
    return figure
