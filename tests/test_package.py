"""The liborvek package against _liborvek called directly.

The reference below is written the long way, as a researcher would with _liborvek alone: per
conversation, sort its lines, build the arrays and the tensor by hand, call the engine once per
unit, then add the conversations up in sorted order. The table is small but has what goes
wrong: units spread over conversations, lines in shuffled table order, ties in time, lines that
are ground only, counts above 1, and string row labels.
"""

from __future__ import annotations

import math
import os
import pickle
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest

import _liborvek as lo
from reference import sequential_sum
import liborvek as lv
import liborvek.compute.work as work

CODES = ["A", "B", "C", "D"]
ROLES = ["chair", "member"]
PHASES = ["early", "late"]


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(21)
    n = 48
    data = pd.DataFrame({
        "group": rng.choice(["g1", "g2"], n),
        "session": rng.integers(1, 3, n),
        "speaker": rng.choice(["ann", "bob", "cy"], n),
        "minute": rng.integers(0, 12, n).astype(float),  # ties
        "said": rng.random(n) < 0.8,  # False: ground only
    })
    data["role"] = np.where(data["speaker"] == "ann", "chair", "member")
    data["phase"] = np.where(data["minute"] < 6, "early", "late")
    counts = rng.integers(0, 2, (n, len(CODES))) * rng.integers(1, 3, (n, len(CODES)))
    data[CODES] = counts.astype(float)
    data.index = [f"r{k}" for k in rng.permutation(n)]
    return data


FACTOR_WEIGHTS = {("chair", "early"): 2.0, ("chair", "late"): 1.0, ("member", "early"): 0.5,
                  ("member", "late"): 1.5}
FACTOR_WINDOWS = {("chair", "early"): 3.0, ("member", "late"): 5.0}


# "binary" counts a pair once per line whatever its weight, so its windows weigh lines 0 or 1.
BINARY_FACTOR_WEIGHTS = {("chair", "early"): 1.0, ("chair", "late"): 0.0,
                         ("member", "early"): 1.0, ("member", "late"): 1.0}


def factor_window(weights=FACTOR_WEIGHTS):
    # Phase is read from the response line; the window falls back to the default where the
    # dict leaves a combination out.
    return lv.FactorWindow("minute", ("role", "phase"), weights, FACTOR_WINDOWS,
                           from_response=("phase",), default=(1.0, 4.0))


def half(distances):
    return 0.5 ** distances


def within_two(distances):
    return (distances <= 2).astype(float)


WINDOWS = {
    "stanza": lambda binary: lv.Stanza(3),
    "stanza forward": lambda binary: lv.Stanza(2, forward=1),
    "time": lambda binary: lv.TimeWindow("minute", 4.0, ground_weight=1.0 if binary else 1.5),
    "factor": lambda binary: factor_window(BINARY_FACTOR_WEIGHTS if binary else FACTOR_WEIGHTS),
    "decay": lambda binary: lv.Decay(within_two if binary else half),
}


def tensor_of(window, part):
    weights = window.ground_weight
    """The tensor inputs, built by hand: factor levels numbered in sorted order."""
    if isinstance(window, lv.TimeWindow):
        return np.array([window.ground_weight, window.window]), [2], [], np.zeros((len(part), 0), np.int32)
    dims = [len(ROLES), len(PHASES), 2]
    tensor = np.zeros(8)
    for i, role in enumerate(ROLES):
        for j, phase in enumerate(PHASES):
            tensor[lo.flat_index([i, j, 0], dims)] = weights[(role, phase)]
            tensor[lo.flat_index([i, j, 1], dims)] = FACTOR_WINDOWS.get((role, phase), 4.0)
    lookup = np.column_stack([part["role"].map(ROLES.index), part["phase"].map(PHASES.index)])
    return tensor, dims, [1], lookup.astype(np.int32)


def clamp(rows):
    return lo.weight_rows(rows, False, "binary")


