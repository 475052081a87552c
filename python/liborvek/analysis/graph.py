"""Networks as networkx graphs (and through them GraphML and the rest of networkx)."""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from liborvek._base.errors import InputKeyError, InputTypeError
from liborvek._base.pairs import finite_numbers, parse_pairs, shown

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
                 codes: Sequence[str] | None) -> nx.Graph[str]:
    import networkx as nx

    if not isinstance(values, pd.Series):
        raise InputTypeError(f"values must be a Series indexed by pair labels, got "
                        f"{type(values).__name__}")
    if codes is None and node_values is not None:
        codes = [str(code) for code in node_values.index]
    pairs = parse_pairs(values.index, codes)
    numbers = finite_numbers(values, "values")
    graph: nx.Graph[str] = nx.DiGraph() if pairs.directed else nx.Graph()
    graph.add_nodes_from(pairs.codes)
    if node_values is not None:
        unknown = [code for code in node_values.index if str(code) not in graph]
        if unknown:
            raise InputKeyError(f"node_values name codes that are in no pair label: "
                           f"{shown(unknown)}")
        for code, value in node_values.items():
            graph.nodes[str(code)]["count"] = _number(value)
    for i, j, value in zip(pairs.first, pairs.second, numbers):
        if value != 0:
            graph.add_edge(pairs.codes[i], pairs.codes[j], weight=float(value))
    return graph


def to_networkx(values: pd.Series, *, node_values: pd.Series | None = None) -> nx.Graph[str]:
    """A networkx graph of a Series indexed by pair labels.

    The Series may be a unit's row, a group mean or a difference. Every code is a node; every
    non-zero value is an edge with it as ``weight`` (a self-pair as a self-loop).
    ``networkx.write_graphml(graph, path)`` writes it as GraphML.

    Parameters
    ----------
    values : pandas.Series
        Values indexed by pair labels (``"A & B"`` or ``"A -> B"``).
    node_values : pandas.Series, optional
        Indexed by code: the node attribute ``count``.

    Returns
    -------
    networkx.Graph or networkx.DiGraph
        A Graph for ``"A & B"`` labels, a DiGraph (ground -> response) for ``"A -> B"``.

    Raises
    ------
    ValueError
        If a label is not a pair label.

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
    """
    return series_graph(values, node_values, None)
