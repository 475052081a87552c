"""``unit_networks`` on a Dask cluster (the ``dask`` extra; imported only when it is used).

A Dask DataFrame stays on the workers. The job runs in passes, each a set of tasks:

1. A survey of the conversation (and factor) columns only, per partition: how many lines, the
   conversation keys and their line counts, the factor levels, and any bad conversation key.
   It tells whether partitions hold whole conversations; when they do not, the frame is
   reshuffled by the conversation columns (logged), so that every task has whole
   conversations. Each line carries its position in the frame through the reshuffle, so that
   lines are ordered exactly as the sequential run on the same frame orders them.
2. Per partition, the data checks and the computation of its conversations, every unit's sums
   kept per conversation (``Pairs``, named by their keys). They stay on the workers; the client
   receives one small status each (a data error, or counts).
3. The pairs are sent by unit to a few tasks, each folding its units' pairs into their totals
   in sorted conversation order (the reducer of ``_reduce``, as on one machine). Only the
   totals come to the client, or with ``out=`` not even they: the workers write every table.

A pandas frame given with a Client is checked here and scattered to the workers in batches of
whole conversations; the client keeps it, so a batch lost with a worker is scattered again.
"""

# Dask's client API is not typed throughout.
# mypy: disable-error-code="no-untyped-call"

from __future__ import annotations

import logging
import os
import time
import uuid
from collections.abc import Callable, Iterator, Sequence
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import dask.dataframe as dd
import numpy as np
import pandas as pd
from dask.delayed import delayed
from dask.distributed import Client, LocalCluster, as_completed, default_client
from distributed.client import FutureCancelledError
from numpy.typing import NDArray

from ._checks import Snapshot, conversation_problems, line_problems, take
from ._compute import (
    Arrangement,
    Result,
    arrange,
    batches,
    compute_batch,
    line_table,
)
from ._engine import unit_code_counts
from ._errors import Conversations, FirstProblem, KeyProblem, TableError, first_key_problem, \
    first_line_problem
from ._keys import Ints, first_occurrences, group_ids
from ._networks import networks_of
from ._plan import Plan
from ._reduce import Pairs, Totals, reduce_pairs
from ._write import write_table

log = logging.getLogger("liborvek")

# Attempts of a job on a pandas frame whose scattered batches were lost with a worker.
ATTEMPTS = 3
# Tasks per worker thread: batches of a pandas frame, and unit groups of the reduction.
TASKS_PER_THREAD = 2
# The column that carries each line's position in the frame through a reshuffle.
POSITION = "liborvek position"


def client_for(executor: Any) -> Client:
    """The Client a job runs on: the executor, else for a Dask frame the default client."""
    if isinstance(executor, Client):
        return executor
    if executor is not None:
        raise TypeError(f"a Dask DataFrame runs on a dask.distributed Client: give executor=a "
                        f"Client (or None for the default client), got {executor!r}")
    try:
        client: Client = default_client()
        return client
    except ValueError:
        raise ValueError("data is a Dask DataFrame, but there is no Client: give "
                         "executor=dask.distributed.Client(...), or create one first (it "
                         "becomes the default client)") from None