def reference(data, window, weight, directed, diagonal, units=("group", "speaker"),
              conversations=("group", "session")):
    """Per unit key, per table: the unit's networks from _liborvek, conversation by conversation."""
    p = len(CODES)
    totals = {}
    order = "minute" if isinstance(window, (lv.TimeWindow, lv.FactorWindow)) else None
    for _, part in data.groupby(list(conversations), sort=True):
        part = part.assign(position=range(len(part)))
        part = part.sort_values([order, "position"] if order else ["position"], kind="stable")
        codes = part[CODES].to_numpy(dtype=float)
        per_line = {}
        if isinstance(window, lv.Stanza):
            binary = weight == "binary"
            rows = lo.accumulate_stanza(codes, window.lines, window.forward, binary, directed)
            if weight in ("sqrt", "log1p"):
                rows = lo.weight_rows(rows, directed, weight)
        for key, unit in part.assign(line=range(len(part))).groupby(list(units), sort=True):
            lines = unit["line"][unit["said"]].tolist()
            if not lines:
                continue
            if isinstance(window, lv.Stanza):
                tables = {"connections": sequential_sum(rows[lines])}
            elif isinstance(window, lv.Decay):
                raw = lo.accumulate_unit_with_rows(
                    codes, lines, lambda u, g: window.fn((u - g).astype(float)), True)["row_networks"]
                if directed and weight == "binary":
                    raw = clamp(raw)
                tables = {"connections": lo.aggregate_row_connections(raw, p, directed, weight, diagonal),
                          "self_connections": lo.aggregate_self_connections(raw, p, directed, weight)}
            else:
                tensor, dims, receiver, lookup = tensor_of(window, part)
                result = lo.accumulate_unit_networks(
                    tensor, dims, [], receiver, [], lookup, lines, codes,
                    part["minute"].to_numpy(dtype=float), directed, weight, True, diagonal)
                tables = {"connections": result["connection_counts"],
                          "self_connections": result["self_connection_counts"],
                          "misses": result["miss_counts"], "self_misses": result["self_miss_counts"]}
                if directed and weight == "binary":
                    hits, misses = clamp(result["row_connection_counts"]), clamp(result["row_miss_counts"])
                    tables = {"connections": sequential_sum(hits),
                              "self_connections": sequential_sum(hits[:, :: p + 1]),
                              "misses": sequential_sum(misses),
                              "self_misses": sequential_sum(misses[:, :: p + 1])}
            for name, values in tables.items():
                totals.setdefault(key, {}).setdefault(name, []).append(values)
            per_line[key] = len(lines)
    return {key: {name: sequential_sum(parts) for name, parts in tables.items()}
            for key, tables in sorted(totals.items())}


CASES = [
    ("stanza", "binary", False, False),
    ("stanza", "product", True, False),
    ("stanza forward", "sqrt", False, False),
    ("time", "binary", False, False),
    ("time", "binary", True, False),
    ("time", "log1p", False, True),
    ("factor", "product", False, True),
    ("factor", "binary", True, False),
    ("decay", "binary", False, True),
    ("decay", "binary", True, False),
    ("decay", "sqrt", True, False),
]


@pytest.mark.parametrize("kind, weight, directed, diagonal", CASES)
def test_unit_networks_match_liborvek_called_unit_by_unit(table, kind, weight, directed, diagonal):
    window = WINDOWS[kind](weight == "binary")
    nets = lv.unit_networks(table, codes=CODES, units=["group", "speaker"],
                            conversations=["group", "session"], window=window, weight=weight,
                            directed=directed, diagonal=diagonal, responses="said")
    expected = reference(table, window, weight, directed, diagonal)
    assert list(nets.connections.index) == list(expected)
    assert nets.connections.index.names == ["group", "speaker"]
    for name in ("connections", "self_connections", "misses", "self_misses"):
        result = getattr(nets, name)
        if name not in next(iter(expected.values())):
            assert result is None
            continue
        want = np.array([tables[name] for tables in expected.values()])
        np.testing.assert_array_equal(result.to_numpy(), want, err_msg=name)
        assert result.dtypes.eq(np.float64).all()

    # Each response line's row, summed in the unit's order, gives the unit's network.
    lines = nets.line_connections
    said = table[table["said"]]
    assert sorted(lines.index) == sorted(said.index)
    assert (lines.loc[said.index, "speaker"] == said["speaker"]).all()
    assert (lines.loc[said.index, "session"] == said["session"]).all()
    summed = lines.groupby(["group", "speaker"], sort=True)[list(nets.connections.columns)].sum()
    np.testing.assert_allclose(summed.to_numpy(), nets.connections.to_numpy(), rtol=1e-12)
    np.testing.assert_array_equal(nets.n_lines, said.groupby(["group", "speaker"]).size())
    np.testing.assert_array_equal(nets.code_counts,
                                  (said[CODES] != 0).groupby([said["group"], said["speaker"]]).sum())


def test_column_labels_follow_the_library_layouts(table):
    def labels(**options):
        return list(lv.unit_networks(table, codes=["A", "B", "C"], units="speaker",
                                     conversations="group",
                                     window=lv.TimeWindow("minute", 2.0), **options).connections)

    assert labels() == ["A & B", "A & C", "B & C"]
    assert labels(diagonal=True) == ["A & A", "A & B", "B & B", "A & C", "B & C", "C & C"]
    assert labels(directed=True)[:4] == ["A -> A", "B -> A", "C -> A", "A -> B"]


