"""The lines behind a connection, against windows rebuilt by hand from each window's
definition (every line of a conversation tested one at a time, never the library's own
shortcuts), and the response values against the job's own table of lines."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

import liborvek as lv
from reference import UNBOUNDED

CODES = ["A", "B", "C"]


@pytest.fixture(scope="module")
def talk():
    rng = np.random.default_rng(28)
    n = 40
    data = pd.DataFrame({
        "group": np.repeat(["g2", "g1"], n // 2),  # sorted conversations differ from table order
        "speaker": rng.choice(["ann", "bob", "cy"], n),
        "t": np.round(rng.random(n) * 12, 0),  # ties within a conversation
        "kind": rng.choice(["ask", "tell"], n),
        "said": [f"line {k}" for k in range(n)],
        "counts": rng.random(n) < 0.85,
    })
    data["when"] = pd.Timestamp("2026-01-01") + pd.to_timedelta(data["t"], unit="s")
    data[CODES] = (rng.random((n, 3)) < 0.45) * rng.integers(1, 3, (n, 3))
    data.index = [f"r{k}" for k in rng.permutation(n)]
    return data


def halve_after_two(distances):
    """A decay that leaves out lines more than two back (their weight is 0)."""
    return np.where(distances <= 2, 0.5 ** distances, 0.0)


FACTOR = lv.FactorWindow("t", ("kind",), {"ask": 2.0, "tell": 0.5}, {"ask": 3.0, "tell": 6.0},
                         from_response=("kind",))
FACTOR_GROUND = lv.FactorWindow("t", ("kind",), {"ask": 1.5, "tell": 0.0}, 4.0)
# The speaker's weight read from the response line, the kind's from the ground line.
FACTORS = lv.FactorWindow(
    "t", ("kind", "speaker"), {("ask", "ann"): 2.0, ("tell", "bob"): 0.25, ("ask", "cy"): 0.0},
    {("tell", "ann"): 5.0, ("ask", "bob"): 1.0}, from_response=("speaker",), default=(1.0, 3.0))
# (window, directed, diagonal, weight)
JOBS = {
    "stanza": (lv.Stanza(3), False, False, "binary"),
    "stanza forward": (lv.Stanza(3, forward=2), False, False, "product"),
    "stanza unbounded": (lv.Stanza(UNBOUNDED, forward=UNBOUNDED), False, False, "binary"),
    "stanza directed": (lv.Stanza(4), True, False, "product"),
    "time": (lv.TimeWindow("t", 3.0, 0.5), False, True, "product"),
    "time datetime": (lv.TimeWindow("when", "3s"), True, False, "product"),
    "factor from the response": (FACTOR, True, False, "product"),
    "factor from the ground": (FACTOR_GROUND, False, True, "product"),
    "two factors": (FACTORS, False, False, "product"),
    "half-life": (lv.Decay(lv.HalfLife(2.0)), False, False, "product"),
    "decay to zero": (lv.Decay(halve_after_two), True, False, "product"),
}


def networks(talk, name):
    window, directed, diagonal, weight = JOBS[name]
    return lv.unit_networks(talk, codes=CODES, units="speaker", conversations="group",
                            window=window, directed=directed, diagonal=diagonal, weight=weight,
                            responses="counts")


def window_lines(window, conversation, i):
    """Response line i's ground lines and their weights, by the window's definition: each
    earlier (or, for a stanza with forward, later) line of the conversation tested alone.
    For the stanza, every line of the window; which of them join is decided by the pair."""
    m = len(conversation)
    if isinstance(window, lv.Stanza):
        start = 0 if window.lines == UNBOUNDED else max(i - window.lines + 1, 0)
        end = m - 1 if window.forward == UNBOUNDED else min(i + window.forward, m - 1)
        return {k: 1.0 for k in range(start, end + 1) if k != i}
    found = {}
    for k in range(i):
        if isinstance(window, lv.Decay):
            weight = float(window.fn(np.array([float(i - k)]))[0])
            within = True
        else:
            column = conversation[window.time]
            if isinstance(window, lv.TimeWindow):
                length, weight = window.window, window.ground_weight
            else:
                levels = tuple(conversation[f].iloc[i if f in window.from_response else k]
                               for f in window.factors)
                length, weight = (setting.get(levels, fallback) if isinstance(setting, dict)
                                  else setting for setting, fallback in
                                  zip((window.window, window.ground_weight),
                                      (window.default or (None, None))[::-1]))
            if isinstance(length, str):
                length = pd.Timedelta(length)
            within = column.iloc[k] + length > column.iloc[i]
        if within and weight != 0:
            found[k] = weight
    return found


def joins(window, directed, conversation, i, k, a, b):
    """Whether line k joins response line i in the pair (a, b)."""
    holds = lambda line, code: conversation[code].iloc[line] != 0
    if directed:
        return holds(k, a) and holds(i, b)
    if isinstance(window, lv.Stanza):
        # Pairs of lines (k, l) of the window that count for line i: those with line i, and
        # those with one line on either side of it.
        start, end = min(window_lines(window, conversation, i).keys() | {i}), \
            max(window_lines(window, conversation, i).keys() | {i})
        return any((holds(k, a) and holds(l, b)) or (holds(k, b) and holds(l, a))
                   for l in range(start, end + 1)
                   if l == i or (k < i < l) or (l < i < k))
    return (holds(k, a) and holds(i, b)) or (holds(k, b) and holds(i, a))


def by_hand(talk, name, unit, pair, context):
    """The evidence rows, (response label, row label, role, weight), in order."""
    window, directed, *_ = JOBS[name]
    a, b = pair.split(" -> " if directed else " & ")
    nets = networks(talk, name)
    values = nets.line_connections[pair]
    ordered = talk.assign(position=np.arange(len(talk))).sort_values(
        ["group", window.time if hasattr(window, "time") else "position", "position"],
        kind="stable")
    rows = []
    for _, conversation in ordered.groupby("group", sort=True):
        for i in range(len(conversation)):
            label = conversation.index[i]
            line = conversation.iloc[i]
            if line["speaker"] != unit or not line["counts"] or values.loc[label] == 0:
                continue
            grounds = {k: w for k, w in window_lines(window, conversation, i).items()
                       if joins(window, directed, conversation, i, k, a, b)}
            before = [k for k in range(max(i - context, 0), i) if k not in grounds]
            for k in sorted([*grounds, i, *before]):
                role = "ground" if k in grounds else "response" if k == i else "context"
                rows.append((label, conversation.index[k], role, grounds.get(k, np.nan)))
    return rows


@pytest.mark.parametrize("name", JOBS)
def test_evidence_is_each_windows_own_lines_that_join_the_pair(talk, name):
    window, directed, diagonal, _ = JOBS[name]
    nets = networks(talk, name)
    pairs = ["A -> B", "C -> A", "B -> B"] if directed else ["A & B", "B & C"]
    if diagonal:
        pairs.append("A & A")
    checked = 0
    for unit in nets.connections.index:
        for pair in pairs:
            for context in (0, 2):
                found = nets.evidence(unit, pair, talk, context=context)
                expected = by_hand(talk, name, unit, pair, context)
                got = list(zip(found["response"], found.index, found["role"], found["weight"]))
                assert [row[:3] for row in got] == [row[:3] for row in expected], (unit, pair)
                np.testing.assert_allclose([row[3] for row in got],
                                           [row[3] for row in expected], rtol=1e-15)
                checked += (found["role"] == "ground").sum()
            # The data's own columns come after the evidence's, so that the text is there.
            assert list(found.columns) == ["response", "role", "weight", "value", *talk.columns]
            pd.testing.assert_frame_equal(found[list(talk.columns)], talk.loc[found.index])
    assert checked > 0


@pytest.mark.parametrize("name", JOBS)
def test_response_values_are_the_jobs_and_add_up_from_the_grounds(talk, name):
    """Each response line's value is its value in the table of lines; with product weights
    it is also the sum over its ground lines of weight x ground code x response code, plus
    the line's own pair (weighted as the window weighs the line itself), which ties the
    grounds and their weights to the engine's numbers."""
    window, directed, diagonal, weight = JOBS[name]
    nets = networks(talk, name)
    lines = nets.line_connections
    pairs = ["A -> B", "B -> B"] if directed else ["A & B", *(["C & C"] if diagonal else [])]
    for unit in nets.connections.index:
        mine = lines[lines["speaker"] == unit]
        for pair in pairs:
            found = nets.evidence(unit, pair, talk)
            responses = found[found["role"] == "response"]
            expected = mine[pair][mine[pair] != 0]
            assert list(responses.index) == list(expected.index)
            assert responses["value"].tolist() == expected.tolist()  # bit for bit
            if weight != "product" or isinstance(window, lv.Stanza) and not directed:
                continue
            a, b = pair.split(" -> " if directed else " & ")
            for label, group in found.groupby("response", sort=False):
                line = talk.loc[label]
                grounds = group[group["role"] == "ground"]
                total = (grounds["weight"] * grounds[a] * line[b]).sum()
                if not directed and a != b:
                    total += (grounds["weight"] * grounds[b] * line[a]).sum()
                if a != b:
                    own = (1.0 if isinstance(window, (lv.Decay, lv.Stanza)) else
                           window.ground_weight if isinstance(window, lv.TimeWindow) else
                           window.ground_weight.get(tuple(line[list(window.factors)]),
                                                    (window.default or (None,))[0]))
                    total += own * line[a] * line[b] * (0.5 if directed else 1.0)
                assert group.loc[group["role"] == "response", "value"].iloc[0] == \
                    pytest.approx(total, rel=1e-12)


