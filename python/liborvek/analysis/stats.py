"""Tests of group differences (``compare``): Welch's t, Cohen's d, Mann-Whitney U, adjusted
p-values, and a permutation test on the mean difference, which refits a group axis on every
permutation so that it is not circular; with k >= 3 groups Welch's ANOVA and Kruskal-Wallis
(``groups``), with a partner for each unit the paired tests (``paired``), and on a Networks
the same tests on every pair of the normalised networks.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass, replace
from functools import lru_cache
from itertools import combinations
from typing import Any, Literal, TypeAlias

import numpy as np
import pandas as pd

from liborvek._base.errors import InputError, Term
from liborvek._base.keys import plain
from liborvek._base.pairs import shown
from liborvek._base.protocols import NetworkTables
from liborvek.analysis.assignments import assignment_count, assignment_tests
from liborvek.analysis.design import (compared_data, finite_values, group_numbers,
                                      warn_nesting, whole_clusters)
from liborvek.analysis.groups import k_group_table, pair_index
from liborvek.analysis.paired import pair_clusters, pair_name, paired_table, partners
from liborvek.analysis.permutations import IntArray, PermutationResult, permutation_tests
from liborvek.analysis.projection import Projection
from liborvek.analysis.signs import pattern_count, sign_flip_tests
from liborvek.analysis.tables import (BoolArray, FloatArray, Normalize, _described,
                                      group_levels, unit_labels)

Adjust: TypeAlias = Literal["holm", "fdr", "maxT"] | None
ADJUSTMENTS = ("holm", "fdr", "maxT", None)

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
        raise InputError(f"{_described(cluster, 'cluster')}: unit {plain(unit)!r} has no cluster")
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


class _Default:
    """The default of ``normalize``: "length" for a Networks; nothing to give otherwise."""

    def __repr__(self) -> str:
        return "'length'"


DEFAULT_NORMALIZE: Any = _Default()


def _enumerated(count: int | str, splits: int) -> int | str:
    """The permutations to run: "exact" within the limit of enumerated splits; as many draws
    as there are splits or more, every split once instead (exact, and cheaper than draws that
    would repeat splits)."""
    if count == "exact" and splits > MAX_EXACT:
        raise InputError(Term("permutations='exact'"), f": {splits:,} splits, more than the "
                         f"{MAX_EXACT:,} enumerated; draw some (", Term("permutations=10000"),
                         ")")
    if isinstance(count, int) and count >= splits:
        return "exact"
    return count


def _chosen_groups(labels: pd.Series, groups: object, by: object,
                   projection: Projection | None) -> tuple[Any, ...]:
    """The compared groups: those named; else a projection's own when ``by`` labels the
    units as it was fitted with; else every level of ``by``, sorted."""
    if (groups is None and projection is not None and projection.groups is not None
            and projection.labels is not None and labels.equals(projection.labels)):
        return tuple(projection.groups)
    return group_levels(labels, groups, by)


def _refit_dims(projection: Projection | None, labels: pd.Series, chosen: Sequence[Any]
                ) -> int:
    """How many leading dims a permutation test refits: those a projection fitted between
    groups, when the compared groups are the fitted ones (as sets of units); 0 for axes that
    were not fitted to groups."""
    if projection is None or projection.kind != "groups" or projection.groups is None:
        return 0
    fitted = projection.groups
    assert projection.labels is not None
    fitted_sets = {tuple(np.flatnonzero((projection.labels == g).to_numpy(dtype=bool)))
                   for g in fitted}
    compared_sets = {tuple(np.flatnonzero((labels == g).to_numpy(dtype=bool))) for g in chosen}
    if fitted_sets == compared_sets:
        return len(fitted) - 1
    if len(fitted) == 2:
        raise InputError(
            f"the projection's dim1 was fitted between the groups {plain(fitted[0])!r} "
            f"and {plain(fitted[1])!r} of {plain(projection.by)!r}; a permutation test "
            "refits it from the same groups only. To test other groups on fixed axes, "
            "compare projection.points")
    raise InputError(
        f"the projection's dims 1 to {len(fitted) - 1} were fitted between the groups "
        f"{shown(fitted)} of {plain(projection.by)!r}; a permutation test refits them from "
        "the same groups only. To test other groups on fixed axes, compare "
        "projection.points")


def _outputs(values: FloatArray, refit_values: FloatArray | None, refit: int
             ) -> tuple[FloatArray, list[slice], list[list[int]]]:
    """The permutation tests' data side by side, each test's columns, and the result rows
    each test stands in: the refitted dims share one test on the normalised vectors, every
    other column is a test of its own."""
    parts, outputs, rows, start = [], [], [], 0
    if refit:
        assert refit_values is not None
        parts.append(refit_values)
        rows.append(list(range(refit)))
    for j in range(refit, values.shape[1]):
        parts.append(values[:, j:j + 1])
        rows.append([j])
    for part in parts:
        outputs.append(slice(start, start + part.shape[1]))
        start += part.shape[1]
    return np.column_stack(parts), outputs, rows


def _test_data(c: _Context, selected: BoolArray, groups: Sequence[Any] | None
               ) -> tuple[FloatArray, list[slice], list[list[int]]]:
    """The tests of the selected units (see ``_outputs``), the projection's fitted dims
    refitted when ``groups`` are the fitted ones (None: every column on its fixed axis)."""
    dims = 0 if groups is None else _refit_dims(c.projection, c.labels, groups)
    refit_values = None
    if dims:
        assert c.projection is not None
        refit_values = c.projection.values.to_numpy(dtype=np.float64)[selected]
    return _outputs(c.values[selected], refit_values, dims)


def _spread(values: FloatArray, rows: list[list[int]], length: int) -> FloatArray:
    out = np.full(length, np.nan)
    for value, where in zip(values, rows):
        out[where] = value
    return out


def _add_permutations(result: pd.DataFrame, tests: PermutationResult, rows: list[list[int]],
                      adjust: Adjust) -> None:
    """``p_permutation``, ``permutations`` and ``p_permutation_adjusted`` (each test counted
    once, whatever the number of rows it stands in)."""
    result["p_permutation"] = _spread(tests.p, rows, len(result))
    result["permutations"] = tests.total
    if adjust is None:
        return
    if adjust == "maxT":
        assert tests.max_t is not None
        result["p_permutation_adjusted"] = _spread(tests.max_t, rows, len(result))
    else:
        result["p_permutation_adjusted"] = _spread(adjusted(tests.p, adjust), rows,
                                                   len(result))


def _parametric(adjust: Adjust) -> Literal["holm", "fdr"]:
    """The adjustment of the parametric p-values: max-T adjusts permutation p-values only,
    and Holm's stands beside it."""
    return "holm" if adjust in ("maxT", "holm") else "fdr"


