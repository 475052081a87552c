"""Text factor columns that Arrow holds (pandas' str dtype) are numbered from their buffers: the
levels and every row's position among them must be pandas' own, whatever the column's chunks
and slices, and the networks those of the same table with the factors as Python objects."""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import liborvek as lv
from liborvek import _engine
from liborvek.compute import checks, pool
from liborvek.compute.checks import Snapshot, levels_present


def held(*chunks: pa.Array, dtype: str = "str") -> pd.Series:
    """A text column of exactly these Arrow chunks (their slices kept, never rebuilt)."""
    na = np.nan if dtype == "str" else pd.NA
    array = pd.arrays.ArrowStringArray(pa.chunked_array(list(chunks), type=pa.large_string()),
                                       dtype=pd.StringDtype("pyarrow", na_value=na))
    assert array.dtype == dtype and array._pa_array.num_chunks == len(chunks)
    return pd.Series(array)


def text(values: list[str | None]) -> pa.Array:
    return pa.array(values, type=pa.large_string())


rng = np.random.default_rng(7)
MANY = [f"w{k}" for k in rng.integers(0, 3000, 5000)]
# Short values end the data: each is read up to the buffer's very last byte.
TAIL = ["long prefix of a level 1", "long prefix of a level 2", "b", "ab", "", "b"]

CASES = {
    "str": lambda: pd.Series(["lead", "guest", "lead", "member", "guest"] * 7, dtype="str"),
    "string with NA": lambda: held(text(["b", "a", "b", "c"] * 5), dtype="string"),
    "one value": lambda: pd.Series(["only"] * 40, dtype="str"),
    "empty strings": lambda: pd.Series(["", "a", "", "", "aa", "a"] * 6, dtype="str"),
    "zero bytes and lengths": lambda: pd.Series(["a", "a\x00", "\x00", "", "a\x00\x00",
                                                 "abcdefgh", "abcdefg", "abcdefgh\x00"] * 4,
                                                dtype="str"),
    "non-ASCII": lambda: pd.Series(["é", "e", "日本", "ß", "Ä", "é", "z", "日本語"] * 5, dtype="str"),
    "long values": lambda: pd.Series(TAIL * 6, dtype="str"),
    "many distinct": lambda: pd.Series(MANY, dtype="str"),
    "runs": lambda: pd.Series(np.repeat(["open", "explore", "decide", "open"], [300, 500, 200, 300]),
                              dtype="str"),
    "sliced": lambda: held(text(["x", "y", "z", "x", "w", "y"] * 9)[7:50]),
    "several chunks": lambda: held(text(["c", "a"] * 5), text([]), text(["b", "a", "d"] * 4)[2:],
                                   text(TAIL), text(MANY[:700])[31:600]),
    "with nulls": lambda: pd.Series(["a", None, "b", "a", None] * 5, dtype="str"),
}


def levels_of(series: pd.Series, executor=None) -> tuple[tuple, np.ndarray]:
    frame = pd.DataFrame({"f": series})
    snapshot = Snapshot(frame=frame, codes=np.empty((len(frame), 0)))
    levels = levels_present(snapshot, SimpleNamespace(factors=("f",)), executor)[0]
    return levels, snapshot.factors["f"][1]


@pytest.fixture
def small_pieces(monkeypatch):
    """Pieces of a few rows, cut across the chunks and runs of the columns above."""
    monkeypatch.setattr(pool, "PIECE_ROWS", 7)


@pytest.mark.parametrize("case", list(CASES))
def test_levels_and_positions_are_pandas_own(case, small_pieces, monkeypatch):
    series = CASES[case]()
    assert (checks.arrow_text(series) is None) == series.hasnans  # which way is tested
    with ThreadPoolExecutor(4) as executor:
        found = [levels_of(series), levels_of(series, executor)]
        with monkeypatch.context() as plain:  # every column numbered by pandas, as before
            plain.setattr(checks, "arrow_text", lambda _: None)
            before = levels_of(series, executor)
    for levels, positions in found:
        assert levels == before[0] and [type(v) for v in levels] == [type(v) for v in before[0]]
        np.testing.assert_array_equal(positions, before[1])
        assert positions.dtype == np.int64
    if not series.hasnans:
        positions, levels = pd.factorize(series, sort=True)
        assert found[0][0] == tuple(levels)
        np.testing.assert_array_equal(found[0][1], positions)


