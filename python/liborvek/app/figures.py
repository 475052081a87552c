"""The page's interactive figures (Plotly), drawn from the package's own numbers: the units'
points and the code nodes of a Projection, a unit's network at the nodes, and the groups'
mean networks with their difference.

Every name from the data is shown as text: Plotly reads a few HTML tags in its texts, so each
name is escaped before it goes into a label or a hover text."""

from __future__ import annotations

import html
from collections.abc import Hashable, Sequence
from typing import Any

import numpy as np
import pandas as pd

import liborvek as lv
from liborvek._base.keys import plain
from liborvek._base.schema import split_label

COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2",
           "#7f7f7f", "#bcbd22", "#17becf"]
POSITIVE, NEGATIVE, NODE = "#1f5f8b", "#c0392b", "#e8a33d"
WIDEST = 9.0
# Edge widths are drawn in this many steps (see network_traces).
WIDTHS = 8
# The selected unit's traces in the space: its edges (a trace for each width step and sign),
# their midpoints and its point ringed. The space always holds this many, empty ones unused,
# so that a click replaces them where they are and nothing else of the figure travels again.
UNIT_SLOTS = 2 * WIDTHS + 2
UNIT_SLOT = "unit-slot-"  # their uids, numbered from 0


def text(value: object) -> str:
    """A name as Plotly shows it, as written."""
    return html.escape(str(plain(value)), quote=True)


def unit_text(unit: Hashable, names: Sequence[Hashable]) -> str:
    parts = unit if isinstance(unit, tuple) else (unit,)
    return ", ".join(f"{plain(name)} {plain(part)}" if name is not None else str(plain(part))
                     for name, part in zip(names, parts))


def _axis_title(projection: lv.Projection, dim: str) -> str:
    share = float(projection.explained.get(dim, np.nan))
    title = f"{dim} ({share:.1%} of the variance)"
    fit = getattr(projection, "fit", None)
    if isinstance(fit, pd.DataFrame) and dim in fit.index:
        title += (f"; fit of the nodes: Pearson {fit.loc[dim, 'pearson']:.3f}, "
                  f"Spearman {fit.loc[dim, 'spearman']:.3f}")
    return title


def _t_half_width(values: np.ndarray[Any, Any], ci: float = 0.95) -> float:
    from scipy import stats

    n = len(values)
    if n < 2:
        return float("nan")
    return float(stats.t.ppf(0.5 + ci / 2, n - 1) * values.std(ddof=1) / np.sqrt(n))


def space_figure(projection: lv.Projection, labels: pd.Series | None, *,
                 network: pd.Series | None = None, unit: Hashable = None,
                 dims: tuple[str, str] = ("dim1", "dim2")) -> dict[str, Any]:
    """The units as points (coloured by group), each group's mean with its 95% t interval, the
    code nodes, and with ``network`` one unit's network drawn at the nodes, each edge with a
    marker at its midpoint that names the pair (Plotly reports no clicks along lines)."""
    x, y = dims
    points = projection.points
    names = list(points.index.names)
    traces: list[dict[str, Any]] = []
    groups = [None] if labels is None else [g for g in pd.unique(labels.dropna())]
    for k, group in enumerate(groups):
        inside = (np.ones(len(points), dtype=bool) if group is None
                  else (labels == group).to_numpy(dtype=bool, na_value=False))
        rows = np.flatnonzero(inside)
        colour = COLOURS[k % len(COLOURS)]
        traces.append({
            "type": "scatter", "mode": "markers", "name": "units" if group is None else text(group),
            "x": points[x].to_numpy()[rows].tolist(), "y": points[y].to_numpy()[rows].tolist(),
            "customdata": [["unit", int(r)] for r in rows],
            "hovertext": [text(unit_text(points.index[r], names)) for r in rows],
            "hoverinfo": "text", "marker": {"size": 8, "color": colour, "opacity": 0.75},
            "meta": "units"})
        if group is not None and len(rows):
            px, py = points[x].to_numpy()[rows], points[y].to_numpy()[rows]
            traces.append({
                "type": "scatter", "mode": "markers", "name": f"mean {text(group)}",
                "x": [float(px.mean())], "y": [float(py.mean())],
                "error_x": {"type": "data", "array": [_t_half_width(px)], "visible": True,
                            "color": colour},
                "error_y": {"type": "data", "array": [_t_half_width(py)], "visible": True,
                            "color": colour},
                "marker": {"symbol": "square", "size": 13, "color": colour,
                           "line": {"color": "black", "width": 1}},
                "hovertext": [f"mean of {text(group)} (95% t interval)"], "hoverinfo": "text",
                "meta": "mean"})
    nodes = projection.nodes
    traces.extend(unit_traces(projection, unit, network, dims))
    traces.append({
        "type": "scatter", "mode": "markers+text", "name": "codes",
        "x": nodes[x].tolist(), "y": nodes[y].tolist(),
        "text": [text(code) for code in nodes.index], "textposition": "top center",
        "hovertext": [f"code {text(code)}" for code in nodes.index], "hoverinfo": "text",
        "marker": {"size": 12, "color": NODE, "line": {"color": "#7a4f10", "width": 1}},
        "customdata": [["code", str(code)] for code in nodes.index], "meta": "nodes"})
    return {"data": traces, "layout": {
        "title": {"text": space_title(unit, names)}, "hovermode": "closest",
        "clickmode": "event",
        "xaxis": {"title": {"text": _axis_title(projection, x)}, "zeroline": True},
        "yaxis": {"title": {"text": _axis_title(projection, y)}, "zeroline": True,
                  "scaleanchor": "x"},
        "legend": {"orientation": "h"}, "margin": {"t": 60}, "height": 640}}


