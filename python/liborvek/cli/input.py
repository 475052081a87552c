"""The command line's table: a CSV file (or a tab-separated one, either maybe compressed), a
Parquet file or a folder of Parquet files, read with what is wrong with the file said plainly;
a time column of text read as dates and times; and a CSV file's lines, which name the cell at
fault in a message of the job and go into the table of lines it writes.

A researcher's file is often not what a reader expects (a spreadsheet's semicolons, a line
with a field too many, a folder of something else), and a reader that guesses on goes on to
fail far from the cause, or not at all. Each check here names the file, as the user gave it,
and what it found there: its line for a CSV file (the header is line 1), its row for a Parquet
table. A compressed or tab-separated file is read as a CSV file is, with the same checks: its
lines are those of the text inside.
"""

from __future__ import annotations

import bz2
import csv
import gzip
import io
import lzma
import re
import warnings
import zipfile
import zlib
from collections.abc import Collection, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any

import numpy as np
import pandas as pd

from liborvek._base.cells import csv_records
from liborvek._base.errors import InputError
from liborvek._base.keys import plain
from liborvek._base.schema import FILE_LINES
from liborvek.compute.errors import TableError
from liborvek.results.networks import Networks

PARQUET_SUFFIXES = (".parquet", ".pq")
PARQUET_MAGIC = b"PAR1"
SHOWN = 5  # cells, lines or files listed in one message
# Files read as tab-separated, by the suffix before any compression's: every other file that
# is not Parquet is read as comma-separated.
TAB_SUFFIXES = (".tsv", ".tab")
# Compressions by suffix: each file is the one text file inside.
_OPENERS: dict[str, Any] = {".gz": gzip.open, ".bz2": bz2.open, ".xz": lzma.open}
ZIP = ".zip"
# Entries of a .zip that hold no table: folders, and the resource forks macOS adds.
_ZIP_EXTRAS = ("__MACOSX/",)
# What reading a file that cannot be read raises: the system's errors, and those of a
# compressed file that is broken or cut short.
_UNREADABLE = (OSError, EOFError, zipfile.BadZipFile, lzma.LZMAError, zlib.error)


@dataclass(frozen=True)
class TextFile:
    """A CSV or tab-separated file, maybe compressed: the path, as given and as a Path, and
    how to read it."""

    shown: str
    path: Path
    separator: str
    compression: str | None  # a suffix of _OPENERS, ZIP, or None

    @staticmethod
    def of(shown: str) -> TextFile:
        path = Path(shown)
        suffixes = [suffix.lower() for suffix in path.suffixes]
        compression = suffixes[-1] if suffixes and (suffixes[-1] in _OPENERS
                                                    or suffixes[-1] == ZIP) else None
        table = suffixes[-2 if compression else -1] if len(suffixes) > (1 if compression else 0) \
            else ""
        return TextFile(shown, path, "\t" if table in TAB_SUFFIXES else ",", compression)

    @property
    def separated(self) -> str:
        return "tab-separated" if self.separator == "\t" else "comma-separated"

    @contextmanager
    def binary(self) -> Iterator[IO[bytes]]:
        """The file's bytes, decompressed: for a .zip, its one table."""
        if self.compression == ZIP:
            with zipfile.ZipFile(self.path) as archive:
                members = [m for m in archive.infolist()
                           if not m.is_dir() and not m.filename.startswith(_ZIP_EXTRAS)]
                if len(members) != 1:
                    listed = ", ".join(repr(m.filename) for m in members[:SHOWN])
                    more = f" and {len(members) - SHOWN} more" if len(members) > SHOWN else ""
                    raise InputError(
                        f"{self.shown} holds {len(members)} files" +
                        (f" ({listed}{more})" if members else "") + ": a .zip is read when it "
                        "holds one table; unpack it and give the table's file")
                with archive.open(members[0]) as member:
                    yield member
            return
        opener = _OPENERS.get(self.compression or "", open)
        with opener(self.path, "rb") as file:
            yield file

    @contextmanager
    def text(self) -> Iterator[IO[str]]:
        """The file as text, as the reader of its records reads it."""
        with self.binary() as file:
            yield io.TextIOWrapper(file, encoding="utf-8-sig", errors="replace", newline="")