def test_order_column_datetimes_and_table_order(table):
    """Datetimes become seconds since the conversation's first line; windows may be durations;
    without a time column the table order is the line order."""
    timed = table.assign(when=pd.Timestamp("2024-05-01 09:00") + pd.to_timedelta(table["minute"], "min"))
    in_minutes = lv.unit_networks(table, codes=CODES, units="speaker", conversations="group",
                                  window=lv.TimeWindow("minute", 2.5))
    for window in ("150s", pd.Timedelta(minutes=2.5), 150.0):
        in_time = lv.unit_networks(timed, codes=CODES, units="speaker", conversations="group",
                                   window=lv.TimeWindow("when", window))
        pd.testing.assert_frame_equal(in_time.connections, in_minutes.connections)
        pd.testing.assert_frame_equal(in_time.misses, in_minutes.misses)

    # A table already in order is computed without moving its rows, to the same result.
    ordered = timed.sort_values(["group", "when"], kind="stable")
    again = lv.unit_networks(ordered, codes=CODES, units="speaker", conversations="group",
                             window=lv.TimeWindow("when", "150s"))
    pd.testing.assert_frame_equal(again.connections, in_minutes.connections)
    pd.testing.assert_frame_equal(again.line_connections.sort_index(),
                                  in_time.line_connections.sort_index())

    # Stanza: the order column (default: table order) decides which lines are neighbours.
    stanza = dict(codes=CODES, units="speaker", conversations="group", window=lv.Stanza(2))
    by_minute = lv.unit_networks(table, order="minute", **stanza)
    resorted = table.sort_values("minute", kind="stable")
    pd.testing.assert_frame_equal(lv.unit_networks(resorted, **stanza).connections,
                                  by_minute.connections)
    assert not lv.unit_networks(table, **stanza).connections.equals(by_minute.connections)


# Every integer dtype of key and time columns, at values where arithmetic in the column's own
# type wraps: units -100 .. 100 (their offsets overflow int8), conversations -100 and 100, and
# in each conversation the times 5, 0, 1, out of order (their differences wrap when unsigned).
KEY_DTYPES = ["int8", "int16", "int32", "uint8", "uint16", "uint32", "uint64", "Int8", "Int16",
              "UInt8", "UInt32", "UInt64", "int8[pyarrow]", "uint16[pyarrow]", "uint64[pyarrow]",
              "Sparse[int64]"]


def key_table(dtype):
    signed = pd.api.types.pandas_dtype(dtype).kind == "i"
    shift = 0 if signed else 100
    data = pd.DataFrame({
        "talk": np.array([-100, -100, -100, 100, 100, 100]) + shift,
        "who": np.array([-100, 27, 82, 100, 82, 27]) + shift,
        "t": [5, 0, 1, 5, 0, 1],
        "A": [1.0, 1, 0, 1, 0, 1], "B": [0.0, 1, 1, 1, 1, 0], "C": [1.0, 0, 1, 0, 1, 1]})
    return data.astype({"talk": dtype, "who": dtype, "t": dtype})


@pytest.mark.parametrize("dtype", KEY_DTYPES)
def test_integer_keys_and_times_of_any_dtype_give_what_int64_gives(dtype):
    args = dict(codes=["A", "B", "C"], units="who", conversations="talk",
                window=lv.TimeWindow("t", 2.0))
    nets = lv.unit_networks(key_table(dtype), **args)
    want = lv.unit_networks(key_table(dtype).astype({"talk": "int64", "who": "int64", "t": "int64"}),
                            **args)
    assert len(want.connections) == 4
    for name in ("connections", "self_connections", "misses", "self_misses", "code_counts",
                 "n_lines", "line_connections"):
        got = pd.DataFrame(getattr(nets, name))
        got.index = got.index.astype("int64")  # unit labels in the key column's dtype
        pd.testing.assert_frame_equal(got, pd.DataFrame(getattr(want, name)), check_dtype=False,
                                      check_exact=True)


# Code columns of every dtype that holds numbers, pyarrow booleans as NumPy's.
CODE_DTYPES = ["bool", "boolean", "bool[pyarrow]", "int8", "uint8", "UInt16", "Float32",
               "float32[pyarrow]", "uint8[pyarrow]", "Sparse[float64]"]


@pytest.mark.parametrize("dtype", CODE_DTYPES)
def test_code_columns_of_any_dtype_of_numbers_give_what_float64_gives(dtype):
    args = dict(codes=["A", "B", "C"], units="who", conversations="talk",
                window=lv.TimeWindow("t", 2.0))
    data = key_table("int64")
    nets = lv.unit_networks(data.astype({code: dtype for code in args["codes"]}), **args)
    want = lv.unit_networks(data, **args)
    for name in ("connections", "self_connections", "misses", "code_counts", "line_connections"):
        pd.testing.assert_frame_equal(getattr(nets, name), getattr(want, name), check_exact=True)


