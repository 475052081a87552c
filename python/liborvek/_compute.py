"""The computation of whole conversations, and the reduction over conversations.

A job has three stages, each with picklable inputs and outputs, so that stage 2 can run on
whatever executor or cluster holds the rows:

1. ``_table.make_plan`` and ``_table.check_table``: the arguments and the data checked, and the
   ``Plan`` (column roles, window, flags, tensor).
2. ``compute_batch(frame, plan)``: a pandas frame holding whole conversations (any row order,
   any number of them) -> a ``Batch``: per (unit, conversation) pair its partial networks, and
   per response line its row. Pure: the result depends only on the rows and the plan, never on
   how conversations were split into batches.
3. ``reduce_batches(batches, plan)``: the pairs of all batches summed per unit in sorted
   conversation order -> the ``Networks``.

The sums run in a fixed order whatever the executor, so results are identical bit for bit: a
unit's value in one conversation is the sum of its lines' values in line order (the first
line's values, then each later line added, as ``_liborvek.aggregate_row_connections`` sums),
and a unit's network the sum of its conversations in sorted conversation order.
"""

from __future__ import annotations

from collections.abc import Callable, Hashable, Sequence
from dataclasses import dataclass
from typing import Any, Protocol

import numpy as np
import pandas as pd
from numpy.typing import NDArray

import _liborvek as lo

from ._engine import batch_networks, unit_code_counts
from ._table import Plan, TableError
from ._windows import Decay, FactorWindow, Stanza

Floats = NDArray[np.float64]
Ints = NDArray[np.int64]


# ---------------------------------------------------------------------------------------------
# Sums in a fixed order
# ---------------------------------------------------------------------------------------------

# Groups are summed rank by rank (all first rows, then all second rows, ...) while that is a
# handful of vectorised steps; the few groups longer than this are finished one by one.
_RANKS = 32


def ordered_sums(values: Floats, groups: Ints, n_groups: int) -> Floats:
    """Per group, the sum of its rows of ``values`` in row order: its first row, then each later
    row added. Groups without rows get zeros."""
    order = np.argsort(groups, kind="stable")
    starts = np.searchsorted(groups[order], np.arange(n_groups + 1))
    counts = np.diff(starts)
    out = np.zeros((n_groups, values.shape[1]))
    present = np.flatnonzero(counts > 0)
    out[present] = values[order[starts[present]]]
    ranks = int(min(counts.max(initial=0), _RANKS))
    for rank in range(1, ranks):
        active = np.flatnonzero(counts > rank)
        out[active] += values[order[starts[active] + rank]]
    for group in np.flatnonzero(counts > ranks):
        rest = values[order[starts[group] + ranks:starts[group + 1]]]
        out[group] = np.add.accumulate(np.vstack([out[group], rest]), axis=0)[-1]
    return out


def _counts_per_group(values: NDArray[Any], groups: Ints, n_groups: int) -> Ints:
    """Integer sums per group, column by column (exact in any order)."""
    out = np.zeros((n_groups, values.shape[1]), dtype=np.int64)
    for k in range(values.shape[1]):
        out[:, k] = np.bincount(groups, weights=values[:, k], minlength=n_groups)
    return out


# ---------------------------------------------------------------------------------------------
# Stage 2: a batch of whole conversations
# ---------------------------------------------------------------------------------------------


@dataclass
class Batch:
    """What one batch of conversations yields (stage 2), all of it picklable.

    Pairs (one per unit and conversation where the unit has response lines) are ordered by
    conversation, then unit, each in sorted key order. Lines are the response lines, in
    conversation order and line order within each conversation.
    """

    unit_keys: pd.DataFrame  # per pair: the unit columns
    conversation_keys: pd.DataFrame  # per pair: the conversation columns
    attributes: pd.DataFrame  # per pair: the keep columns (constant per unit)
    n_lines: Ints  # per pair: its response lines
    code_counts: Ints  # pairs x codes: response lines with the code (value != 0)
    sums: dict[str, Floats]  # table name -> pairs x width (codes for self tables)
    line_labels: pd.Index  # per line: the row label in the table
    line_pairs: Ints  # per line: its pair
    line_rows: list[Floats]  # the lines' rows in parts (lines x width): raw counts (time
    # windows) or weighted rows; kept in parts so that nobody pays for joining them unless the
    # table of lines is asked for
    line_rows_weighted: bool


