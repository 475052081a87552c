"""liborvek._engine.conversation_networks: every unit of a conversation in one call, equal bit
for bit to accumulate_unit_networks called unit by unit."""

import re
import zlib

import numpy as np
import pytest

import _liborvek as lo
from liborvek import _engine

WEIGHTS = ["binary", "product", "sqrt", "log1p"]
SUMMED = ["connection_counts", "self_connection_counts", "miss_counts", "self_miss_counts"]


def conversation(seed, n=40, p=4, general=True, sorted_times=True):
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, 3, (n, p)) * (rng.random((n, p)) < 0.4) * rng.choice([1.0, 0.5], (n, p))
    times = np.sort(rng.integers(0, n, n)).astype(float) if sorted_times else rng.random(n) * n
    if general:
        lookup = np.column_stack([rng.integers(0, 2, n), rng.integers(0, 3, n)]).astype(np.int32)
        tensor = np.concatenate([rng.choice([0.5, 1.0, 2.0], 6), rng.integers(1, 6, 6)]).astype(float)
        head = dict(tensor=tensor, dims=[2, 3, 2], dims_receiver=[1], context_lookup=lookup)
    else:
        head = dict(tensor=np.array([1.5, 4.0]), dims=[2], dims_receiver=[],
                    context_lookup=np.zeros((n, 0), dtype=np.int32))
    # Five units with interleaved lines, and lines that are ground only (-1).
    line_units = rng.integers(-1, 5, n).astype(np.int32)
    return dict(codes=codes, times=times, line_units=line_units, n_units=6, **head)


def per_unit(case, unit, **flags):
    rows = np.flatnonzero(case["line_units"] == unit).tolist()
    return lo.accumulate_unit_networks(case["tensor"], case["dims"], [], case["dims_receiver"], [],
                                       case["context_lookup"], rows, case["codes"], case["times"],
                                       **flags)


@pytest.mark.parametrize("weight", WEIGHTS)
@pytest.mark.parametrize("ordered, diagonal", [(False, False), (False, True), (True, False)])
@pytest.mark.parametrize("general, sorted_times", [(True, True), (True, False), (False, True)])
def test_each_unit_equals_its_own_pipeline_call(weight, ordered, diagonal, general, sorted_times):
    seed = zlib.crc32(repr((weight, ordered, diagonal, general, sorted_times)).encode())
    case = conversation(seed, general=general, sorted_times=sorted_times)
    flags = dict(ordered=ordered, weight=weight, misses=True, diagonal=diagonal)
    got = _engine.conversation_networks(**case, **flags)
    assert list(got) == list(per_unit(case, 0, **flags))

    response = case["line_units"] >= 0
    for key, value in got.items():
        assert value.dtype == np.float64 and value.flags.c_contiguous
        if key in SUMMED:
            assert value.shape[0] == case["n_units"]  # unit 5 has no line: zeros
            for unit in range(case["n_units"]):
                np.testing.assert_array_equal(value[unit], per_unit(case, unit, **flags)[key],
                                              err_msg=f"{key}, unit {unit}", strict=True)
        else:
            # One row per response line, in line order: each unit's rows where its lines are.
            assert value.shape[0] == response.sum()
            units_of_rows = case["line_units"][response]
            for unit in range(case["n_units"]):
                np.testing.assert_array_equal(value[units_of_rows == unit],
                                              per_unit(case, unit, **flags)[key], err_msg=key)


@pytest.mark.parametrize("weight", ["binary", True])
def test_clamp_directed_counts_each_line_at_most_once(weight):
    case = conversation(7)
    got = _engine.conversation_networks(**case, ordered=True, weight=weight, clamp_directed=True)
    raw = _engine.conversation_networks(**case, ordered=True, weight="product")
    units = case["line_units"][case["line_units"] >= 0]
    for summed, rows in [("connection_counts", "row_connection_counts"),
                         ("self_connection_counts", "row_self_connection_counts"),
                         ("miss_counts", "row_miss_counts"),
                         ("self_miss_counts", "row_self_miss_counts")]:
        np.testing.assert_array_equal(got[rows], raw[rows])  # per-line rows stay raw
        clamped = lo.weight_rows(raw[rows], False, "binary")
        for unit in range(case["n_units"]):
            expected = np.zeros(clamped.shape[1])
            for k, line in enumerate(clamped[units == unit]):  # in line order, first line first
                expected = line.copy() if k == 0 else expected + line
            np.testing.assert_array_equal(got[summed][unit], expected)
    # Without the clamp "binary" keeps directed counts raw, as accumulate_unit_networks does.
    unclamped = _engine.conversation_networks(**case, ordered=True, weight=weight)
    np.testing.assert_array_equal(unclamped["connection_counts"], raw["connection_counts"])


