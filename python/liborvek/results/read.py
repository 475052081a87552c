"""Reading results back: a folder written by ``to_csv``, ``to_parquet``, ``out=`` (on one
machine or by the workers of a cluster) or the command line, as the Networks it holds.

A folder may have been edited by hand since (a row copied, a row deleted, a table of another
job put in), and a table read on regardless would give networks that count a unit twice, or
lose one from its group without a word. So every table is checked as it is read, against the
job its ``settings.json`` describes:

* the unit keys are unique in every per-unit table, and every per-unit table holds the same
  units in the same order;
* each table's columns are those of the codes and the layout in the settings (the pairs of
  the codes, directed or not, with the self-pairs or not; the codes; ``n_lines`` and the
  ``keep`` columns; the unit and conversation columns of the table of lines);
* each cell is of its column's type, and the table of lines holds as many lines as the job
  had.

Anything else is refused with a ``liborvek.InputError`` that names the file, the column and the
row: in a CSV file its line (the header is line 1), in a Parquet file the row (counted from 1).
"""

from __future__ import annotations

import csv
import math
import os
import re
from collections.abc import Hashable, Iterator, Sequence
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from liborvek._base.cells import ENCODING, MISSING, csv_records, read_csv, unescaped
from liborvek._base.errors import InputError
from liborvek._base.keys import group_ids, plain
from liborvek._base.pairs import shown
from liborvek._base.schema import (BY_NAME, CODE_COUNTS, FILE_LINES, LINE_CONNECTIONS, ROW,
                                   SETTINGS, SUM_TABLES, UNITS, Table, pair_labels, sum_tables)
from liborvek.results.networks import Networks
from liborvek.results.write import (COMPARISON, TABLE_SCHEMAS, job_settings, recover,
                                    settings_kind)


def read_networks(folder: str | Path) -> Networks:
    """The Networks of a results folder, table for table as they were written.

    The folder is one that ``unit_networks(..., out=)``, ``Networks.to_csv``,
    ``Networks.to_parquet`` or the command line wrote. The table of lines is read when it is
    first asked for. Every table is checked against the job its settings.json describes: the
    same units, each once, in every per-unit table, the columns of its codes and layout, and
    cells of their columns' types.

    Parameters
    ----------
    folder : str or pathlib.Path
        The results folder.

    Returns
    -------
    Networks
        The networks, with the settings that produced them.

    Raises
    ------
    FileNotFoundError
        If there is no such folder.
    ValueError
        If the folder holds no results of a networks job (none, or a comparison), or tables
        that are not those its settings.json describes (a row copied or deleted, a table of
        another job, a cell edited into another type): a ``liborvek.InputError`` naming the
        file, the column and the line.

    See Also
    --------
    Networks.to_csv, Networks.to_parquet : Write a folder.

    Examples
    --------
    >>> import pandas as pd
    >>> import liborvek as lv
    >>> data = pd.DataFrame({"g": ["x"] * 3, "s": ["a", "b", "a"], "A": [1, 0, 1],
    ...                      "B": [0, 1, 1]})
    >>> nets = lv.unit_networks(data, codes=["A", "B"], units="s", conversations="g",
    ...                         window=lv.Stanza(2))
    >>> _ = nets.to_csv("networks")
    >>> again = lv.read_networks("networks")
    >>> again
    <Networks: 2 units, 2 codes, undirected, Stanza, weight 'binary'; tables: connections>
    >>> again.connections.equals(nets.connections)
    True
    """
    given = os.fspath(folder)  # as the caller wrote it, for messages
    folder = Path(folder)
    recover(folder)  # a replace that a killed job left half done
    if not folder.is_dir():
        raise FileNotFoundError(f"no results folder {given!r}")
    settings = job_settings(folder)
    if settings is None:
        raise InputError(f"{given!r} holds no results of liborvek: it has no "
                         "settings.json of a finished job")
    if settings_kind(settings) == COMPARISON:
        raise InputError(f"{given!r} holds a comparison, not unit networks: give the "
                         "folder of the networks it compared")
    schemas = settings.pop(TABLE_SCHEMAS, {})
    if not {"codes", "units", "directed", "diagonal", "weight"} <= settings.keys():
        raise InputError(f"{given!r} holds results of another kind, not unit networks")
    return networks_in(folder, settings, schemas)


# ---------------------------------------------------------------------------------------------
# settings.json
# ---------------------------------------------------------------------------------------------


