"""The command line's table: a CSV file, a Parquet file or a folder of Parquet files, read with
what is wrong with the file said plainly; the code columns found in it when none are named;
a time column of text read as dates and times; and a CSV file's lines, which name the cell at
fault in a message of the job and go into the table of lines it writes.

A researcher's file is often not what a reader expects (a spreadsheet's semicolons, a line
with a field too many, a folder of something else), and a reader that guesses on goes on to
fail far from the cause, or not at all. Each check here names the file and what it found
there: its line for a CSV file (the header is line 1), its row for a Parquet table.
"""

from __future__ import annotations

import bz2
import csv
import gzip
import lzma
import re
import warnings
from collections.abc import Collection, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any

import numpy as np
import pandas as pd

from liborvek._base.keys import group_ids, plain
from liborvek._base.layout import FILE_LINES
from liborvek.compute.errors import TableError
from liborvek.results.networks import Networks

PARQUET_SUFFIXES = (".parquet", ".pq")
PARQUET_MAGIC = b"PAR1"
SHOWN = 5  # cells, lines or files listed in one message


@dataclass(frozen=True)
class Source:
    """The file a table was read from, to name its rows as the file shows them."""

    path: Path
    is_csv: bool
    # File line of each record (0 is the header), found when a message first needs them.
    _lines: list[int] = field(default_factory=list, compare=False)

    def places(self, data: pd.DataFrame, positions: Sequence[int]) -> list[str]:
        """'line 19' (a CSV file's line) or 'row 17' (a Parquet table's row label) of rows
        given by position."""
        if not self.is_csv:
            return [f"row {plain(data.index[k])}" for k in positions]
        if not self._lines:
            self._lines.extend(_record_lines(self.path))
        lines = self._lines
        return [f"line {lines[k + 1]}" if k + 1 < len(lines) else f"row {k}" for k in positions]

    def line_numbers(self) -> list[int]:
        """The file line of each record of a CSV file, in table order (the header, line 1,
        is not one)."""
        if not self._lines:
            self._lines.extend(_record_lines(self.path))
        return self._lines[1:]


# ---------------------------------------------------------------------------------------------
# Lines of a CSV file in messages and in the table of lines
# ---------------------------------------------------------------------------------------------


FILE_LINE = "line"  # the column of the table of lines of a CSV file: the line in the file


def in_file(error: TableError, data: pd.DataFrame, source: Source) -> str:
    """A refused value of a CSV file named by its line in the file (the header is line 1),
    not by the row label the table was given when read."""
    if not source.is_csv or not error.place or error.row is None:
        return str(error)
    try:
        position = data.index.get_loc(error.row)
    except KeyError:
        return str(error)
    if not isinstance(position, (int, np.integer)):
        return str(error)
    place, = source.places(data, [int(position)])
    return str(error).replace(error.place, f" at {place} of {source.path.name}", 1)


def with_file_lines(nets: Networks, data: pd.DataFrame, source: Source) -> Networks:
    """The networks of a CSV file with each line's line in the file (the header is line 1) in
    the table of lines, after its unit and conversation columns; its row labels stay the
    table's."""
    lines = nets.line_connections
    numbers = np.asarray(source.line_numbers(), dtype=np.int64)
    units = nets.settings["units"]
    keys = [*units, *(c for c in nets.settings["conversations"] if c not in units)]
    lines.insert(len(keys), FILE_LINE, numbers[data.index.get_indexer(lines.index)])
    nets.settings[FILE_LINES] = FILE_LINE
    return nets


# ---------------------------------------------------------------------------------------------
# Reading
# ---------------------------------------------------------------------------------------------


def is_parquet(path: Path) -> bool:
    """Whether ``path`` is read as Parquet: a folder, a file named so, or a file that starts
    as Parquet files do."""
    return path.is_dir() or path.suffix.lower() in PARQUET_SUFFIXES or _starts_as_parquet(path)


