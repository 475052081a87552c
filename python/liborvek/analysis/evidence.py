"""The lines behind a connection: for one unit and one code pair, each response line that
gives the pair a value, the ground lines of its window that join it in the pair, and the talk
before it, so that a connection can be checked against what was said.

The values come from the job's own table of lines; only which lines a window holds is worked
out again here, from the window and the table, in the job's line order (conversations in
sorted key order, then the order columns, then table position):

* a stanza holds the ``lines`` most recent lines up to the response line and, with
  ``forward``, the later ones; undirected, a pair of its lines counts for the response when it
  involves the response line or has one line before it and one after, so a line can join the
  response through a later (or earlier) line of the window;
* a time window holds every earlier line with ``t_ground + window > t_response``, weighted
  ``ground_weight``;
* a factor window does the same with the weight and the length at each pair's levels (the
  ground line's, or the response line's for the factors ``from_response`` names);
* a decay holds every earlier line of the conversation whose weight ``fn(distance)`` is not 0.

A ground line joins a response line in "A & B" when one holds A and the other B; in "A -> B"
when the ground line holds A and the response line B; in a self-pair when both hold A. A
ground line of weight 0 joins nothing.
"""

from __future__ import annotations

import re
from collections.abc import Hashable, Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd

from liborvek._base.errors import InputError, InputKeyError, InputTypeError
from liborvek._base.keys import group_ids, line_order, plain, sort_key
from liborvek._base.schema import split_label
from liborvek._base.pairs import shown
from liborvek._base.windows import (UNBOUNDED, Decay, FactorWindow, HalfLife, Stanza,
                                    TimeWindow, Window, level_rows, line_times, window_length)

# The columns the evidence adds in front of the data's own.
COLUMNS = ("response", "role", "weight", "value")


def window_from_settings(described: object) -> Window:
    """The window a results folder's settings describe (the inverse of ``describe()``); a
    decay by a function of the caller's own cannot be rebuilt, and is refused."""
    if not isinstance(described, Mapping) or "kind" not in described:
        raise InputError("the networks' settings do not describe their window")
    kind = described["kind"]
    if kind == "Stanza":
        return Stanza(int(described["lines"]), int(described.get("forward", 0)))
    if kind == "TimeWindow":
        return TimeWindow(described["time"], described["window"],
                          described.get("ground_weight", 1.0))
    if kind == "FactorWindow":
        default = described.get("default")
        return FactorWindow(described["time"], tuple(described["factors"]),
                            level_rows(described["ground_weight"]),
                            level_rows(described["window"]),
                            tuple(described.get("from_response", ())),
                            None if default is None else (default[0], default[1]))
    if kind == "Decay":
        fn = str(described.get("fn"))
        found = re.fullmatch(r"HalfLife\(half_life=([-+0-9.eE]+|inf)\)", fn)
        if found:
            return Decay(HalfLife(float(found.group(1))))
        raise InputError(f"these networks were made with a Decay of the function {fn!r}, which "
                         "their settings name but cannot hold: compute the networks again with "
                         "lv.unit_networks (the same window) and ask those for the evidence")
    raise InputError(f"the networks' window {kind!r} is not one this version knows")


def _of_unit(table: pd.DataFrame, units: Sequence[str], unit: Hashable
             ) -> np.ndarray[Any, Any]:
    """Which rows of a table with the unit key columns belong to one unit (by its whole
    key)."""
    parts = unit if isinstance(unit, tuple) else (unit,)
    inside = np.ones(len(table), dtype=bool)
    for column, part in zip(units, parts):
        inside &= (table[column] == part).to_numpy(dtype=bool)
    return inside


def unit_lines(lines: pd.DataFrame, units: Sequence[str], unit: Hashable) -> pd.DataFrame:
    """The rows of the table of lines that belong to one unit (by its whole key)."""
    return lines[_of_unit(lines, units, unit)]