def space_title(unit: Hashable, names: Sequence[Hashable]) -> str:
    title = "The units and the codes in one space"
    if unit is not None:
        title += f": the network of {text(unit_text(unit, names))}"
    return title


def first_unit_slot(figure: dict[str, Any]) -> int:
    """Where the selected unit's traces start in a space figure."""
    return next(k for k, trace in enumerate(figure["data"]) if trace.get("uid") == UNIT_SLOT + "0")


def unit_traces(projection: lv.Projection, unit: Hashable, network: pd.Series | None,
                dims: tuple[str, str] = ("dim1", "dim2")) -> list[dict[str, Any]]:
    """The UNIT_SLOTS traces of the selected unit (all empty without one): its network's
    edges by width step and sign, their midpoints, and its point ringed."""
    x, y = dims
    bins, midpoints = (_edges(network, projection.nodes, dims) if network is not None
                       else ({}, None))
    empty: dict[str, Any] = {"type": "scatter", "mode": "markers", "x": [], "y": [],
                             "hoverinfo": "skip", "showlegend": False, "meta": "unused"}
    traces = [bins.get((step, positive), empty) for positive in (True, False)
              for step in range(1, WIDTHS + 1)]
    traces.append(midpoints or empty)
    ring = empty
    if unit is not None:
        position = int(projection.points.index.get_loc(unit))
        point = projection.points.iloc[position]
        names = list(projection.points.index.names)
        ring = {"type": "scatter", "mode": "markers", "x": [float(point[x])],
                "y": [float(point[y])], "customdata": [["unit", position]],
                "hovertext": [text(unit_text(unit, names))], "hoverinfo": "text",
                "marker": {"size": 16, "color": "rgba(0,0,0,0)",
                           "line": {"color": "black", "width": 2}},
                "showlegend": False, "meta": "selected"}
    traces.append(ring)
    return [{**trace, "uid": f"{UNIT_SLOT}{k}"} for k, trace in enumerate(traces)]


def network_traces(values: pd.Series, nodes: pd.DataFrame, dims: tuple[str, str],
                   scale: float | None = None, name: str = "edges") -> list[dict[str, Any]]:
    """The edges between their codes' nodes (a loop for a self-pair), widths by value, and a
    marker at each edge's midpoint carrying the pair's label. Plotly gives a line one width
    per trace and draws each trace as a group of its own, so edges of about the same width
    (one of ``WIDTHS`` steps) and sign share a trace, their segments apart by gaps: a click
    redraws a few traces, not one per pair."""
    bins, midpoints = _edges(values, nodes, dims, scale, name)
    return [bins[key] for key in sorted(bins)] + ([midpoints] if midpoints else [])