def read_table(path: Path, cluster: bool = False,
               keys: Collection[str] = ()) -> tuple[Any, Source]:
    """The table of ``path`` and where it came from: a pandas frame, or on a cluster, for
    Parquet, a Dask frame that the workers read. A file whose name does not say Parquet is
    read as CSV unless it starts as Parquet files do; its ``keys`` columns (ids and labels)
    are read as text_keys says. A Parquet table is typed already and read as it is."""
    if path.is_dir():
        _check_parquet_folder(path)
        parquet = True
    elif path.is_file():
        parquet = is_parquet(path)
        if parquet and not _starts_as_parquet(path):
            raise ValueError(f"{path} is not a Parquet file, as its name says: it does not "
                             f"start with the bytes {PARQUET_MAGIC.decode()} of one")
    else:
        raise ValueError(f"no such file: {path}")
    source = Source(path, is_csv=not parquet)
    if not parquet:
        return _read_csv(path, keys), source
    try:
        if cluster:
            import dask.dataframe as dd

            return dd.read_parquet(path), source
        return pd.read_parquet(path), source
    except (ValueError, OSError) as error:  # pyarrow's errors are ValueErrors or OSErrors
        raise ValueError(f"cannot read {path} as Parquet: {error}") from None


def _starts_as_parquet(path: Path) -> bool:
    try:
        with path.open("rb") as file:
            return file.read(len(PARQUET_MAGIC)) == PARQUET_MAGIC
    except OSError:
        return False


def _check_parquet_folder(folder: Path) -> None:
    """A folder is read as Parquet parts: every file a Parquet reader reads in it (those not
    hidden, nor named with a leading "_" as _SUCCESS or _metadata are) must be one."""
    files = sorted(p for p in folder.rglob("*") if p.is_file() and not any(
        part.startswith((".", "_")) for part in p.relative_to(folder).parts))
    if not files:
        raise ValueError(f"folder {folder} holds no files; give a CSV file, a Parquet file or "
                         "a folder of Parquet files")
    others = [p for p in files if not _starts_as_parquet(p)]
    if others:
        shown = ", ".join(repr(str(p.relative_to(folder))) for p in others[:SHOWN])
        more = f" and {len(others) - SHOWN} more" if len(others) > SHOWN else ""
        raise ValueError(
            f"folder {folder} is read as a folder of Parquet files, but {len(others)} of its "
            f"{len(files)} files are not Parquet ({shown}{more}); give a CSV file on its own, "
            "or a folder of Parquet files only")


# The text pandas reads as missing by default (its documented list), kept for every column
# of values (codes, times), so that reading keys as text changes nothing else.
_MISSING_TEXT = ["", "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND",
                 "1.#QNAN", "<NA>", "N/A", "NA", "NULL", "NaN", "None", "n/a", "nan", "null"]


def _read_csv(path: Path, keys: Collection[str] = ()) -> pd.DataFrame:
    _check_separator(path)
    names = _header(path)
    keys = [name for name in names if name in set(keys)]
    # Key columns are read as text with only empty cells missing: read as numbers, "01" and
    # "1" would be one conversation, and read with pandas' missing words a speaker called NA
    # would be no one. Every other column keeps pandas' reading (numbers, its missing words).
    na_values: dict[str, list[str]] = {name: _MISSING_TEXT for name in names}
    na_values.update({name: [""] for name in keys})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", pd.errors.ParserWarning)
        try:
            # index_col=False: lines with more fields than the header would otherwise turn
            # the first field into row labels and shift every column name by one.
            frame = pd.read_csv(path, index_col=False, dtype={name: str for name in keys},
                                keep_default_na=False, na_values=na_values)
        except pd.errors.EmptyDataError:
            raise ValueError(f"{path} is empty: it has no header line") from None
        except pd.errors.ParserError as error:
            raise ValueError(_ragged(path) or f"cannot read {path}: "
                             f"{' '.join(str(error).split())}") from None
        except (ValueError, OSError, UnicodeDecodeError) as error:
            raise ValueError(f"cannot read {path}: {error}") from None
    if any(issubclass(w.category, pd.errors.ParserWarning) for w in caught):
        raise ValueError(_ragged(path) or f"{path} has lines with more fields than its header")
    # A line with fewer fields than the header is read with empty cells: only a table with
    # empty cells can be short of fields, and only then is the file read again to tell.
    if frame.isna().to_numpy().any():
        ragged = _ragged(path)
        if ragged:
            raise ValueError(ragged)
    for name in keys:
        frame[name] = text_keys(frame[name])
    return frame