class _Conversation:
    """One conversation of the table in line order, as a window reads it: its rows of the
    data, its codes and, for the time windows, its times (as the engine compares them) and
    how far and how much each earlier line reaches (``reach``)."""

    def __init__(self, window: Window, data: pd.DataFrame, rows: np.ndarray[Any, Any],
                 codes: Sequence[str]) -> None:
        self.window, self.rows = window, rows
        self.codes = data[list(codes)].iloc[rows].to_numpy(dtype=np.float64)
        self.times: np.ndarray[Any, Any] | None = None
        self.datetime_times = False
        if isinstance(window, (TimeWindow, FactorWindow)):
            column = data[window.time]
            self.datetime_times = pd.api.types.is_datetime64_any_dtype(column.dtype)
            self.times = line_times(column, self.datetime_times, rows, np.array([0, len(rows)]))
        if isinstance(window, FactorWindow):
            self._factors(window, data)

    def _factors(self, window: FactorWindow, data: pd.DataFrame) -> None:
        """A pair of lines reads the levels of most factors from its ground line and the rest
        from its response line: each line's combination of either kind is numbered, and a
        weight and a length looked up once per pair of combinations met."""
        rows, receiver = self.rows, set(window.from_response)
        ground = np.zeros(len(rows), dtype=np.int64)
        response = np.zeros(len(rows), dtype=np.int64)
        self.labels: list[tuple[bool, np.ndarray[Any, Any], list[Any]]] = []
        for factor in window.factors:
            numbers, found = pd.factorize(data[factor].iloc[rows])
            if factor in receiver:
                response = response * len(found) + numbers
            else:
                ground = ground * len(found) + numbers
            self.labels.append((factor in receiver, numbers, [plain(v) for v in found]))
        _, self.ground_first, self.ground_of = np.unique(ground, return_index=True,
                                                         return_inverse=True)
        _, self.response_first, self.response_of = np.unique(response, return_index=True,
                                                             return_inverse=True)
        self.cells: dict[int, tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]] = {}

    def _cells(self, r: int) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
        """For the response combination r, the length and weight at each ground
        combination."""
        window = self.window
        assert isinstance(window, FactorWindow)
        if r in self.cells:
            return self.cells[r]

        def value(setting: Any, q: int, levels: tuple[Any, ...]) -> Any:
            if not isinstance(setting, Mapping):
                return setting
            if levels in setting:
                return setting[levels]
            if window.default is not None:
                return window.default[q]
            raise InputError(f"FactorWindow: no {('ground_weight', 'window')[q]} for the levels "
                             f"{levels!r} of {list(window.factors)}")

        lengths, weights = [], []
        for g in self.ground_first:
            levels = tuple(labels[numbers[self.response_first[r] if from_response else g]]
                           for from_response, numbers, labels in self.labels)
            weights.append(float(value(window.ground_weight, 0, levels)))
            lengths.append(window_length(value(window.window, 1, levels), self.datetime_times,
                                         window.time, "FactorWindow window"))
        self.cells[r] = (np.array(lengths, dtype=np.float64),
                         np.array(weights, dtype=np.float64))
        return self.cells[r]

    def reach(self, i: int) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
        """For the time windows, each earlier line's window length and weight as response line
        ``i`` reads them: one of each for a time window; for a factor window those at the
        pair's levels, the ground line's but for the factors read from the response."""
        window = self.window
        if isinstance(window, TimeWindow):
            length = window_length(window.window, self.datetime_times, window.time,
                                   "TimeWindow window")
            return np.full(i, length), np.full(i, window.ground_weight)
        lengths, weights = self._cells(int(self.response_of[i]))
        earlier = self.ground_of[:i]
        return lengths[earlier], weights[earlier]


def _grounds(talk: _Conversation, directed: bool, i: int, a: int, b: int
             ) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """The lines of a conversation (positions in line order) that join response line ``i`` in
    the pair (a, b), and their weights."""
    window = talk.window
    holds_a = talk.codes[:, a] != 0
    holds_b = talk.codes[:, b] != 0
    m = len(talk.rows)
    if isinstance(window, Stanza):
        start = 0 if window.lines >= UNBOUNDED else max(i - window.lines + 1, 0)
        end = m - 1 if window.forward >= UNBOUNDED else min(i + window.forward, m - 1)
        lines = np.arange(start, end + 1)
        lines = lines[lines != i]
        if directed:
            lines = lines[lines < i]
            joins = holds_a[lines] & holds_b[i]
        else:
            joins = (holds_a[lines] & holds_b[i]) | (holds_b[lines] & holds_a[i])
            # A pair of lines on either side of the response line counts for it too.
            after_a, after_b = holds_a[i + 1:end + 1].any(), holds_b[i + 1:end + 1].any()
            before_a, before_b = holds_a[start:i].any(), holds_b[start:i].any()
            before = lines < i
            joins |= np.where(before, (holds_a[lines] & after_b) | (holds_b[lines] & after_a),
                              (holds_a[lines] & before_b) | (holds_b[lines] & before_a))
        return lines[joins], np.ones(int(joins.sum()))
    if isinstance(window, Decay):
        # The distances of every line up to the response, as the engine hands them to fn.
        distances = (i - np.arange(i + 1)).astype(np.float64)
        returned = np.asarray(window.fn(distances), dtype=np.float64)
        if returned.shape != distances.shape:
            raise InputError(f"Decay fn returned an array of shape {returned.shape} for "
                             f"{len(distances)} distances; it must return one weight per "
                             "distance")
        weights = returned[:i]
    else:
        assert talk.times is not None
        lengths, weights = talk.reach(i)
        # The engine's test, in its arithmetic: a NaN on either side leaves the line out.
        weights = np.where(talk.times[:i] + lengths > talk.times[i], weights, 0.0)
    if directed:
        joins = holds_a[:i] & holds_b[i]
    else:
        joins = (holds_a[:i] & holds_b[i]) | (holds_b[:i] & holds_a[i])
    chosen = joins & (weights != 0)
    return np.arange(i)[chosen], weights[chosen]


