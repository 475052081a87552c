"""The ``Networks`` result of a job, from its labelled per-unit tables."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from liborvek.compute.label import label_units
from liborvek.compute.plan import Plan
from liborvek._base.protocols import LineSource
from liborvek.results.networks import Networks


def networks_of(plan: Plan, unit_keys: pd.DataFrame, attributes: pd.DataFrame,
                n_lines: NDArray[np.int64], code_counts: NDArray[np.int64],
                sums: Mapping[str, NDArray[np.float64]], settings: dict[str, Any],
                lines: LineSource | pd.DataFrame | None, index: pd.Index | None = None
                ) -> Networks:
    """The labelled Networks of a job's per-unit results, one row per unit in sorted order:
    its key columns, kept attributes, line and code counts, and the sums of each table
    (``index``: the units' index, when it is made already)."""
    units = label_units(plan, unit_keys, attributes, n_lines, code_counts, sums, index)
    return Networks(
        codes=plan.codes, directed=plan.directed, diagonal=plan.diagonal, weight=plan.weight,
        settings=settings, tables=units.sums, n_lines=units.n_lines,
        code_counts=units.code_counts, attributes=units.attributes, lines=lines,
        window=plan.window)