def text_keys(series: pd.Series) -> pd.Series:
    """A key column read as text, as integers when every value is the text Python writes for
    an integer (no leading zeros, "+", spaces or ".0"), so that sessions 9 and 10 sort as
    numbers and match the levels 9 and 10 of JSON; as text otherwise, "07" beside "7". Empty
    cells are missing: a column of integers with empty cells is of pandas' Int64."""
    codes, uniques = pd.factorize(series, use_na_sentinel=True)
    numbers = [_integer(value) for value in uniques]
    if not numbers or any(number is None for number in numbers):
        return series
    values = np.asarray(numbers, dtype=np.int64)[np.maximum(codes, 0)]
    missing = codes < 0
    if missing.any():
        return pd.Series(pd.arrays.IntegerArray(values, missing), index=series.index,
                         name=series.name)
    return pd.Series(values, index=series.index, name=series.name)


_INT64 = np.iinfo(np.int64)


def _integer(text: Any) -> int | None:
    """The integer of which ``text`` is the canonical text, None when it is none."""
    if not isinstance(text, str) or not re.fullmatch(r"-?[0-9]+", text):
        return None
    number = int(text)
    return number if str(number) == text and _INT64.min <= number <= _INT64.max else None


def _header(path: Path) -> list[str]:
    """The column names as pandas gives them (an empty name is "Unnamed: k"); a name given
    twice is refused, as pandas would rename the second ("A.1") and make of it a column the
    file does not have."""
    try:
        first = next(_records(path), None)
    except (OSError, csv.Error):
        return []  # pandas says what is wrong with the file
    fields = first[1] if first is not None else []
    seen: dict[str, int] = {}
    for k, name in enumerate(fields):
        if name in seen:
            raise ValueError(f"{path.name}: its header names the column {name!r} twice, as "
                             f"columns {seen[name] + 1} and {k + 1}; give each column a name "
                             "of its own")
        if name:
            seen[name] = k
    return [name or f"Unnamed: {k}" for k, name in enumerate(fields)]


def _check_separator(path: Path) -> None:
    """A header without commas but with semicolons or tabs: a file saved by a spreadsheet in
    another convention, which read as CSV would be one column."""
    with _text(path) as file:
        header = next((line for line in file if line.strip()), "")
    header = header.rstrip("\r\n")
    if "," in header:
        return
    for separator, name in ((";", "semicolon"), ("\t", "tab"), ("|", "pipe")):
        if separator in header:
            raise ValueError(
                f"{path.name} looks {name}-separated (read with commas its header is one "
                f"column, {header[:60]!r}): liborvek reads comma-separated files; save it as "
                "CSV with commas, or as Parquet")


@contextmanager
def _text(path: Path) -> Iterator[IO[str]]:
    """The file as text, decompressed as pandas does by its suffix (.gz, .bz2, .xz)."""
    opener: Any = {".gz": gzip.open, ".bz2": bz2.open, ".xz": lzma.open}.get(
        path.suffix.lower(), open)
    with opener(path, "rt", encoding="utf-8-sig", errors="replace", newline="") as file:
        yield file


def _records(path: Path) -> Iterator[tuple[int, list[str]]]:
    """Each record of a CSV file that pandas reads (blank lines are skipped), with the file
    line it starts on."""
    with _text(path) as file:
        reader = csv.reader(file)
        start = 1
        for record in reader:
            if record and any(field.strip() for field in record) or len(record) > 1:
                yield start, record
            start = reader.line_num + 1


def _record_lines(path: Path) -> list[int]:
    return [line for line, _ in _records(path)]


