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
    """What a job run with ``out=`` wrote; the tables themselves stay on disk.

    :func:`unit_networks` returns it in place of the tables when it is given ``out=``.

    Parameters
    ----------
    folder : pathlib.Path
        The folder written.
    tables : dict of str to pathlib.Path
        Each table's path by its name: a Parquet file or, on a cluster, a folder of part files,
        each holding whole units or whole conversations.
    settings : dict
        What produced the tables, as ``settings.json`` holds it.
    units : int
        The number of units.

    See Also
    --------
    read_networks : Reads the folder back.

    Examples
    --------
    >>> import pandas as pd
    >>> import liborvek as lv
    >>> data = pd.DataFrame({"g": ["x"] * 3, "s": ["a", "b", "a"], "A": [1, 0, 1],
    ...                      "B": [0, 1, 1]})
    >>> written = lv.unit_networks(data, codes=["A", "B"], units="s", conversations="g",
    ...                            window=lv.Stanza(2), out="networks")
    >>> written.units, written.tables["connections"].name
    (2, 'connections.parquet')
    """

    folder: Path
    tables: dict[str, Path]
    settings: dict[str, Any]
    units: int

    def __repr__(self) -> str:
        return (f"<Written: {self.units} units into {self.folder}; tables: "
                f"{', '.join(self.tables)}>")


