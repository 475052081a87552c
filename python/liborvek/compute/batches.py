"""The computation of a job: its lines put in order, and batches of whole conversations computed
into per-unit totals.

A job runs in three stages, each with picklable inputs and outputs, so that the second can run
on whatever executor or cluster holds the rows:

1. ``_plan.make_plan`` and ``_checks.check_table``: the arguments and the data checked; the
   ``Plan`` (column roles, window, flags, tensor) and the ``Snapshot`` of the table.
2. ``arrange`` puts the lines in order (conversation, then the order columns, then table
   position) and numbers conversations and units in sorted key order; ``batches`` cuts them
   into ``Batch``es of whole conversations, and ``compute_batch`` turns one into a ``Result``:
   the totals of the units whose first conversation is in it, and for the others (``carried``:
   their earlier conversations are in an earlier batch) their sums per conversation.
3. ``reduce``: the results of every batch, in batch order, placed and folded into the totals
   (``fold_result``) as each comes. The time windows on this thread or on threads are computed
   in chunks that fold into the totals in place instead (``work``).

The sums run in a fixed order whatever the executor, so results are identical bit for bit: a
unit's sum in a conversation is that of its lines in line order (the first line's values, then
each later line added, as ``_liborvek.aggregate_row_connections`` sums), and a unit's network
the sum of its conversations in sorted conversation order.
"""

from __future__ import annotations

from collections.abc import Callable, Hashable, Iterable, Sequence
from concurrent.futures import Executor
from dataclasses import dataclass
from functools import partial
from typing import Any, cast

import numpy as np
import pandas as pd
from numpy.typing import NDArray

import _liborvek as lo

from liborvek.compute.checks import Snapshot
from liborvek._engine import batch_networks, fold_rows, stanza_networks, unit_code_counts
from liborvek.compute.errors import TableError
from liborvek._base.keys import (Ints, first_occurrences, group_ids, in_order, line_order,
                                 pair_ids, plain,
                                 row_key, sort_key)
from liborvek.compute.plan import Plan
from liborvek._base.schema import pair_labels
from liborvek.compute.reduce import ConversationSums, Totals
from liborvek._base.windows import Decay, FactorWindow, Stanza, time_ticks, times_of_lines

Floats = NDArray[np.float64]
Done = Callable[[int], object] | None


# ---------------------------------------------------------------------------------------------
# The lines in order
# ---------------------------------------------------------------------------------------------


@dataclass
class Arrangement:
    """The lines of a snapshot in the order they are computed.

    Lines are numbered in that order: by conversation (sorted keys), then the order columns,
    then table position. Units are numbered in sorted key order, among the units that have a
    response line.
    """

    rows: Ints  # per line, its row of the snapshot
    starts: Ints  # conversation c holds lines starts[c] .. starts[c + 1] - 1
    units: NDArray[np.int32]  # per line, its unit, or -1 for a line that is ground only
    n_units: int
    first_line: Ints  # per unit, its first response line
    first_conversation: Ints  # per unit, the conversation of that line
    n_lines: Ints  # per unit, its response lines
    # Line i is row i of the snapshot (a table in line order already): a run of lines is a
    # slice of the table.
    in_table_order: bool = False

    @property
    def n_conversations(self) -> int:
        return len(self.starts) - 1

    def conversation_of_lines(self) -> Ints:
        return np.repeat(np.arange(self.n_conversations), np.diff(self.starts))

    def unit_of_rows(self) -> NDArray[np.int32]:
        """Per row of the snapshot, its unit or -1 (table order)."""
        units = np.full(len(self.rows), -1, dtype=np.int32)
        units[self.rows] = self.units
        return units


