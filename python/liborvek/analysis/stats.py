"""Tests of group differences (``compare``): Welch's t, Cohen's d, Mann-Whitney U, adjusted
p-values, and a permutation test on the mean difference, which refits a group axis on every
permutation so that it is not circular.
"""

from __future__ import annotations

import math
from functools import lru_cache
from typing import Any, Literal, TypeAlias

import numpy as np
import pandas as pd

from liborvek._base.errors import InputError, InputTypeError, Term
from liborvek._base.keys import plain
from liborvek.analysis.permutations import IntArray, permutation_p
from liborvek.analysis.projection import Projection
from liborvek.analysis.tables import BoolArray, FloatArray, _described, two_groups, unit_labels

Adjust: TypeAlias = Literal["holm", "fdr"] | None

# The largest number of splits an exact permutation test enumerates.
MAX_EXACT = 2_000_000
# The most drawn permutations a test takes: a billion already resolves p to 1e-9 and takes
# about an hour; a larger count is a slip of the keyboard, not a plan.
MAX_DRAWN = 1_000_000_000



def _welch(xa: FloatArray, xb: FloatArray) -> dict[str, FloatArray]:
    """Welch's t, its degrees of freedom and two-sided p, and Cohen's d. Written out rather
    than taken from SciPy's ``ttest_ind(equal_var=False)``: SciPy's variance (the mean square
    times n/(n - 1)) differs from this one in the last bits, and so do its t, df and p (by up
    to 7e-15 of p), and every result stays as it was to the bit."""
    from scipy import stats

    na, nb = len(xa), len(xb)
    mean_a, mean_b = xa.mean(axis=0), xb.mean(axis=0)
    var_a, var_b = xa.var(axis=0, ddof=1), xb.var(axis=0, ddof=1)
    share_a, share_b = var_a / na, var_b / nb
    difference = mean_a - mean_b
    with np.errstate(divide="ignore", invalid="ignore"):
        t = difference / np.sqrt(share_a + share_b)
        df = (share_a + share_b) ** 2 / (share_a ** 2 / (na - 1) + share_b ** 2 / (nb - 1))
        p = np.asarray(2 * stats.t.sf(np.abs(t), df), dtype=np.float64)
        pooled = np.sqrt(((na - 1) * var_a + (nb - 1) * var_b) / (na + nb - 2))
        cohen_d = difference / pooled
    # Without variance in either group the statistics are undefined, whatever the difference:
    # NaN rather than an infinite t and d beside a p that is not a number.
    constant = share_a + share_b == 0
    t, df, p, cohen_d = (np.where(constant, np.nan, value) for value in (t, df, p, cohen_d))
    return {"mean_a": mean_a, "mean_b": mean_b, "difference": difference, "t": t, "df": df,
            "p": p, "cohen_d": cohen_d}


@lru_cache(maxsize=64)
def _rank_sum_counts(n1: int, n2: int) -> tuple[int, ...]:
    """How many of the C(n1 + n2, n1) splits give each U = 0 .. n1*n2 (no ties): the
    coefficients of the Gaussian binomial [n1 + n2 choose n1] in q, built exactly in integers
    from [m + i choose i] = [m + i - 1 choose i - 1] (1 - q^(m+i)) / (1 - q^i)."""
    small, large = min(n1, n2), max(n1, n2)
    counts = np.array([1], dtype=object)
    for i in range(1, small + 1):
        # Times (1 - q^(large + i)) ...
        product = np.zeros(len(counts) + large + i, dtype=object)
        product[:len(counts)] += counts
        product[large + i:] -= counts
        # ... divided by (1 - q^i): each coefficient adds the one i places before it.
        for r in range(i):
            product[r::i] = np.cumsum(product[r::i])
        counts = product[:i * large + 1]
    return tuple(int(c) for c in counts)


