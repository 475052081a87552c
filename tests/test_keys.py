"""Table keys (liborvek._keys): group numbers as groupby numbers them, orders as sort_values
sorts, for every dtype a key or order column can have.

The faults these guard against are silent: an offset of narrow integers that wraps merges two
units, a difference of unsigned integers that wraps passes unsorted lines as sorted."""

from __future__ import annotations

import math

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import given
from hypothesis import strategies as st

from liborvek._base import keys as keys

N = 40  # rows per column: values drawn from a handful, so every column has ties


def _timestamps(*texts, tz=None):
    return [pd.Timestamp(t, tz=tz) for t in texts]


# Over the change from summer to winter time: 02:15+01:00 comes after 02:30+02:00.
PARIS = [pd.Timestamp(t, tz="UTC").tz_convert("Europe/Paris") for t in
         ("2024-10-27 00:30", "2024-10-27 01:15", "2024-10-26 23:59", "2024-10-27 00:45")]
NAIVE = _timestamps("2024-01-02", "2023-12-31 23:59:59", "2024-01-01 12:00", "1970-01-01")
SIGNED = {"int8": [-100, 27, 82, 100], "int16": [-32768, -5, 0, 32767],
          "int32": [-2**31, 0, 7, 2**31 - 1], "int64": [-2**63, -1, 0, 2**63 - 1]}
UNSIGNED = {"uint8": [0, 5, 200, 255], "uint16": [0, 1, 40000, 65535],
            "uint32": [3, 2**31, 2**32 - 1, 0], "uint64": [0, 2**64 - 1, 5, 2**63]}

# name -> (values, dtype)
CASES = {
    **{name: (values, name) for name, values in {**SIGNED, **UNSIGNED}.items()},
    # Nullable integers: the same values, the dtype's name capitalised.
    **{name.capitalize().replace("Ui", "UI"): (values, name.capitalize().replace("Ui", "UI"))
       for name, values in {**SIGNED, **UNSIGNED}.items()},
    **{f"{name}[pyarrow]": (values, f"{name}[pyarrow]")
       for name, values in (("int8", SIGNED["int8"]), ("uint16", UNSIGNED["uint16"]),
                            ("uint64", UNSIGNED["uint64"]))},
    "uint64 near the top": ([2**64 - 1, 2**64 - 3, 2**64 - 2], "uint64"),
    "int8 narrow range": ([126, 127, 125], "int8"),
    "int8 limits": ([-128, 127, 0], "int8"),
    "float64": ([-math.inf, -0.0, 0.0, 0.5, 1e300], "float64"),
    "float32": ([2.5, -1.0, 0.0, 1e30], "float32"),
    "Float64": ([2.5, -1.0, 0.0, 1e30], "Float64"),
    "bool": ([True, False], "bool"),
    "boolean": ([True, False], "boolean"),
    "bool[pyarrow]": ([True, False], "bool[pyarrow]"),
    "object strings": (["b", "a", "ä", "B", ""], object),
    "str": (["b", "a", "ä", "B", ""], "str"),
    "string[python]": (["b", "a", "ä", "B", ""], pd.StringDtype("python")),
    "string[pyarrow]": (["b", "a", "ä", "B", ""], pd.StringDtype("pyarrow")),
    "string pyarrow type": (["b", "a", "ä", "B", ""], "string[pyarrow]"),
    "object big ints": ([2**70, -3, 5, 0], object),
    "category unused": (["b", "a", "c"], pd.CategoricalDtype(["z", "c", "b", "a"])),
    "category ordered": (["b", "a", "c"], pd.CategoricalDtype(["c", "a", "y", "b"], ordered=True)),
    "category of numbers": ([10, 2, 30], pd.CategoricalDtype([30, 2, 10, 7])),
    "datetime64[ns]": (NAIVE, "datetime64[ns]"),
    "datetime64[s]": (NAIVE, "datetime64[s]"),
    "datetime64[us]": (NAIVE, "datetime64[us]"),
    "datetime with zone": (PARIS, "datetime64[ns, Europe/Paris]"),
    "timestamp[ns][pyarrow]": (NAIVE, "timestamp[ns][pyarrow]"),
    "timestamp with zone [pyarrow]": (PARIS, pd.ArrowDtype(pa.timestamp("us", tz="Europe/Paris"))),
    "timedelta64[ns]": (pd.to_timedelta(["-1D", "0s", "5s", "1min"]).tolist(), "timedelta64[ns]"),
    "timedelta64[s]": (pd.to_timedelta(["-1D", "0s", "5s", "1min"]).tolist(), "timedelta64[s]"),
}


