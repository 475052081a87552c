"""The tasks of a job on a Dask cluster, run on the workers: the survey of a partition, its
checks and computation, the pairs dealt by unit, their reduction, and the part files written.

A worker imports this module to run them, and through it only what computing and writing tables
needs: no analysis, plotting or HTML (an import contract keeps it so).
"""

from __future__ import annotations

import os
import time
import uuid
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from liborvek._base.errors import InputError
from liborvek._base.keys import Ints, first_occurrences
from liborvek._engine import unit_code_counts
from liborvek.compute.batches import Arrangement, arrange, batches, compute_batch, line_table
from liborvek.compute.checks import Snapshot, conversation_problems, line_problems, take
from liborvek.compute.errors import Conversations, FirstProblem, KeyProblem, first_key_problem, \
    first_line_problem
from liborvek.compute.label import label_units
from liborvek.compute.plan import Plan
from liborvek.compute.reduce import ConversationSums, Totals, reduce_conversation_sums
from liborvek.results.write import write_table

# The column that carries each line's position in the frame through a reshuffle.
POSITION = "liborvek position"


@dataclass
class Survey:
    """One partition's conversation keys with their line counts, factor levels and first bad
    conversation key."""

    lines: int
    keys: pd.DataFrame  # the conversation columns, one row per key
    levels: list[list[Any]]
    error: KeyProblem | None


def survey(part: pd.DataFrame, plan: Plan, show_rows: bool) -> Survey:
    problems = conversation_problems(part, plan)
    if problems:
        return Survey(len(part), part[list(plan.conversations)].iloc[:0], [],
                      first_key_problem(part, problems, show_rows))
    keys = part[list(plan.conversations)].drop_duplicates()
    levels = []
    for column in plan.factors:
        series = part[column].dropna()
        if isinstance(series.dtype, pd.CategoricalDtype):
            series = series.cat.remove_unused_categories().astype(object)
        levels.append(list(series.unique()))
    return Survey(len(part), keys, levels, None)


def with_position(part: pd.DataFrame, k: int) -> pd.DataFrame:
    """The partition with each line's position in the frame: partition, then row."""
    return part.assign(**{POSITION: (np.int64(k) << 40) + np.arange(len(part), dtype=np.int64)})


def in_frame_order(part: pd.DataFrame) -> pd.DataFrame:
    """A partition's lines in the order they had in the frame (after a reshuffle, which keeps
    no order), without the position column."""
    if POSITION not in part.columns:
        return part
    order = np.argsort(part[POSITION].to_numpy(), kind="stable")
    return part.iloc[order].drop(columns=POSITION)


class Reading:
    """A partition as Dask makes it (the one task of its graph that needs no other, such as a
    file read as it is), made inside the task that computes it: that task then needs no other
    either, so the scheduler hands it to a worker as soon as one has room, rather than the
    partition's task first and the computation once it is done."""

    def __init__(self, key: Any, task: Any) -> None:
        self.key, self.task = key, task

    def __call__(self) -> pd.DataFrame:
        from dask.local import get_sync

        part: pd.DataFrame = get_sync({self.key: self.task}, self.key)
        return part


def compute_read(reading: Reading, k: int, **shared: Any) -> Partition | Status:
    """``compute_part`` of the partition that ``reading`` makes."""
    return compute_part(reading(), k=k, **shared)


@dataclass
class Partition:
    """What a partition's task keeps on its worker: its units' sums per conversation, named by
    their keys, or the first refused line."""

    lines: int
    response_lines: int
    sums: ConversationSums | None
    found: FirstProblem | None
    seconds: dict[str, float] = field(default_factory=dict)  # where the task's time went
    survey: Survey | None = None  # asked for: the partition's survey, made before the rest


def compute_part(part: pd.DataFrame, plan: Plan, show_rows: bool, check_only: bool,
                 out: str | None, k: int, surveyed: bool = False, carry: int = -1
                 ) -> Partition | Status:
    """The data checks of a partition of whole conversations and, if it passes, its pairs;
    with ``out``, its table of lines written there as part ``k``. With ``surveyed``, the
    partition is surveyed first, on the bet that it holds whole conversations (the client
    finds out from the surveys); one with a bad conversation key goes no further.

    What the client needs of it, when that is little (no pairs, or no more than ``carry``),
    is the result: its Status, pairs and all; else the Partition, kept on the worker, whose
    status the client asks for by a task of its own."""
    clock = time.perf_counter()
    found = survey(part, plan, show_rows) if surveyed else None
    if found is not None and found.error is not None:
        partition = Partition(len(part), 0, None, None, survey=found)
    else:
        partition = _checks_and_pairs(part, plan, show_rows, check_only, out, k, clock)
        partition.survey = found
    if partition.sums is None or len(partition.sums) <= carry:
        return status(partition, carry)
    return partition