def test_no_response_line_and_no_misses():
    case = conversation(3)
    case["line_units"][:] = -1
    got = _engine.conversation_networks(**case, misses=False)
    assert list(got) == ["connection_counts", "row_connection_counts", "self_connection_counts",
                         "row_self_connection_counts"]
    assert got["connection_counts"].shape == (6, 6) and not got["connection_counts"].any()
    assert got["row_connection_counts"].shape == (0, 6)


@pytest.mark.parametrize(
    "change, error, message",
    [
        (dict(line_units=np.zeros(39, dtype=np.int32)), ValueError,
         "line_units must have one entry per line of codes (40), got 39"),
        (dict(n_units=-1), ValueError, "n_units must not be negative, got -1"),
        (dict(n_units=2), ValueError, "line_units must hold -1 (ground only) or a unit from 0 to "
                                      "n_units - 1 (1), but line 0 holds 3"),
        (dict(weight="mean"), ValueError, "Unknown weight model 'mean'; expected one of "
                                          "'binary', 'product', 'sqrt', 'log1p'."),
        (dict(dims=[2, 3, 3]), ValueError, "tensor length does not match the product of dims"),
        (dict(context_lookup=np.full((40, 2), 0.5)), ValueError,
         "context_lookup must hold whole numbers from -2147483648 to 2147483647 (factor levels), "
         "but line 0, factor 0 holds 0.5"),
    ],
)
def test_errors(change, error, message):
    case = conversation(1)
    case["line_units"][0] = 3
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        _engine.conversation_networks(**{**case, **change})


def test_line_units_must_be_int32_exactly():
    # Another dtype is refused rather than cast, so a unit can never wrap into another one.
    case = conversation(1)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _engine.conversation_networks(**{**case, "line_units": case["line_units"].astype(np.int64)})


@pytest.mark.parametrize("ordered", [False, True])
def test_only_the_connection_rows_when_no_other_line_rows_are_wanted(ordered):
    case = conversation(11)
    full = _engine.conversation_networks(**case, ordered=ordered, weight="sqrt")
    lean = _engine.conversation_networks(**case, ordered=ordered, weight="sqrt",
                                         all_line_rows=False)
    assert list(lean) == [key for key in full if key == "row_connection_counts"
                          or not key.startswith("row_")]
    for key, value in lean.items():
        np.testing.assert_array_equal(value, full[key], err_msg=key, strict=True)


def test_rows_written_into_the_callers_array():
    case = conversation(12)
    full = _engine.conversation_networks(**case, weight="log1p")
    m = int((case["line_units"] >= 0).sum())
    wide = np.full((m + 2, full["row_connection_counts"].shape[1]), -7.0)
    got = _engine.conversation_networks(**case, weight="log1p", rows_out=wide[1:-1])
    assert "row_connection_counts" not in got
    np.testing.assert_array_equal(wide[1:-1], full["row_connection_counts"])
    assert (wide[[0, -1]] == -7.0).all()  # nothing written outside the given rows
    for key, value in got.items():
        np.testing.assert_array_equal(value, full[key], err_msg=key)

    with pytest.raises(ValueError, match=re.escape(f"({m}x6), got {m + 1}x6")):
        _engine.conversation_networks(**case, rows_out=wide[1:])
    for refused in (wide[1:-1].astype(np.float32), np.asfortranarray(wide[1:-1]),
                    np.broadcast_to(wide[1], (m, 6))):  # converted or read-only: would be lost
        with pytest.raises(TypeError, match="incompatible function arguments"):
            _engine.conversation_networks(**case, rows_out=refused)


def test_unit_code_counts():
    codes = np.array([[1.0, 0.0, 2.0], [0.0, 0.0, 1.0], [3.0, -1.0, 0.0], [0.0, 0.5, 0.0]])
    units = np.array([0, -1, 0, 2], dtype=np.int32)
    np.testing.assert_array_equal(_engine.unit_code_counts(codes, units, 3),
                                  [[2, 1, 1], [0, 0, 0], [0, 1, 0]])
    with pytest.raises(ValueError, match="but line 3 holds 2"):
        _engine.unit_code_counts(codes, units, 2)