def test_keep_attributes_units_without_responses_and_misses_off(table):
    data = table.assign(team=table["group"].map({"g1": "red", "g2": "blue"}))
    data.loc[data["speaker"] == "cy", "said"] = False
    nets = lv.unit_networks(data, codes=CODES, units=["group", "speaker"], conversations="group",
                            window=lv.TimeWindow("minute", 3.0), responses="said", keep="team",
                            misses=False)
    assert "cy" not in nets.connections.index.get_level_values("speaker")
    assert nets.attributes["team"].tolist() == [
        {"g1": "red", "g2": "blue"}[g] for g in nets.connections.index.get_level_values("group")]
    assert nets.misses is None and nets.self_misses is None
    assert nets.self_connections is not None


def test_empty_table_gives_empty_tables_with_the_right_columns(table):
    nets = lv.unit_networks(table.iloc[:0], codes=["A", "B", "C"], units=["group", "speaker"],
                            conversations="group", window=factor_window_abc())
    assert nets.connections.shape == (0, 3) and list(nets.connections) == ["A & B", "A & C", "B & C"]
    assert list(nets.connections.index.names) == ["group", "speaker"]
    assert nets.misses.shape == (0, 3) and nets.line_connections.empty


def factor_window_abc():
    return lv.FactorWindow("minute", "role", {"chair": 1.0, "member": 0.0}, 3.0)


def test_outputs_write_every_table_and_read_back(table, tmp_path):
    nets = lv.unit_networks(table, codes=CODES, units="speaker", conversations="group",
                            window=lv.TimeWindow("minute", 3.0))
    names = ["connections", "self_connections", "misses", "self_misses", "code_counts", "units",
             "line_connections"]
    written = nets.to_parquet(tmp_path / "pq")
    assert sorted(p.name for p in written) == sorted([f"{n}.parquet" for n in names] + ["settings.json"])
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path / "pq" / "connections.parquet"),
                                  nets.connections)
    nets.to_csv(tmp_path / "csv")
    back = pd.read_csv(tmp_path / "csv" / "line_connections.csv", index_col=0)
    np.testing.assert_array_equal(back[list(nets.connections)].to_numpy(),
                                  nets.line_connections[list(nets.connections)].to_numpy())
    settings = (tmp_path / "csv" / "settings.json").read_text()
    assert '"kind": "TimeWindow"' in settings and '"window": 3.0' in settings


def test_plot_draws_arrows_hollow_nodes_and_a_key(table):
    from matplotlib.patches import FancyArrowPatch

    data = table.assign(D=np.where(table["speaker"] == "bob", 0.0, table["D"]))
    nets = lv.unit_networks(data, codes=CODES, units="speaker", conversations="group",
                            window=lv.TimeWindow("minute", 3.0), directed=True)
    figure = nets.plot("bob", threshold=2.0)
    ax = figure.axes[0]
    arrows = [p for p in ax.patches if isinstance(p, FancyArrowPatch)]
    values = nets.connections.loc["bob"]
    # Arrows between two codes, and loops with an arrow head for the self-pairs ("A -> A").
    assert len(arrows) == sum(values > 2.0)
    assert {p.get_gid() for p in arrows} == {f"edge {label}" for label in values.index[values > 2.0]}
    hollow = ax.collections[1]  # codes bob never used: D
    assert len(hollow.get_offsets()) == 1
    notes = " ".join(t.get_text() for t in ax.texts)
    assert "hollow" in notes and "not drawn" in notes
    assert [t.get_text() for t in ax.get_legend().get_texts()]
    with pytest.raises(KeyError, match="no unit 'zed'"):
        nets.plot("zed")


# ---------------------------------------------------------------------------------------------
# Executors
# ---------------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def bigger():
    rng = np.random.default_rng(4)
    n = 600
    data = pd.DataFrame({"conversation": rng.integers(0, 12, n), "speaker": rng.integers(0, 5, n),
                         "t": np.sort(rng.integers(0, 200, n)).astype(float)})
    for code in CODES:
        data[code] = (rng.random(n) < 0.3) * rng.random(n)  # fractions: order of sums shows
    return data


def planned(monkeypatch, budget=None):
    """Records the tasks each job on threads is cut into; ``budget``: the carried sums it may
    hold (0: groups of units, never batches of conversations that carry units)."""
    seen = []
    plan_tasks = work.plan_tasks

    def recording(*args):
        seen.append(plan_tasks(*args))
        return seen[-1]
    monkeypatch.setattr(work, "plan_tasks", recording)
    if budget is not None:
        monkeypatch.setattr("liborvek.compute.job._carried_budget", lambda *_: budget)
    return seen


@pytest.mark.parametrize("window", [lv.TimeWindow("t", 7.0), lv.Stanza(4), lv.Decay(lv.HalfLife(3.0))],
                         ids=["time", "stanza", "decay"])
