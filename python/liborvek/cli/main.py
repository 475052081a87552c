"""The command line (or ``python -m liborvek``), two commands:

* ``liborvek DATA --units ... --conversations ...``: reads a CSV or Parquet table, runs the job
  and writes the tables, ``settings.json``, one picture per unit and optionally
  ``report.html`` into ``--out``;
* ``liborvek compare RESULTS --by COLUMN ...``: reads a results folder back, projects the
  units, compares two groups and writes the tables, pictures, settings and ``report.html``.

Each writes through one Output: the folder is replaced whole when every file is written, or
left as it was. A first argument ``compare`` selects the second command (a table of that name
is given as ``./compare``)."""

from __future__ import annotations

import argparse
import contextlib
import hashlib
import io
import json
import logging
import math
import os
import re
import sys
import unicodedata
from collections.abc import Iterator, Sequence
from contextlib import ExitStack, contextmanager
from functools import partial
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path
from typing import Any, NoReturn

import numpy as np
import pandas as pd

from liborvek.cli.compare_command import Request, read_results
from liborvek.cli.compare_command import run as run_comparison
from liborvek.cli.compare_command import summary as comparison_summary
from liborvek.cli.input import (FILE_LINE, Source, find_codes, in_file, is_parquet, parse_times,
                                read_table, with_file_lines)
from liborvek._base.cells import write_csv
from liborvek._base.html import page_picture
from liborvek._base.keys import plain
from liborvek._base.layout import ALL_TABLES, LINE_CONNECTIONS, SETTINGS
from liborvek.results.networks import Networks, Written
from liborvek.results.read import networks_in
from liborvek.compute.errors import TableError
from liborvek.compute.plan import WEIGHTS
from liborvek.report.networks import edge_scale, networks_report
from liborvek._base.pairs import is_self_pair
from liborvek._base.text import file_part, truncated
from liborvek.compute.run import prepare
from liborvek._base.windows import Decay, FactorWindow, HalfLife, Stanza, TimeWindow, Window
from liborvek.results.write import COMPARISON, PICTURES, REPORT, Output

PROG = "liborvek"
COMPARE = "compare"  # the first argument that selects the compare command
SUMMARY_UNITS = 20  # units listed in the printed summary
PICTURE_INDEX = "index.csv"  # in the pictures' folder: unit keys -> picture file
PICTURE_FILE = "file"  # the column of the index that names each unit's picture
ADVICE = "pass --weight product (or sqrt, log1p) to weigh lines by it"


# The package's names of the settings, as the options that give them: a message of the
# package says what to change in the words of the command line.
OPTION_TERMS = (
    ("give default=(ground_weight, window)", "give --default WEIGHT,LENGTH"),
    ("FactorWindow default ground_weight", "--default weight"),
    ("FactorWindow default window", "--default length"),
    ("FactorWindow ground_weight", "--factor-weights"),
    ("FactorWindow window", "--factor-windows"),
    ("FactorWindow from_response", "--from-response"),
    ("TimeWindow ground_weight", "--ground-weight"),
    ("TimeWindow window", "--length"),
    ("HalfLife half_life", "--half-life"),
    ("Stanza lines", "--lines"),
    ("Stanza forward", "--forward"),
    ("weight='product' (or 'sqrt', 'log1p')", "--weight product (or sqrt, log1p)"),
    ("(overwrite=True, --overwrite)", "(--overwrite)"),
    ("with groups=(a, b)", "with --groups A,B"),
    ("n_dims", "--dims"),
    ("permutations='exact'", "--permutations exact"),
    ("(permutations=10000)", "(--permutations 10000)"),
)


def in_option_terms(message: str) -> str:
    for term, option in OPTION_TERMS:
        message = message.replace(term, option)
    return message


class UsageError(Exception):
    """A request that cannot be run, explained in one line."""


def _columns(text: str) -> list[str]:
    return [name.strip() for name in text.split(",") if name.strip()]


