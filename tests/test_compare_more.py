"""compare beyond two independent groups: k groups (Welch's ANOVA against SciPy and its
formula, Kruskal-Wallis, pairwise rows), their exact permutations against brute force, paired
tests and sign flips, the per-pair comparison of a Networks, adjusted permutation p-values
and max-T against a step-down counted by hand, and the warning for nested units."""

from __future__ import annotations

import itertools
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import liborvek as lv
from test_space import CODES, coded_lines, networks


def holm(p: np.ndarray) -> np.ndarray:
    out = np.full(len(p), np.nan)
    known = np.flatnonzero(~np.isnan(p))
    order = known[np.argsort(p[known])]
    steps = np.maximum.accumulate(p[order] * (len(known) - np.arange(len(known))))
    out[order] = np.minimum(steps, 1)
    return out


@pytest.fixture(scope="module")
def three() -> tuple[pd.DataFrame, pd.Series, pd.Series]:
    """18 units in 9 clusters of 1 to 3 units, three clusters per group."""
    rng = np.random.default_rng(3)
    sizes = [1, 2, 3, 2, 1, 3, 3, 1, 2]
    cluster = pd.Series(np.repeat(np.arange(9), sizes))
    group = pd.Series(np.array(["a", "b", "c"])[cluster % 3])
    frame = pd.DataFrame({"plain": rng.normal(size=len(cluster)),
                          "shifted": rng.normal(size=len(cluster)) + (group == "c") * 1.2,
                          "tied": rng.integers(0, 3, len(cluster)) * 1.0})
    return frame, group, cluster


# ---------------------------------------------------------------------------------------------
# k groups
# ---------------------------------------------------------------------------------------------


def welch_anova_by_formula(samples):
    k = len(samples)
    n = np.array([len(x) for x in samples], dtype=float)
    m = np.array([np.mean(x) for x in samples])
    w = n / np.array([np.var(x, ddof=1) for x in samples])
    middle = (w * m).sum() / w.sum()
    lam = ((1 - w / w.sum()) ** 2 / (n - 1)).sum()
    f = (w * (m - middle) ** 2).sum() / (k - 1) / (1 + 2 * (k - 2) / (k * k - 1) * lam)
    return f, (k * k - 1) / (3 * lam)


def test_k_groups_give_welch_anova_kruskal_wallis_and_each_groups_size_and_mean(three):
    frame, group, _ = three
    result = lv.compare(frame, by=group)
    assert list(result.columns) == ["n_a", "n_b", "n_c", "mean_a", "mean_b", "mean_c", "f",
                                    "df1", "df2", "p", "h", "p_rank", "p_adjusted"]
    for column in frame:
        samples = [frame.loc[group == g, column].to_numpy() for g in "abc"]
        row = result.loc[column]
        f, df2 = welch_anova_by_formula(samples)
        welch = stats.f_oneway(*samples, equal_var=False)
        assert (row["f"], row["df2"], row["df1"]) == pytest.approx((f, df2, 2), rel=1e-12)
        assert (row["f"], row["p"]) == pytest.approx((welch.statistic, welch.pvalue), rel=1e-10)
        kruskal = stats.kruskal(*samples)
        assert (row["h"], row["p_rank"]) == pytest.approx((kruskal.statistic, kruskal.pvalue),
                                                          rel=1e-12)
        assert [row[f"n_{g}"] for g in "abc"] == [len(x) for x in samples]
        assert [row[f"mean_{g}"] for g in "abc"] == pytest.approx([x.mean() for x in samples])
    np.testing.assert_allclose(result["p_adjusted"], holm(result["p"].to_numpy()))


def test_welch_anova_of_two_groups_is_welchs_t_squared(three):
    from liborvek.analysis.groups import welch_anova

    frame, group, _ = three
    a, b = (frame[(group == g).to_numpy()].to_numpy() for g in "ab")
    anova, _ = welch_anova([a, b])
    t = stats.ttest_ind(a, b, equal_var=False)
    np.testing.assert_allclose(anova["f"], t.statistic ** 2, rtol=1e-12)
    np.testing.assert_allclose(anova["df2"], t.df, rtol=1e-12)
    np.testing.assert_allclose(anova["p"], t.pvalue, rtol=1e-10)


