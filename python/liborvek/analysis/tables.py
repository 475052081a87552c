"""The units' tables as the analysis reads them: one table by name, normalised vectors, unit
labels for grouping, group means, and the reshaped views (one unit's code x code matrix, the
long table).

Normalising is a plain, documented operation on the units x columns table: each unit's vector
divided by its Euclidean length (``"length"``), by its number of lines (``"lines"``), or left
raw (``None``).
"""

from __future__ import annotations

import warnings
from collections.abc import Hashable, Sequence
from typing import Any, Literal, TypeAlias

import numpy as np
import pandas as pd

from liborvek._base.errors import InputError, InputKeyError, InputTypeError, Term
from liborvek._base.keys import plain
from liborvek._base.pairs import table_pairs, pair_matrix, shown
from liborvek._base.protocols import NetworkTables

Normalize: TypeAlias = Literal["length", "lines"] | None
FloatArray: TypeAlias = np.ndarray[Any, np.dtype[np.float64]]
BoolArray: TypeAlias = np.ndarray[Any, np.dtype[np.bool_]]

# Tables with one row per unit, and among them those whose columns are code pairs.
UNIT_TABLES = ("connections", "self_connections", "misses", "self_misses", "code_counts")
PAIR_TABLES = ("connections", "misses")



def unit_table(nets: NetworkTables, table: str, pairs: bool = False) -> pd.DataFrame:
    """One of the networks' per-unit tables by name (``pairs``: only the code-pair ones)."""
    allowed = PAIR_TABLES if pairs else UNIT_TABLES
    if table not in allowed:
        raise InputError(f"table {table!r}: expected one of {shown(allowed)}")
    frame: pd.DataFrame | None = getattr(nets, table)
    if frame is None:
        window = nets.settings.get("window", {}).get("kind", "this window")
        raise InputError(f"table {table!r}: {window} produces none for these networks")
    return frame


def normalised(frame: pd.DataFrame, normalize: Normalize, n_lines: pd.Series | None
               ) -> tuple[FloatArray, BoolArray]:
    """The units' vectors as float64 rows, normalised, and which of them are all zeros."""
    try:
        values = frame.to_numpy(dtype=np.float64, copy=True)
    except (TypeError, ValueError) as error:
        raise InputError(f"the table's columns must be numbers: {error}") from None
    bad = ~np.isfinite(values)
    if bad.any():
        row, column = np.argwhere(bad)[0]
        raise InputError(f"unit {plain(frame.index[row])!r}, column "
                         f"{plain(frame.columns[column])!r}: value {values[row, column]} is "
                         "not a finite number")
    if normalize == "length":
        lengths = np.linalg.norm(values, axis=1)
        some = lengths > 0
        values[some] /= lengths[some, None]
    elif normalize == "lines":
        if n_lines is None:
            raise InputError("normalize='lines' needs each unit's number of lines: give a "
                             "Networks, not a frame")
        lines = n_lines.reindex(frame.index).to_numpy(dtype=np.float64)
        if not (lines > 0).all():
            raise InputError("normalize='lines': some units have no line count")
        values /= lines[:, None]
    elif normalize is not None:
        raise InputError(f"normalize {normalize!r}: expected 'length', 'lines' or None")
    return values, ~values.any(axis=1)


def warn_zero_units(units: pd.Index, zero: BoolArray) -> None:
    if zero.any():
        listed = units[zero]
        warnings.warn(
            f"{len(listed)} unit(s) with an all-zero vector stay at zero (the origin before "
            f"centring): {shown(listed)}", UserWarning, stacklevel=3)


def _described(value: object, what: str = "by") -> str:
    """An argument as a message names it: ``by 'condition'``, or ``cluster (a Series named
    'team')`` for one given as a Series."""
    if isinstance(value, pd.Series):
        return f"{what} (a Series" + (f" named {plain(value.name)!r})"
                                      if value.name is not None else ")")
    return f"{what} {plain(value)!r}"


