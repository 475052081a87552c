"""``unit_networks`` on a Dask cluster (the ``dask`` extra; imported only when it is used).

A Dask DataFrame stays on the workers. The job runs in passes, each a set of tasks:

1. A survey per partition: how many lines, the conversation keys, the factor levels, and any
   bad conversation key. It tells whether partitions hold whole conversations; when they do
   not, the frame is reshuffled by the conversation columns (logged), so that every task has
   whole conversations. Each line carries its position in the frame through the reshuffle, so
   that lines are ordered exactly as the sequential run on the same frame orders them.
2. Per partition, the data checks and the computation of its conversations, every unit's sums
   kept per conversation (``ConversationSums``, named by their keys). They stay on the
   workers; the client receives one small status each (a data error, or counts), and with
   it the pairs themselves when the job has few (``PAIRS_ON_CLIENT`` in all). Such a status
   is the task's own result; a task that keeps larger pairs is asked for its status by a
   second task.
3. The pairs are reduced per unit in sorted conversation order (the reducer of ``reduce``, as
   on one machine): on the client when every status brought its pairs; else sent by unit to
   a few tasks, each folding its units' pairs, so that only the totals come to the client, or
   with ``out=`` not even they: the workers write every table.

Without factor levels to find first and without ``out=``, the first two are one pass: each
task surveys its partition and computes it on the bet that it holds whole conversations (the
common case: files written by conversation), and the client, watching the surveys as the
statuses come, cancels the rest when two partitions share a conversation and does as above.
Where Dask's task of a partition needs no other (a file read as it is), the job's task runs
it itself (``tasks.Reading``): one task per partition, handed to a worker as soon as it has
room. A job of few pairs is then one round of the scheduler.

A pandas frame given with a Client is checked here and scattered to the workers in batches of
whole conversations; the client keeps it, so a batch lost with a worker is scattered again.
"""

# Dask's client API is not typed throughout.
# mypy: disable-error-code="no-untyped-call"

from __future__ import annotations

import logging
import time
from collections.abc import Callable, Iterator, Sequence
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass
from functools import partial
from typing import Any, Literal, overload

import dask.dataframe as dd
import numpy as np
import pandas as pd
from dask.delayed import delayed
from dask.distributed import Client, LocalCluster, as_completed, default_client
from distributed.client import FutureCancelledError

from liborvek._base.errors import InputError, InputTypeError
from liborvek._base.keys import group_ids
from liborvek.compute.batches import Arrangement, Result, batches, compute_batch
from liborvek.compute.checks import Snapshot
from liborvek.compute.dask.tasks import (Reading, Status, Survey, UnitSums, write_units,
                                         compute_part, compute_read,
                                         part_lines, reduce_group, deal_by_unit, status, survey,
                                         with_position, write_group)
from liborvek.compute.errors import FirstProblem, TableError
from liborvek.compute.plan import Plan
from liborvek.compute.reduce import Totals

log = logging.getLogger("liborvek")

# Attempts of a job on a pandas frame whose scattered batches were lost with a worker.
ATTEMPTS = 3
# Tasks per worker thread: batches of a pandas frame, and unit groups of the reduction.
TASKS_PER_THREAD = 2
# (Unit, conversation) pairs one group of the reduction folds at least: a task that folds fewer
# costs more to schedule and to send its pieces to than it saves.
PAIRS_PER_GROUP = 100_000
# (Unit, conversation) pairs of a whole job that come to the client with the partitions'
# statuses, to be reduced there, at most: fewer than a group's, whose reduction on a worker
# costs a round of the scheduler and the pieces sent to it and the totals from it, for a
# fold of a few milliseconds. Each partition brings its pairs if it has no more than its
# share, so that the client never holds more than this many.
PAIRS_ON_CLIENT = 100_000