def test_a_group_of_one_unit_or_no_variance_leaves_welch_anova_undefined_and_says_which(three):
    frame, group, _ = three
    frame = frame.copy()
    frame.loc[group == "b", "tied"] = 1.0
    group = group.copy()
    group.iloc[0] = "d"  # a group of one unit
    with pytest.warns(UserWarning, match=r"Welch's ANOVA is undefined \(NaN\) where a group has "
                                         r"one unit or no variance: group 'b' has no variance "
                                         r"in 'tied'; group 'd' has one unit"):
        result = lv.compare(frame, by=group)
    assert result[["f", "df2", "p", "p_adjusted"]].isna().all().all()
    assert result["h"].notna().all()
    # NaN rows take no part in an adjustment.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fewer = lv.compare(frame, by=group, groups=("a", "b", "c"))
    assert fewer.loc["tied", ["f", "p", "p_adjusted"]].isna().all()
    np.testing.assert_allclose(fewer["p_adjusted"], holm(fewer["p"].to_numpy()))
    known = fewer["p"].dropna()
    assert fewer.loc[known.idxmin(), "p_adjusted"] == pytest.approx(min(1, 2 * known.min()))


def test_pairwise_rows_are_the_two_group_tests_adjusted_over_the_pairs_of_each_column(three):
    frame, group, _ = three
    result = lv.compare(frame, by=group, pairwise=True)
    assert result.index.names == ["column", "a", "b"]
    assert list(result.index[:3]) == [("plain", "a", "b"), ("plain", "a", "c"),
                                      ("plain", "b", "c")]
    for a, b in itertools.combinations("abc", 2):
        alone = lv.compare(frame, by=group, groups=(a, b), adjust=None)
        for column in frame:
            row = result.loc[(column, a, b)]
            pd.testing.assert_series_equal(row[alone.columns], alone.loc[column],
                                           check_names=False, check_dtype=False)
    for column in frame:
        rows = result.loc[column]
        np.testing.assert_allclose(rows["p_adjusted"], holm(rows["p"].to_numpy()))
    assert list(result.columns)[-1] == "p_adjusted"


def test_compare_takes_a_by_of_two_levels_in_sorted_order(three):
    frame, group, _ = three
    two = group[group != "c"]
    frame = frame[group != "c"]
    pd.testing.assert_frame_equal(lv.compare(frame, by=two),
                                  lv.compare(frame, by=two, groups=("a", "b")))


def brute_force_k(values, group, cluster, groups=("a", "b", "c")):
    """Every assignment of whole clusters to the groups keeping their counts, one by one:
    the share whose statistic is at least the observed one."""
    names = sorted(set(cluster))
    of_cluster = {c: group[cluster == c][0] for c in names}
    counts = [sum(1 for c in names if of_cluster[c] == g) for g in groups]

    def statistic(labels):
        means = np.vstack([values[labels == g].mean(0) for g in groups])
        return np.sqrt(((means - means.mean(0)) ** 2).sum(0))

    observed = statistic(group)
    scale = np.abs(values).max(0) if values.ndim == 2 else None
    hits, splits = 0, 0
    for first in itertools.combinations(names, counts[0]):
        rest = [c for c in names if c not in first]
        for second in itertools.combinations(rest, counts[1]):
            labels = np.where(np.isin(cluster, first), groups[0],
                              np.where(np.isin(cluster, second), groups[1], groups[2]))
            hits += statistic(labels) >= observed - 1e-12 * np.maximum(observed, scale)
            splits += 1
    return hits / splits, splits


