"""``unit_networks``: a job from the table to the Networks, on this thread or an executor."""

from __future__ import annotations

import json
import pickle
import sys
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from functools import partial
from concurrent.futures import Executor, ProcessPoolExecutor, ThreadPoolExecutor
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal, Union, cast, overload

import numpy as np
import pandas as pd
from tqdm import tqdm

from liborvek._base.version import __version__
from liborvek._base.errors import InputError, InputTypeError
from liborvek.compute.batches import Arrangement, LineTable, Result, arrange, batches, code_counts, compute_batch, first_rows, fold_result
from liborvek._base.schema import ALL_TABLES, SETTINGS
from liborvek.results.networks import Networks
from liborvek.results.written import Written
from liborvek.compute.assemble import networks_of
from liborvek.compute.label import unit_index
from liborvek.compute.checks import Snapshot, check_snapshot, check_table, take
from liborvek.compute.plan import Plan, make_plan
from liborvek.compute.reduce import Totals
from liborvek.compute.pool import available_cores, in_order, locked, workers_of
from liborvek.compute.work import WINDOW_PER_WORKER, local_totals
from liborvek._base.validate import flag
from liborvek.results.write import TABLE_SCHEMAS, Output
from liborvek._base.windows import Decay, Window

if TYPE_CHECKING:
    import dask.dataframe as dd
    from dask.distributed import Client


def _is_dask_frame(data: object) -> bool:
    module = sys.modules.get("dask.dataframe")  # loaded wherever such a frame exists
    return module is not None and isinstance(data, module.DataFrame)


def _is_client(executor: object) -> bool:
    module = sys.modules.get("distributed")
    return module is not None and isinstance(executor, module.Client)


Data = Union[pd.DataFrame, "dd.DataFrame"]
Where = Union[None, Literal["threads"], Executor, "Client"]


@overload
def unit_networks(
        data: Data, *, codes: Sequence[str], units: str | Sequence[str],
        conversations: str | Sequence[str], window: Window, weight: str = ...,
        directed: bool = ..., diagonal: bool = ..., misses: bool | None = ...,
        order: str | Sequence[str] | None = ..., responses: str | None = ...,
        keep: str | Sequence[str] = ..., executor: Where = ..., progress: bool | None = ...,
        out: None = ..., overwrite: bool = ...) -> Networks: ...


@overload
def unit_networks(
        data: Data, *, codes: Sequence[str], units: str | Sequence[str],
        conversations: str | Sequence[str], window: Window, weight: str = ...,
        directed: bool = ..., diagonal: bool = ..., misses: bool | None = ...,
        order: str | Sequence[str] | None = ..., responses: str | None = ...,
        keep: str | Sequence[str] = ..., executor: Where = ..., progress: bool | None = ...,
        out: str | Path, overwrite: bool = ...) -> Written: ...


