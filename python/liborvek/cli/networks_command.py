"""The networks command (``liborvek DATA --units ... --conversations ...``): reads a table,
runs the job and writes the tables, ``settings.json``, one picture per unit and optionally
``report.html`` into one Output, replaced whole when every file is written or left as it was;
then prints what it computed and wrote."""

from __future__ import annotations

import argparse
import logging
import os
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ProcessPoolExecutor
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from liborvek._base.schema import ALL_TABLES, LINE_CONNECTIONS, SETTINGS
from liborvek._base.pairs import is_self_pair
from liborvek._base.text import text_table
from liborvek.cli.codes import find_codes
from liborvek.cli.input import (FILE_LINE, Source, in_file, is_parquet, parse_times, read_table,
                                with_file_lines)
from liborvek.cli.options import PROG, UsageError, output_refused
from liborvek.cli.pictures import (PICTURE_INDEX, check_picture_index, unit_pictures,
                                   write_pictures)
from liborvek.cli.window import check_options, make_window
from liborvek.compute.errors import TableError
from liborvek.compute.job import prepare
from liborvek.report.networks import edge_scale, networks_report
from liborvek.results.networks import Networks
from liborvek.results.written import Written
from liborvek.results.read import networks_in
from liborvek.results.write import PICTURES, REPORT, Output

SUMMARY_UNITS = 20  # units listed in the printed summary


@contextmanager
def dask_client(args: argparse.Namespace) -> Iterator[Any]:
    """The Client of --scheduler or --workers (None without them), closed after the job."""
    if not _on_cluster(args):
        yield None
        return
    # Dask's own log lines (worker start-up, shuffles) would bury the job's; its errors stay.
    os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "error")
    logging.getLogger("distributed").setLevel(logging.ERROR)
    try:
        from liborvek.compute.dask.job import connect
    except ImportError:
        raise UsageError("--scheduler and --workers need Dask: "
                         "pip install 'liborvek[dask]'") from None
    with ExitStack() as stack:
        try:
            client = stack.enter_context(connect(args.scheduler, args.workers))
        except OSError as error:  # no scheduler there, or it did not answer in time
            where = (f"--scheduler {args.scheduler!r}" if args.scheduler is not None
                     else f"--workers {args.workers}")
            raise UsageError(f"{where}: cannot start the job's cluster: {error}") from None
        yield client


def _on_cluster(args: argparse.Namespace) -> bool:
    if args.scheduler is None and args.workers is None:
        return False
    if args.scheduler is not None and args.workers is not None:
        raise UsageError("give --scheduler or --workers, not both")
    if args.executor != "none":
        raise UsageError(f"--executor {args.executor} does not apply to a Dask cluster")
    if args.workers is not None and args.workers < 1:
        raise UsageError(f"--workers must be 1 or more, got {args.workers}")
    return True


# ---------------------------------------------------------------------------------------------
# The table
# ---------------------------------------------------------------------------------------------


def _named(args: argparse.Namespace) -> set[str]:
    """Every column an option names."""
    return {*args.units, *args.conversations, *(args.order or ()), *(args.keep or ()),
            *(args.factors or ()), *((args.time,) if args.time else ()),
            *((args.responses,) if args.responses else ())}


def found_codes(data: pd.DataFrame, args: argparse.Namespace, source: Source) -> list[str]:
    """The code columns of a table when --codes names none, printed with what was left out."""
    codes = find_codes(data, _named(args), args.conversations, args.units, source)
    left_out = "; ".join(f"{name} ({why})" for name, why in codes.left_out)
    if not codes.chosen:
        raise UsageError("no column holds codes (numbers of 0 or more in every cell, named by "
                         "no other option); name them with --codes"
                         + (f"; left out: {left_out}" if left_out else ""))
    print(f"{PROG}: codes (no --codes given): {', '.join(codes.chosen)}")
    if left_out:
        print(f"{PROG}: not codes: {left_out}")
    return codes.chosen


def _keys(args: argparse.Namespace) -> list[str]:
    """The columns of ids and labels, which a CSV file gives as text (text_keys says how they
    are read). A time or order column among them is read as times are."""
    times = {args.time, *(args.order or ())}
    return [c for c in (*args.units, *args.conversations, *(args.keep or ()),
                        *(args.factors or ())) if c not in times]


def _is_text(column: Any) -> bool:
    dtype = column.dtype
    if isinstance(dtype, pd.CategoricalDtype) or not pd.api.types.is_string_dtype(dtype):
        return False
    if dtype == object and isinstance(column, pd.Series):  # text, or Python objects
        return pd.api.types.infer_dtype(column, skipna=True) in ("string", "empty")
    return True