def client_for(executor: Any) -> Client:
    """The Client a job runs on: the executor, else for a Dask frame the default client."""
    if isinstance(executor, Client):
        return executor
    if executor is not None:
        raise InputTypeError(f"a Dask DataFrame runs on a dask.distributed Client: give executor=a "
                        f"Client (or None for the default client), got {executor!r}")
    try:
        client: Client = default_client()
        return client
    except ValueError:
        raise InputError("data is a Dask DataFrame, but there is no Client: give "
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
                   done: Callable[[int], object]) -> Iterator[Result]:
    """Stage 2 of a checked pandas frame on the cluster: results in batch order, each handed on
    as soon as it and those before it have come (and then let go of here). A batch lost with
    its worker (scattered data has no other copy there) is scattered again."""
    pieces = batches(snapshot, plan, arranged, TASKS_PER_THREAD * _threads(client),
                     own_codes=True)
    results: dict[int, Result] = {}
    handed = 0  # batches handed on, in order
    for attempt in range(1, ATTEMPTS + 1):
        todo = [k for k in range(handed, len(pieces)) if k not in results]
        data = client.scatter([pieces[k] for k in todo], hash=False)
        futures = client.map(compute_batch, data, plan=plan, pure=False)
        position = {future.key: k for k, future in zip(todo, futures)}
        try:
            for future in as_completed(futures, loop=client.loop):
                k = position[future.key]
                results[k] = future.result()
                done(pieces[k].n_lines)
                while handed in results:
                    yield results.pop(handed)
                    handed += 1
        except FutureCancelledError:
            if attempt == ATTEMPTS:
                raise
            log.warning("liborvek: a worker was lost with %d of %d batches; scattering them "
                        "again", len(pieces) - handed - len(results), len(pieces))
        finally:
            for future in (*futures, *data):
                future.release()
        if handed == len(pieces):
            break


# ---------------------------------------------------------------------------------------------
# A Dask frame, pass 1: the survey
# ---------------------------------------------------------------------------------------------


def _parquet_dataset(frame: dd.DataFrame) -> Any:
    """The Parquet files a frame is read from (a pyarrow dataset), when it is ``read_parquet``
    of them as it is (not converted since, as by ``astype``); None otherwise, or where Dask
    keeps them elsewhere than this version of it does."""
    try:
        from dask.dataframe.dask_expr.io.parquet import ReadParquet

        if not isinstance(frame.expr, ReadParquet):
            return None
        return frame.expr._dataset_info["ds"]
    except (ImportError, AttributeError, KeyError, TypeError):
        return None


_TEXT_TYPES = ("string", "large_string", "string_view")


def _type_name(kind: Any) -> str:
    return "text" if str(kind) in _TEXT_TYPES else str(kind)


def check_schemas(frame: dd.DataFrame, plan: Plan) -> None:
    """Refuses a frame read from Parquet files that hold one of the job's columns in two
    types (a unit key of integers in one file and of text in another): the reshuffle would
    fail deep in Dask, in a long traceback, and the partitions could not be compared. Reads
    only each file's footer, before any task runs."""
    dataset = _parquet_dataset(frame)
    if dataset is None:
        return
    seen: dict[str, tuple[str, str]] = {}
    for fragment in dataset.get_fragments():
        schema = fragment.physical_schema
        types = dict(zip(schema.names, schema.types))  # looked up once: every job runs this
        for column in plan.columns:
            if column not in types:
                continue  # a column missing from a file is Dask's to report
            kind = _type_name(types[column])
            first = seen.setdefault(column, (fragment.path, kind))
            if first[1] != kind:
                raise InputError(
                    f"column {column!r} is {first[1]} in {first[0]} but {kind} in "
                    f"{fragment.path}: every file must hold a column in one type; write the "
                    "files with one type, or convert the column (frame.astype) before the job")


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


# ---------------------------------------------------------------------------------------------
# Pass 2: whole conversations per task
# ---------------------------------------------------------------------------------------------


def _first_found(found: Sequence[FirstProblem], plan: Plan) -> TableError:
    """The error of the first conversation in sorted order, then line, then check."""
    keys = pd.DataFrame([f.conversation for f in found], columns=list(plan.conversations))
    rank = group_ids(keys, plan.conversations)
    best = min(range(len(found)), key=lambda k: (rank[k], found[k].line, found[k].check))
    return found[best].error


