"""The analysis layer: projections, tests, group means and reshaped tables, each against an
independent computation (NumPy's SVD, SciPy's tests, counts by brute force, networkx's own
GraphML reader)."""

from __future__ import annotations

import itertools
import math
import re

import networkx as nx
import numpy as np
import pandas as pd
import pytest
from scipy import stats

import liborvek as lv
from liborvek.analysis.permutations import draw_subsets, permutation_tests

CODES = ["Question", "Idea", "Evidence", "Claim", "Doubt"]


def coded_lines(effect: float, seed: int, groups: int = 12) -> pd.DataFrame:
    """Groups of four speakers, half of the groups in condition A; with ``effect`` A speakers
    raise Questions and Claims and B speakers Evidence."""
    rng = np.random.default_rng(seed)
    rows = []
    for g in range(groups):
        for line in range(40):
            rows.append({"group": f"g{g:02d}", "condition": "A" if g < groups // 2 else "B",
                         "speaker": f"g{g:02d}-{rng.integers(4)}", "t": float(line)})
    data = pd.DataFrame(rows)
    base = np.array([0.3, 0.3, 0.3, 0.3, 0.2])
    shift = np.array([1.0, 0.0, -1.0, 1.0, 0.0]) * effect
    p = np.where((data["condition"] == "A").to_numpy()[:, None], base + shift, base - shift)
    data[CODES] = (rng.random((len(data), len(CODES))) < p).astype(int)
    return data


def networks(data: pd.DataFrame, **options) -> lv.Networks:
    settings = dict(codes=CODES, units="speaker", conversations="group",
                    window=lv.Stanza(3), keep=["condition", "group"])
    settings.update(options)
    return lv.unit_networks(data, **settings)


@pytest.fixture(scope="module")
def study() -> lv.Networks:
    return networks(coded_lines(0.12, seed=1))


@pytest.fixture(scope="module")
def null_study() -> lv.Networks:
    return networks(coded_lines(0.0, seed=2))


def by_hand(nets: lv.Networks, normalize) -> np.ndarray:
    x = nets.connections.to_numpy(dtype=float)
    if normalize == "length":
        return x / np.linalg.norm(x, axis=1, keepdims=True)
    if normalize == "lines":
        return x / nets.n_lines.to_numpy()[:, None]
    return x


def sign_rule(vector: np.ndarray) -> np.ndarray:
    return vector if vector[np.argmax(np.abs(vector))] > 0 else -vector


# ---------------------------------------------------------------------------------------------
# Projection
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("normalize", ["length", "lines", None])
@pytest.mark.parametrize("by", [None, "condition"])
def test_points_are_the_centred_normalised_data_times_orthonormal_loadings(study, normalize, by):
    projection = lv.project(study, by=by, groups=("A", "B") if by else None,
                            normalize=normalize, n_dims=3)
    x = by_hand(study, normalize)
    center = x.mean(axis=0)
    loadings = projection.loadings.to_numpy()
    np.testing.assert_allclose(projection.center.to_numpy(), center, atol=1e-15)
    np.testing.assert_allclose(projection.points.to_numpy(), (x - center) @ loadings,
                               atol=1e-12)
    np.testing.assert_allclose(loadings.T @ loadings, np.eye(3), atol=1e-12)
    assert list(projection.loadings.index) == list(study.connections.columns)
    assert projection.points.index.equals(study.connections.index)
    total = ((x - center) ** 2).sum()
    np.testing.assert_allclose(projection.explained.to_numpy(),
                               (projection.points.to_numpy() ** 2).sum(axis=0) / total)
    pd.testing.assert_frame_equal(projection.transform(study), projection.points)
    # A frame with the columns in another order goes through the same steps.
    frame = study.connections[study.connections.columns[::-1]]
    if normalize == "lines":
        with pytest.raises(ValueError, match="needs each unit's number of lines"):
            projection.transform(frame)
    else:
        pd.testing.assert_frame_equal(projection.transform(frame), projection.points,
                                      atol=1e-12, rtol=0)


