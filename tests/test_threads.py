"""Many interpreter threads calling the module at once, on different inputs, get exactly what
sequential calls get, also while decay callbacks hand the interpreter to other threads."""

import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import _liborvek as lo

BIG = 2**31 - 1


class Interleaving:
    """Records how many callbacks are running at the same moment."""

    def __init__(self):
        self.lock = threading.Lock()
        self.active = 0
        self.most = 0

    def decay(self, rate):
        def by_distance(d):
            with self.lock:
                self.active += 1
                self.most = max(self.most, self.active)
            time.sleep(0.0005)  # lets the other threads run, and call the module, meanwhile
            with self.lock:
                self.active -= 1
            return rate ** np.asarray(d, dtype=float)
        return by_distance


def tasks(seed, interleaving):
    """Calls of every function on inputs of their own; results, or the error, compared."""
    rng = np.random.default_rng(seed)
    n, p = int(rng.integers(3, 30)), int(rng.integers(1, 6))
    codes = rng.integers(0, 3, size=(n, p)) * rng.random((n, p))
    rows = [int(r) for r in rng.integers(0, n, size=int(rng.integers(0, 6)))]
    times = np.sort(rng.integers(0, 10, size=n)).astype(float)
    lookup = rng.integers(0, 2, size=(n, 1)).astype(np.int32)
    tensor = np.concatenate([rng.random(2), rng.integers(1, 4, size=2)]).astype(float)
    row_conn = rng.random((int(rng.integers(0, 8)), p * p))
    decay = interleaving.decay(float(rng.uniform(0.3, 0.9)))
    weight = ["binary", "product", "sqrt", "log1p"][seed % 4]
    bad_row = n + seed % 3
    return [
        lambda: lo.connection_matrix(codes[0], codes[-1], 0.5, bool(seed % 2)),
        lambda: lo.accumulate_stanza(codes, seed % 4, seed % 3, bool(seed % 2), bool(seed % 3)),
        lambda: lo.row_connections(codes, False),
        lambda: lo.rolling_window_sum(codes, seed % 5),
        lambda: lo.flat_index([seed % 7, 1], [7, 2 + seed]),
        lambda: lo.accumulate_unit(codes, rows, decay, bool(seed % 2)),
        lambda: lo.accumulate_unit_with_rows(codes, rows, lambda u, k: decay(u - k), True),
        lambda: lo.accumulate_unit(codes, rows + [bad_row], decay),
        lambda: lo.apply_tensor_unit(tensor, [2, 2], [], [0], [], lookup, rows, codes, times,
                                     bool(seed % 2), True),
        lambda: lo.accumulate_unit_networks(tensor, [2, 2], [], [0], [], lookup, rows, codes,
                                            times, bool(seed % 3), weight),
        lambda: lo.aggregate_row_connections(row_conn, p, bool(seed % 2), weight),
        lambda: lo.finalize_row_connections(row_conn, p, False, weight, True),
        lambda: lo.finalize_self_connections(row_conn, p, True, weight),
        lambda: lo.aggregate_self_connections(row_conn, p, False, weight),
        lambda: lo.weight_rows(row_conn, False, weight),
    ]


def outcome(call):
    try:
        result = call()
    except (ValueError, IndexError, RuntimeError) as e:
        return (type(e), str(e))
    if isinstance(result, dict):
        return {k: v.copy() for k, v in result.items()}
    return result


def assert_same(got, expected):
    if isinstance(expected, dict):
        assert list(got) == list(expected)
        for key in expected:
            np.testing.assert_array_equal(got[key], expected[key], err_msg=key)
    elif isinstance(expected, tuple):
        assert got == expected
    else:
        np.testing.assert_array_equal(got, expected)


@pytest.fixture
def frequent_switches():
    """Has the interpreter switch threads far more often than its default 5 ms."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(before)


def test_concurrent_calls_match_sequential_calls(frequent_switches):
    interleaving = Interleaving()
    calls = [call for seed in range(24) for call in tasks(seed, interleaving)]
    expected = [outcome(call) for call in calls]
    order = np.random.default_rng(0).permutation(len(calls) * 3) % len(calls)

    with ThreadPoolExecutor(max_workers=12) as pool:
        got = list(pool.map(lambda k: outcome(calls[k]), order))

    for k, result in zip(order, got):
        assert_same(result, expected[k])
    assert interleaving.most > 1  # callbacks of different calls did run at the same time


def test_callbacks_that_call_the_module_from_many_threads(frequent_switches):
    codes = np.random.default_rng(3).integers(0, 2, size=(12, 4)).astype(float)

    def nested(d):
        # Another call of the module inside the callback, on this thread.
        inner = lo.accumulate_unit(codes, [int(len(d) - 1)], lambda e: np.ones(len(e)))
        return np.full(len(d), inner.sum() / (1.0 + inner.sum()))

    expected = lo.accumulate_unit(codes, [11, 5, 7], nested, True)
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(lambda _: lo.accumulate_unit(codes, [11, 5, 7], nested, True),
                                range(32)))
    for result in results:
        np.testing.assert_array_equal(result, expected)