@dataclass(frozen=True)
class Source:
    """The file a table was read from (``text`` None for Parquet), to name its rows as the
    file shows them."""

    shown: str
    text: TextFile | None
    # File line of each record (0 is the header), found when a message first needs them.
    _lines: list[int] = field(default_factory=list, compare=False)

    def places(self, data: pd.DataFrame, positions: Sequence[int]) -> list[str]:
        """'line 19' (a CSV file's line) or 'row 17' (a Parquet table's row label) of rows
        given by position."""
        if self.text is None:
            return [f"row {plain(data.index[k])}" for k in positions]
        lines = self._record_lines()
        return [f"line {lines[k + 1]}" if k + 1 < len(lines) else f"row {k}" for k in positions]

    def line_numbers(self) -> list[int]:
        """The file line of each record of a CSV file, in table order (the header, line 1,
        is not one)."""
        return self._record_lines()[1:]

    def _record_lines(self) -> list[int]:
        assert self.text is not None
        if not self._lines:
            self._lines.extend(line for line, _ in _records(self.text))
        return self._lines


# ---------------------------------------------------------------------------------------------
# Lines of a CSV file in messages and in the table of lines
# ---------------------------------------------------------------------------------------------


FILE_LINE = "line"  # the column of the table of lines of a CSV file: the line in the file


def in_file(error: TableError, data: pd.DataFrame, source: Source) -> str:
    """A refused value of a CSV file named by its line in the file (the header is line 1),
    not by the row label the table was given when read: the error's place, which it carries
    apart from its message, is named anew."""
    if source.text is None or not error.place or error.row is None:
        return str(error)
    try:
        position = data.index.get_loc(error.row)
    except KeyError:
        return str(error)
    if not isinstance(position, (int, np.integer)):
        return str(error)
    place, = source.places(data, [int(position)])
    return str(error).replace(error.place, f" at {place} of {source.text.path.name}", 1)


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


def read_table(shown: str, cluster: bool = False,
               keys: Collection[str] = ()) -> tuple[Any, Source]:
    """The table of the file or folder ``shown`` (its path as the user gave it) and where it
    came from: a pandas frame, or on a cluster, for Parquet, a Dask frame that the workers
    read. A file whose name does not say Parquet is read as CSV (tab-separated for .tsv and
    .tab) unless it starts as Parquet files do; its ``keys`` columns (ids and labels) are read
    as text_keys says. A Parquet table is typed already and read as it is."""
    path = Path(shown)
    try:
        if path.is_dir():
            _check_parquet_folder(path, shown)
            parquet = True
        elif path.is_file():
            parquet = is_parquet(path)
            if parquet and not _starts_as_parquet(path):
                raise InputError(f"{shown} is not a Parquet file, as its name says: it does not "
                                 f"start with the bytes {PARQUET_MAGIC.decode()} of one")
        else:
            raise InputError(f"no such file: {shown}")
        if not parquet:
            text = TextFile.of(shown)
            return _read_text(text, keys), Source(shown, text)
        source = Source(shown, None)
        try:
            if cluster:
                import dask.dataframe as dd

                return dd.read_parquet(path), source
            return pd.read_parquet(path), source
        except (ValueError, OSError) as error:  # pyarrow's errors are ValueErrors or OSErrors
            raise InputError(f"cannot read {shown} as Parquet: {error}") from None
    except _UNREADABLE as error:  # a permission, a file that went away, a broken archive
        raise InputError(f"cannot read {shown}: "
                         f"{getattr(error, 'strerror', None) or error}") from None


def _starts_as_parquet(path: Path) -> bool:
    try:
        with path.open("rb") as file:
            return file.read(len(PARQUET_MAGIC)) == PARQUET_MAGIC
    except OSError:
        return False