class Parser(argparse.ArgumentParser):
    """argparse, its mistakes in one line as every other mistake of the command line."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{PROG}: error: {message} ({self.prog} --help lists the options)\n")


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(
        prog=PROG,
        description="Unit networks of a coded table: one row per line, one numeric column per "
                    "code. Writes every table, settings.json and one picture per unit into a "
                    "folder, replaced whole when the job has written everything. The second "
                    "command, liborvek compare RESULTS --by COLUMN, compares two groups of "
                    "units of such a folder (liborvek compare --help lists its options; a table "
                    "named compare is given as ./compare).",
        epilog="Example: liborvek examples/data/team_discussion.csv --units group,speaker "
               "--conversations group --time time --length 30")
    add = parser.add_argument
    add("data", type=Path, help="the table: a CSV file (comma-separated), a Parquet file, or a "
                                "folder of Parquet files")
    add("--out", type=Path, default=Path("out"),
        help="output folder: a new or empty folder, or one an earlier job wrote, which is "
             "replaced whole (default: out)")
    add("--overwrite", action="store_true",
        help="write into an output folder that holds other files too, replacing only the files "
             "a job writes; the folder holding the input is refused all the same (default: off)")
    add("--format", choices=("csv", "parquet"), default=None,
        help="format of the tables written (default: csv; on a Dask cluster reading a Parquet "
             "input, parquet: the workers write the tables themselves, as folders of Parquet "
             "parts, and csv is refused there)")
    add("--codes", type=_columns,
        help="code columns, comma-separated, in this order (default: the columns whose every "
             "cell is a number of 0 or more and that no other option names, but for line "
             "numbers, times, ids and attributes of conversations or units; the codes found "
             "are printed; needed on a Dask cluster reading a Parquet input)")
    add("--units", type=_columns, required=True,
        help="column(s) naming a unit, comma-separated (required; no default)")
    add("--conversations", type=_columns, required=True,
        help="column(s) naming a conversation, the context of the windows (required; no default)")
    add("--window", choices=("stanza", "time", "factor", "decay"), default="time",
        help="the window: stanza (the last --lines lines), time (--length time units back), "
             "factor (weights and lengths per factor level), decay (every earlier line, "
             "weighted by --half-life; needs --weight product, sqrt or log1p) (default: time)")
    add("--time", help="time column of the time and factor windows (default: none; required "
                       "for them); text is read as ISO 8601 dates and times, in seconds (times "
                       "in several time zones as UTC)")
    add("--length", help="time and factor windows: earlier lines count while their time plus "
                         "this length is later than the line's; a number, or a duration such "
                         "as 30s for datetimes (default: none; required for time)")
    add("--ground-weight", type=float, default=None,
        help="time and factor windows: weight of every earlier line; other values than 0 and 1 "
             "need --weight product, sqrt or log1p (default: 1)")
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
        help="factor window: ground weights as JSON text or the name of a JSON file: a number, "
             "an object {level: weight} for one factor (keys are matched to the factor's "
             "levels by their text), or a list of [level, ..., weight] rows (default: "
             "--ground-weight for every combination)")
    add("--factor-windows", default=None,
        help="factor window: window lengths, in the form of --factor-weights (default: "
             "--length for every combination)")
    add("--default", default=None,
        help="factor window: WEIGHT,LENGTH for the combinations the JSON leaves out "
             "(default: none; every combination must then be given)")
    add("--half-life", type=float, default=None,
        help="decay window: a line this many lines back counts half, weight 0.5**(d/H) "
             "(default: 1)")
    add("--weight", choices=WEIGHTS, default=None,
        help="how one line counts: binary clamps each line's values to 0/1, so that only "
             "ground weights of 0 and 1 mean anything; product, sqrt and log1p weigh lines by "
             "their values and weights (default: binary; --window decay needs another)")
    add("--directed", action="store_true",
        help="directed networks, ground code -> response code (default: off, code pairs)")
    add("--diagonal", action="store_true",
        help="code pairs include the self-pairs A & A (default: off)")
    add("--misses", choices=("auto", "yes", "no"), default="auto",
        help="count missed co-occurrences: auto means yes for the time and factor windows, "
             "which alone have them (default: auto)")
    add("--order", type=_columns, default=None,
        help="column(s) ordering lines within a conversation; text is read as ISO 8601 dates "
             "and times, never sorted as text (default: the time column; without one, the "
             "table's order)")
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
             "file or folder is then read by the workers, which write the tables into --out, "
             "a folder they must reach (needs the dask extra; default: none)")
    add("--workers", type=int, metavar="N", default=None,
        help="run on a local Dask cluster of N worker processes started for the job (needs the "
             "dask extra; default: none)")
    add("--progress", choices=("auto", "yes", "no"), default="auto",
        help="progress bar on stderr; auto shows it on a terminal for jobs longer than about "
             "two seconds (default: auto)")
    add("--no-plots", action="store_true",
        help="write no pictures (default: off: plots/ holds one picture per unit and "
             "index.csv, which names each unit's file)")
    add("--threshold", type=float, default=0.0,
        help="pictures: edges whose value is at most this are not drawn (default: 0)")
    add("--report", action="store_true",
        help="also write report.html, one file to open in a browser and share: the settings "
             "in words, every unit's picture on one edge scale, and the tables (default: off)")
    return parser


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
        raise UsageError("--scheduler and --workers need Dask: pip install 'liborvek[dask]'") from None
    with connect(args.scheduler, args.workers) as client:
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
# The window
# ---------------------------------------------------------------------------------------------


def _json(text: str, option: str) -> Any:
    """JSON text, or the name of a file holding it. Text that starts as JSON does (an object,
    a list, a number) is never taken for a file name, however long."""
    stripped = text.strip()
    try:
        return json.loads(stripped)
    except json.JSONDecodeError as error:
        if stripped[:1] in ("{", "[", '"', "-") or stripped[:1].isdigit():
            raise UsageError(f"{option}: not valid JSON: {error.msg} at character "
                             f"{error.pos + 1}") from None
    try:
        content = Path(text).read_text()
    except FileNotFoundError:
        raise UsageError(f"{option}: {text!r} is neither JSON nor the name of a file") from None
    except OSError as error:
        raise UsageError(f"{option}: cannot read the file {text!r}: "
                         f"{error.strerror or error}") from None
    try:
        return json.loads(content)
    except json.JSONDecodeError as error:
        raise UsageError(f"{option}: the file {text} holds no valid JSON: {error.msg} at line "
                         f"{error.lineno}") from None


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


def _level(label: Any, factor: str, dtype: Any, option: str) -> Any:
    """A level as JSON wrote it, as the factor column holds it: the keys of a JSON object are
    always text, so "1" stands for the level 1 of a column of integers."""
    if not isinstance(label, str):
        return label
    if isinstance(dtype, pd.CategoricalDtype):
        if dtype.categories is None:
            return label  # categories unknown here (a Dask frame): matched as they are
        dtype = dtype.categories.dtype
    text = label.strip()
    what = None
    if pd.api.types.is_bool_dtype(dtype):
        if text.lower() in ("true", "false"):
            return text.lower() == "true"
        what = "true or false"
    elif pd.api.types.is_integer_dtype(dtype):
        if re.fullmatch(r"[+-]?\d+", text):
            return int(text)
        try:
            number = float(text)
        except ValueError:
            number = math.nan
        if number.is_integer():
            return int(number)
        what = "whole numbers"
    elif pd.api.types.is_float_dtype(dtype):
        try:
            return float(text)
        except ValueError:
            what = "numbers"
    if what is None:
        return label
    raise UsageError(f"{option}: factor {factor!r} holds {what}, but the level {label!r} is "
                     "not one; write levels as the column holds them (in the list form "
                     "[[level, ..., value], ...] levels can be JSON numbers)")


def _levels_typed(value: Any, factors: Sequence[str], dtypes: pd.Series, option: str) -> Any:
    """``value`` with each level converted to what its factor column holds."""
    if not isinstance(value, dict):
        return value
    typed = {}
    for key, item in value.items():
        if isinstance(key, tuple):
            if len(key) != len(factors):
                raise UsageError(f"{option}: the row for {list(key)!r} names {len(key)} levels, "
                                 f"but there are {len(factors)} factors")
            key = tuple(_level(k, f, dtypes.get(f), option) for k, f in zip(key, factors))
        elif len(factors) != 1:
            raise UsageError(f"{option}: an object {{level: value}} is for one factor; for the "
                             f"{len(factors)} factors give a list of [level, ..., value] rows")
        else:
            key = _level(key, factors[0], dtypes.get(factors[0]), option)
        typed[key] = item
    return typed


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


def _default(args: argparse.Namespace) -> tuple[float, float | str] | None:
    if args.default is None:
        return None
    parts = args.default.split(",")
    if len(parts) != 2:
        raise UsageError(f"--default must be WEIGHT,LENGTH, got {args.default!r}")
    try:
        return float(parts[0]), _number(parts[1].strip())
    except ValueError:
        raise UsageError(f"--default weight must be a number, got {parts[0]!r}") from None


def check_options(args: argparse.Namespace) -> str:
    """Checks the window's options, before any data is read; returns the weight.

    Under --weight binary a line counts a pair once whatever its weight, so a ground weight
    other than 0 or 1, or a decay, would change nothing without a word: refused, saying how to
    weigh lines instead. --window decay is refused without another weight rather than given
    one: product, sqrt and log1p give different numbers, and which one is the researcher's
    choice."""
    _refuse_others(args)
    if args.window in ("time", "factor") and args.time is None:
        raise UsageError(f"--window {args.window} needs --time")
    if args.window == "time" and args.length is None:
        raise UsageError("--window time needs --length")
    if args.window == "factor":
        if not args.factors:
            raise UsageError("--window factor needs --factors")
        for one, table in (("--ground-weight", "--factor-weights"),
                           ("--length", "--factor-windows")):
            if getattr(args, one[2:].replace("-", "_")) is not None and \
                    getattr(args, table[2:].replace("-", "_")) is not None:
                raise UsageError(f"give {one} or {table}, not both")
        if args.factor_windows is None and args.length is None:
            raise UsageError("--window factor needs --factor-windows or --length")
    for option in ("factor_weights", "factor_windows"):  # JSON mistakes before the data is read
        if getattr(args, option) is not None:
            name = "--" + option.replace("_", "-")
            _per_levels(_json(getattr(args, option), name), name)
    default = _default(args)
    weight: str = args.weight or "binary"
    if weight != "binary":
        return weight
    binary = "--weight binary" + ("" if args.weight else " (the default)")
    once = f"{binary} counts a pair once per line whatever its weight"
    if args.window == "decay":
        raise UsageError(f"--window decay weighs each earlier line by 0.5**(d/H), but {once}, "
                         "so the decay would change nothing; pass --weight product (or sqrt, "
                         "log1p)")
    weights: list[tuple[str, Any]] = []
    if args.ground_weight is not None:
        weights.append((f"--ground-weight {args.ground_weight:g}", args.ground_weight))
    if args.factor_weights is not None:
        given = _per_levels(_json(args.factor_weights, "--factor-weights"), "--factor-weights")
        if isinstance(given, dict):
            weights.extend((f"--factor-weights gives {_shown(k)} the weight {_shown(v)}", v)
                           for k, v in given.items())
        else:
            weights.append((f"--factor-weights {_shown(given)}", given))
    if default is not None:
        weights.append((f"--default weight {default[0]:g}", default[0]))
    for said, value in weights:
        if isinstance(value, (int, float)) and not isinstance(value, bool) and value not in (0, 1):
            raise UsageError(f"{said}, but {once}, so only weights of 0 or 1 change a network; "
                             f"{ADVICE}")
    return weight


def _shown(value: Any) -> str:
    if isinstance(value, tuple):
        return "(" + ", ".join(map(_shown, value)) + ")"
    return f"{value:g}" if isinstance(value, float) else repr(value)


def make_window(args: argparse.Namespace, dtypes: pd.Series) -> Window:
    """The window of the options (checked by check_options), its factor levels read as the
    table's columns hold them."""
    if args.window == "stanza":
        return Stanza(4 if args.lines is None else args.lines,
                      0 if args.forward is None else args.forward)
    if args.window == "decay":
        return Decay(HalfLife(1.0 if args.half_life is None else args.half_life))
    weight = 1.0 if args.ground_weight is None else args.ground_weight
    if args.window == "time":
        return TimeWindow(args.time, _number(args.length), weight)
    factors = tuple(args.factors)

    def per_levels(text: str, option: str) -> Any:
        return _levels_typed(_per_levels(_json(text, option), option), factors, dtypes, option)

    weights = weight if args.factor_weights is None else per_levels(args.factor_weights,
                                                                    "--factor-weights")
    windows = (per_levels(args.factor_windows, "--factor-windows")
               if args.factor_windows is not None else _number(args.length))
    return FactorWindow(args.time, factors, weights, windows, tuple(args.from_response or ()),
                        _default(args))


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
# Pictures
# ---------------------------------------------------------------------------------------------


