"""The pictures, read back from their matplotlib artists: what is drawn, what is hidden and
said so, colours by sign, widths by |value| on one scale, intervals by the t distribution."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
from matplotlib.colors import to_rgba
from scipy import stats

import liborvek as lv
from liborvek.analysis.plot import NEGATIVE, POSITIVE, THINNEST, WIDEST

CODES = ["A", "B", "C", "D"]


def pairs(directed: bool, diagonal: bool) -> list[str]:
    p = len(CODES)
    if directed:
        return [f"{CODES[i]} -> {CODES[j]}" for j in range(p) for i in range(p)]
    return [f"{CODES[i]} & {CODES[j]}" for j in range(p) for i in range(j + diagonal)]


def artists(figure, prefix: str, axis: int = 0) -> dict[str, object]:
    found = {}
    for artist in figure.axes[axis].get_children():
        gid = artist.get_gid() or ""
        if gid.startswith(prefix):
            found[gid[len(prefix):]] = artist
    return found


def colour(artist) -> tuple[float, ...]:
    """An edge's colour without its transparency (lines and arrows keep it differently)."""
    value = artist.get_color() if hasattr(artist, "get_color") else artist.get_edgecolor()
    return tuple(np.round(to_rgba(value)[:3], 6))


def rgb(name: str) -> tuple[float, ...]:
    return tuple(np.round(to_rgba(name)[:3], 6))


def width(artist) -> float:
    return float(artist.get_linewidth())


def note(figure, axis: int = 0) -> str:
    return " ".join(text.get_text() for text in figure.axes[axis].texts
                    if text.get_gid() == "note")


@pytest.mark.parametrize("directed, diagonal", [(False, False), (False, True), (True, False)])
@pytest.mark.parametrize("threshold", [0.0, 0.25])
def test_drawn_and_hidden_edges_add_up_to_the_non_zero_pairs(directed, diagonal, threshold):
    labels = pairs(directed, diagonal)
    values = pd.Series(np.random.default_rng(1).choice([0.0, 0.1, -0.2, 0.3, -0.6],
                                                       len(labels)), index=labels)
    values.iloc[0] = 0.5  # "A -> A" or "A & A" (a self-pair) or "A & B"
    figure = lv.plot_network(values, threshold=threshold)
    drawn, hidden = artists(figure, "edge "), artists(figure, "hidden ")
    assert all(a.get_visible() for a in drawn.values())
    assert not any(a.get_visible() for a in hidden.values())
    nonzero = values[values != 0]
    assert len(drawn) + len(hidden) == len(nonzero)
    assert set(drawn) == {label for label in nonzero.index if abs(values[label]) > threshold}
    below = len(nonzero) - len(drawn)
    assert (f"{below} of {len(nonzero)} edges with |value| <= {threshold:g} not drawn"
            in note(figure)) == (below > 0)