def _ragged(path: Path) -> str | None:
    """What is ragged in a CSV file: its first line whose number of fields differs from the
    header's (None when every line has as many)."""
    try:
        records = _records(path)
        first = next(records, None)
        if first is None:
            return None
        width = len(first[1])
        for line, record in records:
            if len(record) != width:
                return (f"{path.name} is ragged: line {line} has {len(record)} field"
                        f"{'s' if len(record) != 1 else ''}, the header {width}")
    except (OSError, csv.Error):
        return None
    return None


# ---------------------------------------------------------------------------------------------
# The codes, when none are named
# ---------------------------------------------------------------------------------------------


# Words of a column name that say it holds times, line numbers or ids: never codes.
_TIME_WORDS = {"time", "times", "timestamp", "datetime", "date", "clock", "start", "end",
               "onset", "offset", "elapsed", "duration", "seconds", "second", "sec", "secs",
               "ms", "millis", "milliseconds", "minute", "minutes", "hour", "hours", "t",
               "line", "lines", "lineno", "linenumber", "row", "rownum", "index", "idx",
               "id", "ids", "turn", "seq", "sequence", "order"}
# Words that may stand beside them: "line_no", "time_in_seconds", "start_utc".
_FILLER_WORDS = {"no", "nr", "num", "number", "of", "in", "s", "since", "from", "utc", "local",
                 "stamp", "at", "the"}


def _words(name: str) -> list[str]:
    return [w.lower() for w in re.findall(r"[A-Z]?[a-z]+|[A-Z]+(?![a-z])|\d+", name)]


def _named_as_not_code(name: str) -> bool:
    words = [w for w in _words(name) if not w.isdigit()]
    if words and words[-1] in ("id", "ids"):  # speaker_id, UserID
        return True
    return bool(words) and any(w in _TIME_WORDS for w in words) and all(
        w in _TIME_WORDS or w in _FILLER_WORDS for w in words)


@dataclass
class Codes:
    """The code columns found, in table order, and the columns left out with the reason."""

    chosen: list[str]
    left_out: list[tuple[str, str]]


def find_codes(data: pd.DataFrame, named: Collection[str], conversations: Sequence[str],
               units: Sequence[str], source: Source) -> Codes:
    """The columns that hold codes, when none are named: those whose every cell is a number
    of 0 or more and which no option names. A column of other values than 0 and 1 is left
    out when it looks like something a researcher would not mean as a code: a line number
    (distinct increasing integers), a time or an id by its name, a quantity that increases
    along every conversation, or an attribute constant within each conversation or unit. A
    column of 0 and 1 only on stronger evidence (_looks_like_other says which).

    A column whose cells are such numbers but for a few (or but for empty cells) is refused,
    naming the cells: whether it is a code cannot be told, and leaving out a code column for
    one bad cell would change every network without a word."""
    chosen: list[str] = []
    left_out: list[tuple[str, str]] = []
    groups = {"conversation": _groups(data, conversations), "unit": _groups(data, units)}
    for column in data.columns:
        if column in named:
            continue
        if not isinstance(column, str):
            left_out.append((str(column), "its name is not text"))
            continue
        reason = _not_a_code(data, column, groups, source)
        if reason is None:
            chosen.append(column)
        else:
            left_out.append((column, reason))
    return Codes(chosen, left_out)


@dataclass(frozen=True)
class _Groups:
    """The rows in order of their group (conversation or unit), table order within it, sorted
    once for every column: ``order`` the row positions, ``ids`` their group numbers, ``same``
    whether each row is in the group of the one before."""

    order: np.ndarray[Any, Any]
    ids: np.ndarray[Any, Any]
    same: np.ndarray[Any, Any]


def _groups(data: pd.DataFrame, columns: Sequence[str]) -> _Groups | None:
    """The rows grouped by ``columns`` (None when they cannot be: the job's own checks then
    say why)."""
    if not all(c in data.columns for c in columns):
        return None
    try:
        ids = group_ids(data, columns)
    except (ValueError, TypeError):
        return None
    order = np.argsort(ids, kind="stable")
    ordered = ids[order]
    return _Groups(order, ordered, ordered[1:] == ordered[:-1])