# The readable part of a picture's name, in bytes of UTF-8: with a hash, a number and ".png" a
# name stays far below the 255 bytes file systems allow, and a path below Windows' 260.
NAME_BYTES = 60
_RESERVED = {"con", "prn", "aux", "nul", *(f"com{k}" for k in range(10)),
             *(f"lpt{k}" for k in range(10))}  # names Windows gives to devices


def picture_names(units: pd.Index) -> list[str]:
    """One file name per unit, unique even where a file system ignores case or Unicode form.

    A name is the unit's key values joined by "_", with any run of characters other than
    letters, digits, "." "-" "_" as "-", cut to NAME_BYTES. Names that would be the same for
    two units end in a hash of the unit's values, except the one that spells its unit exactly
    (so "a-b" keeps a-b.png beside "a b"'s a-b-<hash>.png); so does a name Windows keeps for a
    device (CON, NUL, ...). Decided for every unit before any picture is written."""
    texts = [[unicodedata.normalize("NFC", str(plain(part)))
              for part in (unit if isinstance(unit, tuple) else (unit,))] for unit in units]
    bases, exact = [], []
    for parts in texts:
        cleaned = [file_part(part) for part in parts]
        base = "_".join(part or "unit" for part in cleaned)
        short = truncated(base, NAME_BYTES) or "unit"
        bases.append(short)
        exact.append(all(cleaned) and cleaned == parts and short == base
                     and short.split(".")[0].lower() not in _RESERVED)
    shared: dict[str, list[int]] = {}
    for k, base in enumerate(bases):
        shared.setdefault(base.casefold(), []).append(k)
    names = list(bases)
    for members in shared.values():
        keepers = [k for k in members if exact[k]]
        for k in members:
            if len(members) > 1 and keepers != [k] or bases[k].split(".")[0].lower() in _RESERVED:
                digest = hashlib.sha1("\x1f".join(texts[k]).encode("utf-8")).hexdigest()[:8]
                names[k] = f"{bases[k]}-{digest}"
    # Units whose values read the same (1 and "1") share a hash too: numbered in unit order.
    taken: set[str] = set()
    for k, name in enumerate(names):
        number, unique = 1, name
        while unique.casefold() in taken:
            number += 1
            unique = f"{name}-{number}"
        taken.add(unique.casefold())
        names[k] = unique
    return [f"{name}.png" for name in names]


