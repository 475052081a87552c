"""The plan of a job: the arguments of ``unit_networks`` checked against the table's column
names and dtypes, before any value is read.

The plan is a frozen, picklable value: it travels with every batch of conversations to wherever
that batch is computed. ``_checks.check_table`` completes it with what only the data can say
(the factor levels, and so the tensor of a ``FactorWindow``).
"""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from liborvek._base.errors import InputError, InputTypeError, Term
from liborvek._base.keys import holds_numbers
from liborvek._base.schema import DIRECTED, ROW, UNDIRECTED, Table, network_width, pair_labels, sum_tables
from liborvek._base.validate import column_names, flag
from liborvek._base.windows import (FactorWindow, Stanza, TimeWindow, Window, WINDOW_KINDS,
                                    ground_weights, levels_text, window_length)

WEIGHTS = ("binary", "product", "sqrt", "log1p")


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
    return () if value is None else column_names(value, what, allow_empty)


def make_plan(dtypes: pd.Series, *, codes: Sequence[str], units: str | Sequence[str],
              conversations: str | Sequence[str], window: Window, weight: str = "binary",
              directed: bool = False, diagonal: bool = False, misses: bool | None = None,
              order: str | Sequence[str] | None = None, responses: str | None = None,
              keep: str | Sequence[str] = (), index_name: Hashable = None) -> Plan:
    """The plan of a job from the table's column dtypes (``data.dtypes``) and the arguments of
    ``unit_networks``. Checks the arguments and that every named column exists; the values are
    checked by ``check_table``."""
    if not isinstance(window, WINDOW_KINDS):
        raise InputTypeError(
            f"window must be a Stanza, TimeWindow, FactorWindow or Decay, got {window!r}")
    flag(directed, "directed")
    flag(diagonal, "diagonal")
    flag(misses, "misses", allow_none=True)
    if not isinstance(weight, str) or weight.lower() not in (*WEIGHTS, "log"):
        raise InputError(f"weight must be one of {', '.join(map(repr, WEIGHTS))}, got {weight!r}")
    weight = "log1p" if weight.lower() == "log" else weight.lower()
    check_ground_weights(window, weight)

    kind = type(window).__name__
    time_windows = isinstance(window, (TimeWindow, FactorWindow))
    if misses and not time_windows:
        raise InputError(Term("misses=True"), f" does not apply to {kind}: only TimeWindow and "
                         "FactorWindow count misses")
    if diagonal and isinstance(window, Stanza):
        raise InputError(Term("diagonal=True"), " does not apply to Stanza: stanza windows have "
                         "no self-pairs")
    if directed and isinstance(window, Stanza) and window.forward:
        raise InputError(Term("Stanza forward"), " does not apply to directed networks: a line's "
                         "later lines are never its ground; use ", Term("forward=0"))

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
        raise InputError(f"responses must name one column, got {responses!r}")
    if time_windows:
        roles["time"] = (window.time,)  # type: ignore[union-attr]
    if isinstance(window, FactorWindow):
        roles["factors"] = window.factors
    columns = list(dtypes.index)
    for role, names in roles.items():
        for name in names:
            if name not in dtypes.index:
                raise InputError(f"no column {name!r} ({role}); the columns are: "
                                 f"{_listing(columns)}")
            if role != "codes" and name in code_names:
                raise InputError(f"column {name!r} is a code and cannot also be used as {role}")
    if len(set(columns)) != len(columns):
        twice = [name for name in dict.fromkeys(columns) if columns.count(name) > 1]
        used = [name for name in twice if any(name in names for names in roles.values())]
        if used:
            raise InputError(f"the table has two columns named {used[0]!r}")

    time = window.time if time_windows else None  # type: ignore[union-attr]
    datetime_times = time is not None and pd.api.types.is_datetime64_any_dtype(dtypes[time])
    if time is not None and not datetime_times and not holds_numbers(dtypes[time]):
        if pd.api.types.is_numeric_dtype(dtypes[time]):  # decimals, complex numbers
            raise InputError(
                f"time column {time!r} holds numbers of dtype {dtypes[time]}, which a float64 "
                f"does not hold exactly: convert it first, e.g. data[{time!r}] = "
                f"data[{time!r}].astype('float64'), or to whole numbers of a finer unit to "
                "keep every time exact")
        raise InputError(
            f"time column {time!r} holds {_kind_of(dtypes[time])}, not numbers or datetimes: "
            f"convert it first, e.g. data[{time!r}] = pd.to_datetime(data[{time!r}], "
            "format='ISO8601') for ISO dates and times (add utc=True when they mix time zones)")
    plan = Plan(
        codes=code_names, units=roles["units"], conversations=roles["conversations"],
        order=roles["order"] or ((time,) if time else ()), responses=responses,
        keep=roles["keep"], window=window, weight=weight, directed=bool(directed),
        diagonal=bool(diagonal), misses=time_windows if misses is None else bool(misses),
        datetime_times=bool(datetime_times))
    if plan.width == 0:
        raise InputError("one code has no code pairs: use ", Term("directed=True"), " or ",
                         Term("diagonal=True"), ", or name more codes")
    _check_headers(plan, index_name)
    if isinstance(window, TimeWindow):
        length = window_length(window.window, plan.datetime_times, window.time,
                               Term("TimeWindow window"))
        plan = replace(plan, tensor=np.array([window.ground_weight, length]), dims=(2,))
    return plan


