"""No wrong number passes silently: every column kind gives what int64 and float64 give, or a
ValueError that says where and what. Each row below is a table a researcher could hand in."""

from __future__ import annotations

import math
from decimal import Decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import liborvek as lv

CODES = ["A", "B", "C"]


def base():
    """Two conversations, three speakers; lines out of time order within a conversation."""
    return pd.DataFrame({
        "g": ["x", "x", "x", "x", "y", "y", "y"],
        "s": ["ann", "bob", "ann", "cy", "bob", "cy", "bob"],
        "t": [5.0, 0.0, 1.0, 3.0, 2.0, 0.0, 1.0],
        "A": [1, 0, 1, 1, 0, 1, 1],
        "B": [0, 1, 1, 0, 1, 1, 0],
        "C": [1, 1, 0, 0, 1, 0, 1],
    })


def run(data, **options):
    arguments = dict(codes=CODES, units="s", conversations="g", window=lv.TimeWindow("t", 3.0))
    return lv.unit_networks(data, **{**arguments, **options})


def set_cell(column, row, value):
    def change(data):
        if isinstance(value, float):
            data = data.astype({column: float})
        data.loc[row, column] = value
        return data
    return change


def decay(fn):
    return dict(window=lv.Decay(fn))


def as_decimals(column):
    """The column as pyarrow decimals, as a database export read with pyarrow types gives."""
    return lambda data: data.assign(**{column: pd.array(
        [Decimal(str(v)) for v in data[column]], dtype=pd.ArrowDtype(pa.decimal128(12, 3)))})


def as_complex(column):
    return lambda data: data.assign(**{column: data[column] + 0.5j})


# (what goes wrong, the table, the options, the fragments of the ValueError)
REFUSED = [
    ("a code of -1 ('missing')", set_cell("B", 2, -1), {},
     ["column 'B'", "-1", "line 2 of conversation 'x'", "row 2", "0 or more"]),
    ("a negative fractional code", set_cell("C", 5, -0.5), {"weight": "product"},
     ["column 'C'", "-0.5", "conversation 'y'"]),
    ("a ground weight under binary", None, {"window": lv.TimeWindow("t", 3.0, ground_weight=2.0)},
     ["TimeWindow ground_weight is 2", "weight='binary'", "weight='product'"]),
    ("a small ground weight under binary", None,
     {"window": lv.TimeWindow("t", 3.0, ground_weight=0.001)}, ["ground_weight is 0.001"]),
    ("factor weights under binary", lambda d: d.assign(f=d["s"]),
     {"window": lv.FactorWindow("t", "f", {"ann": 1.0, "bob": 100.0, "cy": 1.0}, 3.0)},
     ["FactorWindow ground_weight['bob'] is 100", "weight='product'"]),
    ("a default ground weight under binary", lambda d: d.assign(f=d["s"]),
     {"window": lv.FactorWindow("t", "f", {"ann": 1.0}, 3.0, default=(0.5, 3.0))},
     ["FactorWindow default ground_weight is 0.5"]),
    ("a half-life under binary", None, decay(lv.HalfLife(50.0)),
     ["Decay fn, at line 2 of conversation 'x', returned the weight", "weight='product'"]),
    ("a decay giving NaN", None, {"weight": "product", **decay(lambda d: d * np.nan)},
     ["at line 2 of conversation 'x', returned the weight nan for distance 1.0", "finite numbers of 0 or more"]),
    ("a decay giving inf", None, {"weight": "sqrt", **decay(lambda d: np.inf / d)},
     ["returned the weight inf"]),
    ("a negative decay", None, {"weight": "product", **decay(lambda d: -d)},
     ["returned the weight -1.0"]),
    ("a complex decay", None, {"weight": "product", **decay(lambda d: d * 1j)},
     ["returned complex128 values", "real numbers"]),
    # The key of a later conversation, each column's value as its own column holds it: 2, not
    # 2.0 beside a float.
    ("a decay refused in a later conversation of two key columns",
     lambda d: d.assign(n=[2, 2, 2, 2, 1, 3, 3], h=0.5),
     {"conversations": ["n", "h"], "weight": "product", **decay(lambda d: -d)},
     ["Decay fn, at line 2 of conversation (2, 0.5), returned the weight -1.0"]),
    # Numbers a float64 does not hold: refused before any value is read, never a TypeError
    # from the computation, nor the real part alone.
    ("decimal times", as_decimals("t"), {},
     ["time column 't' holds numbers of dtype decimal128(12, 3)[pyarrow]", "astype('float64')"]),
    ("complex times", as_complex("t"), {}, ["time column 't' holds numbers of dtype complex128"]),
    ("decimal codes", as_decimals("B"), {},
     ["code column 'B' holds numbers of dtype decimal128(12, 3)[pyarrow]",
      "line 1 of conversation 'x'", "convert it to float64"]),
    ("complex codes", as_complex("B"), {}, ["code column 'B' holds numbers of dtype complex128"]),
]


