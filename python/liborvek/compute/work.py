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
  (``ConversationSums``), folded into the totals once every earlier task is, in task order. The other
  units fold in place. Units nested in conversations are never carried.
* **Counts apart** (every unit, a range of conversations, for totals that are counts: the
  "binary" weight): each task folds its units into totals of its own in place, taken from a
  pool of them (the job's own totals first), and the sets are added up once every task is
  done (``Totals.add_counts``). Sums of whole numbers are exact, so their order changes no
  bit, and nothing is carried. The pool holds one set per task running at once, and is chosen
  only when those sets and the tasks' chunks fit the budget.
* **Groups of units** (all conversations, a range of units): no unit is carried, nothing waits
  and nothing is handed back, but every group reads every conversation. This is the shape for
  a table whose carried sums would not fit: many units in every conversation.

The shape is chosen from the carried lines and the size of the totals (``plan_tasks``). Each task holds one chunk at a time,
and at most ``WINDOW_PER_WORKER`` tasks per worker are submitted and not yet folded, so what is
held at once is bounded by the workers, never by the number of (unit, conversation) pairs.

The code counts per unit come from pieces of the table in table order, computed alongside.
"""

from __future__ import annotations

import threading
from collections.abc import Callable
from concurrent.futures import Executor
from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np
from numpy.typing import NDArray

from liborvek._engine import batch_networks, fold_rows, unit_code_counts
from liborvek._base.keys import Ints
from liborvek._base.windows import time_ticks
from liborvek.compute.batches import Arrangement, Floats, levels_of, renumbered, times_of
from liborvek.compute.checks import Snapshot
from liborvek.compute.plan import Plan
from liborvek.compute.pool import in_order, locked, pieces, workers_of
from liborvek.compute.reduce import Totals

# Tasks per worker submitted and not yet folded: one running, one waiting to start.
WINDOW_PER_WORKER = 2
# Batches of conversations per worker: enough that a slower batch is made up by the others.
BATCHES_PER_WORKER = 4
# The float64 code lines a chunk makes at most, in bytes (and index arrays about as much): a
# chunk is whole conversations, so one longer conversation is a chunk of its own.
CHUNK_BYTES = 8 << 20
# Counts apart cut their chunks this many times finer.
APART_CHUNK_SHARE = 2
# Lines of a chunk whose code lines are the snapshot's own (float64, read in place): the index
# arrays the engine copies and checks.
CHUNK_LINES = 1 << 19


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
    # Folds into totals of its own (counts apart).
    apart: bool = False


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
    if counts_only(plan) and _apart_fits(plan, n_units, workers, budget):
        return [replace(t, apart=True) for t in tasks]
    groups = _cuts(n_lines, workers)
    return [Task(0, n_conversations, int(u0), int(u1))
            for u0, u1 in zip(groups[:-1], groups[1:]) if u1 > u0]


def counts_only(plan: Plan) -> bool:
    """Whether every total is a count: under "binary" each line adds 1 or a zero (the checks
    let only codes of 0 or more and ground weights of 0 or 1 through), so that any order of
    adding gives the same bits."""
    return plan.weight == "binary"


def _row_bytes(plan: Plan) -> int:
    """The bytes of one unit's totals, every table."""
    return 8 * sum(t.width(len(plan.codes), plan.directed, plan.diagonal) for t in plan.tables)


def _apart_fits(plan: Plan, n_units: int, workers: int, budget: int) -> bool:
    """Whether counts apart fit twice ``budget`` bytes (what carried sums may hold at once:
    sets of totals hold nothing of the table, and may take as much as the job's snapshot and
    result): a set of totals for each task running at once besides the job's own, and the
    chunk each of them holds."""
    sets = (workers - 1) * n_units * _row_bytes(plan)
    return sets + workers * (CHUNK_BYTES // APART_CHUNK_SHARE) <= 2 * budget


def _batches(arranged: Arrangement, count: int, n_units: int) -> list[Task]:
    lines = np.diff(arranged.starts)
    bounds = np.unique(_cuts(lines, min(count, len(lines))))
    return [Task(int(c0), int(c1), 0, n_units) for c0, c1 in zip(bounds[:-1], bounds[1:])]


def _carried_bytes(plan: Plan, arranged: Arrangement, tasks: list[Task], window: int) -> int:
    """About the most bytes of carried sums that ``window`` consecutive batches hand back: per
    conversation, its response lines of units whose first conversation is in an earlier batch,
    at most one pair per unit; from a sample of the lines, which is all an estimate needs."""
    batch_of = np.zeros(arranged.n_conversations, dtype=np.int64)
    for k, task in enumerate(tasks):
        batch_of[task.c0:task.c1] = k
    step = max(1, len(arranged.units) // (1 << 16))
    lines = np.flatnonzero(arranged.units[::step] >= 0) * step
    conversation = np.searchsorted(arranged.starts, lines, side="right") - 1
    first = arranged.first_conversation[arranged.units[lines]]
    carried = batch_of[first] < batch_of[conversation]
    per_conversation = np.bincount(conversation[carried], minlength=arranged.n_conversations)
    pairs = np.minimum(per_conversation * step, arranged.n_units)
    per_batch = np.array([pairs[t.c0:t.c1].sum() for t in tasks], dtype=np.int64)
    row = _row_bytes(plan)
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


@dataclass
class Chunk:
    """The engine's inputs for conversations c0 .. c1 - 1 (lines s .. e - 1), whatever units
    a task computes of them; ``buffer``: the float64 lines it borrowed (see Buffers)."""

    s: int
    e: int
    starts: Ints
    codes: Floats
    code_rows: Ints
    times: Floats
    lookup: NDArray[np.int32]
    buffer: Floats | None = None


class Buffers:
    """Memory for a chunk's float64 code lines, handed out and taken back, so that each is
    allocated once for the job. Made and let go of chunk after chunk, buffers of a few
    megabytes stay with the allocator of every thread that had one: a job on many threads
    would hold far more than it uses."""

    def __init__(self, lines: int, width: int) -> None:
        self.lines, self.width = lines, width
        self.free: list[Floats] = []
        self.lock = threading.Lock()

    def get(self, lines: int) -> Floats:
        if lines > self.lines:  # a conversation longer than a chunk: its own memory
            return np.empty((lines, self.width))
        with self.lock:
            if self.free:
                return self.free.pop()
        return np.empty((self.lines, self.width))

    def put(self, buffer: Floats | None) -> None:
        if buffer is not None and len(buffer) == self.lines:
            with self.lock:
                self.free.append(buffer)


class Work:
    """The tasks of a job whose totals are folded in place: what every task reads (the snapshot,
    the arrangement, each line's time and levels), shared, never written; and the code counts
    per unit, taken as each chunk is made."""

    def __init__(self, snapshot: Snapshot, plan: Plan, arranged: Arrangement, totals: Totals,
                 progress: Callable[[int], object] | None) -> None:
        self.snapshot, self.plan, self.arranged, self.totals = snapshot, plan, arranged, totals
        self.ticks = (time_ticks(snapshot.frame[plan.time], plan.datetime_times)
                      if plan.time is not None else None)
        self.positions = _factor_positions(snapshot, plan)
        self.into = [totals.sums[t.name] for t in plan.tables]
        self.tensor = plan.tensor if plan.tensor is not None else np.zeros(0)
        p = len(plan.codes)
        self.chunk = (CHUNK_LINES if snapshot.codes.dtype == np.float64
                      else max(1, CHUNK_BYTES // (8 * max(p, 1))))
        self.buffers = Buffers(self.chunk, p)
        self.shared: SharedChunks | None = None
        self.apart = ApartTotals(plan, totals)
        self.counts = np.zeros((arranged.n_units, p), dtype=np.int64)
        self.counting = threading.Lock()
        self.done: Callable[[int], object] = (locked(progress) if progress is not None
                                              else lambda lines: None)

    def chunks(self, task: Task) -> list[tuple[int, int]]:
        """The task's conversations in runs of whole conversations of about ``chunk`` lines."""
        starts = self.arranged.starts
        ends = np.searchsorted(starts, starts[task.c0:task.c1] + self.chunk, side="right") - 1
        out, c = [], task.c0
        while c < task.c1:
            end = min(max(int(ends[c - task.c0]), c + 1), task.c1)
            out.append((c, end))
            c = end
        return out

    def share(self, tasks: list[Task]) -> None:
        """Groups of units read every chunk of the job: each chunk is made once for all. Tasks
        of counts apart each make their own, one per worker at once, beside a set of totals
        each: their chunks are smaller, so that what they hold stays about what groups hold."""
        if tasks and tasks[0].apart:
            self.chunk = max(1, self.chunk // APART_CHUNK_SHARE)
            self.buffers = Buffers(self.chunk, self.buffers.width)
        if len(tasks) > 1 and all(t.c0 == 0 and t.c1 == self.arranged.n_conversations
                                  for t in tasks):
            self.shared = SharedChunks(self, self.chunks(tasks[0]), len(tasks))

    def prepare(self, c0: int, c1: int, count: bool) -> Chunk:
        """The inputs of a chunk; ``count``: its lines' codes are counted into the units'
        counts (once per chunk in a job)."""
        arranged, snapshot = self.arranged, self.snapshot
        s, e = int(arranged.starts[c0]), int(arranged.starts[c1])
        rows = arranged.rows[s:e]
        starts = arranged.starts[c0:c1 + 1] - s
        buffer = None
        # Lines in table order are rows s .. e - 1: read as slices, with no copy taken first.
        sliced = arranged.in_table_order
        if snapshot.codes.dtype == np.float64:  # read in place
            codes, code_rows = snapshot.codes, rows
        else:
            buffer = self.buffers.get(e - s)
            codes, code_rows = buffer[:e - s], np.arange(e - s, dtype=np.int64)
            # A product with 1.0, exact, makes the lines float64 without the interpreter.
            np.multiply(snapshot.codes[s:e] if sliced else np.take(snapshot.codes, rows, axis=0),
                        1.0, out=codes)
        if count:
            self._count(codes, code_rows, arranged.units[s:e])
        lookup = np.empty((e - s, len(self.positions)), dtype=np.int32)
        for f, positions in enumerate(self.positions):
            lookup[:, f] = positions[s:e] if sliced else np.take(positions, rows)
        return Chunk(s, e, starts, codes, code_rows, times_of(self.ticks, self.plan, rows, starts),
                     lookup, buffer)

    def _count(self, codes: Floats, code_rows: Ints, units: NDArray[np.int32]) -> None:
        """Per unit and code, the chunk's response lines that hold the code, added to the
        counts: exact in any order."""
        unit_ids, local = renumbered(units, self.arranged.n_units)
        if not len(unit_ids):
            return
        first, m = int(code_rows[0]), len(code_rows)
        if int(code_rows[-1]) == first + m - 1 and (np.diff(code_rows) == 1).all():
            lines = codes[first:first + m]  # consecutive rows: read in place
        else:
            lines = np.take(codes, code_rows, axis=0)
        # Whole numbers below 2**53 (counts of lines): exact as integers.
        found = unit_code_counts(lines, local, len(unit_ids)).astype(np.int64)
        with self.counting:
            self.counts[unit_ids] += found

    def run(self, task: Task) -> Done:
        if task.apart:
            into = self.apart.get()
            try:
                return self._run(task, None, into)
            finally:
                self.apart.put(into)
        arranged = self.arranged
        carried: NDArray[np.uint8] | None = None
        if task.c0 > 0:
            flags = np.zeros(arranged.n_units, dtype=np.uint8)
            flags[task.u0:task.u1] = arranged.first_conversation[task.u0:task.u1] < task.c0
            carried = flags if flags.any() else None
        return self._run(task, carried, None)

    def _run(self, task: Task, carried: NDArray[np.uint8] | None, into: Totals | None) -> Done:
        """The task's chunks one after another, folded into ``into`` or into the job's
        totals."""
        out = Done()
        shared = self.shared
        try:
            for k, (c0, c1) in enumerate(self.chunks(task)):
                chunk, counted = (shared.get(k) if shared is not None
                                  else (self.prepare(c0, c1, True), True))
                try:
                    self._compute(chunk, task, carried, out, into)
                    if counted:  # the progress of a chunk's lines, once whatever reads it
                        self.done(chunk.e - chunk.s)
                finally:
                    if shared is not None:
                        shared.release(k, chunk)
                    else:
                        self.buffers.put(chunk.buffer)
        except BaseException as error:
            if shared is not None:
                shared.abort(error)
            raise
        return out

    def _compute(self, chunk: Chunk, task: Task, carried: NDArray[np.uint8] | None,
                 out: Done, into: Totals | None) -> None:
        plan, arranged = self.plan, self.arranged
        units = arranged.units[chunk.s:chunk.e]
        sums, started = self.into, self.totals.started
        if into is not None:  # totals of its own
            sums, started = [into.sums[t.name] for t in plan.tables], into.started
        if task.u0 > 0 or task.u1 < arranged.n_units:
            units = np.where((units >= task.u0) & (units < task.u1), units, -1)
        responses = int(np.count_nonzero(units >= 0))
        if responses:
            result = batch_networks(
                self.tensor, list(plan.dims), list(plan.receiver), chunk.lookup, chunk.codes,
                chunk.code_rows, chunk.times, chunk.starts, units, arranged.n_units,
                carried=carried, ordered=plan.directed, weight=plan.weight, misses=plan.misses,
                diagonal=plan.diagonal, clamp_directed=plan.directed and plan.weight == "binary",
                totals=sums, started=started)
            out.pairs += int(result["pairs"])
            if carried is not None and len(result["part_units"]):
                out.carried.append(([result[f"pair_{t.engine_key}"] for t in plan.tables],
                                    result["part_units"].astype(np.int64)))

    def fold(self, done: Done) -> None:
        """A task's carried sums into the totals, in order: every earlier task's are in."""
        if not done.carried:
            return
        # Carried units were started by the task of their first conversation, so each fold
        # adds and leaves their flags as they are: one copy of the flags (the running tasks
        # write the job's own) serves every chunk and table.
        started = self.totals.started.copy()
        for values, units in done.carried:
            for total, part in zip(self.into, values):
                fold_rows(part, units, total, started)


def _factor_positions(snapshot: Snapshot, plan: Plan) -> list[Ints]:
    """Per factor, each row's position among the plan's levels (table order)."""
    if not plan.factors or plan.levels is None:
        return []
    found = [snapshot.factors.get(column) for column in plan.factors]
    if all(f is not None and f[0] == levels for f, levels in zip(found, plan.levels)):
        return [f[1] for f in found if f is not None]  # numbered by the checks already
    table = levels_of(snapshot, plan)
    return [table[:, f].astype(np.int64) for f in range(table.shape[1])]


class ApartTotals:
    """Sets of totals of tasks that fold apart, handed out to a task and taken back, so that a
    set exists for each task running at once, and no more. The first is the job's own totals;
    the others are added in at the end (``merge``)."""

    def __init__(self, plan: Plan, totals: Totals) -> None:
        self.plan, self.totals = plan, totals
        self.free: list[Totals] | None = None  # None: the job's own not handed out yet
        self.extra: list[Totals] = []
        self.lock = threading.Lock()

    def get(self) -> Totals:
        with self.lock:
            first = self.free is None
            if first:
                self.free = []
            elif self.free:
                return self.free.pop()
        if first:  # nothing folded into them yet
            return self.totals.unstarted()
        made = Totals.empty(self.plan, len(self.totals.started)).unstarted()
        with self.lock:
            self.extra.append(made)
        return made

    def put(self, totals: Totals) -> None:
        with self.lock:
            assert self.free is not None
            self.free.append(totals)

    def merge(self, executor: Executor | None) -> None:
        """Every extra set added into the job's totals, in pieces of units side by side."""
        extra = self.extra
        if not extra:
            return
        row = max(1, _row_bytes(self.plan) // 8)

        def add(a: int, b: int) -> None:
            into = self.totals.rows(a, b)
            for part in extra:
                into.add_counts(part.rows(a, b))
        pieces(executor, len(self.totals.started), add, least=max(1, (1 << 16) // row))
        self.extra = []


class SharedChunks:
    """The chunks of a job read by several groups of units, each made once: kept until every
    group has read it, and made by whichever group needs it first. The groups run at about the
    same pace, so a few chunks are kept at a time (and read while the processor's cache still
    holds them); at most ``KEPT`` of them, or half the groups: a group that runs further ahead
    makes its chunk for itself, so that no group ever waits for another to catch up. A chunk's
    codes are counted by the first group to make it."""

    KEPT = 3

    def __init__(self, work: Work, chunks: list[tuple[int, int]], readers: int) -> None:
        self.work, self.chunks, self.readers = work, chunks, readers
        self.limit = max(self.KEPT, readers // 2)
        self.cond = threading.Condition()
        self.kept: dict[int, Chunk | None] = {}  # None: being made
        self.left = [readers] * len(chunks)  # groups that have not read chunk k yet
        self.counted = [False] * len(chunks)
        self.error: BaseException | None = None

    def get(self, k: int) -> tuple[Chunk, bool]:
        """Chunk k, and whether this call made it first (and counted its codes)."""
        with self.cond:
            while True:
                if self.error is not None:  # another group failed: its error is the job's
                    raise self.error
                if k not in self.kept:
                    break
                chunk = self.kept[k]
                if chunk is not None:
                    return chunk, False
                self.cond.wait()
            keep = len(self.kept) < self.limit
            if keep:
                self.kept[k] = None
            count, self.counted[k] = not self.counted[k], True
        try:
            chunk = self.work.prepare(*self.chunks[k], count)
        except BaseException as error:
            self.abort(error)
            raise
        if keep:
            with self.cond:
                self.kept[k] = chunk
                self.cond.notify_all()
        return chunk, count

    def release(self, k: int, chunk: Chunk) -> None:
        with self.cond:
            self.left[k] -= 1
            last, kept = self.left[k] == 0, self.kept.get(k) is chunk
            if kept and last:
                del self.kept[k]
        if last or not kept:  # read by every group, or made for one
            self.work.buffers.put(chunk.buffer)

    def abort(self, error: BaseException) -> None:
        with self.cond:
            if self.error is None:
                self.error = error
            self.cond.notify_all()


def local_totals(snapshot: Snapshot, plan: Plan, arranged: Arrangement, n_lines: Ints,
                 executor: Executor | None, progress: Callable[[int], object] | None, budget: int
                 ) -> tuple[Totals, Ints, int]:
    """A job of a time window on this thread (``executor`` None) or a pool of threads: the
    totals, the code counts per unit, and the number of (unit, conversation) pairs.
    ``n_lines``: each unit's response lines."""
    workers = workers_of(executor)
    totals = Totals.empty(plan, arranged.n_units)
    work = Work(snapshot, plan, arranged, totals, progress)
    tasks = plan_tasks(plan, arranged, n_lines, workers, budget)
    work.share(tasks)
    pairs = 0
    calls = [lambda t=t: work.run(t) for t in tasks]
    for done in in_order(executor, calls, WINDOW_PER_WORKER * workers):
        work.fold(done)
        pairs += done.pairs
    work.apart.merge(executor)
    return totals, work.counts, pairs