def _check_parquet_folder(folder: Path, shown: str) -> None:
    """A folder is read as Parquet parts: every file a Parquet reader reads in it (those not
    hidden, nor named with a leading "_" as _SUCCESS or _metadata are) must be one."""
    files = sorted(p for p in folder.rglob("*") if p.is_file() and not any(
        part.startswith((".", "_")) for part in p.relative_to(folder).parts))
    if not files:
        raise InputError(f"folder {shown} holds no files; give a CSV file, a Parquet file or "
                         "a folder of Parquet files")
    others = [p for p in files if not _starts_as_parquet(p)]
    if others:
        listed = ", ".join(repr(str(p.relative_to(folder))) for p in others[:SHOWN])
        more = f" and {len(others) - SHOWN} more" if len(others) > SHOWN else ""
        raise InputError(
            f"folder {shown} is read as a folder of Parquet files, but {len(others)} of its "
            f"{len(files)} files are not Parquet ({listed}{more}); give a CSV file on its own, "
            "or a folder of Parquet files only")


# The text pandas reads as missing by default (its documented list), kept for every column
# of values (codes, times), so that reading keys as text changes nothing else.
_MISSING_TEXT = ["", "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND",
                 "1.#QNAN", "<NA>", "N/A", "NA", "NULL", "NaN", "None", "n/a", "nan", "null"]


def _read_text(file: TextFile, keys: Collection[str] = ()) -> pd.DataFrame:
    _check_separator(file)
    names = _header(file)
    keys = [name for name in names if name in set(keys)]
    # Key columns are read as text with only empty cells missing: read as numbers, "01" and
    # "1" would be one conversation, and read with pandas' missing words a speaker called NA
    # would be no one. Every other column keeps pandas' reading (numbers, its missing words,
    # TRUE/FALSE as booleans).
    na_values: dict[str, list[str]] = {name: _MISSING_TEXT for name in names}
    na_values.update({name: [""] for name in keys})
    shown = file.shown
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", pd.errors.ParserWarning)
        try:
            with file.binary() as data:
                # index_col=False: lines with more fields than the header would otherwise
                # turn the first field into row labels and shift every column name by one.
                frame = pd.read_csv(data, sep=file.separator, index_col=False,
                                    dtype={name: str for name in keys}, keep_default_na=False,
                                    na_values=na_values)
        except pd.errors.EmptyDataError:
            raise InputError(f"{shown} is empty: it has no header line") from None
        except pd.errors.ParserError as error:
            raise InputError(_ragged(file) or f"cannot read {shown}: "
                             f"{' '.join(str(error).split())}") from None
        except (ValueError, UnicodeDecodeError, *_UNREADABLE) as error:
            raise InputError(f"cannot read {shown}: {error}") from None
    if any(issubclass(w.category, pd.errors.ParserWarning) for w in caught):
        raise InputError(_ragged(file) or f"{shown} has lines with more fields than its header")
    # A line with fewer fields than the header is read with empty cells: only a table with
    # empty cells can be short of fields, and only then is the file read again to tell.
    if frame.isna().to_numpy().any():
        ragged = _ragged(file)
        if ragged:
            raise InputError(ragged)
    for name in keys:
        frame[name] = text_keys(frame[name])
    for name in frame.columns:
        if name not in keys and _booleans_with_gaps(frame[name]):
            # TRUE/FALSE with empty cells: pandas leaves them objects; read as the booleans
            # they are, the empty cells missing, as a column of 0/1 with empty cells is read.
            frame[name] = frame[name].astype("boolean")
    return frame


def keyed(data: pd.DataFrame, source: Source, keys: Collection[str]) -> pd.DataFrame | None:
    """The table that reading its file with ``keys`` as text gives, made from ``data``, the
    same file read without keys (read_table with none): a new frame, sharing the columns that
    are not keys. None when a key column was read other than as text in every cell (numbers,
    booleans, a missing word or an empty cell): its text is lost, and only reading the file
    again gives it."""
    if source.text is None:  # Parquet is typed already: keys change nothing
        return data.copy(deep=False)
    named = [name for name in data.columns if name in set(keys)]
    for name in named:
        column = data[name]
        if not pd.api.types.is_string_dtype(column.dtype) or bool(column.isna().any()) or (
                column.dtype == object and pd.api.types.infer_dtype(column) != "string"):
            return None
    frame = data.copy(deep=False)
    for name in named:  # a text cell is read alike with and without keys: as its text
        frame[name] = text_keys(frame[name])
    return frame