@pytest.mark.parametrize("change, options, fragments", [row[1:] for row in REFUSED],
                         ids=[row[0] for row in REFUSED])
def test_values_that_would_give_wrong_networks_are_refused(change, options, fragments):
    data = base() if change is None else change(base())
    with pytest.raises(ValueError) as raised:
        run(data, **options)
    for fragment in fragments:
        assert fragment in str(raised.value)


def test_weights_that_can_change_a_network_are_taken():
    """0/1 weights under binary (a decay that is a hard window), and any weight of 0 or more
    under the other models."""
    hard = run(base(), window=lv.Decay(lambda d: (d <= 1).astype(float)))
    assert hard.connections.to_numpy().sum() > 0
    weighed = run(base(), window=lv.TimeWindow("t", 3.0, ground_weight=2.0), weight="product")
    assert not weighed.connections.equals(run(base(), weight="product").connections)


def nanoseconds():
    """Three lines 100 ns apart, at nanoseconds since 1970: ann says A & B, bob A & C."""
    return pd.DataFrame({"g": ["x"] * 3, "s": ["ann", "bob", "bob"],
                         "t": np.int64(1_700_000_000_000_000_000) + np.array([0, 100, 200]),
                         "A": [1, 1, 0], "B": [1, 0, 0], "C": [0, 1, 1]})


def test_large_whole_number_times_are_exact():
    """As float64, 1.7e18 + 200 is 1.7e18 + 256: bob's last line would fall out of the window
    of his first, and A & C would count 2, not 3."""
    data = nanoseconds()
    nets = run(data, window=lv.TimeWindow("t", 150), weight="product")
    small = run(data.assign(t=data["t"] - data["t"].iloc[0]), window=lv.TimeWindow("t", 150),
                weight="product")
    assert nets.connections.loc["bob", "A & C"] == 3.0
    pd.testing.assert_frame_equal(nets.connections, small.connections)
    as_uint = run(data.astype({"t": np.uint64}), window=lv.TimeWindow("t", 150), weight="product")
    pd.testing.assert_frame_equal(as_uint.connections, small.connections)


def test_a_conversation_longer_than_a_float64_holds_is_refused():
    data = nanoseconds()
    data.loc[2, "t"] = data.loc[0, "t"] + 2**53
    with pytest.raises(ValueError, match=r"column 't': time 1709007199254740992 is 2\*\*53 "
                                         r"or more after the earliest time of its conversation "
                                         r"\(1700000000000000000\) at line 3 of conversation "
                                         r"'x' \(row 2\); a float64"):
        run(data, window=lv.TimeWindow("t", 150))
    # The same times in separate conversations are fine: each is counted from its own start.
    data["g"] = ["x", "x", "y"]
    run(data, window=lv.TimeWindow("t", 150))


