"""Pictures in the projected space, read back from their artists: codes at their nodes, a
network over the points, other points beside them, cluster intervals, trajectories, and
graphs that carry the positions."""

from __future__ import annotations

import networkx as nx
import numpy as np
import pandas as pd
import pytest
from matplotlib.text import Text
from scipy import stats

import liborvek as lv
from liborvek.analysis.drawing import radii_of
from liborvek.analysis.plot import THINNEST, WIDEST

CODES = ["A", "B", "C", "D"]


def nodes_by_lstsq(projection):
    """Node positions by least squares on their own equations: each unit's centroid (the mean
    of its pairs' midpoints weighted by its values) against its point."""
    values = projection._values
    labels = list(projection.loadings.index)
    weights = np.zeros((len(values), len(CODES)))
    for column, label in enumerate(labels):
        first, second = label.replace(" -> ", " & ").split(" & ")
        weights[:, CODES.index(first)] += values[:, column] / 2
        weights[:, CODES.index(second)] += values[:, column] / 2
    some = values.any(axis=1)
    weights = weights[some] / values[some].sum(axis=1, keepdims=True)
    solved = np.linalg.lstsq(weights, projection.points.to_numpy()[some], rcond=None)[0]
    return pd.DataFrame(solved, index=CODES, columns=projection.points.columns)


def placed(projection):
    """The projection with its nodes (fitted here until projections fit their own)."""
    if not hasattr(type(projection), "nodes"):
        projection.nodes = nodes_by_lstsq(projection)
    return projection


@pytest.fixture(scope="module")
def study():
    rng = np.random.default_rng(28)
    rows = []
    for group in range(6):
        for session in (1, 2, 3):
            for line in range(24):
                rows.append({"group": f"G{group}", "arm": "treated" if group % 2 else "control",
                             "speaker": f"S{group}-{rng.integers(2)}", "session": session,
                             "t": float(line)})
    data = pd.DataFrame(rows)
    data[CODES] = (rng.random((len(data), 4)) < 0.4).astype(int)
    treated = (data["arm"] == "treated").to_numpy()
    data.loc[treated, "A"] = 1
    nets = lv.unit_networks(data, codes=CODES, units=["speaker", "session"],
                            conversations=["group", "session"], window=lv.TimeWindow("t", 3.0),
                            directed=True, keep=["arm", "group"])
    return nets, placed(lv.project(nets, by="arm"))


def children(ax, prefix):
    return {a.get_gid()[len(prefix):]: a for a in ax.get_children()
            if (a.get_gid() or "").startswith(prefix)}


def node_offsets(ax):
    return np.concatenate([c.get_offsets() for c in ax.collections
                           if c.get_gid() in ("nodes", "nodes (value 0)")])


@pytest.mark.parametrize("dims", [("dim1", "dim2"), ("dim3", "dim1")])
def test_codes_sit_at_their_nodes_and_edges_join_them(study, dims):
    nets, fitted = study
    fitted = placed(lv.project(nets, by="arm", n_dims=3)) if "dim3" in dims else fitted
    nodes = fitted.nodes[list(dims)]
    mean = nets.mean("arm").loc["treated"]
    figure = lv.plot_network(mean, layout=fitted, dims=dims, max_edges=None)
    ax = figure.axes[0]
    np.testing.assert_allclose(np.sort(node_offsets(ax), axis=0), np.sort(nodes.to_numpy(), axis=0))
    for code, label in children(ax, "label ").items():
        np.testing.assert_allclose(label.xy, nodes.loc[code])
    for pair, arrow in children(ax, "edge ").items():
        ground, response = pair.split(" -> ")
        if ground != response:
            np.testing.assert_allclose([arrow._posA_posB[0], arrow._posA_posB[1]],
                                       nodes.loc[[ground, response]].to_numpy())
    # A frame of positions is a layout too, and a dict keeps working.
    again = lv.plot_network(mean, layout=nodes.rename(columns=dict(zip(dims, ("x", "y")))),
                            dims=("x", "y"), max_edges=None)
    assert set(children(again.axes[0], "edge ")) == set(children(ax, "edge "))