def test_without_by_points_agree_with_numpy_svd_up_to_the_sign_rule(study):
    projection = lv.project(study, n_dims=4)
    x = by_hand(study, "length")
    u, s, vt = np.linalg.svd(x - x.mean(axis=0), full_matrices=False)
    for k in range(4):
        expected = sign_rule(vt[k])
        np.testing.assert_allclose(projection.loadings.iloc[:, k], expected, atol=1e-10)
        flip = 1.0 if np.allclose(expected, vt[k]) else -1.0
        np.testing.assert_allclose(projection.points.iloc[:, k], flip * u[:, k] * s[k],
                                   atol=1e-10)
    np.testing.assert_allclose(projection.explained, s[:4] ** 2 / (s ** 2).sum())
    assert projection.groups is None and projection.by is None


def test_with_by_the_groups_differ_on_dim1_only_by_the_norm_of_their_mean_difference(study):
    projection = lv.project(study, by="condition", groups=("A", "B"), n_dims=4)
    condition = study.attributes["condition"]
    means = projection.points.groupby(condition).mean()
    gap = means.loc["A"] - means.loc["B"]
    assert (gap.iloc[1:].abs() < 1e-12).all(), gap
    x = by_hand(study, "length")
    difference = x[(condition == "A").to_numpy()].mean(0) - x[(condition == "B").to_numpy()].mean(0)
    assert gap["dim1"] == pytest.approx(np.linalg.norm(difference), rel=1e-12)
    np.testing.assert_allclose(projection.loadings["dim1"], difference / np.linalg.norm(difference))
    # The further dimensions are the singular vectors of what dim1 leaves.
    centred = x - x.mean(axis=0)
    axis = projection.loadings["dim1"].to_numpy()
    rest = centred - np.outer(centred @ axis, axis)
    _, s, vt = np.linalg.svd(rest, full_matrices=False)
    for k in range(3):
        np.testing.assert_allclose(projection.loadings.iloc[:, k + 1], sign_rule(vt[k]),
                                   atol=1e-10)
    # Swapping the groups turns dim1 round and leaves the rest.
    swapped = lv.project(study, by="condition", groups=("B", "A"), n_dims=4)
    np.testing.assert_allclose(swapped.points["dim1"], -projection.points["dim1"], atol=1e-12)
    np.testing.assert_allclose(swapped.points.iloc[:, 1:], projection.points.iloc[:, 1:],
                               atol=1e-10)


def test_by_names_a_level_or_a_keep_column_or_is_a_series(study):
    data = coded_lines(0.12, seed=1)
    by_level = networks(data, units=["condition", "speaker"], keep=["group"])
    from_column = lv.project(study, by="condition", groups=("A", "B"))
    shuffled = study.attributes["condition"].sample(frac=1.0, random_state=3)
    from_series = lv.project(study, by=shuffled, groups=("A", "B"))
    from_level = lv.project(by_level, by="condition", groups=("A", "B"))
    pd.testing.assert_frame_equal(from_series.points, from_column.points)
    np.testing.assert_allclose(from_level.points.to_numpy(), from_column.points.to_numpy(),
                               atol=1e-12)
    # Two levels and no groups: the levels in sorted order.
    default = lv.project(study, by="condition")
    assert default.groups == ("A", "B")
    pd.testing.assert_frame_equal(default.points, from_column.points)


def test_the_sign_rule_takes_the_first_of_tied_largest_loadings():
    from liborvek.analysis.projection import _sign_rule

    # Column 2's first entry is 1e-15 smaller in magnitude than its second: rounding, a tie.
    loadings = np.array([[0.1, -0.6 + 1e-15], [-0.6, 0.6], [0.6, 0.1], [0.5, -0.5]])
    np.testing.assert_array_equal(_sign_rule(loadings.copy()), loadings * [-1, -1])


def test_a_unit_with_no_connection_stays_zero_and_is_named():
    data = coded_lines(0.12, seed=1)
    silent = data.iloc[:3].assign(speaker="quiet", **{code: 0 for code in CODES})
    nets = networks(pd.concat([data, silent], ignore_index=True))
    with pytest.warns(UserWarning, match=r"1 unit\(s\) with an all-zero vector.*'quiet'"):
        projection = lv.project(nets)
    assert list(projection.zero_units) == ["quiet"]
    expected = -projection.center.to_numpy() @ projection.loadings.to_numpy()
    np.testing.assert_allclose(projection.points.loc["quiet"], expected, atol=1e-12)


