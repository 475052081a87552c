"""The checks of the data: the one pass over the table that every check needs, before
anything is computed. Each check names what it refuses: the column, the line in its
conversation and, where the index labels rows uniquely, the row."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from ._errors import (
    Conversations,
    Problem,
    first_key_problem,
    first_line_problem,
)
from ._keys import plain
from ._plan import Plan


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


