"""The projected space: code nodes, unit centroids and their fit (against numpy.linalg.lstsq
on equations written out from the pair labels, and SciPy's correlations), k-group axes
(against an SVD of the centred group means) and axes of one's own."""

from __future__ import annotations

import copy

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import liborvek as lv

CODES = ["Question", "Idea", "Evidence", "Claim", "Doubt", "Joke"]


def coded_lines(seed: int, conditions: str = "ABC", teams: int = 9, silent: str | None = None
                ) -> pd.DataFrame:
    """Teams of four speakers, the teams spread over the conditions; each condition raises
    its own codes a little. ``silent`` names a code no line holds."""
    rng = np.random.default_rng(seed)
    rows = []
    for team in range(teams):
        for line in range(36):
            rows.append({"team": f"t{team}", "condition": conditions[team % len(conditions)],
                         "speaker": f"t{team}-{rng.integers(4)}", "t": float(line)})
    data = pd.DataFrame(rows)
    chance = np.full((len(data), len(CODES)), 0.3)
    for k, condition in enumerate(conditions):
        inside = (data["condition"] == condition).to_numpy()
        chance[inside, k % len(CODES)] += 0.2
    data[CODES] = (rng.random(chance.shape) < chance).astype(int)
    if silent is not None:
        data[silent] = 0
    return data


def networks(data: pd.DataFrame, **options) -> lv.Networks:
    settings = dict(codes=CODES, units="speaker", conversations="team", window=lv.Stanza(3),
                    keep=["condition", "team"], progress=False)
    settings.update(options)
    return lv.unit_networks(data, **settings)


@pytest.fixture(scope="module")
def study() -> lv.Networks:
    return networks(coded_lines(1))


def sign_rule(vector: np.ndarray) -> np.ndarray:
    return vector if vector[np.argmax(np.abs(vector))] > 0 else -vector


def centroid_equations(frame: pd.DataFrame, codes: list[str]) -> tuple[np.ndarray, np.ndarray]:
    """Each unit's share of each code in its centroid, written out label by label: "A & B"
    and "A -> B" give half their value to each code, "A & A" and a self-connection column
    "A" all of it to A. Returns the shares and which units have a value."""
    shares = np.zeros((len(frame), len(codes)))
    for column in frame.columns:
        parts = column.split(" -> ") if " -> " in column else column.split(" & ")
        for code in parts if len(parts) == 2 else [column, column]:
            shares[:, codes.index(code)] += 0.5 * frame[column].to_numpy()
    totals = frame.to_numpy().sum(axis=1)
    some = totals > 0
    shares[some] /= totals[some, None]
    return shares, some


LAYOUTS = {
    "undirected": dict(),
    "diagonal": dict(window=lv.TimeWindow("t", 3.0), diagonal=True),
    "directed": dict(directed=True),
    "self_connections": dict(window=lv.TimeWindow("t", 3.0)),
    "misses": dict(window=lv.TimeWindow("t", 3.0), misses=True, directed=True),
}
KINDS = {"variance": dict(), "two groups": dict(by="condition", groups=("A", "B")),
         "three groups": dict(by="condition", n_dims=3)}


@pytest.fixture(scope="module", params=list(LAYOUTS))
def layout_case(request):
    options = dict(LAYOUTS[request.param])
    table = request.param if request.param in ("self_connections", "misses") else "connections"
    return networks(coded_lines(2), **options), table