def _names(settings: dict[str, Any], key: str, where: str, least: int = 0) -> list[str]:
    value = settings.get(key, [])
    if not isinstance(value, list) or len(value) < least or not all(
            isinstance(name, str) and name for name in value) or len(set(value)) != len(value):
        raise InputError(f"{where}: {key!r} must be a list of {'at least one ' if least else ''}"
                         f"distinct column names, got {value!r}")
    return value


def _check_settings(settings: dict[str, Any], schemas: Any, where: str) -> None:
    """What the reading needs of the settings, as an edit may have left them."""
    _names(settings, "codes", where)
    _names(settings, "units", where, least=1)
    for key in ("conversations", "keep"):
        _names(settings, key, where)
    for key in ("directed", "diagonal"):
        if not isinstance(settings[key], bool):
            raise InputError(f"{where}: {key!r} must be true or false, got {settings[key]!r}")
    if not isinstance(settings["weight"], str):
        raise InputError(f"{where}: 'weight' must be a name, got {settings['weight']!r}")
    if not isinstance(schemas, dict):
        raise InputError(f"{where}: {TABLE_SCHEMAS!r} must map each table to how it is read "
                         f"back, got {schemas!r}")
    for name, schema in schemas.items():
        if not (isinstance(schema, dict) and isinstance(schema.get("index"), list)
                and isinstance(schema.get("index_names"), list)
                and len(schema["index"]) == len(schema["index_names"])
                and isinstance(schema.get("dtypes"), dict)
                and all(isinstance(t, str) for t in schema["dtypes"].values())):
            raise InputError(f"{where}: {TABLE_SCHEMAS!r} of {name!r} must give its 'index', "
                             "'index_names' and 'dtypes' as the writer wrote them")


# ---------------------------------------------------------------------------------------------
# The tables
# ---------------------------------------------------------------------------------------------


def networks_in(folder: Path, settings: dict[str, Any], schemas: dict[str, Any] | None = None
                ) -> Networks:
    """The Networks of the tables in ``folder``, written by a job of these settings, each
    table checked against them."""
    schemas = schemas or {}
    _check_settings(settings, schemas, str(folder / SETTINGS))

    def read(table: Table) -> Found | None:
        return read_table(folder, table.name, schemas.get(table.name), settings)

    window = settings.get("window")
    kind = window.get("kind") if isinstance(window, dict) else None
    expected = sum_tables(kind, bool(settings.get("misses"))) if isinstance(kind, str) \
        else SUM_TABLES
    found = {t.name: table for t in expected if (table := read(t)) is not None}
    units, code_counts = read(UNITS), read(CODE_COUNTS)
    if "connections" not in found or units is None or code_counts is None:
        raise InputError(f"{str(folder)!r} lacks tables of the job its settings.json describes")
    per_unit = [*found.values(), code_counts, units]
    for table in per_unit:
        table.check_columns(settings)
    _same_units(per_unit, settings)

    job = _job_stamp(folder)

    class Lines:
        """The table of lines, read when it is asked for: only while the folder still holds
        the job whose tables were read (a job written there since would give its own lines
        beside the earlier job's totals)."""

        def table(self) -> pd.DataFrame:
            _same_job(folder, job)
            lines = read(LINE_CONNECTIONS)
            _same_job(folder, job)
            if lines is None:
                raise InputError(f"{str(folder)!r} holds no table of lines")
            lines.check_columns(settings)
            lines.check_count(settings)
            frame = lines.frame
            if frame.index.nlevels == 1 and frame.index.name is None:
                # The row labels, named as every writer writes them, Parquet or CSV.
                frame.index.name = ROW
            return frame

    tables = {name: table.frame for name, table in found.items()}
    return Networks(codes=settings["codes"], directed=settings["directed"],
                    diagonal=settings["diagonal"], weight=settings["weight"], settings=settings,
                    tables=tables, n_lines=units.frame["n_lines"],
                    code_counts=code_counts.frame,
                    attributes=units.frame.drop(columns="n_lines"), lines=Lines())


def _job_stamp(folder: Path) -> tuple[object, ...] | None:
    """What tells one finished job in ``folder`` from another: its settings.json, the file
    (a job's writer moves a new one in) and its contents."""
    path = folder / SETTINGS
    try:
        status = path.stat()
        contents = path.read_bytes()
    except OSError:
        return None
    return (status.st_dev, status.st_ino, status.st_mtime_ns, contents)


