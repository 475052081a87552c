"""The command line: ``liborvek DATA --units ... --conversations ...`` (or ``python -m
liborvek``). Reads a CSV or Parquet table, runs ``unit_networks`` and writes the tables,
``settings.json`` and one picture per unit into ``--out``."""

from __future__ import annotations

import argparse
import json
import logging
import os
import re
import sys
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from concurrent.futures import Executor, ProcessPoolExecutor
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from ._networks import Networks
from ._report import networks_report
from ._run import unit_networks
from ._layout import DIRECTED, UNDIRECTED
from ._plan import WEIGHTS
from ._windows import Decay, FactorWindow, HalfLife, Stanza, TimeWindow, Window

PROG = "liborvek"
SUMMARY_UNITS = 20  # units listed in the printed summary


class UsageError(Exception):
    """A request that cannot be run, explained in one line."""


def _columns(text: str) -> list[str]:
    return [name.strip() for name in text.split(",") if name.strip()]


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Unit networks of a coded table: one row per line, one numeric column per "
                    "code. Writes every table, settings.json and one picture per unit.",
        epilog="Example: liborvek examples/data/team_discussion.csv --units group,speaker "
               "--conversations group --time time --length 30")
    add = parser.add_argument
    add("data", type=Path, help="the table: a CSV file, or Parquet (.parquet, .pq)")
    add("--out", type=Path, default=Path("out"), help="output folder (default: out)")
    add("--format", choices=("csv", "parquet"), default="csv",
        help="format of the tables written (default: csv)")
    add("--codes", type=_columns,
        help="code columns, comma-separated, in this order (default: every numeric column that "
             "no other option names)")
    add("--units", type=_columns, required=True,
        help="column(s) naming a unit, comma-separated (required; no default)")
    add("--conversations", type=_columns, required=True,
        help="column(s) naming a conversation, the context of the windows (required; no default)")
    add("--window", choices=("stanza", "time", "factor", "decay"), default="time",
        help="the window: stanza (the last --lines lines), time (--length time units back), "
             "factor (weights and lengths per factor level), decay (every earlier line, "
             "weighted by --half-life) (default: time)")
    add("--time", help="time column of the time and factor windows (default: none; required "
                       "for them); text columns are read as datetimes, in seconds")
    add("--length", help="time and factor windows: earlier lines count while their time plus "
                         "this length is later than the line's; a number, or a duration such "
                         "as 30s for datetimes (default: none; required for time)")
    add("--ground-weight", type=float, default=None,
        help="time and factor windows: weight of every earlier line (default: 1)")
    add("--lines", type=int, default=None,
        help="stanza window: lines in the window, the line itself included (default: 4)")
    add("--forward", type=int, default=None,
        help="stanza window: later lines in the window, undirected only (default: 0)")
    add("--factors", type=_columns,
        help="factor window: factor columns, comma-separated (default: none; required for it)")
    add("--from-response", type=_columns, default=None,
        help="factor window: factors read from the response line instead of the ground line "
             "(default: none)")
    add("--factor-weights", default=None,
        help="factor window: ground weights as JSON (or a JSON file): a number, an object "
             "{level: weight} for one factor, or a list of [level, ..., weight] rows "
             "(default: --ground-weight for every combination)")
    add("--factor-windows", default=None,
        help="factor window: window lengths, in the form of --factor-weights (default: "
             "--length for every combination)")
    add("--default", default=None,
        help="factor window: WEIGHT,LENGTH for the combinations the JSON leaves out "
             "(default: none; every combination must then be given)")
    add("--half-life", type=float, default=None,
        help="decay window: a line this many lines back counts half, weight 0.5**(d/H) "
             "(default: 1)")
    add("--weight", choices=WEIGHTS, default="binary",
        help="how one line counts: binary clamps each line's values to 0/1 (default: binary)")
    add("--directed", action="store_true",
        help="directed networks, ground code -> response code (default: off, code pairs)")
    add("--diagonal", action="store_true",
        help="code pairs include the self-pairs A & A (default: off)")
    add("--misses", choices=("auto", "yes", "no"), default="auto",
        help="count missed co-occurrences: auto means yes for the time and factor windows, "
             "which alone have them (default: auto)")
    add("--order", type=_columns, default=None,
        help="column(s) ordering lines within a conversation (default: the time column; "
             "without one, the table's order)")
    add("--responses", default=None,
        help="boolean column: lines where it is false count for no unit but are still ground "
             "(default: none, every line counts)")
    add("--keep", type=_columns, default=[],
        help="unit attribute columns carried into units.csv, constant per unit (default: none)")
    add("--executor", choices=("none", "threads", "processes"), default="none",
        help="where conversations are computed: this thread, one thread per core, or one "
             "process per core; results are the same (default: none)")
    add("--scheduler", metavar="ADDRESS", default=None,
        help="run on the Dask cluster of this scheduler (e.g. tcp://10.0.0.5:8786); a Parquet "
             "file or folder is then read by the workers (needs the dask extra; default: none)")
    add("--workers", type=int, metavar="N", default=None,
        help="run on a local Dask cluster of N worker processes started for the job (needs the "
             "dask extra; default: none)")
    add("--progress", choices=("auto", "yes", "no"), default="auto",
        help="progress bar on stderr; auto shows it on a terminal for jobs longer than about "
             "two seconds (default: auto)")
    add("--no-plots", action="store_true", help="write no pictures (default: off)")
    add("--threshold", type=float, default=0.0,
        help="pictures: edges whose value is at most this are not drawn (default: 0)")
    add("--report", action="store_true",
        help="also write report.html, one file to open in a browser and share: the settings "
             "in words, every unit's picture on one edge scale, and the tables (default: off)")
    return parser