@pytest.mark.parametrize("kind", list(KINDS))
def test_nodes_are_the_least_squares_solution_of_the_centroid_equations(layout_case, kind):
    nets, table = layout_case
    projection = lv.project(nets, table=table, **KINDS[kind])
    frame = getattr(nets, table)
    shares, some = centroid_equations(frame, list(nets.codes))
    points = projection.points.to_numpy()
    expected, *_ = np.linalg.lstsq(shares[some], points[some], rcond=None)
    nodes = projection.nodes
    assert list(nodes.index) == list(nets.codes)
    assert list(nodes.columns) == list(projection.points.columns)
    np.testing.assert_allclose(nodes.to_numpy(), expected, atol=1e-10)
    centroids = projection.centroids
    assert centroids.index.equals(projection.points.index)
    np.testing.assert_allclose(centroids.to_numpy()[some], shares[some] @ expected, atol=1e-10)
    assert centroids.to_numpy()[~some].size == 0 or np.isnan(centroids.to_numpy()[~some]).all()
    fit = projection.fit
    assert list(fit.columns) == ["pearson", "spearman"]
    assert list(fit.index) == list(projection.points.columns)
    for dim in fit.index:
        x, y = centroids.loc[some, dim], projection.points.loc[some, dim]
        assert fit.loc[dim, "pearson"] == pytest.approx(stats.pearsonr(x, y).statistic,
                                                        abs=1e-12)
        assert fit.loc[dim, "spearman"] == pytest.approx(stats.spearmanr(x, y).statistic,
                                                         abs=1e-12)


def test_nodes_take_the_minimum_norm_solution_and_leave_out_zero_units():
    # A code no line holds gives the equations a free node: the minimum-norm solution puts it
    # at 0. A unit without a connection has no centroid and takes no part.
    data = coded_lines(3, silent="Joke")
    quiet = data.iloc[:4].assign(speaker="quiet", team="t99", **{code: 0 for code in CODES})
    nets = networks(pd.concat([data, quiet], ignore_index=True))
    with pytest.warns(UserWarning, match="all-zero vector"):
        projection = lv.project(nets)
    shares, some = centroid_equations(nets.connections, list(nets.codes))
    assert not some[list(nets.connections.index).index("quiet")]
    points = projection.points.to_numpy()
    np.testing.assert_allclose(projection.nodes.to_numpy(),
                               np.linalg.pinv(shares[some]) @ points[some], atol=1e-10)
    np.testing.assert_array_equal(projection.nodes.loc["Joke"], 0.0)
    assert projection.centroids.loc["quiet"].isna().all()
    assert projection.centroids.drop(index="quiet").notna().all().all()


def test_nodes_of_a_table_that_is_not_of_code_pairs_or_of_negative_values_are_refused(study):
    counts = lv.project(study, table="code_counts")
    for attribute in ("nodes", "centroids", "fit"):
        with pytest.raises(lv.InputError, match="table 'code_counts', whose columns are not "
                                                "edges between codes; nodes exist for"):
            getattr(counts, attribute)
    negative = copy.copy(study)
    negative.connections = study.connections - 0.5
    projection = lv.project(negative, normalize=None)
    with pytest.raises(ValueError, match=r"column '.*' holds -0.5, a negative value; a "
                                         "centroid is a mean weighted"):
        projection.nodes


# ---------------------------------------------------------------------------------------------
# Three or more groups
# ---------------------------------------------------------------------------------------------


def test_k_group_axes_are_the_singular_vectors_of_the_centred_group_means(study):
    projection = lv.project(study, by="condition", n_dims=4)
    assert projection.groups == ("A", "B", "C") and projection.kind == "groups"
    x = study.connections.to_numpy()
    x = x / np.linalg.norm(x, axis=1, keepdims=True)
    condition = study.attributes["condition"].to_numpy()
    means = np.vstack([x[condition == g].mean(0) for g in "ABC"])
    _, s, vt = np.linalg.svd(means - means.mean(0))
    loadings = projection.loadings.to_numpy()
    for k in range(2):
        np.testing.assert_allclose(loadings[:, k], sign_rule(vt[k]), atol=1e-10)
    # The further dims: the singular vectors of the data with the group axes removed.
    centred = x - x.mean(0)
    rest = centred - centred @ loadings[:, :2] @ loadings[:, :2].T
    _, _, vt_rest = np.linalg.svd(rest)
    for k in range(2):
        np.testing.assert_allclose(loadings[:, 2 + k], sign_rule(vt_rest[k]), atol=1e-10)
    np.testing.assert_allclose(loadings.T @ loadings, np.eye(4), atol=1e-12)
    np.testing.assert_allclose(projection.points.to_numpy(), centred @ loadings, atol=1e-12)
    # The group means differ on dims 1 and 2 only.
    spread = projection.points.groupby(condition).mean()
    assert (spread[["dim3", "dim4"]].abs().max() < 1e-12).all()