def test_negative_edges_take_the_second_colour_and_the_legend_names_both():
    for directed in (False, True):
        labels = pairs(directed, False)
        values = pd.Series([0.4, -0.4, 0.2, -0.1] * (len(labels) // 4) + [0.3] * (len(labels) % 4),
                           index=labels)
        figure = lv.plot_network(values)
        for label, artist in artists(figure, "edge ").items():
            expected = POSITIVE if values[label] > 0 else NEGATIVE
            assert colour(artist) == rgb(expected), label
        legend = [text.get_text() for text in figure.axes[0].get_legend().get_texts()]
        assert legend[:2] == ["above 0", "below 0"]


def test_equal_values_at_one_scale_have_equal_widths_and_larger_ones_are_capped_and_noted():
    labels = pairs(False, False)  # A & B, A & C, B & C, A & D, B & D, C & D
    values = pd.Series([0.2, -0.2, 0.4, 0.8, 0.1, 0.2], index=labels)
    figure = lv.plot_network(values, scale=0.4)
    widths = {label: width(a) for label, a in artists(figure, "edge ").items()}
    assert widths["A & B"] == widths["A & C"] == widths["C & D"]  # 0.2, -0.2, 0.2
    assert widths["B & C"] == widths["A & D"] == WIDEST  # at the scale, and capped above it
    assert widths["B & D"] == pytest.approx(THINNEST + (WIDEST - THINNEST) * 0.25)
    assert "1 edge(s) above the scale 0.4 drawn at the widest" in note(figure)
    # Another picture at the same scale draws the same value at the same width.
    other = lv.plot_network(pd.Series([0.2, 0.05, 0.0, 0.0, 0.0, 0.0], index=labels), scale=0.4)
    assert width(artists(other, "edge ")["A & B"]) == widths["A & B"]
    keys = [text.get_text() for text in other.axes[0].get_legend().get_texts()]
    # Every edge is above 0: a colour would say nothing, so the key shows widths alone.
    assert keys == ["|value| 0.4", "|value| 0.2", "|value| 0.1"]
    # Without a scale the strongest edge drawn sets it.
    alone = lv.plot_network(values)
    assert width(artists(alone, "edge ")["A & D"]) == WIDEST
    assert width(artists(alone, "edge ")["B & C"]) == pytest.approx(
        THINNEST + (WIDEST - THINNEST) * 0.5)


def test_a_picture_of_many_edges_draws_the_strongest_and_counts_the_rest():
    codes = [f"c{k}" for k in range(12)]
    labels = [f"{codes[i]} & {codes[j]}" for j in range(12) for i in range(j)]
    values = pd.Series(np.random.default_rng(3).permutation(len(labels)) + 1.0, index=labels)
    values.iloc[:3] = -values.iloc[:3]
    figure = lv.plot_network(values)  # 66 edges, too many to read
    drawn = artists(figure, "edge ")
    strongest = values.abs().sort_values(ascending=False)
    assert set(drawn) == set(strongest.index[:40])
    assert len(artists(figure, "hidden ")) == 26
    assert (f"26 of 66 edges with |value| <= {strongest.iloc[40]:.3g} not drawn (at most 40 "
            "edges are drawn" in note(figure))
    # Pairs tied at the cap are hidden together: none drawn while its equal is not; and
    # when the strongest alone pass the cap, they are drawn rather than nothing.
    tied = values.abs().clip(upper=30.0)  # 37 at 30, then 29, 28, ...
    assert len(artists(lv.plot_network(tied, max_edges=38), "edge ")) == 38
    assert len(artists(lv.plot_network(tied, max_edges=30), "edge ")) == 37
    assert len(artists(lv.plot_network(values, max_edges=None), "edge ")) == 66
    with pytest.raises(lv.InputError, match="max_edges 0: expected a whole number of at least 1"):
        lv.plot_network(values, max_edges=0)


def test_a_shared_node_scale_gives_one_value_one_area_in_every_picture():
    values = pd.Series([1.0, 0.0, 0.0, 0.0, 0.0, 0.0], index=pairs(False, False))
    areas = []
    for counts in ([4, 2, 1, 8], [4, 1, 1, 1]):
        figure = lv.plot_network(values, node_values=pd.Series(counts, index=CODES),
                                 node_scale=5)
        nodes = {tuple(np.round(xy, 9)): size for xy, size in
                 zip(artists(figure, "nodes")[""].get_offsets(),
                     artists(figure, "nodes")[""].get_sizes())}
        areas.append(nodes[(0.0, 1.0)])  # A, at the top of the circle, holds 4 in both
        keys = [text.get_text() for child in figure.axes[0].get_children()
                if type(child).__name__ == "Legend" and child.get_title().get_text() ==
                "node value" for text in child.get_texts()]
        assert keys == ["5", "2.5", "1.25"]
    assert areas[0] == areas[1] == pytest.approx(60.0 + (900.0 - 60.0) * 4 / 5)
    assert "1 node(s) above the node scale 5 drawn at the largest" in note(figure := lv.plot_network(
        values, node_values=pd.Series([4, 2, 1, 8], index=CODES), node_scale=5))


def test_keys_only_for_what_the_picture_holds():
    values = pd.Series([0.0] * 6, index=pairs(False, False))
    figure = lv.plot_network(values, scale=1.0)  # nothing drawn, no node values
    assert not [c for c in figure.axes[0].get_children() if type(c).__name__ == "Legend"]
    assert "no edge: every pair is 0" in note(figure)


def test_node_areas_follow_node_values_and_a_zero_is_hollow():
    values = pd.Series([1.0, 0.5, 0.0, 0.0, 0.0, 0.0], index=pairs(False, False))
    counts = pd.Series([4, 2, 1, 0], index=CODES)
    figure = lv.plot_network(values, node_values=counts)
    nodes = {a.get_gid(): a for a in figure.axes[0].collections}
    sizes = nodes["nodes"].get_sizes()
    assert len(sizes) == 3 and len(nodes["nodes (value 0)"].get_offsets()) == 1
    # Areas: the smallest plus a share of the range, proportional to the value.
    np.testing.assert_allclose((sizes - 60.0) / (900.0 - 60.0), [1, 0.5, 0.25])
    assert "hollow" in note(figure)
    legend_titles = [child.get_title().get_text() for child in figure.axes[0].get_children()
                     if child.__class__.__name__ == "Legend"]
    assert legend_titles == ["edges", "node value"]


def test_the_layout_is_a_circle_in_code_order_or_the_positions_given():
    values = pd.Series([1.0, 0.5, 0.25, 0.0, 0.0, 0.0], index=pairs(False, False))
    circle = lv.plot_network(values)
    ab = artists(circle, "edge ")["A & B"].get_xydata()
    np.testing.assert_allclose(ab, [[0, 1], [1, 0]], atol=1e-12)  # A on top, B clockwise
    layout = {"A": (0.0, 0.0), "B": (2.0, 0.0), "C": (2.0, 3.0), "D": (-1.0, 1.0), "E": (9, 9)}
    placed = lv.plot_network(values, layout=layout)
    np.testing.assert_allclose(artists(placed, "edge ")["B & C"].get_xydata(), [[2, 0], [2, 3]])
    with pytest.raises(KeyError, match="layout has no position for the code\\(s\\) 'D'"):
        lv.plot_network(values, layout={"A": (0, 0), "B": (1, 0), "C": (0, 1)})


def test_networks_plot_is_plot_network_of_the_units_row():
    data = pd.DataFrame({"g": ["x"] * 6, "s": ["a", "b", "a", "b", "a", "b"],
                         "t": np.arange(6.0), "A": [1, 0, 1, 1, 0, 1], "B": [0, 1, 1, 0, 1, 0],
                         "C": [1, 0, 0, 0, 0, 1], "D": [0, 0, 0, 0, 0, 0]})
    nets = lv.unit_networks(data, codes=CODES, units="s", conversations="g",
                            window=lv.TimeWindow("t", 2.0), directed=True)
    figure = nets.plot("b", threshold=0.5)
    direct = lv.plot_network(nets.connections.loc["b"], threshold=0.5,
                             node_values=nets.code_counts.loc["b"])
    assert set(artists(figure, "edge ")) == set(artists(direct, "edge "))
    assert set(artists(figure, "hidden ")) == set(artists(direct, "hidden "))
    assert "arrows point from the ground code" in note(figure)
    assert "b: 3 lines" in figure.axes[0].get_title()
    with pytest.raises(KeyError, match="no unit 'zed'"):
        nets.plot("zed")


@pytest.fixture(scope="module")
def projection():
    rng = np.random.default_rng(4)
    rows = []
    for g in range(8):
        for line in range(30):
            rows.append({"group": g, "arm": "treated" if g % 2 else "control",
                         "speaker": f"{g}-{rng.integers(3)}", "t": float(line)})
    data = pd.DataFrame(rows)
    data[CODES] = (rng.random((len(data), 4)) < 0.4).astype(int)
    treated = (data["arm"] == "treated").to_numpy()
    data.loc[treated, "A"] = np.maximum(data.loc[treated, "A"],
                                        (rng.random(treated.sum()) < 0.3).astype(int))
    nets = lv.unit_networks(data, codes=CODES, units="speaker", conversations="group",
                            window=lv.Stanza(2), keep=["arm"])
    return nets, lv.project(nets, by="arm", groups=("treated", "control"))


def test_group_means_carry_t_intervals_on_both_axes(projection):
    nets, fitted = projection
    figure = lv.plot_points(fitted, ci=0.9, labels=True)
    ax = figure.axes[0]
    for group in ("treated", "control"):
        inside = (nets.attributes["arm"] == group).to_numpy()
        points = fitted.points.to_numpy()[inside]
        centre = points.mean(axis=0)
        mean_marker = artists(figure, "mean ")[group]
        np.testing.assert_allclose(mean_marker.get_xydata()[0], centre)
        low, high = stats.t.interval(0.9, len(points) - 1, loc=centre,
                                     scale=stats.sem(points, axis=0))
        bars = [a for a in ax.collections if a.get_gid() == f"ci {group}"]
        segments = np.concatenate([np.asarray(bar.get_segments()) for bar in bars])
        horizontal = segments[np.isclose(segments[:, 0, 1], segments[:, 1, 1])][0]
        vertical = segments[np.isclose(segments[:, 0, 0], segments[:, 1, 0])][0]
        np.testing.assert_allclose(sorted(horizontal[:, 0]), [low[0], high[0]])
        np.testing.assert_allclose(sorted(vertical[:, 1]), [low[1], high[1]])
        assert len(artists(figure, "points ")[group].get_offsets()) == inside.sum()
    share = fitted.explained["dim1"]
    assert ax.get_xlabel() == f"dim1: control -> treated ({share:.1%} of the variance)"
    assert f"({fitted.explained['dim2']:.1%} of the variance)" in ax.get_ylabel()
    named = {text.get_text() for text in ax.texts}
    assert set(fitted.points.index) <= named
    # Without groups: one group of every unit.
    alone = lv.plot_points(lv.project(nets), dims=("dim2", "dim1"))
    assert list(artists(alone, "points ")) == ["units"]


def test_the_comparison_draws_both_means_and_their_difference_on_one_scale(projection):
    nets, _ = projection
    figure = lv.plot_comparison(nets, by="arm", groups=("treated", "control"))
    assert len(figure.axes) == 3
    means = nets.mean("arm")
    panels = [means.loc["treated"], means.loc["control"],
              means.loc["treated"] - means.loc["control"]]
    scale = max(np.abs(panel).max() for panel in panels)
    for k, panel in enumerate(panels):
        for label, artist in artists(figure, "edge ", axis=k).items():
            assert width(artist) == pytest.approx(
                THINNEST + (WIDEST - THINNEST) * abs(panel[label]) / scale)
            expected = POSITIVE if panel[label] > 0 else NEGATIVE
            assert colour(artist) == rgb(expected)
    keys = [text.get_text() for text in figure.axes[2].get_legend().get_texts()]
    assert keys[:2] == ["stronger in treated", "stronger in control"]
    assert [ax.get_title() for ax in figure.axes] == [
        "treated: mean of 12 units", "control: mean of 12 units", "treated - control"]


PLOT_ERRORS = {
    "mixed labels": (lambda: lv.plot_network(pd.Series([1.0, 1.0], index=["A & B", "A -> B"])),
                     ValueError, "pair label 'A & B' is undirected among directed labels"),
    "not a pair": (lambda: lv.plot_network(pd.Series([1.0], index=["A and B"])),
                   ValueError, "pair label 'A and B' does not name two codes joined by ' & '"),
    "a pair twice": (lambda: lv.plot_network(pd.Series([1.0, 2.0], index=["A & B", "B & A"])),
                     ValueError, "name one pair more than once: 'A & B', 'B & A'"),
    "negative threshold": (lambda: lv.plot_network(pd.Series([1.0], index=["A & B"]),
                                                   threshold=-1),
                           ValueError, "threshold -1: expected a number of at least 0"),
    "zero scale": (lambda: lv.plot_network(pd.Series([1.0], index=["A & B"]), scale=0),
                   ValueError, "scale 0: expected a number above 0"),
    "not finite": (lambda: lv.plot_network(pd.Series([np.nan], index=["A & B"])),
                   ValueError, "the value of 'A & B' is not a finite number"),
    "node values off": (lambda: lv.plot_network(pd.Series([1.0], index=["A & B"]),
                                                node_values=pd.Series([1, 2], index=["A", "C"])),
                        ValueError, "pair label 'A & B' is not a pair of the codes 'A', 'C'"),
    "node values short": (lambda: lv.plot_network(pd.Series([1.0], index=["A & B"]),
                                                  node_values=pd.Series([1], index=["A"])),
                          ValueError, "is not a pair of the codes 'A'"),
    "layout without the dims": (
        lambda: lv.plot_network(pd.Series([1.0], index=["A & B"]), dims=("dim1", "dim3"),
                                layout=pd.DataFrame({"dim1": [0.0, 1.0], "dim2": [1.0, 0.0]},
                                                    index=["A", "B"])),
        KeyError, "dims: no dimension 'dim3'; the layout has 'dim1', 'dim2'"),
}


@pytest.mark.parametrize("case", PLOT_ERRORS)
def test_plot_network_names_what_it_refuses(case):
    call, error, message = PLOT_ERRORS[case]
    with pytest.raises(error, match=message):
        call()


def test_plot_points_names_what_it_refuses(projection):
    _, fitted = projection
    with pytest.raises(KeyError, match="dims: no dimension 'dim3'; the projection has "
                                       "'dim1', 'dim2'"):
        lv.plot_points(fitted, dims=("dim1", "dim3"))
    with pytest.raises(ValueError, match="ci 1.5: expected a number between 0 and 1"):
        lv.plot_points(fitted, ci=1.5)


def test_names_that_read_as_maths_are_drawn_as_written():
    """matplotlib reads text between two "$" as maths: a unit named $\\foo$ would end the
    drawing, "paid $5 and $6" come out in italics and a code $\\sqrt{B}$ as a root."""
    from io import BytesIO

    from matplotlib.text import Text

    rng = np.random.default_rng(4)
    n = 80
    codes = ["A", r"$\sqrt{B}$", "C"]
    data = pd.DataFrame({"g": np.repeat(["g1", "g2", "g3", "g4"], n // 4),
                         "s": np.resize([r"$\foo$", "paid $5 and $6", "x", "y"], n),
                         **{code: rng.integers(0, 2, n) for code in codes}})
    data["arm"] = np.where(data["g"].isin(["g1", "g2"]), "$a", "b$")
    nets = lv.unit_networks(data, codes=codes, units=["g", "s"], conversations="g",
                            window=lv.Stanza(3), keep="arm")
    projection = lv.project(nets, by="arm")
    figures = [nets.plot(("g1", r"$\foo$")), nets.plot(("g2", "paid $5 and $6")),
               lv.plot_points(projection, labels=True),
               lv.plot_comparison(nets, by="arm", groups=("$a", "b$"))]
    for figure in figures:
        figure.savefig(BytesIO(), format="png")  # drawn, not refused by the maths parser
        texts = [t for t in figure.findobj(Text) if "$" in t.get_text()]
        assert texts and all(not t.get_parse_math() for t in texts)
    drawn = {t.get_text() for figure in figures for t in figure.findobj(Text)}
    assert {r"$\sqrt{B}$", "g g1, s $\\foo$: 5 lines\nbinary weights, code pairs",
            "g2, paid $5 and $6", "$a (n = 8)", "stronger in b$"} <= drawn