def _check_picture_index(units: Sequence[str]) -> None:
    """The index of pictures holds the unit key columns beside the column of files: a key of
    that name would be written as a second column of the same name."""
    if PICTURE_FILE in units:
        raise UsageError(
            f"--units names a column {PICTURE_FILE!r}, the name of the column of plots/"
            f"{PICTURE_INDEX} that names each unit's picture; rename that column, or pass "
            "--no-plots")


def unit_pictures(nets: Networks, threshold: float, scale: float | None) -> Iterator[bytes]:
    """Each unit's picture as PNG, in unit order, all on the edge scale ``scale``: drawn once,
    for its file and for the report alike, at the size a report shows."""
    for unit in nets.connections.index:
        yield page_picture(partial(nets.plot, unit, threshold=threshold, scale=scale))


def write_pictures(nets: Networks, folder: Path, threshold: float, scale: float | None
                   ) -> list[str]:
    """One picture per unit on one edge scale, and the index of unit keys -> file; returns the
    file names, in unit order."""
    units = nets.connections.index
    names = picture_names(units)
    folder.mkdir()
    for picture, name in zip(unit_pictures(nets, threshold, scale), names):
        (folder / name).write_bytes(picture)
    index = units.to_frame(index=False)
    index.columns = [str(n) if n is not None else "unit" for n in units.names]
    _check_picture_index(list(index.columns))
    index[PICTURE_FILE] = names
    write_csv(index, folder / PICTURE_INDEX, index=False)
    return names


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
    edge = ~np.array([is_self_pair(label) for label in connections.columns], dtype=bool)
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
        raise UsageError(f"output folder {str(args.out)!r} cannot be used: "
                         f"{error.strerror or error}") from None