def _booleans_with_gaps(series: pd.Series) -> bool:
    return series.dtype == object and bool(series.isna().any()) and \
        pd.api.types.infer_dtype(series, skipna=True) == "boolean"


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


def _header(file: TextFile) -> list[str]:
    """The column names as pandas gives them (an empty name is "Unnamed: k"); a name given
    twice is refused, as pandas would rename the second ("A.1") and make of it a column the
    file does not have."""
    try:
        first = next(_records(file), None)
    except (*_UNREADABLE, csv.Error):
        return []  # pandas says what is wrong with the file
    fields = first[1] if first is not None else []
    seen: dict[str, int] = {}
    for k, name in enumerate(fields):
        if name in seen:
            raise InputError(f"{file.shown}: its header names the column {name!r} twice, as "
                             f"columns {seen[name] + 1} and {k + 1}; give each column a name "
                             "of its own")
        if name:
            seen[name] = k
    return [name or f"Unnamed: {k}" for k, name in enumerate(fields)]


_SEPARATORS = ((",", "comma"), (";", "semicolon"), ("\t", "tab"), ("|", "pipe"))


def _check_separator(file: TextFile) -> None:
    """A header without the file's separator but with another one: a file saved by a
    spreadsheet in another convention (or named for one), which read as it is named would be
    one column."""
    with file.text() as text:
        header = next((line for line in text if line.strip()), "")
    header = header.rstrip("\r\n")
    if file.separator in header:
        return
    for separator, name in _SEPARATORS:
        if separator != file.separator and separator in header:
            named = ("name it .tsv or " if separator == "\t" else "") if file.separator == "," \
                else "name it .csv or "
            raise InputError(
                f"{file.shown} looks {name}-separated (read with "
                f"{'commas' if file.separator == ',' else 'tabs'} its header is one column, "
                f"{header[:60]!r}): liborvek reads .tsv and .tab files as tab-separated and "
                f"other files as comma-separated; {named}save it as CSV with commas, or as "
                "Parquet")


def _records(file: TextFile) -> Iterator[tuple[int, list[str]]]:
    """Each record of a CSV file that pandas reads, with the file line it starts on."""
    with file.text() as text:
        yield from csv_records(text, file.separator)


def _ragged(file: TextFile) -> str | None:
    """What is ragged in a CSV file: its first line whose number of fields differs from the
    header's (None when every line has as many)."""
    try:
        records = _records(file)
        first = next(records, None)
        if first is None:
            return None
        width = len(first[1])
        for line, record in records:
            if len(record) != width:
                return (f"{file.shown} is ragged: line {line} has {len(record)} field"
                        f"{'s' if len(record) != 1 else ''}, the header {width}")
    except (*_UNREADABLE, csv.Error):
        return None
    return None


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
        raise InputError(
            f"{role} column {column!r} mixes times with a time zone ({at_zone}: "
            f"{text.iloc[with_zone]!r}) and times without one ({at_none}: "
            f"{text.iloc[without]!r}); give every time a zone, or none")
    parsed = pd.to_datetime(series, format="ISO8601", errors="coerce", utc=True)
    bad = np.flatnonzero(filled & parsed.isna().to_numpy())
    if len(bad):
        place, = source.places(data, [int(bad[0])])
        raise InputError(f"{role} column {column!r} holds text that is not an ISO 8601 date and "
                         f"time (such as 2024-03-01 10:00:05): {place} {text.iloc[int(bad[0])]!r}")
    raise InputError(f"{role} column {column!r} cannot be read as dates and times: {failure}")

