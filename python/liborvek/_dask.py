"""``unit_networks`` on a Dask cluster (the ``dask`` extra; imported only when it is used).

A Dask DataFrame stays on the workers. The job runs in passes, each a set of tasks:

1. A survey of the conversation (and factor) columns only, per partition: how many lines, the
   conversation keys and their line counts, the factor levels, and any bad conversation key.
   It tells whether partitions hold whole conversations; when they do not, the frame is
   reshuffled by the conversation columns (logged), so that every task has whole
   conversations.
2. Per partition, the data checks and ``compute_batch``. The batches stay on the workers; the
   client receives one small status each (a data error, or counts).
3. The partial networks per (unit, conversation) are shuffled by unit and summed per unit in
   sorted conversation order (``reduce_batches``), on the workers. Only these sums come to the
   client, or with ``out=`` not even they: the workers write every table as Parquet.

The lines of a conversation are ordered by the order columns, then by the frame's index: a
shuffle keeps no row order, but keeps the index. A pandas frame given with a Client is checked
here and scattered to the workers in batches of whole conversations; the client keeps it, so a
batch lost with a worker is scattered again.
"""

# Dask's client API is not typed throughout.
# mypy: disable-error-code="no-untyped-call"

from __future__ import annotations

import logging
import os
import time
import uuid
from collections.abc import Callable, Hashable, Iterator, Sequence
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import dask.dataframe as dd
import numpy as np
import pandas as pd
from dask.delayed import delayed
from dask.distributed import Client, Future, LocalCluster, as_completed, default_client
from distributed.client import FutureCancelledError


from ._compute import Batch, Reduced, compute_batch, reduce_batches
from ._keys import group_ids, plain, plain_key, sort_key
from ._networks import networks_of
from ._checks import Snapshot, conversation_problems, line_problems, take
from ._errors import (
    Conversations,
    Found,
    KeyProblem,
    Problem,
    TableError,
    first_key_problem,
    first_line_problem,
)
from ._plan import Plan

log = logging.getLogger("liborvek")

# Attempts of a job on a pandas frame whose scattered batches were lost with a worker.
ATTEMPTS = 3
# Tasks per worker thread: batches of a pandas frame, and unit groups of the reduction.
TASKS_PER_THREAD = 2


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
    processes (one thread each) started for it; closed, with the cluster, on leaving."""
    with ExitStack() as stack:
        if scheduler is None:
            cluster = stack.enter_context(LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None))
            yield stack.enter_context(Client(cluster))
        else:
            yield stack.enter_context(Client(scheduler, timeout="20s"))


def _threads(client: Client) -> int:
    workers = client.scheduler_info(n_workers=-1).get("workers", {})
    return max(1, sum(int(w.get("nthreads", 1)) for w in workers.values()))


# ---------------------------------------------------------------------------------------------
# A pandas frame: checked here, scattered in batches of whole conversations
# ---------------------------------------------------------------------------------------------


def pandas_batches(frame: Snapshot, plan: Plan, client: Client,
                   done: Callable[[int], object]) -> list[Batch]:
    """Stage 2 of a checked pandas frame on the cluster: batches in sorted conversation order.
    A batch lost with its worker (scattered data has no other copy there) is scattered again
    from this frame."""
    from ._run import split_conversations

    parts = split_conversations(frame, plan, TASKS_PER_THREAD * _threads(client))
    pieces = [frame.rows(rows) for rows in parts]
    results: list[Batch | None] = [None] * len(pieces)
    for attempt in range(1, ATTEMPTS + 1):
        todo = [k for k, batch in enumerate(results) if batch is None]
        data = client.scatter([pieces[k] for k in todo], hash=False)
        futures = client.map(compute_batch, data, plan=plan, pure=False)
        position = {future.key: k for k, future in zip(todo, futures)}
        try:
            for future in as_completed(futures):
                k = position[future.key]
                results[k] = future.result()
                done(len(pieces[k]))
        except FutureCancelledError:
            if attempt == ATTEMPTS:
                raise
            log.warning("liborvek: a worker was lost with %d of %d batches; scattering them "
                        "again", sum(batch is None for batch in results), len(results))
        finally:
            for future in (*futures, *data):
                future.release()
        if all(batch is not None for batch in results):
            break
    return [batch for batch in results if batch is not None]


# ---------------------------------------------------------------------------------------------
# A Dask frame, pass 1: the survey
# ---------------------------------------------------------------------------------------------


@dataclass
class Survey:
    """One partition's conversation keys with their line counts, factor levels and first bad
    conversation key."""

    lines: int
    keys: pd.DataFrame  # the conversation columns, one row per key, and "lines"
    levels: list[list[Any]]
    error: KeyProblem | None


def survey(part: pd.DataFrame, plan: Plan, show_rows: bool) -> Survey:
    problems = conversation_problems(part, plan)
    if problems:
        return Survey(len(part), part[list(plan.conversations)].iloc[:0], [],
                      first_key_problem(part, problems, show_rows))
    keys = (part.groupby(list(plan.conversations), sort=False, observed=True).size()
            .rename("\0lines").reset_index())
    levels = []
    for column in plan.factors:
        series = part[column].dropna()
        if isinstance(series.dtype, pd.CategoricalDtype):
            series = series.cat.remove_unused_categories().astype(object)
        levels.append(list(series.unique()))
    return Survey(len(part), keys, levels, None)


def _levels(plan: Plan, frame: dd.DataFrame, surveys: Sequence[Survey]) -> list[tuple[Any, ...]]:
    """The factor levels present in the whole frame, sorted as the table check sorts them."""
    levels = []
    for f, column in enumerate(plan.factors):
        present = pd.Index([v for s in surveys for v in s.levels[f]]).unique()
        dtype = frame.dtypes[column]
        if isinstance(dtype, pd.CategoricalDtype):
            seen = set(present)
            levels.append(tuple(c for c in dtype.categories if c in seen))
        else:
            levels.append(tuple(present.sort_values()))
    return levels


# ---------------------------------------------------------------------------------------------
# Pass 2: whole conversations per task
# ---------------------------------------------------------------------------------------------


@dataclass
class Part:
    """What a partition's task keeps on its worker: the batch, or the first refused line."""

    lines: int
    batch: Batch | None
    found: Found | None


