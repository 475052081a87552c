"""The result of a job: labelled per-unit tables, the per-line table, and their output."""

from __future__ import annotations

import json
from dataclasses import dataclass
from collections.abc import Hashable
from pathlib import Path
from typing import TYPE_CHECKING, Any

import pandas as pd

import _liborvek as lo

from ._analysis import Normalize, long_table, mean, unit_matrix, unit_position, unit_table
from ._compute import LineSource, Reduced
from ._graph import series_graph
from ._plot import Layout, draw_network, title_of
from ._table import Plan

if TYPE_CHECKING:
    import networkx as nx
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure


@dataclass
class Written:
    """What a job run with ``out=`` wrote: the folder, each table's path (a Parquet file, or on
    a cluster a folder of part files, each holding whole units or whole conversations), the
    settings and the number of units. The tables themselves stay on disk."""

    folder: Path
    tables: dict[str, Path]
    settings: dict[str, Any]
    units: int

    def __repr__(self) -> str:
        return (f"<Written: {self.units} units into {self.folder}; tables: "
                f"{', '.join(self.tables)}>")


class Networks:
    """Unit networks with labelled code pairs.

    Per unit (one row each, indexed by the unit keys in sorted order):

    * ``connections``: one float64 column per code pair, ``"A & B"`` (with ``diagonal`` also
      ``"A & A"``), or ``"A -> B"`` when directed (ground code A, response code B);
    * ``self_connections``, ``misses``, ``self_misses``: where the window produces them (None
      otherwise); self columns are the codes;
    * ``n_lines``: the unit's response lines; ``code_counts``: per code, how many of them hold
      it (a value other than 0); ``attributes``: the ``keep`` columns.

    ``line_connections`` holds each response line's weighted row, indexed by the table's row
    label, with its unit and conversation; it is built on first use. ``settings`` says what
    produced the result.
    """

    def __init__(self, plan: Plan, reduced: Reduced, settings: dict[str, Any]) -> None:
        self.codes: tuple[str, ...] = plan.codes
        self.directed: bool = plan.directed
        self.diagonal: bool = plan.diagonal
        self.weight: str = plan.weight
        self.settings: dict[str, Any] = settings
        index = reduced.unit_index
        labels = plan.labels()
        code_columns = pd.Index(list(plan.codes))

        def table(name: str) -> pd.DataFrame | None:
            values = reduced.sums.get(name)
            if values is None:
                return None
            columns = code_columns if name.startswith("self_") else pd.Index(labels)
            return pd.DataFrame(values, index=index, columns=columns, copy=False)

        connections = table("connections")
        assert connections is not None
        self.connections: pd.DataFrame = connections
        self.self_connections: pd.DataFrame | None = table("self_connections")
        self.misses: pd.DataFrame | None = table("misses")
        self.self_misses: pd.DataFrame | None = table("self_misses")
        self.n_lines: pd.Series = pd.Series(reduced.n_lines, index=index, name="n_lines")
        self.code_counts: pd.DataFrame = pd.DataFrame(reduced.code_counts, index=index,
                                                      columns=code_columns)
        self.attributes: pd.DataFrame = reduced.attributes
        self._lines: LineSource | None = reduced.lines
        self._labels = labels
        self._line_connections: pd.DataFrame | None = None

    @property
    def line_connections(self) -> pd.DataFrame:
        """Each response line's weighted row, indexed by its row label in the table, after its
        unit and conversation columns; by unit, conversation and line order."""
        if self._line_connections is None:
            assert self._lines is not None
            labels, keys, rows = self._lines.table()
            if not self._lines.weighted:
                # Unordered "binary" clamps every layout, directed rows too, as the sums do.
                rows = lo.weight_rows(rows, False, self.weight)
            values = pd.DataFrame(rows, columns=pd.Index(self._labels), copy=False)
            table = pd.concat([keys, values], axis=1)
            table.index = labels
            self._line_connections = table
            self._lines = None
        return self._line_connections

    def tables(self, lines: bool = True) -> dict[str, pd.DataFrame]:
        """Every table by name: the per-unit ones the window produced, then (``lines``) the
        lines."""
        units = pd.concat([self.n_lines, self.attributes], axis=1)
        named: dict[str, pd.DataFrame | None] = {
            "connections": self.connections, "self_connections": self.self_connections,
            "misses": self.misses, "self_misses": self.self_misses,
            "code_counts": self.code_counts, "units": units}
        if lines:
            named["line_connections"] = self.line_connections
        return {name: frame for name, frame in named.items() if frame is not None}

    def to_csv(self, folder: str | Path) -> list[Path]:
        """Writes every table as ``<name>.csv`` and the settings as ``settings.json`` into
        ``folder`` (created if needed); returns the paths written."""
        return self._write(Path(folder), "csv")

    def to_parquet(self, folder: str | Path) -> list[Path]:
        """Writes every table as ``<name>.parquet`` (index included) and the settings as
        ``settings.json`` into ``folder``; returns the paths written."""
        return self._write(Path(folder), "parquet")

    def _write(self, folder: Path, form: str) -> list[Path]:
        folder.mkdir(parents=True, exist_ok=True)
        written = []
        for name, frame in self.tables().items():
            path = folder / f"{name}.{form}"
            if form == "csv":
                frame.to_csv(path)
            else:
                frame.to_parquet(path)
            written.append(path)
        path = folder / "settings.json"
        path.write_text(json.dumps(self.settings, indent=2, default=str) + "\n")
        written.append(path)
        return written

    def __repr__(self) -> str:
        window = self.settings.get("window", {}).get("kind", "?")
        kind = "directed" if self.directed else "undirected"
        return (f"<Networks: {len(self.connections)} units, {len(self.codes)} codes, {kind}, "
                f"{window}, weight {self.weight!r}; tables: {', '.join(self.tables_present())}>")

    def tables_present(self) -> list[str]:
        names = ["connections", "self_connections", "misses", "self_misses"]
        return [name for name in names if getattr(self, name) is not None]

    # After the networks: group means, reshaped tables, graphs and pictures (the work is done
    # in _analysis, _graph and _plot).

    def mean(self, by: object, *, normalize: Normalize = "length",
             table: str = "connections") -> pd.DataFrame:
        """Groups x columns: the mean of the units' normalised vectors in each group of ``by``
        (a unit key level, a ``keep`` column, or a Series aligned with the units), groups in
        sorted order. ``normalize``: ``"length"`` (each vector over its Euclidean length),
        ``"lines"`` (over its number of lines) or None (raw)."""
        return mean(self, by, normalize=normalize, table=table)

    def matrix(self, unit: Hashable, table: str = "connections") -> pd.DataFrame:
        """One unit's pairs as a codes x codes frame. Undirected: symmetric, the diagonal
        holding "A & A" where the layout has it and 0 otherwise. Directed: rows are the
        ground codes, columns the response codes. ``table``: "connections" or "misses"."""
        return unit_matrix(self, unit, table)

    def to_long(self, table: str = "connections") -> pd.DataFrame:
        """One row per unit and pair: the unit key columns, then ``source``, ``target`` (the
        pair's codes; ground and response when directed) and ``value``."""
        return long_table(self, table)

    def to_networkx(self, unit: Hashable, table: str = "connections") -> nx.Graph[str]:
        """One unit's network as a networkx Graph (DiGraph when directed): every code a node
        with its ``count`` (the unit's lines holding it), every non-zero pair of ``table``
        ("connections" or "misses") an edge with its ``weight``, a self-pair as a self-loop.
        ``networkx.write_graphml`` writes it as GraphML."""
        frame = unit_table(self, table, pairs=True)
        row = unit_position(frame.index, unit)
        return series_graph(frame.iloc[row], self.code_counts.iloc[row], self.codes)

    def plot(self, unit: Hashable, *, threshold: float = 0.0, scale: float | None = None,
             layout: Layout | None = None, ax: Axes | None = None) -> Figure:
        """Draws one unit's network with ``plot_network``: node areas by the lines holding each
        code (hollow: codes on none of the unit's lines), edge widths by value (arrows when
        directed). ``threshold`` hides edges with a value at most it (counted in a note);
        ``scale`` is the value drawn at the widest width (default: the unit's strongest edge;
        give the same to compare units); ``layout`` as for ``plot_network``."""
        row = unit_position(self.connections.index, unit)
        kind = "directed (ground -> response)" if self.directed else "code pairs"
        title = (f"{title_of(self.connections.index[row], list(self.connections.index.names))}: "
                 f"{int(self.n_lines.iloc[row])} lines\nweight {self.weight}, {kind}")
        return draw_network(
            self.connections.iloc[row], layout=layout, scale=scale, threshold=threshold,
            node_values=self.code_counts.iloc[row], title=title, ax=ax, codes=self.codes,
            hollow_note="hollow: codes on none of this unit's lines; edges still reach them "
                        "because earlier lines of the conversation (the ground) hold them")
