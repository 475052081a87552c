"""Checks of the table and the plan of a job.

A job runs in three stages (see ``_compute``); this module is the first. ``make_plan`` needs
only the column names and dtypes; ``check_table`` makes the one pass over the data that every
check needs and completes the plan with what only the data can say (the factor levels, and so
the tensor of a ``FactorWindow``). The plan is a frozen, picklable value: it travels with every
batch of conversations to wherever that batch is computed.

Every check runs before anything is computed, and each names what it refuses: the argument,
the column, and the label of the first row concerned.
"""

from __future__ import annotations

from collections.abc import Callable, Hashable, Iterable, Sequence
from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from ._layout import DIRECTED, ROW, UNDIRECTED, Table, network_width, pair_labels, sum_tables
from ._keys import group_ids, plain, plain_key, sort_key
from ._windows import (
    Decay,
    FactorWindow,
    Stanza,
    TimeWindow,
    Window,
    WINDOW_KINDS,
    _column_names,
    duration_seconds,
    ground_weights,
)

WEIGHTS = ("binary", "product", "sqrt", "log1p")
Ints = NDArray[np.int64]


class TableError(ValueError):
    """A value of the table that cannot be used, with where it is: the column, the label of the
    row and, when known, the conversation. It pickles with all three, so that an error found
    while a batch is computed elsewhere is raised again here exactly as it was found."""

    def __init__(self, message: str, column: str | None = None, row: Hashable = None,
                 conversation: Hashable = None) -> None:
        super().__init__(message)
        self.column = column
        self.row = row
        self.conversation = conversation

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (str(self), self.column, self.row, self.conversation))


@dataclass(frozen=True)
class Plan:
    """Everything a batch of conversations needs besides its rows: resolved column roles, the
    window, the flags, and for the time windows the tensor of weights and windows."""

    codes: tuple[str, ...]
    units: tuple[str, ...]
    conversations: tuple[str, ...]
    order: tuple[str, ...]
    responses: str | None
    keep: tuple[str, ...]
    window: Window
    weight: str
    directed: bool
    diagonal: bool
    misses: bool
    datetime_times: bool = False
    # Time windows: the flat tensor, its shape and receiver axes, and the levels of each factor
    # (position along its axis = position in its tuple). None until the data pass for factors.
    tensor: NDArray[np.float64] | None = field(default=None, compare=False)
    dims: tuple[int, ...] = ()
    receiver: tuple[int, ...] = ()
    levels: tuple[tuple[Any, ...], ...] | None = None

    @property
    def time(self) -> str | None:
        return self.window.time if isinstance(self.window, (TimeWindow, FactorWindow)) else None

    @property
    def factors(self) -> tuple[str, ...]:
        return self.window.factors if isinstance(self.window, FactorWindow) else ()

    @property
    def columns(self) -> list[str]:
        """Every column a batch reads, each once."""
        time = (self.time,) if self.time else ()
        named = (*self.units, *self.conversations, *self.order, *time, *self.factors,
                 *((self.responses,) if self.responses else ()), *self.keep, *self.codes)
        return list(dict.fromkeys(named))

    @property
    def width(self) -> int:
        return network_width(len(self.codes), self.directed, self.diagonal)

    @property
    def tables(self) -> tuple[Table, ...]:
        """The per-unit tables of summed networks this window produces."""
        return sum_tables(type(self.window).__name__, self.misses)

    def with_levels(self, levels: Sequence[Sequence[Any]]) -> Plan:
        """The plan of a FactorWindow completed with the levels of its factors (each in sorted
        order, as the data pass finds them): the tensor of weights and windows."""
        if not isinstance(self.window, FactorWindow) or not all(levels):
            return self  # no factors, or an empty table: nothing to look up
        tensor, dims, receiver = factor_tensor(self.window, levels, self.datetime_times)
        return replace(self, tensor=tensor, dims=dims, receiver=receiver,
                       levels=tuple(tuple(level) for level in levels))


def _names(value: str | Sequence[str] | None, what: str, allow_empty: bool = True) -> tuple[str, ...]:
    return () if value is None else _column_names(value, what, allow_empty)