def test_exact_k_group_permutations_equal_a_count_by_brute_force(three):
    frame, group, cluster = three
    result = lv.compare(frame, by=group, cluster=cluster, permutations="exact")
    expected, splits = brute_force_k(frame.to_numpy(), group.to_numpy(), cluster.to_numpy())
    assert splits == 1680 and (result["permutations"] == 1680).all()
    np.testing.assert_array_equal(result["p_permutation"], expected)
    np.testing.assert_allclose(result["p_permutation_adjusted"],
                               holm(result["p_permutation"].to_numpy()))
    drawn = lv.compare(frame, by=group, cluster=cluster, permutations=20000, seed=4)
    pd.testing.assert_frame_equal(drawn, lv.compare(frame, by=group, cluster=cluster,
                                                    permutations=20000, seed=4))
    np.testing.assert_allclose(drawn["p_permutation"], expected, atol=0.02)


def test_k_group_statistic_orders_two_group_splits_as_the_two_group_test(three):
    from liborvek.analysis.assignments import assignment_tests
    from liborvek.analysis.permutations import permutation_tests

    frame, group, cluster = three
    keep = (group != "c").to_numpy()
    values = frame.to_numpy()[keep]
    ids = pd.factorize(cluster[keep])[0]
    outputs = [slice(k, k + 1) for k in range(values.shape[1])]
    numbers = (group[keep] == "b").to_numpy().astype(np.int64)
    k_way = assignment_tests(values, outputs, numbers, ids, 2, "exact", 0)
    two_way = permutation_tests(values, outputs, numbers == 0, ids, "exact", 0)
    np.testing.assert_array_equal(k_way.p, two_way.p)
    assert k_way.total == two_way.total


@pytest.fixture(scope="module")
def nine_teams() -> lv.Networks:
    return networks(coded_lines(6))  # 9 teams, 3 per condition


def every_k_split(cluster, counts):
    """Every assignment of the clusters to groups 0, 1, 2 of these counts, as unit labels."""
    names = sorted(set(cluster))
    for first in itertools.combinations(names, counts[0]):
        rest = [c for c in names if c not in first]
        for second in itertools.combinations(rest, counts[1]):
            yield np.where(np.isin(cluster, first), 0, np.where(np.isin(cluster, second), 1, 2))


def test_fitted_k_group_dims_share_one_refitted_test(nine_teams):
    nets = nine_teams
    projection = lv.project(nets, by="condition", n_dims=3)
    result = lv.compare(projection, by="condition", cluster="team", permutations="exact")
    assert list(result.columns[:6]) == ["n_A", "n_B", "n_C", "mean_A", "mean_B", "mean_C"]
    # The shared statistic: the normalised vectors' group means about their mean.
    x = projection.values.to_numpy()
    condition = nets.attributes["condition"].to_numpy()
    team = nets.attributes["team"].to_numpy()

    def spread(labels, groups):
        means = np.vstack([x[labels == g].mean(0) for g in groups])
        return np.sqrt(((means - means.mean(0)) ** 2).sum())

    observed = spread(condition, "ABC")
    lengths = np.array([spread(labels, range(3)) for labels in every_k_split(team, [3, 3, 3])])
    assert len(lengths) == 1680
    shared = np.mean(lengths >= observed - 1e-12)
    assert result.loc["dim1", "p_permutation"] == result.loc["dim2", "p_permutation"] == \
        pytest.approx(shared, abs=1e-15)
    # dim3 is tested on its fitted axis.
    dim3, _ = brute_force_k(projection.points[["dim3"]].to_numpy(), condition, team,
                            groups=("A", "B", "C"))
    assert result.loc["dim3", "p_permutation"] == pytest.approx(dim3[0], abs=1e-15)
    # The shared test counts once in the adjustment.
    adjusted = holm(np.array([shared, dim3[0]]))
    np.testing.assert_allclose(result["p_permutation_adjusted"],
                               [adjusted[0], adjusted[0], adjusted[1]])
    # groups=None compares the projection's own groups, in the order they were named.
    named = lv.project(nets, by="condition", groups=("C", "A", "B"))
    assert list(lv.compare(named, by="condition", cluster="team").columns[:3]) == \
        ["n_C", "n_A", "n_B"]