def column(name, n=N, seed=None):
    """A column of ``n`` values of the case drawn at random (a fixed draw per case)."""
    values, dtype = CASES[name]
    rng = np.random.default_rng(sum(map(ord, name)) if seed is None else seed)
    picks = rng.integers(0, len(values), n)
    return pd.Series([values[k] for k in picks], dtype=dtype)


def ngroup(frame, columns):
    return frame.groupby(list(columns), sort=True, observed=True).ngroup().to_numpy()


def sorted_positions(frame_or_series, columns=None):
    data = frame_or_series.reset_index(drop=True)
    if columns is None:
        return data.sort_values(kind="stable").index.to_numpy()
    return data.sort_values(list(columns), kind="stable").index.to_numpy()


@pytest.mark.parametrize("name", CASES)
def test_one_column_is_numbered_as_groupby_and_sorted_as_sort_values(name):
    series = column(name)
    frame = series.to_frame("k")
    want = ngroup(frame, ["k"])
    got = keys.group_ids(frame, ["k"])
    assert got.dtype == np.int64
    np.testing.assert_array_equal(got, want)
    codes, n = keys.key_codes(series)
    np.testing.assert_array_equal(codes, want)
    assert n == want.max() + 1

    order = sorted_positions(series)
    key = keys.sort_key(series)
    np.testing.assert_array_equal(np.argsort(key, kind="stable"), order)
    np.testing.assert_array_equal(keys.line_order(np.zeros(N, np.int64), [key]), order)
    assert keys.in_order([key]) == (order == np.arange(N)).all()
    assert keys.in_order([keys.sort_key(series.iloc[order])])


COMBINATIONS = [
    ("int8", "str"),
    ("uint64", "category unused", "datetime with zone"),
    ("bool", "Int16", "string[pyarrow]"),
    ("uint8", "uint64 near the top", "timedelta64[s]"),
    ("category ordered", "float64", "uint16[pyarrow]"),
    ("timestamp[ns][pyarrow]", "int8 narrow range", "bool[pyarrow]"),
    ("UInt64", "object strings", "datetime64[s]", "int64"),
]


@pytest.mark.parametrize("limit", [2**62, 8], ids=["", "keys renumbered early"])
@pytest.mark.parametrize("names", COMBINATIONS, ids="+".join)
def test_columns_together_are_numbered_and_sorted_first_column_first(names, limit, monkeypatch):
    # A tiny limit on combined keys takes every way of keeping them from overflowing.
    monkeypatch.setattr(keys, "_KEY_LIMIT", limit)
    frame = pd.DataFrame({f"c{k}": column(name) for k, name in enumerate(names)})
    np.testing.assert_array_equal(keys.group_ids(frame, list(frame)), ngroup(frame, list(frame)))

    conversation = keys.group_ids(frame, ["c0"])
    order = keys.line_order(conversation, [keys.sort_key(frame[c]) for c in list(frame)[1:]])
    np.testing.assert_array_equal(order, sorted_positions(frame, list(frame)))

    pairs, pair_conversation, pair_unit = keys.pair_ids(conversation, keys.group_ids(frame, ["c1"]))
    want = ngroup(frame, ["c0", "c1"])
    np.testing.assert_array_equal(pairs, want)
    first = np.unique(want, return_index=True)[1]  # a row of each pair, in pair order
    np.testing.assert_array_equal(pair_conversation, conversation[first])
    np.testing.assert_array_equal(pair_unit, keys.group_ids(frame, ["c1"])[first])


def test_many_wide_integer_columns_do_not_overflow_the_combined_key():
    # Each column spans about 4000 values, numbered by offset: their product passes 2**62 by
    # the sixth column.
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({f"c{k}": rng.integers(0, 4000, 60) - 2**40 for k in range(8)})
    frame.loc[30:, "c0":"c6"] = frame.loc[:29, "c0":"c6"].to_numpy()  # ties left to the last
    np.testing.assert_array_equal(keys.group_ids(frame, list(frame)), ngroup(frame, list(frame)))


# Integer dtypes of every width and signedness, and the NumPy type of their values.
INTEGER_DTYPES = [*SIGNED, *UNSIGNED, "Int8", "UInt8", "Int64", "UInt64", "int8[pyarrow]",
                  "uint16[pyarrow]", "uint64[pyarrow]"]


