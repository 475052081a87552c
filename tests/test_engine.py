"""liborvek._engine: batch_networks equal bit for bit to accumulate_unit_networks called per unit
and conversation, followed by the fold across conversations; fold_rows against a plain loop;
and the arguments both refuse."""

import re
import zlib

import numpy as np
import pytest

import _liborvek as lo
from liborvek import _engine

WEIGHTS = ["binary", "product", "sqrt", "log1p"]
TABLES = ["connection_counts", "self_connection_counts", "miss_counts", "self_miss_counts"]
N_UNITS = 7  # unit 6 has no line


def sums_of(result):
    """The float arrays of a batch_networks dict (without the pairs' units and count)."""
    return {key: value for key, value in result.items() if key not in ("part_units", "pairs")}


def assert_bits(got, expected, what=""):
    """Same shape and the same bits (-0.0 is not 0.0)."""
    got, expected = np.asarray(got), np.asarray(expected, dtype=np.float64)
    assert got.dtype == np.float64 and got.shape == expected.shape, what
    if got.tobytes() != expected.tobytes():
        np.testing.assert_array_equal(got, expected, err_msg=what)  # shows where
        raise AssertionError(f"{what}: equal but for the sign of a zero")


def make_batch(seed, general=True, sorted_times=True):
    """Five conversations (one without lines, one with ground lines only) whose lines are rows of
    a larger code table in shuffled order. Codes and weights are not whole numbers, so sums taken
    in another order round differently; negative codes make -0.0 products."""
    rng = np.random.default_rng(seed)
    lengths = [9, 0, 14, 5, 11]
    n, p = sum(lengths), 4
    table = rng.choice([0.0, 0.0, 0.3, 0.7, 1.0, -0.4], (n + 6, p))  # 6 rows no line reads
    rows = rng.permutation(n + 6)[:n]
    starts = np.cumsum([0] + lengths)
    units = rng.integers(-1, N_UNITS - 1, n).astype(np.int32)  # units 0-5 span conversations
    units[starts[3]:starts[4]] = -1
    if sorted_times:
        times = np.concatenate([np.sort(rng.integers(0, k + 1, k)) for k in lengths]).astype(float)
    else:
        times = rng.random(n) * 12
    if general:
        lookup = np.column_stack([rng.integers(0, 2, n), rng.integers(0, 3, n)]).astype(np.int32)
        weights, windows = rng.choice([0.3, 1.0, 1.7], 6), rng.integers(1, 6, 6)
        tensor = np.concatenate([weights, windows]).astype(float)
        head = dict(tensor=tensor, dims=[2, 3, 2], dims_receiver=[1], context_lookup=lookup)
    else:
        head = dict(tensor=np.array([0.7, 4.0]), dims=[2], dims_receiver=[],
                    context_lookup=np.zeros((n, 0), dtype=np.int32))
    return dict(**head, codes=table, rows=rows, times=times, starts=starts, line_units=units,
                n_units=N_UNITS)


def conversations(batch):
    """Per conversation: its arrays as accumulate_unit_networks takes them, and its line units."""
    for s, e in zip(batch["starts"][:-1], batch["starts"][1:]):
        lookup = batch["context_lookup"]
        yield dict(tensor=batch["tensor"], dims=batch["dims"], dims_receiver=batch["dims_receiver"],
                   context_lookup=lookup[s:e] if lookup.shape[1] else lookup,
                   codes=batch["codes"][batch["rows"][s:e]], times=batch["times"][s:e]), \
            batch["line_units"][s:e]


def unit_call(conv, unit_rows, **flags):
    return lo.accumulate_unit_networks(conv["tensor"], conv["dims"], [], conv["dims_receiver"], [],
                                       conv["context_lookup"], list(unit_rows), conv["codes"],
                                       conv["times"], **flags)


def expected_sums(batch, **flags):
    """Per conversation in order, {unit: its accumulate_unit_networks dict}."""
    return [{u: unit_call(conv, np.flatnonzero(units == u), **flags)
             for u in np.unique(units[units >= 0])} for conv, units in conversations(batch)]


