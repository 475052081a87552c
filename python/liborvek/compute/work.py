"""The work of a job on this machine: its conversations computed in chunks, on this thread or on
a pool of threads, each unit's sums folded into its totals as the work goes, in the order that
makes every result the same to the bit.

A unit's network is the sum of its conversations in sorted conversation order: its first
conversation's sum written, each later one added (``fold_row`` in the engine). The engine folds
the units of a call into the job's totals in place (``batch_networks(totals=, started=)``), so a
job computed as consecutive chunks of conversations, one call after another, folds exactly as
one call over all of them, and holds no sum of a single conversation beyond the call that makes
it.

On a pool of threads the job is cut into tasks, each a range of conversations and a range of
units, computing its chunks one after another:

* **Batches of conversations** (every unit, a range of conversations): a unit whose first
  conversation is in an earlier task is *carried*; the task hands back its sums per conversation
  (``Pairs``), folded into the totals once every earlier task is, in task order. The other
  units fold in place. Units nested in conversations are never carried.
* **Groups of units** (all conversations, a range of units): no unit is carried, nothing waits
  and nothing is handed back, but every group reads every conversation. This is the shape for
  a table whose carried sums would not fit: many units in every conversation.

The shape is chosen from the carried lines (``plan_tasks``). Each task holds one chunk at a time,
and at most ``WINDOW_PER_WORKER`` tasks per worker are submitted and not yet folded, so what is
held at once is bounded by the workers, never by the number of (unit, conversation) pairs.

The code counts per unit come from pieces of the table in table order, computed alongside.
"""

from __future__ import annotations

import os
import threading
from collections import deque
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures import Executor, Future
from dataclasses import dataclass, field
from typing import Any, TypeVar

import numpy as np
from numpy.typing import NDArray

from liborvek._engine import batch_networks, fold_rows
from liborvek._base.keys import Ints
from liborvek._base.windows import FactorWindow
from liborvek.compute.batches import (Arrangement, Floats, count_pieces, float_lines, levels_of,
                                      line_counts, piece_counts, time_ticks, times_of)
from liborvek.compute.checks import Snapshot
from liborvek.compute.plan import Plan
from liborvek.compute.reduce import Totals

T = TypeVar("T")

# Tasks per worker submitted and not yet folded: one running, one waiting to start.
WINDOW_PER_WORKER = 2
# Batches of conversations per worker: enough that a slower batch is made up by the others.
BATCHES_PER_WORKER = 4
# The float64 code lines a chunk makes at most, in bytes (and index arrays about as much): a
# chunk is whole conversations, so one longer conversation is a chunk of its own.
CHUNK_BYTES = 8 << 20
# Lines of a chunk whose code lines are the snapshot's own (float64, read in place): the index
# arrays the engine copies and checks.
CHUNK_LINES = 1 << 19


def workers_of(executor: Executor | None) -> int:
    if executor is None:
        return 1
    workers = getattr(executor, "_max_workers", None)
    return workers if isinstance(workers, int) and workers > 0 else available_cores()


def available_cores() -> int:
    """The cores this process may run on (its affinity), not every core of the machine."""
    count = getattr(os, "process_cpu_count", None)  # Python 3.13
    if count is not None:
        return int(count() or 1)
    try:
        return len(os.sched_getaffinity(0)) or 1
    except AttributeError:  # no affinity on this platform
        return os.cpu_count() or 1


def in_order(executor: Executor | None, calls: Iterable[Callable[[], T]], window: int
             ) -> Iterator[T]:
    """The results of ``calls`` in their order, each as soon as it and those before it are done,
    with at most ``window`` submitted and not yet handed on (None: each run here, in turn)."""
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
            call = next(todo, None)
            if call is not None:  # the pool stays busy while the result is folded
                pending.append(executor.submit(call))
            yield result
    finally:
        for future in pending:
            future.cancel()


# ---------------------------------------------------------------------------------------------
# Tasks
# ---------------------------------------------------------------------------------------------


@dataclass(frozen=True)
class Task:
    """Conversations c0 .. c1 - 1 of the job, for its units u0 .. u1 - 1."""

    c0: int
    c1: int
    u0: int
    u1: int