def _same_job(folder: Path, job: tuple[object, ...] | None) -> None:
    if _job_stamp(folder) != job:
        raise InputError(f"{str(folder)!r} no longer holds the job these networks were read "
                         "from (its settings.json changed since): its table of lines would "
                         "not be theirs; read the folder again")


class Found:
    """One table read from a results folder: its frame, the file it came from, and how to
    name a row of it in a message (a CSV file's line, found when first needed)."""

    def __init__(self, name: str, frame: pd.DataFrame, path: Path, csv_file: bool,
                 ordered: bool = True) -> None:
        self.name, self.frame, self.path, self.csv_file = name, frame, path, csv_file
        self.ordered = ordered  # rows in the file's order (not a folder of parts sorted)
        self._lines: list[int] | None = None

    def place(self, position: int) -> str:
        """Where the row at ``position`` is in the file."""
        if not self.ordered:
            return f"the unit {plain(self.frame.index[position])!r}"
        if not self.csv_file:
            return f"row {position + 1}"
        if self._lines is None:
            self._lines = record_lines(self.path)
        lines = self._lines
        return f"line {lines[position + 1]}" if position + 1 < len(lines) else \
            f"row {position + 1}"

    def check_columns(self, settings: dict[str, Any]) -> None:
        """The index and columns of the table as the job of ``settings`` wrote them."""
        table = BY_NAME[self.name]
        codes = list(settings["codes"])
        pairs = pair_labels(codes, settings["directed"], settings["diagonal"])
        units = list(settings["units"])
        if table.per_line:
            extra = [c for c in settings.get("conversations", []) if c not in units]
            line = settings.get(FILE_LINES)
            columns = [*units, *extra, *([line] if isinstance(line, str) else []), *pairs]
        else:
            if list(self.frame.index.names) != units:
                raise InputError(f"{self.path.name}: its rows are keyed by "
                                 f"{_listed(self.frame.index.names)}, but settings.json says "
                                 f"the units are keyed by {_listed(units)}")
            columns = {"pairs": pairs, "codes": codes,
                       "unit columns": ["n_lines", *settings.get("keep", [])]}[table.columns]
        found = list(self.frame.columns)
        if found != columns:
            k = next((k for k, (a, b) in enumerate(zip(found, columns)) if a != b),
                     min(len(found), len(columns)))
            got = f"is {plain(found[k])!r}" if k < len(found) else "is missing"
            wanted = f"{plain(columns[k])!r}" if k < len(columns) else "no column"
            what = {"pairs": "the pairs of its codes", "codes": "its codes",
                    "unit columns": "n_lines and its keep columns"}[table.columns]
            raise InputError(
                f"{self.path.name}: column {plain(found[k] if k < len(found) else columns[k])!r}"
                f" (column {k + 1 + self.frame.index.nlevels} of the file) {got}, expected "
                f"{wanted}: its columns are not those of the job settings.json describes "
                f"({what}; codes {_listed(codes)}, "
                f"{'directed' if settings['directed'] else 'undirected'}"
                f"{', with self-pairs' if settings['diagonal'] else ''})")
        if table.per_line:
            numeric = found[len(found) - len(pairs):] if pairs else []
        else:
            numeric = found if table.columns != "unit columns" else ["n_lines"]
        for column in numeric:
            dtype = self.frame[column].dtype
            whole = column == "n_lines" or table.name == CODE_COUNTS.name
            if not (pd.api.types.is_integer_dtype(dtype) if whole else
                    pd.api.types.is_float_dtype(dtype) or pd.api.types.is_integer_dtype(dtype)):
                raise InputError(f"{self.path.name}: column {plain(column)!r} holds values of "
                                 f"dtype {dtype}, not {'whole ' if whole else ''}numbers")

    def check_count(self, settings: dict[str, Any]) -> None:
        """The table of lines holds the job's response lines, each once."""
        expected = settings.get("response_lines")
        if isinstance(expected, int) and len(self.frame) != expected:
            raise InputError(f"{self.path.name} holds {len(self.frame):,} lines, but "
                             f"settings.json says the job had {expected:,} response lines")


def _listed(names: Sequence[Hashable]) -> str:
    """Every one of the names, as messages show values."""
    return shown(names, len(names)) or "nothing"