@pytest.mark.parametrize("directed", [False, True])
def test_self_pairs_are_loops_at_their_node_in_colour_and_width(directed):
    labels = (["A -> A", "B -> A", "A -> B", "B -> B"] if directed
              else ["A & A", "A & B", "B & B"])
    values = pd.Series([0.5, 1.0, -0.25, 0.0] if directed else [0.5, 1.0, 0.0], index=labels)
    figure = lv.plot_network(values, layout={"A": (0, 0), "B": (3, 1)})
    ax = figure.axes[0]
    loop = children(ax, "edge ")["A -> A" if directed else "A & A"]
    assert loop.get_linewidth() == pytest.approx(THINNEST + (WIDEST - THINNEST) * 0.5)
    node = ax.transData.transform((0, 0))
    path = loop.get_path()
    path = loop.get_transform().transform(path.vertices[path.codes != path.CLOSEPOLY])
    radius = radii_of(np.array([300.0]))[0] * figure.dpi / 72
    distances = np.hypot(*(path - node).T)
    # The loop touches its node's rim and stays close beside it.
    assert distances.min() < 1.5 * radius and distances.max() < 4 * radius
    assert (type(loop.get_arrowstyle()).__name__ == "CurveFilledB") == directed  # a head
    assert "B -> B" not in children(ax, "edge ") and "B & B" not in children(ax, "edge ")
    assert "self-pair" not in " ".join(t.get_text() for t in ax.texts)


def test_labels_are_placed_outside_their_nodes():
    values = pd.Series([1.0, 2.0, 3.0], index=["A & B", "A & C", "B & C"])
    counts = pd.Series([10, 1, 5], index=["A", "B", "C"])
    figure = lv.plot_network(values, node_values=counts)
    ax = figure.axes[0]
    sizes = {}
    for collection in ax.collections:
        for xy, size in zip(collection.get_offsets(), collection.get_sizes()):
            sizes[tuple(np.round(xy, 9))] = size
    for code, label in children(ax, "label ").items():
        rim = radii_of(np.array([sizes[tuple(np.round(label.xy, 9))]]))[0]
        assert np.hypot(*label.xyann) > rim, code  # offset in points, beyond the rim


def test_points_and_a_network_share_one_axes_with_other_points_in_their_colour(study):
    nets, fitted = study
    difference = nets.mean("arm").loc["treated"] - nets.mean("arm").loc["control"]
    later = nets.select(nets.connections.index.get_level_values("session") == 3)
    other = fitted.transform(later)
    figure = lv.plot_points(fitted, network=difference, points={"session 3": other},
                            signs=("stronger in treated", "stronger in control"), max_edges=None)
    ax = figure.axes[0]
    np.testing.assert_allclose(children(ax, "other points ")["session 3"].get_offsets(),
                               other[["dim1", "dim2"]].to_numpy())
    colours = [tuple(a.get_facecolor()[0][:3]) for a in
               [*children(ax, "points ").values(), *children(ax, "other points ").values()]]
    assert len(set(colours)) == len(colours) == 3  # their own colour, not a group's
    assert set(children(ax, "mean ")) == {"treated", "control"}
    drawn = children(ax, "edge ")
    assert set(drawn) | set(children(ax, "hidden ")) == set(difference.index[difference != 0])
    assert set(children(ax, "label ")) == set(CODES)
    np.testing.assert_allclose(np.sort(node_offsets(ax), axis=0),
                               np.sort(fitted.nodes[["dim1", "dim2"]].to_numpy(), axis=0))
    titles = [child.get_title().get_text() for child in ax.get_children()
              if type(child).__name__ == "Legend"]
    assert "edges" in titles and any(t.startswith("squares: group means") for t in titles)
    keys = [t.get_text() for child in ax.get_children() if type(child).__name__ == "Legend"
            for t in child.get_texts()]
    assert "stronger in treated" in keys and "stronger in control" in keys
    with pytest.raises(KeyError, match="points 'other points' have no column 'dim2'"):
        lv.plot_points(fitted, points=other[["dim1"]])


def test_cluster_intervals_are_t_intervals_over_the_clusters_means(study):
    nets, fitted = study
    figure = lv.plot_points(fitted, cluster="group", ci=0.9)
    ax = figure.axes[0]
    points = fitted.points[["dim1", "dim2"]]
    for arm in ("treated", "control"):
        inside = (nets.attributes["arm"] == arm).to_numpy()
        means = points[inside].groupby(nets.attributes["group"][inside].to_numpy()).mean()
        assert len(means) == 3
        centre = means.mean().to_numpy()
        np.testing.assert_allclose(children(ax, "mean ")[arm].get_xydata()[0], centre,
                                   atol=1e-12)
        low, high = stats.t.interval(0.9, len(means) - 1, loc=centre,
                                     scale=stats.sem(means.to_numpy(), axis=0))
        bars = [a for a in ax.collections if a.get_gid() == f"ci {arm}"]
        segments = np.concatenate([np.asarray(bar.get_segments()) for bar in bars])
        horizontal = segments[np.isclose(segments[:, 0, 1], segments[:, 1, 1])][0]
        np.testing.assert_allclose(sorted(horizontal[:, 0]), [low[0], high[0]])
    # A group of one cluster has no interval, and the picture says so.
    one = nets.attributes["group"].where(nets.attributes["arm"] == "control", "all treated")
    lonely = lv.plot_points(fitted, cluster=one)
    assert not [a for a in lonely.axes[0].collections if a.get_gid() == "ci treated"]
    assert "treated: one cluster, no interval" in " ".join(
        t.get_text() for t in lonely.axes[0].texts if t.get_gid() == "note")