def arrange(snapshot: Snapshot, plan: Plan, executor: Executor | None = None) -> Arrangement:
    """Sorts the lines and numbers the conversations and the units (of response lines); with a
    pool of threads, the units are numbered on one of them meanwhile. (The other passes over
    every line stay on this thread: the job's checks keep the pool busy meanwhile, and pieces
    of them would wait for its threads.)"""
    frame = snapshot.frame
    n = len(frame)
    keys = frame[list(plan.units)]
    units_later = (executor.submit(group_ids, keys, plan.units)
                   if executor is not None and not plan.responses else None)
    order_keys = [sort_key(frame[column]) for column in plan.order]
    # One conversation column orders and groups the lines as its sort key does: a table in
    # order already (as tables often come) needs no conversation numbers, only the lines where
    # the key changes.
    single = (sort_key(frame[plan.conversations[0]]) if len(plan.conversations) == 1
              else None)
    conversation = group_ids(frame, plan.conversations) if single is None else None
    # A table in order already keeps its rows where they are.
    first_key = cast(NDArray[Any], single if conversation is None else conversation)
    sorted_already = in_order([first_key, *order_keys])
    if sorted_already and single is not None:
        rows = np.arange(n, dtype=np.int64)
        changes = np.flatnonzero(single[1:] != single[:-1]) + 1
        starts = np.concatenate([[0], changes, [n] if n else []]).astype(np.int64)
    else:
        if conversation is None:
            conversation = group_ids(frame, plan.conversations)
        rows = (np.arange(n, dtype=np.int64) if sorted_already
                else line_order(conversation, order_keys))
        if not sorted_already:
            conversation = conversation[rows]
        n_conversations = int(conversation[-1]) + 1 if n else 0
        starts = np.searchsorted(conversation, np.arange(n_conversations + 1))
    del conversation, single
    # Units numbered among the response lines only: a unit without one has no network.
    if plan.responses:
        response_lines = np.flatnonzero(frame[plan.responses].to_numpy(dtype=bool)[rows])
        unit_of_response = group_ids(keys.iloc[rows[response_lines]], plan.units)
        units = np.full(n, -1, dtype=np.int32)
        units[response_lines] = unit_of_response
        first, n_lines = _first_and_count(unit_of_response)
        first = response_lines[first]
    else:  # every line responds: numbered in table order, then put in line order
        unit_of_response = (units_later.result() if units_later is not None
                            else group_ids(keys, plan.units))
        if not sorted_already:
            unit_of_response = unit_of_response[rows]
        units = unit_of_response.astype(np.int32)
        del unit_of_response
        first, n_lines = _first_and_count(units)
    # The first line decides the unit's first conversation, and so whether a batch carries
    # it: every unit has a response line, so every entry is a line.
    return Arrangement(rows=rows, starts=starts, units=units, n_units=len(n_lines),
                       first_line=first,
                       first_conversation=np.searchsorted(starts, first, side="right") - 1,
                       n_lines=n_lines, in_table_order=sorted_already)


def _first_and_count(units: NDArray[np.integer[Any]]) -> tuple[Ints, Ints]:
    """Per unit 0 .. max(units) (all >= 0), its first position in ``units`` and how many
    times it appears there."""
    n_units = int(units.max()) + 1 if len(units) else 0
    return (first_occurrences(units, n_units),
            np.bincount(units, minlength=n_units).astype(np.int64))


# ---------------------------------------------------------------------------------------------
# Batches of whole conversations
# ---------------------------------------------------------------------------------------------


@dataclass
class Batch:
    """The inputs of one computation: whole conversations of a job, picklable.

    ``codes`` holds code rows in any order (the whole snapshot's, shared by threads, or only the
    batch's, sent to a process); ``rows`` gives each line's row of it, in line order. Units are
    numbered within the batch (``unit_ids`` maps them to the job's numbers, in the same order).
    """

    codes: Floats
    rows: Ints
    starts: Ints  # conversation c of the batch: lines starts[c] .. starts[c + 1] - 1
    units: NDArray[np.int32]  # per line, its unit in the batch, or -1
    unit_ids: Ints  # per unit of the batch, its number in the job
    carried: NDArray[np.bool_]  # per unit of the batch: its earlier conversations came before
    conversation_ids: Ints  # per conversation of the batch, its number in the job
    # Per conversation of the batch, its key columns: made into a key only for a message.
    conversation_keys: pd.DataFrame
    times: Floats | None  # time windows: per line, its time
    lookup: NDArray[np.int32] | None  # factor windows: per line, its level of each factor

    @property
    def n_lines(self) -> int:
        return len(self.rows)

    def conversation_key(self, c: int) -> Hashable:
        """Conversation c of the batch as messages name it: its plain value, or a tuple of
        them for several columns (read column by column, so that no value takes another
        column's dtype)."""
        return row_key(self.conversation_keys, list(self.conversation_keys.columns), c)


