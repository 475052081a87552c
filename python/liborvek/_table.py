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

from collections.abc import Hashable, Iterable, Sequence
from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from ._windows import (
    Decay,
    FactorWindow,
    Stanza,
    TimeWindow,
    Window,
    WINDOW_KINDS,
    _column_names,
    duration_seconds,
)

WEIGHTS = ("binary", "product", "sqrt", "log1p")
# The per-unit tables a window can produce, in the order they are reported.
TABLES = ("connections", "self_connections", "misses", "self_misses")
UNDIRECTED = " & "
DIRECTED = " -> "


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
        p = len(self.codes)
        if self.directed:
            return p * p
        return p * (p + 1) // 2 if self.diagonal else p * (p - 1) // 2

    @property
    def tables(self) -> tuple[str, ...]:
        """The per-unit tables this window produces."""
        if isinstance(self.window, Stanza):
            return ("connections",)
        if isinstance(self.window, Decay) or not self.misses:
            return ("connections", "self_connections")
        return TABLES

    def labels(self) -> list[str]:
        """Column labels of the connection and miss tables, in the library's layout order."""
        c, p = self.codes, len(self.codes)
        if self.directed:  # position i + p*j: ground i -> response j
            return [f"{c[i]}{DIRECTED}{c[j]}" for j in range(p) for i in range(p)]
        last = 1 if self.diagonal else 0  # pairs (i, j), by j then i, i < j (i <= j)
        return [f"{c[i]}{UNDIRECTED}{c[j]}" for j in range(p) for i in range(j + last)]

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
              keep: str | Sequence[str] = ()) -> Plan:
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
    if isinstance(window, TimeWindow):
        length = duration_seconds(window.window, plan.datetime_times, window.time,
                                  "TimeWindow window")
        plan = replace(plan, tensor=np.array([window.ground_weight, length]), dims=(2,))
    return plan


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


def _row(data: pd.DataFrame, position: int) -> str:
    return f"row {data.index[position]!r}"


def _first(mask: NDArray[np.bool_]) -> int:
    return int(np.argmax(mask))


def _fail(data: pd.DataFrame, column: str, position: int, message: str) -> TableError:
    return TableError(f"column {column!r}: {message} at {_row(data, position)}", column,
                      data.index[position])


def _check_numbers(data: pd.DataFrame, column: str, what: str) -> None:
    """Numbers only (bool counts as 0/1), finite."""
    series = data[column]
    if not (pd.api.types.is_numeric_dtype(series.dtype)):
        values = series.to_numpy(dtype=object)
        numeric = np.fromiter((isinstance(v, (int, float, np.number)) and not isinstance(v, bool)
                               for v in values), dtype=bool, count=len(values))
        position = _first(~numeric) if not numeric.all() else 0
        raise TableError(
            f"{what} column {column!r} is not numeric (dtype {series.dtype}): "
            f"{_row(data, position)} holds {values[position]!r}", column, data.index[position])
    if pd.api.types.is_integer_dtype(series.dtype) and not series.hasnans:
        return  # whole numbers are finite
    values = series.to_numpy(dtype=np.float64, na_value=np.nan)
    bad = ~np.isfinite(values)
    if bad.any():
        position = _first(bad)
        shown = "NaN" if np.isnan(values[position]) else str(values[position])
        raise _fail(data, column, position, f"{what} {shown}")


def _check_labels(data: pd.DataFrame, column: str, what: str) -> None:
    """A key, order or factor column: no missing values, no object column of mixed types."""
    series = data[column]
    missing = series.isna().to_numpy()
    if missing.any():
        position = _first(missing)
        raise _fail(data, column, position, f"{what} {series.iloc[position]!r} (missing)")
    if series.dtype == object and len(series):
        kind = pd.api.types.infer_dtype(series, skipna=False)
        if kind.startswith("mixed") and kind != "mixed-integer-float":
            types = series.map(type).to_numpy()
            position = _first(types != types[0])
            raise _fail(data, column, position,
                        f"{what} values of mixed types ({types[0].__name__} and "
                        f"{types[position].__name__}); convert the column to one type")


def _check_responses(data: pd.DataFrame, column: str) -> None:
    series = data[column]
    if pd.api.types.is_bool_dtype(series.dtype) and not series.isna().any():
        return
    values = series.to_numpy(dtype=object)
    ok = np.fromiter((isinstance(v, (bool, np.bool_)) for v in values), dtype=bool,
                     count=len(values))
    position = _first(~ok) if not ok.all() else 0
    raise TableError(
        f"responses column {column!r} must be boolean (True/False), got dtype {series.dtype}: "
        f"{_row(data, position)} holds {values[position]!r}", column, data.index[position])


def _check_keep(data: pd.DataFrame, plan: Plan) -> None:
    if not plan.keep or data.empty:
        return
    unit = data.groupby(list(plan.units), sort=False, observed=True).ngroup().to_numpy()
    _, first_of_unit = np.unique(unit, return_index=True)
    first = first_of_unit[unit]
    for column in plan.keep:
        values = data[column].to_numpy()
        missing = pd.isna(values)
        same = (values == values[first]) | (missing & missing[first])
        if not same.all():
            position = _first(~same)
            raise _fail(data, column, position,
                        f"keep value {values[position]!r} differs from {values[first[position]]!r} "
                        f"of the same unit (at {_row(data, int(first[position]))}); keep columns "
                        "must be constant per unit")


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


def check_table(data: pd.DataFrame, plan: Plan) -> Plan:
    """The one pass over the data: every value check, then the plan completed with the factor
    levels. Raises TableError (a ValueError) naming the column and the first row label."""
    for column in plan.codes:
        _check_numbers(data, column, "code")
    for role, columns in (("unit", plan.units), ("conversation", plan.conversations),
                          ("factor", plan.factors)):
        for column in columns:
            _check_labels(data, column, role)
    time = plan.time
    for column in plan.order:
        if column != time:
            _check_labels(data, column, "order")
    if time is not None:
        if plan.datetime_times:
            missing = data[time].isna().to_numpy()
            if missing.any():
                raise _fail(data, time, _first(missing), "time NaT (missing)")
        else:
            _check_numbers(data, time, "time")
    if plan.responses is not None:
        _check_responses(data, plan.responses)
    _check_keep(data, plan)
    return plan.with_levels(factor_levels(data, plan))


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