def test_the_comparison_takes_a_projection_layout_a_threshold_a_scale_and_axes(study):
    from matplotlib.figure import Figure

    nets, fitted = study
    means = nets.mean("arm")
    difference = means.loc["treated"] - means.loc["control"]
    figure = lv.plot_comparison(nets, by="arm", layout=fitted, threshold=0.02, scale=0.1,
                                max_edges=None)
    for k, panel in enumerate([means.loc["control"], means.loc["treated"], -difference]):
        drawn = children(figure.axes[k], "edge ")
        assert set(drawn) == set(panel.index[panel.abs() > 0.02])
        for label, artist in drawn.items():
            assert artist.get_linewidth() == pytest.approx(
                THINNEST + (WIDEST - THINNEST) * min(abs(panel[label]) / 0.1, 1))
    assert "normalised by length" in figure._suptitle.get_text()
    assert "normalize" not in figure._suptitle.get_text()
    own = Figure()
    ax = own.add_subplot()
    assert lv.plot_comparison(nets, by="arm", groups=("treated", "control"), ax=ax) is own
    assert ax.get_title() == "treated - control"
    np.testing.assert_allclose(np.sort(node_offsets(figure.axes[2]), axis=0),
                               np.sort(fitted.nodes[["dim1", "dim2"]].to_numpy(), axis=0))


def test_trajectories_follow_each_unit_through_its_levels(study):
    nets, _ = study
    grown = nets.cumulative("session")
    fitted = placed(lv.project(grown, by="arm"))
    figure = lv.plot_trajectories(fitted, "session", by="arm")
    ax = figure.axes[0]
    paths = children(ax, "path ")
    points = fitted.points[["dim1", "dim2"]]
    speakers = points.index.get_level_values("speaker").unique()
    assert set(paths) == set(speakers)
    for speaker in speakers:
        own = points.xs(speaker, level="speaker").sort_index()
        np.testing.assert_allclose(paths[speaker].get_xydata(), own.to_numpy())
        arrows = [a for a in ax.patches if a.get_gid() == f"direction {speaker}"]
        assert len(arrows) == len(own) - 1
    for arm in ("treated", "control"):
        inside = (grown.attributes["arm"] == arm).to_numpy()
        expected = points[inside].groupby(level="session").mean().to_numpy()
        np.testing.assert_allclose(children(ax, "mean path ")[arm].get_xydata(), expected)
    assert set(children(ax, "label ")) == set(CODES)
    with pytest.raises(lv.InputError, match="by 'group' changes along the path"):
        lv.plot_trajectories(fitted, "speaker", by="group")
    with pytest.raises(KeyError, match="over 'week' is not a level of the unit keys"):
        lv.plot_trajectories(fitted, "week")


def test_graphs_carry_each_codes_position_and_label_into_graphml(study, tmp_path):
    nets, fitted = study
    unit = nets.connections.index[0]
    graph = nets.to_networkx(unit, layout=fitted)
    for code in CODES:
        node = graph.nodes[code]
        assert node["label"] == code
        assert (node["x"], node["y"]) == tuple(fitted.nodes.loc[code, ["dim1", "dim2"]])
    difference = lv.to_networkx(nets.mean("arm").iloc[0], layout=fitted, dims=("dim2", "dim1"))
    assert difference.nodes["A"]["x"] == fitted.nodes.loc["A", "dim2"]
    nx.write_graphml(graph, tmp_path / "unit.graphml")
    back = nx.read_graphml(tmp_path / "unit.graphml")
    assert dict(back.nodes(data=True)) == dict(graph.nodes(data=True))


def test_every_name_is_drawn_as_written(study):
    """Dollar signs in names are text, not mathematics: no Text of any picture parses it."""
    values = pd.Series([1.0, -1.0, 0.5], index=["$x$ & B", "$x$ & C", "B & C"])
    nets, fitted = study
    renamed = nets.attributes.assign(arm=nets.attributes["arm"].map(
        {"treated": "$5 arm", "control": "a_b^c"}))
    pictures = [lv.plot_network(values, title="the $1 network"),
                lv.plot_points(fitted, by=renamed["arm"], labels=True),
                lv.plot_comparison(nets, by=renamed["arm"]),
                lv.plot_trajectories(placed(lv.project(nets.cumulative("session"))), "session",
                                     by=renamed["arm"])]
    for figure in pictures:
        texts = [t for t in figure.findobj(Text) if "$" in t.get_text()]
        assert texts
        assert not [t.get_text() for t in texts if t.get_parse_math()]