def _is_parquet(path: Path) -> bool:
    return path.suffix.lower() in (".parquet", ".pq") or path.is_dir()


def read_table(path: Path, cluster: bool = False) -> Any:
    """The table: a pandas frame, or on a cluster for Parquet a Dask frame that the workers
    read (a file, or a folder of files)."""
    if not path.is_file() and not (path.is_dir() and _is_parquet(path)):
        raise UsageError(f"no such file: {path}")
    try:
        if _is_parquet(path):
            if cluster:
                import dask.dataframe as dd

                return dd.read_parquet(path)
            return pd.read_parquet(path)
        return pd.read_csv(path)
    except (ValueError, OSError, UnicodeDecodeError) as error:
        raise UsageError(f"cannot read {path}: {error}") from None


@contextmanager
def dask_client(args: argparse.Namespace) -> Iterator[Any]:
    """The Client of --scheduler or --workers (None without them), closed after the job."""
    if args.scheduler is None and args.workers is None:
        yield None
        return
    if args.scheduler is not None and args.workers is not None:
        raise UsageError("give --scheduler or --workers, not both")
    if args.executor != "none":
        raise UsageError(f"--executor {args.executor} does not apply to a Dask cluster")
    if args.workers is not None and args.workers < 1:
        raise UsageError(f"--workers must be 1 or more, got {args.workers}")
    # Dask's own log lines (worker start-up, shuffles) would bury the job's; its errors stay.
    os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "error")
    logging.getLogger("distributed").setLevel(logging.ERROR)
    try:
        from ._dask import connect
    except ImportError:
        raise UsageError("--scheduler and --workers need Dask: pip install 'liborvek[dask]'") from None
    with connect(args.scheduler, args.workers) as client:
        yield client


def _json(text: str, option: str) -> Any:
    source = Path(text)
    if source.is_file():
        text = source.read_text()
    try:
        return json.loads(text)
    except json.JSONDecodeError as error:
        raise UsageError(f"{option}: not JSON nor a JSON file: {error}") from None


def _per_levels(value: Any, option: str) -> Any:
    """A number, {label: value} (one factor) or [[label, ..., value], ...] as a window value."""
    if isinstance(value, list):
        table = {}
        for row in value:
            if not isinstance(row, list) or len(row) < 2:
                raise UsageError(f"{option}: each row must be [level, ..., value], got {row!r}")
            *levels, item = row
            table[tuple(levels) if len(levels) > 1 else levels[0]] = item
        return table
    if isinstance(value, (dict, int, float, str)) and not isinstance(value, bool):
        return value
    raise UsageError(f"{option}: expected a number, an object or a list of rows, got {value!r}")