def test_executors_give_identical_bits(bigger, window, monkeypatch):
    args = dict(codes=CODES, units="speaker", conversations="conversation", window=window,
                weight="sqrt")
    base = lv.unit_networks(bigger, **args)
    others = [lv.unit_networks(bigger, executor="threads", **args)]
    with monkeypatch.context() as small:  # units' sums folded across many batches and chunks
        small.setattr("liborvek.compute.job.LINES_PER_BATCH", 50)
        small.setattr(work, "CHUNK_LINES", 50)
        small.setattr(work, "CHUNK_BYTES", 50 * 8 * len(CODES))
        others.append(lv.unit_networks(bigger, **args))
        for budget in (0, 2**62):
            seen = planned(small, budget)
            with ThreadPoolExecutor(5) as pool:
                others.append(lv.unit_networks(bigger, executor=pool, **args))
            if isinstance(window, lv.TimeWindow):  # the engine's windows: both ways of cutting
                tasks = seen[0]
                if budget:  # batches of conversations, later ones carrying units
                    assert len(tasks) > 5 and all(t.u1 - t.u0 == 5 for t in tasks)
                else:  # groups of units, each over every conversation, reading shared chunks
                    assert len(tasks) > 1 and all(t.c0 == 0 and t.c1 == 12 for t in tasks)
                    assert [t.u0 for t in tasks[1:]] == [t.u1 for t in tasks[:-1]]
    with ThreadPoolExecutor(5) as pool:  # five batches of conversations
        others.append(lv.unit_networks(bigger, executor=pool, **args))
    with ProcessPoolExecutor(2) as pool:
        others.append(lv.unit_networks(bigger, executor=pool, **args))
    for other in others:
        for name in ("connections", "self_connections", "misses", "self_misses", "line_connections",
                     "code_counts", "n_lines"):
            mine, theirs = getattr(base, name), getattr(other, name)
            if mine is None:
                assert theirs is None
            else:
                pd.testing.assert_frame_equal(pd.DataFrame(mine), pd.DataFrame(theirs), check_exact=True)
        assert other.settings == base.settings


def test_counts_folded_apart_give_the_sequential_bits(bigger, monkeypatch):
    # Under "binary" tasks fold into totals of their own, added up at the end. Speaker 0 never
    # says D, written -0.0, so that its sums of "X -> D" are -0: only a sum of -0 lines is, and
    # adding in the zeros of a part that never had the unit would make it +0. It speaks in the
    # first conversations only, and no task hands its totals on to the next: most parts lack it.
    data = bigger[(bigger["speaker"] != 0) | (bigger["conversation"] < 3)].copy()
    data.loc[data["speaker"] == 0, "D"] = -0.0
    args = dict(codes=CODES, units="speaker", conversations="conversation",
                window=lv.TimeWindow("t", 7.0), directed=True)
    base = lv.unit_networks(data, **args)
    assert np.signbit(base.connections.to_numpy()).any()
    monkeypatch.setattr(work, "CHUNK_LINES", 50)
    monkeypatch.setattr(work, "_carried_bytes", lambda *_: 2**63)  # no batch may carry units
    monkeypatch.setattr(work.ApartTotals, "put", lambda *_: None)
    seen = planned(monkeypatch, 2**62)
    with ThreadPoolExecutor(5) as pool:
        got = lv.unit_networks(data, executor=pool, **args)
    tasks = seen[0]
    assert len(tasks) > 5 and all(t.apart for t in tasks)
    for name in ("connections", "self_connections", "misses", "self_misses", "code_counts",
                 "n_lines"):
        mine, theirs = pd.DataFrame(getattr(base, name)), pd.DataFrame(getattr(got, name))
        pd.testing.assert_frame_equal(theirs, mine, check_exact=True)
        assert (np.signbit(theirs.to_numpy()) == np.signbit(mine.to_numpy())).all()
    assert got.settings == base.settings


