"""Units through time: one level of the unit keys (a session, a slice of a conversation) taken
in order, each unit's rows summed over the levels up to each one (``cumulative_tables``), and
each unit's path through those levels (``paths``, for the pictures of trajectories).

A unit here is what the other key levels name: ("Maya", 2) and ("Maya", 3) of the keys
(speaker, session) are Maya at two sessions. Sums are made in level order, one row added at
a time, as a cumulative sum by hand would be: the first row as it is, then each later row
added to the total.
"""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from dataclasses import dataclass
from typing import Any, cast

import numpy as np
import pandas as pd

from liborvek._base.errors import InputError, InputKeyError, InputTypeError
from liborvek._base.keys import plain
from liborvek._base.pairs import shown


def level_position(index: pd.Index, over: object, what: str = "over") -> int:
    """The position of the key level ``over`` among the index's levels."""
    names = list(index.names)
    if not isinstance(over, Hashable) or over is None or over not in names:
        raise InputKeyError(f"{what} {plain(over)!r} is not a level of the unit keys "
                            f"({shown([n for n in names if n is not None]) or 'none named'})")
    return names.index(over)


def ordered_levels(values: pd.Index, order: Sequence[Any] | None, what: str = "over"
                   ) -> list[Any]:
    """The distinct values of a key level in the order given, or sorted by value: numbers as
    numbers, text as text (so "10" comes before "9"; give ``order`` for another). Every value
    present must be in ``order``."""
    present = list(pd.unique(values))
    if any(pd.isna(value) for value in present):
        raise InputError(f"{what}: the level has missing values, which have no place in an "
                         "order")
    if order is None:
        try:
            return sorted(present)
        except TypeError:
            raise InputError(f"{what}: the levels {shown(present)} are of kinds that do not "
                             "sort together; give order=[...] to say their order") from None
    if isinstance(order, (str, bytes)) or not isinstance(order, (Sequence, pd.Index,
                                                                 np.ndarray)):
        raise InputTypeError(f"order must be a list of the levels of {plain(what)!r}, got "
                             f"{type(order).__name__}")
    listed = list(order)
    twice = [value for k, value in enumerate(listed) if value in listed[:k]]
    if twice:
        raise InputError(f"order names {shown(twice)} more than once")
    missing = [value for value in present if value not in listed]
    if missing:
        raise InputError(f"order does not name the level(s) {shown(missing)} of "
                         f"{plain(what)!r}: every level present needs its place")
    return [value for value in listed if value in present]


@dataclass(frozen=True)
class Steps:
    """Per row of a unit table: the unit it belongs to (numbered by first appearance) and
    the rank of its level in the order; the levels in order, and each unit's name (the key
    without ``over``, or None when ``over`` is the only key)."""

    unit: np.ndarray[Any, np.dtype[np.intp]]
    rank: np.ndarray[Any, np.dtype[np.intp]]
    levels: list[Any]
    names: list[Hashable]


def steps(index: pd.Index, over: object, order: Sequence[Any] | None) -> Steps:
    """Which unit each row is and at which step of ``over`` it stands."""
    position = level_position(index, over)
    values = index.get_level_values(position)
    levels = ordered_levels(values, order, str(over))
    rank = pd.Index(levels).get_indexer(values).astype(np.intp)
    if index.nlevels == 1:
        return Steps(np.zeros(len(index), dtype=np.intp), rank, levels, [None])
    rest = cast(Any, index).droplevel(position)
    unit, names = pd.factorize(rest)
    return Steps(unit.astype(np.intp), rank, levels, list(names))


def cumulative_sum(values: np.ndarray[Any, Any], at: Steps) -> np.ndarray[Any, Any]:
    """Each row replaced by the sum of its unit's rows at its level and the levels before:
    level by level, the first row of a unit as it is and each later one added to the unit's
    total (a unit without a row at a level gets none there, and its total carries on)."""
    out = np.empty_like(values)
    width = values.shape[1:]
    running = np.zeros((int(at.unit.max(initial=-1)) + 1, *width), dtype=values.dtype)
    started = np.zeros(len(running), dtype=bool)
    for rank in range(len(at.levels)):
        rows = np.flatnonzero(at.rank == rank)
        units = at.unit[rows]
        total = values[rows].copy()
        later = started[units]
        total[later] = running[units[later]] + values[rows[later]]
        running[units] = total
        started[units] = True
        out[rows] = total
    return out


def cumulative_tables(tables: dict[str, pd.DataFrame], n_lines: pd.Series,
                      over: object, order: Sequence[Any] | None
                      ) -> tuple[dict[str, pd.DataFrame], pd.Series, list[Any]]:
    """The per-unit tables (all indexed alike), and the line counts, as cumulative sums over
    ``over``; and the levels in the order summed."""
    at = steps(n_lines.index, over, order)
    summed = {name: pd.DataFrame(cumulative_sum(frame.to_numpy(), at), index=frame.index,
                                 columns=frame.columns)
              for name, frame in tables.items()}
    counts = pd.Series(cumulative_sum(n_lines.to_numpy()[:, None], at)[:, 0],
                       index=n_lines.index, name=n_lines.name)
    return summed, counts, at.levels


def paths(index: pd.Index, over: object, order: Sequence[Any] | None
          ) -> tuple[list[tuple[Hashable, np.ndarray[Any, Any]]], list[Any]]:
    """Each unit's rows in the order of its levels, by unit in the order of the index (the
    unit's name is its key without ``over``); and the levels in order."""
    at = steps(index, over, order)
    found = []
    for unit, name in enumerate(at.names):
        rows = np.flatnonzero(at.unit == unit)
        found.append((name, rows[np.argsort(at.rank[rows], kind="stable")]))
    return found, at.levels