def test_k_group_refusals(nine_teams, three):
    frame, group, cluster = three
    projection = lv.project(nine_teams, by="condition")
    other = nine_teams.attributes["team"].map(lambda team: "xyz"[int(team[1:]) // 3])
    with pytest.raises(lv.InputError, match=r"dims 1 to 2 were fitted between the groups 'A', "
                                            r"'B', 'C' of 'condition'.*compare "
                                            "projection.points"):
        lv.compare(projection, by=other, cluster="team", permutations=10)
    wide = pd.DataFrame({"x": np.arange(30.0)})
    with pytest.raises(ValueError, match=r"permutations='exact': [\d,]+ splits, more than "
                                         "the 2,000,000 enumerated"):
        lv.compare(wide, by=pd.Series(np.repeat(["a", "b", "c"], 10)), permutations="exact")
    with pytest.raises(lv.InputError, match="cluster 0 holds units of several groups "
                                            r"\('a' and 'b'\)"):
        lv.compare(frame, by=group, cluster=cluster // 3, permutations=10)
    with pytest.raises(lv.InputError, match="adjust='maxT' with pairwise=True"):
        lv.compare(frame, by=group, pairwise=True, permutations=10, adjust="maxT")
    with pytest.raises(lv.InputError, match="adjust='maxT' adjusts permutation p-values"):
        lv.compare(frame, by=group, adjust="maxT")


# ---------------------------------------------------------------------------------------------
# Paired tests
# ---------------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def sessions() -> tuple[pd.DataFrame, pd.Series, pd.Series, pd.Series]:
    """Ten speakers in two sessions, in five teams of two; a unit per speaker and session."""
    rng = np.random.default_rng(8)
    speakers = [f"s{k}" for k in range(10)]
    index = [f"{s}-{session}" for session in ("pre", "post") for s in speakers]
    frame = pd.DataFrame({"plain": rng.normal(size=20), "tied": rng.integers(0, 3, 20) * 1.0,
                          "raised": rng.normal(size=20)}, index=index)
    frame.iloc[10:, 2] += 0.9
    session = pd.Series(["pre"] * 10 + ["post"] * 10, index=index)
    speaker = pd.Series(speakers * 2, index=index)
    team = pd.Series([f"team{k // 2}" for k in range(10)] * 2, index=index)
    return frame, session, speaker, team


def test_paired_tests_equal_scipy(sessions):
    frame, session, speaker, _ = sessions
    result = lv.compare(frame.sample(frac=1.0, random_state=2), by=session,
                        groups=("post", "pre"), pair=speaker)
    assert list(result.columns) == ["n_pairs", "mean_a", "mean_b", "difference", "t", "df",
                                    "p", "cohen_dz", "w", "p_rank", "p_adjusted"]
    for column in frame:
        post = frame.loc[session == "post", column].to_numpy()
        pre = frame.loc[session == "pre", column].to_numpy()
        row = result.loc[column]
        t = stats.ttest_rel(post, pre)
        assert (row["t"], row["df"], row["p"]) == pytest.approx((t.statistic, t.df, t.pvalue),
                                                                rel=1e-12)
        w = stats.wilcoxon(post - pre, zero_method="wilcox", correction=False, method="auto")
        assert (row["w"], row["p_rank"]) == pytest.approx((w.statistic, w.pvalue), rel=1e-12)
        d = post - pre
        assert row["cohen_dz"] == pytest.approx(d.mean() / d.std(ddof=1), rel=1e-12)
        assert (row["n_pairs"], row["difference"]) == (10, pytest.approx(d.mean()))
    np.testing.assert_allclose(result["p_adjusted"], holm(result["p"].to_numpy()))


def test_units_without_a_partner_are_named_and_left_out(sessions):
    frame, session, speaker, _ = sessions
    keep = ~frame.index.isin(["s3-pre", "s7-post"])
    with pytest.warns(UserWarning, match=r"2 unit\(s\) without a partner in the other group "
                                         r"\(the same pair \(a Series\)\) are left out of the paired tests: "
                                         "'s7-pre', 's3-post'"):
        result = lv.compare(frame[keep], by=session[keep], groups=("post", "pre"),
                            pair=speaker[keep].rename(None))
    paired = ~speaker.isin(["s3", "s7"])
    expected = lv.compare(frame[paired], by=session[paired], groups=("post", "pre"),
                          pair=speaker[paired])
    pd.testing.assert_frame_equal(result, expected)
    twice = speaker.copy()
    twice["s1-pre"] = "s0"
    with pytest.raises(lv.InputError, match=r"the value 's0' has 2 units in group 'pre' "
                                            r"\('s0-pre', 's1-pre'\); a pair value names one"):
        lv.compare(frame, by=session, groups=("post", "pre"), pair=twice)


def brute_force_flips(d, cluster):
    """Every sign pattern of whole clusters' differences, one by one."""
    names = sorted(set(cluster))
    observed = np.abs(d.mean(0))
    scale = np.abs(d).max(0)
    hits = 0
    for signs in itertools.product([1.0, -1.0], repeat=len(names)):
        flip = np.array(signs)[[names.index(c) for c in cluster]]
        hits += np.abs((d * flip[:, None]).mean(0)) >= observed - 1e-12 * np.maximum(observed,
                                                                                     scale)
    return hits / 2 ** len(names)


@pytest.mark.parametrize("clustered", [False, True])
def test_exact_sign_flips_equal_a_count_by_brute_force(sessions, clustered):
    frame, session, speaker, team = sessions
    result = lv.compare(frame, by=session, groups=("post", "pre"), pair=speaker,
                        cluster=team if clustered else None, permutations="exact")
    post = frame[(session == "post").to_numpy()].to_numpy()
    pre = frame[(session == "pre").to_numpy()].to_numpy()
    ids = team[(session == "post").to_numpy()].to_numpy() if clustered else np.arange(10)
    np.testing.assert_array_equal(result["p_permutation"], brute_force_flips(post - pre, ids))
    assert (result["permutations"] == 2 ** (5 if clustered else 10)).all()
    # A speaker, in both sessions, is a cluster of one pair: the same flips as without.
    by_speaker = lv.compare(frame, by=session, groups=("post", "pre"), pair=speaker,
                            cluster=speaker, permutations="exact")
    if not clustered:
        pd.testing.assert_frame_equal(by_speaker, result)


def test_a_paired_refit_flips_the_normalised_differences_and_refuses_mixed_clusters():
    rows = []
    rng = np.random.default_rng(9)
    for session in (1, 2):
        for team in range(4):
            for line in range(30):
                rows.append({"session": session, "team": f"t{team}", "t": float(line),
                             "speaker": f"t{team}-{rng.integers(2)}"})
    data = pd.DataFrame(rows)
    data[CODES] = (rng.random((len(data), len(CODES))) < 0.35).astype(int)
    nets = lv.unit_networks(data, codes=CODES, units=["session", "speaker"],
                            conversations=["session", "team"], window=lv.Stanza(3),
                            keep=["team"], progress=False)
    projection = lv.project(nets, by="session", groups=(2, 1))
    result = lv.compare(projection, by="session", pair="speaker", permutations="exact")
    x = projection.values.to_numpy()
    session = nets.connections.index.get_level_values("session").to_numpy()
    speaker = nets.connections.index.get_level_values("speaker").to_numpy()
    order_2 = np.argsort(speaker[session == 2])
    order_1 = np.argsort(speaker[session == 1])
    d = x[session == 2][order_2] - x[session == 1][order_1]
    observed = np.linalg.norm(d.mean(0))
    lengths = [np.linalg.norm((d * np.array(signs)[:, None]).mean(0))
               for signs in itertools.product([1.0, -1.0], repeat=len(d))]
    assert result.loc["dim1", "p_permutation"] == pytest.approx(
        np.mean(np.array(lengths) >= observed - 1e-12), abs=1e-15)
    points = projection.points.to_numpy()
    fixed = brute_force_flips(points[session == 2][order_2] - points[session == 1][order_1],
                              np.arange(len(d)))
    assert result.loc["dim2", "p_permutation"] == pytest.approx(fixed[1], abs=1e-15)
    mixed = pd.Series(np.arange(len(session)) % 3, index=nets.connections.index)
    with pytest.raises(lv.InputError, match="joins units of the clusters .* both units of a "
                                            "pair must lie in one cluster"):
        lv.compare(projection, by="session", pair="speaker", cluster=mixed, permutations=10)


# ---------------------------------------------------------------------------------------------
# Which connections differ; adjusted permutation p-values; max-T
# ---------------------------------------------------------------------------------------------


def test_a_networks_is_compared_on_every_pair_of_its_normalised_table(nine_teams):
    nets = nine_teams
    result = lv.compare(nets, by="condition", groups=("A", "B"), cluster="team",
                        permutations="exact", normalize="lines")
    assert list(result.index) == list(nets.connections.columns)
    assert result.index.name == "pair"
    frame = nets.connections.div(nets.n_lines, axis=0).rename_axis(columns="pair")
    attributes = nets.attributes
    expected = lv.compare(frame, by=attributes["condition"], groups=("A", "B"),
                          cluster=attributes["team"], permutations="exact")
    pd.testing.assert_frame_equal(result, expected, rtol=1e-12, atol=0)
    np.testing.assert_allclose(result["p_permutation_adjusted"],
                               holm(result["p_permutation"].to_numpy()))
    with pytest.raises(lv.InputError, match="normalize and table choose how a Networks"):
        lv.compare(frame, by=attributes["condition"], normalize="lines")


def step_down(observed, permuted, exact=True):
    """Westfall and Young's step-down max-T by its definition: for the r-th largest observed
    statistic, the share of splits whose largest statistic among the rows not larger than it
    reaches it; then made monotone."""
    order = np.argsort(-observed)
    p = np.empty(len(observed))
    for rank, row in enumerate(order):
        rest = order[rank:]
        reached = permuted[:, rest].max(axis=1) >= observed[row] * (1 - 1e-9)
        p[row] = reached.mean() if exact else (reached.sum() + 1) / (len(permuted) + 1)
    running = np.maximum.accumulate(p[order])
    p[order] = running
    return p


def test_max_t_equals_a_step_down_of_pooled_t_over_every_split():
    rng = np.random.default_rng(12)
    frame = pd.DataFrame(rng.normal(size=(10, 5)) * [1, 5, 0.1, 2, 1],
                         columns=[f"c{k}" for k in range(5)])
    frame.iloc[:5, 0] += 2.0
    frame.iloc[:5, 3] += 3.0
    group = pd.Series(["a"] * 5 + ["b"] * 5)
    result = lv.compare(frame, by=group, permutations="exact", adjust="maxT")
    x = frame.to_numpy()

    def pooled_t(mask):
        return np.abs(stats.ttest_ind(x[mask], x[~mask], equal_var=True).statistic)

    masks = [np.isin(np.arange(10), split) for split in itertools.combinations(range(10), 5)]
    observed = pooled_t(group.to_numpy() == "a")
    permuted = np.vstack([pooled_t(mask) for mask in masks])
    np.testing.assert_allclose(result["p_permutation_adjusted"], step_down(observed, permuted),
                               atol=1e-15)
    # With units permuted, pooled t orders the splits as |mean_a - mean_b|: the max-T p is
    # never below the row's own p.
    assert (result["p_permutation_adjusted"] >= result["p_permutation"] - 1e-15).all()
    assert result["p_adjusted"].equals(lv.compare(frame, by=group)["p_adjusted"])


def test_max_t_of_k_groups_and_of_sign_flips_equal_their_step_downs(three, sessions):
    frame, group, cluster = three
    result = lv.compare(frame, by=group, cluster=cluster, permutations="exact", adjust="maxT")
    x, labels = frame.to_numpy(), group.to_numpy()

    def studentised(assigned, groups):
        k, n = len(groups), len(x)
        sizes = np.array([(assigned == g).sum() for g in groups])
        means = np.vstack([x[assigned == g].mean(0) for g in groups])
        within = sum(((x[assigned == g] - means[i]) ** 2).sum(0) for i, g in enumerate(groups))
        between = ((means - means.mean(0)) ** 2).sum(0)
        return np.sqrt(between / (within / (n - k) * (k - 1) / k * (1 / sizes).sum()))

    observed = studentised(labels, "abc")
    permuted = np.vstack([studentised(assigned, range(3))
                          for assigned in every_k_split(cluster.to_numpy(), [3, 3, 3])])
    np.testing.assert_allclose(result["p_permutation_adjusted"], step_down(observed, permuted),
                               atol=1e-15)

    frame, session, speaker, _ = sessions
    paired = lv.compare(frame, by=session, groups=("post", "pre"), pair=speaker,
                        permutations="exact", adjust="maxT")
    d = frame[(session == "post").to_numpy()].to_numpy() - \
        frame[(session == "pre").to_numpy()].to_numpy()
    flips = np.array(list(itertools.product([1.0, -1.0], repeat=10)))
    permuted = np.vstack([np.abs(stats.ttest_1samp(d * signs[:, None], 0).statistic)
                          for signs in flips])
    np.testing.assert_allclose(paired["p_permutation_adjusted"],
                               step_down(permuted[0], permuted), atol=1e-15)


def test_drawn_max_t_counts_the_observed_split_and_keeps_its_power_over_many_rows():
    # 200 columns, 3 with a real difference: Holm on p-values bounded below by 1/(N + 1)
    # cannot reach 0.05 over 200 rows; max-T, from the same draws, can.
    rng = np.random.default_rng(13)
    frame = pd.DataFrame(rng.normal(size=(24, 200)))
    frame.iloc[:12, :3] += 2.5
    group = pd.Series(["a"] * 12 + ["b"] * 12)
    holm_result = lv.compare(frame, by=group, permutations=999, seed=1)
    max_t = lv.compare(frame, by=group, permutations=999, seed=1, adjust="maxT")
    pd.testing.assert_series_equal(holm_result["p_permutation"], max_t["p_permutation"])
    assert (holm_result["p_permutation_adjusted"].iloc[:3] > 0.05).all()
    assert (max_t["p_permutation_adjusted"].iloc[:3] < 0.05).all()
    assert max_t["p_permutation_adjusted"].min() >= 1 / 1000
    assert (max_t["p_permutation_adjusted"].iloc[3:] > 0.05).mean() > 0.9


# ---------------------------------------------------------------------------------------------
# Nested units
# ---------------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def labelled() -> lv.Networks:
    data = coded_lines(7)
    number = data["team"].str[1:].astype(int)
    data["arm"] = data["condition"].map({"A": "first", "B": "second", "C": "third"})
    data["shift"] = number // 3 % 2  # crosses the conditions
    data["badge"] = data["speaker"]  # one unit per level
    return networks(data, keep=["condition", "team", "arm", "shift", "badge"])


@pytest.mark.parametrize("options, warned", [
    (dict(), True),
    (dict(cluster="team"), False),
    (dict(groups=("A", "B")), True),
    (dict(by="arm"), True),
])
def test_a_column_nested_in_by_is_named_unless_clusters_are_given(labelled, options, warned):
    settings = dict(by="condition")
    settings.update(options)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        lv.compare(labelled, **settings)
    messages = [str(w.message) for w in caught if "nested" in str(w.message)]
    if not warned:
        assert messages == []
        return
    # team only: arm relabels condition, shift crosses it, badge holds one unit per level.
    assert messages == [f"'team' is nested in by '{settings['by']}': each of its levels lies "
                        "in one group, and some hold several units. cluster='team' permutes "
                        "whole clusters; the tests without it treat the units as independent"]
    assert caught[-1].filename == __file__