def check_ground_weights(window: Window, weight: str) -> None:
    """Under "binary" a line counts a pair once whatever its weight, so a ground weight other
    than 0 or 1 would change nothing without a word: refused, saying how to weigh lines
    instead. Needs only the window, so that a caller can ask before reading any data."""
    if weight != "binary":
        return
    for setting, value in ground_weights(window):
        if value not in (0.0, 1.0):
            raise InputError(
                setting, f" is {value:g}, but ", Term("weight='binary'"), " counts a pair once "
                "per line whatever its weight, so only ground weights of 0 or 1 can change a "
                "network; pass ", Term("weight='product' (or 'sqrt', 'log1p')"), " to weigh "
                "lines by it")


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
                raise InputError(
                    f"column {name!r} would appear twice in the {table} table, as {what}; "
                    "rename it")
            seen.add(name)


def _kind_of(dtype: Any) -> str:
    """What a column of this dtype holds, in words."""
    if dtype == object:
        return "text or values of mixed kinds (dtype object)"
    if pd.api.types.is_string_dtype(dtype) and not isinstance(dtype, pd.CategoricalDtype):
        return f"text (dtype {dtype})"
    if pd.api.types.is_bool_dtype(dtype):
        return f"True/False values (dtype {dtype})"
    return f"values of dtype {dtype}"


def _check_codes(codes: Sequence[str]) -> tuple[str, ...]:
    if isinstance(codes, str):
        raise InputError(f"codes must be a list of column names, got the single string {codes!r}")
    names = column_names(codes, "codes")
    for name in names:
        for separator in (UNDIRECTED, DIRECTED):
            if separator in name:
                raise InputError(f"code {name!r} contains {separator!r}, which separates the "
                                 "two codes of a column label; rename the column")
    return names


def _listing(columns: Sequence[Any], most: int = 40) -> str:
    shown = ", ".join(map(repr, columns[:most]))
    return shown + (f", ... ({len(columns)} in all)" if len(columns) > most else "")


# ---------------------------------------------------------------------------------------------
# The tensor of a FactorWindow
# ---------------------------------------------------------------------------------------------


def factor_tensor(window: FactorWindow, levels: Sequence[Sequence[Any]], datetime_times: bool
                  ) -> tuple[NDArray[np.float64], tuple[int, ...], tuple[int, ...]]:
    """The flat (column-major) tensor of weights and windows, its dims and receiver axes: one
    axis per factor, one position per level present, and the quantity axis (weight, window)."""
    def seconds(value: Any, what: Term) -> float:
        return window_length(value, datetime_times, window.time, what)

    shape = tuple(max(len(level), 1) for level in levels)
    values = np.full((*shape, 2), np.nan)
    given = np.zeros(shape, dtype=bool), np.zeros(shape, dtype=bool)
    position = [{label: k for k, label in enumerate(level)} for level in levels]
    terms = (Term("FactorWindow ground_weight"), Term("FactorWindow window"))
    for q, setting in ((0, window.ground_weight), (1, window.window)):
        what = terms[q]
        if not isinstance(setting, dict):
            values[..., q] = setting if q == 0 else seconds(setting, what)
            given[q][...] = True
            continue
        for key, value in setting.items():
            index = []
            for factor, label, where in zip(window.factors, key, position):
                if label not in where:
                    raise InputError(
                        what, f" has an entry for {levels_text(key)}, but factor {factor!r} has "
                        f"no level {label!r} in the table")
                index.append(where[label])
            cell = tuple(index)
            values[cell + (q,)] = value if q == 0 else seconds(value, what)
            given[q][cell] = True
    for q, what in enumerate(terms):
        if given[q].all():
            continue
        if window.default is None:
            cell = tuple(int(k[0]) for k in np.nonzero(~given[q]))
            missing = tuple(level[k] for level, k in zip(levels, cell))
            raise InputError(
                what, f" does not cover the levels {levels_text(missing)} of "
                f"{list(window.factors)}; add them or give ", Term("default=(ground_weight, window)"))
        fill = window.default[0] if q == 0 else seconds(window.default[1],
                                                        Term("FactorWindow default window"))
        values[..., q][~given[q]] = fill
    receiver = tuple(window.factors.index(name) for name in window.from_response)
    return values.ravel(order="F"), (*shape, 2), receiver