def unit_networks(
        data: Data, *, codes: Sequence[str], units: str | Sequence[str],
        conversations: str | Sequence[str], window: Window, weight: str = "binary",
        directed: bool = False, diagonal: bool = False, misses: bool | None = None,
        order: str | Sequence[str] | None = None, responses: str | None = None,
        keep: str | Sequence[str] = (), executor: Where = None, progress: bool | None = None,
        out: str | Path | None = None, overwrite: bool = False) -> Networks | Written:
    """One network per unit from a table with one row per line.

    A unit's network is the sum, over its response lines, of each line's connections to its
    ground: the earlier lines of its conversation that the window takes, weighted as the window
    says. The table is read once, checked before anything is computed, and computed by batches
    of whole conversations; the results are identical bit for bit whatever runs them.

    Parameters
    ----------
    data : pandas.DataFrame or dask.dataframe.DataFrame
        One row per line. A Dask frame stays on the cluster (see ``executor``).
    codes : sequence of str
        The code columns, in the order of the results: numbers of 0 or more (0 means absent),
        of any numeric or bool type.
    units : str or sequence of str
        The column(s) whose values name a line's unit.
    conversations : str or sequence of str
        The column(s) naming a line's conversation: a line's ground is always earlier lines
        of its own conversation.
    window : Stanza, TimeWindow, FactorWindow or Decay
        Which earlier lines are a line's ground, and how much each counts.
    weight : {"binary", "product", "sqrt", "log1p"}, default "binary"
        How one line counts: each line's values clamped to 0/1 before the lines are summed
        (directed too), raw, or transformed.
    directed : bool, default False
        Ground code -> response code columns (``"A -> B"``) instead of code pairs.
    diagonal : bool, default False
        Code pairs include the self-pairs ``"A & A"`` (not with Stanza).
    misses : bool, optional
        Count missed co-occurrences; None means what the window has (TimeWindow and
        FactorWindow: yes; Stanza and Decay have none).
    order : str or sequence of str, optional
        The column(s) lines are sorted by within a conversation, stably, table position
        breaking ties (for a Dask frame, the index); default: the window's time column, or
        table order.
    responses : str, optional
        A boolean column: lines where it is False count for no unit, but are still ground for
        later lines.
    keep : str or sequence of str, default ()
        Unit attribute columns (constant within each unit), carried into ``attributes``.
    executor : None, "threads", concurrent.futures.Executor or dask.distributed.Client
        None computes on this thread, ``"threads"`` on one thread per core this process may
        run on, an Executor or a Client on it. A Dask frame runs on the given Client, or with None on the default
        client.
    progress : bool, optional
        A progress bar on stderr; None shows one on a terminal when the job takes more than
        about two seconds.
    out : str or pathlib.Path, optional
        A folder: every table is written there as Parquet with ``settings.json`` (on a
        cluster, by the workers), and a ``Written`` summary is returned instead of the tables.
        The folder is written whole or not at all: a new or empty folder, or one holding an
        earlier job (replaced whole).
    overwrite : bool, default False
        Whether ``out`` may hold other files; only the files a job writes are then replaced.

    Returns
    -------
    Networks or Written
        The labelled networks, or with ``out`` what was written.

    Raises
    ------
    TableError
        If a value of the table cannot be used (a negative or missing code, a time that is
        NaN, ...), naming the column, the conversation, the line and the row label.
    ValueError
        If an argument cannot be used, naming it, before anything is computed; or if ``out``
        holds other files and ``overwrite`` is False. For a Dask frame the data checks run in
        the tasks, and nothing is returned unless every partition passes.

    See Also
    --------
    Networks : The result.
    read_networks : Reads a written result back.

    Examples
    --------
    >>> import pandas as pd
    >>> import liborvek as lv
    >>> data = pd.DataFrame({
    ...     "group":    ["red", "red", "red", "blue", "blue"],
    ...     "speaker":  ["ann", "bob", "ann", "cy", "dee"],
    ...     "minute":   [0.0, 1.0, 2.0, 0.0, 2.0],
    ...     "Question": [1, 0, 0, 1, 0],
    ...     "Idea":     [1, 1, 0, 0, 1],
    ...     "Plan":     [0, 1, 1, 0, 1],
    ... })
    >>> nets = lv.unit_networks(data, codes=["Question", "Idea", "Plan"],
    ...                         units=["group", "speaker"], conversations="group",
    ...                         window=lv.TimeWindow("minute", 5.0))
    >>> nets.connections
                   Question & Idea  Question & Plan  Idea & Plan
    group speaker
    blue  cy                   0.0              0.0          0.0
          dee                  1.0              1.0          1.0
    red   ann                  1.0              1.0          1.0
          bob                  1.0              1.0          1.0
    >>> lv.unit_networks(data, codes=["Question", "Idea"], units="speaker",
    ...                  conversations="group", window=lv.Stanza(2), directed=True).connections
             Question -> Question  Idea -> Question  Question -> Idea  Idea -> Idea
    speaker
    ann                       0.0               1.0               1.0           0.0
    bob                       0.0               0.0               1.0           1.0
    cy                        0.0               0.0               0.0           0.0
    dee                       0.0               0.0               1.0           0.0
    >>> data.loc[1, "Idea"] = -1
    >>> try:
    ...     lv.unit_networks(data, codes=["Question", "Idea"], units="speaker",
    ...                      conversations="group", window=lv.Stanza(2))
    ... except lv.TableError as error:
    ...     print(error)
    column 'Idea': code -1 at line 2 of conversation 'red' (row 1); codes must be 0 or more (0: absent)
    """
    job = prepare(data, codes=codes, units=units, conversations=conversations, window=window,
                  weight=weight, directed=directed, diagonal=diagonal, misses=misses,
                  order=order, responses=responses, keep=keep, executor=executor,
                  progress=progress)
    if out is None:
        return job.compute()
    # The folder is checked before anything is computed.
    with Output(out, overwrite=overwrite) as output:
        result = job.write(output, "parquet")
        folder = output.commit(result.settings)
    return _written(folder, result.units if isinstance(result, Written)
                    else len(result.connections))