def _by_index(part: pd.DataFrame) -> pd.DataFrame:
    """The rows in index order (stable): the order of lines that tie on the order columns."""
    if part.index.is_monotonic_increasing:
        return part
    return part.iloc[np.argsort(np.asarray(sort_key(part.index.to_series())), kind="stable")]


def _index_ties(part: pd.DataFrame, plan: Plan, conversations: Conversations,
                show_rows: bool) -> Found | None:
    """Lines of a conversation that tie on every order column must have distinct index labels,
    which order them."""
    if not part.index.has_duplicates:
        return None
    conversation = conversations()
    label = np.asarray(pd.factorize(part.index)[0])
    keys = [sort_key(part[column]) for column in plan.order]
    order = np.lexsort((np.arange(len(part)), label, *reversed(keys), conversation))
    same = np.diff(conversation[order]) == 0
    same &= np.diff(label[order]) == 0
    for key in keys:
        same &= np.diff(key[order]) == 0
    if not same.any():
        return None
    bad = np.zeros(len(part), dtype=bool)
    bad[order[1:][same]] = True
    tie = "that tie on the order columns" if plan.order else "of one conversation"
    problem = Problem("index", bad, lambda k: f"index label {plain(part.index[k])!r} repeats "
                      f"among lines {tie}")
    found = first_line_problem(part, plan, [problem], conversations, show_rows)
    ordered = f"the order columns {list(plan.order)}, then" if plan.order else "nothing but"
    found.error = TableError(
        f"{found.error}: lines are ordered by {ordered} the index; give order columns that "
        "order them, or an index that is unique within each conversation",
        "index", found.error.row, found.error.conversation)
    return found


def compute_part(part: pd.DataFrame, plan: Plan, show_rows: bool, check_only: bool) -> Part:
    """The data checks of a partition of whole conversations and, if it passes, its batch."""
    snapshot, refused = take(_by_index(part), plan)
    part = snapshot.frame
    if len(part) == 0:
        return Part(0, None if check_only else compute_batch(snapshot, plan), None)
    conversation = Conversations(part, plan)
    problems = line_problems(snapshot, plan, conversation, refused)
    if problems:
        return Part(len(part), None, first_line_problem(part, plan, problems, conversation,
                                                        show_rows))
    found = _index_ties(part, plan, conversation, show_rows)
    if found is not None or check_only:
        return Part(len(part), None, found)
    return Part(len(part), compute_batch(snapshot, plan), None)


@dataclass
class Status:
    found: Found | None
    lines: int
    response_lines: int
    pairs: int


def status(part: Part) -> Status:
    batch = part.batch
    if batch is None:
        return Status(part.found, part.lines, 0, 0)
    return Status(None, part.lines, len(batch.line_pairs), len(batch.n_lines))