# ---------------------------------------------------------------------------------------------
# Pass 3: the reduction per unit, on the workers
# ---------------------------------------------------------------------------------------------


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
        with self.client.as_current():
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
    table is written there by the workers. Everything runs on ``client``, whether it is the
    default client or not: Dask's own look-ups (the reshuffle's method) find it as current."""
    with client.as_current():
        return _dask_job(frame, plan, client, out, done)


def _dask_job(frame: dd.DataFrame, plan: Plan, client: Client, out: str | None,
              done: Callable[[int], object]) -> ClusterResult:
    clock = time.perf_counter()
    check_schemas(frame, plan)
    show_rows = meaningful_index(frame)
    columns = frame[plan.columns]
    parts = columns.to_delayed()
    futures: list[Any] = []
    checks: list[Any] = []  # the statuses' futures
    progress = _Progress(done)
    try:
        statuses: list[Status] | None = None
        if not plan.factors and out is None:
            # Nothing to learn from the whole frame before computing it (no factor levels),
            # and nothing written that a lost bet would leave behind: each task surveys its
            # partition and computes it on the bet that it holds whole conversations, which
            # saves the survey's round and a second reading of every partition.
            futures = _submit(client, parts, plan, show_rows, False, out, surveyed=True)
            statuses = _statuses(client, futures, checks, progress, watch=True)
            if statuses is None or _split(
                    [s.survey for s in statuses if s.survey is not None], plan):
                log.debug("liborvek: partitions do not hold whole conversations; the tasks "
                          "that bet they do are cancelled")
                client.cancel(futures)
                futures, statuses = [], None
                progress.again()
        surveys = ([s.survey for s in statuses if s.survey is not None] if statuses is not None
                   else client.gather(client.compute(
                       [delayed(survey)(p, plan, show_rows) for p in
                        frame[list(dict.fromkeys((*plan.conversations, *plan.factors)))]
                        .to_delayed()])))
        log.debug("liborvek: survey of %d partitions: %.2f s", len(surveys),
                  time.perf_counter() - clock)
        offset = 0
        for s in surveys:
            if s.error is not None:
                raise s.error.error(offset)
            offset += s.lines

        complete, deferred = plan, None
        if statuses is None:
            if _split(surveys, plan):
                log.info("liborvek: partitions do not hold whole conversations: reshuffling %d "
                         "lines in %d partitions by %s", offset, len(parts),
                         list(plan.conversations))
                positioned = dd.from_delayed(
                    [delayed(with_position)(p, k) for k, p in enumerate(parts)],
                    meta=with_position(columns._meta, 0), verify_meta=False)
                parts = positioned.shuffle(on=list(plan.conversations),
                                           npartitions=len(parts)).to_delayed()
            if plan.factors:
                try:
                    complete = plan.with_levels(survey_levels(plan, surveys))
                except ValueError as error:  # reported after the data errors, as the check does
                    deferred = error
            futures = _submit(client, parts, complete, show_rows, deferred is not None, out)
            statuses = _statuses(client, futures, checks, progress)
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
        carried = [s.sums for s in statuses if s.sums is not None]
        if out is None and len(carried) == len(statuses):  # every pair here: reduced here
            units = _merge(complete, [reduce_group(carried, complete)])
            log.debug("liborvek: sums per unit, on the client: %.2f s",
                      time.perf_counter() - clock)
            return ClusterResult(complete, units, len(units.keys),
                                 ClusterLines(client, parts, complete,
                                              [(s.lines, s.response_lines) for s in statuses]),
                                 counts)
        # Groups of units reduced side by side: no more than the pairs make worth a task (the
        # cluster's threads asked for only then, as asking takes a round to the scheduler).
        groups = -(-counts["unit_conversation_pairs"] // PAIRS_PER_GROUP)
        if groups > 1:
            groups = min(groups, len(parts), TASKS_PER_THREAD * _threads(client))
        groups = max(1, groups)
        if groups == 1:  # one group takes every partition's pairs as they are
            pieces: list[list[Any]] = [list(futures)]
        else:
            dealt = [delayed(deal_by_unit, nout=groups)(f, complete, groups) for f in futures]
            pieces = [[d[g] for d in dealt] for g in range(groups)]
        if out is not None:
            written = client.gather(client.compute(
                [delayed(write_group)(pieces[g], complete, out, g) for g in range(groups)]))
            if not sum(written):  # no unit anywhere: the tables, empty, with their columns
                empty = frame._meta
                write_units(UnitSums(empty[list(plan.units)], Totals.empty(complete, 0).sums,
                                      np.zeros(0, dtype=np.int64),
                                      np.zeros((0, len(plan.codes)), dtype=np.int64),
                                      empty[list(plan.keep)]), complete, out, 0)
            return ClusterResult(complete, None, sum(written), None, counts)
        units = _merge(complete, client.gather(
            [client.submit(reduce_group, pieces[0], complete, pure=False)] if groups == 1 else
            client.compute([delayed(reduce_group)(pieces[g], complete) for g in range(groups)])))
        log.debug("liborvek: sums per unit: %.2f s", time.perf_counter() - clock)
        return ClusterResult(complete, units, len(units.keys),
                             ClusterLines(client, parts, complete,
                                          [(s.lines, s.response_lines) for s in statuses]),
                             counts)
    finally:
        for future in futures:  # released, not cancelled: tasks that depend on them may run
            future.release()
        for future in checks:
            future.release()


def _submit(client: Client, parts: list[Any], plan: Plan, show_rows: bool, check_only: bool,
            out: str | None, surveyed: bool = False) -> list[Any]:
    """The futures of every partition's ``compute_part``: each task reads its partition
    itself where the partition's task needs no other, else it waits for it. The arguments
    that every task shares are bound to the function, which Dask sends as it is, rather than
    given to each task, whose arguments it searches through one by one (the plan's every
    field)."""
    shared: dict[str, Any] = dict(plan=plan, show_rows=show_rows, check_only=check_only,
                                  out=out, surveyed=surveyed, carry=_carry(parts, out))
    readings = _readings(parts)
    if readings is not None:
        return list(client.map(partial(compute_read, **shared), readings, range(len(parts)),
                               pure=False))
    task = delayed(partial(compute_part, **shared))
    # The graph is Dask's own from ``to_delayed``, optimised already.
    return list(client.compute([task(p, k=k) for k, p in enumerate(parts)],
                               optimize_graph=False))


def _readings(parts: Sequence[Any]) -> list[Reading] | None:
    """Each partition's Reading, when every partition is made by one task of Dask's that
    needs no other, such as a file of ``read_parquet`` read as it is; else None (a reshuffle's
    partitions, a persisted frame's, a frame converted since it was read), or where Dask holds
    its graphs otherwise than this version of it does."""
    try:
        from dask._task_spec import Task
    except ImportError:
        return None
    graphs: dict[int, dict[Any, Any]] = {}
    readings = []
    for p in parts:
        graph = graphs.setdefault(id(p.dask), dict(p.dask))  # partitions share their graph
        task = graph.get(p.key)
        if not isinstance(task, Task) or task.dependencies:
            return None
        readings.append(Reading(p.key, task))
    return readings


def _split(surveys: Sequence[Survey], plan: Plan) -> bool:
    """Whether a conversation has lines in more than one partition."""
    if not surveys:
        return False
    keys = pd.concat([s.keys for s in surveys], ignore_index=True)
    return bool(keys.duplicated(list(plan.conversations)).any())


class _Progress:
    """The job's progress callback, which counts each line once: lines that tasks of a lost
    bet reported pass uncounted when they are reported again."""

    def __init__(self, done: Callable[[int], object]) -> None:
        self.done, self.told, self.skip = done, 0, 0

    def __call__(self, lines: int) -> None:
        passed = min(self.skip, lines)
        self.skip -= passed
        if lines > passed:
            self.told += lines - passed
            self.done(lines - passed)

    def again(self) -> None:
        """The lines are reported again from the first."""
        self.skip = self.told


def _carry(parts: Sequence[Any], out: str | None) -> int:
    """The pairs a partition's status brings at most (none when the workers write the
    tables)."""
    return -1 if out is not None else PAIRS_ON_CLIENT // max(1, len(parts))


@overload
def _statuses(client: Client, futures: list[Any], held: list[Any], done: Callable[[int], object],
              watch: Literal[False] = False) -> list[Status]: ...
@overload
def _statuses(client: Client, futures: list[Any], held: list[Any], done: Callable[[int], object],
              watch: Literal[True]) -> list[Status] | None: ...
def _statuses(client: Client, futures: list[Any], held: list[Any], done: Callable[[int], object],
              watch: bool = False) -> list[Status] | None:
    """Every partition's status, in partition order, with its pairs if its task brought them
    (``compute_part``'s ``carry``). With ``watch``, the surveys they carry are watched as they
    come: None as soon as two partitions share a conversation (the tasks still to run are then
    of no use).

    The statuses' futures are put in ``held``, for the caller to release once the job is
    done: released here, they would keep the scheduler busy (on the client's core, as often
    as not) while the client folds the pairs."""
    where = {f.key: k for k, f in enumerate(futures)}
    results: list[Status | None] = [None] * len(futures)
    seen: set[tuple[Any, ...]] = set()
    asked: set[Any] = set()  # the keys of the status tasks
    pending = as_completed(futures, loop=client.loop)
    for batch in pending.batches():
        failed = [f for f in batch if f.status != "finished"]
        if failed:
            client.gather(failed)  # raises the task's error
        # A task whose result is its Status is fetched; one that kept its Partition on the
        # worker is asked for its status by a task, whose result comes here in turn. Such a
        # Partition has more pairs than its task may bring, so its status brings none.
        small = [f for f in batch if f.type is Status or f.key in asked]
        large = [f for f in batch if f.type is not Status and f.key not in asked]
        if large:
            statuses = client.map(status, large)
            held += statuses
            asked.update(f.key for f in statuses)
            where.update({a.key: where[f.key] for a, f in zip(statuses, large)})
            pending.update(statuses)
        result: Status
        for future, result in zip(small, client.gather(small) if small else []):
            if watch and result.survey is not None:
                keys = set(result.survey.keys.itertuples(index=False, name=None))
                if not seen.isdisjoint(keys):
                    return None
                seen |= keys
            results[where[future.key]] = result
            done(result.lines)
    return [s for s in results if s is not None]