def _edges(values: pd.Series, nodes: pd.DataFrame, dims: tuple[str, str],
           scale: float | None = None, name: str = "edges"
           ) -> tuple[dict[tuple[int, bool], dict[str, Any]], dict[str, Any] | None]:
    """network_traces' traces: the edges' by (width step, positive), and the midpoints'
    (None without edges)."""
    x, y = dims
    finite = values[np.isfinite(values.to_numpy(dtype=np.float64))]
    shown = finite[finite != 0]
    top = scale if scale is not None else (float(np.abs(shown).max()) if len(shown) else 1.0)
    span = float(np.ptp(nodes[x].to_numpy())) if len(nodes) else 1.0
    radius = 0.04 * (span or 1.0)
    bins: dict[tuple[int, bool], tuple[list[float | None], list[float | None]]] = {}
    mid_x, mid_y, labels, hover, colours = [], [], [], [], []
    for label, value in shown.items():
        first, second, _ = split_label(str(label))
        a, b = nodes.loc[first], nodes.loc[second]
        share = abs(float(value)) / top if top > 0 else 1.0
        step = max(1, min(WIDTHS, int(np.ceil(share * WIDTHS))))
        xs, ys = bins.setdefault((step, bool(value > 0)), ([], []))
        if first == second:  # a loop beside the node
            angles = np.linspace(0, 2 * np.pi, 25)
            xs += (a[x] + radius * (np.cos(angles) - 1)).tolist() + [None]
            ys += (a[y] + radius * np.sin(angles)).tolist() + [None]
            mx, my = float(a[x] - 2 * radius), float(a[y])
        else:
            xs += [float(a[x]), float(b[x]), None]
            ys += [float(a[y]), float(b[y]), None]
            mx, my = (float(a[x]) + float(b[x])) / 2, (float(a[y]) + float(b[y])) / 2
        mid_x.append(mx)
        mid_y.append(my)
        labels.append(["pair", str(label)])
        hover.append(f"{text(label)}: {float(value):.4g}")
        colours.append(POSITIVE if value > 0 else NEGATIVE)
    traces = {
        (step, positive): {
            "type": "scatter", "mode": "lines", "x": xs, "y": ys, "hoverinfo": "skip",
            "line": {"width": max(0.5, WIDEST * step / WIDTHS),
                     "color": POSITIVE if positive else NEGATIVE},
            "showlegend": False, "meta": "edges"}
        for (step, positive), (xs, ys) in bins.items()}
    midpoints = None
    if labels:
        midpoints = {"type": "scatter", "mode": "markers", "name": name, "x": mid_x,
                     "y": mid_y, "customdata": labels, "hovertext": hover,
                     "hoverinfo": "text", "marker": {"size": 9, "color": colours,
                                                     "symbol": "diamond"},
                     "meta": "edge midpoints"}
    return traces, midpoints


def comparison_figure(projection: lv.Projection, means: pd.DataFrame,
                      dims: tuple[str, str] = ("dim1", "dim2")) -> dict[str, Any]:
    """The groups' mean networks at the nodes, and for two groups their difference, in one
    row of panels on one edge scale."""
    nodes = projection.nodes
    panels: list[tuple[str, pd.Series]] = [(f"mean {text(g)}", means.loc[g]) for g in means.index]
    if len(means) == 2:
        a, b = means.index
        panels.append((f"{text(a)} − {text(b)}", means.loc[a] - means.loc[b]))
    scale = max((float(np.nanmax(np.abs(v.to_numpy()))) for _, v in panels), default=1.0) or 1.0
    traces: list[dict[str, Any]] = []
    layout: dict[str, Any] = {"title": {"text": "Group means and their difference"},
                              "height": 480, "showlegend": False, "margin": {"t": 70},
                              "annotations": []}
    width = 1.0 / len(panels)
    x, y = dims
    for k, (title, values) in enumerate(panels):
        axis = "" if k == 0 else str(k + 1)
        for trace in network_traces(values, nodes, dims, scale, name=title):
            traces.append({**trace, "xaxis": f"x{axis}", "yaxis": f"y{axis}"})
        traces.append({"type": "scatter", "mode": "markers+text", "x": nodes[x].tolist(),
                       "y": nodes[y].tolist(), "text": [text(c) for c in nodes.index],
                       "textposition": "top center", "marker": {"size": 10, "color": NODE},
                       "hoverinfo": "skip", "xaxis": f"x{axis}", "yaxis": f"y{axis}",
                       "meta": "nodes"})
        layout[f"xaxis{axis}"] = {"domain": [k * width + 0.02, (k + 1) * width - 0.02],
                                  "showticklabels": False, "zeroline": False}
        layout[f"yaxis{axis}"] = {"showticklabels": False, "zeroline": False,
                                  "anchor": f"x{axis}"}
        layout["annotations"].append({"text": title, "xref": "paper", "yref": "paper",
                                      "x": (k + 0.5) * width, "y": 1.06, "showarrow": False})
    return {"data": traces, "layout": layout}