def _cuts(weights: Ints, parts: int) -> Ints:
    """Positions 0 = q0 <= q1 <= ... <= q_parts = len(weights) cutting ``weights`` into
    ``parts`` runs of about the same sum."""
    ends = np.cumsum(weights, dtype=np.int64)
    total = int(ends[-1]) if len(ends) else 0
    inner = np.searchsorted(ends, np.arange(1, parts) * total / parts, side="left") + 1
    return np.concatenate([[0], np.minimum(inner, len(weights)), [len(weights)]]).astype(np.int64)


def plan_tasks(plan: Plan, arranged: Arrangement, n_lines: Ints, workers: int,
               budget: int) -> list[Task]:
    """The job's tasks for ``workers`` workers: one task on one worker; else batches of
    conversations when the sums they would carry fit ``budget`` bytes at once, groups of units
    when they would not."""
    n_conversations, n_units = arranged.n_conversations, arranged.n_units
    if workers <= 1 or n_conversations == 0 or n_units == 0:
        return [Task(0, n_conversations, 0, n_units)]
    tasks = _batches(arranged, BATCHES_PER_WORKER * workers, n_units)
    if _carried_bytes(plan, arranged, tasks, WINDOW_PER_WORKER * workers) <= budget:
        return tasks
    groups = _cuts(n_lines, workers)
    return [Task(0, n_conversations, int(u0), int(u1))
            for u0, u1 in zip(groups[:-1], groups[1:]) if u1 > u0]


def _batches(arranged: Arrangement, count: int, n_units: int) -> list[Task]:
    lines = np.diff(arranged.starts)
    bounds = np.unique(_cuts(lines, min(count, len(lines))))
    return [Task(int(c0), int(c1), 0, n_units) for c0, c1 in zip(bounds[:-1], bounds[1:])]


def _carried_bytes(plan: Plan, arranged: Arrangement, tasks: list[Task], window: int) -> int:
    """About the most bytes of carried sums that ``window`` consecutive batches hand back: per
    conversation, its response lines of units whose first conversation is in an earlier batch,
    at most one pair per unit; from every 8th line, which is all an estimate needs."""
    batch_of = np.zeros(arranged.n_conversations, dtype=np.int64)
    for k, task in enumerate(tasks):
        batch_of[task.c0:task.c1] = k
    step = 8
    lines = np.flatnonzero(arranged.units[::step] >= 0) * step
    conversation = np.searchsorted(arranged.starts, lines, side="right") - 1
    first = arranged.first_conversation[arranged.units[lines]]
    carried = batch_of[first] < batch_of[conversation]
    per_conversation = np.bincount(conversation[carried], minlength=arranged.n_conversations)
    pairs = np.minimum(per_conversation * step, arranged.n_units)
    per_batch = np.array([pairs[t.c0:t.c1].sum() for t in tasks], dtype=np.int64)
    row = 8 * sum(t.width(len(plan.codes), plan.directed, plan.diagonal) for t in plan.tables)
    held = np.convolve(per_batch, np.ones(min(window, len(per_batch)), dtype=np.int64), "valid")
    return int(held.max(initial=0)) * row


# ---------------------------------------------------------------------------------------------
# Running the tasks
# ---------------------------------------------------------------------------------------------


@dataclass
class Done:
    """What a task hands back: the carried units' sums of each chunk, in order (per table, and
    the unit of each row), and the (unit, conversation) pairs it summed."""

    carried: list[tuple[list[Floats], Ints]] = field(default_factory=list)
    pairs: int = 0