@dataclass
class Job:
    """A job whose arguments are checked: the data, the plan made from its columns, where it
    runs and whether it shows progress. ``compute`` gives the Networks in memory; ``write``
    writes every table into an Output being written."""

    data: Data
    plan: Plan
    executor: Where
    progress: bool | None

    def _bar(self) -> tqdm[Any]:
        # None: on a terminal, once the job has run for two seconds; True: always, at once.
        show = sys.stderr.isatty() if self.progress is None else self.progress
        total = None if _is_dask_frame(self.data) else len(self.data)
        return tqdm(total=total, unit="line", desc="liborvek", file=sys.stderr,
                    delay=2.0 if self.progress is None else 0.0, disable=not show, leave=False)

    def compute(self) -> Networks:
        """The Networks, in memory."""
        with self._bar() as bar:
            if _is_dask_frame(self.data):
                from liborvek.compute.dask.job import client_for, dask_job

                job = dask_job(cast("dd.DataFrame", self.data), self.plan,
                               client_for(self.executor), None, bar.update)
                units = job.units
                assert units is not None
                return networks_of(job.plan, units.keys, units.attributes, units.n_lines,
                                   units.code_counts, units.sums,
                                   settings(job.plan, **job.counts), job.lines)
            return self._local(bar)

    def write(self, output: Output, form: str) -> Networks | Written:
        """Writes every table in ``form`` into ``output`` (not yet committed) and returns the
        Networks computed here. On a cluster the workers write the tables as folders of
        Parquet parts, and what is returned is a ``Written`` summary of the new folder: no
        table comes here (``networks_in`` reads the per-unit ones back when they are
        wanted)."""
        if not _is_dask_frame(self.data):
            nets = self.compute()
            nets.write_into(output, form)
            return nets
        if form != "parquet":
            raise InputError(f"on a Dask cluster the workers write the tables as Parquet, not "
                             f"{form}")
        from liborvek.compute.dask.job import client_for, dask_job

        with self._bar() as bar:
            job = dask_job(cast("dd.DataFrame", self.data), self.plan, client_for(self.executor),
                           str(output.staging), bar.update)
        return Written(output.staging, {}, settings(job.plan, **job.counts), job.n_units)

    def _local(self, bar: tqdm[Any]) -> Networks:
        data = self.data
        assert isinstance(data, pd.DataFrame)
        if self.executor == "threads":
            with ThreadPoolExecutor(max_workers=available_cores()) as pool:
                return self._local_on(data, pool, bar)
        return self._local_on(data, self.executor, bar)

    def _local_on(self, data: pd.DataFrame, executor: Where, bar: tqdm[Any]) -> Networks:
        threads = executor if isinstance(executor, ThreadPoolExecutor) else None
        if threads is None or workers_of(threads) < 3:
            plan, snapshot = check_table(data, self.plan, executor=threads)
            arranged = arrange(snapshot, plan, threads)
        else:
            # The lines are put in order on the pool while the checks run here: the order
            # needs none of what the checks find, and the checks' error, if any, comes first.
            snapshot, refused = take(data, self.plan, threads)
            later = threads.submit(arrange, snapshot, self.plan, threads)
            try:
                plan = check_snapshot(snapshot, self.plan, refused, executor=threads)
            finally:
                arranged_or_error = later.exception() or later.result()
            if isinstance(arranged_or_error, BaseException):
                raise arranged_or_error
            arranged = arranged_or_error
        n_lines = arranged.n_lines
        # The units' keys and index need nothing of the totals: on a pool, one of its threads
        # makes them before it turns to the job's tasks.
        labels = partial(_unit_labels, snapshot, plan, arranged)
        labels_later = threads.submit(labels) if threads is not None else None
        totals, counts, pairs = _totals(snapshot, plan, arranged, n_lines, executor, bar.update)
        keys, kept, index = labels_later.result() if labels_later is not None else labels()
        return networks_of(
            plan, keys, kept, n_lines, counts, totals.sums,
            settings(plan, len(data), int(n_lines.sum()), pairs),
            LineTable(snapshot, plan, arranged), index)


