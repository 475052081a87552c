"""The cells of every CSV file the package writes, and how they are read back.

A CSV cell is text, and two things that differ in a table would read alike from it: a missing
value and the empty text ``""`` (both an empty cell, as pandas writes them), and a text that a
spreadsheet runs as a formula. So every text cell and header is written by one rule, undone
exactly when the package reads its own files:

* a text that is empty, or begins with an apostrophe, ``=``, ``+``, ``-``, ``@``, a tab or a
  carriage return (what a spreadsheet reads as the start of a formula, as common practice
  for files that spreadsheets open recommends), is written with a leading apostrophe: the
  empty text as ``'``, ``=SUM(A1)`` as ``'=SUM(A1)``, ``'quoted`` as ``''quoted``;
* a missing value is the empty cell, and only it is read back as missing (text such as
  ``NA``, ``null`` or ``N/A`` stays text).

Reading removes one leading apostrophe from every text that has one. Numbers, times and other
values that are not text are written as pandas writes them, so a column of numbers reads as
numbers anywhere; Parquet files keep every value as it is and need no rule.
"""

from __future__ import annotations

import csv
from collections.abc import Hashable, Iterable, Iterator
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

MISSING = ""  # the cell of a missing value
ESCAPE = "'"
# How a results folder's settings.json says that a CSV table was written by these rules.
ENCODING = {"missing": MISSING, "escape": ESCAPE}
# What a spreadsheet reads as the start of a formula (a tab and a carriage return too: some
# strip them and read what follows).
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


def escaped(text: str) -> str:
    """``text`` as a CSV cell or header: with a leading apostrophe when it is empty, begins as
    a formula does or begins with an apostrophe."""
    if not text or text.startswith(FORMULA_STARTS) or text.startswith(ESCAPE):
        return ESCAPE + text
    return text


def unescaped(text: str) -> str:
    """A text cell or header as it was before ``escaped``."""
    return text[1:] if text.startswith(ESCAPE) else text


def csv_records(lines: Iterable[str], delimiter: str = ",") -> Iterator[tuple[int, list[str]]]:
    """Each record of a CSV text with the line of the text it starts on (the header is line
    1): a quoted cell may span lines, and the blank lines, which pandas skips, are
    skipped."""
    reader = csv.reader(lines, delimiter=delimiter)
    start = 1
    for record in reader:
        if record and (len(record) > 1 or record[0].strip()):
            yield start, record
        start = reader.line_num + 1


def _is_text_dtype(dtype: Any) -> bool:
    return dtype == object or (pd.api.types.is_string_dtype(dtype)
                               and not isinstance(dtype, pd.CategoricalDtype))


def _mapped(values: pd.Series, change: Any) -> pd.Series:
    """``values`` with ``change`` applied to each distinct text (keys repeat: a table of lines
    holds a few units and conversations over many lines, so each is changed once)."""
    dtype = values.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        categories = dtype.categories
        if not _is_text_dtype(categories.dtype):
            return values
        renamed = [change(c) if isinstance(c, str) else c for c in categories]
        if renamed == list(categories):
            return values
        return values.cat.rename_categories(renamed)
    if not _is_text_dtype(dtype):
        return values
    codes, uniques = pd.factorize(values, use_na_sentinel=True)
    changed = [change(u) if isinstance(u, str) else u for u in uniques]
    if all(a is b or a == b for a, b in zip(changed, uniques)):
        return values
    table = np.empty(len(changed) + 1, dtype=object)
    table[:-1] = changed
    table[-1] = np.nan  # (written as the marker, whatever kind of missing it was)
    out = pd.Series(table[codes], index=values.index, name=values.name)
    return out.astype(dtype) if dtype != object else out


def _names(names: list[Hashable], change: Any) -> list[Hashable]:
    return [change(name) if isinstance(name, str) else name for name in names]


def write_csv(frame: pd.DataFrame, path: Path, index: bool = True) -> None:
    """``frame`` as a CSV file, its index as the first columns (``index``), by the rules
    above. Only the text columns are changed (each of its distinct values once); the others
    are written from the frame's own memory."""
    table = frame.reset_index() if index else frame.copy(deep=False)
    for k in range(table.shape[1]):
        column = table.iloc[:, k]
        changed = _mapped(column, escaped)
        if changed is not column:
            table.isetitem(k, changed.array)
    table.columns = pd.Index(_names(list(table.columns), escaped))
    # A field is quoted when it holds a character of the line ending: with "\n" alone, a
    # text holding a carriage return would be written bare, and read as two lines.
    returns = any(_holds_return(table.iloc[:, k]) for k in range(table.shape[1])) or any(
        isinstance(name, str) and "\r" in name for name in table.columns)
    table.to_csv(path, index=False, na_rep=MISSING, lineterminator="\r\n" if returns else "\n")


def _holds_return(values: pd.Series) -> bool:
    dtype = values.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        found: Any = dtype.categories
    elif _is_text_dtype(dtype):
        found = pd.unique(values.dropna())
    else:
        return False
    return any(isinstance(value, str) and "\r" in value for value in found)


def read_csv(path: Path, dtype: dict[str, Any] | None = None, **options: Any) -> pd.DataFrame:
    """A CSV file written by ``write_csv``, its headers and text cells as they were: missing
    only where a cell is empty. ``dtype`` is keyed by the names as they were."""
    written = {escaped(name): kind for name, kind in (dtype or {}).items()}
    frame = pd.read_csv(path, dtype=written, keep_default_na=False, na_values=[MISSING],
                        **options)
    return unescaped_frame(frame)


def unescaped_frame(frame: pd.DataFrame) -> pd.DataFrame:
    """The headers and text cells of a frame read from such a file, as they were."""
    frame.columns = pd.Index(_names(list(frame.columns), unescaped))
    for k in range(frame.shape[1]):
        column = frame.iloc[:, k]
        changed = _mapped(column, unescaped)
        if changed is not column:
            frame.isetitem(k, changed.array)
    return frame