@pytest.mark.parametrize("options, error, message", [
    (dict(by="nope"), KeyError, "by 'nope' is neither a unit key level"),
    (dict(by="condition", groups=("A", "C")), ValueError, "group 'C' has no unit"),
    (dict(by="group"), ValueError, r"span 10 dimension\(s\), fewer than the 11 that 12 groups"),
    (dict(by="group", groups=("g00", "g00")), ValueError, "the same value"),
    (dict(groups=("A", "B")), ValueError, "groups are given without by"),
    (dict(normalize="unit"), ValueError, "normalize 'unit'"),
    (dict(n_dims=0), ValueError, "n_dims 0: expected 1 to"),
    (dict(n_dims=11), ValueError, "n_dims 11: expected 1 to 10"),
    (dict(table="misses"), ValueError, "table 'misses': Stanza produces none"),
    (dict(table="lines"), ValueError, "table 'lines': expected one of"),
])
def test_project_names_the_argument_and_value_it_refuses(study, options, error, message):
    with pytest.raises(error, match=message):
        lv.project(study, **options)


@pytest.mark.parametrize("groups, by, most", [(1, None, 3), (2, "condition", 7)])
def test_every_dimension_allowed_has_variance(groups, by, most):
    """n units centred on their mean vary in at most n - 1 dimensions: one more would be an
    axis of rounding noise, signed by the sign rule and tested as if it were data."""
    nets = networks(coded_lines(0.12, seed=3, groups=groups))  # four speakers per group
    fitted = lv.project(nets, by=by, n_dims=most)
    assert (fitted.explained > 1e-9).all()
    with pytest.raises(ValueError, match=f"n_dims {most + 1}: expected 1 to {most} for these "
                                         r"data \(n units centred on their mean vary in at "
                                         "most n - 1 dimensions"):
        lv.project(nets, by=by, n_dims=most + 1)


def test_a_one_level_by_is_refused(study):
    one = pd.Series("A", index=study.connections.index)
    with pytest.raises(ValueError, match=r"has 1 level\(s\) \('A'\): two groups are needed"):
        lv.project(study, by=one)
    with pytest.raises(KeyError, match="no value for the unit"):
        lv.project(study, by=one.iloc[1:])


# ---------------------------------------------------------------------------------------------
# Compare
# ---------------------------------------------------------------------------------------------


@pytest.fixture
def six_and_six() -> tuple[pd.DataFrame, pd.Series]:
    rng = np.random.default_rng(7)
    frame = pd.DataFrame({"plain": rng.normal(size=12), "tied": rng.integers(0, 4, 12) * 1.0,
                          "shifted": rng.normal(size=12)},
                         index=[f"u{k}" for k in range(12)])
    group = pd.Series(np.tile(["a", "b"], 6), index=frame.index, name="arm")  # interleaved
    frame.loc[group == "a", "shifted"] += 1.5
    return frame, group


def test_welch_cohen_and_rank_results_equal_scipy_on_six_versus_six(six_and_six):
    frame, group = six_and_six
    result = lv.compare(frame, by=group.sample(frac=1.0, random_state=1), groups=("a", "b"))
    assert list(result.columns) == ["n_a", "n_b", "mean_a", "mean_b", "difference", "t", "df",
                                    "p", "cohen_d", "u", "p_rank", "rank_biserial",
                                    "p_adjusted"]
    for column in frame:
        a, b = frame.loc[group == "a", column], frame.loc[group == "b", column]
        row = result.loc[column]
        welch = stats.ttest_ind(a, b, equal_var=False)
        assert (row["t"], row["p"], row["df"]) == pytest.approx(
            (welch.statistic, welch.pvalue, welch.df), rel=1e-12)
        rank = stats.mannwhitneyu(a, b, alternative="two-sided")
        assert (row["u"], row["p_rank"]) == pytest.approx((rank.statistic, rank.pvalue),
                                                          rel=1e-12)
        pooled = math.sqrt((5 * a.var() + 5 * b.var()) / 10)
        assert row["cohen_d"] == pytest.approx((a.mean() - b.mean()) / pooled, rel=1e-12)
        assert row["rank_biserial"] == pytest.approx(2 * rank.statistic / 36 - 1)
        assert (row["n_a"], row["n_b"], row["difference"]) == (6, 6, pytest.approx(
            a.mean() - b.mean()))
    p = result["p"].to_numpy()
    order = np.argsort(p)
    holm = np.minimum(np.maximum.accumulate(p[order] * (3 - np.arange(3))), 1)
    np.testing.assert_allclose(result["p_adjusted"].to_numpy()[order], holm)
    fdr = lv.compare(frame, by=group, groups=("a", "b"), adjust="fdr")["p_adjusted"]
    np.testing.assert_allclose(fdr, stats.false_discovery_control(p))
    assert "p_adjusted" not in lv.compare(frame, by=group, groups=("a", "b"), adjust=None)