def _checks_and_pairs(part: pd.DataFrame, plan: Plan, show_rows: bool, check_only: bool,
                      out: str | None, k: int, clock: float) -> Partition:
    snapshot, refused = take(in_frame_order(part), plan)
    frame = snapshot.frame
    if len(frame):
        conversation = Conversations(frame, plan)
        problems = line_problems(snapshot, plan, conversation, refused)
        if problems:
            return Partition(len(frame), 0, None,
                             first_line_problem(frame, plan, problems, conversation, show_rows))
    if check_only:
        return Partition(len(frame), 0, None, None)
    checked = time.perf_counter()
    arranged = arrange(snapshot, plan)
    pairs, lines = _conversation_sums(snapshot, plan, arranged, line_rows=out is not None)
    computed = time.perf_counter()
    if out is not None:
        _write_part(lines, Path(out) / "line_connections.parquet", k)
    seconds = {"checks": checked - clock, "computation": computed - checked,
               "writing the lines": time.perf_counter() - computed}
    return Partition(len(frame), int((arranged.units >= 0).sum()), pairs, None, seconds)


def _conversation_sums(snapshot: Snapshot, plan: Plan, arranged: Arrangement, line_rows: bool
           ) -> tuple[ConversationSums, pd.DataFrame | None]:
    """Every unit's sums per conversation of a partition, named by their key and keep
    columns, with their line and code counts; and, asked for, the partition's table of
    lines."""
    responding = np.flatnonzero(arranged.units >= 0)
    conversation_of_line = arranged.conversation_of_lines()
    parts = batches(snapshot, plan, arranged, 1, carry_all=True)
    # One batch of the whole partition, every unit carried: the result's pairs are every
    # (unit, conversation) pair of the partition, in the partition's numbering.
    if parts:
        result = compute_batch(parts[0], plan, line_rows=line_rows)
        found = result.conversation_sums
    else:
        result = None
        found = ConversationSums(np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64),
                      Totals.empty(plan, 0).sums)
    pair_unit, pair_conversation, sums = found.unit, found.conversation, found.sums
    n_pairs = len(pair_unit)
    pair = _pair_of_lines(conversation_of_line[responding], arranged.units[responding],
                          found, arranged.n_units)
    first = responding[first_occurrences(pair, n_pairs)]
    columns = list(dict.fromkeys((*plan.units, *plan.conversations, *plan.keep)))
    keys = snapshot.frame[columns].iloc[arranged.rows[first]].reset_index(drop=True)
    pair_of_row = np.full(len(arranged.rows), -1, dtype=np.int32)
    pair_of_row[arranged.rows[responding]] = pair
    code_counts = (unit_code_counts(snapshot.codes.astype(np.float64, copy=False), pair_of_row,
                                    n_pairs).astype(np.int64)
                   if n_pairs else np.zeros((0, len(plan.codes)), dtype=np.int64))
    pairs = ConversationSums(pair_unit, pair_conversation, sums,
                  np.bincount(pair, minlength=n_pairs).astype(np.int64), code_counts, keys)
    if not line_rows:
        return pairs, None
    lines = line_table(snapshot.frame, plan, arranged.rows[responding],
                       arranged.units[responding], conversation_of_line[responding], result)
    return pairs, lines


def _pair_of_lines(conversation: Ints, unit: NDArray[np.int32], pairs: ConversationSums,
                   n_units: int) -> Ints:
    """Per line, its place among ``pairs``: the pairs of these lines, each once, in
    (conversation, unit) order. Found by key rather than numbered again: conversation x
    n_units + unit orders them as the pairs are, and stays below 2**63 while a partition has
    fewer than three billion lines."""
    pair_key = pairs.conversation * n_units + pairs.unit
    found: Ints = np.searchsorted(pair_key, conversation * n_units + unit)
    return found