def make_plan(dtypes: pd.Series, *, codes: Sequence[str], units: str | Sequence[str],
              conversations: str | Sequence[str], window: Window, weight: str = "binary",
              directed: bool = False, diagonal: bool = False, misses: bool | None = None,
              order: str | Sequence[str] | None = None, responses: str | None = None,
              keep: str | Sequence[str] = (), index_name: Hashable = None) -> Plan:
    """The plan of a job from the table's column dtypes (``data.dtypes``) and the arguments of
    ``unit_networks``. Checks the arguments and that every named column exists; the values are
    checked by ``check_table``."""
    if not isinstance(window, WINDOW_KINDS):
        raise TypeError(
            f"window must be a Stanza, TimeWindow, FactorWindow or Decay, got {window!r}")
    for flag, value in (("directed", directed), ("diagonal", diagonal)):
        if not isinstance(value, (bool, np.bool_)):
            raise TypeError(f"{flag} must be True or False, got {value!r}")
    if misses is not None and not isinstance(misses, (bool, np.bool_)):
        raise TypeError(f"misses must be None, True or False, got {misses!r}")
    if not isinstance(weight, str) or weight.lower() not in (*WEIGHTS, "log"):
        raise ValueError(f"weight must be one of {', '.join(map(repr, WEIGHTS))}, got {weight!r}")
    weight = "log1p" if weight.lower() == "log" else weight.lower()
    if weight == "binary":
        for setting, value in ground_weights(window):
            if value not in (0.0, 1.0):
                raise ValueError(
                    f"{setting} is {value:g}, but weight='binary' counts a pair once per line "
                    "whatever its weight, so only ground weights of 0 or 1 can change a network; "
                    "pass weight='product' (or 'sqrt', 'log1p') to weigh lines by it")

    kind = type(window).__name__
    time_windows = isinstance(window, (TimeWindow, FactorWindow))
    if misses and not time_windows:
        raise ValueError(f"misses=True does not apply to {kind}: only TimeWindow and "
                         "FactorWindow count misses")
    if diagonal and isinstance(window, Stanza):
        raise ValueError("diagonal=True does not apply to Stanza: stanza windows have no "
                         "self-pairs")
    if directed and isinstance(window, Stanza) and window.forward:
        raise ValueError("Stanza forward does not apply to directed networks: a line's later "
                         "lines are never its ground; use forward=0")

    code_names = _check_codes(codes)
    roles: dict[str, tuple[str, ...]] = {
        "codes": code_names,
        "units": _names(units, "units", allow_empty=False),
        "conversations": _names(conversations, "conversations", allow_empty=False),
        "order": _names(order, "order"),
        "responses": _names(responses, "responses"),
        "keep": _names(keep, "keep"),
    }
    if responses is not None and not isinstance(responses, str):
        raise ValueError(f"responses must name one column, got {responses!r}")
    if time_windows:
        roles["time"] = (window.time,)  # type: ignore[union-attr]
    if isinstance(window, FactorWindow):
        roles["factors"] = window.factors
    columns = list(dtypes.index)
    for role, names in roles.items():
        for name in names:
            if name not in dtypes.index:
                raise ValueError(f"no column {name!r} ({role}); the columns are: "
                                 f"{_listing(columns)}")
            if role != "codes" and name in code_names:
                raise ValueError(f"column {name!r} is a code and cannot also be used as {role}")
    if len(set(columns)) != len(columns):
        twice = [name for name in dict.fromkeys(columns) if columns.count(name) > 1]
        used = [name for name in twice if any(name in names for names in roles.values())]
        if used:
            raise ValueError(f"the table has two columns named {used[0]!r}")

    time = window.time if time_windows else None  # type: ignore[union-attr]
    datetime_times = time is not None and pd.api.types.is_datetime64_any_dtype(dtypes[time])
    plan = Plan(
        codes=code_names, units=roles["units"], conversations=roles["conversations"],
        order=roles["order"] or ((time,) if time else ()), responses=responses,
        keep=roles["keep"], window=window, weight=weight, directed=bool(directed),
        diagonal=bool(diagonal), misses=time_windows if misses is None else bool(misses),
        datetime_times=bool(datetime_times))
    if plan.width == 0:
        raise ValueError("one code has no code pairs: use directed=True or diagonal=True, or "
                         "name more codes")
    _check_headers(plan, index_name)
    if isinstance(window, TimeWindow):
        length = duration_seconds(window.window, plan.datetime_times, window.time,
                                  "TimeWindow window")
        plan = replace(plan, tensor=np.array([window.ground_weight, length]), dims=(2,))
    return plan