def fold(parts, width):
    """The fold across conversations, written out: total = c1.copy(); total += c2; ..."""
    if not parts:
        return np.zeros(width)
    total = parts[0].copy()
    for part in parts[1:]:
        total += part
    return total


@pytest.mark.parametrize("weight", WEIGHTS)
@pytest.mark.parametrize("ordered, diagonal", [(False, False), (False, True), (True, False)])
@pytest.mark.parametrize("general, sorted_times", [(True, True), (True, False), (False, True)])
def test_totals_are_the_per_conversation_sums_folded_in_order(weight, ordered, diagonal, general,
                                                               sorted_times):
    seed = zlib.crc32(repr((weight, ordered, diagonal, general, sorted_times)).encode())
    batch = make_batch(seed, general, sorted_times)
    flags = dict(ordered=ordered, weight=weight, misses=True, diagonal=diagonal)
    per_conversation = expected_sums(batch, **flags)
    carried = np.isin(np.arange(N_UNITS), [1, 4])

    plain = _engine.batch_networks(**batch, **flags)
    with_carried = _engine.batch_networks(**batch, **flags, carried=carried)
    assert list(plain) == [key for table in TABLES for key in (table, "pair_" + table)] + [
        "part_units", "pairs"]
    # Every (conversation, unit) pair with response lines, carried or not, is counted.
    assert plain["pairs"] == with_carried["pairs"] == sum(len(sums) for sums in per_conversation)
    # Lines that are consecutive rows of codes are read in place, with the same results.
    in_place = _engine.batch_networks(**{**batch, "codes": batch["codes"][batch["rows"]],
                                         "rows": np.arange(len(batch["rows"]))}, **flags)
    for key, value in sums_of(plain).items():
        assert_bits(in_place[key], value, key)
    for table in TABLES:
        width = plain[table].shape[1]
        assert plain[table].shape[0] == N_UNITS and plain[table].flags.c_contiguous
        for unit in range(N_UNITS):
            parts = [sums[unit][table] for sums in per_conversation if unit in sums]
            total = fold(parts, width)
            assert_bits(plain[table][unit], total, f"{table}, unit {unit}")
            # A carried unit's sums go to the pairs; the totals of the others do not change.
            assert_bits(with_carried[table][unit], np.zeros(width) if carried[unit] else total,
                        f"{table}, unit {unit}, carried")
        assert plain["pair_" + table].shape == (0, width)
        pairs = [sums[unit][table] for sums in per_conversation for unit in sorted(sums)
                 if carried[unit]]
        assert_bits(with_carried["pair_" + table], np.reshape(pairs, (-1, width)), "pairs")
    assert with_carried["part_units"].dtype == np.int32
    assert with_carried["part_units"].tolist() == [
        unit for sums in per_conversation for unit in sorted(sums) if carried[unit]]


def cut(batch, c0, c1):
    """Conversations c0 .. c1 - 1 of a batch as a batch of their own, codes shared."""
    s, e = batch["starts"][c0], batch["starts"][c1]
    lookup = batch["context_lookup"]
    return {**batch, "rows": batch["rows"][s:e], "times": batch["times"][s:e],
            "starts": batch["starts"][c0:c1 + 1] - s, "line_units": batch["line_units"][s:e],
            "context_lookup": lookup[s:e] if lookup.shape[1] else lookup[:e - s]}