def test_a_ground_line_of_several_responses_is_listed_for_each(talk):
    nets = networks(talk, "stanza unbounded")
    found = nets.evidence("bob", "A & B", talk)
    grounds = found[found["role"] == "ground"]
    repeated = grounds.index[grounds.index.duplicated()]
    assert len(repeated)
    for label in repeated:
        assert grounds.loc[[label], "response"].is_unique  # once for each response


def test_networks_read_back_rebuild_their_window(talk, tmp_path):
    for name in ("factor from the response", "half-life", "time datetime"):
        nets = networks(talk, name)
        nets.to_parquet(tmp_path / name)
        back = lv.read_networks(tmp_path / name)
        pair = "A -> B" if nets.directed else "A & B"
        pd.testing.assert_frame_equal(back.evidence("ann", pair, talk, context=1),
                                      nets.evidence("ann", pair, talk, context=1))
    # A selection keeps the window and its units' lines.
    chosen = networks(talk, "stanza").select(["cy"])
    pd.testing.assert_frame_equal(chosen.evidence("cy", "A & B", talk),
                                  networks(talk, "stanza").evidence("cy", "A & B", talk))


def test_evidence_refuses_what_it_cannot_rebuild_or_match(talk, tmp_path):
    nets = networks(talk, "decay to zero")
    nets.to_parquet(tmp_path / "decay")
    with pytest.raises(lv.InputError, match="Decay of the function 'halve_after_two'.*cannot "
                                            "hold"):
        lv.read_networks(tmp_path / "decay").evidence("ann", "A -> B", talk)
    nets = networks(talk, "time")
    with pytest.raises(lv.InputError, match="data has 39 rows, but the networks came from a "
                                            "table of 40 lines"):
        nets.evidence("ann", "A & B", talk.iloc[1:])
    relabelled = talk.set_axis([f"x{k}" for k in range(len(talk))])
    with pytest.raises(lv.InputError, match="data is not the table these networks came from"):
        nets.evidence("ann", "A & B", relabelled)
    recoded = talk.assign(A=talk["B"], B=talk["A"])
    with pytest.raises(lv.InputError, match="the codes of unit 'ann'"):
        nets.evidence("ann", "A & B", recoded)
    with pytest.raises(KeyError, match="pair 'A -> B' is not a pair of these networks"):
        nets.evidence("ann", "A -> B", talk)
    with pytest.raises(lv.InputError, match="data has a column named 'role'"):
        nets.evidence("ann", "A & B", talk.assign(role="teacher"))
    with pytest.raises(KeyError, match="no unit 'zed'"):
        nets.evidence("zed", "A & B", talk)
    with pytest.raises(lv.InputError, match="no table of lines"):
        networks(talk, "time").cumulative("speaker").evidence("ann", "A & B", talk)