def _number(text: str) -> float | str:
    try:
        return float(text)
    except ValueError:
        return text  # a duration such as "30s"


def _refuse_others(args: argparse.Namespace) -> None:
    """Options of other windows are refused rather than ignored."""
    owned = {"time": ("time", "factor"), "length": ("time", "factor"),
             "ground_weight": ("time", "factor"), "lines": ("stanza",), "forward": ("stanza",),
             "factors": ("factor",), "from_response": ("factor",), "factor_weights": ("factor",),
             "factor_windows": ("factor",), "default": ("factor",), "half_life": ("decay",)}
    for name, windows in owned.items():
        if getattr(args, name) is not None and args.window not in windows:
            option = "--" + name.replace("_", "-")
            raise UsageError(f"{option} does not apply to --window {args.window} (it applies to "
                             f"{' and '.join(windows)})")


def make_window(args: argparse.Namespace) -> Window:
    _refuse_others(args)
    if args.window == "stanza":
        return Stanza(4 if args.lines is None else args.lines,
                      0 if args.forward is None else args.forward)
    if args.window == "decay":
        return Decay(HalfLife(1.0 if args.half_life is None else args.half_life))
    if args.time is None:
        raise UsageError(f"--window {args.window} needs --time")
    weight = 1.0 if args.ground_weight is None else args.ground_weight
    if args.window == "time":
        if args.length is None:
            raise UsageError("--window time needs --length")
        return TimeWindow(args.time, _number(args.length), weight)
    if not args.factors:
        raise UsageError("--window factor needs --factors")
    for one, table in (("--ground-weight", "--factor-weights"), ("--length", "--factor-windows")):
        if getattr(args, one[2:].replace("-", "_")) is not None and \
                getattr(args, table[2:].replace("-", "_")) is not None:
            raise UsageError(f"give {one} or {table}, not both")
    weights = (weight if args.factor_weights is None
               else _per_levels(_json(args.factor_weights, "--factor-weights"), "--factor-weights"))
    if args.factor_windows is not None:
        windows = _per_levels(_json(args.factor_windows, "--factor-windows"), "--factor-windows")
    elif args.length is not None:
        windows = _number(args.length)
    else:
        raise UsageError("--window factor needs --factor-windows or --length")
    default = None
    if args.default is not None:
        parts = args.default.split(",")
        if len(parts) != 2:
            raise UsageError(f"--default must be WEIGHT,LENGTH, got {args.default!r}")
        try:
            default = (float(parts[0]), _number(parts[1].strip()))
        except ValueError:
            raise UsageError(f"--default weight must be a number, got {parts[0]!r}") from None
    return FactorWindow(args.time, tuple(args.factors), weights, windows,
                        tuple(args.from_response or ()), default)


def _default_codes(data: Any, args: argparse.Namespace) -> list[str]:
    named = {*args.units, *args.conversations, *(args.order or ()), *(args.keep or ()),
             *(args.factors or ()), args.time, args.responses}
    return [str(c) for c in data.columns
            if c not in named and pd.api.types.is_numeric_dtype(data[c].dtype)
            and not pd.api.types.is_bool_dtype(data[c].dtype)]


def _file_name(unit: Any) -> str:
    parts = unit if isinstance(unit, tuple) else (unit,)
    return "_".join(re.sub(r"[^\w.-]+", "-", str(part)).strip("-") or "unnamed" for part in parts)


def _self_columns(labels: Sequence[str]) -> list[bool]:
    def is_self(label: str) -> bool:
        for separator in (UNDIRECTED, DIRECTED):
            if separator in label:
                first, second = label.split(separator)
                return first == second
        return False

    return [is_self(label) for label in labels]


