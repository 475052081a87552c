"""Some of the units (``select``) and networks that grow over time (``cumulative``), against
the tables they come from: rows taken by label, and a group-wise cumulative sum by pandas."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

import liborvek as lv
from liborvek._base.schema import SUM_TABLES

CODES = ["A", "B", "C"]


@pytest.fixture(scope="module")
def sessions():
    rng = np.random.default_rng(7)
    rows = []
    for session in (1, 2, 3, 10):  # 10 after 9 as a number, before 2 as text
        for speaker in ("ann", "bob", "cy"):
            if session == 2 and speaker == "bob":
                continue  # bob misses a session: he has no row there, and his total carries on
            for line in range(6):
                rows.append({"session": session, "speaker": speaker, "t": float(line),
                             "team": "red" if speaker == "cy" else "blue"})
    data = pd.DataFrame(rows)
    data[CODES] = (rng.random((len(data), 3)) < 0.5) * rng.random((len(data), 3)).round(2)
    return data


@pytest.fixture(scope="module")
def nets(sessions):
    return lv.unit_networks(sessions, codes=CODES, units=["speaker", "session"],
                            conversations="session", window=lv.TimeWindow("t", 2.5),
                            weight="product", keep="team")


def tables(nets):
    return {t.name: getattr(nets, t.name) for t in SUM_TABLES
            if getattr(nets, t.name) is not None}


def group_cumsum(frame, rank):
    """Per speaker, its rows in level order added one at a time (np.cumsum adds in order;
    pandas' groupby cumsum compensates, and so differs in the last bit)."""
    out = frame.copy()
    steps = frame.index.get_level_values("session").map(rank).to_numpy()
    speakers = frame.index.get_level_values("speaker")
    for speaker in speakers.unique():
        rows = np.flatnonzero(speakers == speaker)
        rows = rows[np.argsort(steps[rows], kind="stable")]
        out.iloc[rows] = np.cumsum(frame.to_numpy()[rows], axis=0)
    return out


@pytest.mark.parametrize("order", [None, [10, 3, 1, 2]])
def test_cumulative_is_a_cumulative_sum_per_unit_in_level_order(nets, order):
    grown = nets.cumulative("session", order=order)
    rank = {level: k for k, level in enumerate(order or sorted([1, 2, 3, 10]))}
    for name, frame in {**tables(nets), "code_counts": nets.code_counts,
                        "n_lines": nets.n_lines.to_frame()}.items():
        got = grown.n_lines.to_frame() if name == "n_lines" else getattr(grown, name)
        pd.testing.assert_frame_equal(got, group_cumsum(frame, rank), check_exact=True)
    assert grown.connections.index.equals(nets.connections.index)  # bob has no session 2
    pd.testing.assert_frame_equal(grown.attributes, nets.attributes)
    assert grown.settings["cumulative"] == {"over": "session",
                                            "order": order or [1, 2, 3, 10]}


def test_the_last_cumulative_row_is_the_network_of_every_session(sessions, nets):
    """Sessions are conversations here, and a unit's network is its conversations' sums added
    in sorted order: so a speaker's last cumulative row is, bit for bit, that speaker's
    network over all the sessions."""
    whole = lv.unit_networks(sessions, codes=CODES, units="speaker", conversations="session",
                             window=lv.TimeWindow("t", 2.5), weight="product")
    last = nets.cumulative("session").connections.xs(10, level="session")
    pd.testing.assert_frame_equal(last, whole.connections, check_exact=True)


def test_cumulative_networks_have_no_lines_and_write_without_them(nets, tmp_path):
    grown = nets.cumulative("session")
    with pytest.raises(lv.InputError, match="no table of lines; cumulative networks"):
        grown.line_connections
    grown.to_parquet(tmp_path / "grown")
    back = lv.read_networks(tmp_path / "grown")
    pd.testing.assert_frame_equal(back.connections, grown.connections)
    assert not (tmp_path / "grown" / "line_connections.parquet").exists()


def test_cumulative_levels_sort_as_text_or_by_order(sessions, nets):
    text = lv.unit_networks(sessions.assign(session=sessions["session"].astype(str)),
                            codes=CODES, units=["speaker", "session"], conversations="session",
                            window=lv.TimeWindow("t", 2.5))
    assert text.cumulative("session").settings["cumulative"]["order"] == ["1", "10", "2", "3"]
    with pytest.raises(lv.InputError, match=r"order does not name the level\(s\) 10"):
        nets.cumulative("session", order=[1, 2, 3])
    with pytest.raises(lv.InputError, match="order names 1 more than once"):
        nets.cumulative("session", order=[1, 1, 2, 3, 10])
    with pytest.raises(KeyError, match="over 'week' is not a level of the unit keys "
                                       "\\('speaker', 'session'\\)"):
        nets.cumulative("week")


@pytest.mark.parametrize("how", ["labels", "mask", "series"])
def test_select_keeps_the_chosen_units_in_the_networks_order(nets, how):
    index = nets.connections.index
    wanted = [("cy", 3), ("ann", 1), ("bob", 10)]
    chosen = {"labels": wanted,
              "mask": [unit in wanted for unit in index],
              "series": pd.Series([unit in wanted for unit in index], index=index)}[how]
    part = nets.select(chosen)
    expected = index[index.isin(wanted)]
    assert list(part.connections.index) == list(expected) == sorted(wanted)
    for name, frame in {**tables(nets), "code_counts": nets.code_counts,
                        "attributes": nets.attributes}.items():
        pd.testing.assert_frame_equal(getattr(part, name), frame.loc[expected])
    pd.testing.assert_series_equal(part.n_lines, nets.n_lines.loc[expected])
    lines = nets.line_connections
    keys = pd.MultiIndex.from_frame(lines[["speaker", "session"]])
    pd.testing.assert_frame_equal(part.line_connections, lines[keys.isin(wanted)])


def test_select_names_what_it_refuses(nets):
    with pytest.raises(KeyError, match="no unit"):
        nets.select([("zed", 1)])
    with pytest.raises(lv.InputError, match="2 booleans for 11 units"):
        nets.select([True, False])
    with pytest.raises(TypeError, match="give \\['ann'\\] for one unit"):
        nets.select("ann")