def compare(data: Projection | pd.DataFrame | NetworkTables, *, by: object,
            groups: Sequence[Any] | None = None, cluster: object = None,
            permutations: int | Literal["exact"] | None = None, seed: int | None = 0,
            adjust: Adjust = "holm", pair: object = None, pairwise: bool = False,
            normalize: Normalize = DEFAULT_NORMALIZE, table: str = "connections",
            progress: bool | None = None) -> pd.DataFrame:
    """Compare groups of units on every column of the data.

    Two groups: Welch's t-test, Cohen's d and the Mann-Whitney U test; k >= 3 groups:
    Welch's ANOVA and the Kruskal-Wallis test; with ``pair``, the paired t-test, Cohen's d_z
    and the Wilcoxon signed-rank test; with ``permutations``, a permutation test on each
    column. These treat the units as independent, except the permutation test with
    ``cluster``, which permutes whole clusters; without ``cluster``, a key level or ``keep``
    column nested in the groups is named in a warning. For a Projection fitted with ``by``,
    every permutation refits the fitted dims (dim1 for two groups, dims 1 .. k-1 sharing one
    test for k) from the normalised vectors, so that the test is not circular; its groups
    must be the fitted ones. Units in none of the groups are left out.

    Parameters
    ----------
    data : Projection, Networks or pandas.DataFrame
        A Projection (its dimensions are compared), Networks (every pair of their ``table``,
        normalised: which connections differ), or a units x columns frame.
    by : str or pandas.Series
        The groups. For a Projection or Networks, a unit key level or a ``keep`` column; for
        a frame, a Series aligned with its rows or the name of an index level.
    groups : sequence, optional
        The groups compared, two or more values of ``by`` (two: a - b). By default the
        groups a Projection was fitted with, when ``by`` is its ``by``; else every level of
        ``by``, in sorted order.
    cluster : str or pandas.Series, optional
        The clusters the units sit in (their group, their class), named as ``by``; the
        permutation test then permutes whole clusters, keeping each group's number of them
        (paired: whole clusters' pairs flip together). A cluster found in two groups (paired:
        a pair across two clusters) is an error.
    permutations : int or "exact", optional
        ``"exact"`` counts the splits at least as extreme as the observed one (itself
        included) over all splits (at most 2,000,000); a number N draws N splits with
        ``seed`` and gives (k + 1)/(N + 1). A number of at least the splits there are
        enumerates them instead (exact, and cheaper), and ``permutations`` then reports the
        splits; at most 10^9 are drawn. None: no permutation test.
    seed : int, optional, default 0
        The seed of the drawn splits: a whole number of 0 or more, or None for fresh
        entropy.
    adjust : {"holm", "fdr", "maxT", None}, default "holm"
        How ``p`` and the permutation p-values are adjusted over the rows: Holm,
        Benjamini-Hochberg, or not at all. ``"maxT"``: Westfall and Young's step-down max-T
        p-values from the same permutations for ``p_permutation_adjusted`` (on studentised
        statistics: the pooled two-sample or paired t of a column), with Holm's for
        ``p_adjusted``.
    pair : str or pandas.Series, optional
        Paired tests of two groups: the key level or column that matches each unit in a
        with its partner in b (the same speaker in two sessions). Units without a partner
        are named in a warning and left out.
    pairwise : bool, default False
        Every pair of groups on its own, adjusted over the pairs within each column.
    normalize : {"length", "lines", None}, default "length"
        For Networks only: how their vectors are normalised.
    table : str, default "connections"
        For Networks only: the table compared.
    progress : bool, optional
        A progress bar of the permutations on stderr: None shows it on a terminal once they
        have run for two seconds, True at once, False never.

    Returns
    -------
    pandas.DataFrame
        One row per column of the data (per column and pair of groups with ``pairwise``,
        indexed by column, a, b):

        * two groups: ``n_a, n_b, mean_a, mean_b, difference`` (a - b); Welch's ``t``,
          ``df`` and two-sided ``p``; ``cohen_d`` with the pooled standard deviation; the
          Mann-Whitney ``u`` of group a with its two-sided ``p_rank`` (exact without ties
          when a group has at most 8 units, else normal with tie and continuity
          corrections); ``rank_biserial`` = 2u/(n_a n_b) - 1;
        * k groups: each group's ``n_<group>`` and ``mean_<group>``; Welch's ANOVA ``f``,
          ``df1``, ``df2`` and ``p`` (NaN where a group has one unit or no variance, with a
          warning naming it); Kruskal-Wallis ``h`` and ``p_rank`` (tie-corrected, as SciPy's
          ``kruskal``);
        * paired: ``n_pairs, mean_a, mean_b, difference`` (the mean of a - b); ``t``, ``df``,
          ``p`` (as SciPy's ``ttest_rel``); ``cohen_dz``; the Wilcoxon signed-rank ``w`` and
          ``p_rank`` (SciPy's ``wilcoxon`` with ``zero_method="wilcox"``, no continuity
          correction, ``method="auto"``);
        * ``p_adjusted`` (NaN rows take no part), absent with ``adjust=None``;
        * with ``permutations``: ``p_permutation``, ``permutations`` and
          ``p_permutation_adjusted``. The statistic is ``|mean_a - mean_b|`` (two groups),
          the square root of the sum over the groups of the squared distance of the group's
          mean from the unweighted mean of the group means (k groups), or ``|mean
          difference|`` with the signs of whole pairs flipped (paired); a refitted test's
          statistic is the same over the normalised vectors, and its p-value stands in each
          of its rows and counts once in the adjustment.

    Raises
    ------
    KeyError
        If ``by``, ``cluster`` or ``pair`` names nothing the data have.
    TypeError
        If ``data`` is neither a Projection, Networks nor a DataFrame.
    ValueError
        (``InputError``) If a group has no unit (two groups: fewer than two), a cluster is in
        two groups, a pair value has two units in a group, or ``permutations``, ``seed``,
        ``adjust`` or the groups of a fitted Projection do not fit.

    Warns
    -----
    UserWarning
        For a key level or ``keep`` column nested in the groups (without ``cluster``), units
        without a partner, and groups that leave Welch's ANOVA undefined.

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

    Which connections differ: every pair of the normalised networks.

    >>> pairs = lv.compare(nets, by="condition", cluster="team", permutations="exact")
    >>> pairs[["difference", "p_permutation", "p_permutation_adjusted"]].round(3)
           difference  p_permutation  p_permutation_adjusted
    pair
    A & B       0.046          0.667                     1.0
    A & C      -0.063          0.667                     1.0
    B & C       0.067          0.667                     1.0

    Three groups: Welch's ANOVA, Kruskal-Wallis, and 9!/(3! 3! 3!) = 1,680 assignments.

    >>> scores = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0, 2.5, 3.5, 6.0, 7.0, 8.0]})
    >>> arm = pd.Series(["a", "a", "a", "b", "b", "b", "c", "c", "c"])
    >>> result = lv.compare(scores, by=arm, permutations="exact")
    >>> result[["n_a", "n_b", "n_c", "df1", "permutations"]]
       n_a  n_b  n_c  df1  permutations
    x    3    3    3  2.0          1680
    >>> lv.compare(scores, by=arm, pairwise=True)["difference"].round(2).tolist()
    [-1.33, -5.0, -3.67]
    """
    if isinstance(data, (Projection, pd.DataFrame)) and (normalize is not DEFAULT_NORMALIZE
                                                         or table != "connections"):
        raise InputError("normalize and table choose how a Networks is compared; a "
                         f"{type(data).__name__} is compared as it is")
    compared = compared_data(data, "length" if normalize is DEFAULT_NORMALIZE else normalize,
                             table)
    frame, attributes, projection = compared.frame, compared.attributes, compared.projection
    if adjust not in ADJUSTMENTS:
        raise InputError(f"adjust {adjust!r}: expected 'holm', 'fdr', 'maxT' or None")
    count = None if permutations is None else _permutation_count(permutations)
    if adjust == "maxT" and count is None:
        raise InputError("adjust='maxT' adjusts permutation p-values from their permutations: "
                         "give permutations")
    seed = _seed(seed)
    units = frame.index
    labels = unit_labels(units, attributes, by)
    chosen = _chosen_groups(labels, groups, by, projection)
    if pair is not None and len(chosen) != 2:
        raise InputError(f"pair: the paired tests compare two groups; {len(chosen)} are "
                         f"given ({shown(chosen)}): name two with groups=(a, b)")
    if pair is not None and pairwise:
        raise InputError("pair and pairwise=True: paired tests compare two groups; give one")
    group = group_numbers(labels, chosen)
    selected = group >= 0
    values = finite_values(frame, selected)
    context = _Context(frame, values, labels, chosen, group, units, attributes, projection,
                       cluster, count, seed, adjust, progress)
    if pair is not None:
        result = _paired(context, pair)
    elif pairwise:
        result = _pairwise(context)
    elif len(chosen) == 2:
        result = _two_groups(context, chosen[0], chosen[1], group == 0, group == 1,
                             refit=True)
    else:
        result = _k_groups(context)
    if cluster is None:
        warn_nesting(units, attributes, labels, selected, by,
                     [] if pair is None else [pair_name(pair)])
    return result


