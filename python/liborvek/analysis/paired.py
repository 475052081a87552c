"""Paired tests of two groups: each unit of group a matched with its partner in group b by a
pair key (the same speaker in two sessions), and the pairs' differences tested: the paired t,
the Wilcoxon signed-rank test and Cohen's d_z.
"""

from __future__ import annotations

import warnings
from collections.abc import Hashable
from typing import Any

import numpy as np
import pandas as pd

from liborvek._base.errors import InputError, Term
from liborvek._base.keys import plain
from liborvek._base.pairs import shown
from liborvek.analysis.design import PACKAGE
from liborvek.analysis.permutations import IntArray
from liborvek.analysis.tables import FloatArray, _described, levels


def _text(pair: object) -> tuple[Term, str]:
    """The pair argument as a message names it (the term, so that the command line can name
    its option)."""
    if isinstance(pair, pd.Series):
        return Term("pair"), " (a Series" + (f" named {plain(pair.name)!r})"
                                             if pair.name is not None else ")")
    return Term("pair"), f" {plain(pair)!r}"


def _one_each(keys: pd.Series, group: Any, pair: object) -> None:
    counts = keys.dropna().value_counts()
    if (counts > 1).any():
        value = counts.index[counts.to_numpy() > 1][0]
        units = keys.index[(keys == value).to_numpy()]
        raise InputError(*_text(pair), f": the value {plain(value)!r} has "
                         f"{int(counts[value])} units in group {plain(group)!r} "
                         f"({shown(units)}); a pair value names one unit in each group")


def partners(keys: pd.Series, in_a: np.ndarray, in_b: np.ndarray, a: Any, b: Any,
             pair: object) -> tuple[IntArray, IntArray, list[Any]]:
    """The positions of each pair's unit in a and in b, and the pair values, in sorted order
    where they sort. Units without a partner are named in a warning and left out."""
    keys_a, keys_b = keys[in_a], keys[in_b]
    _one_each(keys_a, a, pair)
    _one_each(keys_b, b, pair)
    found = set(keys_a.dropna()) & set(keys_b.dropna())
    alone = keys.index[(in_a | in_b) & ~keys.isin(found).to_numpy()]
    if len(alone):
        warnings.warn(f"{len(alone)} unit(s) without a partner in the other group (the same "
                      f"{''.join(map(str, _text(pair)))}) are left out of the paired tests: "
                      f"{shown(alone)}",
                      UserWarning, skip_file_prefixes=(PACKAGE,))
    values = levels(pd.Series(sorted(found, key=str) if found else [], dtype=object))
    if len(values) < 2:
        raise InputError(*_text(pair), f": {len(values)} pair(s) of units in groups "
                         f"{plain(a)!r} and {plain(b)!r}; the paired tests need at least two")
    position_a = pd.Series(np.flatnonzero(in_a), index=pd.Index(keys_a.to_numpy(),
                                                                  dtype=object))
    position_b = pd.Series(np.flatnonzero(in_b), index=pd.Index(keys_b.to_numpy(),
                                                                  dtype=object))
    ia = position_a.loc[values].to_numpy(dtype=np.int64)
    ib = position_b.loc[values].to_numpy(dtype=np.int64)
    return ia, ib, values


def pair_clusters(cluster_labels: pd.Series, ia: IntArray, ib: IntArray, values: list[Any],
                  cluster: object) -> IntArray:
    """Each pair's cluster numbered from 0: both of its units must lie in the same one, so
    that a whole cluster's pairs flip together."""
    at_a = cluster_labels.to_numpy()[ia]
    at_b = cluster_labels.to_numpy()[ib]
    missing = pd.isna(at_a) | pd.isna(at_b)
    if missing.any():
        k = int(np.flatnonzero(missing)[0])
        unit = cluster_labels.index[ia[k] if pd.isna(at_a[k]) else ib[k]]
        raise InputError(f"{_described(cluster, 'cluster')}: unit {plain(unit)!r} has no "
                         "cluster")
    differ = np.array([x != y for x, y in zip(at_a, at_b)], dtype=bool)
    if differ.any():
        k = int(np.flatnonzero(differ)[0])
        raise InputError(f"{_described(cluster, 'cluster')}: the pair {plain(values[k])!r} joins "
                         f"units of the clusters {plain(at_a[k])!r} and {plain(at_b[k])!r}; "
                         "whole clusters' pairs are flipped, so both units of a pair must lie "
                         "in one cluster")
    ids, _ = pd.factorize(pd.Series(at_a, dtype=object), sort=False)
    return np.asarray(ids, dtype=np.int64)


def paired_table(xa: FloatArray, xb: FloatArray, columns: pd.Index) -> pd.DataFrame:
    """One row per column: ``n_pairs``, ``mean_a``, ``mean_b``, ``difference`` (the mean of
    a - b), the paired ``t``, ``df`` and two-sided ``p`` (as SciPy's ``ttest_rel``),
    ``cohen_dz`` (the mean difference over its standard deviation), and the Wilcoxon
    signed-rank ``w`` and ``p_rank`` (SciPy's ``wilcoxon`` with ``zero_method="wilcox"``, no
    continuity correction, ``method="auto"``)."""
    from scipy import stats

    n = len(xa)
    d = xa - xb
    difference = d.mean(axis=0)
    sd = d.std(axis=0, ddof=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        t = difference / (sd / np.sqrt(n))
        p = np.asarray(2 * stats.t.sf(np.abs(t), n - 1), dtype=np.float64)
        dz = difference / sd
    # Differences without variance leave the t and d_z undefined, as in the unpaired tests.
    constant = sd == 0
    t, p, dz = (np.where(constant, np.nan, value) for value in (t, p, dz))
    w = np.full(d.shape[1], np.nan)
    p_rank = np.full(d.shape[1], np.nan)
    # All differences 0: no signed ranks at all, and no test.
    some = (d != 0).any(axis=0)
    if some.any():
        result = stats.wilcoxon(d[:, some], zero_method="wilcox", correction=False,
                                method="auto", axis=0)
        w[some] = result.statistic
        p_rank[some] = result.pvalue
    result_frame = pd.DataFrame(index=columns)
    result_frame["n_pairs"] = n
    result_frame["mean_a"] = xa.mean(axis=0)
    result_frame["mean_b"] = xb.mean(axis=0)
    result_frame["difference"] = difference
    result_frame["t"] = t
    result_frame["df"] = float(n - 1)
    result_frame["p"] = p
    result_frame["cohen_dz"] = dz
    result_frame["w"] = w
    result_frame["p_rank"] = p_rank
    return result_frame


def pair_name(pair: object) -> Hashable:
    """The name a pair key goes by, to leave it out of the nesting warning."""
    return pair.name if isinstance(pair, pd.Series) else pair