def _read_times(data: Any, args: argparse.Namespace, source: Source) -> None:
    """A time or order column read as text holds dates and times: parse it (ISO 8601). An
    order column of text is never sorted as text, which puts 10:00 before 9:05: text that is
    no date and time is refused."""
    columns = [(column, "order") for column in args.order or () if column != args.time]
    if args.window in ("time", "factor") and args.time is not None:
        columns.insert(0, (args.time, "time"))
    for name, role in columns:
        if name not in data.columns:
            continue  # the job names the missing column
        column = data[name]
        dtype = column.dtype
        if pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_datetime64_any_dtype(dtype):
            continue
        if role == "order" and not _is_text(column):
            continue  # categories sort in their own order, durations and decimals as numbers
        if isinstance(data, pd.DataFrame):
            parse_times(data, name, source, role)
            continue
        import dask.dataframe as dd  # a Dask frame: parsed by the workers

        data[name] = dd.to_datetime(column, format="ISO8601")


# ---------------------------------------------------------------------------------------------
# The report
# ---------------------------------------------------------------------------------------------


def write_report(nets: Networks, output: Output, threshold: float, scale: float | None,
                 pictures: Sequence[Path] | None, lines: bool) -> None:
    """report.html beside the tables written: the pictures of plots/ (or, without them, the
    same pictures drawn for the report alone) and the tables, each with its file. Without
    ``lines`` the table of lines is not read (on a cluster it may not fit here): the report
    names its file."""
    files = {path.stem: path for path in output.staging.iterdir()
             if path.suffix in (".csv", ".parquet")}
    tables: dict[str, pd.DataFrame | None] = dict(nets.tables(lines=lines))
    if not lines and LINE_CONNECTIONS.name in files:
        tables[LINE_CONNECTIONS.name] = None
    shown = list(pictures) if pictures is not None else list(unit_pictures(nets, threshold,
                                                                            scale))
    networks_report(nets, output.staging, pictures=shown, tables=tables, files=files,
                    scale=scale, threshold=threshold, name=REPORT)


# ---------------------------------------------------------------------------------------------
# The summary
# ---------------------------------------------------------------------------------------------


def summary(nets: Networks, path: str) -> str:
    connections = nets.connections
    lines = [
        f"{PROG}: {nets.settings['lines']} lines, {len(connections)} units, {len(nets.codes)} "
        f"codes from {path}",
        f"window {nets.settings['window']['kind']}, weight {nets.weight}, "
        f"{'directed' if nets.directed else 'undirected'}; tables: "
        f"{', '.join(nets.tables_present())}",
        "",
    ]
    rows = [("unit", "lines", "total", "strongest connection")]
    edge = ~np.array([is_self_pair(label) for label in connections.columns], dtype=bool)
    for k, (unit, values) in enumerate(connections.head(SUMMARY_UNITS).iterrows()):
        edges = values.to_numpy()[edge]
        names = connections.columns[edge]
        best = int(np.argmax(edges)) if edges.size else -1
        strongest = f"{names[best]} ({edges[best]:g})" if best >= 0 and edges[best] > 0 else "-"
        label = " / ".join(map(str, unit if isinstance(unit, tuple) else (unit,)))
        rows.append((label, str(nets.n_lines.iloc[k]), f"{values.sum():g}", strongest))
    lines += text_table(rows, text_last=True)
    if len(connections) > SUMMARY_UNITS:
        lines.append(f"... and {len(connections) - SUMMARY_UNITS} more units")
    return "\n".join(lines)


def _written(folder: Path, names: Sequence[str], pictures: int | None) -> list[str]:
    """The printed list of what the job wrote, tables first."""
    order = {name: k for k, name in enumerate(
        [t.name for t in ALL_TABLES] + [Path(SETTINGS).stem, PICTURES, Path(REPORT).stem])}
    listed = []
    for name in sorted(names, key=lambda n: (order.get(n.split(".")[0], len(order)), n)):
        path = folder / name
        if name == PICTURES:
            listed.append(f"  {name}/  {pictures} picture{'s' if pictures != 1 else ''}, one per "
                          f"unit, and {PICTURE_INDEX} (unit -> file)")
        elif path.is_dir():
            listed.append(f"  {name}/  (Parquet parts)")
        else:
            listed.append(f"  {name}")
    return listed


# ---------------------------------------------------------------------------------------------
# The job
# ---------------------------------------------------------------------------------------------


def _output(args: argparse.Namespace) -> Output:
    """The output folder, checked before anything is read or computed."""
    try:
        return Output(args.out, overwrite=args.overwrite, inputs=[args.data])
    except OSError as error:
        raise output_refused(args.out, error) from None