@pytest.mark.parametrize("width", [np.int32, np.int64])
def test_numbering_in_first_seen_order_from_the_buffers(width):
    values = ["b", "", "a", "b", "", "caféé", "a", "a"]
    data = np.frombuffer("".join(values).encode(), dtype=np.uint8)
    offsets = np.cumsum([0] + [len(v.encode()) for v in values]).astype(width)
    # The same rows cut into two chunks, the second read from a shared buffer past its start.
    codes, first = _engine.number_strings([offsets[:4], offsets[3:] - offsets[3]],
                                          [data[:offsets[3]], data[offsets[3]:]])
    assert codes.dtype == np.int32 and first.dtype == np.int64
    np.testing.assert_array_equal(codes, [0, 1, 2, 0, 1, 3, 2, 2])
    np.testing.assert_array_equal(first, [0, 1, 2, 5])
    codes, first = _engine.number_strings([offsets[:1]], [data])
    assert len(codes) == 0 and len(first) == 0


@pytest.mark.parametrize("offsets, data, message", [
    ([np.array([0, 2, 1, 3], np.int64)], [np.zeros(3, np.uint8)], "chunk 0 at row 1"),
    ([np.array([0, 1], np.int32), np.array([0, 4], np.int32)], [np.zeros(1, np.uint8)] * 2,
     "chunk 1 at row 0"),
    ([np.array([-1, 0], np.int64)], [np.zeros(1, np.uint8)], "chunk 0 at row 0"),
    ([np.array([], np.int64)], [np.zeros(1, np.uint8)], "one entry more than its rows"),
    ([np.array([0], np.int64)], [], "one array per chunk"),
])
def test_offsets_outside_the_data_are_refused(offsets, data, message):
    with pytest.raises(ValueError, match=message):
        _engine.number_strings(offsets, data)


def test_offsets_of_another_dtype_are_refused():
    with pytest.raises(TypeError):
        _engine.number_strings([np.array([0, 1], np.float64)], [np.zeros(1, np.uint8)])
    with pytest.raises(TypeError):  # one chunk's offsets of each width
        _engine.number_strings([np.array([0, 1], np.int32), np.array([0, 1], np.int64)],
                               [np.zeros(1, np.uint8)] * 2)


def test_networks_are_those_of_the_factors_as_objects(small_pieces):
    rng = np.random.default_rng(5)
    n = 600
    roles, phases = ["lead", "member", "guest"], ["open", "explore", "décide"]
    table = pd.DataFrame({
        "conversation": np.repeat(np.arange(6), n // 6),
        "speaker": rng.integers(0, 9, n),
        "role": pd.Series(rng.choice(roles, n), dtype="str"),
        "phase": held(*[text(list(np.repeat(phases, [30, 40, 30]))) for _ in range(6)]),
        "time": np.tile(np.cumsum(rng.integers(0, 3, n // 6)), 6).astype(float),
        **{c: (rng.random(n) < 0.3).astype(np.int8) for c in "ABCD"},
    })
    weights = {(r, p): 1.0 + (i + 2 * j) % 3 for i, r in enumerate(roles)
               for j, p in enumerate(phases)}
    windows = {(r, p): 2.0 + (i + j) % 4 for i, r in enumerate(roles) for j, p in enumerate(phases)}
    window = lv.FactorWindow("time", ("role", "phase"), weights, windows, from_response=("phase",))
    args = dict(codes=list("ABCD"), units="speaker", conversations="conversation", window=window,
                weight="product")
    objects = table.astype({"role": object, "phase": object})
    base = lv.unit_networks(objects, **args)
    for got in (lv.unit_networks(table, **args), lv.unit_networks(table, executor="threads", **args)):
        for name in ("connections", "self_connections", "misses", "self_misses", "code_counts",
                     "n_lines"):
            pd.testing.assert_frame_equal(pd.DataFrame(getattr(got, name)),
                                          pd.DataFrame(getattr(base, name)), check_exact=True)