def test_groups_without_variance_give_undefined_statistics_not_infinities():
    frame = pd.DataFrame({"constant": [1.0, 1.0, 1.0, 2.0, 2.0, 2.0],
                          "varied": [1.0, 2.0, 4.0, 2.0, 3.0, 7.0]})
    group = pd.Series(["a"] * 3 + ["b"] * 3)
    result = lv.compare(frame, by=group, groups=("a", "b"))
    constant = result.loc["constant"]
    assert constant["difference"] == -1.0
    assert constant[["t", "df", "p", "cohen_d", "p_adjusted"]].isna().all()
    assert np.isfinite(result.loc["varied", ["t", "df", "p", "cohen_d", "p_adjusted"]]).all()


def test_the_exact_rank_distribution_matches_scipy_for_small_unequal_groups():
    rng = np.random.default_rng(11)
    frame = pd.DataFrame({"x": rng.normal(size=11)})
    group = pd.Series(["a"] * 3 + ["b"] * 8)
    row = lv.compare(frame, by=group, groups=("a", "b")).loc["x"]
    rank = stats.mannwhitneyu(frame.x[:3], frame.x[3:], alternative="two-sided", method="exact")
    assert (row["u"], row["p_rank"]) == pytest.approx((rank.statistic, rank.pvalue), rel=1e-12)


@pytest.mark.parametrize("sizes", [(3, 5), (5, 3), (2, 9), (8, 8)])
def test_the_exact_rank_p_is_a_count_of_splits(sizes):
    """Without ties and with a group of at most 8, p_rank is 2 x (splits whose U is at least
    as far from its mean as the observed one) / C(n, n_a): the exact ratio, to the bit, which
    SciPy's sum of probabilities need not be."""
    n_a, n_b = sizes
    rng = np.random.default_rng(n_a * 31 + n_b)
    values = rng.normal(size=n_a + n_b)
    frame = pd.DataFrame({"x": values})
    group = pd.Series(["a"] * n_a + ["b"] * n_b)
    row = lv.compare(frame, by=group, groups=("a", "b")).loc["x"]
    ranks = stats.rankdata(values)
    u = [ranks[list(split)].sum() - n_a * (n_a + 1) / 2
         for split in itertools.combinations(range(n_a + n_b), n_a)]
    observed = ranks[:n_a].sum() - n_a * (n_a + 1) / 2
    far = max(observed, n_a * n_b - observed)
    count = sum(max(x, n_a * n_b - x) >= far for x in u)
    assert row["u"] == observed
    assert row["p_rank"] == min(1.0, count / math.comb(n_a + n_b, n_a))


def brute_force_p(values: np.ndarray, in_a: np.ndarray, cluster: np.ndarray) -> np.ndarray:
    """Counts the splits of whole clusters at least as extreme as the observed one, one by one."""
    names = list(dict.fromkeys(cluster))
    chosen = len({c for c, a in zip(cluster, in_a) if a})
    observed = np.abs(values[in_a].mean(0) - values[~in_a].mean(0))
    hits = np.zeros(values.shape[1])
    splits = list(itertools.combinations(names, chosen))
    for split in splits:
        mask = np.isin(cluster, split)
        statistic = np.abs(values[mask].mean(0) - values[~mask].mean(0))
        hits += statistic >= observed - 1e-12 * np.maximum(observed, np.abs(values).max(0))
    return hits / len(splits)