def evidence_table(data: object, settings: Mapping[str, Any], window: Window,
                   lines: pd.DataFrame, code_counts: pd.Series, unit: Hashable, pair: object,
                   context: object = 0) -> pd.DataFrame:
    """The evidence of one unit's connection (see ``Networks.evidence``): ``lines`` are the
    unit's rows of the job's table of lines, ``code_counts`` its row of code counts."""
    if not isinstance(data, pd.DataFrame):
        raise InputTypeError(f"data must be the DataFrame the networks came from, got "
                             f"{type(data).__name__}")
    if isinstance(context, bool) or not isinstance(context, (int, np.integer)) or context < 0:
        raise InputError(f"context {context!r}: expected a whole number of lines, 0 or more")
    codes = list(settings["codes"])
    pairs = [column for column in lines.columns if isinstance(column, str)
             and column not in (*settings["units"], *settings["conversations"])]
    if not isinstance(pair, str) or pair not in pairs:
        raise InputKeyError(f"pair {plain(pair)!r} is not a pair of these networks; they have "
                            f"{shown(pairs)}")
    first, second, _ = split_label(pair)
    a, b = codes.index(first), codes.index(second)
    expected = settings.get("lines")
    if expected is not None and len(data) != int(expected):
        raise InputError(f"data has {len(data):,} rows, but the networks came from a table of "
                         f"{int(expected):,} lines: give the table they came from")
    clash = [column for column in COLUMNS if column in data.columns]
    if clash:
        raise InputError(f"data has a column named {shown(clash)}, which the evidence adds; "
                         "rename it (data.rename(columns=...)) and ask again")
    units, conversations = list(settings["units"]), list(settings["conversations"])
    missing = [c for c in (*units, *conversations, *settings.get("order", []), *codes)
               if c not in data.columns]
    if missing:
        raise InputError(f"data has no column {shown(missing)}: give the table the networks "
                         "came from")

    # The job's line order, and the unit's response lines in it.
    conversation = group_ids(data, conversations)
    rows = line_order(conversation, [sort_key(data[c]) for c in settings.get("order", [])])
    in_order = conversation[rows]
    mine = _of_unit(data, units, unit)
    if settings.get("responses"):
        mine &= data[settings["responses"]].to_numpy(dtype=bool)
    responding = np.flatnonzero(mine[rows])
    if not data.index[rows[responding]].equals(lines.index):
        raise InputError(f"data is not the table these networks came from: the response lines "
                         f"of unit {plain(unit)!r} there are not those of the networks' table of "
                         "lines (give the same table, with the same row labels)")
    values = data[codes].iloc[rows[responding]].to_numpy(dtype=np.float64)
    if not np.array_equal((values != 0).sum(axis=0), code_counts.to_numpy()):
        raise InputError(f"data is not the table these networks came from: the codes of unit "
                         f"{plain(unit)!r}'s lines differ from those its networks counted")

    found: list[tuple[np.ndarray[Any, Any], list[str], np.ndarray[Any, Any],
                      np.ndarray[Any, Any], Hashable]] = []
    line_values = lines[pair].to_numpy(dtype=np.float64)
    starts = np.searchsorted(in_order, in_order[responding], side="left")
    ends = np.searchsorted(in_order, in_order[responding], side="right")
    talks: dict[int, _Conversation] = {}
    for k, position in enumerate(responding):
        if line_values[k] == 0:
            continue
        s, e = int(starts[k]), int(ends[k])
        if s not in talks:
            talks[s] = _Conversation(window, data, rows[s:e], codes)
        talk = talks[s]
        i = int(position) - s
        grounds, weights = _grounds(talk, bool(settings["directed"]), i, a, b)
        ground = set(grounds.tolist())
        before = [j for j in range(i - 1, max(i - int(context), 0) - 1, -1)
                  if j not in ground]
        local = np.array(sorted({*ground, i, *before}), dtype=np.int64)
        role = ["ground" if j in ground else "response" if j == i else "context"
                for j in local]
        weight = np.full(len(local), np.nan)
        weight[np.searchsorted(local, grounds)] = weights
        value = np.where(local == i, line_values[k], np.nan)
        found.append((talk.rows[local], role, weight, value, data.index[talk.rows[i]]))

    positions = (np.concatenate([f[0] for f in found]) if found
                 else np.zeros(0, dtype=np.int64))
    out = data.iloc[positions].copy()
    response = [f[4] for f in found for _ in f[1]]
    out.insert(0, "value", np.concatenate([f[3] for f in found]) if found else np.zeros(0))
    out.insert(0, "weight", np.concatenate([f[2] for f in found]) if found else np.zeros(0))
    out.insert(0, "role", [r for f in found for r in f[1]])
    labels = np.empty(len(response), dtype=object)  # row labels as they are, tuples too
    for k, label in enumerate(response):
        labels[k] = label
    out.insert(0, "response", labels)
    return out