def _first_found(found: Sequence[Found], plan: Plan) -> TableError:
    """The error of the first conversation in sorted order, then line, then check."""
    keys = pd.DataFrame([f.conversation for f in found], columns=list(plan.conversations))
    rank = group_ids(keys, plan.conversations)
    best = min(range(len(found)), key=lambda k: (rank[k], found[k].line, found[k].check))
    return found[best].error


# ---------------------------------------------------------------------------------------------
# Pass 3: the reduction per unit, on the workers
# ---------------------------------------------------------------------------------------------

# Columns of the table of pairs besides the key and keep columns; names no table column has.
_N_LINES = "\0n_lines"


def _value_columns(plan: Plan) -> list[str]:
    counts = [f"\0count\0{k}" for k in range(len(plan.codes))]
    p = len(plan.codes)
    sums = [f"\0{table.name}\0{j}" for table in plan.tables
            for j in range(table.width(p, plan.directed, plan.diagonal))]
    return [_N_LINES, *counts, *sums]


def _key_columns(plan: Plan) -> list[str]:
    return list(dict.fromkeys((*plan.units, *plan.conversations, *plan.keep)))


def pairs_table(part: Part | Batch, plan: Plan) -> pd.DataFrame:
    """A batch's pairs as one flat table: keys, keep columns, line and code counts, sums."""
    batch = part.batch if isinstance(part, Part) else part
    assert batch is not None
    keys = pd.concat([batch.unit_keys, batch.conversation_keys, batch.attributes], axis=1)
    keys = keys.loc[:, ~keys.columns.duplicated()]
    values = np.column_stack([batch.n_lines.astype(np.float64),
                              batch.code_counts.astype(np.float64),
                              *(batch.sums[table.name] for table in plan.tables)])
    names = _value_columns(plan)
    numbers = pd.DataFrame(values.reshape(len(keys), len(names)), columns=names)
    return pd.concat([keys[_key_columns(plan)], numbers], axis=1)


def _batch_of_pairs(pairs: pd.DataFrame, plan: Plan) -> Batch:
    """The pairs of a table of pairs as a batch without lines, for ``reduce_batches``."""
    p = len(plan.codes)
    names = _value_columns(plan)
    values = pairs[names].to_numpy(dtype=np.float64).reshape(len(pairs), len(names))
    sums, at = {}, 1 + p
    for table in plan.tables:
        width = table.width(p, plan.directed, plan.diagonal)
        sums[table.name] = np.ascontiguousarray(values[:, at:at + width])
        at += width
    keys = pairs.reset_index(drop=True)
    return Batch(
        unit_keys=keys[list(plan.units)], conversation_keys=keys[list(plan.conversations)],
        attributes=keys[list(plan.keep)], n_lines=values[:, 0].astype(np.int64),
        code_counts=values[:, 1:1 + p].astype(np.int64), sums=sums,
        line_labels=pd.RangeIndex(0), line_pairs=np.zeros(0, dtype=np.int64), line_rows=[],
        line_rows_weighted=True)


@dataclass
class Units:
    """The per-unit results of one group of units (no lines)."""

    keys: pd.DataFrame  # the unit columns
    attributes: pd.DataFrame
    n_lines: np.ndarray[Any, Any]
    code_counts: np.ndarray[Any, Any]
    sums: dict[str, np.ndarray[Any, Any]]


def _keep_across(pairs: pd.DataFrame, plan: Plan) -> None:
    """Keep values constant per unit across its conversations (within one, the tasks check
    them line by line)."""
    if not plan.keep or len(pairs) < 2:
        return
    unit = group_ids(pairs, plan.units)
    order = np.lexsort((group_ids(pairs, plan.conversations), unit))
    first = order[np.searchsorted(unit[order], unit)]
    for column in plan.keep:
        values = pairs[column].to_numpy()
        missing = pd.isna(values)
        differs = ~((values == values[first]) | (missing & missing[first]))
        if differs.any():
            k = int(np.flatnonzero(differs)[0])

            def key(row: int, columns: Sequence[str]) -> Hashable:
                return plain_key(tuple(pairs[list(columns)].iloc[row]))
            raise TableError(
                f"column {column!r}: keep value {values[k]!r} in conversation "
                f"{key(k, plan.conversations)!r} differs from {values[first[k]]!r} in "
                f"conversation {key(int(first[k]), plan.conversations)!r} for unit "
                f"{key(k, plan.units)!r}; keep columns must be constant per unit", column,
                conversation=key(k, plan.conversations))