def summary(nets: Networks, path: Path) -> str:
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
    edge = ~np.array(_self_columns(list(connections.columns)), dtype=bool)
    for k, (unit, values) in enumerate(connections.head(SUMMARY_UNITS).iterrows()):
        edges = values.to_numpy()[edge]
        names = connections.columns[edge]
        best = int(np.argmax(edges)) if edges.size else -1
        strongest = f"{names[best]} ({edges[best]:g})" if best >= 0 and edges[best] > 0 else "-"
        label = " / ".join(map(str, unit if isinstance(unit, tuple) else (unit,)))
        rows.append((label, str(nets.n_lines.iloc[k]), f"{values.sum():g}", strongest))
    widths = [max(len(row[k]) for row in rows) for k in range(4)]
    for k, row in enumerate(rows):
        cells = [row[0].ljust(widths[0]), row[1].rjust(widths[1]), row[2].rjust(widths[2]), row[3]]
        lines.append("  ".join(cells).rstrip())
        if k == 0:
            lines.append("  ".join("-" * w for w in widths))
    if len(connections) > SUMMARY_UNITS:
        lines.append(f"... and {len(connections) - SUMMARY_UNITS} more units")
    return "\n".join(lines)


def _read_times(data: Any, args: argparse.Namespace) -> None:
    """A time column read as text holds dates and times: parse it (ISO 8601)."""
    if args.window not in ("time", "factor") or args.time not in data.columns:
        return
    column = data[args.time]
    if pd.api.types.is_numeric_dtype(column.dtype) or \
            pd.api.types.is_datetime64_any_dtype(column.dtype):
        return
    try:
        if not isinstance(data, pd.DataFrame):  # a Dask frame: parsed by the workers
            import dask.dataframe as dd

            data[args.time] = dd.to_datetime(column, format="ISO8601")
            return
        data[args.time] = pd.to_datetime(column, format="ISO8601")
    except (ValueError, TypeError) as error:
        raise UsageError(f"time column {args.time!r} holds text that is not a date and time: "
                         f"{error}") from None


def run(args: argparse.Namespace) -> int:
    with dask_client(args) as client:
        return _run(args, client)


def _run(args: argparse.Namespace, client: Any) -> int:
    data = read_table(args.data, cluster=client is not None)
    window = make_window(args)
    _read_times(data, args)
    codes = args.codes or _default_codes(data, args)
    misses = {"auto": None, "yes": True, "no": False}[args.misses]
    progress = {"auto": None, "yes": True, "no": False}[args.progress]
    options: dict[str, Any] = dict(
        codes=codes, units=args.units, conversations=args.conversations, window=window,
        weight=args.weight, directed=args.directed, diagonal=args.diagonal, misses=misses,
        order=args.order, responses=args.responses, keep=args.keep, progress=progress)
    if client is not None:
        logging.basicConfig(format="%(message)s")  # the reshuffle, if any, on stderr
        logging.getLogger("liborvek").setLevel(logging.INFO)
        nets = unit_networks(data, executor=client, **options)
    elif args.executor == "processes":
        with ProcessPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
            nets = unit_networks(data, executor=pool, **options)
    else:
        executor: Executor | str | None = "threads" if args.executor == "threads" else None
        nets = unit_networks(data, executor=executor, **options)  # type: ignore[arg-type]

    out: Path = args.out
    written = nets.to_csv(out) if args.format == "csv" else nets.to_parquet(out)
    if not args.no_plots:
        plots = out / "plots"
        plots.mkdir(parents=True, exist_ok=True)
        # One scale for every picture, so that edge widths compare across units.
        edge = ~np.array(_self_columns(list(nets.connections.columns)), dtype=bool)
        values = nets.connections.to_numpy()[:, edge]
        scale = float(values.max()) if values.size and values.max() > 0 else None
        for unit in nets.connections.index:
            figure = nets.plot(unit, threshold=args.threshold, scale=scale)
            figure.savefig(plots / f"{_file_name(unit)}.png")
        written.append(plots)
    if args.report:
        written.append(networks_report(nets, out, written=written, threshold=args.threshold))
    print(summary(nets, args.data))
    print(f"\nwrote into {out.resolve()}:")
    for path in written:
        if path.is_dir():
            print(f"  {path.name}/  {len(nets.connections)} pictures, one per unit")
        else:
            print(f"  {path.name}")
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return run(args)
    except (UsageError, ValueError, TypeError, KeyError, OSError) as error:
        message = error.args[0] if isinstance(error, KeyError) and error.args else error
        print(f"{PROG}: error: {message}", file=sys.stderr)
        return 2