def _unit_labels(snapshot: Snapshot, plan: Plan, arranged: Arrangement
                 ) -> tuple[pd.DataFrame, pd.DataFrame, pd.Index]:
    """Per unit, its keys and kept attributes (at its first response line), and the index of
    the per-unit tables."""
    keys = first_rows(snapshot, arranged, plan.units)
    return keys, first_rows(snapshot, arranged, plan.keep), unit_index(plan, keys)


def prepare(data: Data, *, executor: Where = None, progress: bool | None = None,
            **arguments: Any) -> Job:
    """Checks what needs no data (the arguments, the columns and their dtypes) and makes the
    plan; ``arguments`` are those of ``unit_networks`` that make the plan."""
    if not isinstance(data, pd.DataFrame) and not _is_dask_frame(data):
        raise InputTypeError(f"data must be a pandas or Dask DataFrame, got {type(data).__name__}")
    if executor is not None and executor != "threads" and not isinstance(executor, Executor) \
            and not _is_client(executor):
        raise InputTypeError(f"executor must be None, 'threads', a concurrent.futures.Executor "
                             f"or a dask.distributed.Client, got {executor!r}")
    flag(progress, "progress", allow_none=True)
    plan = make_plan(data.dtypes, index_name=data.index.name, **arguments)
    return Job(data, plan, executor, progress)


def _written(folder: Path, units: int) -> Written:
    """The summary of what a job wrote into ``folder``."""
    tables = {t.name: folder / t.file("parquet") for t in ALL_TABLES}
    settings_ = json.loads((folder / SETTINGS).read_text())
    settings_.pop(TABLE_SCHEMAS, None)  # how to read the tables back, not what made them
    return Written(folder, {name: path for name, path in tables.items() if path.exists()},
                   settings_, units)


# Lines of a batch, about, for the windows computed in Python and for processes: the progress
# bar moves once per batch, so a large job is cut into batches of this size. Each later batch
# hands back the sums per conversation of the units it shares with earlier ones, to be folded
# in: a few percent of its time, and memory in proportion to those units. (The time windows on
# this thread or on threads fold in place, a chunk at a time: compute/work.)
LINES_PER_BATCH = 2_000_000