def _dense(key: Ints, span: int) -> Ints:
    """Numbers 0, 1, ... of the distinct values of ``key`` (all in 0 .. span - 1), in
    ascending order of the values."""
    if span <= 4 * len(key) + 4096:  # a table of every possible value is cheap
        present = np.zeros(span, dtype=bool)
        present[key] = True
        rank = np.cumsum(present, dtype=np.int64) - 1
        ids: Ints = rank[key]
        return ids
    return np.unique(key, return_inverse=True)[1].astype(np.int64).reshape(-1)


def _codes(series: pd.Series) -> tuple[Ints, int]:
    """Codes of a key column in sorted order (categories in their order), and their span."""
    if isinstance(series.dtype, pd.CategoricalDtype):
        return series.cat.codes.to_numpy().astype(np.int64), len(series.cat.categories)
    if (isinstance(series.dtype, np.dtype) and series.dtype.kind in "iu"
            and len(series) > 0):
        # Integer keys (ids, session numbers) over a range not much wider than the column: their
        # offsets from the smallest are codes in sorted order already, no hashing needed.
        values = series.to_numpy()
        low, high = int(values.min()), int(values.max())
        if high - low <= 4 * len(values) + 4096:
            return (values - low).astype(np.int64), high - low + 1
    codes, uniques = pd.factorize(series, sort=True)
    return np.asarray(codes).astype(np.int64), len(uniques)


def _group_ids(frame: pd.DataFrame, columns: Sequence[str]) -> Ints:
    """Group numbers of rows in the order of groupby(sort=True, observed=True): the columns'
    sorted codes combined, first column first, then numbered densely."""
    key, span = np.zeros(len(frame), dtype=np.int64), 1
    for column in columns:
        codes, n = _codes(frame[column])
        if span * n >= 2**62:  # renumber what is there before the key would overflow
            key = _dense(key, span)
            span = int(key.max(initial=0)) + 1
        key, span = key * n + codes, span * n
    return _dense(key, span)


def _datetime_ns(series: pd.Series) -> Ints:
    return np.asarray(pd.DatetimeIndex(series).as_unit("ns").asi8, dtype=np.int64)


def _sort_key(series: pd.Series) -> NDArray[Any]:
    """Values whose ascending order is the column's order."""
    if isinstance(series.dtype, pd.CategoricalDtype):
        return series.cat.codes.to_numpy()
    if pd.api.types.is_datetime64_any_dtype(series.dtype):
        return _datetime_ns(series)
    if pd.api.types.is_numeric_dtype(series.dtype) and not pd.api.types.is_bool_dtype(series.dtype):
        return series.to_numpy()
    return np.asarray(pd.factorize(series, sort=True)[0])


def _levels_of(frame: pd.DataFrame, plan: Plan) -> NDArray[np.int32]:
    """The factor table: per line and factor, the position of its level among the plan's."""
    lookup = np.empty((len(frame), len(plan.factors)), dtype=np.int32)
    if plan.levels is None:  # an empty table has no levels
        return lookup
    for f, (column, levels) in enumerate(zip(plan.factors, plan.levels)):
        codes, uniques = pd.factorize(frame[column])
        positions = pd.Index(levels).get_indexer(pd.Index(np.asarray(uniques)))[codes]
        unknown = positions < 0
        if unknown.any():
            k = int(np.argmax(unknown))
            conversation = _plain_key(tuple(frame[list(plan.conversations)].iloc[k]))
            raise TableError(f"column {column!r}: factor level {frame[column].iloc[k]!r} at row "
                             f"{frame.index[k]!r} (conversation {conversation!r}) is not among "
                             "the levels of the plan", column, frame.index[k], conversation)
        lookup[:, f] = positions
    return lookup


