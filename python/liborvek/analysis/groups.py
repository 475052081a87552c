"""Tests of k >= 3 groups on every column: Welch's ANOVA and the Kruskal-Wallis test.

Welch's ANOVA (Welch 1951), with w_g = n_g / s_g², W = sum w_g and the weighted mean
m = sum w_g mean_g / W::

    F = [sum w_g (mean_g - m)² / (k - 1)] / [1 + 2 (k - 2) / (k² - 1) L],
    L = sum (1 - w_g / W)² / (n_g - 1),    df1 = k - 1,    df2 = (k² - 1) / (3 L).

For two groups F is Welch's t², with its degrees of freedom. It needs every group's variance:
a group of one unit, or whose units all have one value, leaves it undefined.
"""

from __future__ import annotations

import warnings
from collections.abc import Hashable, Sequence
from typing import Any

import numpy as np
import pandas as pd

from liborvek._base.keys import plain
from liborvek._base.pairs import shown
from liborvek.analysis.design import PACKAGE
from liborvek.analysis.tables import BoolArray, FloatArray


def welch_anova(samples: Sequence[FloatArray]) -> tuple[dict[str, FloatArray], BoolArray]:
    """Per column: ``f``, ``df1``, ``df2``, ``p``; NaN where a group has one unit or no
    variance. Also returns groups x columns: where a group leaves the test undefined."""
    from scipy import stats

    k = len(samples)
    sizes = np.array([len(x) for x in samples], dtype=np.float64)
    means = np.vstack([x.mean(axis=0) for x in samples])
    # (A variance of one unit is undefined; computed only where it is not.)
    variances = np.vstack([x.var(axis=0, ddof=1) if len(x) > 1
                           else np.full(x.shape[1], np.nan) for x in samples])
    undefined = ~(variances > 0)
    with np.errstate(divide="ignore", invalid="ignore"):
        weights = sizes[:, None] / variances
        total = weights.sum(axis=0)
        middle = (weights * means).sum(axis=0) / total
        between = (weights * (means - middle) ** 2).sum(axis=0) / (k - 1)
        spread = ((1 - weights / total) ** 2 / (sizes[:, None] - 1)).sum(axis=0)
        f = between / (1 + 2 * (k - 2) / (k * k - 1) * spread)
        df2 = (k * k - 1) / (3 * spread)
        p = np.asarray(stats.f.sf(f, k - 1, df2), dtype=np.float64)
    bad = undefined.any(axis=0)
    f, df2, p = (np.where(bad, np.nan, value) for value in (f, df2, p))
    return {"f": f, "df1": np.full(len(f), float(k - 1)), "df2": df2, "p": p}, undefined


def kruskal_wallis(samples: Sequence[FloatArray]) -> dict[str, FloatArray]:
    """Per column: the tie-corrected ``h`` and its ``p_rank``, as SciPy's ``kruskal``; NaN
    where every value is the same."""
    from scipy import stats

    both = np.vstack(samples)
    varies = (both != both[:1]).any(axis=0)
    h = np.full(both.shape[1], np.nan)
    p = np.full(both.shape[1], np.nan)
    if varies.any():
        result = stats.kruskal(*(x[:, varies] for x in samples), axis=0)
        h[varies] = result.statistic
        p[varies] = result.pvalue
    return {"h": h, "p_rank": p}


def warn_undefined(undefined: BoolArray, groups: Sequence[Any], sizes: Sequence[int],
                   columns: pd.Index) -> None:
    """One warning naming each group that leaves Welch's ANOVA undefined, and where."""
    parts = []
    for g, group in enumerate(groups):
        if sizes[g] < 2:
            parts.append(f"group {plain(group)!r} has one unit")
        elif undefined[g].any():
            where = columns[undefined[g]]
            parts.append(f"group {plain(group)!r} has no variance in "
                         + ("every column" if len(where) == len(columns) else shown(where)))
    if parts:
        warnings.warn("Welch's ANOVA is undefined (NaN) where a group has one unit or no "
                      f"variance: {'; '.join(parts)}", UserWarning,
                      skip_file_prefixes=(PACKAGE,))


def group_columns(groups: Sequence[Any]) -> tuple[list[str], list[str]]:
    """The names of the groups' ``n_*`` and ``mean_*`` columns."""
    names = [str(plain(group)) for group in groups]
    return [f"n_{name}" for name in names], [f"mean_{name}" for name in names]


def k_group_table(values: FloatArray, group: Sequence[int] | np.ndarray, groups: Sequence[Any],
                  columns: pd.Index) -> pd.DataFrame:
    """One row per column: each group's ``n_*`` and ``mean_*``, Welch's ANOVA (``f``,
    ``df1``, ``df2``, ``p``) and Kruskal-Wallis (``h``, ``p_rank``)."""
    number = np.asarray(group)
    samples = [values[number == g] for g in range(len(groups))]
    sizes = [len(x) for x in samples]
    anova, undefined = welch_anova(samples)
    warn_undefined(undefined, groups, sizes, columns)
    ranks = kruskal_wallis(samples)
    counts, means = group_columns(groups)
    result = pd.DataFrame(index=columns)
    for name, size in zip(counts, sizes):
        result[name] = size
    for name, x in zip(means, samples):
        result[name] = x.mean(axis=0)
    for name in ("f", "df1", "df2", "p"):
        result[name] = anova[name]
    for name in ("h", "p_rank"):
        result[name] = ranks[name]
    return result


def pair_index(columns: pd.Index, pairs: Sequence[tuple[Any, Any]], name: Hashable
               ) -> pd.MultiIndex:
    """(column, a, b) for every column and pair of groups, column by column."""
    return pd.MultiIndex.from_tuples(
        [(column, a, b) for column in columns for a, b in pairs], names=[name, "a", "b"])
