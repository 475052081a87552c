"""What a comparison reads: the data as a units x columns table (a projection's points, a
frame, or a Networks' normalised table, one column per pair), the names its arguments may
use, the numbers of the compared units, whole clusters, and the warning for units nested in
larger ones that the tests would treat as independent.
"""

from __future__ import annotations

import warnings
from collections.abc import Hashable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from liborvek._base.errors import InputError, InputTypeError, InputWarning, Term
from liborvek._base.keys import plain
from liborvek.analysis.permutations import IntArray
from liborvek.analysis.projection import Projection
from liborvek.analysis.tables import (BoolArray, FloatArray, Normalize, _described,
                                      normalised, unit_table, warn_zero_units)

# Warnings point at the caller's line, past the package's own frames.
PACKAGE = str(Path(__file__).resolve().parents[1])


@dataclass(frozen=True)
class Compared:
    """The table compared (units x columns), the ``keep`` columns its names may refer to, and
    the projection it came from (None for a frame or a Networks)."""

    frame: pd.DataFrame
    attributes: pd.DataFrame | None
    projection: Projection | None


def compared_data(data: object, normalize: Normalize, table: str) -> Compared:
    """The comparison's table from a Projection, a frame or a Networks (its ``table``
    normalised, one column per pair)."""
    if isinstance(data, Projection):
        return Compared(data.points, data.attributes, data)
    if isinstance(data, pd.DataFrame):
        return Compared(data, None, None)
    if all(hasattr(data, name) for name in ("connections", "n_lines", "attributes")):
        frame = unit_table(data, table)  # type: ignore[arg-type]
        values, zero = normalised(frame, normalize, data.n_lines)  # type: ignore[attr-defined]
        warn_zero_units(frame.index, zero)
        # One row of results per pair, the index named for it.
        columns = frame.columns.rename("pair")
        return Compared(pd.DataFrame(values, index=frame.index, columns=columns, copy=False),
                        data.attributes, None)  # type: ignore[attr-defined]
    raise InputTypeError(f"data must be a Projection, a Networks or a DataFrame, got "
                         f"{type(data).__name__}")


def finite_values(frame: pd.DataFrame, selected: BoolArray) -> FloatArray:
    """The table as float64, refused where a compared unit's value is not a finite number."""
    try:
        values = frame.to_numpy(dtype=np.float64)
    except (TypeError, ValueError):
        raise InputError("data: every column must hold numbers") from None
    bad = ~np.isfinite(values[selected])
    if bad.any():
        row, column = np.argwhere(bad)[0]
        raise InputError(f"unit {plain(frame.index[selected][row])!r}, column "
                         f"{plain(frame.columns[column])!r}: value "
                         f"{values[selected][row, column]} is not a finite number")
    return values


def group_numbers(labels: pd.Series, groups: Sequence[Any]) -> IntArray:
    """Each unit's group as its position in ``groups``; -1 for a unit in none."""
    numbers = np.full(len(labels), -1, dtype=np.int64)
    for k, group in enumerate(groups):
        numbers[(labels == group).to_numpy(dtype=bool)] = k
    return numbers


def whole_clusters(cluster_labels: pd.Series, group: IntArray, groups: Sequence[Any],
                   cluster: object) -> IntArray:
    """Each compared unit's cluster numbered from 0; a cluster must lie in one group."""
    if cluster_labels.isna().any():
        unit = cluster_labels.index[cluster_labels.isna().to_numpy()][0]
        raise InputError(f"{_described(cluster, 'cluster')}: unit {plain(unit)!r} has no "
                         "cluster")
    ids, names = pd.factorize(cluster_labels, sort=False)
    _, at = np.unique(ids, return_index=True)
    first = group[at]  # the group of each cluster's first unit
    mixed = first[ids] != group
    if mixed.any():
        unit = int(np.flatnonzero(mixed)[0])
        name = names[ids[unit]]
        raise InputError(f"cluster {plain(name)!r} holds units of several groups "
                         f"({plain(groups[first[ids[unit]]])!r} and "
                         f"{plain(groups[group[unit]])!r}); whole clusters are permuted, so "
                         "each must lie in one group")
    return np.asarray(ids, dtype=np.int64)


def _candidates(units: pd.Index, attributes: pd.DataFrame | None
                ) -> list[tuple[Hashable, pd.Series]]:
    """The unit key levels and keep columns, by name, as Series aligned with the units."""
    found: list[tuple[Hashable, pd.Series]] = []
    for k, name in enumerate(units.names):
        if name is not None:
            found.append((name, pd.Series(units.get_level_values(k), index=units)))
    if attributes is not None:
        for name in attributes.columns:
            column = attributes[name]
            if not column.index.equals(units):
                column = column.reindex(units)
            found.append((name, pd.Series(column.to_numpy(), index=units)))
    return found


def nested_columns(units: pd.Index, attributes: pd.DataFrame | None, labels: pd.Series,
                   selected: BoolArray, exclude: Sequence[Hashable]) -> list[Hashable]:
    """The key levels and keep columns (other than ``exclude``) nested in the groups over
    the compared units: each of their levels lies in one group, some group holds two or more
    of their levels, and some level holds more than one unit."""
    group, _ = pd.factorize(labels[selected])
    groups = int(group.max()) + 1 if len(group) else 0
    nested = []
    for name, column in _candidates(units, attributes):
        if any(name == other for other in exclude):
            continue
        try:
            level, _ = pd.factorize(column[selected])
        except TypeError:
            continue  # values that do not hash (lists) name no clusters
        known = level >= 0
        if known.sum() < 2:
            continue
        # Each (level, group) once: the groups of each level, the levels of each group.
        both = np.unique(level[known] * groups + group[known])
        per_level = np.bincount(both // groups)
        per_group = np.bincount(both % groups, minlength=groups)
        sizes = np.bincount(level[known])
        if (per_level[sizes > 0] == 1).all() and (per_group >= 2).any() and (sizes > 1).any():
            nested.append(name)
    return nested


def warn_nesting(units: pd.Index, attributes: pd.DataFrame | None, labels: pd.Series,
                 selected: BoolArray, by: object, exclude: Sequence[Hashable] = ()) -> None:
    """Warns, for each column nested in ``by``, that the tests treat its units as
    independent. (``by``'s own column, or any relabelling of it, has one level per group and
    is never named.)"""
    text = _described(by) if isinstance(by, pd.Series) else (Term("by"), f" {plain(by)!r}")
    for column in nested_columns(units, attributes, labels, selected, exclude):
        warnings.warn(InputWarning(
            f"{plain(column)!r} is nested in ", text, ": each of its levels lies in one group, "
            "and some hold several units. ", Term("cluster="), f"{plain(column)!r} permutes "
            "whole clusters; the tests without it treat the units as independent"),
            skip_file_prefixes=(PACKAGE,))