def test_k_groups_default_to_k_minus_1_dims_and_keep_named_groups_in_their_order():
    nets = networks(coded_lines(4, conditions="ABCD", teams=12))
    assert list(lv.project(nets, by="condition").points.columns) == ["dim1", "dim2", "dim3"]
    named = lv.project(nets, by="condition", groups=("C", "A", "D"))
    assert named.groups == ("C", "A", "D")
    assert list(named.points.columns) == ["dim1", "dim2"]
    with pytest.raises(lv.InputError, match="n_dims 2: 4 groups have 3 dimensions between "
                                            "their means, so expected at least 3"):
        lv.project(nets, by="condition", n_dims=2)
    # Two groups keep dim1 from b's mean to a's.
    two = lv.project(nets, by="condition", groups=("B", "A"))
    assert two.groups == ("B", "A")
    means = two.points.groupby(nets.attributes["condition"]).mean()
    assert means.loc["B", "dim1"] > means.loc["A", "dim1"]


def test_collinear_group_means_are_refused():
    # Group C's speakers are copies of A's and B's: its mean lies between theirs.
    data = coded_lines(5, conditions="AB", teams=6)
    copies = data.assign(team="copy-" + data["team"], speaker="copy-" + data["speaker"],
                         condition="C")
    nets = networks(pd.concat([data, copies], ignore_index=True))
    with pytest.raises(lv.InputError, match=r"the means of the groups 'A', 'B', 'C' span 1 "
                                            r"dimension\(s\), fewer than the 2 that 3 groups "
                                            "need"):
        lv.project(nets, by="condition")


# ---------------------------------------------------------------------------------------------
# Axes of one's own
# ---------------------------------------------------------------------------------------------


def test_given_loadings_project_like_fitted_ones_in_any_row_order(study):
    fitted = lv.project(study, n_dims=3)
    angle = 0.3
    turn = np.array([[np.cos(angle), -np.sin(angle)], [np.sin(angle), np.cos(angle)]])
    rotated = pd.DataFrame(fitted.loadings.to_numpy()[:, :2] @ turn,
                           index=fitted.loadings.index, columns=["r1", "r2"])
    mine = lv.project(study, loadings=rotated.iloc[::-1])
    assert mine.kind == "loadings" and mine.groups is None
    assert list(mine.loadings.index) == list(study.connections.columns)
    np.testing.assert_allclose(mine.points.to_numpy(),
                               fitted.points.to_numpy()[:, :2] @ turn, atol=1e-12)
    pd.testing.assert_series_equal(mine.center, fitted.center)
    # Nodes fit points linearly: rotated points, rotated nodes.
    np.testing.assert_allclose(mine.nodes.to_numpy(), fitted.nodes.to_numpy()[:, :2] @ turn,
                               atol=1e-10)
    tests = lv.compare(mine, by="condition", groups=("A", "B"), cluster="team")
    assert list(tests.index) == ["r1", "r2"]


@pytest.mark.parametrize("change, message", [
    (lambda f: f * 2, "must be orthonormal .*column 'dim1' has length 2"),
    (lambda f: f.assign(dim2=f["dim1"]), "must be orthonormal .*columns 'dim1' and 'dim2' "
                                         "have dot product 1"),
    (lambda f: f.iloc[1:], "missing 'Question & Idea'"),
    (lambda f: f.rename(index={"Question & Idea": "nope"}), "not columns of the table: 'nope'"),
    (lambda f: f.iloc[:, :0], "no columns"),
])
def test_given_loadings_are_checked(study, change, message):
    loadings = lv.project(study).loadings
    with pytest.raises(lv.InputError, match=message):
        lv.project(study, loadings=change(loadings))


def test_loadings_with_by_or_another_number_of_dims_are_refused(study):
    loadings = lv.project(study).loadings
    with pytest.raises(lv.InputError, match="loadings are given with by"):
        lv.project(study, loadings=loadings, by="condition")
    with pytest.raises(lv.InputError, match="n_dims 3: the loadings have 2 dims"):
        lv.project(study, loadings=loadings, n_dims=3)