@contextmanager
def connect(scheduler: str | None, workers: int | None) -> Iterator[Client]:
    """A Client of the scheduler at ``scheduler``, or of a local cluster of ``workers`` worker
    processes (one thread each) started for it; closed, with the cluster, on leaving. Its
    dashboard takes a free port, so that it never clashes with another cluster here."""
    with ExitStack() as stack:
        if scheduler is None:
            cluster = stack.enter_context(LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0"))
            yield stack.enter_context(Client(cluster))
        else:
            yield stack.enter_context(Client(scheduler, timeout="20s"))


def _threads(client: Client) -> int:
    workers = client.scheduler_info(n_workers=-1).get("workers", {})
    return max(1, sum(int(w.get("nthreads", 1)) for w in workers.values()))


# ---------------------------------------------------------------------------------------------
# A pandas frame: checked here, scattered in batches of whole conversations
# ---------------------------------------------------------------------------------------------


def pandas_batches(snapshot: Snapshot, plan: Plan, arranged: Arrangement, client: Client,
                   done: Callable[[int], object]) -> list[Result]:
    """Stage 2 of a checked pandas frame on the cluster: results in batch order. A batch lost
    with its worker (scattered data has no other copy there) is scattered again."""
    pieces = batches(snapshot, plan, arranged, TASKS_PER_THREAD * _threads(client),
                     own_codes=True)
    results: list[Result | None] = [None] * len(pieces)
    for attempt in range(1, ATTEMPTS + 1):
        todo = [k for k, result in enumerate(results) if result is None]
        data = client.scatter([pieces[k] for k in todo], hash=False)
        futures = client.map(compute_batch, data, plan=plan, pure=False)
        position = {future.key: k for k, future in zip(todo, futures)}
        try:
            for future in as_completed(futures):
                k = position[future.key]
                results[k] = future.result()
                done(pieces[k].n_lines)
        except FutureCancelledError:
            if attempt == ATTEMPTS:
                raise
            log.warning("liborvek: a worker was lost with %d of %d batches; scattering them "
                        "again", sum(result is None for result in results), len(results))
        finally:
            for future in (*futures, *data):
                future.release()
        if all(result is not None for result in results):
            break
    return [result for result in results if result is not None]


# ---------------------------------------------------------------------------------------------
# A Dask frame, pass 1: the survey
# ---------------------------------------------------------------------------------------------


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


def survey_levels(plan: Plan, surveys: Sequence[Survey]) -> list[tuple[Any, ...]]:
    """The factor levels present in the whole frame, as the partitions found them: values,
    never the categories a Dask frame's dtype may not know. Their order only numbers the
    levels, so any one order serves."""
    levels = []
    for f, _ in enumerate(plan.factors):
        present = pd.Index([v for s in surveys for v in s.levels[f]]).unique()
        try:
            present = present.sort_values()
        except TypeError:
            pass  # mixed types are refused by the checks of each partition
        levels.append(tuple(present))
    return levels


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


# ---------------------------------------------------------------------------------------------
# Pass 2: whole conversations per task
# ---------------------------------------------------------------------------------------------


@dataclass
class Partition:
    """What a partition's task keeps on its worker: its units' sums per conversation, named by
    their keys, or the first refused line."""

    lines: int
    response_lines: int
    pairs: Pairs | None
    found: FirstProblem | None
    seconds: dict[str, float] = field(default_factory=dict)  # where the task's time went


def compute_part(part: pd.DataFrame, plan: Plan, show_rows: bool, check_only: bool,
                 out: str | None, k: int) -> Partition:
    """The data checks of a partition of whole conversations and, if it passes, its pairs;
    with ``out``, its table of lines written there as part ``k``."""
    clock = time.perf_counter()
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
    pairs, lines = _pairs(snapshot, plan, arranged, line_rows=out is not None)
    computed = time.perf_counter()
    if out is not None:
        _write_part(lines, Path(out) / "line_connections.parquet", k)
    seconds = {"checks": checked - clock, "computation": computed - checked,
               "writing the lines": time.perf_counter() - computed}
    return Partition(len(frame), int((arranged.units >= 0).sum()), pairs, None, seconds)


def _pairs(snapshot: Snapshot, plan: Plan, arranged: Arrangement, line_rows: bool
           ) -> tuple[Pairs, pd.DataFrame | None]:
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
        found = result.pairs
    else:
        result = None
        found = Pairs(np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64),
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
    code_counts = (unit_code_counts(snapshot.codes, pair_of_row, n_pairs).astype(np.int64)
                   if n_pairs else np.zeros((0, len(plan.codes)), dtype=np.int64))
    pairs = Pairs(pair_unit, pair_conversation, sums,
                  np.bincount(pair, minlength=n_pairs).astype(np.int64), code_counts, keys)
    if not line_rows:
        return pairs, None
    lines = line_table(snapshot.frame, plan, arranged.rows[responding],
                       arranged.units[responding], conversation_of_line[responding], result)
    return pairs, lines


def _pair_of_lines(conversation: Ints, unit: NDArray[np.int32], pairs: Pairs, n_units: int
                   ) -> Ints:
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
        raise ValueError(
            f"the data changed since the job ran: partition {k} holds {now[0]} lines "
            f"({now[1]} response lines), where the job found {counted[0]} ({counted[1]}). The "
            "table of lines of a job on a cluster is computed again from the data when it is "
            "first asked for, and would no longer match the networks: run the job again, or "
            "give out= to write the table of lines while the job runs")
    lines = _pairs(snapshot, plan, arranged, line_rows=True)[1]
    assert lines is not None
    return lines


@dataclass
class Status:
    found: FirstProblem | None
    lines: int
    response_lines: int
    pairs: int
    seconds: dict[str, float]


def status(part: Partition) -> Status:
    return Status(part.found, part.lines, part.response_lines,
                  0 if part.pairs is None else len(part.pairs), part.seconds)


def _first_found(found: Sequence[FirstProblem], plan: Plan) -> TableError:
    """The error of the first conversation in sorted order, then line, then check."""
    keys = pd.DataFrame([f.conversation for f in found], columns=list(plan.conversations))
    rank = group_ids(keys, plan.conversations)
    best = min(range(len(found)), key=lambda k: (rank[k], found[k].line, found[k].check))
    return found[best].error


# ---------------------------------------------------------------------------------------------
# Pass 3: the reduction per unit, on the workers
# ---------------------------------------------------------------------------------------------


def split_pairs(part: Partition, plan: Plan, groups: int) -> list[Pairs]:
    """A partition's pairs dealt to ``groups`` groups by their unit key, every partition
    dealing a unit to the same group."""
    pairs = part.pairs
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


def reduce_group(pieces: Sequence[Pairs], plan: Plan) -> UnitSums:
    keys, totals, n_lines, code_counts, kept = reduce_pairs(Pairs.concat(pieces), plan)
    return UnitSums(keys, totals.sums, n_lines, code_counts, kept)


def write_group(pieces: Sequence[Pairs], plan: Plan, out: str, k: int) -> int:
    """One group of units reduced and written as part ``k`` of every per-unit table (none
    for a group without units)."""
    units = reduce_group(pieces, plan)
    if len(units.keys):
        _write_units(units, plan, out, k)
    return len(units.keys)


def _write_units(units: UnitSums, plan: Plan, out: str, k: int) -> None:
    nets = networks_of(plan, units.keys, units.attributes, units.n_lines, units.code_counts,
                       units.sums, {}, None)
    for name, frame in nets.tables(lines=False).items():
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


def _merge(plan: Plan, groups: Sequence[UnitSums]) -> UnitSums:
    """Groups of units as one, in sorted unit order."""
    keys = pd.concat([g.keys for g in groups], ignore_index=True)
    order = (np.argsort(group_ids(keys, plan.units), kind="stable") if len(keys)
             else np.zeros(0, dtype=np.int64))
    return UnitSums(
        keys=keys.iloc[order].reset_index(drop=True),
        sums={t.name: np.concatenate([g.sums[t.name] for g in groups])[order]
              for t in plan.tables},
        n_lines=np.concatenate([g.n_lines for g in groups])[order],
        code_counts=np.concatenate([g.code_counts for g in groups])[order],
        attributes=pd.concat([g.attributes for g in groups], ignore_index=True).iloc[order]
        .reset_index(drop=True))


# ---------------------------------------------------------------------------------------------
# The lines
# ---------------------------------------------------------------------------------------------


class ClusterLines:
    """The lines of a job that stay on the cluster until the table of lines is asked for: then
    every partition computes its table again, and they come to the client, put in unit,
    conversation and line order.

    The data is read again from its source then, which may have changed since the job: each
    partition's lines and response lines are compared with those the job counted (a guard
    that costs nothing, as the partition is arranged anyway; it cannot see a value changed in
    place)."""

    def __init__(self, client: Client, parts: list[Any], plan: Plan,
                 counted: Sequence[tuple[int, int]]) -> None:
        self.client, self.parts, self.plan, self.counted = client, parts, plan, list(counted)

    def table(self) -> pd.DataFrame:
        plan = self.plan
        tables = self.client.gather(self.client.compute(
            [delayed(part_lines)(p, plan, k, counted)
             for k, (p, counted) in enumerate(zip(self.parts, self.counted, strict=True))]))
        lines = pd.concat(tables) if tables else None
        if lines is None or not len(lines):
            return lines if lines is not None else pd.DataFrame()
        order = np.lexsort((np.arange(len(lines)), group_ids(lines, plan.conversations),
                            group_ids(lines, plan.units)))
        ordered: pd.DataFrame = lines.iloc[order]
        return ordered


# ---------------------------------------------------------------------------------------------
# The job
# ---------------------------------------------------------------------------------------------


def meaningful_index(frame: dd.DataFrame) -> bool:
    """Whether the index labels rows of the whole frame: divisions known, or a named index
    (a default index restarts at 0 in every partition)."""
    return bool(frame.known_divisions) or frame.index.name is not None


@dataclass
class ClusterResult:
    """What a job on a cluster gives: the plan completed with the factor levels, the units
    (None when written into the output folder), their number, the lines (kept on the cluster)
    and the counts of the settings."""

    plan: Plan
    units: UnitSums | None
    n_units: int
    lines: ClusterLines | None
    counts: dict[str, int]


def dask_job(frame: dd.DataFrame, plan: Plan, client: Client, out: str | None,
             done: Callable[[int], object]) -> ClusterResult:
    """Passes 1 to 3 on a Dask frame whose plan was made from its dtypes; with ``out``, every
    table is written there by the workers."""
    clock = time.perf_counter()
    show_rows = meaningful_index(frame)
    columns = frame[plan.columns]
    parts = columns.to_delayed()
    surveys: list[Survey] = client.gather(client.compute(
        [delayed(survey)(p, plan, show_rows)
         for p in frame[list(dict.fromkeys((*plan.conversations, *plan.factors)))].to_delayed()]))
    log.debug("liborvek: survey of %d partitions: %.2f s", len(surveys), time.perf_counter() - clock)
    offset = 0
    for s in surveys:
        if s.error is not None:
            raise s.error.error(offset)
        offset += s.lines

    keys = pd.concat([s.keys for s in surveys], ignore_index=True)
    if keys.duplicated(list(plan.conversations)).any():
        log.info("liborvek: partitions do not hold whole conversations: reshuffling %d lines "
                 "in %d partitions by %s", offset, len(parts), list(plan.conversations))
        positioned = dd.from_delayed([delayed(with_position)(p, k) for k, p in enumerate(parts)],
                                     meta=with_position(columns._meta, 0), verify_meta=False)
        parts = positioned.shuffle(on=list(plan.conversations),
                                   npartitions=len(parts)).to_delayed()

    complete, deferred = plan, None
    if plan.factors:
        try:
            complete = plan.with_levels(survey_levels(plan, surveys))
        except ValueError as error:  # reported after the data errors, as the check does
            deferred = error
    futures = client.compute([delayed(compute_part)(p, complete, show_rows, deferred is not None,
                                                    out, k) for k, p in enumerate(parts)])
    try:
        statuses = _statuses(client, futures, done)
        log.debug("liborvek: checks and pairs: %.2f s; in the tasks: %s",
                  time.perf_counter() - clock,
                  ", ".join(f"{phase} {sum(s.seconds.get(phase, 0.0) for s in statuses):.2f} s"
                            for phase in ("checks", "computation", "writing the lines")))
        found = [s.found for s in statuses if s.found is not None]
        if found:
            raise _first_found(found, plan)
        if deferred is not None:
            raise deferred
        counts = {"lines": sum(s.lines for s in statuses),
                  "response_lines": sum(s.response_lines for s in statuses),
                  "unit_conversation_pairs": sum(s.pairs for s in statuses)}
        groups = max(1, min(len(parts), TASKS_PER_THREAD * _threads(client)))
        dealt = [delayed(split_pairs, nout=groups)(f, complete, groups) for f in futures]
        pieces = [[d[g] for d in dealt] for g in range(groups)]
        if out is not None:
            written = client.gather(client.compute(
                [delayed(write_group)(pieces[g], complete, out, g) for g in range(groups)]))
            if not sum(written):  # no unit anywhere: the tables, empty, with their columns
                empty = frame._meta
                _write_units(UnitSums(empty[list(plan.units)], Totals.empty(complete, 0).sums,
                                      np.zeros(0, dtype=np.int64),
                                      np.zeros((0, len(plan.codes)), dtype=np.int64),
                                      empty[list(plan.keep)]), complete, out, 0)
            return ClusterResult(complete, None, sum(written), None, counts)
        units = _merge(complete, client.gather(client.compute(
            [delayed(reduce_group)(pieces[g], complete) for g in range(groups)])))
        log.debug("liborvek: sums per unit: %.2f s", time.perf_counter() - clock)
        return ClusterResult(complete, units, len(units.keys),
                             ClusterLines(client, parts, complete,
                                          [(s.lines, s.response_lines) for s in statuses]),
                             counts)
    finally:
        for future in futures:  # released, not cancelled: tasks that depend on them may run
            future.release()


def _statuses(client: Client, futures: list[Any], done: Callable[[int], object]
              ) -> list[Status]:
    checks = client.map(status, futures)
    where = {f.key: k for k, f in enumerate(checks)}
    results: list[Status | None] = [None] * len(checks)
    for future in as_completed(checks):
        result: Status = future.result()
        results[where[future.key]] = result
        done(result.lines)
    return [s for s in results if s is not None]