def _same_units(tables: Sequence[Found], settings: dict[str, Any]) -> None:
    """Unit keys unique in every per-unit table, and the same units in the same order in each:
    a copied row would count a unit twice, a deleted one move it out of its group."""
    first = tables[0]
    for table in tables:
        index = table.frame.index
        if not index.is_unique:
            twice = index.duplicated(keep=False)
            positions = np.flatnonzero(twice)
            unit = index[positions[0]]
            again = next(k for k in positions[1:] if index[k] == unit)
            raise InputError(f"{table.path.name} gives the unit {plain(unit)!r} twice, at "
                             f"{table.place(int(positions[0]))} and {table.place(int(again))}: "
                             "each unit has one row")
    reference = first.frame.index
    for table in tables[1:]:
        index = table.frame.index
        if index.equals(reference):
            continue
        k = next((k for k, (a, b) in enumerate(zip(index, reference)) if a != b),
                 min(len(index), len(reference)))
        if k < len(index) and k < len(reference):
            where = (f"holds the unit {plain(index[k])!r} at {table.place(k)}, where "
                     f"{first.path.name} holds {plain(reference[k])!r} at {first.place(k)}")
        elif k < len(reference):
            where = (f"lacks the unit {plain(reference[k])!r} of {first.path.name} "
                     f"({first.place(k)}): it has {len(index):,} units, not {len(reference):,}")
        else:
            where = (f"holds the unit {plain(index[k])!r} at {table.place(k)}, which "
                     f"{first.path.name} lacks")
        raise InputError(f"{table.path.name} {where}; every per-unit table holds the same "
                         "units in the same order")


def read_table(folder: Path, name: str, schema: dict[str, Any] | None,
               settings: dict[str, Any]) -> Found | None:
    """One table of a results folder (None when it is not there): a Parquet file, a folder of
    Parquet parts (written by the workers of a cluster), or a CSV file read back to the dtypes
    it was written with."""
    parquet, path = folder / f"{name}.parquet", folder / f"{name}.csv"
    if parquet.is_dir():
        frame = _parquet(parquet)
        return Found(name, _in_order(frame, name, settings), parquet, False, ordered=False)
    if parquet.is_file():
        return Found(name, _parquet(parquet), parquet, False)
    if not path.is_file():
        return None
    if schema is None:
        raise InputError(f"{str(path)!r} cannot be read back: its settings.json does not say "
                         "what its columns hold")
    return Found(name, _csv(path, schema), path, True)


def _parquet(path: Path) -> pd.DataFrame:
    try:
        return pd.read_parquet(path)
    except (ValueError, OSError) as error:  # pyarrow's errors are ValueErrors or OSErrors
        raise InputError(f"{path.name} cannot be read as Parquet: {error}") from None


def _csv(path: Path, schema: dict[str, Any]) -> pd.DataFrame:
    """A CSV table of the writer's, read back to its dtypes; a cell edited into another type
    (or a header, or a line of more or fewer fields) is refused at its line."""
    dtypes: dict[str, str] = schema["dtypes"]
    # Files written before text was escaped: read as they were written (an empty text was
    # written as a missing value, and is read as one).
    current = schema.get("csv") == ENCODING
    header = _header(path, current)
    twice = next((name for k, name in enumerate(header) if name in header[:k]), None)
    if twice is not None:
        raise InputError(f"{path.name}: its header names the column {twice!r} twice")
    for column in dtypes:
        if column not in header:
            raise InputError(f"{path.name}: its header lacks the column {column!r}, which "
                             "settings.json says the table has")
    unknown = [column for column in header if column not in dtypes]
    if unknown:
        raise InputError(f"{path.name}: its header has the column {unknown[0]!r}, which "
                         "settings.json does not say the table has")
    # Datetimes and durations are read as text and converted after.
    direct = {c: t for c, t in dtypes.items() if not t.startswith(("datetime64", "timedelta64"))}
    try:
        frame = read_csv(path, dtype=direct) if current else pd.read_csv(
            path, dtype=direct, keep_default_na=False, na_values=[""])
    except (ValueError, TypeError, OverflowError) as error:
        raise _bad_cell(path, header, direct, error) from None
    for column, dtype in dtypes.items():
        if column not in direct:
            try:
                frame[column] = frame[column].astype(pd.api.types.pandas_dtype(dtype))
            except (ValueError, TypeError, OverflowError):
                raise _bad_time(path, frame, column, dtype) from None
    frame = frame.set_index(schema["index"])
    frame.index.names = schema["index_names"]
    return frame