@pytest.mark.parametrize("misses", [True, False])
@pytest.mark.parametrize("flags", [np.uint8, bool])
def test_totals_folded_in_place_over_consecutive_calls_equal_one_call(misses, flags):
    # Each call continues the units' folds where the one before left them: a unit's first sum
    # writes (a -0.0 stays -0.0), every later one adds, conversations in order.
    batch = make_batch(21)
    options = dict(ordered=True, weight="sqrt", misses=misses)
    whole = _engine.batch_networks(**batch, **options)
    tables = TABLES if misses else TABLES[:2]
    totals = [np.full_like(whole[t], 9.0) for t in tables]  # units without lines keep theirs
    started = np.zeros(N_UNITS, dtype=flags)
    carried = np.zeros(N_UNITS, dtype=bool)
    carried[3] = True  # a carried unit is neither written nor flagged: it gives pairs
    pairs = 0
    for c0, c1 in [(0, 2), (2, 3), (3, 5)]:
        got = _engine.batch_networks(**cut(batch, c0, c1), **options, totals=totals,
                                     started=started, carried=carried)
        assert not set(tables) & set(got)
        pairs += got["pairs"]
        assert set(got["part_units"]) <= {3}
    present = np.isin(np.arange(N_UNITS), batch["line_units"]) & ~carried
    assert started.astype(bool).tolist() == present.tolist()
    for t, total in zip(tables, totals):
        for unit in range(N_UNITS):
            assert_bits(total[unit], whole[t][unit] if present[unit] else np.full(
                total.shape[1], 9.0), f"{t}, unit {unit}")
    assert pairs == whole["pairs"]


@pytest.mark.parametrize("change, message", [
    (dict(started=None), "totals and started are given together, or neither"),
    (dict(totals=None), "totals and started are given together, or neither"),
    (dict(totals=[np.zeros((N_UNITS, 6))]), "totals must hold one array per table computed (4), "
                                            "got 1"),
    (dict(started=np.zeros(N_UNITS - 1, np.uint8)),
     f"started must have one entry per unit ({N_UNITS}, n_units), got {N_UNITS - 1}"),
    (dict(totals=[np.zeros((N_UNITS, 6)), np.zeros((N_UNITS, 4)), np.zeros((N_UNITS, 6)),
                  np.zeros((N_UNITS - 1, 4))]),
     f"totals must hold one array per table computed, each n_units x the table's width "
     f"({N_UNITS}x4), got {N_UNITS - 1}x4 for table 3"),
])
def test_totals_in_place_errors_write_nothing(change, message):
    batch = make_batch(2)
    totals = [np.zeros((N_UNITS, w)) for w in (6, 4, 6, 4)]
    arguments = {"totals": totals, "started": np.zeros(N_UNITS, np.uint8), **change}
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        _engine.batch_networks(**batch, **arguments)
    assert not any(t.any() for t in totals)


def test_a_unit_of_one_conversation_is_its_sum_to_the_bit():
    # Its first (only) conversation writes its total: a -0.0 sum stays -0.0, where adding it to
    # zeros would give 0.0.
    batch = make_batch(5, general=False)
    units = np.full(len(batch["rows"]), -1, dtype=np.int32)
    for c, s in enumerate(batch["starts"][:-1]):
        units[s:min(s + 2, batch["starts"][c + 1])] = c  # unit c: the first two lines of c
    batch["line_units"] = units
    flags = dict(ordered=True, weight="product")
    got = _engine.batch_networks(**batch, **flags)
    zeros = 0
    for c, sums in enumerate(expected_sums(batch, **flags)):
        for table in TABLES:
            expected = sums[c][table] if c in sums else np.zeros(got[table].shape[1])
            assert_bits(got[table][c], expected, f"{table}, unit {c}")
            zeros += np.signbit(expected[expected == 0]).sum()
    assert zeros > 0  # the fixture makes -0.0 sums


@pytest.mark.parametrize("ordered", [False, True])
def test_rows_out_receives_each_response_lines_raw_row_in_line_order(ordered):
    batch = make_batch(12)
    expected = []
    for conv, units in conversations(batch):
        responses = np.flatnonzero(units >= 0)
        if len(responses):
            expected.append(unit_call(conv, responses, ordered=ordered)["row_connection_counts"])
    expected = np.concatenate(expected)
    wide = np.full((len(expected) + 2, expected.shape[1]), -7.0)
    got = _engine.batch_networks(**batch, ordered=ordered, weight="log1p", rows_out=wide[1:-1])
    assert_bits(wide[1:-1], expected)
    assert (wide[[0, -1]] == -7.0).all()  # nothing written outside the given rows
    for key, value in sums_of(_engine.batch_networks(**batch, ordered=ordered,
                                                     weight="log1p")).items():
        assert_bits(got[key], value, key)