def _pieces_table(order: str) -> pd.DataFrame:
    """Speakers who first speak late in the table, so that a piece of rows lacks them; two
    string factors. "sorted" is in line order already; "boundary" is too, but for the two rows
    on either side of the first cut of 5 pieces of 16 rows or more (rows 119 and 120 of 600):
    each piece is in order, the table is not."""
    rng = np.random.default_rng(8)
    n = 600
    data = pd.DataFrame({"conversation": np.repeat(np.arange(12), n // 12),
                         "speaker": np.where(np.arange(n) < 400, rng.integers(0, 4, n),
                                             rng.integers(0, 9, n)),
                         "role": rng.choice(["lead", "member"], n),
                         "phase": rng.choice(["open", "close", "decide"], n),
                         "t": np.tile(np.arange(n // 12, dtype=float), 12),
                         "said": rng.random(n) < 0.8})
    for code in CODES:
        data[code] = (rng.random(n) < 0.3) * rng.random(n)
    if order == "boundary":  # rows 100 .. 149: conversation 2, times 0 .. 49
        data.loc[119, "t"], data.loc[120, "t"] = 20.5, 19.5
    elif order == "shuffled":
        data = data.sample(frac=1.0, random_state=3)
    return data


@pytest.mark.parametrize("codes", [np.float64, np.int8])
@pytest.mark.parametrize("responses", [None, "said"])
@pytest.mark.parametrize("order", ["sorted", "boundary", "shuffled"])
def test_checks_and_order_on_a_pool_give_what_they_give_on_one_thread(order, responses, codes,
                                                                   monkeypatch):
    # Chunks of a few conversations: a table in line order reads them as slices of its rows.
    from liborvek.compute.batches import arrange
    from liborvek.compute.checks import check_table
    from liborvek.compute.job import prepare

    data = _pieces_table(order)
    data = data.assign(**{c: (data[c] * 9).round().astype(codes) for c in CODES})
    monkeypatch.setattr(work, "CHUNK_LINES", 120)
    monkeypatch.setattr(work, "CHUNK_BYTES", 120 * 8 * len(CODES))
    roles, phases = ("lead", "member"), ("open", "close", "decide")
    window = lv.FactorWindow("t", ("role", "phase"),
                             {(r, p): 1.0 + i + 2 * j for i, r in enumerate(roles)
                              for j, p in enumerate(phases)},
                             {(r, p): 2.0 + i + j for i, r in enumerate(roles)
                              for j, p in enumerate(phases)}, from_response=("phase",))
    args = dict(codes=CODES, units=["conversation", "speaker"], conversations="conversation",
                window=window, responses=responses, weight="sqrt")
    plan = prepare(data, **args).plan
    whole_plan, snapshot = check_table(data, plan)
    whole = arrange(snapshot, whole_plan)
    base = lv.unit_networks(data, **args)
    monkeypatch.setattr("liborvek.compute.pool.PIECE_ROWS", 16)
    with ThreadPoolExecutor(5) as pool:
        piece_plan, pieces_snapshot = check_table(data, plan, executor=pool)
        in_pieces = arrange(pieces_snapshot, piece_plan, pool)
        got = lv.unit_networks(data, executor=pool, **args)
    assert piece_plan.levels == whole_plan.levels
    for column in plan.factors:
        assert pieces_snapshot.factors[column][0] == snapshot.factors[column][0]
        np.testing.assert_array_equal(pieces_snapshot.factors[column][1],
                                      snapshot.factors[column][1])
    assert in_pieces.n_units == whole.n_units
    for name in ("rows", "starts", "units", "first_line", "first_conversation", "n_lines"):
        np.testing.assert_array_equal(getattr(in_pieces, name), getattr(whole, name), err_msg=name)
    assert whole.in_table_order == (order == "sorted")
    for name in ("connections", "self_connections", "misses", "self_misses", "code_counts",
                 "n_lines"):
        pd.testing.assert_frame_equal(pd.DataFrame(getattr(got, name)),
                                      pd.DataFrame(getattr(base, name)), check_exact=True)


@pytest.mark.parametrize("keys", [
    ["b", "b", "a", "a", "c", "c"],
    [0.0, -0.0, 1.5, 1.5, 2.0, 2.0],  # -0.0 and 0.0: one conversation
    pd.to_datetime(["2020-01-02", "2020-01-02", "2020-01-01", "2020-01-01", "2020-01-03",
                    "2020-01-03"]).tz_localize("Europe/Paris"),
    pd.Categorical(["y", "y", "x", "x", "z", "z"], categories=["z", "y", "x", "w"]),
    [True, True, False, False, True, True],
], ids=["str", "float", "datetime", "categorical", "bool"])
def test_a_table_in_conversation_order_is_grouped_as_a_shuffled_one(keys):
    # Lines of a table sorted by its one conversation column are grouped where the key
    # changes; the same lines shuffled are numbered and sorted. Both give the same networks.
    rows = pd.DataFrame({"conversation": pd.Series(keys), "speaker": [0, 1, 0, 1, 1, 0],
                         "t": 0.0, "A": [1, 1, 0, 1, 1, 1],
                         "B": [1, 0, 1, 1, 0, 1], "C": [0, 1, 1, 0, 1, 1], "D": [1, 1, 1, 0, 0, 1]})
    rows = pd.concat([rows] * 3, ignore_index=True)
    rows["t"] = np.arange(len(rows), dtype=float)  # no ties, which table position would break
    args = dict(codes=CODES, units="speaker", conversations="conversation",
                window=lv.TimeWindow("t", 5.0), weight="product")
    ordered = rows.sort_values(["conversation", "t"], kind="stable")
    shuffled = ordered.sample(frac=1.0, random_state=1)
    got, expected = lv.unit_networks(ordered, **args), lv.unit_networks(shuffled, **args)
    for name in ("connections", "misses", "code_counts", "n_lines"):
        pd.testing.assert_frame_equal(pd.DataFrame(getattr(got, name)),
                                      pd.DataFrame(getattr(expected, name)), check_exact=True)
    assert got.settings["unit_conversation_pairs"] == expected.settings["unit_conversation_pairs"]


@pytest.mark.parametrize("executor", [None, "threads", "processes"])
def test_code_columns_of_a_narrow_dtype_give_the_float_results(bigger, executor):
    # Kept in their own dtype and made float64 a chunk at a time (or where a batch is
    # computed), whole numbers give exactly what the same numbers as float64 give.
    narrow = bigger.assign(**{c: (bigger[c] * 9).round().astype(np.int8) for c in CODES})
    wide = narrow.astype({c: np.float64 for c in CODES})
    args = dict(codes=CODES, units="speaker", conversations="conversation",
                window=lv.TimeWindow("t", 7.0), weight="product")
    expected = lv.unit_networks(wide, **args)
    if executor == "processes":
        with ProcessPoolExecutor(2) as pool:
            got = lv.unit_networks(narrow, executor=pool, **args)
    else:
        got = lv.unit_networks(narrow, executor=executor, **args)
    for name in ("connections", "self_connections", "misses", "self_misses", "line_connections",
                 "code_counts"):
        pd.testing.assert_frame_equal(getattr(got, name), getattr(expected, name),
                                      check_exact=True)


def test_threads_start_one_thread_per_core_this_process_may_use(bigger, monkeypatch):
    started = []

    class Recorded(ThreadPoolExecutor):
        def __init__(self, max_workers):
            started.append(max_workers)
            super().__init__(max_workers)
    monkeypatch.setattr("liborvek.compute.job.ThreadPoolExecutor", Recorded)
    if hasattr(os, "process_cpu_count"):
        monkeypatch.setattr(os, "process_cpu_count", lambda: 3)
    else:
        monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0, 4, 6})
    monkeypatch.setattr(os, "cpu_count", lambda: 64)
    lv.unit_networks(bigger, codes=CODES, units="speaker", conversations="conversation",
                     window=lv.TimeWindow("t", 7.0), executor="threads")
    assert started == [3]


def test_process_executor_refuses_a_decay_function_that_does_not_pickle(bigger):
    with ProcessPoolExecutor(1) as pool, pytest.raises(TypeError, match="Decay fn .* cannot be pickled"):
        lv.unit_networks(bigger, codes=CODES, units="speaker", conversations="conversation",
                         window=lv.Decay(lambda d: 0.5 ** d), executor=pool)


def test_table_errors_pickle_with_their_context():
    error = lv.TableError("column 'A': NaN at row 3", "A", 3, ("g1", 2))
    again = pickle.loads(pickle.dumps(error))
    assert (str(again), again.column, again.row, again.conversation) == (
        str(error), "A", 3, ("g1", 2))


# ---------------------------------------------------------------------------------------------
# Bad input
# ---------------------------------------------------------------------------------------------


def _set(column, label, value):
    def change(data):
        data = data.copy()
        if data[column].dtype != object and not isinstance(value, float):
            data[column] = data[column].astype(object)
        data.loc[label, column] = value
        return data
    return change


BAD = [
    # (change of the table, arguments, error, message fragments)
    (None, {"units": "person"}, ValueError, ["no column 'person' (units)", "the columns are", "'group'"]),
    (_set("B", "r5", "x"), {}, ValueError, ["code column 'B' is not numeric", "row 'r5'", "'x'"]),
    (_set("C", "r7", math.nan), {}, ValueError, ["column 'C'", "NaN", "row 'r7'"]),
    (_set("C", "r7", math.inf), {}, ValueError, ["column 'C'", "inf", "row 'r7'"]),
    (_set("speaker", "r9", None), {}, ValueError, ["column 'speaker'", "missing", "row 'r9'"]),
    (_set("session", "r2", "two"), {}, ValueError, ["column 'session'", "mixed types", "row 'r2'"]),
    (_set("minute", "r4", math.nan), {}, ValueError, ["column 'minute'", "NaN", "row 'r4'"]),
    (_set("role", "r1", None), {"window": factor_window(), "weight": "product"}, ValueError,
     ["column 'role'", "row 'r1'"]),
    (_set("said", "r3", 1), {"responses": "said"}, ValueError,
     ["responses column 'said' must be boolean", "row 'r3'"]),
    (None, {"keep": "minute"}, ValueError, ["column 'minute'", "constant per unit"]),
    (None, {"codes": ["A", "A"]}, ValueError, ["codes names a column twice"]),
    (lambda d: d.rename(columns={"A": "A & B"}), {"codes": ["A & B", "C"]}, ValueError, ["contains ' & '"]),
    (None, {"codes": "A"}, ValueError, ["single string"]),
    (None, {"codes": ["A", "speaker"]}, ValueError, ["'speaker' is a code"]),
    (None, {"window": lv.Stanza(2), "misses": True}, ValueError, ["misses=True", "Stanza"]),
    (None, {"window": lv.Decay(half), "misses": True}, ValueError, ["misses=True", "Decay"]),
    (None, {"window": lv.Stanza(2), "diagonal": True}, ValueError, ["diagonal=True", "Stanza"]),
    (None, {"window": lv.Stanza(2, forward=1), "directed": True}, ValueError, ["forward"]),
    (None, {"window": lv.TimeWindow("minute", "30s")}, ValueError, ["is a duration", "'minute'"]),
    (None, {"window": lv.FactorWindow("minute", ("role", "phase"), FACTOR_WEIGHTS, FACTOR_WINDOWS),
            "weight": "product"},
     ValueError, ["window does not cover the levels ('chair', 'late')", "default="]),
    (None, {"window": lv.FactorWindow("minute", "role", {"boss": 1.0}, 3.0, default=(1.0, 3.0))},
     ValueError, ["entry for 'boss'", "factor 'role' has no level 'boss'"]),
    (None, {"weight": "mean"}, ValueError, ["weight must be one of"]),
    (None, {"directed": 1}, TypeError, ["directed must be True or False"]),
    (None, {"executor": "gpu"}, TypeError, ["executor must be"]),
    (lambda d: d[CODES].to_numpy(), {}, TypeError, ["data must be a pandas or Dask DataFrame"]),
]


@pytest.mark.parametrize("change, arguments, error, fragments", BAD,
                         ids=[f"bad{k}" for k in range(len(BAD))])
def test_bad_input_is_refused_with_where_it_is(table, change, arguments, error, fragments):
    data = change(table) if change else table
    args = dict(codes=["A", "B", "C"], units="speaker", conversations=["group", "session"],
                window=lv.TimeWindow("minute", 3.0))
    with pytest.raises(error) as raised:
        lv.unit_networks(data, **{**args, **arguments})
    for fragment in fragments:
        assert fragment in str(raised.value)


@pytest.mark.parametrize("make, fragment", [
    (lambda: lv.Stanza(0), "Stanza lines must be an int from 1"),
    (lambda: lv.Stanza(2, forward=-1), "Stanza forward"),
    (lambda: lv.TimeWindow("t", -1.0), "TimeWindow window must be 0 or more"),
    (lambda: lv.TimeWindow("t", "soon"), "is not a number or a duration"),
    (lambda: lv.TimeWindow("t", 3.0, ground_weight=math.nan), "ground_weight must be a finite"),
    (lambda: lv.FactorWindow("t", "f", {("a", "b"): 1.0}, 3.0), "has 2 level(s)"),
    (lambda: lv.FactorWindow("t", "f", 1.0, 3.0, from_response="g"), "not one of the factors"),
    (lambda: lv.Decay(3), "Decay fn must be callable"),
    (lambda: lv.HalfLife(0), "greater than 0"),
])
def test_bad_windows_fail_where_they_are_made(make, fragment):
    with pytest.raises(ValueError) as raised:
        make()
    assert fragment in str(raised.value)


@pytest.mark.parametrize("way", ["sequential", "batches", "groups"])
def test_progress_counts_every_line_once(bigger, monkeypatch, way):
    counted = []

    class Bar:
        def __init__(self, **_):
            pass

        def __enter__(self):
            return self

        def __exit__(self, *_):
            pass

        def update(self, lines):
            counted.append(lines)
    monkeypatch.setattr("liborvek.compute.job.tqdm", Bar)
    monkeypatch.setattr(work, "CHUNK_LINES", 50)
    planned(monkeypatch, 0 if way == "groups" else 2**62)
    args = dict(codes=CODES, units="speaker", conversations="conversation",
                window=lv.TimeWindow("t", 7.0))
    if way == "sequential":
        lv.unit_networks(bigger, **args)
    else:
        with ThreadPoolExecutor(5) as pool:
            lv.unit_networks(bigger, executor=pool, **args)
    assert sum(counted) == len(bigger) and len(counted) > 5


@pytest.mark.parametrize("progress", [True, False])
def test_progress_bar_on_request(table, capsys, progress):
    lv.unit_networks(table, codes=CODES, units="speaker", conversations="group",
                     window=lv.Stanza(2), progress=progress)
    shown = capsys.readouterr().err
    assert ("liborvek" in shown and "line" in shown) == progress