def _mann_whitney(xa: FloatArray, xb: FloatArray) -> dict[str, FloatArray]:
    """U of group a with mid-ranks for ties; two-sided p exact (from the distribution of U)
    when a group has at most 8 units and the column has no ties, else from the normal
    approximation with tie and continuity corrections (as SciPy's ``method="auto"``).

    U and the normal approximation are SciPy's; the exact p is the count of splits at least as
    extreme over all C(n, n_a), a ratio of whole numbers made once, where SciPy's sums
    probabilities in floating point and differs from it in the last bit."""
    from scipy import stats

    na, nb = len(xa), len(xb)
    test = stats.mannwhitneyu(xa, xb, alternative="two-sided", method="asymptotic", axis=0)
    u = np.asarray(test.statistic, dtype=np.float64).reshape(-1)
    p = np.asarray(test.pvalue, dtype=np.float64).reshape(-1).copy()
    if min(na, nb) <= 8:
        both = np.vstack([xa, xb])
        for k in range(both.shape[1]):
            if len(np.unique(both[:, k])) == len(both):  # no ties: the exact distribution
                larger = max(u[k], na * nb - u[k])
                extreme = sum(_rank_sum_counts(na, nb)[int(round(larger)):])
                p[k] = min(1.0, 2 * extreme / math.comb(na + nb, na))
    return {"u": u, "p_rank": p, "rank_biserial": 2 * u / (na * nb) - 1}


def adjusted(p: FloatArray, method: Adjust) -> FloatArray:
    """p-values adjusted over their rows: Holm's step-down or Benjamini-Hochberg's step-up
    (``"fdr"``); missing ones stay missing and do not count. (SciPy has no Holm; its
    ``false_discovery_control`` scales by m/i where this scales by m then divides by i, which
    differs in the last bit.)"""
    out = np.full(len(p), np.nan)
    known = np.flatnonzero(~np.isnan(p))
    m = len(known)
    if m == 0:
        return out
    order = known[np.argsort(p[known], kind="stable")]
    ranked = p[order]
    if method == "holm":
        steps = np.maximum.accumulate(ranked * (m - np.arange(m)))
    elif method == "fdr":
        steps = np.minimum.accumulate((ranked * m / np.arange(1, m + 1))[::-1])[::-1]
    else:
        raise InputError(f"adjust {method!r}: expected 'holm', 'fdr' or None")
    out[order] = np.minimum(steps, 1.0)
    return out


def _permutation_count(permutations: object) -> int | str:
    if isinstance(permutations, str) and permutations == "exact":
        return "exact"
    if isinstance(permutations, bool) or not isinstance(permutations, (int, np.integer)) \
            or permutations < 1:
        raise InputError(f"permutations {permutations!r}: expected 'exact', a positive number "
                         "of drawn permutations, or None")
    if permutations > MAX_DRAWN:
        raise InputError(f"permutations {int(permutations):,}: more than the {MAX_DRAWN:,} "
                         "drawn permutations a test takes; draw fewer, or enumerate every "
                         "split (permutations='exact')")
    return int(permutations)


def _seed(seed: object) -> int | None:
    """The seed of the drawn permutations: None (fresh entropy) or a whole number of 0 or
    more, checked here so that the message names it."""
    if seed is None:
        return None
    if isinstance(seed, (bool, np.bool_)) or not isinstance(seed, (int, np.integer)) \
            or seed < 0:
        raise InputError(f"seed {seed!r}: expected a whole number of 0 or more, or None")
    return int(seed)


def _cluster_ids(labels: pd.Series, in_a: BoolArray, a: Any, b: Any, cluster: object
                 ) -> IntArray:
    """Each compared unit's cluster numbered from 0; a cluster must lie in one group."""
    if labels.isna().any():
        unit = labels.index[labels.isna().to_numpy()][0]
        raise InputError(f"cluster {_described(cluster)}: unit {plain(unit)!r} has no cluster")
    ids, names = pd.factorize(labels, sort=False)
    seen_a = np.zeros(len(names), dtype=bool)
    seen_b = np.zeros(len(names), dtype=bool)
    seen_a[ids[in_a]] = True
    seen_b[ids[~in_a]] = True
    in_both = seen_a & seen_b
    if in_both.any():
        name = names[int(np.flatnonzero(in_both)[0])]
        raise InputError(f"cluster {plain(name)!r} holds units of both groups "
                         f"({plain(a)!r} and {plain(b)!r}); whole clusters are permuted, so "
                         "each must lie in one group")
    return np.asarray(ids, dtype=np.int64)