@pytest.mark.parametrize("weight", ["binary", True])
def test_clamp_directed_counts_each_line_at_most_once(weight):
    batch = make_batch(7)
    got = _engine.batch_networks(**batch, ordered=True, weight=weight, clamp_directed=True)
    rows = {"connection_counts": "row_connection_counts",
            "self_connection_counts": "row_self_connection_counts",
            "miss_counts": "row_miss_counts", "self_miss_counts": "row_self_miss_counts"}
    for unit in range(N_UNITS):
        for table in TABLES:
            parts = []
            for conv, units in conversations(batch):
                lines = np.flatnonzero(units == unit)
                if len(lines):
                    raw = unit_call(conv, lines, ordered=True, weight="product")[rows[table]]
                    clamped = lo.weight_rows(raw, False, "binary")
                    parts.append(fold(list(clamped), clamped.shape[1]))  # line order
            assert_bits(got[table][unit], fold(parts, got[table].shape[1]), f"{table} {unit}")
    # Without the clamp "binary" keeps directed counts raw, as accumulate_unit_networks does.
    unclamped = _engine.batch_networks(**batch, ordered=True, weight=weight)
    raw = _engine.batch_networks(**batch, ordered=True, weight="product")
    assert_bits(unclamped["connection_counts"], raw["connection_counts"])


def test_no_response_line_no_misses_and_no_lines():
    batch = make_batch(3)
    batch["line_units"][:] = -1
    got = _engine.batch_networks(**{**batch, "tensor": np.zeros(0)}, misses=False)  # never read
    assert list(got) == ["connection_counts", "pair_connection_counts", "self_connection_counts",
                         "pair_self_connection_counts", "part_units", "pairs"]
    assert got["pairs"] == 0
    assert got["connection_counts"].shape == (N_UNITS, 6) and not got["connection_counts"].any()
    assert got["pair_connection_counts"].shape == (0, 6)
    empty = _engine.batch_networks(np.array([1.0, 5.0]), [2], [], np.zeros((0, 0), np.int32),
                                   np.zeros((0, 3)), np.zeros(0, np.int64), np.zeros(0),
                                   np.zeros(1, np.int64), np.zeros(0, np.int32), 2)
    assert {key: value.shape for key, value in sums_of(empty).items()} == {
        "connection_counts": (2, 3), "pair_connection_counts": (0, 3),
        "self_connection_counts": (2, 3), "pair_self_connection_counts": (0, 3),
        "miss_counts": (2, 3), "pair_miss_counts": (0, 3),
        "self_miss_counts": (2, 3), "pair_self_miss_counts": (0, 3)}


def _batch_error_cases():
    n = 39
    units = f"line_units must hold -1 (ground only) or a unit from 0 to n_units - 1 ({N_UNITS - 1})"
    return [
        (dict(times=np.zeros(n - 1)),
         f"times must have one entry per line ({n}, the length of rows), got {n - 1}"),
        (dict(line_units=np.zeros(n + 1, np.int32)),
         f"line_units must have one entry per line ({n}, the length of rows), got {n + 1}"),
        (dict(context_lookup=np.zeros((n - 2, 2), np.int32)),
         f"context_lookup must have one row per line ({n}, the length of rows), got {n - 2}"),
        (dict(carried=np.zeros(N_UNITS - 1, bool)),
         f"carried must have one entry per unit ({N_UNITS}, n_units), got {N_UNITS - 1}"),
        (dict(n_units=-1), "n_units must not be negative, got -1"),
        (dict(starts=np.zeros(0, np.int64)),
         "starts must have one entry per conversation and one more (at least [0]), got none"),
        (dict(starts=np.array([1, 20, n])), "starts must begin at 0, got 1"),
        (dict(starts=np.array([0, 20, 19, n])),
         "starts must not decrease, but starts[2] = 19 follows starts[1] = 20"),
        (dict(starts=np.array([0, 20, n + 1])),
         f"starts must end at the number of lines ({n}, the length of rows), got {n + 1}"),
        (dict(rows=np.r_[np.arange(n - 1), -1]),
         f"rows must hold rows of codes, from 0 to 44, but line {n - 1} holds -1"),
        (dict(rows=np.r_[45, np.arange(n - 1)]), "rows must hold rows of codes, from 0 to 44, "
                                                 "but line 0 holds 45"),
        (dict(line_units=np.r_[np.zeros(5), 7, np.zeros(n - 6)].astype(np.int32)),
         f"{units}, but line 5 holds 7"),
        (dict(line_units=np.r_[-2, np.zeros(n - 1)].astype(np.int32)),
         f"{units}, but line 0 holds -2"),
        (dict(weight="mean"),
         "Unknown weight model 'mean'; expected one of 'binary', 'product', 'sqrt', 'log1p'."),
        (dict(dims=[2, 3, 3]), "tensor length does not match the product of dims"),
        (dict(context_lookup=np.full((n, 2), 0.5)),
         "context_lookup must hold whole numbers from -2147483648 to 2147483647 (factor levels), "
         "but line 0, factor 0 holds 0.5"),
        (dict(rows_out=np.zeros((34, 6))),
         "rows_out must have one row per response line and one column per network value "
         "(33x6), got 34x6"),
        (dict(rows_out=np.zeros((33, 5))),
         "rows_out must have one row per response line and one column per network value "
         "(33x6), got 33x5"),
    ]