@dataclass
class Result:
    """What a batch yields: for the units of the batch that are not carried, their totals over
    its conversations; for the carried ones, their sums per conversation
    (``conversation_sums``, in the job's numbering, by conversation then unit)."""

    unit_ids: Ints  # per unit of the batch, its number in the job
    started: NDArray[np.bool_]  # per unit of the batch: its totals are in ``sums``
    sums: dict[str, Floats]  # per table, units of the batch x width
    conversation_sums: ConversationSums
    line_rows: Floats | None = None  # per response line, its row (when asked for)
    line_rows_weighted: bool = True
    n_pairs: int = 0  # the (unit, conversation) pairs of the batch, carried or not


def line_inputs(snapshot: Snapshot, plan: Plan, arranged: Arrangement
                ) -> tuple[Floats | None, NDArray[np.int32] | None]:
    """Per line (in line order), its time and its factor levels, for the time windows."""
    if plan.time is None:
        return None, None
    times = times_of(time_ticks(snapshot.frame[plan.time], plan.datetime_times), plan,
                     arranged.rows, arranged.starts)
    lookup = (np.ascontiguousarray(levels_of(snapshot, plan)[arranged.rows])
              if isinstance(plan.window, FactorWindow)
              else np.zeros((len(arranged.rows), 0), dtype=np.int32))
    return times, lookup


def float_lines(codes: NDArray[Any], rows: Ints) -> tuple[Floats, Ints]:
    """Code lines the engine reads (float64) and each line's row of them: the snapshot's own
    with ``rows`` when they are float64, else the lines of ``rows`` made float64, in order."""
    if codes.dtype == np.float64:
        return codes, rows
    # take and astype let other threads run meanwhile (fancy indexing is slower, copyto with a
    # cast holds the interpreter).
    lines = np.take(codes, rows, axis=0).astype(np.float64)
    return lines, np.arange(len(rows), dtype=np.int64)


def batches(snapshot: Snapshot, plan: Plan, arranged: Arrangement, n_batches: int,
            own_codes: bool = False, carry_all: bool = False) -> list[Batch]:
    """The job's conversations in up to ``n_batches`` batches of about the same number of
    lines, in conversation order. ``own_codes``: each batch gets a copy of its own code rows
    (to travel to a process) instead of the snapshot's. ``carry_all``: every unit's sums are
    kept per conversation (a partition of a job whose units span partitions)."""
    times, lookup = line_inputs(snapshot, plan, arranged)
    starts = arranged.starts
    n = len(arranged.rows)
    cuts = np.searchsorted(starts, np.linspace(0, n, n_batches + 1)[1:-1], side="left")
    bounds = np.unique(np.concatenate([[0], cuts, [arranged.n_conversations]]))
    conversation_columns = list(plan.conversations)
    out = []
    for c0, c1 in zip(bounds[:-1], bounds[1:]):
        s, e = int(starts[c0]), int(starts[c1])
        if e == s:
            continue
        line_units = arranged.units[s:e]
        if c0 == 0 and c1 == arranged.n_conversations:  # the whole job: numbered as it is
            unit_ids, local = np.arange(arranged.n_units, dtype=np.int64), line_units
        else:
            unit_ids, local = renumbered(line_units, arranged.n_units)
        rows = arranged.rows[s:e]
        codes = snapshot.codes
        if own_codes:  # in the snapshot's dtype: made float64 where it is computed
            codes, rows = np.ascontiguousarray(codes[rows]), np.arange(e - s, dtype=np.int64)
        keys = snapshot.frame[conversation_columns].iloc[arranged.rows[starts[c0:c1]]]
        out.append(Batch(
            codes=codes, rows=rows, starts=starts[c0:c1 + 1] - s, units=local,
            unit_ids=unit_ids,
            carried=(np.ones(len(unit_ids), dtype=bool) if carry_all
                     else arranged.first_conversation[unit_ids] < c0),
            conversation_ids=np.arange(c0, c1, dtype=np.int64),
            conversation_keys=keys,
            times=None if times is None else times[s:e],
            lookup=None if lookup is None else lookup[s:e]))
    return out


