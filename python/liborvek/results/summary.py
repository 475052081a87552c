"""A result in brief, as a notebook and a report show it: its facts (units, codes, window,
weight, lines, tables) and the first rows of its connections."""

from __future__ import annotations

from collections.abc import Mapping

from liborvek._base.html import summary_html
from liborvek._base.protocols import NetworkTables
from liborvek._base.schema import SUM_TABLES
from liborvek._base.text import describe_window, plural, units_words


def tables_present(nets: NetworkTables) -> list[str]:
    """The names of the summed tables a result has."""
    return [t.name for t in SUM_TABLES if getattr(nets, t.name) is not None]


def networks_facts(nets: NetworkTables) -> list[tuple[str, str]]:
    """The key facts of a result: units, codes, window, weight, lines, tables."""
    settings = nets.settings
    window = settings.get("window")
    pairs = "directed pairs" if nets.directed else (
        "undirected code pairs" + (" with self-pairs" if nets.diagonal else ""))
    items = [
        ("units", units_words(nets.connections.index)),
        ("codes", f"{len(nets.codes)}: {', '.join(nets.codes)}"),
        ("window", describe_window(window) if isinstance(window, Mapping) else "unknown"),
        ("weight", f"{nets.weight}; {pairs}"),
    ]
    if "lines" in settings:
        items.append(("lines", f"{int(settings['lines']):,} in the table, "
                               f"{int(nets.n_lines.sum()):,} counted for a unit"))
    items.append(("tables", ", ".join(tables_present(nets))))
    return items


def networks_summary(nets: NetworkTables, *, rows: int = 5) -> str:
    """The notebook summary of a result: its facts and the first rows of connections."""
    connections = nets.connections
    return summary_html(
        "liborvek Networks", networks_facts(nets), connections, rows=rows,
        caption=f"connections: the first {min(rows, len(connections))} of "
                f"{plural(len(connections), 'unit')}, {plural(connections.shape[1], 'pair')}")