def batch_count(n_lines: int, workers: int) -> int:
    """Batches for a job: at least one per worker, and one per LINES_PER_BATCH lines."""
    return max(workers, min(64 * workers, n_lines // LINES_PER_BATCH))


def _totals(snapshot: Snapshot, plan: Plan, arranged: Arrangement, n_lines: np.ndarray[Any, Any],
            executor: Where, done: Callable[[int], object]
            ) -> tuple[Totals, np.ndarray[Any, Any], int]:
    """Stages 2 and 3 of a checked pandas frame: the totals, code counts and the number of
    (unit, conversation) pairs. Time windows on this thread or on threads fold into the totals
    in place (``work``); the rest fold each batch's result as its turn comes."""
    if plan.time is not None and (executor is None or isinstance(executor, ThreadPoolExecutor)):
        totals, counts, pairs = local_totals(snapshot, plan, arranged, n_lines, executor, done,
                                             _carried_budget(snapshot, plan, arranged))
        return totals, counts, pairs
    if _is_client(executor):
        from liborvek.compute.dask.job import pandas_batches

        results = pandas_batches(snapshot, plan, arranged, executor,  # type: ignore[arg-type]
                                 done)
    else:
        results = batches_on(snapshot, plan, arranged, cast(Executor | None, executor), done)
    totals, pairs = Totals.empty(plan, arranged.n_units), 0
    for result in results:
        fold_result(totals, result)
        pairs += result.n_pairs
    return totals, code_counts(snapshot, plan, arranged), pairs


def _carried_budget(snapshot: Snapshot, plan: Plan, arranged: Arrangement) -> int:
    """The bytes of carried sums a job on threads may hold at once: half the memory of its
    snapshot and its result, so that the job holds about twice what it must hold anyway."""
    p = len(plan.codes)
    result = 8 * arranged.n_units * sum(t.width(p, plan.directed, plan.diagonal)
                                        for t in plan.tables)
    frame = int(snapshot.frame.memory_usage(index=False, deep=False).sum())
    return (snapshot.codes.nbytes + frame + result) // 2


def batches_on(snapshot: Snapshot, plan: Plan, arranged: Arrangement, executor: Executor | None,
               done: Callable[[int], object]) -> Iterator[Result]:
    """Stage 2 here (``executor`` None) or on an executor, at least one batch per worker: the
    results in batch order, each as soon as it and those before it are done, with at most
    two batches per worker submitted and not yet folded."""
    if isinstance(executor, ProcessPoolExecutor) and isinstance(plan.window, Decay):
        try:
            pickle.dumps(plan.window)
        except Exception as error:
            raise InputTypeError(
                f"the Decay fn {plan.window.fn!r} cannot be pickled, and a process executor "
                "sends it to its workers: define it at module level (not a lambda or a local "
                f"function), or use liborvek.HalfLife ({type(error).__name__}: {error})") from None
    here = executor is None or isinstance(executor, ThreadPoolExecutor)
    workers = workers_of(executor)
    # Threads share the snapshot; a process gets its batch's own rows.
    parts = batches(snapshot, plan, arranged, batch_count(len(snapshot), workers),
                    own_codes=not here)
    calls = [partial(compute_batch, batch, plan, locked(done) if here else None)
             for batch in parts]
    for batch, result in zip(parts, in_order(executor, calls, WINDOW_PER_WORKER * workers)):
        if not here:
            done(batch.n_lines)
        yield result


def settings(plan: Plan, lines: int, response_lines: int, unit_conversation_pairs: int
             ) -> dict[str, Any]:
    """What produced a result (the plan, and the table's line counts), as plain JSON-ready
    values."""
    return {
        "liborvek": __version__,
        "window": plan.window.describe(),
        "weight": plan.weight,
        "directed": plan.directed,
        "diagonal": plan.diagonal,
        "misses": plan.misses,
        "codes": list(plan.codes),
        "units": list(plan.units),
        "conversations": list(plan.conversations),
        "order": list(plan.order),
        "responses": plan.responses,
        "keep": list(plan.keep),
        "lines": lines,
        "response_lines": int(response_lines),
        "unit_conversation_pairs": int(unit_conversation_pairs),
    }