@dataclass(frozen=True)
class _Context:
    """What every kind of comparison reads."""

    frame: pd.DataFrame
    values: FloatArray
    labels: pd.Series
    chosen: tuple[Any, ...]
    group: IntArray
    units: pd.Index
    attributes: pd.DataFrame | None
    projection: Projection | None
    cluster: object
    count: int | str | None
    seed: int | None
    adjust: Adjust
    progress: bool | None

    def cluster_labels(self) -> pd.Series:
        return unit_labels(self.units, self.attributes, self.cluster, "cluster")


def _two_groups(c: _Context, a: Any, b: Any, in_a: BoolArray, in_b: BoolArray, refit: bool
                ) -> pd.DataFrame:
    """Two groups: Welch, Cohen, Mann-Whitney and (with permutations) the split test."""
    selected = in_a | in_b
    for group, inside in ((a, in_a), (b, in_b)):
        if inside.sum() < 2:
            raise InputError(f"group {plain(group)!r} has {int(inside.sum())} unit: the tests "
                             "need at least two in each group")
    xa, xb = c.values[in_a], c.values[in_b]
    result = pd.DataFrame(index=c.frame.columns)
    result["n_a"] = int(in_a.sum())
    result["n_b"] = int(in_b.sum())
    welch = _welch(xa, xb)
    ranks = _mann_whitney(xa, xb)
    for name in ("mean_a", "mean_b", "difference", "t", "df", "p", "cohen_d"):
        result[name] = welch[name]
    for name in ("u", "p_rank", "rank_biserial"):
        result[name] = ranks[name]
    if c.adjust is not None:
        result["p_adjusted"] = adjusted(welch["p"], _parametric(c.adjust))
    if c.count is None:
        return result

    inside_a = in_a[selected]
    if c.cluster is None:
        clusters = np.arange(int(selected.sum()), dtype=np.int64)
    else:
        clusters = _cluster_ids(c.cluster_labels()[selected], inside_a, a, b, c.cluster)
    data, outputs, rows = _test_data(c, selected, (a, b) if refit else None)
    count = _enumerated(c.count, math.comb(int(clusters.max()) + 1,
                                           int(len(np.unique(clusters[inside_a])))))
    tests = permutation_tests(data, outputs, inside_a, clusters, count, c.seed,
                              max_t=c.adjust == "maxT", progress=c.progress)
    _add_permutations(result, tests, rows, c.adjust)
    return result


