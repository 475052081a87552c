"""The result of a job: labelled per-unit tables, the per-line table, and their output."""

from __future__ import annotations

from collections.abc import Hashable, Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

import pandas as pd

from liborvek._base.errors import InputError
from liborvek._base.keys import setting_value
from liborvek._base.protocols import LineSource
from liborvek._base.schema import ALL_TABLES, SETTINGS, SUM_TABLES, units_table
from liborvek._base.text import WEIGHT_WORDS, unit_caption
from liborvek._base.windows import Window
from liborvek.analysis.cumulative import cumulative_tables
from liborvek.analysis.drawing import MAX_EDGES, Layout, draw_network
from liborvek.analysis.evidence import evidence_table, unit_lines, window_from_settings
from liborvek.analysis.graph import series_graph
from liborvek.analysis.tables import (Normalize, long_table, mean, unit_matrix, unit_position,
                                      unit_table)
from liborvek.results.subsets import SelectedLines, chosen_positions
from liborvek.results.summary import networks_summary, tables_present
from liborvek.results.write import Output

if TYPE_CHECKING:
    import networkx as nx
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure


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
    window : Stanza, TimeWindow, FactorWindow or Decay, optional
        The window of a job computed here, which :meth:`evidence` reads (networks read back
        from a folder rebuild it from their settings when it is needed).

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
                 lines: LineSource | pd.DataFrame | None = None,
                 window: Window | None = None) -> None:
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
        self._window = window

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
                summed = ("; cumulative networks are sums of rows, whose lines are those of the "
                          "networks they were summed from" if "cumulative" in self.settings
                          else "")
                raise InputError(f"these networks have no table of lines{summed}")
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
            table of lines, when these networks have one.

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
        if lines and self._lines is not None:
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
        return tables_present(self)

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

    def to_networkx(self, unit: Hashable, table: str = "connections", *,
                    layout: Layout | None = None, dims: tuple[str, str] = ("dim1", "dim2")
                    ) -> nx.Graph[str]:
        """One unit's network as a networkx graph.

        Every code is a node with its ``label`` and ``count`` (the unit's lines holding it),
        every non-zero pair of ``table`` an edge with its ``weight``, a self-pair a self-loop.
        ``networkx.write_graphml`` writes it as GraphML.

        Parameters
        ----------
        unit : hashable
            The unit's key (a tuple for several key columns).
        table : {"connections", "misses"}, default "connections"
            The table read.
        layout : Projection, pandas.DataFrame or dict of str to (float, float), optional
            Node positions, as for :func:`plot_network`: every node then has ``x`` and ``y``
            (the ``dims`` of a projection's nodes), so that a graph tool opens the GraphML at
            these positions.
        dims : (str, str), default ("dim1", "dim2")
            The two dimensions of a projection or frame layout.

        Returns
        -------
        networkx.Graph or networkx.DiGraph
            A DiGraph (ground -> response) when directed.

        Raises
        ------
        KeyError
            If the unit is not one of the networks', or the layout has no position for a code.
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
        ([('A', 'B', 1.0), ('A', 'C', 1.0)], {'label': 'A', 'count': 1})
        >>> placed = nets.to_networkx("a", layout={"A": (0, 0), "B": (1, 0), "C": (0, 1)})
        >>> placed.nodes["B"]
        {'label': 'B', 'x': 1.0, 'y': 0.0, 'count': 1}
        """
        frame = unit_table(self, table, pairs=True)
        row = unit_position(frame.index, unit)
        return series_graph(frame.iloc[row], self.code_counts.iloc[row], self.codes, layout,
                            dims)

    def plot(self, unit: Hashable, *, threshold: float = 0.0, scale: float | None = None,
             layout: Layout | None = None, dims: tuple[str, str] = ("dim1", "dim2"),
             max_edges: int | None = MAX_EDGES, node_scale: float | None = None,
             ax: Axes | None = None) -> Figure:
        """Draw one unit's network with :func:`plot_network`.

        Node areas follow the lines holding each code (hollow: codes on none of the unit's
        lines), edge widths the values; arrows when directed, loops beside their node for the
        self-pairs.

        Parameters
        ----------
        unit : hashable
            The unit's key (a tuple for several key columns).
        threshold : float, default 0.0
            Edges with a value at most this are not drawn, and are counted in a note.
        scale : float, optional
            The value drawn at the widest width (default: the unit's strongest edge); give the
            same to compare units.
        layout : Projection, pandas.DataFrame or dict of str to (float, float), optional
            Each code's position, as for :func:`plot_network`; a Projection puts each code at
            its node on ``dims``.
        dims : (str, str), default ("dim1", "dim2")
            The two dimensions of a projection or frame layout.
        max_edges : int or None, default 40
            At most this many edges are drawn, the strongest; the others are counted in the
            note. None draws every edge.
        node_scale : float, optional
            The count drawn at the largest node area (default: the unit's own largest); give
            the same to a set of units so that an area means the same in each picture.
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
        ValueError
            If ``threshold``, ``scale``, ``node_scale`` or ``max_edges`` do not fit.

        Examples
        --------
        >>> import pandas as pd
        >>> import liborvek as lv
        >>> data = pd.DataFrame({"g": ["x"] * 4, "s": ["a", "b", "a", "b"],
        ...                      "A": [1, 1, 0, 1], "B": [0, 1, 1, 0], "C": [1, 0, 0, 1]})
        >>> nets = lv.unit_networks(data, codes=["A", "B", "C"], units="s", conversations="g",
        ...                         window=lv.Stanza(2))
        >>> figure = nets.plot("a", threshold=0.5, node_scale=4)
        >>> figure.axes[0].get_title()
        's a: 2 lines\\nbinary weights, code pairs'
        >>> figure.savefig("a.png")
        """
        row = unit_position(self.connections.index, unit)
        kind = "directed (ground -> response)" if self.directed else "code pairs"
        weight = WEIGHT_WORDS.get(self.weight, f"{self.weight} weights").split(" (")[0]
        label = unit_caption(self.connections.index[row], list(self.connections.index.names))
        title = f"{label}: {int(self.n_lines.iloc[row])} lines\n{weight}, {kind}"
        return draw_network(
            self.connections.iloc[row], layout=layout, dims=dims, scale=scale,
            threshold=threshold, max_edges=max_edges, node_values=self.code_counts.iloc[row],
            node_scale=node_scale, title=title, ax=ax, codes=self.codes,
            hollow_note="hollow: codes on none of this unit's lines; edges still reach them "
                        "because earlier lines of the conversation (the ground) hold them")

    # Subsets, sums over time and the lines behind a connection.

    def select(self, units: object) -> Networks:
        """The networks of some of the units.

        Every per-unit table, the attributes and the line and code counts of the chosen
        units, in the networks' order (whatever the order asked), with the same settings;
        their table of lines is the chosen units' lines.

        Parameters
        ----------
        units : list of hashable, or of bool
            Unit keys as the tables are indexed (tuples when keyed by several levels), or one
            boolean per unit (a list, an array, or a Series indexed like the units).

        Returns
        -------
        Networks
            The chosen units' networks.

        Raises
        ------
        KeyError
            If a unit is not one of the networks'.
        ValueError
            If a mask is not one boolean per unit.

        Examples
        --------
        >>> import pandas as pd, liborvek as lv
        >>> data = pd.DataFrame({"talk": [1] * 6, "who": list("xyzxyz"),
        ...                      "A": [1, 0, 1, 1, 0, 1], "B": [0, 1, 1, 0, 1, 1]})
        >>> nets = lv.unit_networks(data, codes=["A", "B"], units="who",
        ...                         conversations="talk", window=lv.Stanza(2))
        >>> list(nets.select(["z", "x"]).connections.index)
        ['x', 'z']
        >>> list(nets.select(nets.n_lines > 1).n_lines)
        [2, 2, 2]
        """
        index = self.connections.index
        chosen = chosen_positions(index, units)
        keys = index[chosen]
        tables = {t.name: frame.iloc[chosen] for t in SUM_TABLES
                  if (frame := getattr(self, t.name)) is not None}
        lines: LineSource | None = None if self._lines is None else SelectedLines(self, keys)
        return Networks(codes=self.codes, directed=self.directed, diagonal=self.diagonal,
                        weight=self.weight, settings=dict(self.settings), tables=tables,
                        n_lines=self.n_lines.iloc[chosen],
                        code_counts=self.code_counts.iloc[chosen],
                        attributes=self.attributes.iloc[chosen], lines=lines,
                        window=self._window)

    def cumulative(self, over: Hashable, order: Sequence[Any] | None = None) -> Networks:
        """The networks that grow over time: each unit summed over a key level.

        Each unit's row at a level of ``over`` (a session, a slice of the talk) is the sum of
        that unit's rows at the levels up to it.

        Parameters
        ----------
        over : str
            A level of the unit keys; a unit is what the other levels name (the speaker of
            the keys (speaker, session)).
        order : list, optional
            The levels in order. By default they are sorted by value: integers as numbers,
            text as text (so "10" comes before "9": give ``order`` for another).

        Returns
        -------
        Networks
            The same rows (a unit without a row at a level gets none there) and the same
            attributes per row; every per-unit table, ``n_lines`` and ``code_counts`` summed.
            The sums are made in level order, each row added to its unit's total. It has no
            table of lines, and its settings say ``cumulative`` (over, order).

        Raises
        ------
        InputError
            For ``over`` that is not a key level, or levels that ``order`` leaves out (or that
            cannot be sorted without it).

        Examples
        --------
        >>> import pandas as pd, liborvek as lv
        >>> data = pd.DataFrame({"session": [1, 1, 2, 2, 3, 3], "who": ["x"] * 6,
        ...                      "A": [1, 1, 0, 1, 1, 0], "B": [1, 0, 1, 1, 1, 1]})
        >>> nets = lv.unit_networks(data, codes=["A", "B"], units=["who", "session"],
        ...                         conversations="session", window=lv.Stanza(2))
        >>> nets.connections["A & B"].tolist()
        [2.0, 1.0, 2.0]
        >>> nets.cumulative("session").connections["A & B"].tolist()
        [2.0, 3.0, 5.0]
        """
        tables = {t.name: frame for t in SUM_TABLES if (frame := getattr(self, t.name)) is not None}
        summed, n_lines, levels = cumulative_tables({**tables, "code_counts": self.code_counts},
                                                    self.n_lines, over, order)
        code_counts = summed.pop("code_counts")
        settings = {**self.settings, "cumulative": {"over": setting_value(over),
                                                    "order": [setting_value(v) for v in levels]}}
        return Networks(codes=self.codes, directed=self.directed, diagonal=self.diagonal,
                        weight=self.weight, settings=settings, tables=summed, n_lines=n_lines,
                        code_counts=code_counts, attributes=self.attributes)

    def evidence(self, unit: Hashable, pair: str, data: pd.DataFrame, context: int = 0
                 ) -> pd.DataFrame:
        """The lines behind one unit's connection, read from the table they came from.

        Each of the unit's response lines whose value for ``pair`` is not 0 is listed with
        the lines of its window that join it in the pair.

        Parameters
        ----------
        unit : hashable
            The unit's key (a tuple for several key columns).
        pair : str
            A pair label of the networks ("A & B", "A -> B", "A & A").
        data : DataFrame
            The table the networks came from (the same row labels and length; another table
            is refused).
        context : int
            Up to this many lines just before each response line are listed too (those not
            already listed), so that the talk around it can be read.

        Returns
        -------
        DataFrame
            Indexed by the data's row labels, with the data's own columns after four more:
            ``response`` (the row label of the response line a row belongs to), ``role``
            (``"ground"``, ``"response"`` or ``"context"``), ``weight`` (a ground line's weight
            in the window of this response) and ``value`` (the response line's value for the
            pair, as in ``line_connections``). The rows come grouped by response line, in the
            conversation's order, and within a group in the conversation's order; a line that
            grounds several responses appears once for each.

            A ground line joins the response in "A & B" when one of them holds A and the other
            B (a response holding both joins itself, with no ground line needed); in "A -> B"
            when the ground line holds A and the response B; in a self-pair when both hold A.
            Its window is the window's own: a stanza's earlier lines (and its later ones, with
            ``forward``; undirected, a line before and a line after the response count for it
            together), a time window's earlier lines within its length, a factor window's by
            its lengths and factors, a decay's every earlier line of non-zero weight.

        Raises
        ------
        InputError
            For a pair the networks lack, a table that is not theirs, networks without a table
            of lines, or networks read back from a folder whose window (a Decay of a function
            of one's own) cannot be rebuilt.

        Examples
        --------
        >>> import pandas as pd, liborvek as lv
        >>> data = pd.DataFrame({"talk": [1] * 4, "who": ["x", "y", "x", "y"],
        ...                      "said": ["Why?", "Because.", "I see.", "Why not?"],
        ...                      "Q": [1, 0, 0, 1], "R": [0, 1, 1, 0]})
        >>> nets = lv.unit_networks(data, codes=["Q", "R"], units="who", conversations="talk",
        ...                         window=lv.Stanza(2))
        >>> nets.evidence("y", "Q & R", data)[["response", "role", "said"]]
          response      role      said
        0        1    ground      Why?
        1        1  response  Because.
        2        3    ground    I see.
        3        3  response  Why not?
        """
        position = unit_position(self.connections.index, unit)
        key = self.connections.index[position]
        window = (self._window if self._window is not None
                  else window_from_settings(self.settings.get("window")))
        lines = unit_lines(self.line_connections, self.settings["units"], key)
        return evidence_table(data, self.settings, window, lines,
                              self.code_counts.iloc[position], key, pair, context)
