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
from liborvek._base.layout import split_label
from liborvek._base.pairs import shown
from liborvek._base.windows import (Decay, FactorWindow, HalfLife, Stanza, TimeWindow, Window,
                                    line_times, window_length)

# The engine's unbounded stanza, either way.
UNBOUNDED = 2**31 - 1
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
        def table(value: Any) -> Any:
            if isinstance(value, list):
                return {tuple(row[:-1]): row[-1] for row in value}
            return value

        default = described.get("default")
        return FactorWindow(described["time"], tuple(described["factors"]),
                            table(described["ground_weight"]), table(described["window"]),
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


def unit_lines(lines: pd.DataFrame, units: Sequence[str], unit: Hashable) -> pd.DataFrame:
    """The rows of the table of lines that belong to one unit (by its whole key)."""
    parts = unit if isinstance(unit, tuple) else (unit,)
    inside = np.ones(len(lines), dtype=bool)
    for column, part in zip(units, parts):
        inside &= (lines[column] == part).to_numpy(dtype=bool)
    return lines[inside]


class _Conversation:
    """One conversation of the table in line order: its rows of the data, its codes, and
    (for the time windows) its times."""

    def __init__(self, rows: np.ndarray[Any, Any], codes: np.ndarray[Any, Any],
                 times: np.ndarray[Any, Any] | None) -> None:
        self.rows, self.codes, self.times = rows, codes, times


def _factor_lookup(window: FactorWindow, data: pd.DataFrame, rows: np.ndarray[Any, Any],
                   datetime_times: bool) -> tuple[list[np.ndarray[Any, Any]], list[int],
                                                  Any]:
    """Per factor, each line's level number; the numbers of levels; and a function from a
    combination of level numbers (one array per factor) to the weights and lengths."""
    numbers, uniques = [], []
    for factor in window.factors:
        codes, found = pd.factorize(data[factor].iloc[rows])
        numbers.append(codes.astype(np.int64))
        uniques.append([plain(level) for level in found])

    def value(setting: Any, key: tuple[Any, ...], q: int) -> Any:
        if not isinstance(setting, Mapping):
            return setting
        if key in setting:
            return setting[key]
        if window.default is not None:
            return window.default[q]
        raise InputError(f"FactorWindow: no {('ground_weight', 'window')[q]} for the levels "
                         f"{key!r} of {list(window.factors)}")

    cache: dict[tuple[int, ...], tuple[float, float]] = {}

    def lookup(combination: list[np.ndarray[Any, Any]]) -> tuple[np.ndarray[Any, Any],
                                                                 np.ndarray[Any, Any]]:
        weights = np.empty(len(combination[0]))
        lengths = np.empty(len(combination[0]))
        for k, numbers_k in enumerate(zip(*combination)):
            key = tuple(int(n) for n in numbers_k)
            if key not in cache:
                levels = tuple(level[n] for level, n in zip(uniques, key))
                cache[key] = (float(value(window.ground_weight, levels, 0)),
                              window_length(value(window.window, levels, 1), datetime_times,
                                            window.time, "FactorWindow window"))
            weights[k], lengths[k] = cache[key]
        return weights, lengths

    return numbers, [len(u) for u in uniques], lookup


def _grounds(window: Window, directed: bool, talk: _Conversation, i: int, a: int, b: int,
             factors: Any) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """The lines of a conversation (positions in line order) that join response line ``i`` in
    the pair (a, b), and their weights."""
    holds_a = talk.codes[:, a] != 0
    holds_b = talk.codes[:, b] != 0
    m = len(talk.rows)
    earlier = np.arange(i)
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
        distances = (i - np.arange(i + 1)).astype(np.float64)
        returned = np.asarray(window.fn(distances), dtype=np.float64)
        if returned.shape != distances.shape:
            raise InputError(f"Decay fn returned an array of shape {returned.shape} for "
                             f"{len(distances)} distances; it must return one weight per "
                             "distance")
        weights = returned[:i]
    elif isinstance(window, TimeWindow):
        assert talk.times is not None
        length = float(factors)
        inside = talk.times[:i] + length > talk.times[i]
        weights = np.where(inside, window.ground_weight, 0.0)
    else:
        assert isinstance(window, FactorWindow) and talk.times is not None
        numbers, _, lookup = factors
        receiver = set(window.from_response)
        combination = [np.full(i, levels[i]) if factor in receiver else levels[:i]
                       for factor, levels in zip(window.factors, numbers)]
        weights, lengths = lookup(combination) if i else (np.empty(0), np.empty(0))
        weights = np.where(talk.times[:i] + lengths > talk.times[i], weights, 0.0)
    if directed:
        joins = holds_a[:i] & holds_b[i]
    else:
        joins = (holds_a[:i] & holds_b[i]) | (holds_b[:i] & holds_a[i])
    chosen = joins & (weights != 0)
    return earlier[chosen], weights[chosen]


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
    parts = unit if isinstance(unit, tuple) else (unit,)
    mine = np.ones(len(data), dtype=bool)
    for column, part in zip(units, parts):
        mine &= (data[column] == part).to_numpy(dtype=bool)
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

    datetime_times = False
    time = getattr(window, "time", None)
    if time is not None:
        datetime_times = pd.api.types.is_datetime64_any_dtype(data[time].dtype)
    found: list[tuple[np.ndarray[Any, Any], list[str], np.ndarray[Any, Any],
                      np.ndarray[Any, Any], Hashable]] = []
    line_values = lines[pair].to_numpy(dtype=np.float64)
    starts = np.searchsorted(in_order, in_order[responding], side="left")
    ends = np.searchsorted(in_order, in_order[responding], side="right")
    talks: dict[int, tuple[_Conversation, Any]] = {}
    for k, position in enumerate(responding):
        if line_values[k] == 0:
            continue
        s, e = int(starts[k]), int(ends[k])
        if s not in talks:
            own = rows[s:e]
            times = (line_times(data[time], datetime_times, own, np.array([0, len(own)]))
                     if time is not None else None)
            extra: Any = None
            if isinstance(window, TimeWindow):
                extra = window_length(window.window, datetime_times, window.time,
                                      "TimeWindow window")
            elif isinstance(window, FactorWindow):
                extra = _factor_lookup(window, data, own, datetime_times)
            talks[s] = (_Conversation(own, data[codes].iloc[own].to_numpy(dtype=np.float64),
                                      times), extra)
        talk, extra = talks[s]
        i = int(position) - s
        grounds, weights = _grounds(window, bool(settings["directed"]), talk, i, a, b, extra)
        listed = set(grounds.tolist()) | {i}
        before = [j for j in range(i - 1, max(i - int(context), 0) - 1, -1) if j not in listed]
        local = np.array(sorted([*listed, *before]), dtype=np.int64)
        role = ["ground" if j in set(grounds.tolist()) else "response" if j == i else "context"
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