@pytest.mark.parametrize("clusters", [None, "pairs", "uneven"])
def test_an_exact_permutation_p_equals_a_count_by_brute_force(six_and_six, clusters):
    frame, group = six_and_six
    frame, group = frame.iloc[:11], group.iloc[:11]  # 6 a, 5 b
    # Units alternate a, b, a, ...: pairs within each group, or clusters of 1 to 4 units.
    cluster = {None: None,
               "pairs": pd.Series([0, 3, 0, 3, 1, 4, 1, 4, 2, 5, 2], index=frame.index),
               "uneven": pd.Series([0, 3, 1, 3, 1, 3, 1, 3, 2, 4, 2], index=frame.index)}[clusters]
    result = lv.compare(frame, by=group, groups=("a", "b"), cluster=cluster,
                        permutations="exact")
    ids = np.arange(11) if cluster is None else cluster.to_numpy()
    expected = brute_force_p(frame.to_numpy(), (group == "a").to_numpy(), ids)
    np.testing.assert_array_equal(result["p_permutation"].to_numpy(), expected)
    n_clusters = len(set(ids))
    assert (result["permutations"] == math.comb(n_clusters, len(set(ids[group == "a"])))).all()
    assert result["p_permutation"].min() >= 1 / result["permutations"].iloc[0]


@pytest.mark.parametrize("clusters", [False, True])
def test_drawn_permutations_are_reproducible_and_near_the_exact_p(six_and_six, clusters):
    frame, group = six_and_six
    cluster = pd.Series([0, 3, 1, 3, 1, 4, 1, 4, 2, 5, 2, 5], index=frame.index) \
        if clusters else None
    exact = lv.compare(frame, by=group, groups=("a", "b"), cluster=cluster,
                       permutations="exact")
    # More draws than the 924 (or 20) splits: compare would enumerate them, so the draws are
    # taken from the permutation test itself.
    ids = np.arange(12) if cluster is None else cluster.to_numpy()
    values, in_a = frame.to_numpy(), (group == "a").to_numpy()
    outputs = [slice(k, k + 1) for k in range(frame.shape[1])]
    first = permutation_tests(values, outputs, in_a, ids, 20000, 5)
    drawn = first.p
    np.testing.assert_array_equal(drawn, permutation_tests(values, outputs, in_a, ids, 20000,
                                                           5).p)
    assert first.total == 20000
    k = drawn * 20001 - 1  # (k + 1) / (N + 1)
    np.testing.assert_allclose(k, np.round(k), atol=1e-6)
    # The standard error of a drawn p is at most 0.0035 here; 0.02 is over five of them.
    np.testing.assert_allclose(drawn, exact["p_permutation"], atol=0.02)


@pytest.mark.parametrize("items, chosen", [(6, 3), (7, 2), (8, 7), (5, 5), (5, 1), (130, 64),
                                           (130, 2), (200, 199)])
def test_drawn_splits_hold_exactly_k_items_and_each_split_is_equally_likely(items, chosen):
    rng = np.random.default_rng(0)
    draws = 30000 if items < 10 else 4000
    words = draw_subsets(rng, draws, items, chosen)
    bits = np.unpackbits(words.view(np.uint8), axis=1, bitorder="little")
    assert not bits[:, items:].any()  # nothing past the last item
    masks = bits[:, :items]
    assert (masks.sum(axis=1) == chosen).all()
    if items < 10 and chosen < items:
        splits = math.comb(items, chosen)
        _, counts = np.unique(masks, axis=0, return_counts=True)
        counts = np.concatenate([counts, np.zeros(splits - len(counts))])
        assert stats.chisquare(counts).pvalue > 1e-4  # a fixed seed: a regression check
    else:
        # Every item is in a split with probability k/K (binomial spread over 4000 draws).
        share = masks.mean(axis=0)
        spread = math.sqrt(chosen / items * (1 - chosen / items) / draws)
        assert np.abs(share - chosen / items).max() <= 5 * spread + 1e-12