@pytest.mark.parametrize("change, message", _batch_error_cases())
def test_batch_errors(change, message):
    batch = make_batch(2)
    batch["line_units"] = (np.arange(39) % 7 - 1).astype(np.int32)  # 33 response lines
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        _engine.batch_networks(**{**batch, **change})


@pytest.mark.parametrize("change", [
    dict(rows=np.arange(39, dtype=np.int32)),  # cast, a line number could wrap
    dict(starts=np.array([0.0, 39.0])),
    dict(line_units=np.zeros(39, np.int64)),
    dict(carried=np.zeros(N_UNITS, np.int64)),
    dict(rows_out=np.zeros((33, 6), np.float32)),  # converted: written into a copy
    dict(rows_out=np.asfortranarray(np.zeros((33, 6)))),
    dict(rows_out=np.broadcast_to(np.zeros(6), (33, 6))),  # read-only
    dict(totals=[np.zeros((N_UNITS, w), np.float32) for w in (6, 4, 6, 4)],
         started=np.zeros(N_UNITS, np.uint8)),
    dict(totals=[np.zeros((N_UNITS, w)) for w in (6, 4, 6, 4)],
         started=np.zeros(N_UNITS, np.int64)),
])
def test_batch_arrays_of_another_kind_are_refused(change):
    batch = make_batch(2)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _engine.batch_networks(**{**batch, **change})


def plain_fold(values, groups, totals, started):
    totals, started = totals.copy(), started.copy()
    for row, g in zip(values, groups):
        if not started[g]:
            totals[g] = row
            started[g] = 1
        else:
            totals[g] += row
    return totals, started


@pytest.mark.parametrize("flags", [np.uint8, bool])
def test_fold_rows_equals_the_plain_loop(flags):
    rng = np.random.default_rng(8)
    values = rng.choice([0.1, 0.7, -0.0, 0.0, 1.3, -2.9], (30, 5))
    groups = rng.integers(0, 6, 30)
    totals = rng.random((7, 5))  # groups 1 and 3 started already; group 6 gets no row
    started = np.isin(np.arange(7), [1, 3]).astype(flags)
    expected = plain_fold(values, groups, totals, started)
    _engine.fold_rows(values, groups, totals, started)
    assert_bits(totals, expected[0])
    np.testing.assert_array_equal(started, expected[1], strict=True)


def test_fold_rows_single_row_is_written_as_it_is():
    totals = np.full((2, 3), 5.0)
    started = np.zeros(2, np.uint8)
    _engine.fold_rows(np.array([[-0.0, 1.5, np.nan]]), np.array([1]), totals, started)
    assert_bits(totals, [[5.0, 5.0, 5.0], [-0.0, 1.5, np.nan]])
    assert started.tolist() == [0, 1]
    _engine.fold_rows(np.zeros((0, 3)), np.zeros(0, np.int64), totals, started)  # nothing to do
    assert started.tolist() == [0, 1]