def _limits(dtype):
    info = np.iinfo(pd.api.types.pandas_dtype(dtype).type if dtype in (*SIGNED, *UNSIGNED)
                    else pd.api.types.pandas_dtype(dtype).numpy_dtype)
    return int(info.min), int(info.max)


@st.composite
def integer_column(draw, n):
    dtype = draw(st.sampled_from(INTEGER_DTYPES))
    low, high = _limits(dtype)
    # Anywhere, or bunched at either end, where offsets and differences wrap.
    value = st.one_of(st.integers(low, high), st.integers(low, low + 20),
                      st.integers(high - 20, high))
    return draw(st.lists(value, min_size=n, max_size=n)), dtype


@given(st.data())
def test_integer_keys_number_and_sort_as_python_integers(data):
    n = data.draw(st.integers(0, 30))
    (a, a_dtype), (b, b_dtype) = data.draw(integer_column(n)), data.draw(integer_column(n))
    frame = pd.DataFrame({"a": pd.Series(a, dtype=a_dtype), "b": pd.Series(b, dtype=b_dtype)})
    rows = list(zip(a, b))
    distinct = sorted(set(rows))
    assert keys.group_ids(frame, ["a", "b"]).tolist() == [distinct.index(r) for r in rows]
    assert keys.key_codes(frame["a"])[0].tolist() == [sorted(set(a)).index(v) for v in a]
    assert keys.key_codes(frame["a"])[1] == len(set(a))

    order = sorted(range(n), key=rows.__getitem__)  # stable
    sort_keys = [keys.sort_key(frame["a"]), keys.sort_key(frame["b"])]
    assert keys.in_order(sort_keys) == (order == list(range(n)))
    assert keys.line_order(np.zeros(n, np.int64), sort_keys).tolist() == order


@pytest.mark.parametrize("dtype", ["uint8", "uint32", "uint64", "UInt8", "uint16[pyarrow]",
                                   "int64"])
def test_unsigned_times_out_of_order_are_sorted(dtype):
    key = keys.sort_key(pd.Series([5, 0, 1], dtype=dtype))
    assert not keys.in_order([key])
    assert keys.line_order(np.zeros(3, np.int64), [key]).tolist() == [1, 2, 0]
    # Later keys only order ties of the earlier ones.
    assert keys.in_order([np.array([0, 1, 1]), key])
    assert keys.line_order(np.array([0, 1, 1]), [key]).tolist() == [0, 1, 2]
    assert not keys.in_order([np.array([0, 0, 1]), key])


@pytest.mark.parametrize("values, sorted_", [
    ([1.0, math.nan], True), ([math.nan, 1.0], False), ([math.nan, math.nan], True),
    ([-0.0, 0.0, -0.0], True), ([math.inf, math.nan, -math.inf], False)])
def test_float_order_puts_nan_last(values, sorted_):
    key = np.array(values)
    assert keys.in_order([key]) == sorted_
    want = sorted_positions(pd.Series(values))
    np.testing.assert_array_equal(keys.line_order(np.zeros(len(values), np.int64), [key]), want)


MISSING = {
    "Int8": ([3, None, -1, None, 2], "Int8"),
    "float64": ([3.0, math.nan, -1.0, 2.0], "float64"),
    "Float64": ([3.0, None, -1.0, 2.0], "Float64"),
    "object": (["b", None, "a", "c"], object),
    "string[pyarrow]": (["b", None, "a", "c"], "string[pyarrow]"),
    "category": (["b", None, "a"], pd.CategoricalDtype(["b", "a"])),
    "datetime": ([*NAIVE[:2], None, NAIVE[2]], "datetime64[s]"),
    "timestamp[ns][pyarrow]": ([*NAIVE[:2], None, NAIVE[2]], "timestamp[ns][pyarrow]"),
    "bool[pyarrow]": ([True, None, False], "bool[pyarrow]"),
}


@pytest.mark.parametrize("name", MISSING)
def test_missing_values_sort_last_and_are_refused_as_keys(name):
    values, dtype = MISSING[name]
    series = pd.Series(values, dtype=dtype)
    want = series.sort_values(kind="stable", na_position="last").index.to_numpy()
    np.testing.assert_array_equal(np.argsort(keys.sort_key(series), kind="stable"), want)
    with pytest.raises(ValueError, match="missing values"):
        keys.key_codes(series)
    with pytest.raises(ValueError, match="missing values"):
        keys.group_ids(series.to_frame("k"), ["k"])