def _not_a_code(data: pd.DataFrame, column: str, groups: dict[str, _Groups | None],
                source: Source) -> str | None:
    """Why ``column`` is not a code (None when it is one)."""
    series = data[column]
    dtype = series.dtype
    if re.fullmatch(r"Unnamed: \d+(_level_\d+)?", column):
        return "an unnamed column, such as the row numbers a spreadsheet or pandas wrote"
    if pd.api.types.is_bool_dtype(dtype):
        return "true/false values"
    if isinstance(dtype, pd.CategoricalDtype):
        return "categories"
    if pd.api.types.is_datetime64_any_dtype(dtype) or pd.api.types.is_timedelta64_dtype(dtype):
        return "dates or times"
    empty = series.isna().to_numpy()
    if empty.all():
        return "empty"
    if pd.api.types.is_numeric_dtype(dtype):
        values = series.to_numpy(dtype=np.float64, na_value=np.nan)
        text = np.zeros(len(values), dtype=bool)
    else:
        values = pd.to_numeric(series, errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)
        text = ~empty & np.isnan(values)
    with np.errstate(invalid="ignore"):
        good = np.isfinite(values) & (values >= 0)
    if not good.all():
        bad = ~good
        if not good.any():
            return "text" if text.any() else "negative numbers"
        # Empty cells are refused however many (codes left blank where absent); other cells
        # when they are a few: a column mostly of text or negative numbers is no code.
        if (bad & ~empty).sum() > max(1, len(values) // 10):
            return "text" if text.sum() > (~text & bad).sum() else "numbers below 0"
        _refuse(series, values, column, np.flatnonzero(bad), empty, text, source, data)
    return _looks_like_other(column, values, groups,
                             bool(np.isin(values, (0.0, 1.0)).all()))


def _looks_like_other(column: str, values: np.ndarray[Any, Any],
                      groups: dict[str, _Groups | None], binary: bool) -> str | None:
    """For a column of numbers of 0 or more: what else it looks like, if anything.

    A column of only 0 and 1 is what a code most often is, so only strong evidence leaves it
    out: a name that says it is an id (a code named Time or T is common, an id named so is
    not), or a value the same on every line of each conversation (or unit) that has several,
    0 throughout some of them and 1 throughout others. A rare code is 0 in almost every group
    and varies within the few it is in; one absent from the table is 0 in all: both are
    kept."""
    if _named_as_id(column) if binary else _named_as_not_code(column):
        return "a time, line number or id, by its name"
    if not binary and len(values) > 1 and bool(np.all(values == np.floor(values))) and \
            bool(np.all(np.diff(values) > 0)):
        return "a line number (distinct increasing integers)"
    for name, grouped in groups.items():
        if grouped is None or not grouped.same.any():
            continue  # every group has one line: nothing to tell
        steps = _Steps(grouped, values)
        if not binary and name == "conversation" and steps.increases():
            return "increases along every conversation, as a time or a line number does"
        if steps.constant() and (not binary or steps.constant_at_both()):
            return f"constant within each {name}, an attribute of it"
    return None


def _named_as_id(name: str) -> bool:
    words = [w for w in _words(name) if not w.isdigit()]
    return bool(words) and words[-1] in ("id", "ids")


class _Steps:
    """The steps of a column from line to line within each group, counted per group."""

    def __init__(self, grouped: _Groups, values: np.ndarray[Any, Any]) -> None:
        ordered = values[grouped.order]
        same = grouped.same
        step = (ordered[1:] - ordered[:-1])[same]
        group = grouped.ids[1:][same]  # the group of each step
        n = int(grouped.ids[-1]) + 1
        self.rises = np.bincount(group[step > 0], minlength=n)
        self.falls = np.bincount(group[step < 0], minlength=n)
        self.several = np.bincount(grouped.ids, minlength=n) > 1
        first = np.flatnonzero(np.concatenate(([True], ~same)))  # each group's first line
        self.first = ordered[first]

    def increases(self) -> bool:
        """Never down, up in every group of several lines, and twice in one at least: a time
        or a line number, not a count that rises in one conversation and is 0 elsewhere."""
        return not self.falls.any() and bool(self.rises[self.several].min() >= 1) and \
            int(self.rises.max()) >= 2

    def constant(self) -> bool:
        return not (self.rises.any() or self.falls.any())

    def constant_at_both(self) -> bool:
        """Whether groups of several lines hold 0 throughout and others 1: the evidence that
        a column of 0 and 1 constant within groups is an attribute of them."""
        held = self.first[self.several]
        return bool((held == 0).any() and (held == 1).any())


def _refuse(series: pd.Series, values: np.ndarray[Any, Any], column: str,
            bad: np.ndarray[Any, Any], empty: np.ndarray[Any, Any], text: np.ndarray[Any, Any],
            source: Source, data: pd.DataFrame) -> None:
    places = source.places(data, [int(k) for k in bad[:SHOWN]])
    cells = []
    for k, place in zip(bad[:SHOWN], places):
        cells.append(f"{place} (empty)" if empty[k] else f"{place} {plain(series.iloc[k])!r}"
                     if text[k] else f"{place} {values[k]:g}")
    more = f" and {len(bad) - SHOWN} more" if len(bad) > SHOWN else ""
    count = f"{len(bad)} cell{'s' if len(bad) != 1 else ''}"
    raise ValueError(
        f"column {column!r} holds numbers of 0 or more but for {count}: {', '.join(cells)}"
        f"{more}; so it may be a code or not: a code holds a number of 0 or more in every "
        "cell (0 where it is absent); fix the cells, or name the codes with --codes")


# ---------------------------------------------------------------------------------------------
# Times of text
# ---------------------------------------------------------------------------------------------


# A time zone after a time of day (a date alone, 2024-03-01, ends as an offset would).
_ZONE = r"\d:\d{2}(?::\d{2}(?:[.,]\d+)?)?\s*(?:Z|[+-]\d{2}(?::?\d{2})?)\s*$"


def parse_times(data: pd.DataFrame, column: str, source: Source, role: str = "time") -> None:
    """Reads the text of a time (or order) column as ISO 8601 dates and times, in place,
    naming it by its ``role`` in messages. Times that all carry a time zone, not all the same
    one (a change to summer time within a session), are read as UTC instants, so that their
    differences are exact; times with a zone mixed with times without one are refused, as no
    one can say how far apart they are."""
    series = data[column]
    text = series.astype("string")
    try:
        data[column] = pd.to_datetime(series, format="ISO8601")
        return
    except (ValueError, TypeError, OverflowError) as error:
        failure = error
    filled = text.notna().to_numpy()
    zoned = text.str.contains(_ZONE, regex=True, na=False).to_numpy()
    if filled.any() and (zoned | ~filled).all():
        try:
            data[column] = pd.to_datetime(series, format="ISO8601", utc=True)
            return
        except (ValueError, TypeError, OverflowError) as error:
            failure = error
    elif zoned.any() and (filled & ~zoned).any():
        with_zone, without = int(np.argmax(zoned)), int(np.argmax(filled & ~zoned))
        at_zone, at_none = source.places(data, [with_zone, without])
        raise ValueError(
            f"{role} column {column!r} mixes times with a time zone ({at_zone}: "
            f"{text.iloc[with_zone]!r}) and times without one ({at_none}: "
            f"{text.iloc[without]!r}); give every time a zone, or none")
    parsed = pd.to_datetime(series, format="ISO8601", errors="coerce", utc=True)
    bad = np.flatnonzero(filled & parsed.isna().to_numpy())
    if len(bad):
        place, = source.places(data, [int(bad[0])])
        raise ValueError(f"{role} column {column!r} holds text that is not an ISO 8601 date and "
                         f"time (such as 2024-03-01 10:00:05): {place} {text.iloc[int(bad[0])]!r}")
    raise ValueError(f"{role} column {column!r} cannot be read as dates and times: {failure}")