def test_a_refit_test_is_not_circular_where_the_axis_came_from_the_labels(null_study):
    # No condition effect: a dim1 chosen between the conditions still separates them, so a
    # test on the fixed axis is circular; refitting it on every split is not.
    projection = lv.project(null_study, by="condition", groups=("A", "B"))
    attributes = null_study.attributes
    refit = lv.compare(projection, by="condition", groups=("A", "B"), cluster="group",
                       permutations="exact")
    fixed = lv.compare(projection.points, by=attributes["condition"], groups=("A", "B"),
                       cluster=attributes["group"], permutations="exact")
    assert fixed.loc["dim1", "p_permutation"] < 0.05 < refit.loc["dim1", "p_permutation"]
    assert refit.loc["dim2", "p_permutation"] == fixed.loc["dim2", "p_permutation"]
    # The refit statistic of every split: the length of its mean difference.
    x = by_hand(null_study, "length")
    group = attributes["group"].to_numpy()
    in_a = (attributes["condition"] == "A").to_numpy()
    observed = np.linalg.norm(x[in_a].mean(0) - x[~in_a].mean(0))
    lengths = []
    for split in itertools.combinations(sorted(set(group)), 6):
        mask = np.isin(group, split)
        lengths.append(np.linalg.norm(x[mask].mean(0) - x[~mask].mean(0)))
    expected = np.mean(np.array(lengths) >= observed - 1e-12)
    assert refit.loc["dim1", "p_permutation"] == pytest.approx(expected, abs=1e-15)
    # Drawn splits refit the same way (the splits as bits, the wide data through BLAS): 900
    # of the 924, fewer than there are (as many would enumerate them); 0.05 is over three
    # standard errors of a drawn p near 0.77.
    drawn = lv.compare(projection, by="condition", groups=("A", "B"), cluster="group",
                       permutations=900, seed=3)
    assert drawn.loc["dim1", "permutations"] == 900
    assert drawn.loc["dim1", "p_permutation"] == pytest.approx(expected, abs=0.05)


def _odd_one_out(study):
    alone = pd.Series("b", index=study.connections.index)
    alone.iloc[0] = "a"
    return alone


COMPARE_ERRORS = {
    "cluster in both groups": (
        lambda s, p, q: lv.compare(p, by="condition", groups=("A", "B"), permutations=10,
                                   cluster=pd.Series(np.arange(len(s.connections)) % 3,
                                                     index=s.connections.index)),
        ValueError, r"cluster 0 holds units of both groups \('A' and 'B'\)"),
    "a unit without a cluster": (
        lambda s, p, q: lv.compare(p, by="condition", groups=("A", "B"), permutations=10,
                                   cluster=pd.Series(np.nan, index=s.connections.index,
                                                     name="team")),
        ValueError, r"^cluster \(a Series named 'team'\): unit .* has no "),
    "too many exact splits": (
        lambda s, p, q: lv.compare(p, by="condition", groups=("A", "B"), permutations="exact"),
        ValueError, r"permutations='exact': [\d,]+ splits, more than the 2,000,000"),
    "no permutation": (
        lambda s, p, q: lv.compare(p, by="condition", groups=("A", "B"), permutations=0),
        ValueError, "permutations 0: expected 'exact', a positive number"),
    "unknown adjustment": (
        lambda s, p, q: lv.compare(p, by="condition", groups=("A", "B"), adjust="bonferroni"),
        ValueError, "adjust 'bonferroni'"),
    "a group of one": (
        lambda s, p, q: lv.compare(p, by=_odd_one_out(s), groups=("a", "b")),
        ValueError, "group 'a' has 1 unit: the tests need at least two"),
    "groups not found": (
        lambda s, p, q: lv.compare(p, by="condition", groups=("A", "control")),
        ValueError, "group 'control' has no unit: the values of by 'condition' are 'A', 'B'"),
    "other groups than the fitted ones": (
        lambda s, p, q: lv.compare(q, by="group", groups=("g00", "g07"), permutations=10),
        ValueError, "fitted between the groups 'A' and 'B' of 'condition'.*compare "
                    "projection.points"),
    "a name for a frame": (
        lambda s, p, q: lv.compare(p.points, by="condition", groups=("A", "B")),
        KeyError, "by 'condition' is neither a unit key level \\('speaker'\\) nor a keep "
                  "column \\(none\\)"),
    "not data": (
        lambda s, p, q: lv.compare(s.connections.to_numpy(), by="condition"),
        TypeError, "data must be a Projection, a Networks or a DataFrame, got ndarray"),
}


@pytest.mark.parametrize("case", COMPARE_ERRORS)
def test_compare_names_the_argument_and_value_it_refuses(study, case):
    call, error, message = COMPARE_ERRORS[case]
    plain = lv.project(study)
    fitted = lv.project(study, by="condition", groups=("A", "B"))
    with pytest.raises(error, match=message):
        call(study, plain, fitted)