def _form(args: argparse.Namespace, workers_read: bool) -> str:
    if not workers_read:
        return str(args.format or "csv")
    if args.format == "csv":
        raise UsageError("--format csv: on a Dask cluster the workers read the Parquet input and "
                         "write the tables themselves, as folders of Parquet parts; leave out "
                         "--format or pass --format parquet")
    return "parquet"


def run(args: argparse.Namespace) -> int:
    weight = check_options(args)
    if not args.no_plots:
        _check_picture_index(args.units)
    if not is_parquet(args.data) and FILE_LINE in {*args.units, *args.conversations}:
        raise UsageError(f"--units or --conversations names a column {FILE_LINE!r}, the name "
                         "of the column of line_connections that holds each line's line in "
                         "the CSV file; rename that column")
    cluster = _on_cluster(args)
    workers_read = cluster and is_parquet(args.data)
    form = _form(args, workers_read)
    if workers_read and not args.codes:
        raise UsageError("--codes: on a Dask cluster the workers read the Parquet input, so its "
                         "code columns cannot be found here; name them with --codes")
    output = _output(args)
    with dask_client(args) as client:
        return _run(args, client, weight, form, output)


def _run(args: argparse.Namespace, client: Any, weight: str, form: str, output: Output) -> int:
    data, source = read_table(args.data, cluster=client is not None, keys=_keys(args))
    workers_read = not isinstance(data, pd.DataFrame)
    window = make_window(args, data.dtypes)
    _read_times(data, args, source)
    codes = args.codes or found_codes(data, args, source)
    options: dict[str, Any] = dict(
        codes=codes, units=args.units, conversations=args.conversations, window=window,
        weight=weight, directed=args.directed, diagonal=args.diagonal,
        misses={"auto": None, "yes": True, "no": False}[args.misses], order=args.order,
        responses=args.responses, keep=args.keep)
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
                    if source.is_csv:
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
            where = f" ({error.filename})" if error.filename else ""
            raise UsageError(f"output folder {str(args.out)!r} cannot be written: "
                             f"{error.strerror or error}{where}") from None
    print(summary(nets, args.data))
    print(f"\nwrote into {folder.resolve()}:")
    print("\n".join(_written(folder, names, None if pictures is None else len(pictures))))
    return 0


