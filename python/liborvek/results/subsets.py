"""Some of a result's units (``Networks.select``): their positions, from keys or a mask,
and their table of lines, read from the result's own when it is first asked for."""

from __future__ import annotations

from typing import Any, Protocol

import numpy as np
import pandas as pd

from liborvek._base.errors import InputError, InputTypeError
from liborvek.analysis.tables import unit_position


def chosen_positions(index: pd.Index, units: object) -> np.ndarray[Any, Any]:
    """The positions of the chosen units in the networks' order, from keys or a mask."""
    if isinstance(units, (str, bytes, tuple)) or not hasattr(units, "__iter__"):
        raise InputTypeError(f"units must be a list of unit keys or of booleans, got "
                             f"{units!r}; give [{units!r}] for one unit")
    if isinstance(units, pd.Series) and pd.api.types.is_bool_dtype(units.dtype):
        if not units.index.equals(index):
            raise InputError("units: a boolean Series must be indexed like the units")
        return np.flatnonzero(units.to_numpy(dtype=bool))
    listed = list(units)
    if listed and all(isinstance(u, (bool, np.bool_)) for u in listed):
        if len(listed) != len(index):
            raise InputError(f"units: {len(listed)} booleans for {len(index)} units")
        return np.flatnonzero(np.asarray(listed, dtype=bool))
    return np.unique(np.array([unit_position(index, unit) for unit in listed],
                              dtype=np.int64))


class HasLines(Protocol):
    """A result with a table of lines, as a subset of its units reads it."""

    settings: dict[str, Any]

    @property
    def line_connections(self) -> pd.DataFrame: ...


class SelectedLines:
    """The table of lines of some of a result's units: the result's own, read when it is
    first asked for, and the rows of those units kept."""

    def __init__(self, nets: HasLines, units: pd.Index) -> None:
        self.nets, self.units = nets, units

    def table(self) -> pd.DataFrame:
        lines = self.nets.line_connections
        columns = list(self.nets.settings["units"])
        keys = (pd.MultiIndex.from_frame(lines[columns]) if len(columns) > 1
                else pd.Index(lines[columns[0]]))
        return lines[keys.isin(self.units)]