def _decay_weights(window: Decay, conversation: Hashable
                   ) -> Callable[[int, NDArray[np.int64]], Floats]:
    """The callback of accumulate_unit_with_rows: fn gets the distances in lines."""
    def weights(line: int, ground: NDArray[np.int64]) -> Floats:
        distances = (line - ground).astype(np.float64)
        result = np.asarray(window.fn(distances), dtype=np.float64)
        if result.shape != distances.shape:
            raise TableError(
                f"Decay fn returned an array of shape {result.shape} for {len(distances)} "
                f"distances (conversation {conversation!r}); it must return one weight per "
                "distance", conversation=conversation)
        return result
    return weights


@dataclass
class _Lines:
    """A batch's lines in the order they are computed: by conversation, then line order.
    Positions are in that order; ``perm`` maps them to rows of the frame."""

    perm: Ints  # position -> row of the frame
    starts: Ints  # conversation c holds positions starts[c] .. starts[c + 1] - 1
    codes: Floats  # positions x codes, C order
    responses: Ints  # positions of the response lines
    response_starts: Ints  # conversation c's response lines: responses[response_starts[c]:...]
    pairs: Ints  # per response line, its (unit, conversation) pair
    pair_starts: Ints  # conversation c's pairs: pair_starts[c] .. pair_starts[c + 1] - 1
    units: NDArray[np.int32]  # per position, its unit among its conversation's pairs, or -1

    @property
    def n_pairs(self) -> int:
        return int(self.pair_starts[-1])

    def conversations(self) -> range:
        return range(len(self.starts) - 1)


def _in_order(keys: Sequence[NDArray[Any]]) -> bool:
    """Whether the rows are sorted by the keys, the first key first (ties allowed)."""
    if len(keys[0]) < 2:
        return True
    undecided = np.ones(len(keys[0]) - 1, dtype=bool)  # rows equal on every key so far
    for key in keys:
        step = np.diff(key)
        if (undecided & (step < 0)).any():
            return False
        undecided &= step == 0
    return True


