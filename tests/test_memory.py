"""Calls that succeed and calls that fail, over and over: neither the memory Python tracks nor
the memory of the process grows, and no call keeps a reference to what it was given."""

import gc
import os
import sys
import tracemalloc
import weakref

import numpy as np
import pytest

import _liborvek as lo

BIG = 2**31 - 1

rng = np.random.default_rng(42)
CODES = (rng.random((40, 6)) < 0.4) * rng.integers(1, 3, size=(40, 6)).astype(float)
UNIT_ROWS = [39, 3, 0, 17, 25, 25]
TENSOR = np.array([1.0, 2.0, 0.5, 1.5, 4.0, 4.0, 9.0, 2.0])  # two factor levels, weights, windows
DIMS = [2, 2, 2]
RECEIVERS = [1]
LOOKUP = rng.integers(0, 2, size=(40, 2)).astype(np.int32)
BAD_LOOKUP = LOOKUP.copy()
BAD_LOOKUP[30, 0] = 2  # out of range, met part way through the unit
TIMES = np.sort(rng.random(40) * 30)
ROW_CONN = rng.integers(0, 3, size=(25, 36)).astype(float)


class Decay:
    """A decay callable whose answers the test can switch to garbage."""

    def __init__(self, answer):
        self.answer = answer

    def __call__(self, *args):
        return self.answer(args[-1])


class Raises(Exception):
    pass


def raise_it(_):
    raise Raises("from the callback")


GOOD = Decay(lambda d: 0.8 ** np.asarray(d, dtype=float) if d.dtype.kind == "f" else np.ones(len(d)))
# One per way a callback can go wrong: it raises, it is not callable, or it answers with
# something that is not a 1-D array of the right length.
BAD_DECAYS = [
    Decay(raise_it),
    Decay(lambda d: None),
    Decay(lambda d: "weights"),
    Decay(lambda d: np.ones((len(d), 1))),
    Decay(lambda d: np.ones(len(d) + 1)),
    Decay(lambda d: [1.0] * len(d)),
    Decay(lambda d: np.array(["x"] * len(d))),
    5,
]
INPUTS = [CODES, UNIT_ROWS, TENSOR, DIMS, RECEIVERS, LOOKUP, BAD_LOOKUP, TIMES, ROW_CONN, GOOD,
          *BAD_DECAYS]


def tensor(function, lookup=LOOKUP, unit_rows=UNIT_ROWS, dims=DIMS, **kw):
    return function(TENSOR, dims, [], RECEIVERS, [], lookup, unit_rows, CODES, TIMES, **kw)


SUCCEEDING = [
    lambda: lo.connection_matrix(CODES[3], CODES[4], 0.5, False),
    lambda: lo.accumulate_stanza(CODES, 3, 2),
    lambda: lo.accumulate_stanza(CODES, BIG, 0, False, True),
    lambda: lo.row_connections(CODES),
    lambda: lo.rolling_window_sum(CODES, 4),
    lambda: lo.flat_index(DIMS[:2], [3, 3]),
    lambda: lo.accumulate_unit(CODES, UNIT_ROWS, GOOD),
    lambda: lo.accumulate_unit_with_rows(CODES, UNIT_ROWS, GOOD, True),
    lambda: tensor(lo.apply_tensor_unit, misses=True),
    lambda: lo.aggregate_row_connections(ROW_CONN, 6, False, "sqrt", True),
    lambda: lo.finalize_row_connections(ROW_CONN, 6),
    lambda: lo.finalize_self_connections(ROW_CONN, 6, True, "log1p"),
    lambda: lo.aggregate_self_connections(ROW_CONN, 6),
    lambda: tensor(lo.accumulate_unit_networks, weight="product", diagonal=True),
    lambda: lo.weight_rows(ROW_CONN, False, "sqrt"),
]