def _k_groups(c: _Context) -> pd.DataFrame:
    """k >= 3 groups: Welch's ANOVA, Kruskal-Wallis and (with permutations) the assignment
    test."""
    selected = c.group >= 0
    group = c.group[selected]
    result = k_group_table(c.values[selected], group, c.chosen, c.frame.columns)
    if c.adjust is not None:
        result["p_adjusted"] = adjusted(result["p"].to_numpy(), _parametric(c.adjust))
    if c.count is None:
        return result
    if c.cluster is None:
        clusters = np.arange(int(selected.sum()), dtype=np.int64)
    else:
        clusters = whole_clusters(c.cluster_labels()[selected], group, c.chosen, c.cluster)
    data, outputs, rows = _test_data(c, selected, c.chosen)
    per_cluster = np.zeros(int(clusters.max()) + 1, dtype=np.int64)
    per_cluster[clusters] = group
    count = _enumerated(c.count, assignment_count(
        np.bincount(per_cluster, minlength=len(c.chosen)).tolist()))
    tests = assignment_tests(data, outputs, group, clusters, len(c.chosen), count, c.seed,
                             max_t=c.adjust == "maxT", progress=c.progress)
    _add_permutations(result, tests, rows, c.adjust)
    return result


def _pairwise(c: _Context) -> pd.DataFrame:
    """Every pair of groups apart, one row per column and pair; adjustments over the pairs
    within each column."""
    if c.adjust == "maxT":
        raise InputError("adjust='maxT' with pairwise=True: max-T adjusts tests of the same "
                         "permutations, and each pair of groups permutes its own units; use "
                         "'holm' or 'fdr'")
    if c.count is not None and c.projection is not None and c.projection.kind == "groups":
        raise InputError("pairwise=True with permutations on a projection fitted with by: "
                         "its axes were fitted to these groups, so a test of them per pair "
                         "would be circular; compare projection.points for fixed axes")
    pairs = list(combinations(c.chosen, 2))
    inner = replace(c, adjust=None)
    tables = []
    for a, b in pairs:
        in_a = (c.group == c.chosen.index(a))
        in_b = (c.group == c.chosen.index(b))
        tables.append(_two_groups(inner, a, b, in_a, in_b, refit=False))
    columns = c.frame.columns
    name = columns.name if columns.name is not None else (
        "dim" if c.projection is not None else "column")
    # Column by column, then pair by pair within each column.
    stacked = np.stack([table.to_numpy(dtype=np.float64) for table in tables], axis=1)
    result = pd.DataFrame(stacked.reshape(len(columns) * len(pairs), -1),
                          index=pair_index(columns, pairs, name), columns=tables[0].columns)
    for integer in ("n_a", "n_b", "permutations"):
        if integer in result:
            result[integer] = result[integer].astype(np.int64)
    if c.adjust is not None:
        shape = (len(columns), len(pairs))
        p = result["p"].to_numpy().reshape(shape)
        result.insert(list(result.columns).index("rank_biserial") + 1, "p_adjusted",
                      np.concatenate([adjusted(row, c.adjust) for row in p]))
        if "p_permutation" in result:
            p = result["p_permutation"].to_numpy().reshape(shape)
            result["p_permutation_adjusted"] = np.concatenate([adjusted(row, c.adjust)
                                                               for row in p])
    return result