def part_lines(part: pd.DataFrame, plan: Plan, k: int, counted: tuple[int, int]
               ) -> pd.DataFrame:
    """Partition ``k``'s table of lines, computed again (the job has checked it): ValueError
    if it has other numbers of lines or response lines than the job ``counted`` in it."""
    snapshot, _ = take(in_frame_order(part), plan)
    arranged = arrange(snapshot, plan)
    now = (len(snapshot), int((arranged.units >= 0).sum()))
    if now != counted:
        raise InputError(
            f"the data changed since the job ran: partition {k} holds {now[0]} lines "
            f"({now[1]} response lines), where the job found {counted[0]} ({counted[1]}). The "
            "table of lines of a job on a cluster is computed again from the data when it is "
            "first asked for, and would no longer match the networks: run the job again, or "
            "give out= to write the table of lines while the job runs")
    lines = _conversation_sums(snapshot, plan, arranged, line_rows=True)[1]
    assert lines is not None
    return lines


@dataclass
class Status:
    """What the client hears of a partition's task: the little it needs to go on."""

    found: FirstProblem | None
    lines: int
    response_lines: int
    pairs: int
    seconds: dict[str, float]
    survey: Survey | None
    sums: ConversationSums | None  # the pairs themselves, when they are few


def status(part: Partition | Status, carry: int = -1) -> Status:
    """The status of a partition's task, with its pairs when it has no more than ``carry``
    (a Status already is one)."""
    if isinstance(part, Status):
        return part
    pairs = part.sums
    return Status(part.found, part.lines, part.response_lines,
                  0 if pairs is None else len(pairs), part.seconds, part.survey,
                  pairs if pairs is not None and len(pairs) <= carry else None)


def deal_by_unit(part: Partition | Status, plan: Plan, groups: int) -> list[ConversationSums]:
    """A partition's pairs dealt to ``groups`` groups by their unit key, every partition
    dealing a unit to the same group."""
    pairs = part.sums
    assert pairs is not None and pairs.keys is not None
    if not len(pairs):
        return [pairs] * groups
    hashes = pd.util.hash_pandas_object(pairs.keys[list(plan.units)], index=False).to_numpy()
    group = (hashes % np.uint64(groups)).astype(np.int64)
    return [pairs.take(np.flatnonzero(group == g)) for g in range(groups)]


@dataclass
class UnitSums:
    """The per-unit results of one group of units: key columns, totals, counts, attributes."""

    keys: pd.DataFrame
    sums: dict[str, np.ndarray[Any, Any]]
    n_lines: np.ndarray[Any, Any]
    code_counts: np.ndarray[Any, Any]
    attributes: pd.DataFrame


def reduce_group(pieces: Sequence[ConversationSums | Partition | Status], plan: Plan
                 ) -> UnitSums:
    """One group of units reduced: its conversation sums, dealt to it by ``deal_by_unit``, or
    every partition's (a Partition, or the Status that brings its pairs) when the job has a
    single group."""
    found = [p.sums if isinstance(p, (Partition, Status)) else p for p in pieces]
    keys, totals, n_lines, code_counts, kept = reduce_conversation_sums(
        ConversationSums.concat([p for p in found if p is not None]), plan)
    return UnitSums(keys, totals.sums, n_lines, code_counts, kept)


def write_group(pieces: Sequence[ConversationSums | Partition | Status], plan: Plan, out: str,
                k: int) -> int:
    """One group of units reduced and written as part ``k`` of every per-unit table (none
    for a group without units)."""
    units = reduce_group(pieces, plan)
    if len(units.keys):
        write_units(units, plan, out, k)
    return len(units.keys)


def write_units(units: UnitSums, plan: Plan, out: str, k: int) -> None:
    labelled = label_units(plan, units.keys, units.attributes, units.n_lines, units.code_counts,
                           units.sums)
    for name, frame in labelled.written().items():
        _write_part(frame, Path(out) / f"{name}.parquet", k)


def _write_part(frame: pd.DataFrame | None, folder: Path, k: int) -> None:
    """A part file, written whole or not at all (a worker may die while writing it), by the
    writer of every table."""
    if frame is None:
        return
    folder.mkdir(parents=True, exist_ok=True)
    temporary = folder / f".part.{k:05d}.{uuid.uuid4().hex}"
    write_table(frame, temporary, "parquet")
    os.replace(temporary, folder / f"part.{k:05d}.parquet")