def renumbered(units: NDArray[np.int32], n_units: int) -> tuple[Ints, NDArray[np.int32]]:
    """The units present (the job's numbers, ascending) and each line's unit among them."""
    present = np.zeros(n_units + 1, dtype=bool)
    present[units] = True  # -1 marks the spare last entry
    unit_ids = np.flatnonzero(present[:n_units]).astype(np.int64)
    local_of = np.full(n_units + 1, -1, dtype=np.int32)
    local_of[unit_ids] = np.arange(len(unit_ids), dtype=np.int32)
    return unit_ids, local_of[units]


def compute_batch(batch: Batch, plan: Plan, done: Done = None, line_rows: bool = False
                  ) -> Result:
    """Stage 2: a batch's units' totals and carried sums; with ``line_rows`` also each response
    line's row. ``done`` is called with the number of lines of each conversation (or of the
    batch) once computed."""
    compute = (_stanza if isinstance(plan.window, Stanza) else
               _decay if isinstance(plan.window, Decay) else _time_windows)
    return compute(batch, plan, done, line_rows)


def _conversation_sums(batch: Batch, sums: dict[str, Floats]) -> ConversationSums:
    """The carried units' sums per conversation in the job's numbering, given the sums by
    conversation then unit (as the engine and the steps below list them)."""
    conversation = np.repeat(np.arange(len(batch.starts) - 1), np.diff(batch.starts))
    responding = np.flatnonzero(batch.units >= 0)
    lines = responding[batch.carried[batch.units[responding]]]
    _, pair_conversation, pair_unit = pair_ids(conversation, batch.units.astype(np.int64), lines)
    return ConversationSums(batch.unit_ids[pair_unit],
                            batch.conversation_ids[pair_conversation], sums)


def _time_windows(batch: Batch, plan: Plan, done: Done, line_rows: bool) -> Result:
    """One engine call for the whole batch: totals, carried sums and (asked for) raw rows."""
    assert batch.times is not None and batch.lookup is not None
    tensor = plan.tensor if plan.tensor is not None else np.zeros(0)
    rows_out = np.empty((int((batch.units >= 0).sum()), plan.width)) if line_rows else None
    codes, rows = float_lines(batch.codes, batch.rows)
    result = batch_networks(
        tensor, list(plan.dims), list(plan.receiver), batch.lookup, codes, rows,
        batch.times, batch.starts, batch.units, len(batch.unit_ids),
        carried=batch.carried.view(np.uint8), ordered=plan.directed, weight=plan.weight,
        misses=plan.misses, diagonal=plan.diagonal,
        clamp_directed=plan.directed and plan.weight == "binary", rows_out=rows_out)
    if done is not None:
        done(batch.n_lines)
    sums = {t.name: result[t.engine_key] for t in plan.tables}
    carried = _conversation_sums(batch, {t.name: result[f"pair_{t.engine_key}"]
                                         for t in plan.tables})
    return Result(batch.unit_ids, ~batch.carried & _has_lines(batch), sums, carried, rows_out,
                  line_rows_weighted=False, n_pairs=int(result["pairs"]))


def _has_lines(batch: Batch) -> NDArray[np.bool_]:
    present = np.zeros(len(batch.unit_ids), dtype=bool)
    present[batch.units[batch.units >= 0]] = True
    return present