# ---------------------------------------------------------------------------------------------
# The compare command
# ---------------------------------------------------------------------------------------------


def _groups(text: str) -> tuple[str, str]:
    values = [part.strip() for part in text.split(",")]
    if len(values) != 2 or not all(values):
        raise argparse.ArgumentTypeError(f"expected two values of --by separated by a comma, "
                                         f"got {text!r}")
    if values[0] == values[1]:
        raise argparse.ArgumentTypeError(f"the two groups are the same value, {values[0]!r}")
    return values[0], values[1]


def _permutations(text: str) -> int | str:
    if text.strip().lower() == "exact":
        return "exact"
    try:
        count = int(text)
    except ValueError:
        count = 0
    if count < 1:
        raise argparse.ArgumentTypeError(f"expected exact or a whole number of 1 or more, got "
                                         f"{text!r}")
    return count


def _whole(least: int, why: str = "") -> Any:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = least - 1
        if value < least:
            raise argparse.ArgumentTypeError(f"expected a whole number of {least} or more{why}, "
                                             f"got {text!r}")
        return value
    return parse


def build_compare_parser() -> argparse.ArgumentParser:
    parser = Parser(
        prog=f"{PROG} {COMPARE}",
        description="Compares two groups of units of a results folder: projects the units' "
                    "normalised connections (dim1 from one group's mean to the other's, then "
                    "the largest variance left), tests the groups on each dimension (Welch's "
                    "t, Cohen's d, Mann-Whitney U, and a permutation test that refits dim1 on "
                    "every split) and writes the points, loadings, tests and means tables, "
                    "points.png, comparison.png, settings.json and report.html into a folder, "
                    "replaced whole when everything is written.",
        epilog="Example: liborvek compare out --by condition --groups scripted,open "
               "--cluster group")
    add = parser.add_argument
    add("results", type=Path, metavar="RESULTS",
        help="a results folder: the --out of a networks job, or a folder written by out=, "
             "to_csv or to_parquet")
    add("--by", required=True, metavar="COLUMN",
        help="the unit key column or unit attribute (a --keep column of the networks job) "
             "whose groups are compared (required; no default)")
    add("--groups", type=_groups, metavar="A,B", default=None,
        help="the two groups, values of --by: dim1 points from B's mean to A's and the "
             "differences are A - B; units in neither group are projected but not compared "
             "(default: the two values of --by in sorted order, when it has two)")
    add("--cluster", metavar="COLUMN", default=None,
        help="unit key column or attribute whose values are permuted whole, such as the group "
             "speakers talked in, so that units that are not independent stay together; each "
             "cluster must lie in one group (default: none, units permuted one by one)")
    add("--permutations", type=_permutations, metavar="N|exact", default=None,
        help="the permutation test: exact enumerates every split of the units (or clusters) "
             "into groups of the observed sizes, N draws N splits (default: exact when there "
             "are at most 10000 splits, else 10000 drawn)")
    add("--seed", type=_whole(0), metavar="N", default=0,
        help="seed of the drawn permutations (default: 0)")
    add("--normalize", choices=("length", "lines", "none"), default="length",
        help="each unit's vector divided by its Euclidean length, by its number of lines, or "
             "left raw, before the vectors are centred (default: length)")
    add("--dims", type=_whole(2, ", as the points picture needs two"), metavar="K", default=2,
        help="dimensions: dim1 between the groups, then the K - 1 of the largest variance "
             "left (default: 2)")
    add("--out", type=Path, default=None,
        help="output folder: a new or empty folder, or one an earlier job wrote, which is "
             "replaced whole; never inside RESULTS (default: beside RESULTS, named "
             "RESULTS-by-COLUMN, and -A-vs-B after it with --groups)")
    add("--format", choices=("csv", "parquet"), default=None,
        help="format of the tables written (default: the format of the results' tables)")
    add("--overwrite", action="store_true",
        help="write into an output folder that holds other files too, replacing only the files "
             "a job writes (default: off)")
    return parser


