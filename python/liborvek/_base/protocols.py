"""What the analysis reads of a result, as a protocol: the analysis takes any object with
these tables and facts (a ``Networks`` is one), so that ``Networks`` can offer its analysis
methods by calling the analysis, and the analysis never imports the result's class. And where
a result's table of lines comes from (``LineSource``)."""

from __future__ import annotations

from typing import Any, Protocol

import pandas as pd


class NetworkTables(Protocol):
    """The per-unit tables of a job and how they are laid out.

    ``connections`` has one column per code pair; ``self_connections``, ``misses`` and
    ``self_misses`` are None where the window produces none; ``n_lines`` and ``code_counts``
    count each unit's response lines and the codes they hold; ``attributes`` holds the
    ``keep`` columns, one row per unit, in the tables' order."""

    codes: tuple[str, ...]
    directed: bool
    diagonal: bool
    weight: str
    settings: dict[str, Any]
    connections: pd.DataFrame
    self_connections: pd.DataFrame | None
    misses: pd.DataFrame | None
    self_misses: pd.DataFrame | None
    n_lines: pd.Series
    code_counts: pd.DataFrame
    attributes: pd.DataFrame


class LineSource(Protocol):
    """Where the table of lines comes from when it is first asked for: computed again from the
    job's snapshot, fetched from a cluster, or read from a folder."""

    def table(self) -> pd.DataFrame: ...
