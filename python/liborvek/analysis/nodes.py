"""The codes as nodes in a projection's space: each unit's centroid (the mean of its edges'
midpoints, weighted by its values), the node positions that bring the centroids closest to
the points, and how well they fit.

A unit's centroid is linear in the nodes: with ``M`` the columns x codes matrix of midpoints
(1/2 at both codes of "A & B" or "A -> B", 1 at the code of a self-pair) and ``w`` the unit's
values, it is ``(w @ M) / sum(w) @ nodes``. So the nodes are the least-squares solution of
``A @ nodes = points`` over the units with a value, ``A`` holding each unit's share of each
code, one dimension per right-hand side; when the codes do not fix the nodes (a code that
no unit holds, say) the minimum-norm solution is taken, as ``numpy.linalg.lstsq`` gives it.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import pandas as pd

from liborvek._base.errors import InputError
from liborvek._base.keys import plain
from liborvek._base.pairs import table_pairs, shown
from liborvek.analysis.tables import BoolArray, FloatArray

# The tables whose columns are edges between codes: code pairs, and codes as self-pairs.
NODE_TABLES = ("connections", "self_connections", "misses")


def midpoints(table: str, columns: pd.Index, codes: Sequence[str], directed: bool,
              diagonal: bool) -> FloatArray:
    """columns x codes: each column's edge midpoint as weights of the codes."""
    if table not in NODE_TABLES:
        raise InputError(f"nodes: the projection is of the table {table!r}, whose columns are "
                         f"not edges between codes; nodes exist for projections of "
                         f"{shown(NODE_TABLES)}")
    matrix = np.zeros((len(columns), len(codes)))
    if table == "self_connections":
        # One column per code, each a loop at its code.
        if [str(column) for column in columns] != [str(code) for code in codes]:
            raise InputError(f"nodes: the columns of 'self_connections' are not the codes "
                             f"{shown(codes)} in order")
        matrix[np.arange(len(codes)), np.arange(len(codes))] = 1.0
        return matrix
    pairs = table_pairs(codes, directed, diagonal, columns)
    rows = np.arange(len(columns))
    # A self-pair gets both halves at its one code.
    np.add.at(matrix, (rows, pairs.first), 0.5)
    np.add.at(matrix, (rows, pairs.second), 0.5)
    return matrix


def code_shares(values: pd.DataFrame, edges: FloatArray) -> tuple[FloatArray, BoolArray]:
    """units x codes: each unit's centroid as weights of the nodes (rows summing to 1), and
    which units have no value at all (their rows are 0)."""
    weights = values.to_numpy(dtype=np.float64)
    negative = weights < 0
    if negative.any():
        row, column = np.argwhere(negative)[0]
        raise InputError(f"nodes: unit {plain(values.index[row])!r}, column "
                         f"{plain(values.columns[column])!r} holds {weights[row, column]}, a "
                         "negative value; a centroid is a mean weighted by the unit's values, "
                         "which must not be negative")
    totals = weights.sum(axis=1)
    zero = totals == 0
    shares = weights @ edges
    shares[~zero] /= totals[~zero, None]
    return shares, zero


def fit_nodes(shares: FloatArray, zero: BoolArray, points: FloatArray) -> FloatArray:
    """codes x dims: the least-squares (minimum-norm) nodes over the units with a value."""
    solution, *_ = np.linalg.lstsq(shares[~zero], points[~zero], rcond=None)
    return np.asarray(solution, dtype=np.float64)


def centroid_points(shares: FloatArray, zero: BoolArray, nodes: FloatArray) -> FloatArray:
    """units x dims: each unit's centroid; NaN for a unit without a value."""
    centroids = shares @ nodes
    centroids[zero] = np.nan
    return centroids


def _pearson(x: FloatArray, y: FloatArray) -> float:
    dx, dy = x - x.mean(), y - y.mean()
    scale = float(np.sqrt((dx @ dx) * (dy @ dy)))
    # A dimension on which the points (or centroids) do not vary has no correlation.
    return float(dx @ dy) / scale if scale > 0 else np.nan


def fit_table(centroids: FloatArray, points: FloatArray, zero: BoolArray, dims: pd.Index
              ) -> pd.DataFrame:
    """dims x (pearson, spearman): the correlation of the centroids with the points, on each
    dimension, over the units with a value."""
    from scipy import stats

    rows: list[dict[str, Any]] = []
    for k in range(len(dims)):
        x, y = centroids[~zero, k], points[~zero, k]
        rows.append({"pearson": _pearson(x, y),
                     "spearman": _pearson(stats.rankdata(x), stats.rankdata(y))})
    return pd.DataFrame(rows, index=dims, columns=["pearson", "spearman"])