def test_the_table_is_read_once(monkeypatch):
    """Another thread writing cells while a job runs: the checks and the computation read one
    copy of the table, so the result is that of the table as it was taken."""
    from liborvek.compute import checks as _checks

    data = base()
    expected = run(base())
    checked = _checks.check_snapshot

    def check_then_spoil(*args, **kwargs):
        plan = checked(*args, **kwargs)
        data.loc[0, "A"] = np.nan  # a code the checks would have refused
        data.loc[1, "s"] = "dee"  # a line moved to another unit
        return plan

    monkeypatch.setattr(_checks, "check_snapshot", check_then_spoil)
    nets = run(data)
    pd.testing.assert_frame_equal(nets.connections, expected.connections)
    pd.testing.assert_frame_equal(nets.line_connections, expected.line_connections)


@pytest.mark.parametrize("unit, gap", [("ns", 300), ("us", 300), ("ms", 300), ("s", 3000)])
@pytest.mark.parametrize("form", ["text", "Timedelta", "seconds"])
def test_lines_exactly_a_window_apart_are_never_within_it(unit, gap, form):
    """In seconds, 5.4 - 5.1 is 0.3000000000000007 and 19.9 - 19.6 just below 0.3: counted as
    float seconds from a conversation's first line, lines 300 ms apart fell within a (strict)
    window of 300 ms for some times and not for others. Two hundred conversations: a line
    without codes, then ``start`` later a line of A, then ``gap`` ms after it a line of B by
    another speaker; the window is that gap, then a tick more."""
    step = 1000 if unit == "s" else 100
    starts = np.arange(1, 201) * step
    times = np.column_stack([np.zeros(200), starts, starts + gap]).ravel()
    data = pd.DataFrame({
        "g": np.repeat(np.arange(200), 3), "s": np.tile(["cy", "ann", "bob"], 200),
        "t": (pd.Timestamp("2024-03-01 09:00") + pd.to_timedelta(times, unit="ms"))
        .as_unit(unit),
        "A": np.tile([0, 1, 0], 200), "B": np.tile([0, 0, 1], 200)})

    def within(length: pd.Timedelta) -> pd.Series:
        window = {"text": f"{length.value}ns", "Timedelta": length,
                  "seconds": length.value / 1e9}[form]
        nets = lv.unit_networks(data, codes=["A", "B"], units=["g", "s"], conversations="g",
                                window=lv.TimeWindow("t", window))
        return nets.connections.xs("bob", level="s")["A & B"]

    exact = pd.Timedelta(milliseconds=gap)
    assert (within(exact) == 0).all()
    assert (within(exact + pd.Timedelta(1, unit=unit)) == 1).all()


@pytest.mark.parametrize("seconds", [1e300, math.inf])
@pytest.mark.parametrize("factor", [False, True])
def test_windows_of_more_seconds_than_nanoseconds_hold_are_unbounded(seconds, factor):
    """A datetime column's windows are compared in nanoseconds: a number of seconds whose
    nanoseconds overflow a float64 is a window longer than any span, as infinity is, and
    counts every earlier line, like a window of a hundred years."""
    data = pd.DataFrame({
        "s": ["ann", "bob", "ann"], "g": 1, "f": 0,
        "t": pd.to_datetime(["1990-01-01", "2000-01-01", "2020-01-01"]),
        "A": [1, 0, 0], "B": [0, 1, 0], "C": [0, 0, 1]})

    def window(length):
        if factor:
            return lv.FactorWindow("t", ["f"], ground_weight=1, window={0: length})
        return lv.TimeWindow("t", length)

    def connections(length):
        return lv.unit_networks(data, codes=["A", "B", "C"], units="s", conversations="g",
                                window=window(length)).connections

    expected = connections(pd.Timedelta(days=365 * 100))
    assert expected.loc["ann", "A & C"] == 1 and expected.loc["ann", "B & C"] == 1
    pd.testing.assert_frame_equal(connections(seconds), expected)
