"""The result of a job: labelled per-unit tables, the per-line table, and their output."""

from __future__ import annotations

from collections.abc import Hashable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, Protocol

import pandas as pd

from liborvek._base.errors import InputError
from liborvek.analysis.tables import Normalize, long_table, mean, unit_matrix, unit_position, unit_table
from liborvek.analysis.graph import series_graph
from liborvek._base.schema import ALL_TABLES, SETTINGS, SUM_TABLES, units_table
from liborvek.analysis.plot import Layout, draw_network
from liborvek._base.html import summary_html
from liborvek._base.text import describe_window, plural, unit_label
from liborvek.results.write import Output

if TYPE_CHECKING:
    import networkx as nx
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure


class LineSource(Protocol):
    """Where the table of lines comes from when it is first asked for: computed again from the
    job's snapshot, fetched from a cluster, or read from a folder."""

    def table(self) -> pd.DataFrame: ...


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
    label, with its unit and conversation; it is computed when it is first asked for. ``settings``
    says what produced the result.
    """

    def __init__(self, *, codes: Sequence[str], directed: bool, diagonal: bool, weight: str,
                 settings: dict[str, Any], tables: Mapping[str, pd.DataFrame],
                 n_lines: pd.Series, code_counts: pd.DataFrame, attributes: pd.DataFrame,
                 lines: LineSource | pd.DataFrame | None = None) -> None:
        self.codes: tuple[str, ...] = tuple(codes)
        self.directed: bool = directed
        self.diagonal: bool = diagonal
        self.weight: str = weight
        self.settings: dict[str, Any] = settings
        self.connections: pd.DataFrame = tables["connections"]
        self.self_connections: pd.DataFrame | None = tables.get("self_connections")
        self.misses: pd.DataFrame | None = tables.get("misses")
        self.self_misses: pd.DataFrame | None = tables.get("self_misses")
        self.n_lines: pd.Series = n_lines
        self.code_counts: pd.DataFrame = code_counts
        self.attributes: pd.DataFrame = attributes
        self._lines = lines

    @property
    def line_connections(self) -> pd.DataFrame:
        """Each response line's weighted row, indexed by its row label in the table, after its
        unit and conversation columns; by unit, conversation and line order."""
        if not isinstance(self._lines, pd.DataFrame):
            if self._lines is None:
                raise InputError("these networks have no table of lines")
            self._lines = self._lines.table()
        return self._lines

    def tables(self, lines: bool = True) -> dict[str, pd.DataFrame]:
        """Every table by name, in the order they are written: the per-unit ones the window
        produced, then (``lines``) the table of lines."""
        named: dict[str, pd.DataFrame | None] = {
            "connections": self.connections, "self_connections": self.self_connections,
            "misses": self.misses, "self_misses": self.self_misses,
            "code_counts": self.code_counts, "units": self.units_table()}
        if lines:
            named["line_connections"] = self.line_connections
        return {table.name: frame for table in ALL_TABLES
                if (frame := named.get(table.name)) is not None}

    def units_table(self) -> pd.DataFrame:
        """``n_lines`` and the ``keep`` columns, one row per unit."""
        return units_table(self.n_lines, self.attributes)

    def to_csv(self, folder: str | Path, *, overwrite: bool = False) -> list[Path]:
        """Writes every table as ``<name>.csv`` and the settings as ``settings.json`` into
        ``folder``; returns the paths written. See ``write`` for how the folder is replaced."""
        return self.write(folder, "csv", overwrite=overwrite)

    def to_parquet(self, folder: str | Path, *, overwrite: bool = False) -> list[Path]:
        """Writes every table as ``<name>.parquet`` (index included) and the settings as
        ``settings.json`` into ``folder``; returns the paths written."""
        return self.write(folder, "parquet", overwrite=overwrite)

    def write(self, folder: str | Path, form: str, *, overwrite: bool = False) -> list[Path]:
        """Writes every table in ``form`` ("csv" or "parquet") and ``settings.json``.

        The folder is written whole or not at all: a new folder, or one holding an earlier job
        of liborvek (replaced whole: no table of it stays beside the new ones). A folder holding
        other files is refused unless ``overwrite``, which replaces only the files a job writes.
        """
        with Output(folder, overwrite=overwrite) as out:
            names = self.write_into(out, form)
            target = out.commit(self.settings)
        return [target / name for name in (*names, SETTINGS)]

    def write_into(self, out: Output, form: str) -> list[str]:
        """Writes every table into an Output being written; returns the file names."""
        return [out.table(name, frame, form).name for name, frame in self.tables().items()]

    def __repr__(self) -> str:
        window = self.settings.get("window", {}).get("kind", "?")
        kind = "directed" if self.directed else "undirected"
        return (f"<Networks: {len(self.connections)} units, {len(self.codes)} codes, {kind}, "
                f"{window}, weight {self.weight!r}; tables: {', '.join(self.tables_present())}>")

    def tables_present(self) -> list[str]:
        """The names of the summed tables this result has."""
        return [t.name for t in SUM_TABLES if getattr(self, t.name) is not None]

    def _repr_html_(self) -> str:
        """A notebook's view: units, codes, window, weight and the first rows of connections."""
        return networks_summary(self)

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
        title = (f"{unit_label(self.connections.index[row], list(self.connections.index.names))}: "
                 f"{int(self.n_lines.iloc[row])} lines\nweight {self.weight}, {kind}")
        return draw_network(
            self.connections.iloc[row], layout=layout, scale=scale, threshold=threshold,
            node_values=self.code_counts.iloc[row], title=title, ax=ax, codes=self.codes,
            hollow_note="hollow: codes on none of this unit's lines; edges still reach them "
                        "because earlier lines of the conversation (the ground) hold them")



def networks_facts(nets: Networks) -> list[tuple[str, str]]:
    """The key facts of a result: units, codes, window, weight, lines, tables."""
    settings = nets.settings
    index = nets.connections.index
    keys = ", ".join(str(name) for name in index.names if name is not None)
    window = settings.get("window")
    pairs = "directed pairs" if nets.directed else (
        "undirected code pairs" + (" with self-pairs" if nets.diagonal else ""))
    items = [
        ("units", f"{len(index):,}" + (f" (by {keys})" if keys else "")),
        ("codes", f"{len(nets.codes)}: {', '.join(nets.codes)}"),
        ("window", describe_window(window) if isinstance(window, Mapping) else "unknown"),
        ("weight", f"{nets.weight}; {pairs}"),
    ]
    if "lines" in settings:
        items.append(("lines", f"{int(settings['lines']):,} in the table, "
                               f"{int(nets.n_lines.sum()):,} counted for a unit"))
    items.append(("tables", ", ".join(nets.tables_present())))
    return items


def networks_summary(nets: Networks, *, rows: int = 5) -> str:
    """The notebook summary of a result: its facts and the first rows of connections."""
    connections = nets.connections
    return summary_html(
        "liborvek Networks", networks_facts(nets), connections, rows=rows,
        caption=f"connections: the first {min(rows, len(connections))} of "
                f"{plural(len(connections), 'unit')}, {plural(connections.shape[1], 'pair')}")