def _check_headers(plan: Plan, index_name: Hashable) -> None:
    """Every table is written with its index as columns: refuses a job whose tables would have
    one header twice (a unit column named like a code pair, a keep column named n_lines), before
    anything is computed."""
    pairs = pair_labels(plan.codes, plan.directed, plan.diagonal)
    extra = [c for c in plan.conversations if c not in plan.units]
    row = ROW if index_name is None else str(index_name)
    headers = {
        "connections": [*plan.units, *pairs],
        "units": [*plan.units, "n_lines", *plan.keep],
        "line_connections": [row, *plan.units, *extra, *pairs],
    }
    for table, names in headers.items():
        seen: set[str] = set()
        for name in names:
            if name in seen:
                what = ("a code pair label" if name in pairs else
                        "the column of line counts" if name == "n_lines" else
                        "the row labels of the table's index" if name == row else "another column")
                raise ValueError(
                    f"column {name!r} would appear twice in the {table} table, as {what}; "
                    "rename it")
            seen.add(name)


def _check_codes(codes: Sequence[str]) -> tuple[str, ...]:
    if isinstance(codes, str):
        raise ValueError(f"codes must be a list of column names, got the single string {codes!r}")
    names = _column_names(codes, "codes")
    for name in names:
        for separator in (UNDIRECTED, DIRECTED):
            if separator in name:
                raise ValueError(f"code {name!r} contains {separator!r}, which separates the "
                                 "two codes of a column label; rename the column")
    return names


def _listing(columns: Sequence[Any], most: int = 40) -> str:
    shown = ", ".join(map(repr, columns[:most]))
    return shown + (f", ... ({len(columns)} in all)" if len(columns) > most else "")


# ---------------------------------------------------------------------------------------------
# The data pass
# ---------------------------------------------------------------------------------------------
#
# Every check marks the rows it refuses instead of stopping at the first, so that the one
# reported does not depend on how the table is cut up: a bad conversation key is reported
# first, the first such row in the table; any other value by where its line is in the
# conversations (the first conversation in sorted order, then the line's position in it, then
# the order of the checks). A job whose conversations are computed apart, on a cluster, can
# then find the same error in each part and keep the first.


@dataclass
class Problem:
    """Rows of one column that one check refuses: ``what(position)`` says what is wrong with
    the row at that position, without saying where it is."""

    column: str
    bad: NDArray[np.bool_]
    what: Callable[[int], str]


def _numbers(data: pd.DataFrame, column: str, what: str) -> Problem | None:
    """Numbers only (bool counts as 0/1), finite."""
    series = data[column]
    if not (pd.api.types.is_numeric_dtype(series.dtype)):
        objects = series.to_numpy(dtype=object)
        numeric = np.fromiter((isinstance(v, (int, float, np.number)) and not isinstance(v, bool)
                               for v in objects), dtype=bool, count=len(objects))
        # Refused at its first value that is not a number; a column of numbers in the wrong
        # dtype at its first line.
        return Problem(column, ~numeric if not numeric.all() else np.ones(len(objects), dtype=bool),
                       lambda k: f"{what} column {column!r} is not numeric (dtype "
                       f"{series.dtype}): {objects[k]!r}")
    if pd.api.types.is_integer_dtype(series.dtype) and not series.hasnans:
        return None  # whole numbers are finite
    values = series.to_numpy(dtype=np.float64, na_value=np.nan)
    bad = ~np.isfinite(values)
    if not bad.any():
        return None

    def shown(k: int) -> str:
        return f"column {column!r}: {what} {'NaN' if np.isnan(values[k]) else values[k]}"
    return Problem(column, bad, shown)


# The largest whole number a float64 holds exactly together with all smaller ones.
EXACT_INTEGER = 2**53


