"""A job's per-unit results under the units' keys: the engine's arrays labelled with the
unit index, the codes and the pair labels, as one record (``UnitTables``) that the writer and
the result share. Light on purpose: a Dask worker labels and writes its units with it."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from liborvek._base.schema import ALL_TABLES, pair_labels, units_table
from liborvek.compute.plan import Plan


@dataclass
class UnitTables:
    """The labelled per-unit tables of a job, one row per unit in sorted order: the summed
    tables the window produces (by name), each unit's line count, code counts and kept
    attributes, all on one index."""

    sums: dict[str, pd.DataFrame]
    n_lines: pd.Series
    code_counts: pd.DataFrame
    attributes: pd.DataFrame

    def written(self) -> dict[str, pd.DataFrame]:
        """Every per-unit table by name, in the order they are written."""
        named = {**self.sums, "code_counts": self.code_counts,
                 "units": units_table(self.n_lines, self.attributes)}
        return {t.name: named[t.name] for t in ALL_TABLES if t.name in named}


def unit_index(plan: Plan, unit_keys: pd.DataFrame) -> pd.Index:
    """The index of the per-unit tables: the units' key columns, one row per unit."""
    if len(plan.units) == 1:
        one: pd.Index = pd.Index(unit_keys.iloc[:, 0], name=plan.units[0])
        return one
    return pd.MultiIndex.from_frame(unit_keys)


def label_units(plan: Plan, unit_keys: pd.DataFrame, attributes: pd.DataFrame,
                n_lines: NDArray[np.int64], code_counts: NDArray[np.int64],
                sums: Mapping[str, NDArray[np.float64]], index: pd.Index | None = None
                ) -> UnitTables:
    """The per-unit results under the units' keys: its key columns, kept attributes, line and
    code counts, and the sums of each table; ``index``: ``unit_index`` of the keys, when it is
    made already."""
    if index is None:
        index = unit_index(plan, unit_keys)
    codes = pd.Index(list(plan.codes))
    pairs = pd.Index(pair_labels(plan.codes, plan.directed, plan.diagonal))
    tables = {t.name: pd.DataFrame(sums[t.name], index=index,
                                   columns=codes if t.columns == "codes" else pairs, copy=False)
              for t in plan.tables}
    kept = attributes.reset_index(drop=True)
    kept.index = index
    return UnitTables(sums=tables, n_lines=pd.Series(n_lines, index=index, name="n_lines"),
                      code_counts=pd.DataFrame(code_counts, index=index, columns=codes,
                                               copy=False),
                      attributes=kept)