def test_values_that_cannot_be_ordered_are_refused():
    series = pd.Series([1, "a", 2], dtype=object, name="speaker")
    for call in (keys.key_codes, keys.sort_key, lambda s: keys.group_ids(s.to_frame(), ["speaker"])):
        with pytest.raises(ValueError, match="'speaker': its values cannot be ordered"):
            call(series)


@pytest.mark.parametrize("name", ["datetime64[ns]", "datetime64[s]", "datetime with zone",
                                  "timestamp[ns][pyarrow]", "timestamp with zone [pyarrow]"])
def test_datetimes_as_utc_ticks_of_their_unit(name):
    series = column(name, n=8)
    want = [t.tz_convert("UTC").tz_localize(None) if t.tzinfo else t for t in series]
    expected_ns = pd.DatetimeIndex(want).as_unit("ns").asi8
    ticks, per_second = keys.datetime_ticks(series)
    np.testing.assert_array_equal(ticks * (10**9 // per_second), expected_ns)
    assert (np.argsort(keys.sort_key(series), kind="stable")
            == np.argsort(expected_ns, kind="stable")).all()


def test_datetimes_beyond_nanoseconds_are_keys_and_times():
    series = pd.Series(np.array(["3000-01-01", "1000-01-01", "3000-01-01"], dtype="datetime64[s]"))
    np.testing.assert_array_equal(keys.key_codes(series)[0], [1, 0, 1])
    ticks, per_second = keys.datetime_ticks(series)
    assert per_second == 1 and ticks[0] - ticks[1] == (pd.Timestamp("3000-01-01").as_unit("s")
                                                        - pd.Timestamp("1000-01-01").as_unit("s")
                                                        ).total_seconds()
    assert keys.in_order([keys.sort_key(series.sort_values())])


@pytest.mark.parametrize("key, span", [([3, 0, 3, 7], 8), ([5, 0, 5, 10**15], 10**15 + 1)],
                         ids=["table", "sorted"])
def test_dense_numbers_distinct_values_in_order(key, span):
    np.testing.assert_array_equal(keys.dense(np.array(key, dtype=np.int64), span), [1, 0, 1, 2])


@given(st.lists(st.tuples(st.integers(0, 4), st.integers(0, 4)), max_size=30), st.data())
def test_pairs_are_numbered_in_conversation_then_unit_order(rows, data):
    conversation = np.array([r[0] for r in rows], dtype=np.int64)
    unit = np.array([r[1] for r in rows], dtype=np.int64)
    lines = sorted(data.draw(st.sets(st.integers(0, len(rows) - 1)))) if rows else []
    pairs, pair_conversation, pair_unit = keys.pair_ids(
        conversation, unit, np.array(lines, dtype=np.int64))
    chosen = [rows[k] for k in lines]
    distinct = sorted(set(chosen))
    assert pairs.tolist() == [distinct.index(p) for p in chosen]
    assert list(zip(pair_conversation.tolist(), pair_unit.tolist())) == distinct


@given(st.lists(st.integers(0, 5), max_size=40))
def test_first_occurrence_of_each_group(groups):
    """The first entry, never another of a repeated group: it decides a unit's first line and
    so whether a later batch carries it. Group 6 has no entry."""
    first = keys.first_occurrences(np.array(groups, dtype=np.int64), 7)
    assert first.tolist() == [groups.index(g) if g in groups else len(groups) for g in range(7)]


@pytest.mark.parametrize("value, shown", [
    (np.float64("nan"), "nan"), (np.int64(2), "2"), (np.uint64(2**64 - 1), str(2**64 - 1)),
    (np.bool_(True), "True"), (np.str_("a"), "'a'"),
    (np.datetime64("2024-01-02T03:04:05", "ns"), "Timestamp('2024-01-02 03:04:05')"),
    (np.timedelta64(90, "s"), "Timedelta('0 days 00:01:30')"),
    (pd.Timestamp("2024-01-02", tz="UTC"), "Timestamp('2024-01-02 00:00:00+0000', tz='UTC')"),
    (pd.NA, "<NA>"), ("g1", "'g1'"), (3, "3")])
def test_plain_values_show_as_python_values(value, shown):
    assert repr(keys.plain(value)) == shown


def test_plain_keys():
    assert repr(keys.plain_key((np.int64(2),))) == "2"
    assert repr(keys.plain_key((np.int64(2), np.str_("a")))) == "(2, 'a')"