def unit_labels(units: pd.Index, attributes: pd.DataFrame | None, by: object,
                what: str = "by") -> pd.Series:
    """Each unit's label from ``by``: a unit key level or a ``keep`` column by name, or a
    Series aligned with the units (by index)."""
    if isinstance(by, pd.Series):
        if by.index.equals(units):
            values = by.to_numpy()
        else:
            if not by.index.is_unique:
                raise InputError(f"{what}: the Series' index repeats units")
            missing = units.difference(by.index)
            if len(missing):
                raise InputKeyError(f"{what}: the Series has no value for the unit(s) "
                               f"{shown(missing)}")
            values = by.reindex(units).to_numpy()
        return pd.Series(values, index=units, name=by.name if by.name is not None else what)
    if not isinstance(by, Hashable) or isinstance(by, tuple):
        raise InputTypeError(f"{what} must be a unit key level or keep column name, or a Series "
                        f"aligned with the units; got {type(by).__name__}")
    names = [name for name in units.names if name is not None]
    columns = list(attributes.columns) if attributes is not None else []
    in_levels, in_columns = by in names, by in columns
    if in_levels and in_columns:
        raise InputError(f"{what} {plain(by)!r} names both a unit key level and a keep "
                         "column; give a Series to say which")
    if in_levels:
        return pd.Series(units.get_level_values(list(units.names).index(by)), index=units,
                         name=by)
    if in_columns:
        assert attributes is not None
        column = attributes[by]
        if not column.index.equals(units):
            column = column.reindex(units)
        return pd.Series(column.to_numpy(), index=units, name=by)
    raise InputKeyError(f"{what} {plain(by)!r} is neither a unit key level "
                        f"({shown(names) or 'none'}) nor a keep column "
                        f"({shown(columns) or 'none'})")


def levels(labels: pd.Series) -> list[Any]:
    """The labels' distinct values (missing ones left out), sorted where they sort."""
    found = list(pd.unique(labels.dropna()))
    try:
        return sorted(found)
    except TypeError:
        return found


def two_groups(labels: pd.Series, groups: object, by: object, what: str = "by"
               ) -> tuple[Any, Any]:
    """The two groups to compare: ``groups`` checked against the labels, or the two levels of a
    two-level ``by`` in sorted order."""
    found = levels(labels)
    text = _described(by, what)
    if len(found) < 2:
        raise InputError(f"{text} has {len(found)} level(s) ({shown(found) or 'none'}): two "
                         "groups are needed")
    if groups is None:
        if len(found) == 2:
            return found[0], found[1]
        raise InputError(f"{text} has {len(found)} levels ({shown(found)}): name the two to "
                         "compare with ", Term("groups=(a, b)"))
    if isinstance(groups, (str, bytes)) or not isinstance(groups, Sequence) or len(groups) != 2:
        raise InputError(f"groups {groups!r}: expected two values (a, b)")
    a, b = groups
    if a == b:
        raise InputError(f"groups {groups!r}: the two groups are the same value")
    for group in (a, b):
        if not (labels == group).any():
            raise InputError(f"group {plain(group)!r} has no unit: the values of {text} are "
                             f"{shown(found)}")
    return a, b


def group_levels(labels: pd.Series, groups: object, by: object, what: str = "by"
                 ) -> tuple[Any, ...]:
    """The groups to compare or fit: ``groups`` (two or more values) checked against the
    labels, or every level of ``by`` in sorted order. Two groups are checked as
    ``two_groups`` checks them, with its messages."""
    found = levels(labels)
    if groups is None:
        if len(found) <= 2:
            return two_groups(labels, None, by, what)
        return tuple(found)
    if isinstance(groups, (str, bytes)) or not isinstance(groups, Sequence):
        raise InputError(f"groups {groups!r}: expected two or more values")
    if len(groups) <= 2:
        return two_groups(labels, groups, by, what)
    text = _described(by, what)
    chosen = tuple(groups)
    for k, group in enumerate(chosen):
        if group in chosen[:k]:
            raise InputError(f"groups {groups!r}: {plain(group)!r} is named twice (the same "
                             "value)")
        if not (labels == group).any():
            raise InputError(f"group {plain(group)!r} has no unit: the values of {text} are "
                             f"{shown(found)}")
    return chosen