@pytest.mark.parametrize("seed, shown", [(-1, "-1"), ("x", "'x'"), (1.5, "1.5"), (True, "True")])
def test_a_seed_is_checked_with_the_other_arguments_and_named(six_and_six, seed, shown):
    frame, group = six_and_six
    for permutations in (10, None):
        with pytest.raises(lv.InputError, match=rf"^seed {re.escape(shown)}: expected a whole "
                                                "number of 0 or more, or None$"):
            lv.compare(frame, by=group, groups=("a", "b"), permutations=permutations,
                       seed=seed)


def test_draws_that_reach_the_splits_enumerate_them_and_huge_counts_are_refused(six_and_six,
                                                                                capsys):
    frame, group = six_and_six
    options = dict(by=group, groups=("a", "b"))
    exact = lv.compare(frame, permutations="exact", **options)
    for count in (924, 10**9):  # C(12, 6) = 924 splits: as many draws, or more
        pd.testing.assert_frame_equal(lv.compare(frame, permutations=count, **options), exact)
    assert (exact["permutations"] == 924).all()
    for count in (10**9 + 1, 10**20):
        with pytest.raises(lv.InputError, match=f"permutations {count:,}: more than the "
                                                "1,000,000,000 drawn permutations"):
            lv.compare(frame, permutations=count, **options)
    capsys.readouterr()
    lv.compare(frame, permutations=500, progress=True, **options)
    assert "permutations" in capsys.readouterr().err
    lv.compare(frame, permutations=500, **options)  # not a terminal: no bar
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("layout", ["undirected", "diagonal"])
def test_transform_matches_undirected_pairs_whichever_way_round(layout):
    nets = networks(coded_lines(0.1, seed=3, groups=4), window=lv.TimeWindow("t", 3.0),
                    **LAYOUTS[layout])
    projection = lv.project(nets)
    # The same pairs, written the other way round and in another order.
    turned = nets.connections.rename(columns=lambda label: " & ".join(
        reversed(label.split(" & "))))
    turned = turned[turned.columns[::-1]]
    assert set(turned.columns) != set(nets.connections.columns)
    pd.testing.assert_frame_equal(projection.transform(turned), projection.points)


def test_transform_keeps_the_direction_of_directed_pairs():
    nets = networks(coded_lines(0.1, seed=3, groups=4), directed=True)
    projection = lv.project(nets)
    turned = nets.connections.rename(columns={"Question -> Idea": "Idea -> Question",
                                              "Idea -> Question": "Question -> Idea"})
    shifted = projection.transform(turned)
    assert not np.allclose(shifted.to_numpy(), projection.points.to_numpy())
    with pytest.raises(KeyError, match="lack the projection's column.*'Question -> Idea'"):
        projection.transform(nets.connections.drop(columns="Question -> Idea"))


# ---------------------------------------------------------------------------------------------
# Group means, matrices, long tables, graphs
# ---------------------------------------------------------------------------------------------


LAYOUTS = {"undirected": dict(), "diagonal": dict(diagonal=True), "directed": dict(directed=True)}


@pytest.fixture(scope="module", params=list(LAYOUTS))
def layout_nets(request) -> lv.Networks:
    # Two unit columns (a MultiIndex), counts above 1, and a TimeWindow, which has misses.
    data = coded_lines(0.1, seed=3, groups=4)
    return networks(data, units=["condition", "speaker"], window=lv.TimeWindow("t", 3.0),
                    weight="product", keep=["group"], **LAYOUTS[request.param])


def test_matrix_holds_every_pair_column_at_its_codes(layout_nets):
    nets = layout_nets
    separator = " -> " if nets.directed else " & "
    for table in ("connections", "misses"):
        frame = getattr(nets, table)
        for unit in frame.index[:4]:
            matrix = nets.matrix(unit, table=table)
            assert list(matrix.index) == list(matrix.columns) == CODES
            expected = pd.DataFrame(0.0, index=CODES, columns=CODES)
            for label, value in frame.loc[unit].items():
                first, second = label.split(separator)
                assert matrix.loc[first, second] == value
                expected.loc[first, second] = value
                if not nets.directed:
                    assert matrix.loc[second, first] == value
                    expected.loc[second, first] = value
            # Nothing else: the cells no label names (an undirected diagonal) hold 0.
            np.testing.assert_array_equal(matrix.to_numpy(), expected.to_numpy())
            if not nets.directed and not nets.diagonal:
                assert (np.diag(matrix) == 0).all()
    assert matrix.index.name == ("ground" if nets.directed else "code")