FAILING = [
    # refused by the conversion layer
    lambda: lo.row_connections(CODES.tolist()),
    lambda: lo.flat_index("12", DIMS),
    lambda: lo.accumulate_unit(CODES, UNIT_ROWS, None),
    lambda: lo.weight_rows(ROW_CONN, False, 1),
    lambda: tensor(lo.apply_tensor_unit, unit_rows=[1, 2**31]),
    # refused by the library's checks, before or part way through the work
    lambda: lo.connection_matrix(CODES[0], CODES[0, :4]),
    lambda: lo.accumulate_stanza(CODES, -1),
    lambda: lo.flat_index([1], DIMS),
    lambda: lo.flat_index([1, 1, 1, 1], [BIG] * 4),
    lambda: lo.accumulate_unit(CODES, [5, 40], GOOD),
    lambda: lo.accumulate_unit_with_rows(CODES, [5, 40], GOOD),
    lambda: lo.accumulate_unit_with_rows(CODES, [5, BIG], GOOD),
    lambda: tensor(lo.apply_tensor_unit, dims=[2, 0, 2]),
    lambda: tensor(lo.apply_tensor_unit, lookup=BAD_LOOKUP, misses=True),
    lambda: tensor(lo.accumulate_unit_networks, lookup=BAD_LOOKUP),
    lambda: tensor(lo.accumulate_unit_networks, weight="nope"),
    lambda: lo.finalize_row_connections(ROW_CONN, 5, True),
    lambda: lo.aggregate_row_connections(ROW_CONN[:, :35], 6),
    lambda: lo.finalize_self_connections(ROW_CONN, -6),
    lambda: lo.aggregate_self_connections(ROW_CONN, 46341),
    lambda: lo.row_connections(np.zeros((0, 50_000))),
    # the decay callback raises, is not callable or answers with garbage, part way through
    *[lambda decay=decay: lo.accumulate_unit(CODES, UNIT_ROWS, decay) for decay in BAD_DECAYS],
    *[lambda decay=decay: lo.accumulate_unit_with_rows(CODES, UNIT_ROWS, decay)
      for decay in BAD_DECAYS],
]


def exercise(rounds):
    for _ in range(rounds):
        for call in SUCCEEDING:
            call()
        for call in FAILING:
            try:
                call()
            except (TypeError, ValueError, IndexError, RuntimeError, OverflowError, Raises):
                pass
            else:
                raise AssertionError("expected a failure")


def resident_bytes():
    """The process's resident size, after glibc has handed back the free memory it holds: what
    earlier tests left freed in the heap (kept or returned at the allocator's discretion) is
    then not counted as growth of the calls measured."""
    trim = getattr(_libc(), "malloc_trim", None)
    if trim is not None:
        trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _libc():
    import ctypes
    import ctypes.util

    name = ctypes.util.find_library("c")
    return ctypes.CDLL(name) if name else None


def under_address_sanitizer():
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


def test_repeated_calls_neither_grow_memory_nor_keep_references():
    exercise(20)  # warm up: caches of NumPy, nanobind and the interpreter fill once
    gc.collect()
    refs = [sys.getrefcount(x) for x in INPUTS]
    rounds = 10 if under_address_sanitizer() else 300

    tracemalloc.start()
    try:
        exercise(5)
        gc.collect()
        traced_before = tracemalloc.get_traced_memory()[0]
        exercise(rounds)
        gc.collect()
        traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
    finally:
        tracemalloc.stop()

    calls = rounds * (len(SUCCEEDING) + len(FAILING))
    # A leak of one small object per call would show as tens of kilobytes or more.
    assert traced_growth < 16 * 1024, (traced_growth, calls)
    # Results are kilobytes each: losing any of them would show as megabytes in every window
    # of calls, while the heap's own settling (fragments, arenas of other threads, what the
    # tracing above left) shows once. So the smallest growth of three windows is the one
    # judged. (The sanitizer keeps freed memory in quarantine, so the process size says
    # nothing there.)
    if not under_address_sanitizer():
        growths = []
        for _ in range(3):
            gc.collect()
            before = resident_bytes()
            exercise(rounds)
            gc.collect()
            growths.append(resident_bytes() - before)
        assert min(growths) < 1024 * 1024, (growths, calls)
    assert [sys.getrefcount(x) for x in INPUTS] == refs


@pytest.mark.parametrize("with_rows", [False, True])
def test_the_call_drops_the_arrays_it_hands_to_the_callback(with_rows):
    handed = []

    def watch(*args):
        handed.append(weakref.ref(args[-1]))
        return np.ones(len(args[-1]))

    function = lo.accumulate_unit_with_rows if with_rows else lo.accumulate_unit
    function(CODES, UNIT_ROWS, watch)
    assert handed and all(ref() is None for ref in handed)