class _BatchFold:
    """The fold of a batch whose lines are weighed in Python (the decay window): each
    conversation's sums of its units, into the batch's totals or, for carried units, their
    conversation sums; the same fold the engine makes for the time and stanza windows."""

    def __init__(self, batch: Batch, plan: Plan, tables: Sequence[tuple[str, int]]) -> None:
        k = len(batch.unit_ids)
        self.batch, self.tables = batch, tables
        self.sums = {name: np.zeros((k, width)) for name, width in tables}
        self.started = np.zeros(k, dtype=np.uint8)
        self.carried_sums: dict[str, list[Floats]] = {name: [] for name, _ in tables}
        self.n_pairs = 0

    def add(self, units: NDArray[np.int32], rows: dict[str, Floats]) -> None:
        """One conversation: ``units`` (the batch's numbers) of its response lines in line
        order, and those lines' weighted rows per table."""
        present = np.unique(units)
        self.n_pairs += len(present)
        local = np.searchsorted(present, units).astype(np.int64)
        carried = self.batch.carried[present]
        for name, width in self.tables:
            sums = np.zeros((len(present), width))
            fold_rows(np.ascontiguousarray(rows[name]), local, sums,
                      np.zeros(len(present), dtype=np.uint8))
            self.carried_sums[name].append(sums[carried])
            started = self.started.copy()
            fold_rows(sums[~carried], present[~carried].astype(np.int64), self.sums[name], started)
        self.started[present[~carried]] = 1

    def result(self, plan: Plan, line_rows: list[Floats] | None) -> Result:
        carried = _conversation_sums(self.batch, {
            name: _stack(parts, width)
            for (name, width), parts in zip(self.tables, self.carried_sums.values())})
        rows = None if line_rows is None else _stack(line_rows, plan.width)
        return Result(self.batch.unit_ids, self.started.astype(bool), self.sums, carried, rows,
                      n_pairs=self.n_pairs)


def _lines_of(batch: Batch, s: int, e: int) -> Floats:
    """Lines s .. e - 1 of a batch as float64 code lines, in line order."""
    return np.take(batch.codes, batch.rows[s:e], axis=0).astype(np.float64, copy=False)


def _conversations(batch: Batch) -> list[tuple[int, int, Ints]]:
    """Per conversation of the batch with response lines: its line range and those lines."""
    out = []
    for c in range(len(batch.starts) - 1):
        s, e = int(batch.starts[c]), int(batch.starts[c + 1])
        out.append((s, e, np.flatnonzero(batch.units[s:e] >= 0)))
    return out


def _stanza(batch: Batch, plan: Plan, done: Done, line_rows: bool) -> Result:
    """One engine call for the whole batch, as for the time windows: each response line's
    stanza row summed into its unit's sums as it is made, never every line's row held."""
    assert isinstance(plan.window, Stanza)
    rows_out = np.empty((int((batch.units >= 0).sum()), plan.width)) if line_rows else None
    codes, rows = float_lines(batch.codes, batch.rows)
    result = stanza_networks(
        codes, rows, batch.starts, batch.units, len(batch.unit_ids),
        carried=batch.carried.view(np.uint8), window_back=plan.window.lines,
        window_forward=plan.window.forward, ordered=plan.directed, weight=plan.weight,
        rows_out=rows_out)
    if done is not None:
        done(batch.n_lines)
    sums = {"connections": result["connection_counts"]}
    carried = _conversation_sums(batch, {"connections": result["pair_connection_counts"]})
    return Result(batch.unit_ids, ~batch.carried & _has_lines(batch), sums, carried, rows_out,
                  n_pairs=int(result["pairs"]))


def _decay(batch: Batch, plan: Plan, done: Done, line_rows: bool) -> Result:
    """One accumulate_unit_with_rows per conversation with all its response lines; each line's
    directed row finalised, then summed per unit."""
    assert isinstance(plan.window, Decay)
    p = len(plan.codes)
    fold = _BatchFold(batch, plan, [("connections", plan.width), ("self_connections", p)])
    kept: list[Floats] | None = [] if line_rows else None
    for c, (s, e, lines) in enumerate(_conversations(batch)):
        if len(lines):
            directed = lo.accumulate_unit_with_rows(
                _lines_of(batch, s, e), lines.tolist(),
                _decay_weights(plan.window, partial(batch.conversation_key, c), plan.weight),
                True)["row_networks"]
            if plan.directed and plan.weight == "binary":
                # "binary" counts a line at most once, directed as undirected.
                directed = lo.weight_rows(directed, False, "binary")
            rows = lo.finalize_row_connections(directed, p, plan.directed, plan.weight,
                                               plan.diagonal)
            selfs = lo.finalize_self_connections(directed, p, plan.directed, plan.weight)
            fold.add(batch.units[s:e][lines], {"connections": rows, "self_connections": selfs})
            if kept is not None:
                kept.append(rows)
        if done is not None:
            done(e - s)
    return fold.result(plan, kept)