@pytest.mark.parametrize("change, message", [
    (dict(groups=np.array([0, 1])), "groups must have one entry per row of values (3), got 2"),
    (dict(totals=np.zeros((4, 3))), "totals must have one column per column of values (2), got 3"),
    (dict(started=np.zeros(5, np.uint8)),
     "started must have one entry per row of totals (4), got 5"),
    (dict(groups=np.array([0, 3, 4])), "groups must hold rows of totals, from 0 to 3, but "
                                       "groups[2] holds 4"),
    (dict(groups=np.array([0, -1, 1])), "groups must hold rows of totals, from 0 to 3, but "
                                        "groups[1] holds -1"),
])
def test_fold_rows_errors_write_nothing(change, message):
    args = dict(values=np.ones((3, 2)), groups=np.array([0, 1, 2]), totals=np.zeros((4, 2)),
                started=np.zeros(4, np.uint8))
    args.update(change)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        _engine.fold_rows(**args)
    assert not args["totals"].any() and not args["started"].any()  # checked before any write


@pytest.mark.parametrize("change", [
    dict(groups=np.array([0, 1, 2], np.int32)),
    dict(totals=np.zeros((4, 2), np.float32)),
    dict(totals=np.broadcast_to(np.zeros(2), (4, 2))),
    dict(started=np.zeros(4, np.int64)),
    dict(started=np.broadcast_to(np.uint8(0), (4,))),
])
def test_fold_rows_arrays_of_another_kind_are_refused(change):
    args = dict(values=np.ones((3, 2)), groups=np.array([0, 1, 2]), totals=np.zeros((4, 2)),
                started=np.zeros(4, np.uint8))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _engine.fold_rows(**{**args, **change})


def test_unit_code_counts():
    codes = np.array([[1.0, 0.0, 2.0], [0.0, 0.0, 1.0], [3.0, -1.0, 0.0], [0.0, 0.5, 0.0]])
    units = np.array([0, -1, 0, 2], dtype=np.int32)
    np.testing.assert_array_equal(_engine.unit_code_counts(codes, units, 3),
                                  [[2, 1, 1], [0, 0, 0], [0, 1, 0]])
    with pytest.raises(ValueError, match="but line 3 holds 2"):
        _engine.unit_code_counts(codes, units, 2)


# ---------------------------------------------------------------------------------------------
# stanza_networks
# ---------------------------------------------------------------------------------------------

U = 2147483647


def make_stanza_batch(seed):
    """Four conversations (one without lines) longer than the windows summed line by line, their
    lines shuffled rows of a larger table. Values of very different sizes make sums that depend
    on the order of their additions and on the running sums' compensation."""
    rng = np.random.default_rng(seed)
    lengths = [41, 0, 33, 57]
    n, p = sum(lengths), 9
    table = rng.choice([0.0, 0.0, 0.3, 0.7, 1.0, -0.4, 3e8, 1e-8], (n + 5, p))
    units = rng.integers(-1, N_UNITS - 1, n).astype(np.int32)  # units 0-5 span conversations
    return dict(codes=table, rows=rng.permutation(n + 5)[:n], starts=np.cumsum([0] + lengths),
                line_units=units, n_units=N_UNITS)


def stanza_reference(batch, carried, back, forward, ordered, weight):
    """accumulate_stanza per conversation, its response lines' rows weighted as weight_rows
    weighs them, summed per unit in line order, folded across conversations."""
    per_conversation, kept = [], []
    for s, e in zip(batch["starts"][:-1], batch["starts"][1:]):
        units = batch["line_units"][s:e]
        lines = np.flatnonzero(units >= 0)
        if not len(lines):
            continue
        rows = lo.accumulate_stanza(batch["codes"][batch["rows"][s:e]], back, forward,
                                    weight == "binary", ordered)[lines]
        if weight in ("sqrt", "log1p"):
            rows = lo.weight_rows(rows, ordered, weight)
        kept.append(rows)
        per_conversation.append({u: fold(list(rows[units[lines] == u]), rows.shape[1])
                                 for u in np.unique(units[lines])})
    width = kept[0].shape[1]
    totals = [fold([sums[u] for sums in per_conversation if u in sums], width)
              if not carried[u] else np.zeros(width) for u in range(N_UNITS)]
    pairs = [sums[u] for sums in per_conversation for u in sorted(sums) if carried[u]]
    return np.array(totals), np.reshape(pairs, (-1, width)), np.concatenate(kept)