def compare(data: Projection | pd.DataFrame, *, by: object, groups: tuple[Any, Any],
            cluster: object = None, permutations: int | Literal["exact"] | None = None,
            seed: int | None = 0, adjust: Adjust = "holm", progress: bool | None = None
            ) -> pd.DataFrame:
    """Compare two groups of units on every column of the data.

    Welch's t-test, Cohen's d, the Mann-Whitney U test and, with ``permutations``, a
    permutation test of the mean difference, on each column. These treat the units as
    independent, except the permutation test with ``cluster``, which permutes whole clusters,
    keeping the number of clusters in each group. For a Projection fitted with ``by``, every
    split refits ``dim1`` through the split's group means (its statistic is then the length of
    the mean difference), so that the test is not circular; its groups must be the fitted
    ones. Units in neither group are left out.

    Parameters
    ----------
    data : Projection or pandas.DataFrame
        A Projection (its dimensions are compared), or a units x columns frame.
    by : str or pandas.Series
        The groups. For a Projection, a unit key level or a ``keep`` column; for a frame, a
        Series aligned with its rows or the name of an index level.
    groups : (a, b)
        The two groups compared (a - b).
    cluster : str or pandas.Series, optional
        The clusters the units sit in (their group, their class), named as ``by``; the
        permutation test then permutes whole clusters. A cluster found in both groups is an
        error.
    permutations : int or "exact", optional
        ``"exact"`` counts the splits at least as extreme as the observed one (itself
        included) over all splits; a number N draws N splits with ``seed`` and gives
        (k + 1)/(N + 1). A number of at least the splits there are enumerates them instead
        (exact, and cheaper), and ``permutations`` then reports the splits; at most 10^9 are
        drawn. None: no permutation test.
    seed : int, optional, default 0
        The seed of the drawn splits: a whole number of 0 or more, or None for fresh
        entropy.
    adjust : {"holm", "fdr", None}, default "holm"
        How ``p`` is adjusted over the rows: Holm, Benjamini-Hochberg, or not at all.
    progress : bool, optional
        A progress bar of the permutations on stderr: None shows it on a terminal once they
        have run for two seconds, True at once, False never.

    Returns
    -------
    pandas.DataFrame
        One row per column of the data: ``n_a, n_b, mean_a, mean_b, difference`` (a - b);
        Welch's ``t``, ``df`` and two-sided ``p``; ``cohen_d`` with the pooled standard
        deviation; the Mann-Whitney ``u`` of group a with its two-sided ``p_rank`` (exact
        without ties when a group has at most 8 units, else normal with tie and continuity
        corrections); ``rank_biserial`` = 2u/(n_a n_b) - 1; ``p_adjusted``, absent with
        ``adjust=None``; with ``permutations``, ``p_permutation`` (the statistic
        ``|mean_a - mean_b|``, two-sided) and ``permutations``.

    Raises
    ------
    KeyError
        If ``by`` or ``cluster`` names nothing the data have.
    TypeError
        If ``data`` is neither a Projection nor a DataFrame.
    ValueError
        If a group has no unit, a cluster is in both groups, or ``permutations``, ``seed``,
        ``adjust`` or the groups of a fitted Projection do not fit.

    See Also
    --------
    project : The dimensions compared.

    Examples
    --------
    Four teams, two in each condition: speakers talk within their team, so whole teams are
    permuted, and there are only C(4, 2) = 6 splits.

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
    >>> tests = lv.compare(projection, by="condition", groups=("guided", "open"),
    ...                    cluster="team", permutations="exact")
    >>> tests.loc["dim1", ["n_a", "n_b", "difference", "cohen_d", "p_permutation"]].round(3)
    n_a              6.000
    n_b              6.000
    difference       0.103
    cohen_d          0.689
    p_permutation    0.667
    Name: dim1, dtype: float64
    """
    if isinstance(data, Projection):
        frame, attributes, projection = data.points, data._attributes, data
    elif isinstance(data, pd.DataFrame):
        frame, attributes, projection = data, None, None
    else:
        raise InputTypeError(f"data must be a Projection or a DataFrame, got {type(data).__name__}")
    if adjust not in ("holm", "fdr", None):
        raise InputError(f"adjust {adjust!r}: expected 'holm', 'fdr' or None")
    count = None if permutations is None else _permutation_count(permutations)
    seed = _seed(seed)
    units = frame.index
    labels = unit_labels(units, attributes, by)
    a, b = two_groups(labels, groups, by)
    in_a = (labels == a).to_numpy(dtype=bool)
    in_b = (labels == b).to_numpy(dtype=bool)
    selected = in_a | in_b
    try:
        values = frame.to_numpy(dtype=np.float64)
    except (TypeError, ValueError):
        raise InputError("data: every column must hold numbers") from None
    bad = ~np.isfinite(values[selected])
    if bad.any():
        row, column = np.argwhere(bad)[0]
        raise InputError(f"unit {plain(units[selected][row])!r}, column "
                         f"{plain(frame.columns[column])!r}: value "
                         f"{values[selected][row, column]} is not a finite number")
    for group, inside in ((a, in_a), (b, in_b)):
        if inside.sum() < 2:
            raise InputError(f"group {plain(group)!r} has {int(inside.sum())} unit: the tests "
                             "need at least two in each group")
    xa, xb = values[in_a], values[in_b]
    result = pd.DataFrame(index=frame.columns)
    result["n_a"] = int(in_a.sum())
    result["n_b"] = int(in_b.sum())
    welch = _welch(xa, xb)
    ranks = _mann_whitney(xa, xb)
    for name in ("mean_a", "mean_b", "difference", "t", "df", "p", "cohen_d"):
        result[name] = welch[name]
    for name in ("u", "p_rank", "rank_biserial"):
        result[name] = ranks[name]
    if adjust is not None:
        result["p_adjusted"] = adjusted(welch["p"], adjust)
    if count is None:
        return result

    inside_a = in_a[selected]
    if cluster is None:
        clusters = np.arange(int(selected.sum()), dtype=np.int64)
    else:
        cluster_labels = unit_labels(units, attributes, cluster, "cluster")[selected]
        clusters = _cluster_ids(cluster_labels, inside_a, a, b, cluster)
    fitted = projection.groups if projection is not None else None
    refit_values: FloatArray | None = None
    if projection is not None and fitted is not None:
        assert projection._labels is not None
        fitted_a = (projection._labels == fitted[0]).to_numpy(dtype=bool)
        fitted_b = (projection._labels == fitted[1]).to_numpy(dtype=bool)
        if not (((in_a == fitted_a) & (in_b == fitted_b)).all()
                or ((in_a == fitted_b) & (in_b == fitted_a)).all()):
            raise InputError(
                f"the projection's dim1 was fitted between the groups {plain(fitted[0])!r} "
                f"and {plain(fitted[1])!r} of {plain(projection.by)!r}; a permutation test "
                "refits it from the same groups only. To test other groups on fixed axes, "
                "compare projection.points")
        refit_values = projection._values[selected]
    parts, outputs, start = [], [], 0
    chosen = values[selected]
    for j, name in enumerate(frame.columns):
        part = refit_values if refit_values is not None and name == "dim1" \
            else chosen[:, j:j + 1]
        parts.append(part)
        outputs.append(slice(start, start + part.shape[1]))
        start += part.shape[1]
    splits = math.comb(int(clusters.max()) + 1, int(len(np.unique(clusters[inside_a]))))
    if count == "exact" and splits > MAX_EXACT:
        raise InputError(Term("permutations='exact'"), f": {splits:,} splits, more than the "
                         f"{MAX_EXACT:,} enumerated; draw some (", Term("permutations=10000"),
                         ")")
    if isinstance(count, int) and count >= splits:
        # As many draws as there are splits or more: every split once is exact, and cheaper
        # than drawing that many (the draws would repeat splits).
        count = "exact"
    p, total = permutation_p(np.column_stack(parts), outputs, inside_a, clusters, count, seed,
                             progress)
    result["p_permutation"] = p
    result["permutations"] = total
    return result