def mean(nets: NetworkTables, by: object, *, normalize: Normalize = "length",
         table: str = "connections") -> pd.DataFrame:
    """Groups x columns: the mean of the units' normalised vectors in each group of ``by`` (a
    unit key level, a ``keep`` column, or a Series aligned with the units), groups in sorted
    order; units without a label are left out."""
    frame = unit_table(nets, table)
    values, zero = normalised(frame, normalize, nets.n_lines)
    warn_zero_units(frame.index, zero)
    labels = unit_labels(frame.index, nets.attributes, by)
    found = levels(labels)
    if not found:
        raise InputError(f"{_described(by)} has no value for any unit")
    rows = [values[(labels == level).to_numpy()].mean(axis=0) for level in found]
    index = pd.Index(found, name=labels.name)
    return pd.DataFrame(np.vstack(rows), index=index, columns=frame.columns)





def unit_position(index: pd.Index, unit: Hashable) -> int:
    """The row of one unit, by its whole key."""
    try:
        row = index.get_loc(unit)
    except (KeyError, TypeError):
        row = None
    if not isinstance(row, (int, np.integer)):
        listed = shown(index, 5)
        if index.nlevels > 1 and not (isinstance(unit, tuple) and len(unit) == index.nlevels):
            raise InputKeyError(f"no unit {plain(unit)!r}: the units are keyed by "
                           f"{list(index.names)}, so give a tuple of {index.nlevels} values, "
                           f"such as {plain(index[0])!r}" if len(index) else
                           f"no unit {plain(unit)!r}: the units are keyed by {list(index.names)}")
        raise InputKeyError(f"no unit {plain(unit)!r}; the units are {listed}")
    return int(row)


def unit_matrix(nets: NetworkTables, unit: Hashable, table: str = "connections") -> pd.DataFrame:
    """codes x codes of one unit (see ``Networks.matrix``)."""
    frame = unit_table(nets, table, pairs=True)
    pairs = table_pairs(nets.codes, nets.directed, nets.diagonal, frame.columns)
    row = frame.iloc[unit_position(frame.index, unit)].to_numpy(dtype=np.float64)
    codes = list(nets.codes)
    return pd.DataFrame(pair_matrix(row, pairs),
                        index=pd.Index(codes, name="ground" if nets.directed else "code"),
                        columns=pd.Index(codes, name="response" if nets.directed else "code"))


# The long table's columns after the unit keys, unless the caller names them otherwise.
LONG_COLUMNS = ("source", "target", "value")


def _long_columns(columns: object, keys: Sequence[Hashable]) -> tuple[str, str, str]:
    """The names of the long table's three columns, refused when they are not three distinct
    names or when one of them is a unit key's: the key column would be overwritten by the
    pair's codes or by the values, and the table would lose which unit a row is of."""
    if isinstance(columns, (str, bytes)) or not isinstance(columns, Sequence) \
            or len(columns) != 3 or not all(isinstance(c, str) and c for c in columns):
        raise InputError(f"columns {columns!r}: expected three column names (source, target, "
                         "value), such as ('source', 'target', 'value')")
    if len(set(columns)) != 3:
        raise InputError(f"columns {tuple(columns)!r}: the three columns need three names")
    roles = dict(zip(columns, ("the pair's first code", "the pair's second code",
                               "the value")))
    clash = next((key for key in keys if key in roles), None)
    if clash is not None:
        raise InputError(
            f"to_long: the unit key {plain(clash)!r} has the name of the column of "
            f"{roles[str(clash)]}, which would overwrite it; name the three columns otherwise "
            f"with columns=(source, target, value), such as "
            f"{tuple(f'{c}_' if c == clash else c for c in columns)!r}")
    return columns[0], columns[1], columns[2]


def long_table(nets: NetworkTables, table: str = "connections",
               columns: Sequence[str] = LONG_COLUMNS) -> pd.DataFrame:
    """One row per unit and pair (see ``Networks.to_long``)."""
    frame = unit_table(nets, table, pairs=True)
    index = frame.index
    keys = index.repeat(frame.shape[1]).to_frame(index=False)
    if index.nlevels == 1 and index.name is None:
        keys.columns = pd.Index(["unit"])
    source, target, value = _long_columns(columns, list(keys.columns))
    pairs = table_pairs(nets.codes, nets.directed, nets.diagonal, frame.columns)
    n = len(frame)
    codes = np.array(pairs.codes, dtype=object)
    keys[source] = np.tile(codes[pairs.first], n)
    keys[target] = np.tile(codes[pairs.second], n)
    keys[value] = frame.to_numpy(dtype=np.float64).ravel()
    return keys