def _codes(data: pd.DataFrame, column: str) -> Problem | None:
    """A code column: numbers (bool counts as 0/1), finite, 0 or more (a negative count, such
    as -1 for "missing", would give negative networks and count as a code present), and whole
    numbers small enough for the float64 the engine computes in."""
    problem = _numbers(data, column, "code")
    if problem is not None:
        return problem
    series = data[column]
    if pd.api.types.is_bool_dtype(series.dtype):
        return None
    if pd.api.types.is_integer_dtype(series.dtype):
        values = series.to_numpy()
        negative = values < 0
        too_large = (values > EXACT_INTEGER) | (values < -EXACT_INTEGER)
        bad = negative | too_large
        if not bad.any():
            return None

        def shown_int(k: int) -> str:
            value = plain(values[k])
            if negative[k]:
                return f"column {column!r}: code {value}; codes must be 0 or more (0: absent)"
            return (f"column {column!r}: code {value} is larger than a float64 holds exactly "
                    f"({EXACT_INTEGER})")
        return Problem(column, bad, shown_int)
    floats = series.to_numpy(dtype=np.float64, na_value=np.nan)
    negative = floats < 0
    if not negative.any():
        return None
    return Problem(column, negative, lambda k: f"column {column!r}: code {plain(floats[k])}; "
                   "codes must be 0 or more (0: absent)")


def _labels(data: pd.DataFrame, column: str, what: str) -> Problem | None:
    """A key, order or factor column: no missing values, no object column of mixed types."""
    series = data[column]
    missing = series.isna().to_numpy()
    if missing.any():
        return Problem(column, missing,
                       lambda k: f"column {column!r}: {what} {series.iloc[k]!r} (missing)")
    if series.dtype == object and len(series):
        kind = pd.api.types.infer_dtype(series, skipna=False)
        if kind.startswith("mixed") and kind != "mixed-integer-float":
            types = series.map(type).to_numpy()
            return Problem(column, types != types[0],
                           lambda k: f"column {column!r}: {what} values of mixed types "
                           f"({types[0].__name__} and {types[k].__name__}); convert the column "
                           "to one type")
    return None


def _responses(data: pd.DataFrame, column: str) -> Problem | None:
    series = data[column]
    if pd.api.types.is_bool_dtype(series.dtype) and not series.isna().any():
        return None
    values = series.to_numpy(dtype=object)
    ok = np.fromiter((isinstance(v, (bool, np.bool_)) for v in values), dtype=bool,
                     count=len(values))
    # Refused at its first value that is not a boolean; a column of booleans in the wrong
    # dtype at its first line.
    bad = ~ok if not ok.all() else np.ones(len(values), dtype=bool)
    return Problem(column, bad, lambda k: f"responses column {column!r} must be boolean "
                   f"(True/False), got dtype {series.dtype}: {values[k]!r}")


def _keep(data: pd.DataFrame, plan: Plan, conversations: Conversations) -> list[Problem]:
    """Keep columns constant per unit: each line against the unit's first line (its first
    conversation in sorted order, first in table order there). Lines without a sound unit key
    are left to the unit checks."""
    if not plan.keep or data.empty:
        return []
    conversation = conversations()
    units = data[list(plan.units)]
    rows = np.flatnonzero(units.notna().all(axis=1).to_numpy())
    unit = units.iloc[rows].groupby(list(plan.units), sort=False, observed=True).ngroup().to_numpy()
    order = np.lexsort((rows, conversation[rows]))
    first_of_unit = np.empty(int(unit.max(initial=-1)) + 1, dtype=np.int64)
    first_of_unit[unit[order[::-1]]] = rows[order[::-1]]  # the last write is the first in order
    first = np.arange(len(data))
    first[rows] = first_of_unit[unit]

    def differs(column: str, values: NDArray[Any]) -> Callable[[int], str]:
        return lambda k: (f"column {column!r}: keep value {values[k]!r} differs from "
                          f"{values[first[k]]!r}, the unit's first; keep columns must be "
                          "constant per unit")

    problems = []
    for column in plan.keep:
        values = data[column].to_numpy()
        missing = pd.isna(values)
        same = (values == values[first]) | (missing & missing[first])
        if not same.all():
            problems.append(Problem(column, ~same, differs(column, values)))
    return problems