def test_matrix_refuses_a_table_in_another_column_order(layout_nets):
    import copy

    shuffled = copy.copy(layout_nets)
    shuffled.connections = layout_nets.connections[layout_nets.connections.columns[::-1]]
    with pytest.raises(ValueError, match="not the .* pair order of the codes .*: column 0"):
        shuffled.matrix(layout_nets.connections.index[0])
    with pytest.raises(KeyError, match="no unit 'zed'"):
        layout_nets.matrix("zed")
    with pytest.raises(ValueError, match="table 'code_counts': expected one of"):
        layout_nets.matrix(layout_nets.connections.index[0], table="code_counts")


def test_pivoting_the_long_table_gives_the_wide_table_back(layout_nets):
    nets = layout_nets
    long = nets.to_long()
    assert list(long.columns) == ["condition", "speaker", "source", "target", "value"]
    assert len(long) == nets.connections.size
    separator = " -> " if nets.directed else " & "
    wide = long.assign(pair=long["source"] + separator + long["target"]).pivot(
        index=["condition", "speaker"], columns="pair", values="value")
    wide = wide[list(nets.connections.columns)]
    wide.columns.name = None
    pd.testing.assert_frame_equal(wide, nets.connections)


@pytest.mark.parametrize("key", ["source", "target", "value"])
def test_a_unit_key_named_like_a_long_column_is_refused_not_overwritten(key):
    data = coded_lines(0.1, seed=4, groups=2).rename(columns={"speaker": key})
    nets = networks(data, units=key)
    with pytest.raises(lv.InputError, match=f"unit key '{key}' has the name of the column"):
        nets.to_long()
    long = nets.to_long(columns=("code_a", "code_b", "weight"))
    assert list(long.columns) == [key, "code_a", "code_b", "weight"]
    assert list(long[key].unique()) == list(nets.connections.index)
    assert long["weight"].sum() == nets.connections.to_numpy().sum()


def test_graphml_round_trips_a_unit_and_a_difference(layout_nets, tmp_path):
    nets = layout_nets
    unit = nets.connections.index[1]
    graph = nets.to_networkx(unit)
    assert isinstance(graph, nx.DiGraph) == nets.directed
    assert list(graph.nodes) == CODES
    row = nets.connections.loc[unit]
    assert graph.number_of_edges() == int((row != 0).sum())
    assert {code: graph.nodes[code]["count"] for code in CODES} == \
        nets.code_counts.loc[unit].to_dict()
    means = nets.mean("group", normalize="lines")
    difference = lv.to_networkx(means.iloc[0] - means.iloc[1])
    assert any(weight < 0 for *_, weight in difference.edges(data="weight"))
    for name, original in (("unit", graph), ("difference", difference)):
        path = tmp_path / f"{name}.graphml"
        nx.write_graphml(original, path)
        back = nx.read_graphml(path)
        assert type(back) is type(original)
        assert list(back.nodes(data=True)) == list(original.nodes(data=True))
        assert sorted(back.edges(data=True)) == sorted(original.edges(data=True))


def test_node_values_indexed_by_codes_that_are_numbers():
    graph = lv.to_networkx(pd.Series([1.0, 2.0], index=["1 & 2", "1 & 3"]),
                           node_values=pd.Series([5, 6, 7], index=[1, 2, 3]))
    assert dict(graph.nodes(data="count")) == {"1": 5, "2": 6, "3": 7}
    assert sorted(graph.edges(data="weight")) == [("1", "2", 1.0), ("1", "3", 2.0)]


@pytest.mark.parametrize("normalize", ["length", "lines", None])
def test_mean_is_the_mean_of_the_normalised_vectors_per_group(study, normalize):
    means = study.mean("group", normalize=normalize)
    expected = pd.DataFrame(by_hand(study, normalize), index=study.connections.index,
                            columns=study.connections.columns).groupby(
                                study.attributes["group"]).mean()
    pd.testing.assert_frame_equal(means, expected, atol=1e-15, rtol=0)
