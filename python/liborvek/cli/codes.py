"""The code columns of a table when the command line is not told them: which columns a
researcher means as codes, and why each other column is not one.

A column is a code when every cell is a number of 0 or more (TRUE/FALSE, as spreadsheets and
R write 0/1 codes, are 0 and 1) and nothing says it is something else: a line number, a time
or an id by its name, a quantity that increases along every conversation, or an attribute
constant within each conversation or unit. A column of 0 and 1 is what a code most often is,
so only strong evidence leaves one out. A column of such numbers but for a few cells is
refused, naming the cells: whether it is a code cannot be told.
"""

from __future__ import annotations

import re
from collections.abc import Collection, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

from liborvek._base.errors import InputError
from liborvek._base.keys import group_ids, plain
from liborvek.cli.input import SHOWN, Source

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
    if _named_as_id(name):  # speaker_id, UserID
        return True
    words = [w for w in _words(name) if not w.isdigit()]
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
    of 0 or more (True and False are 1 and 0) and which no option names. A column of other
    values than 0 and 1 is left out when it looks like something a researcher would not mean as a code: a line number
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
    except (InputError, TypeError):  # missing or unhashable keys: the job's checks say so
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
    if isinstance(dtype, pd.CategoricalDtype):
        return "categories"
    if pd.api.types.is_datetime64_any_dtype(dtype) or pd.api.types.is_timedelta64_dtype(dtype):
        return "dates or times"
    empty = series.isna().to_numpy()
    if empty.all():
        return "empty"
    if pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype):
        # True and False (read from TRUE/FALSE cells) are the codes 1 and 0.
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
    raise InputError(
        f"column {column!r} holds numbers of 0 or more but for {count}: {', '.join(cells)}"
        f"{more}; so it may be a code or not: a code holds a number of 0 or more in every "
        "cell (0 where it is absent); fix the cells, or name the codes with --codes")