def reduce_units(pairs: pd.DataFrame, plan: Plan) -> Units:
    _keep_across(pairs, plan)
    reduced = reduce_batches([_batch_of_pairs(pairs, plan)], plan)
    keys = reduced.unit_index.to_frame(index=False)
    return Units(keys, reduced.attributes.reset_index(drop=True), reduced.n_lines,
                 reduced.code_counts, reduced.sums)


def _write_part(frame: pd.DataFrame, folder: Path, name: str) -> None:
    """A part file, written whole or not at all (a worker may die while writing it)."""
    folder.mkdir(parents=True, exist_ok=True)
    temporary = folder / f".{name}.{uuid.uuid4().hex}"
    frame.to_parquet(temporary)
    os.replace(temporary, folder / name)


def write_units(pairs: pd.DataFrame, plan: Plan, out: str, k: int) -> int:
    """One group of units reduced and written as part ``k`` of every per-unit table (none for
    a group without units)."""
    if len(pairs) == 0:
        return 0
    units = reduce_units(pairs, plan)
    nets = networks_of(plan, reduced_of(plan, units), {}, None)
    for name, frame in nets.tables(lines=False).items():
        _write_part(frame, Path(out) / f"{name}.parquet", f"part.{k:05d}.parquet")
    return len(units.keys)


def reduced_of(plan: Plan, units: Units) -> Reduced:
    if len(plan.units) == 1:
        index: pd.Index = pd.Index(units.keys.iloc[:, 0], name=plan.units[0])
    else:
        index = pd.MultiIndex.from_frame(units.keys)
    attributes = units.attributes.copy()
    attributes.index = index
    return Reduced(unit_index=index, attributes=attributes, n_lines=units.n_lines,
                   code_counts=units.code_counts, sums=units.sums, lines=None)


def _merge(plan: Plan, groups: Sequence[Units]) -> Units:
    """Groups of units as one, in sorted unit order."""
    keys = pd.concat([g.keys for g in groups], ignore_index=True)
    order = (np.argsort(group_ids(keys, plan.units), kind="stable") if len(keys)
             else np.zeros(0, dtype=np.int64))
    return Units(
        keys=keys.iloc[order].reset_index(drop=True),
        attributes=pd.concat([g.attributes for g in groups], ignore_index=True).iloc[order]
        .reset_index(drop=True),
        n_lines=np.concatenate([g.n_lines for g in groups])[order],
        code_counts=np.concatenate([g.code_counts for g in groups])[order],
        sums={t.name: np.concatenate([g.sums[t.name] for g in groups])[order]
              for t in plan.tables})


# ---------------------------------------------------------------------------------------------
# The lines
# ---------------------------------------------------------------------------------------------


def line_table(part: Part, plan: Plan) -> pd.DataFrame:
    """A partition's table of lines, as ``Networks.line_connections`` has them."""
    assert part.batch is not None
    lines = reduce_batches([part.batch], plan).lines
    assert lines is not None
    return lines.table()


def write_lines(part: Part, plan: Plan, out: str, k: int) -> int:
    table = line_table(part, plan)
    _write_part(table, Path(out) / "line_connections.parquet", f"part.{k:05d}.parquet")
    return len(table)


class ClusterLines:
    """The lines of a job that stay on the cluster until the table of lines is asked for; then
    every partition's table comes to the client, put in unit, conversation and line order."""

    def __init__(self, client: Client, parts: list[Future[Any]], plan: Plan) -> None:
        self.client, self.parts, self.plan = client, parts, plan

    def table(self) -> pd.DataFrame:
        plan = self.plan
        tables = self.client.gather(self.client.map(line_table, self.parts, plan=plan))
        if not tables:
            return line_table(Part(0, compute_batch(take(pd.DataFrame(columns=plan.columns),
                                                         plan)[0], plan), None), plan)
        lines = pd.concat(tables)
        keys = lines.iloc[:, :len(lines.columns) - plan.width]
        order = np.lexsort((np.arange(len(lines)), group_ids(keys, plan.conversations),
                            group_ids(keys, plan.units)))
        ordered: pd.DataFrame = lines.iloc[order]
        return ordered


# ---------------------------------------------------------------------------------------------
# The job
# ---------------------------------------------------------------------------------------------


def meaningful_index(frame: dd.DataFrame) -> bool:
    """Whether the index labels rows of the whole frame: divisions known, or a named index
    (a default index restarts at 0 in every partition)."""
    return bool(frame.known_divisions) or frame.index.name is not None


