"""Networks as networkx graphs (and through them GraphML and the rest of networkx)."""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from liborvek._base.errors import InputKeyError
from liborvek._base.pairs import shown
from liborvek.analysis.drawing import Layout, node_positions, placed_pairs

if TYPE_CHECKING:
    import networkx as nx


def _number(value: Any) -> int | float:
    """A plain Python number, as GraphML writers expect."""
    if isinstance(value, (bool, np.bool_)):
        return int(value)
    if isinstance(value, (int, np.integer)):
        return int(value)
    return float(value)


def series_graph(values: pd.Series, node_values: pd.Series | None,
                 codes: Sequence[str] | None, layout: Layout | None = None,
                 dims: Sequence[str] = ("dim1", "dim2")) -> nx.Graph[str]:
    """The graph of a Series of pair labels (see ``to_networkx``), ``codes`` when known."""
    import networkx as nx

    pairs, numbers, placed = placed_pairs(values, codes, node_values, layout)
    graph: nx.Graph[str] = nx.DiGraph() if pairs.directed else nx.Graph()
    for code in pairs.codes:
        graph.add_node(code, label=code)
    if layout is not None:
        xy = node_positions(pairs.codes, placed if placed is not None else layout, dims)
        for code, (x, y) in zip(pairs.codes, xy):
            graph.nodes[code]["x"], graph.nodes[code]["y"] = float(x), float(y)
    if node_values is not None:
        unknown = [code for code in node_values.index if str(code) not in graph]
        if unknown:
            raise InputKeyError(f"node_values name codes that are in no pair label: "
                                f"{shown(unknown)}")
        for named, value in node_values.items():
            graph.nodes[str(named)]["count"] = _number(value)
    for i, j, value in zip(pairs.first, pairs.second, numbers):
        if value != 0:
            graph.add_edge(pairs.codes[i], pairs.codes[j], weight=float(value))
    return graph


def to_networkx(values: pd.Series, *, node_values: pd.Series | None = None,
                layout: Layout | None = None, dims: tuple[str, str] = ("dim1", "dim2")
                ) -> nx.Graph[str]:
    """A networkx graph of a Series indexed by pair labels.

    The Series may be a unit's row, a group mean or a difference. Every code is a node with
    its ``label`` (the code); every non-zero value is an edge with it as ``weight`` (a
    self-pair as a self-loop). ``networkx.write_graphml(graph, path)`` writes it as GraphML.

    Parameters
    ----------
    values : pandas.Series
        Values indexed by pair labels (``"A & B"`` or ``"A -> B"``).
    node_values : pandas.Series, optional
        Indexed by code: the node attribute ``count``.
    layout : Projection, pandas.DataFrame or dict of str to (float, float), optional
        Node positions, as for :func:`plot_network`: every node then has ``x`` and ``y`` (the
        ``dims`` of a projection's nodes), so that a graph tool opens the GraphML at these
        positions.
    dims : (str, str), default ("dim1", "dim2")
        The two dimensions of a projection or frame layout.

    Returns
    -------
    networkx.Graph or networkx.DiGraph
        A Graph for ``"A & B"`` labels, a DiGraph (ground -> response) for ``"A -> B"``.

    Raises
    ------
    ValueError
        If a label is not a pair label, a value is not finite, or the node values or the
        layout name other codes.

    See Also
    --------
    Networks.to_networkx : One unit's network, with its line counts.

    Examples
    --------
    >>> import pandas as pd
    >>> import liborvek as lv
    >>> graph = lv.to_networkx(pd.Series({"A -> B": 2.0, "B -> A": 0.0, "B -> B": 1.0}))
    >>> type(graph).__name__, sorted(graph.edges(data="weight"))
    ('DiGraph', [('A', 'B', 2.0), ('B', 'B', 1.0)])
    >>> placed = lv.to_networkx(pd.Series([2.0, 0.0], index=["A & B", "A & C"]),
    ...                         layout={"A": (0, 0), "B": (1, 0), "C": (0, 1)})
    >>> placed.nodes["B"]
    {'label': 'B', 'x': 1.0, 'y': 0.0}
    """
    return series_graph(values, node_values, None, layout, dims)