@pytest.mark.parametrize("weight", WEIGHTS)
@pytest.mark.parametrize("ordered, back, forward", [
    (False, 2, 0), (False, 4, 3), (False, 20, 0), (False, U, U),  # 20, U: from running sums
    (True, 2, 0), (True, 20, 0), (True, U, 0)])
def test_stanza_networks_are_accumulate_stanzas_rows_summed_and_folded(weight, ordered, back,
                                                                       forward):
    batch = make_stanza_batch(zlib.crc32(repr((weight, ordered, back)).encode()))
    carried = np.isin(np.arange(N_UNITS), [2])
    totals, pairs, rows = stanza_reference(batch, carried, back, forward, ordered, weight)
    flags = dict(window_back=back, window_forward=forward, ordered=ordered, weight=weight,
                 carried=carried)
    in_place = {**batch, "codes": batch["codes"][batch["rows"]],
                "rows": np.arange(len(batch["rows"]))}
    units = batch["line_units"]
    n_pairs = sum(len(np.unique(units[s:e][units[s:e] >= 0]))
                  for s, e in zip(batch["starts"][:-1], batch["starts"][1:]))
    # Rows written a whole row at a time, a column at a time, and in pieces of a few columns.
    for block, args in [(0, batch), (1, batch), (7, batch), (0, in_place)]:
        rows_out = np.full(rows.shape, -7.0)
        got = _engine.stanza_networks(**args, **flags, rows_out=rows_out, block=block)
        assert list(got) == ["connection_counts", "pair_connection_counts", "part_units",
                             "pairs"]
        assert_bits(got["connection_counts"], totals, f"totals, block {block}")
        assert_bits(got["pair_connection_counts"], pairs, f"pairs, block {block}")
        assert got["part_units"].tolist() == [2] * len(pairs)
        assert got["pairs"] == n_pairs
        assert_bits(rows_out, rows, f"rows, block {block}")
        unkept = _engine.stanza_networks(**args, **flags, block=block)
        assert_bits(unkept["connection_counts"], totals, f"totals without rows, block {block}")


@pytest.mark.parametrize("change, message", [
    (dict(window_back=-1),
     "window_back must be 0 or more (2147483647 for an unbounded window), got -1"),
    (dict(starts=np.array([1, 41, 74, 131])), "starts must begin at 0, got 1"),
    (dict(weight="mean"),
     "Unknown weight model 'mean'; expected one of 'binary', 'product', 'sqrt', 'log1p'."),
    (dict(rows_out=np.zeros((3, 36))), "rows_out must have one row per response line and one "
                                       "column per network value (112x36), got 3x36"),
])
def test_stanza_networks_errors(change, message):
    batch = make_stanza_batch(4)
    batch["line_units"] = np.where(np.arange(131) % 7 == 0, -1, 1).astype(np.int32)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        _engine.stanza_networks(**{**batch, **change})


@pytest.mark.parametrize("call", [
    lambda codes, **batch: _engine.stanza_networks(codes, **batch),
    lambda codes, **batch: _engine.batch_networks(
        np.array([1.0, 5.0]), [2], [], np.zeros((1, 0), np.int32), codes, times=np.zeros(1),
        misses=False, **batch),
])
def test_results_that_cannot_fit_raise_memory_error_saying_how_large(call):
    # 46,000 codes: about 10^9 code pairs, 7.9 GiB a unit; for 100,000 units, 770 TiB.
    with pytest.raises(MemoryError, match=r"^the results would take 7\d\d\.\d TiB \(10\d+ values "
                                          r"for each of 100000 units and 0 carried sums\), more "
                                          r"than this machine's memory \(\d"):
        call(np.zeros((1, 46_000)), rows=np.array([0]), starts=np.array([0, 1]),
             line_units=np.zeros(1, np.int32), n_units=100_000)
