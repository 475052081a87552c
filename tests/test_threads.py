"""Many interpreter threads calling the module at once, on different inputs, get exactly what
sequential calls get, also while decay callbacks hand the interpreter to other threads."""

import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import _liborvek as lo
from liborvek import _engine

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
    gather, line_units = rng.permutation(n), rng.integers(-1, 3, n).astype(np.int32)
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
        lambda: _engine.batch_networks(tensor, [2, 2], [0], lookup, codes, gather, times,
                                       np.array([0, n // 2, n]), line_units, 3,
                                       carried=np.array([False, True, False]),
                                       ordered=bool(seed % 2), weight=weight),
    ]


def outcome(call):
    try:
        result = call()
    except (ValueError, IndexError, RuntimeError) as e:
        return (type(e), str(e))
    if isinstance(result, dict):
        return {k: np.copy(v) for k, v in result.items()}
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


# ----------------------------------------------------------------------------------------------
# The computations run without the interpreter lock
# ----------------------------------------------------------------------------------------------

class Counter:
    """A pure-Python loop on its own thread: it only advances while it holds the interpreter
    lock, so how far it gets during a call shows whether the call let go of the lock."""

    def __init__(self):
        self.count = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.stop.is_set():
            self.count += 1

    def __enter__(self):
        self.thread.start()
        while self.count == 0:
            time.sleep(0.001)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()

    def advance_during(self, action):
        """The counts during action() and during an idle stretch as long as action took."""
        start, began = self.count, time.perf_counter()
        action()
        elapsed = time.perf_counter() - began
        during = self.count - start
        start = self.count
        time.sleep(elapsed)
        return during, self.count - start


def _long_calls():
    """For each function that releases the lock, a call on inputs of a given number of lines
    (flat_index converts its lists under the lock and is too short to show anything)."""
    rng = np.random.default_rng(0)

    def tiled(block, n):  # n lines from a small random block: cheap to make at any size
        return np.ascontiguousarray(np.resize(block, (n,) + block.shape[1:]))

    def codes(n, p):
        return tiled((rng.random((1000, p)) < 0.3).astype(float), n)

    def tensor_call(function):
        def make(n):
            lines, times = codes(n, 8), np.arange(n) * 0.5
            lookup = tiled(rng.integers(0, 2, size=(1000, 2)).astype(np.int32), n)
            tensor = np.array([1.0, 2, 2, 1, 5, 5, 5, 5])
            return lambda: function(tensor, [2, 2, 2], [], [1], [], lookup, list(range(n)),
                                    lines, times)
        return make

    def rows_call(function, p, *args):
        def make(n):
            rows = tiled(rng.random((1000, p * p)), n)
            return lambda: function(rows, p, *args)
        return make

    def codes_call(function, p, *args):
        def make(n):
            c = codes(n, p)
            return lambda: function(c, *args)
        return make

    def engine_call(n):
        # Conversations of 1000 lines, their lines gathered from codes in reverse.
        lines, times = codes(n, 8), np.arange(n) * 0.5
        lookup = tiled(rng.integers(0, 2, size=(1000, 2)).astype(np.int32), n)
        units = tiled(rng.integers(-1, 50, size=1000).astype(np.int32), n)
        tensor = np.array([1.0, 2, 2, 1, 5, 5, 5, 5])
        rows, starts = np.arange(n)[::-1].copy(), np.append(np.arange(0, n, 1000), n)
        return lambda: _engine.batch_networks(tensor, [2, 2, 2], [1], lookup, lines, rows, times,
                                              starts, units, 50)

    def strings_call(n):  # a text column of 50 values of 4 bytes, in random order
        words = np.array([b"w%03d" % k for k in range(50)])
        data = np.frombuffer(words[rng.integers(0, 50, n)].tobytes(), dtype=np.uint8)
        offsets = np.arange(n + 1, dtype=np.int64) * 4
        return lambda: _engine.number_strings([offsets], [data])

    def connection_call(n):
        v = rng.random(int(np.sqrt(n)) * 8)
        return lambda: lo.connection_matrix(v, v)

    return {
        "connection_matrix": connection_call,
        "accumulate_stanza": codes_call(lo.accumulate_stanza, 8, 4, 0, True, True),
        "row_connections": codes_call(lo.row_connections, 10),
        "rolling_window_sum": codes_call(lo.rolling_window_sum, 8, 64),
        "apply_tensor_unit": tensor_call(lo.apply_tensor_unit),
        "accumulate_unit_networks": tensor_call(lo.accumulate_unit_networks),
        "liborvek._engine.batch_networks": engine_call,
        "liborvek._engine.number_strings": strings_call,
        "aggregate_row_connections": rows_call(lo.aggregate_row_connections, 8, False, "log1p"),
        "finalize_row_connections": rows_call(lo.finalize_row_connections, 8, False, "log1p"),
        "finalize_self_connections": rows_call(lo.finalize_self_connections, 3, False, "log1p"),
        "aggregate_self_connections": rows_call(lo.aggregate_self_connections, 3, False, "log1p"),
        "weight_rows": codes_call(lo.weight_rows, 64, False, "log1p"),
    }


LONG_CALLS = _long_calls()


def long_call(make, seconds=0.15):
    """make(n) grown until one call takes about `seconds` on this machine (a sanitizer build
    gets there with smaller inputs)."""
    n = 20_000
    while True:
        call = make(n)
        began = time.perf_counter()
        call()  # also the warm-up: pages in the inputs, grows the allocator
        elapsed = time.perf_counter() - began
        if elapsed >= seconds or n >= 10_000_000:
            return call
        n = int(n * min(16.0, 1.3 * seconds / max(elapsed, 1e-4)))


@pytest.mark.parametrize("name", list(LONG_CALLS))
def test_calls_let_other_threads_run(name):
    call = long_call(LONG_CALLS[name])
    with Counter() as counter:
        # A shared machine can starve the counter now and then: the best of three attempts.
        ratios = []
        for _ in range(3):
            during, idle = counter.advance_during(call)
            ratios.append(during / max(idle, 1))
            if ratios[-1] >= 0.3:
                break
    # Holding the lock, a call lets the counter get 3-7 % as far as it gets when idle.
    assert max(ratios) >= 0.3, ratios


@pytest.mark.parametrize("function", [lo.apply_tensor_unit, lo.accumulate_unit_networks])
@pytest.mark.parametrize("times_sorted", [True, False])
def test_levels_written_during_a_call_are_never_used_unchecked(function, times_sorted):
    # Another thread flips factor levels between valid ones and ones far outside their axis while
    # the call reads them in place. Each call returns or raises the range error; it never reads
    # outside the tensor (the sanitizer run of the suite checks that it reads nothing out of
    # bounds).
    rng = np.random.default_rng(5)
    n = 4000 if times_sorted else 600
    codes = (rng.random((n, 4)) < 0.4).astype(float)
    times = np.cumsum(rng.random(n)) if times_sorted else rng.random(n) * 50
    lookup = np.zeros((n, 2), dtype=np.int32)
    tensor = np.arange(2.0 * 3 * 2) + 1.0
    valid, invalid = np.int32(0), np.int32(10**6)
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            for value in (invalid, valid, -invalid, valid):
                lookup[:, 0] = value
                lookup[:, 1] = value

    thread = threading.Thread(target=writer)
    thread.start()
    outcomes = set()
    try:
        for _ in range(60):
            try:
                function(tensor, [2, 3, 2], [], [1], [], lookup, list(range(0, n, 3)), codes,
                         times)
                outcomes.add("result")
            except IndexError as e:
                assert str(e) == "Tensor index out of range for its dimension."
                outcomes.add("range error")
    finally:
        stop.set()
        thread.join()
    assert outcomes


@pytest.mark.parametrize("target", ["rows", "starts", "line_units"])
def test_batch_indices_written_during_a_call_are_never_used_unchecked(target):
    # Another thread flips one index array of batch_networks between valid values and values far
    # out of range while calls read it in place. Every call either refuses it or gives exactly
    # the result of the valid values: each index is read once, checked, and used as read (the
    # sanitizer run checks that nothing is read out of bounds).
    rng = np.random.default_rng(6)
    n = 3000
    codes = (rng.random((n, 4)) < 0.4).astype(float)
    args = dict(tensor=np.array([1.0, 2, 2, 1, 5, 5, 5, 5]), dims=[2, 2, 2], dims_receiver=[1],
                context_lookup=rng.integers(0, 2, size=(n, 2)).astype(np.int32), codes=codes,
                rows=np.arange(n)[::-1].copy(), times=np.arange(n) * 0.5,
                starts=np.array([0, n // 3, 2 * n // 3, n]),
                line_units=rng.integers(-1, 20, n).astype(np.int32), n_units=20)
    expected = _engine.batch_networks(**args)
    valid = args[target].copy()
    invalid = np.full_like(valid, 10**6)
    invalid[0] = 0  # starts: begins at 0 still, and then runs past the lines
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            args[target][:] = invalid
            args[target][:] = valid

    thread = threading.Thread(target=writer)
    thread.start()
    outcomes = set()
    try:
        for _ in range(40):
            try:
                got = _engine.batch_networks(**args)
            except ValueError as e:
                assert str(e).startswith(target), str(e)
                outcomes.add("refused")
            else:
                assert_same(got, expected)
                outcomes.add("result")
    finally:
        stop.set()
        thread.join()
    assert outcomes