class Work:
    """The tasks of a job whose totals are folded in place: what every task reads (the snapshot,
    the arrangement, each line's time and levels), shared, never written."""

    def __init__(self, snapshot: Snapshot, plan: Plan, arranged: Arrangement, totals: Totals,
                 progress: Callable[[int], object] | None) -> None:
        self.snapshot, self.plan, self.arranged, self.totals = snapshot, plan, arranged, totals
        self.ticks = time_ticks(snapshot.frame, plan)
        self.levels = (levels_of(snapshot, plan) if isinstance(plan.window, FactorWindow)
                       else np.zeros((len(snapshot), 0), dtype=np.int32))
        self.into = [totals.sums[t.name] for t in plan.tables]
        self.tensor = plan.tensor if plan.tensor is not None else np.zeros(0)
        p = max(len(plan.codes), 1)
        self.chunk = (CHUNK_LINES if snapshot.codes.dtype == np.float64
                      else max(1, CHUNK_BYTES // (8 * p)))
        lock = threading.Lock()

        def done(lines: int) -> None:
            if progress is not None:
                with lock:
                    progress(lines)
        self.done = done

    def chunks(self, task: Task) -> Iterator[tuple[int, int]]:
        """The task's conversations in runs of whole conversations of about ``chunk`` lines."""
        starts = self.arranged.starts
        c = task.c0
        while c < task.c1:
            end = int(np.searchsorted(starts, starts[c] + self.chunk, side="right")) - 1
            end = min(max(end, c + 1), task.c1)
            yield c, end
            c = end

    def run(self, task: Task) -> Done:
        plan, arranged = self.plan, self.arranged
        whole = task.u0 == 0 and task.u1 == arranged.n_units
        carried: NDArray[np.uint8] | None = None
        if task.c0 > 0:
            flags = np.zeros(arranged.n_units, dtype=np.uint8)
            flags[task.u0:task.u1] = arranged.first_conversation[task.u0:task.u1] < task.c0
            carried = flags if flags.any() else None
        out = Done()
        for c0, c1 in self.chunks(task):
            s, e = int(arranged.starts[c0]), int(arranged.starts[c1])
            units = arranged.units[s:e]
            if not whole:
                units = np.where((units >= task.u0) & (units < task.u1), units, -1)
            responses = int(np.count_nonzero(units >= 0))
            if responses:
                rows = arranged.rows[s:e]
                starts = arranged.starts[c0:c1 + 1] - s
                codes, code_rows = float_lines(self.snapshot.codes, rows)
                result = batch_networks(
                    self.tensor, list(plan.dims), list(plan.receiver),
                    np.ascontiguousarray(self.levels[rows]), codes, code_rows,
                    times_of(self.ticks, plan, rows, starts), starts, units, arranged.n_units,
                    carried=carried, ordered=plan.directed, weight=plan.weight,
                    misses=plan.misses, diagonal=plan.diagonal,
                    clamp_directed=plan.directed and plan.weight == "binary",
                    totals=self.into, started=self.totals.started)
                out.pairs += int(result["pairs"])
                if carried is not None and len(result["part_units"]):
                    out.carried.append(([result[f"pair_{t.engine_key}"] for t in plan.tables],
                                        result["part_units"].astype(np.int64)))
            self.done(responses)
        return out

    def fold(self, done: Done) -> None:
        """A task's carried sums into the totals, in order: every earlier task's are in."""
        for values, units in done.carried:
            for total, part in zip(self.into, values):
                # Carried units were started by the task of their first conversation.
                fold_rows(part, units, total, self.totals.started.copy())


def local_totals(snapshot: Snapshot, plan: Plan, arranged: Arrangement, executor: Executor | None,
                 progress: Callable[[int], object] | None, budget: int
                 ) -> tuple[Totals, Ints, int]:
    """A job of a time window on this thread (``executor`` None) or a pool of threads: the
    totals, the code counts per unit, and the number of (unit, conversation) pairs."""
    workers = workers_of(executor)
    totals = Totals.empty(plan, arranged.n_units)
    n_lines = line_counts(arranged)
    work = Work(snapshot, plan, arranged, totals, progress)
    tasks = plan_tasks(plan, arranged, n_lines, workers, budget)
    counts = np.zeros((arranged.n_units, len(plan.codes)))
    pairs = 0
    unit_of_rows = arranged.unit_of_rows()
    # The code counts go first: short and even, they start every worker, and the tasks follow.
    calls: list[Callable[[], Any]] = [
        *(lambda a=a, b=b: piece_counts(snapshot, unit_of_rows, arranged.n_units, a, b)
          for a, b in count_pieces(snapshot, arranged, workers)),
        *(lambda t=t: work.run(t) for t in tasks)]
    for result in in_order(executor, calls, WINDOW_PER_WORKER * workers):
        if isinstance(result, Done):
            work.fold(result)
            pairs += result.pairs
        else:
            unit_ids, found = result
            counts[unit_ids] += found
    return totals, counts.astype(np.int64), pairs