def _decay_weights(window: Decay, conversation_key: Callable[[], Hashable], weight: str
                   ) -> Callable[[int, NDArray[np.int64]], Floats]:
    """The callback of accumulate_unit_with_rows: fn gets the distances in lines, and what it
    returns is checked before the engine uses it: one real, finite weight of 0 or more per
    distance, and under "binary" (which counts a pair once per line whatever its weight) only
    0 or 1, so that a weight never changes nothing without a word. The conversation's key is
    made only for a message."""
    def refuse(line: int, what: str) -> TableError:
        conversation = conversation_key()
        return TableError(f"Decay fn, at line {line + 1} of conversation {conversation!r}, "
                          f"{what}", conversation=conversation)

    def weights(line: int, ground: NDArray[np.int64]) -> Floats:
        distances = (line - ground).astype(np.float64)
        returned = np.asarray(window.fn(distances))
        if returned.shape != distances.shape:
            raise refuse(line, f"returned an array of shape {returned.shape} for "
                         f"{len(distances)} distances; it must return one weight per distance")
        if returned.dtype.kind not in "biuf":
            raise refuse(line, f"returned {returned.dtype} values; weights must be real numbers")
        result = returned.astype(np.float64)
        bad = ~np.isfinite(result) | (result < 0)
        if weight == "binary":
            bad |= (result != 0) & (result != 1)
        bad &= distances != 0  # the line's own weight is not used
        if bad.any():
            k = int(np.argmax(bad))
            value, distance = plain(result[k]), plain(distances[k])
            if weight == "binary" and np.isfinite(value) and value >= 0:
                raise refuse(line, f"returned the weight {value} for distance {distance}, but "
                             "weight='binary' counts a pair once per line whatever its weight, "
                             "so only 0 and 1 can change a network; pass weight='product' (or "
                             "'sqrt', 'log1p') to weigh the lines")
            raise refuse(line, f"returned the weight {value} for distance {distance}; weights "
                         "must be finite numbers of 0 or more")
        return result
    return weights


def _stack(parts: list[Floats], width: int) -> Floats:
    return np.concatenate(parts) if parts else np.zeros((0, width))


# ---------------------------------------------------------------------------------------------
# The results of a job
# ---------------------------------------------------------------------------------------------


def fold_result(totals: Totals, result: Result) -> None:
    """Stage 3, one batch: its result folded into the job's per-unit totals, batches taken in
    batch order (conversation order): each unit's totals from the batch of its first
    conversation, then the sums of its later conversations folded in."""
    started = result.started
    totals.place(result.unit_ids[started],
                 {name: values[started] for name, values in result.sums.items()})
    totals.fold(result.conversation_sums)


# Rows of the table whose codes are counted at once: as float64 lines, about 4 MB.
COUNT_BYTES = 4 << 20