class Conversations:
    """The conversation number of every row (in sorted key order), worked out when first
    needed: a table that passes every check without keep columns never needs it."""

    def __init__(self, data: pd.DataFrame, plan: Plan) -> None:
        self._data, self._plan = data, plan
        self._numbers: Ints | None = None

    def __call__(self) -> Ints:
        if self._numbers is None:
            self._numbers = group_ids(self._data, self._plan.conversations)
        return self._numbers


def conversation_problems(data: pd.DataFrame, plan: Plan) -> list[Problem]:
    """The checks of the conversation columns (whatever other role they also have)."""
    return [p for column in plan.conversations
            if (p := _labels(data, column, "conversation")) is not None]


def line_problems(data: pd.DataFrame, plan: Plan, conversation: Conversations) -> list[Problem]:
    """The checks of every other column, in the order they are reported for the same line;
    ``conversation`` numbers each row's conversation (keys already checked)."""
    checks: list[Problem | None] = [_codes(data, column) for column in plan.codes]
    for role, columns in (("unit", plan.units), ("factor", plan.factors)):
        checks += [_labels(data, column, role) for column in columns
                   if column not in plan.conversations]
    time = plan.time
    checks += [_labels(data, column, "order") for column in plan.order if column != time]
    if time is not None:
        if plan.datetime_times:
            missing = data[time].isna().to_numpy()
            checks.append(Problem(time, missing, lambda k: f"column {time!r}: time NaT (missing)")
                          if missing.any() else None)
        else:
            checks.append(_numbers(data, time, "time"))
    if plan.responses is not None:
        checks.append(_responses(data, plan.responses))
    return [p for p in checks if p is not None] + _keep(data, plan, conversation)


def conversation_key(data: pd.DataFrame, plan: Plan, position: int) -> Hashable:
    return plain_key(tuple(data[list(plan.conversations)].iloc[position]))


@dataclass
class Found:
    """The first refused line of a table or of a part of it: the error, and where it ranks
    (conversation key, line position in it, check) against those of other parts."""

    error: TableError
    conversation: tuple[Any, ...]
    line: int
    check: int


def first_line_problem(data: pd.DataFrame, plan: Plan, problems: Sequence[Problem],
                       conversations: Conversations, show_rows: bool) -> Found:
    """The problem reported of a table whose conversation keys are sound: in its first
    conversation with a problem, at the first line, by the checks' order there. Lines are
    numbered from 1 in line order: the order columns (those with no problem in that
    conversation), then table position."""
    conversation = conversations()
    bad_any = np.zeros(len(data), dtype=bool)
    for problem in problems:
        bad_any |= problem.bad
    first_conversation = conversation[bad_any].min()
    rows = np.flatnonzero(conversation == first_conversation)
    refused = {p.column for p in problems if p.bad[rows].any()}
    keys = [sort_key(data[column].iloc[rows]) for column in plan.order
            if column not in refused]
    line_of_row = np.empty(len(rows), dtype=np.int64)
    line_of_row[np.lexsort((np.arange(len(rows)), *reversed(keys)))] = np.arange(len(rows))
    best: tuple[int, int, int] | None = None
    for check, problem in enumerate(problems):
        hits = np.flatnonzero(problem.bad[rows])
        if len(hits):
            k = int(hits[np.argmin(line_of_row[hits])])
            candidate = (int(line_of_row[k]), check, int(rows[k]))
            best = candidate if best is None or candidate < best else best
    assert best is not None
    line, check, position = best
    problem = problems[check]
    key = conversation_key(data, plan, position)
    where = f" at line {line + 1} of conversation {key!r}"
    if show_rows:
        where += f" (row {plain(data.index[position])!r})"
    error = TableError(problem.what(position) + where, problem.column, data.index[position], key)
    return Found(error, key if isinstance(key, tuple) else (key,), line, check)


def first_key_problem(data: pd.DataFrame, problems: Sequence[Problem], show_rows: bool
                      ) -> KeyProblem:
    """The bad conversation key reported: the first such row of the table, by the checks'
    order on the same row."""
    position, check = min((int(np.argmax(p.bad)), k) for k, p in enumerate(problems))
    problem = problems[check]
    row = data.index[position] if show_rows else None
    return KeyProblem(problem.what(position), problem.column, position, row, show_rows)