class Networks:
    """Unit networks with labelled code pairs: the result of :func:`unit_networks`.

    Every per-unit table has one row per unit, indexed by the unit keys in sorted order.
    :func:`unit_networks` and :func:`read_networks` make them; the parameters below are theirs.

    Parameters
    ----------
    codes : sequence of str
        The codes, in the order of the columns.
    directed : bool
        Whether the pairs are ordered (``"A -> B"``: ground code A, response code B).
    diagonal : bool
        Whether the code pairs include the self-pairs ``"A & A"``.
    weight : str
        The weight model.
    settings : dict
        What produced the result, as ``settings.json`` holds it.
    tables : mapping of str to pandas.DataFrame
        The summed tables by name: ``connections``, and those the window produces.
    n_lines : pandas.Series
        Each unit's number of response lines.
    code_counts : pandas.DataFrame
        Per unit and code, how many of the unit's lines hold the code.
    attributes : pandas.DataFrame
        The ``keep`` columns, one row per unit.
    lines : pandas.DataFrame or source, optional
        The table of lines, or where it comes from when it is first asked for.

    Attributes
    ----------
    connections : pandas.DataFrame
        One float64 column per code pair, ``"A & B"`` (with ``diagonal`` also ``"A & A"``), or
        ``"A -> B"`` when directed.
    self_connections, misses, self_misses : pandas.DataFrame or None
        Where the window produces them (None otherwise); self columns are the codes.
    n_lines : pandas.Series
        The unit's response lines.
    code_counts : pandas.DataFrame
        Per code, how many of the unit's lines hold it (a value other than 0).
    attributes : pandas.DataFrame
        The ``keep`` columns.
    settings : dict
        What produced the result.

    See Also
    --------
    unit_networks : Computes them.
    read_networks : Reads them from a folder.

    Examples
    --------
    >>> import pandas as pd
    >>> import liborvek as lv
    >>> data = pd.DataFrame({"g": ["x"] * 4, "s": ["a", "b", "a", "b"],
    ...                      "A": [1, 1, 0, 1], "B": [0, 1, 1, 0], "C": [1, 0, 0, 1]})
    >>> nets = lv.unit_networks(data, codes=["A", "B", "C"], units="s", conversations="g",
    ...                         window=lv.Stanza(2))
    >>> nets
    <Networks: 2 units, 3 codes, undirected, Stanza, weight 'binary'; tables: connections>
    >>> nets.connections
       A & B  A & C  B & C
    s
    a    1.0    1.0    0.0
    b    2.0    2.0    2.0
    >>> nets.n_lines.tolist(), nets.code_counts.loc["a"].tolist()
    ([2, 2], [1, 1, 1])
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
        """Each response line's weighted row, with its unit and conversation.

        Indexed by the line's row label in the table, after its unit and conversation columns,
        by unit, conversation and line order. It is computed when it is first asked for, from
        the copy of the table the job took (or read from the results folder).

        Raises
        ------
        ValueError
            If these networks have no table of lines.

        Examples
        --------
        >>> import pandas as pd
        >>> import liborvek as lv
        >>> data = pd.DataFrame({"g": ["x"] * 4, "s": ["a", "b", "a", "b"],
        ...                      "A": [1, 1, 0, 1], "B": [0, 1, 1, 0], "C": [1, 0, 0, 1]})
        >>> nets = lv.unit_networks(data, codes=["A", "B", "C"], units="s", conversations="g",
        ...                         window=lv.Stanza(2))
        >>> nets.line_connections
           s  g  A & B  A & C  B & C
        0  a  x    0.0    1.0    0.0
        2  a  x    1.0    0.0    0.0
        1  b  x    1.0    1.0    1.0
        3  b  x    1.0    1.0    1.0
        """
        if not isinstance(self._lines, pd.DataFrame):
            if self._lines is None:
                raise InputError("these networks have no table of lines")
            self._lines = self._lines.table()
        return self._lines

    def tables(self, lines: bool = True) -> dict[str, pd.DataFrame]:
        """Every table by name, in the order they are written.

        Parameters
        ----------
        lines : bool, default True
            Whether the table of lines comes last.

        Returns
        -------
        dict of str to pandas.DataFrame
            The per-unit tables the window produced, ``code_counts``, ``units``, then the
            table of lines.

        Examples
        --------
        >>> import pandas as pd
        >>> import liborvek as lv
        >>> data = pd.DataFrame({"g": ["x"] * 4, "s": ["a", "b", "a", "b"],
        ...                      "A": [1, 1, 0, 1], "B": [0, 1, 1, 0], "C": [1, 0, 0, 1]})
        >>> nets = lv.unit_networks(data, codes=["A", "B", "C"], units="s", conversations="g",
        ...                         window=lv.Stanza(2))
        >>> list(nets.tables())
        ['connections', 'code_counts', 'units', 'line_connections']
        """
        named: dict[str, pd.DataFrame | None] = {
            "connections": self.connections, "self_connections": self.self_connections,
            "misses": self.misses, "self_misses": self.self_misses,
            "code_counts": self.code_counts, "units": self.units_table()}
        if lines:
            named["line_connections"] = self.line_connections
        return {table.name: frame for table in ALL_TABLES
                if (frame := named.get(table.name)) is not None}

    def units_table(self) -> pd.DataFrame:
        """``n_lines`` and the ``keep`` columns, one row per unit.

        Returns
        -------
        pandas.DataFrame
            The table written as ``units``.

        Examples
        --------
        >>> import pandas as pd
        >>> import liborvek as lv
        >>> data = pd.DataFrame({"g": ["x"] * 4, "s": ["a", "b", "a", "b"],
        ...                      "A": [1, 1, 0, 1], "B": [0, 1, 1, 0], "C": [1, 0, 0, 1]})
        >>> nets = lv.unit_networks(data, codes=["A", "B", "C"], units="s", conversations="g",
        ...                         window=lv.Stanza(2))
        >>> nets.units_table()
           n_lines
        s
        a        2
        b        2
        """
        return units_table(self.n_lines, self.attributes)

    def to_csv(self, folder: str | Path, *, overwrite: bool = False) -> list[Path]:
        """Write every table as ``<name>.csv`` and the settings as ``settings.json``.

        Parameters
        ----------
        folder : str or pathlib.Path
            The folder, written whole or not at all (see :meth:`write`).
        overwrite : bool, default False
            Whether a folder holding other files may be written into.

        Returns
        -------
        list of pathlib.Path
            The paths written.

        Raises
        ------
        ValueError
            If the folder holds other files and ``overwrite`` is False, or holds a comparison.

        Examples
        --------
        >>> import pandas as pd
        >>> import liborvek as lv
        >>> data = pd.DataFrame({"g": ["x"] * 4, "s": ["a", "b", "a", "b"],
        ...                      "A": [1, 1, 0, 1], "B": [0, 1, 1, 0], "C": [1, 0, 0, 1]})
        >>> nets = lv.unit_networks(data, codes=["A", "B", "C"], units="s", conversations="g",
        ...                         window=lv.Stanza(2))
        >>> [path.name for path in nets.to_csv("networks")]
        ['connections.csv', 'code_counts.csv', 'units.csv', 'line_connections.csv', 'settings.json']
        """
        return self.write(folder, "csv", overwrite=overwrite)

    def to_parquet(self, folder: str | Path, *, overwrite: bool = False) -> list[Path]:
        """Write every table as ``<name>.parquet`` and the settings as ``settings.json``.

        The index is written with each table.

        Parameters
        ----------
        folder : str or pathlib.Path
            The folder, written whole or not at all (see :meth:`write`).
        overwrite : bool, default False
            Whether a folder holding other files may be written into.

        Returns
        -------
        list of pathlib.Path
            The paths written.

        Raises
        ------
        ValueError
            If the folder holds other files and ``overwrite`` is False, or holds a comparison.

        Examples
        --------
        >>> import pandas as pd
        >>> import liborvek as lv
        >>> data = pd.DataFrame({"g": ["x"] * 4, "s": ["a", "b", "a", "b"],
        ...                      "A": [1, 1, 0, 1], "B": [0, 1, 1, 0], "C": [1, 0, 0, 1]})
        >>> nets = lv.unit_networks(data, codes=["A", "B", "C"], units="s", conversations="g",
        ...                         window=lv.Stanza(2))
        >>> [path.name for path in nets.to_parquet("networks")][:2]
        ['connections.parquet', 'code_counts.parquet']
        """
        return self.write(folder, "parquet", overwrite=overwrite)

    def write(self, folder: str | Path, form: str, *, overwrite: bool = False) -> list[Path]:
        """Write every table in ``form`` and ``settings.json``.

        The folder is written whole or not at all: a new folder, or one holding an earlier job
        of liborvek (replaced whole: no table of it stays beside the new ones). A folder holding
        other files is refused unless ``overwrite``, which replaces only the files a job writes.

        Parameters
        ----------
        folder : str or pathlib.Path
            The folder.
        form : {"csv", "parquet"}
            The files' format.
        overwrite : bool, default False
            Whether a folder holding other files may be written into.

        Returns
        -------
        list of pathlib.Path
            The paths written, ``settings.json`` last.

        Raises
        ------
        ValueError
            If the folder holds other files and ``overwrite`` is False, or holds a comparison.

        Examples
        --------
        >>> import pandas as pd
        >>> import liborvek as lv
        >>> data = pd.DataFrame({"g": ["x"] * 4, "s": ["a", "b", "a", "b"],
        ...                      "A": [1, 1, 0, 1], "B": [0, 1, 1, 0], "C": [1, 0, 0, 1]})
        >>> nets = lv.unit_networks(data, codes=["A", "B", "C"], units="s", conversations="g",
        ...                         window=lv.Stanza(2))
        >>> [path.name for path in nets.write("networks", "csv")][-1]
        'settings.json'
        >>> from pathlib import Path
        >>> Path("networks", "notes.txt").write_text("mine")
        4
        >>> try:
        ...     nets.write("networks", "csv")
        ... except lv.InputError as error:  # a ValueError
        ...     print(error)
        output folder 'networks' holds an earlier job and other files ('notes.txt') ...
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
        """The names of the summed tables this result has.

        Returns
        -------
        list of str
            ``connections`` and those the window produces.

        Examples
        --------
        >>> import pandas as pd
        >>> import liborvek as lv
        >>> data = pd.DataFrame({"g": ["x"] * 4, "s": ["a", "b", "a", "b"],
        ...                      "A": [1, 1, 0, 1], "B": [0, 1, 1, 0], "C": [1, 0, 0, 1]})
        >>> nets = lv.unit_networks(data, codes=["A", "B", "C"], units="s", conversations="g",
        ...                         window=lv.Stanza(2))
        >>> nets.tables_present()
        ['connections']
        """
        return [t.name for t in SUM_TABLES if getattr(self, t.name) is not None]

    def _repr_html_(self) -> str:
        """A notebook's view: units, codes, window, weight and the first rows of connections."""
        return networks_summary(self)

    # After the networks: group means, reshaped tables, graphs and pictures (the work is done
    # in _analysis, _graph and _plot).

    def mean(self, by: object, *, normalize: Normalize = "length",
             table: str = "connections") -> pd.DataFrame:
        """The mean of the units' normalised vectors in each group.

        Parameters
        ----------
        by : str or pandas.Series
            The groups: a unit key level, a ``keep`` column, or a Series aligned with the units.
        normalize : {"length", "lines", None}, default "length"
            Each unit's vector over its Euclidean length, over its number of lines, or raw.
        table : str, default "connections"
            The table averaged.

        Returns
        -------
        pandas.DataFrame
            Groups (in sorted order) x columns.

        Raises
        ------
        KeyError
            If ``by`` is neither a unit key level nor a ``keep`` column.
        ValueError
            If ``table`` is not one of the networks'.

        Examples
        --------
        >>> import pandas as pd
        >>> import liborvek as lv
        >>> data = pd.DataFrame({"g": ["x"] * 4, "s": ["a", "b", "a", "b"],
        ...                      "A": [1, 1, 0, 1], "B": [0, 1, 1, 0], "C": [1, 0, 0, 1]})
        >>> nets = lv.unit_networks(data, codes=["A", "B", "C"], units="s", conversations="g",
        ...                         window=lv.Stanza(2))
        >>> nets.mean("s", normalize=None)
           A & B  A & C  B & C
        s
        a    1.0    1.0    0.0
        b    2.0    2.0    2.0
        """
        return mean(self, by, normalize=normalize, table=table)

    def matrix(self, unit: Hashable, table: str = "connections") -> pd.DataFrame:
        """One unit's pairs as a codes x codes frame.

        Undirected, it is symmetric, the diagonal holding "A & A" where the layout has it and 0
        otherwise. Directed, rows are the ground codes and columns the response codes. The
        table's columns are checked against the layout its codes imply.

        Parameters
        ----------
        unit : hashable
            The unit's key (a tuple for several key columns).
        table : {"connections", "misses"}, default "connections"
            The table read.

        Returns
        -------
        pandas.DataFrame
            Codes x codes.

        Raises
        ------
        KeyError
            If the unit is not one of the networks'.
        ValueError
            If the table is not one of the networks'.

        Examples
        --------
        >>> import pandas as pd
        >>> import liborvek as lv
        >>> data = pd.DataFrame({"g": ["x"] * 4, "s": ["a", "b", "a", "b"],
        ...                      "A": [1, 1, 0, 1], "B": [0, 1, 1, 0], "C": [1, 0, 0, 1]})
        >>> nets = lv.unit_networks(data, codes=["A", "B", "C"], units="s", conversations="g",
        ...                         window=lv.Stanza(2))
        >>> nets.matrix("b")
        code    A    B    C
        code
        A     0.0  2.0  2.0
        B     2.0  0.0  2.0
        C     2.0  2.0  0.0
        """
        return unit_matrix(self, unit, table)

    def to_long(self, table: str = "connections",
                columns: Sequence[str] = ("source", "target", "value")) -> pd.DataFrame:
        """One row per unit and pair.

        Parameters
        ----------
        table : str, default "connections"
            The table read.
        columns : (str, str, str), default ("source", "target", "value")
            The names of the three columns after the unit keys: the pair's first code, its
            second code (ground and response when directed) and the value.

        Returns
        -------
        pandas.DataFrame
            The unit key columns, then the three ``columns``.

        Raises
        ------
        ValueError
            If the table is not one of the networks', or a unit key has the name of one of
            the three ``columns`` (it would be overwritten): name them otherwise.

        Examples
        --------
        >>> import pandas as pd
        >>> import liborvek as lv
        >>> data = pd.DataFrame({"g": ["x"] * 4, "s": ["a", "b", "a", "b"],
        ...                      "A": [1, 1, 0, 1], "B": [0, 1, 1, 0], "C": [1, 0, 0, 1]})
        >>> nets = lv.unit_networks(data, codes=["A", "B", "C"], units="s", conversations="g",
        ...                         window=lv.Stanza(2))
        >>> nets.to_long()
           s source target  value
        0  a      A      B    1.0
        1  a      A      C    1.0
        2  a      B      C    0.0
        3  b      A      B    2.0
        4  b      A      C    2.0
        5  b      B      C    2.0
        """
        return long_table(self, table, columns)

    def to_networkx(self, unit: Hashable, table: str = "connections") -> nx.Graph[str]:
        """One unit's network as a networkx graph.

        Every code is a node with its ``count`` (the unit's lines holding it), every non-zero
        pair of ``table`` an edge with its ``weight``, a self-pair a self-loop.
        ``networkx.write_graphml`` writes it as GraphML.

        Parameters
        ----------
        unit : hashable
            The unit's key (a tuple for several key columns).
        table : {"connections", "misses"}, default "connections"
            The table read.

        Returns
        -------
        networkx.Graph or networkx.DiGraph
            A DiGraph (ground -> response) when directed.

        Raises
        ------
        KeyError
            If the unit is not one of the networks'.
        ValueError
            If the table is not one of the networks'.

        Examples
        --------
        >>> import pandas as pd
        >>> import liborvek as lv
        >>> data = pd.DataFrame({"g": ["x"] * 4, "s": ["a", "b", "a", "b"],
        ...                      "A": [1, 1, 0, 1], "B": [0, 1, 1, 0], "C": [1, 0, 0, 1]})
        >>> nets = lv.unit_networks(data, codes=["A", "B", "C"], units="s", conversations="g",
        ...                         window=lv.Stanza(2))
        >>> graph = nets.to_networkx("a")
        >>> sorted(graph.edges(data="weight")), graph.nodes["A"]
        ([('A', 'B', 1.0), ('A', 'C', 1.0)], {'count': 1})
        """
        frame = unit_table(self, table, pairs=True)
        row = unit_position(frame.index, unit)
        return series_graph(frame.iloc[row], self.code_counts.iloc[row], self.codes)

    def plot(self, unit: Hashable, *, threshold: float = 0.0, scale: float | None = None,
             layout: Layout | None = None, ax: Axes | None = None) -> Figure:
        """Draw one unit's network with :func:`plot_network`.

        Node areas follow the lines holding each code (hollow: codes on none of the unit's
        lines), edge widths the values (arrows when directed).

        Parameters
        ----------
        unit : hashable
            The unit's key (a tuple for several key columns).
        threshold : float, default 0.0
            Edges with a value at most this are not drawn, and are counted in a note.
        scale : float, optional
            The value drawn at the widest width (default: the unit's strongest edge); give the
            same to compare units.
        layout : dict of str to (float, float), optional
            Each code's position, as for :func:`plot_network`.
        ax : matplotlib.axes.Axes, optional
            Where to draw; a new figure by default.

        Returns
        -------
        matplotlib.figure.Figure
            The figure drawn on.

        Raises
        ------
        KeyError
            If the unit is not one of the networks'.

        Examples
        --------
        >>> import pandas as pd
        >>> import liborvek as lv
        >>> data = pd.DataFrame({"g": ["x"] * 4, "s": ["a", "b", "a", "b"],
        ...                      "A": [1, 1, 0, 1], "B": [0, 1, 1, 0], "C": [1, 0, 0, 1]})
        >>> nets = lv.unit_networks(data, codes=["A", "B", "C"], units="s", conversations="g",
        ...                         window=lv.Stanza(2))
        >>> nets.plot("a", threshold=0.5).savefig("a.png")
        """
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