def code_counts(snapshot: Snapshot, plan: Plan, arranged: Arrangement) -> Ints:
    """Per unit and code, how many of the unit's response lines hold the code (a value other
    than 0): counts, exact in any order, taken a piece of the table at a time."""
    counts = np.zeros((arranged.n_units, len(plan.codes)))
    unit_of_rows = arranged.unit_of_rows()
    n = len(snapshot)
    step = max(1, COUNT_BYTES // (8 * max(len(plan.codes), 1)))
    for a in range(0, n, step):
        unit_ids, local = renumbered(unit_of_rows[a:a + step], arranged.n_units)
        lines = snapshot.codes[a:a + step].astype(np.float64, copy=False)
        counts[unit_ids] += unit_code_counts(lines, local, len(unit_ids))
    return counts.astype(np.int64)


def first_rows(snapshot: Snapshot, arranged: Arrangement, columns: Sequence[str]) -> pd.DataFrame:
    """Per unit, the given columns at its first response line (keys, and kept attributes: the
    checks have made sure they are the same on every line of the unit)."""
    return (snapshot.frame[list(columns)].iloc[arranged.rows[arranged.first_line]]
            .reset_index(drop=True))


@dataclass
class LineTable:
    """The table of lines of a job computed on this machine: computed again from the job's
    snapshot when it is first asked for, so that no job holds every line's row unless it is
    wanted (a row is 8 bytes per code pair: 528 bytes a line with 12 codes)."""

    snapshot: Snapshot
    plan: Plan
    arranged: Arrangement

    def table(self) -> pd.DataFrame:
        snapshot, plan, arranged = self.snapshot, self.plan, self.arranged
        responding = np.flatnonzero(arranged.units >= 0)
        parts = batches(snapshot, plan, arranged, 1)
        result = compute_batch(parts[0], plan, line_rows=True) if parts else None
        return line_table(snapshot.frame, plan, arranged.rows[responding],
                          arranged.units[responding],
                          arranged.conversation_of_lines()[responding], result)


def line_table(frame: pd.DataFrame, plan: Plan, rows: Ints, units: NDArray[np.integer[Any]],
               conversations: Ints,
               result: Result | None) -> pd.DataFrame:
    """The table of lines: each response line's row (``rows`` of ``frame``, in line order,
    with their units and conversations; the values are the result's line rows), weighted,
    after its unit and conversation columns, indexed by its row label; by unit, then
    conversation, then line. The result's rows are let go as soon as they are copied: the
    table is the one large thing held at the end."""
    order = np.lexsort((np.arange(len(rows)), conversations, units))
    values = np.zeros((0, plan.width)) if result is None or result.line_rows is None \
        else result.line_rows
    weighted = result is None or result.line_rows_weighted
    if result is not None:
        result.line_rows = None
    if not weighted:
        # "binary" clamps every line's values, directed rows too, as the sums do.
        values = lo.weight_rows(values, False, plan.weight)
    values = values[order]
    extra = [c for c in plan.conversations if c not in plan.units]
    keys = frame[[*plan.units, *extra]].iloc[rows[order]]
    table = pd.DataFrame(values, index=keys.index,
                         columns=pd.Index(pair_labels(plan.codes, plan.directed, plan.diagonal)),
                         copy=False)
    del values
    for position, column in enumerate(keys.columns):  # the keys go in front, the values stay
        table.insert(position, column, keys[column].array)
    return table


# ---------------------------------------------------------------------------------------------
# Times and factor levels per line
# ---------------------------------------------------------------------------------------------


def levels_of(snapshot: Snapshot, plan: Plan) -> NDArray[np.int32]:
    """The factor table: per row and factor, the position of its level among the plan's. A
    level the plan does not know is an error, never a position outside the tensor."""
    frame = snapshot.frame
    lookup = np.zeros((len(frame), len(plan.factors)), dtype=np.int32)
    if plan.levels is None:  # an empty table has no levels
        return lookup
    for f, (column, levels) in enumerate(zip(plan.factors, plan.levels)):
        found = snapshot.factors.get(column)
        if found is not None and found[0] == levels:  # the checks numbered them already
            lookup[:, f] = found[1]
            continue
        codes, uniques = pd.factorize(frame[column])
        positions = pd.Index(levels).get_indexer(pd.Index(np.asarray(uniques)))[codes]
        unknown = positions < 0
        if unknown.any():
            k = int(np.argmax(unknown))
            conversation = row_key(frame, plan.conversations, k)
            raise TableError(f"column {column!r}: factor level {plain(frame[column].iloc[k])!r} "
                             f"at row {plain(frame.index[k])!r} (conversation {conversation!r}) "
                             "is not among the levels of the plan", column, frame.index[k],
                             conversation)
        lookup[:, f] = positions
    return lookup


def times_of(ticks: tuple[NDArray[Any], int | None] | None, plan: Plan, rows: Ints,
             starts: Ints) -> Floats:
    """The time of each line of ``rows`` (whole conversations, conversation c from starts[c]),
    in line order, as the engine compares them (``line_times``), from the time column's
    ``time_ticks``; zeros without a time column (never read)."""
    if ticks is None:
        return np.zeros(len(rows))
    return times_of_lines(ticks, plan.datetime_times, rows, starts)