def _arrange(frame: pd.DataFrame, plan: Plan) -> _Lines:
    """Sorts the lines (conversation, then the order columns, then table position: a stable
    order) and numbers the (unit, conversation) pairs, by conversation then unit."""
    n = len(frame)
    conversation = _group_ids(frame, plan.conversations)
    unit = _group_ids(frame, plan.units)
    keys = [_sort_key(frame[column]) for column in plan.order]
    # Reordered in the columns' own (often narrow) dtype, converted to float64 last.
    codes = frame[list(plan.codes)].to_numpy()
    responding = (frame[plan.responses].to_numpy(dtype=bool) if plan.responses
                  else np.ones(n, dtype=bool))
    if _in_order([conversation, *keys]):  # tables often come sorted: nothing to move
        perm = np.arange(n)
    else:
        perm = np.lexsort((np.arange(n), *reversed(keys), conversation))
        conversation, unit, responding = conversation[perm], unit[perm], responding[perm]
        codes = codes[perm]
    codes = np.ascontiguousarray(codes).astype(np.float64, copy=False)

    n_conversations = int(conversation[-1]) + 1 if n else 0
    starts = np.searchsorted(conversation, np.arange(n_conversations + 1))
    responses = np.flatnonzero(responding)
    n_unit_groups = int(unit.max()) + 1 if n else 0
    line_keys = conversation[responses] * n_unit_groups + unit[responses]
    pairs = _dense(line_keys, n_conversations * n_unit_groups)
    pair_keys = np.empty(int(pairs.max(initial=-1)) + 1, dtype=np.int64)
    pair_keys[pairs] = line_keys
    pair_starts = np.searchsorted(pair_keys // max(n_unit_groups, 1), np.arange(n_conversations + 1))
    units = np.full(n, -1, dtype=np.int32)
    units[responses] = pairs - pair_starts[conversation[responses]]
    return _Lines(perm=perm, starts=starts, codes=codes, responses=responses,
                  response_starts=np.searchsorted(responses, starts), pairs=pairs,
                  pair_starts=pair_starts, units=units)


# What a window yields for a batch: per table its (pair x width) sums, the lines' rows in
# parts, and whether those rows are weighted already (else raw counts).
_Yield = tuple[dict[str, Floats], list[Floats], bool]
Done = Callable[[int], object] | None


def _stanza(frame: pd.DataFrame, plan: Plan, at: _Lines, done: Done) -> _Yield:
    """One accumulate_stanza per conversation; each unit sums its lines' rows."""
    assert isinstance(plan.window, Stanza)
    parts = []
    for c in at.conversations():
        s, e = at.starts[c], at.starts[c + 1]
        lines = at.responses[at.response_starts[c]:at.response_starts[c + 1]]
        if len(lines):
            rows = lo.accumulate_stanza(at.codes[s:e], plan.window.lines, plan.window.forward,
                                        plan.weight == "binary", plan.directed)
            parts.append(rows[lines - s])
        if done is not None:
            done(int(e - s))
    rows = _stack(parts, plan.width)
    if plan.weight in ("sqrt", "log1p"):
        rows = lo.weight_rows(rows, plan.directed, plan.weight)
    return {"connections": ordered_sums(rows, at.pairs, at.n_pairs)}, [rows], True


def _decay(frame: pd.DataFrame, plan: Plan, at: _Lines, done: Done) -> _Yield:
    """One accumulate_unit_with_rows per conversation with all its response lines; each line's
    directed row finalised, then summed per unit."""
    assert isinstance(plan.window, Decay)
    p = len(plan.codes)
    parts = []
    for c in at.conversations():
        s, e = at.starts[c], at.starts[c + 1]
        lines = at.responses[at.response_starts[c]:at.response_starts[c + 1]]
        if len(lines):
            key = _plain_key(tuple(frame[list(plan.conversations)].iloc[int(at.perm[s])]))
            result = lo.accumulate_unit_with_rows(at.codes[s:e], lines - s,
                                                  _decay_weights(plan.window, key), True)
            parts.append(result["row_networks"])
        if done is not None:
            done(int(e - s))
    directed = _stack(parts, p * p)
    if plan.directed and plan.weight == "binary":
        # "binary" counts a line at most once, directed as undirected.
        directed = lo.weight_rows(directed, False, "binary")
    rows = lo.finalize_row_connections(directed, p, plan.directed, plan.weight, plan.diagonal)
    selfs = lo.finalize_self_connections(directed, p, plan.directed, plan.weight)
    return ({"connections": ordered_sums(rows, at.pairs, at.n_pairs),
             "self_connections": ordered_sums(selfs, at.pairs, at.n_pairs)}, [rows], True)


_ENGINE_KEYS = {"connections": "connection_counts", "self_connections": "self_connection_counts",
                "misses": "miss_counts", "self_misses": "self_miss_counts"}


def _time_windows(frame: pd.DataFrame, plan: Plan, at: _Lines, done: Done) -> _Yield:
    """One engine call for the whole batch: every (unit, conversation) pair's sums, and the
    lines' raw rows. Each pair is a unit of its own to the engine, so its totals are the pairs'
    sums."""
    n = len(at.perm)
    tensor = plan.tensor if plan.tensor is not None else np.zeros(0)
    times = _times(frame, plan, at.perm, at.starts)
    lookup = (np.ascontiguousarray(_levels_of(frame, plan)[at.perm])
              if isinstance(plan.window, FactorWindow) else np.zeros((n, 0), dtype=np.int32))
    conversation = np.repeat(np.arange(len(at.starts) - 1), np.diff(at.starts))
    pair_of_line = np.where(at.units >= 0, at.units + at.pair_starts[conversation], -1)
    # The engine writes the lines' rows straight into one array: one large array is cheaper to
    # obtain from the system than many (fewer pages to map), and nothing is copied.
    rows = np.empty((len(at.responses), plan.width))
    result = batch_networks(
        tensor, list(plan.dims), list(plan.receiver), lookup, at.codes,
        np.arange(n, dtype=np.int64), times, at.starts.astype(np.int64),
        pair_of_line.astype(np.int32), at.n_pairs, ordered=plan.directed, weight=plan.weight,
        misses=plan.misses, diagonal=plan.diagonal,
        clamp_directed=plan.directed and plan.weight == "binary", rows_out=rows)
    if done is not None:
        for c in at.conversations():
            done(int(at.starts[c + 1] - at.starts[c]))
    return {table: result[_ENGINE_KEYS[table]] for table in plan.tables}, [rows], False


def compute_batch(frame: pd.DataFrame, plan: Plan, done: Done = None) -> Batch:
    """Stage 2: the networks of every (unit, conversation) pair of whole conversations.

    ``frame`` holds every row of each of its conversations (at least the plan's columns) and
    has passed ``check_table`` as part of the whole table; ``done`` is called with the number
    of lines of each conversation once it is computed.
    """
    at = _arrange(frame, plan)
    compute = (_stanza if isinstance(plan.window, Stanza) else
               _decay if isinstance(plan.window, Decay) else _time_windows)
    sums, rows, weighted = compute(frame, plan, at, done)

    # The first response line of each pair, as a row of the frame: its keys and attributes.
    first = np.full(at.n_pairs, len(frame), dtype=np.int64)
    # Assigned backwards: where a pair repeats, the last assignment (its first line) stays.
    first[at.pairs[::-1]] = at.responses[::-1]
    source = frame.iloc[at.perm[first]]

    def columns(names: Sequence[str]) -> pd.DataFrame:
        return source[list(names)].reset_index(drop=True)

    return Batch(
        unit_keys=columns(plan.units),
        conversation_keys=columns(plan.conversations),
        attributes=columns(plan.keep),
        n_lines=np.bincount(at.pairs, minlength=at.n_pairs).astype(np.int64),
        code_counts=_code_counts(at),
        sums=sums,
        line_labels=frame.index[at.perm[at.responses]],
        line_pairs=at.pairs,
        line_rows=rows,
        line_rows_weighted=weighted,
    )


def _code_counts(at: _Lines) -> Ints:
    """Per pair and code, its response lines that hold the code (a value other than 0)."""
    pair_of_line = np.full(len(at.perm), -1, dtype=np.int32)
    pair_of_line[at.responses] = at.pairs
    counts = unit_code_counts(at.codes, pair_of_line, at.n_pairs)
    return counts.astype(np.int64)


def _stack(parts: list[Floats], width: int) -> Floats:
    return np.concatenate(parts) if parts else np.zeros((0, width))


def _plain_key(key: tuple[Any, ...]) -> Hashable:
    return key[0] if len(key) == 1 else key


def _times(frame: pd.DataFrame, plan: Plan, perm: Ints, starts: Ints) -> Floats:
    """The time of each sorted line: the column's numbers, or for datetimes the seconds since
    the first line of the conversation (exact integer nanoseconds until the division)."""
    assert plan.time is not None
    column = frame[plan.time]
    if not plan.datetime_times:
        return np.ascontiguousarray(column.to_numpy(dtype=np.float64)[perm])
    ns = _datetime_ns(column)[perm]
    first = np.repeat(ns[starts[:-1]], np.diff(starts))
    return (ns - first) / 1e9


# ---------------------------------------------------------------------------------------------
# Stage 3: the reduction over conversations
# ---------------------------------------------------------------------------------------------


class LineSource(Protocol):
    """Where the table of lines comes from when it is asked for."""

    weighted: bool  # rows already weighted (else raw counts)

    def table(self) -> tuple[pd.Index, pd.DataFrame, Floats]: ...


@dataclass
class LineRows:
    """The per-line rows of every batch and where they belong, kept as the batches returned
    them: the table of lines is only built when it is asked for."""

    labels: list[pd.Index]  # per batch, its lines' row labels
    rows: list[Floats]  # the lines' rows, in parts, all batches in turn
    width: int
    pairs: Ints  # per line (all batches in turn), its pair
    pair_units: Ints  # per pair, its unit
    pair_conversations: Ints  # per pair, its conversation (number in sorted order)
    keys: pd.DataFrame  # per pair, the unit and conversation columns
    weighted: bool  # rows already weighted (else raw counts)

    def table(self) -> tuple[pd.Index, pd.DataFrame, Floats]:
        """Row labels, key columns and rows of the lines: by unit, then conversation, then line
        order."""
        units, conversations = self.pair_units[self.pairs], self.pair_conversations[self.pairs]
        order = np.lexsort((np.arange(len(self.pairs)), conversations, units))
        labels = self.labels[0].append(self.labels[1:]) if len(self.labels) > 1 else self.labels[0]
        keys = self.keys.iloc[self.pairs[order]].reset_index(drop=True)
        rows = _stack(self.rows, self.width)
        return labels[order], keys, rows[order]


@dataclass
class Reduced:
    """The per-unit results of a job, and what the per-line tables are built from."""

    unit_index: pd.Index
    attributes: pd.DataFrame
    n_lines: Ints
    code_counts: Ints
    sums: dict[str, Floats]
    lines: LineSource


def reduce_batches(batches: Sequence[Batch], plan: Plan) -> Reduced:
    """Stage 3: every pair summed into its unit, conversations in sorted order."""
    units = pd.concat([b.unit_keys for b in batches], ignore_index=True)
    conversations = pd.concat([b.conversation_keys for b in batches], ignore_index=True)
    unit = _group_ids(units, plan.units) if len(units) else np.zeros(0, dtype=np.int64)
    conversation = (_group_ids(conversations, plan.conversations) if len(units)
                    else np.zeros(0, dtype=np.int64))
    order = np.lexsort((conversation, unit))
    unit_sorted, conversation_sorted = unit[order], conversation[order]
    twice = (np.diff(unit_sorted) == 0) & (np.diff(conversation_sorted) == 0)
    if twice.any():
        key = _plain_key(tuple(conversations.iloc[order[int(np.argmax(twice))]]))
        raise ValueError(f"conversation {key!r} was split over two batches; every batch must "
                         "hold whole conversations")
    n_units = int(unit.max()) + 1 if len(unit) else 0
    first = order[np.searchsorted(unit_sorted, np.arange(n_units))]

    index_frame = units.iloc[first].reset_index(drop=True)
    if len(plan.units) == 1:
        index: pd.Index = pd.Index(index_frame.iloc[:, 0], name=plan.units[0])
    else:
        index = pd.MultiIndex.from_frame(index_frame)

    # Where no unit spans two conversations, each unit's one pair is its network.
    one_pair_each = len(unit) == n_units
    sums = {}
    for table in plan.tables:
        values = np.concatenate([b.sums[table] for b in batches])[order]
        sums[table] = values if one_pair_each else ordered_sums(values, unit_sorted, n_units)
    attributes = pd.concat([b.attributes for b in batches], ignore_index=True).iloc[first]
    attributes.index = index

    # Each batch's pairs are numbered after those of the batches before it.
    offsets = np.cumsum([0] + [len(b.n_lines) for b in batches])
    extra = [c for c in plan.conversations if c not in plan.units]
    return Reduced(
        unit_index=index,
        attributes=attributes,
        n_lines=np.bincount(unit, weights=np.concatenate([b.n_lines for b in batches]),
                            minlength=n_units).astype(np.int64),
        code_counts=_counts_per_group(np.concatenate([b.code_counts for b in batches]), unit,
                                      n_units),
        sums=sums,
        lines=LineRows(
            labels=[b.line_labels for b in batches],
            rows=[part for b in batches for part in b.line_rows],
            width=plan.width,
            pairs=np.concatenate([b.line_pairs + offset for b, offset in zip(batches, offsets)]),
            pair_units=unit,
            pair_conversations=conversation,
            keys=pd.concat([units, conversations[extra]], axis=1),
            weighted=batches[0].line_rows_weighted),
    )