@dataclass
class KeyProblem:
    """A bad conversation key at row ``position`` of a table (or of a part of it)."""

    what: str
    column: str
    position: int
    row: Hashable
    show_row: bool

    def error(self, offset: int = 0) -> TableError:
        """The error, the part's first row being line ``offset`` + 1 of the table."""
        where = f" at line {offset + self.position + 1} of the table"
        if self.show_row:
            where += f" (row {plain(self.row)!r})"
        return TableError(self.what + where, self.column, self.row)


def factor_levels(data: pd.DataFrame, plan: Plan) -> list[tuple[Any, ...]]:
    """The levels present of each factor column, sorted as groupby(sort=True) sorts them."""
    levels = []
    for column in plan.factors:
        series = data[column]
        if isinstance(series.dtype, pd.CategoricalDtype):
            present = series.cat.remove_unused_categories().cat.categories
        else:
            present = pd.Index(series.unique()).sort_values()
        levels.append(tuple(present))
    return levels


def check_table(data: pd.DataFrame, plan: Plan, show_rows: bool | None = None) -> Plan:
    """The one pass over the data: every value check, then the plan completed with the factor
    levels. Raises TableError (a ValueError) naming the column, the line in its conversation
    and, where the index labels rows uniquely (``show_rows`` None) or when asked, the row."""
    problems = conversation_problems(data, plan)
    if problems:
        raise first_key_problem(data, problems, _unique_index(data, show_rows)).error()
    conversation = Conversations(data, plan)
    problems = line_problems(data, plan, conversation)
    if problems:
        found = first_line_problem(data, plan, problems, conversation,
                                   _unique_index(data, show_rows))
        raise found.error
    return plan.with_levels(factor_levels(data, plan))


def _unique_index(data: pd.DataFrame, show_rows: bool | None) -> bool:
    return bool(data.index.is_unique) if show_rows is None else show_rows


# ---------------------------------------------------------------------------------------------
# The tensor of a FactorWindow
# ---------------------------------------------------------------------------------------------


def factor_tensor(window: FactorWindow, levels: Sequence[Sequence[Any]], datetime_times: bool
                  ) -> tuple[NDArray[np.float64], tuple[int, ...], tuple[int, ...]]:
    """The flat (column-major) tensor of weights and windows, its dims and receiver axes: one
    axis per factor, one position per level present, and the quantity axis (weight, window)."""
    def seconds(value: Any, what: str) -> float:
        return duration_seconds(value, datetime_times, window.time, what)

    shape = tuple(max(len(level), 1) for level in levels)
    values = np.full((*shape, 2), np.nan)
    given = np.zeros(shape, dtype=bool), np.zeros(shape, dtype=bool)
    position = [{label: k for k, label in enumerate(level)} for level in levels]
    for q, setting, what in ((0, window.ground_weight, "ground_weight"), (1, window.window, "window")):
        if not isinstance(setting, dict):
            values[..., q] = setting if q == 0 else seconds(setting, f"FactorWindow {what}")
            given[q][...] = True
            continue
        for key, value in setting.items():
            index = []
            for factor, label, where in zip(window.factors, key, position):
                if label not in where:
                    raise ValueError(
                        f"FactorWindow {what} has an entry for {_key(key)}, but factor "
                        f"{factor!r} has no level {label!r} in the table")
                index.append(where[label])
            cell = tuple(index)
            values[cell + (q,)] = value if q == 0 else seconds(value, f"FactorWindow {what}")
            given[q][cell] = True
    for q, what in ((0, "ground_weight"), (1, "window")):
        if given[q].all():
            continue
        if window.default is None:
            cell = tuple(int(k[0]) for k in np.nonzero(~given[q]))
            missing = tuple(level[k] for level, k in zip(levels, cell))
            raise ValueError(
                f"FactorWindow {what} does not cover the levels {_key(missing)} of "
                f"{list(window.factors)}; add them or give default=(ground_weight, window)")
        fill = window.default[0] if q == 0 else seconds(window.default[1], "FactorWindow default")
        values[..., q][~given[q]] = fill
    receiver = tuple(window.factors.index(name) for name in window.from_response)
    return values.ravel(order="F"), (*shape, 2), receiver


def _key(levels: Iterable[Any]) -> str:
    levels = tuple(levels)
    return repr(levels[0]) if len(levels) == 1 else repr(levels)