def _in_order(frame: pd.DataFrame, name: str, settings: dict[str, Any]) -> pd.DataFrame:
    """The rows of a table written in parts, in the order of the table: units sorted; the lines
    by unit, then conversation, each part holding whole conversations in line order."""
    if name != LINE_CONNECTIONS.name:
        return frame.sort_index(kind="stable")
    if frame.empty:
        return frame
    units = group_ids(frame, settings["units"])
    conversations = group_ids(frame, settings["conversations"])
    ordered: pd.DataFrame = frame.iloc[np.lexsort((np.arange(len(frame)), conversations, units))]
    return ordered


# ---------------------------------------------------------------------------------------------
# Where an edited CSV file goes wrong
# ---------------------------------------------------------------------------------------------


def _records(path: Path) -> Iterator[tuple[int, list[str]]]:
    """Each record of a CSV file the package wrote, with the file line it starts on."""
    with path.open(newline="", encoding="utf-8", errors="replace") as file:
        yield from csv_records(file)


def record_lines(path: Path) -> list[int]:
    """The file line of each record of a CSV file, the header first."""
    return [line for line, _ in _records(path)]


def _header(path: Path, escaped: bool = True) -> list[str]:
    try:
        first = next(_records(path), None)
    except (OSError, csv.Error) as error:
        raise InputError(f"{path.name} cannot be read: {error}") from None
    if first is None:
        raise InputError(f"{path.name} is empty: it has no header line")
    return [unescaped(name) if escaped else name for name in first[1]]


def _fits(text: str, dtype: str) -> bool:
    """Whether a cell's text reads as a value of ``dtype`` (the marker of a missing value
    only where the dtype holds one)."""
    kind = pd.api.types.pandas_dtype(dtype)
    if text == MISSING:
        return not (isinstance(kind, np.dtype) and kind.kind in "biu")
    if pd.api.types.is_bool_dtype(kind):
        return text in ("True", "False")
    if pd.api.types.is_integer_dtype(kind):
        if not re.fullmatch(r"[+-]?\d+", text.strip()):
            return False
        width: Any = getattr(kind, "numpy_dtype", kind)  # Int64's, or int64 itself
        info = np.iinfo(width)
        return bool(info.min <= int(text) <= info.max)
    if pd.api.types.is_float_dtype(kind):
        try:
            float(text)
        except ValueError:
            return False
        return True
    return True


def _kind_words(dtype: str) -> str:
    kind = pd.api.types.pandas_dtype(dtype)
    if pd.api.types.is_bool_dtype(kind):
        return "True or False"
    if pd.api.types.is_integer_dtype(kind):
        return "a whole number" + ("" if isinstance(kind, np.dtype) else " or an empty cell")
    if pd.api.types.is_float_dtype(kind):
        return "a number"
    return f"a value of dtype {dtype}"


def _bad_cell(path: Path, header: list[str], dtypes: dict[str, str],
              error: Exception) -> InputError:
    """The first cell of the file that is not of its column's dtype, or line whose number of
    fields is not the header's: read record by record, so that no more than a line is held."""
    try:
        records = _records(path)
        next(records)
        for line, record in records:
            if len(record) != len(header):
                return InputError(f"{path.name}: line {line} has {len(record)} field"
                                  f"{'s' if len(record) != 1 else ''}, the header "
                                  f"{len(header)}")
            for column, text in zip(header, record):
                dtype = dtypes.get(column)
                if dtype is not None and not _fits(text, dtype):
                    return InputError(f"{path.name}: column {column!r}, line {line}: "
                                      f"{text!r} is not {_kind_words(dtype)}, as the column "
                                      f"holds (dtype {dtype} in settings.json)")
    except (OSError, csv.Error):
        pass
    return InputError(f"{path.name} cannot be read back: {' '.join(str(error).split())}")


def _bad_time(path: Path, frame: pd.DataFrame, column: str, dtype: str) -> InputError:
    """The first cell of a column of times or durations that does not read as one."""
    values = frame[column]
    for k, text in enumerate(values):
        if isinstance(text, float) and math.isnan(text):
            continue
        try:
            pd.Series([text]).astype(pd.api.types.pandas_dtype(dtype))
        except (ValueError, TypeError, OverflowError):
            line = record_lines(path)[k + 1]
            return InputError(f"{path.name}: column {column!r}, line {line}: {text!r} is not "
                              f"a value of dtype {dtype}, as the column holds")
    return InputError(f"{path.name}: column {column!r} cannot be read as {dtype}")