def default_out(results: Path, by: str, groups: tuple[str, str] | None) -> Path:
    """Beside the results folder: RESULTS-by-COLUMN, with -A-vs-B for the groups named. When
    a part had to be changed to make a file name ("a b" and "a-b" both read "a-b"), the name
    ends in a hash of the parts as given, so that two comparisons never share a folder."""
    base = results if results.name not in ("", ".", "..") else results.resolve()
    parts = [base.name, "by", by, *((groups[0], "vs", groups[1]) if groups else ())]
    cleaned = [truncated(file_part(part), NAME_BYTES) or "x" for part in parts]
    name = "-".join(cleaned)
    if cleaned != parts:
        name += "-" + hashlib.sha1("\x1f".join(parts).encode("utf-8")).hexdigest()[:8]
    return base.parent / name


def run_compare(args: argparse.Namespace) -> int:
    results: Path = args.results
    nets = read_results(results)
    out: Path = args.out if args.out is not None else default_out(results, args.by, args.groups)
    try:
        output = Output(out, overwrite=args.overwrite, inputs=[results], kind=COMPARISON)
    except OSError as error:
        raise UsageError(f"output folder {str(out)!r} cannot be used: "
                         f"{error.strerror or error}") from None
    form = args.format or ("parquet" if (results / "connections.parquet").exists() else "csv")
    request = Request(results=results, by=args.by, groups=args.groups, cluster=args.cluster,
                      permutations=args.permutations, seed=args.seed,
                      normalize=None if args.normalize == "none" else args.normalize,
                      dims=args.dims)
    try:
        result = run_comparison(request, nets, output, form)
    except OSError as error:
        where = f" ({error.filename})" if error.filename else ""
        raise UsageError(f"output folder {str(out)!r} cannot be written: "
                         f"{error.strerror or error}{where}") from None
    for note in result.notes:
        print(f"{PROG}: warning: {note}", file=sys.stderr)
    print(comparison_summary(result, PROG))
    print(f"\nwrote into {result.folder.resolve()}:")
    print("\n".join(f"  {name}" for name in result.written))
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    arguments = list(sys.argv[1:] if argv is None else argv)
    compare = arguments[:1] == [COMPARE]
    parser = build_compare_parser() if compare else build_parser()
    try:
        args = parser.parse_args(arguments[1:] if compare else arguments)
    except SystemExit as exit:  # --help, or a mistake argparse found (said in one line)
        return exit.code if isinstance(exit.code, int) else 2
    try:
        return run_compare(args) if compare else run(args)
    except BrokenPipeError:
        # The summary's reader left (`liborvek ... | head`): the job is written; say nothing.
        with contextlib.suppress(OSError, ValueError, io.UnsupportedOperation):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except (UsageError, ValueError, TypeError, KeyError, OSError) as error:
        message = error.args[0] if isinstance(error, KeyError) and error.args else error
        # One line, whatever the message: a line of its own per mistake is what scripts read.
        print(f"{PROG}: error: {in_option_terms(' '.join(str(message).split()))}",
              file=sys.stderr)
        return 2