def _form(args: argparse.Namespace, workers_read: bool) -> str:
    if not workers_read:
        return str(args.format or "csv")
    if args.format == "csv":
        raise UsageError("--format csv: on a Dask cluster the workers read the Parquet input and "
                         "write the tables themselves, as folders of Parquet parts; leave out "
                         "--format or pass --format parquet")
    return "parquet"


def networks_command(args: argparse.Namespace) -> int:
    """The networks command of parsed options: its exit status."""
    weight = check_options(args)
    if not args.no_plots:
        check_picture_index(args.units)
    if not is_parquet(Path(args.data)) and FILE_LINE in {*args.units, *args.conversations}:
        raise UsageError(f"--units or --conversations names a column {FILE_LINE!r}, the name "
                         "of the column of line_connections that holds each line's line in "
                         "the CSV file; rename that column")
    cluster = _on_cluster(args)
    workers_read = cluster and is_parquet(Path(args.data))
    form = _form(args, workers_read)
    if workers_read and not args.codes:
        raise UsageError("--codes: on a Dask cluster the workers read the Parquet input, so its "
                         "code columns cannot be found here; name them with --codes")
    output = _output(args)
    with dask_client(args) as client:
        return _job(args, client, weight, form, output)


@dataclass
class JobInput:
    """What a networks job computes from: the table as the command line reads it, where it
    came from, and ``unit_networks``' arguments of the options."""

    data: Any
    source: Source
    options: dict[str, Any]


def job_input(args: argparse.Namespace, weight: str, cluster: bool = False,
              read: Callable[..., tuple[Any, Source]] = read_table) -> JobInput:
    """The table of the options read (ids as text, times parsed), its codes found when
    --codes names none (printed), and the job's arguments: what the networks command and the
    app compute from alike. ``read`` reads the table as read_table does (the app's reuses the
    table it read on upload)."""
    data, source = read(args.data, cluster=cluster, keys=_keys(args))
    window = make_window(args, data.dtypes)
    _read_times(data, args, source)
    codes = args.codes or found_codes(data, args, source)
    options: dict[str, Any] = dict(
        codes=codes, units=args.units, conversations=args.conversations, window=window,
        weight=weight, directed=args.directed, diagonal=args.diagonal,
        misses={"auto": None, "yes": True, "no": False}[args.misses], order=args.order,
        responses=args.responses, keep=args.keep)
    return JobInput(data, source, options)


def _job(args: argparse.Namespace, client: Any, weight: str, form: str, output: Output) -> int:
    given = job_input(args, weight, cluster=client is not None)
    data, source, options = given.data, given.source, given.options
    workers_read = not isinstance(data, pd.DataFrame)
    progress = {"auto": None, "yes": True, "no": False}[args.progress]
    with ExitStack() as stack:
        executor: Any = None
        if client is not None:
            logging.basicConfig(format="%(message)s")  # the reshuffle, if any, on stderr
            logging.getLogger("liborvek").setLevel(logging.INFO)
            executor = client
        elif args.executor == "processes":
            executor = stack.enter_context(ProcessPoolExecutor(max_workers=os.cpu_count() or 1))
        elif args.executor == "threads":
            executor = "threads"
        job = prepare(data, executor=executor, progress=progress, **options)
        try:
            with output:
                nets: Networks | Written
                try:
                    if source.text is not None:  # a CSV file: its lines in the table of lines
                        nets = with_file_lines(job.compute(), data, source)
                        nets.write_into(output, form)
                    else:
                        nets = job.write(output, form)
                except TableError as error:
                    raise UsageError(in_file(error, data, source)) from None
                if isinstance(nets, Written):  # written by a cluster's workers: read back
                    nets = networks_in(output.staging, nets.settings)
                scale = edge_scale(nets)  # one scale, so that edge widths compare across units
                pictures = None
                if not args.no_plots:
                    plots = output.path(PICTURES)
                    pictures = [plots / name for name in
                                write_pictures(nets, plots, args.threshold, scale)]
                if args.report:
                    write_report(nets, output, args.threshold, scale, pictures,
                                 lines=not workers_read)
                names = [p.name for p in output.staging.iterdir()] + [SETTINGS]
                folder = output.commit(nets.settings)
        except OSError as error:
            raise output_refused(args.out, error, writing=True) from None
    print(summary(nets, args.data))
    print(f"\nwrote into {folder.resolve()}:")
    print("\n".join(_written(folder, names, None if pictures is None else len(pictures))))
    return 0
