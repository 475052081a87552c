"""Running a job's work on this thread or on a pool: the cores this process may use, results in
order with a bounded number in flight, and row ranges of the table worked on side by side.

Imports nothing of the package, so that the checks, the batches and the work all use it.
"""

from __future__ import annotations

import os
import threading
from collections import deque
from collections.abc import Callable, Iterable, Iterator, Sequence
from concurrent.futures import Executor, Future
from typing import TypeVar

T = TypeVar("T")
R = TypeVar("R")

# Rows one piece of the table holds at least: below that, a piece costs more to hand to a
# thread than to work on.
PIECE_ROWS = 1 << 16


def available_cores() -> int:
    """The cores this process may run on (its affinity), not every core of the machine."""
    count = getattr(os, "process_cpu_count", None)  # Python 3.13
    if count is not None:
        return int(count() or 1)
    try:
        return len(os.sched_getaffinity(0)) or 1
    except AttributeError:  # no affinity on this platform
        return os.cpu_count() or 1


def workers_of(executor: Executor | None) -> int:
    """The workers of an executor (1 for None: this thread)."""
    if executor is None:
        return 1
    workers = getattr(executor, "_max_workers", None)
    return workers if isinstance(workers, int) and workers > 0 else available_cores()


def locked(done: Callable[[int], object]) -> Callable[[int], object]:
    """``done`` called by one thread at a time (a progress bar is not made for more)."""
    lock = threading.Lock()

    def call(lines: int) -> None:
        with lock:
            done(lines)
    return call


def in_order(executor: Executor | None, calls: Iterable[Callable[[], T]], window: int
             ) -> Iterator[T]:
    """The results of ``calls`` in their order, each as soon as it and those before it are done,
    with at most ``window`` submitted and not yet handed on (None: each run here, in turn). What
    is not yet started when the caller stops (or a call fails) is cancelled."""
    if executor is None:
        for call in calls:
            yield call()
        return
    pending: deque[Future[T]] = deque()
    todo = iter(calls)
    try:
        for call in todo:
            pending.append(executor.submit(call))
            if len(pending) >= window:
                break
        while pending:
            result = pending.popleft().result()
            following = next(todo, None)
            if following is not None:  # the pool stays busy while the result is used
                pending.append(executor.submit(following))
            yield result
    finally:
        for future in pending:
            future.cancel()


def piece_ranges(executor: Executor | None, n: int, least: int | None = None
                 ) -> list[tuple[int, int]]:
    """Row ranges a .. b - 1 that cut 0 .. n - 1, one per worker, each of at least ``least``
    rows (default ``PIECE_ROWS``; one empty range for n = 0)."""
    least = PIECE_ROWS if least is None else least
    count = max(1, min(workers_of(executor), n // max(least, 1)))
    step = -(-n // count) if n else 0
    return [(a, min(a + step, n)) for a in range(0, n, step)] if n else [(0, 0)]


def side_by_side(executor: Executor | None, work: Callable[[T], R], jobs: Sequence[T]
                 ) -> list[R]:
    """``work`` of each job, side by side on ``executor`` (None: here, in turn); the results
    in the jobs' order."""
    if executor is None or len(jobs) < 2:
        return [work(job) for job in jobs]
    return list(executor.map(work, jobs))


def pieces(executor: Executor | None, n: int, work: Callable[[int, int], T],
           least: int | None = None) -> list[T]:
    """``work(a, b)`` for row ranges a .. b - 1 that cut 0 .. n - 1, one per worker (each of at
    least ``least`` rows), side by side on ``executor``; the results in row order. ``work``
    must be safe to run on several threads at once."""
    return side_by_side(executor, lambda r: work(*r), piece_ranges(executor, n, least))
