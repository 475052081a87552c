"""The report of a networks job: its facts, the settings in words, the job's own picture of
every unit, and every table, in one page that needs nothing beside it."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np
import pandas as pd

from liborvek._base.html import (DECIMALS, EMBED_BYTES, INLINE_ROWS, PREVIEW_ROWS, Image, Tile,
                                 facts, gallery, paragraph, section, table, write_page)
from liborvek._base.pairs import is_self_pair
from liborvek._base.text import number, plural, unit_caption
from liborvek.report.settings import settings_section
from liborvek.results.summary import networks_facts

if TYPE_CHECKING:
    from liborvek.results.networks import Networks


def edge_scale(nets: Networks) -> float | None:
    """The strongest edge between two codes over every unit (self-pairs are not drawn): the
    one scale on which the units' pictures compare. None when there is no edge."""
    edges = [not is_self_pair(label) for label in nets.connections.columns]
    values = nets.connections.to_numpy()[:, np.array(edges, dtype=bool)]
    if values.size == 0 or not np.nanmax(values) > 0:
        return None
    return float(np.nanmax(values))


def tables_note() -> str:
    """How a report shows its tables, in words."""
    return (f"Numbers are rounded to {DECIMALS} decimals (whole numbers shown whole). Tables of "
            f"more than {INLINE_ROWS} rows show their first {PREVIEW_ROWS}. Each table's link "
            f"saves its file, with every digit, from this page itself, up to "
            f"{EMBED_BYTES / 1e6:g} MB a file; a larger file is named, and is in the results "
            "folder beside this report.")


def networks_report(nets: Networks, folder: Path | str, *, pictures: Sequence[Image],
                    tables: Mapping[str, pd.DataFrame | None],
                    files: Mapping[str, Path] | None = None, scale: float | None,
                    threshold: float = 0.0, name: str = "report.html") -> Path:
    """Writes ``report.html`` for ``nets`` into ``folder``; returns the report's path.

    The report shows what it is given and draws nothing itself: ``pictures``, one per unit in
    the order of the units (PNG bytes or files, shown as they are, at their own size), drawn on
    the edge scale ``scale`` with edges of at most ``threshold`` hidden; and ``tables``, by
    name (a frame of None: a table not read here, shown by its file alone), each with its
    file from ``files`` to download (the file as written, byte for byte; without one, the
    frame as CSV). It holds the facts and the settings in words too.
    """
    where = Path(folder)
    connections = nets.connections
    names = [str(name) for name in connections.index.names]
    if len(pictures) != len(connections):
        raise ValueError(f"pictures: {len(pictures)} pictures for {len(connections)} units")
    tiles = [Tile(picture, f"{unit_caption(unit, names)}: "
                           f"{plural(int(nets.n_lines.iloc[k]), 'line')}")
             for k, (unit, picture) in enumerate(zip(connections.index, pictures))]
    written = dict(files or {})
    scale_text = ("no unit has an edge" if scale is None else
                  f"the widest edge stands for {number(scale)}, the strongest over all units")
    shown = ("" if threshold <= 0 else
             f" Edges of at most {number(threshold)} are not drawn (each picture counts them).")
    parts = [
        section("Summary", facts(networks_facts(nets)), id="summary"),
        settings_section(nets.settings),
        section("Networks", paragraph(
            f"One picture per unit, all on one edge scale: {scale_text}, so that widths compare "
            f"across units. Node size follows how many of the unit's lines hold the code; a "
            f"hollow node is a code none of them holds.{shown}"), gallery(tiles), id="networks"),
        section("Tables", paragraph(tables_note()),
                *(table(frame, table_name, file=written.get(table_name))
                  for table_name, frame in tables.items()), id="tables"),
    ]
    return write_page(where / name, "Unit networks", *parts,
                      subtitle=f"{plural(len(connections), 'unit')}, "
                               f"{plural(len(nets.codes), 'code')}; liborvek "
                               f"{nets.settings.get('liborvek', '')}".rstrip())