def _paired(c: _Context, pair: object) -> pd.DataFrame:
    """Two groups of partners: the paired t, Wilcoxon and (with permutations) sign flips."""
    a, b = c.chosen
    in_a, in_b = c.group == 0, c.group == 1
    keys = unit_labels(c.units, c.attributes, pair, "pair")
    ia, ib, values = partners(keys, in_a, in_b, a, b, pair)
    result = paired_table(c.values[ia], c.values[ib], c.frame.columns)
    if c.adjust is not None:
        result["p_adjusted"] = adjusted(result["p"].to_numpy(), _parametric(c.adjust))
    if c.count is None:
        return result
    if c.cluster is None:
        clusters = np.arange(len(ia), dtype=np.int64)
    else:
        clusters = pair_clusters(c.cluster_labels(), ia, ib, values, c.cluster)
    dims = _refit_dims(c.projection, c.labels, c.chosen)
    refit_values = None
    if dims:
        assert c.projection is not None
        normalised = c.projection.values.to_numpy(dtype=np.float64)
        refit_values = normalised[ia] - normalised[ib]
    data, outputs, rows = _outputs(c.values[ia] - c.values[ib], refit_values, dims)
    count = _enumerated(c.count, pattern_count(int(clusters.max()) + 1))
    tests = sign_flip_tests(data, outputs, clusters, count, c.seed, max_t=c.adjust == "maxT",
                            progress=c.progress)
    _add_permutations(result, tests, rows, c.adjust)
    return result