def dask_job(frame: dd.DataFrame, plan: Plan, client: Client, out: str | None,
             done: Callable[[int], object]) -> tuple[Plan, Units | int, Any, dict[str, int]]:
    """Passes 1 to 3 on a Dask frame whose plan was made from its dtypes. Returns the plan
    completed with the factor levels, the units (their number when written into ``out``), the
    lines (kept on the cluster, or None when written) and the counts of the settings."""
    clock = time.perf_counter()
    show_rows = meaningful_index(frame)
    columns = frame[plan.columns]
    parts = columns.to_delayed()
    surveyed = frame[list(dict.fromkeys((*plan.conversations, *plan.factors)))].to_delayed()
    if len(surveyed) != len(parts):  # a projection that merged partitions tells nothing
        surveyed = parts
    surveys: list[Survey] = client.gather(client.compute(
        [delayed(survey)(p, plan, show_rows) for p in surveyed]))
    log.debug("liborvek: survey of %d partitions: %.2f s", len(surveyed), time.perf_counter() - clock)
    offset = 0
    for s in surveys:
        if s.error is not None:
            raise s.error.error(offset)
        offset += s.lines

    keys = pd.concat([s.keys.assign(**{"\0part": k}) for k, s in enumerate(surveys)],
                     ignore_index=True)
    split = keys.duplicated(list(plan.conversations)).any()
    if split and len(surveyed) == len(parts):
        if not plan.order and not show_rows:
            raise ValueError(
                "conversations are spread over several partitions and there are no order "
                "columns nor an index that labels the rows of the whole frame, so the order of "
                "their lines is lost in a reshuffle: give order=, set an index (e.g. a line "
                "number), or lay the files out by conversation")
        log.info("liborvek: partitions do not hold whole conversations: reshuffling %d lines "
                 "in %d partitions by %s", offset, len(parts), list(plan.conversations))
        columns = columns.shuffle(on=list(plan.conversations), npartitions=len(parts))
        parts = columns.to_delayed()

    complete, deferred = plan, None
    if plan.factors:
        try:
            complete = plan.with_levels(_levels(plan, frame, surveys))
        except ValueError as error:  # reported after the data errors, as the check does
            deferred = error
    check_only = deferred is not None
    futures = client.compute([delayed(compute_part)(p, complete, show_rows, check_only)
                              for p in parts])
    kept = False
    try:
        statuses = _statuses(client, futures, done)
        log.debug("liborvek: checks and batches: %.2f s", time.perf_counter() - clock)
        found = [s.found for s in statuses if s.found is not None]
        if found:
            raise _first_found(found, plan)
        if deferred is not None:
            raise deferred
        counts = {"lines": sum(s.lines for s in statuses),
                  "response_lines": sum(s.response_lines for s in statuses),
                  "unit_conversation_pairs": sum(s.pairs for s in statuses)}
        groups = max(1, min(len(parts), TASKS_PER_THREAD * _threads(client)))
        meta = pairs_table(compute_batch(take(frame._meta[plan.columns], complete)[0], complete),
                           complete)
        pairs = dd.from_delayed([delayed(pairs_table)(f, complete) for f in futures],
                                meta=meta, verify_meta=False)
        # The pairs are few next to the lines: a shuffle in plain tasks costs less than the
        # peer-to-peer one, whose start-up dominates at this size.
        by_unit = pairs.shuffle(on=list(plan.units), npartitions=groups,
                                shuffle_method="tasks").to_delayed()
        if out is not None:
            written = [delayed(write_units)(p, complete, out, k)
                       for k, p in enumerate(by_unit)]
            lines = [delayed(write_lines)(f, complete, out, k) for k, f in enumerate(futures)]
            n_units = client.gather(client.compute(written))
            client.gather(client.compute(lines))
            return complete, sum(n_units), None, counts
        units = _merge(complete, client.gather(client.compute(
            [delayed(reduce_units)(p, complete) for p in by_unit])))
        log.debug("liborvek: sums per unit: %.2f s", time.perf_counter() - clock)
        kept = True
        return complete, units, ClusterLines(client, futures, complete), counts
    finally:
        if not kept:  # released, not cancelled: tasks that depend on them may still run
            for future in futures:
                future.release()


def _statuses(client: Client, futures: list[Future[Any]], done: Callable[[int], object]
              ) -> list[Status]:
    checks = client.map(status, futures)
    where = {f.key: k for k, f in enumerate(checks)}
    results: list[Status | None] = [None] * len(checks)
    for future in as_completed(checks):
        result: Status = future.result()
        results[where[future.key]] = result
        done(result.lines)
    return [s for s in results if s is not None]
