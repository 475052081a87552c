"""The report of a networks job: its facts, the settings in words, a gallery of every unit's
picture and every table, in one self-contained page."""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from pathlib import Path
from typing import TYPE_CHECKING
from urllib.parse import quote

import numpy as np

from liborvek._base.html import (GALLERY_COLOURS, GALLERY_DPI, INLINE_ROWS, Markup, Tile,
                                 facts, gallery, join, link_to, paragraph, png_bytes, section,
                                 table, tag, write_page)
from liborvek._base.schema import LINE_CONNECTIONS
from liborvek._base.pairs import is_self_pair
from liborvek._base.text import number, plural, unit_label
from liborvek.report.settings import settings_section
from liborvek.results.networks import networks_facts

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


def _table_files(folder: Path, names: Iterable[str], written: Iterable[Path | str] | None
                 ) -> dict[str, Path]:
    """The file of each table: among ``written`` (what to_csv or to_parquet returned), or
    else ``<name>.csv`` or ``<name>.parquet`` in the folder."""
    files: dict[str, Path] = {}
    if written is not None:
        for item in written:
            path = Path(item)
            if path.suffix in (".csv", ".parquet") and path.exists():
                files[path.stem] = path
        return files
    for name in names:
        for suffix in (".csv", ".parquet"):
            path = folder / f"{name}{suffix}"
            if path.exists():
                files[name] = path
                break
    return files


def _unread_table(name: str, file: Path, folder: Path) -> Markup:
    """The block of a table left in its file: its heading and the link."""
    link = tag("a", file.name, href=link_to(file, folder))
    return tag("div", join([tag("h3", name), paragraph(
        Markup(f"Not read for this report: the table is in {link}, beside it."),
        class_="note")]), class_="table")


def networks_report(nets: Networks, folder: Path | str, *,
                    written: Iterable[Path | str] | None = None, threshold: float = 0.0,
                    title: str = "Unit networks", name: str = "report.html",
                    pictures: Sequence[str] | None = None, lines: bool = True) -> Path:
    """Writes ``report.html`` for ``nets`` into ``folder``, where its tables were written
    (by to_csv, to_parquet or the command line); returns the report's path.

    It holds the facts, the settings in words, a gallery of every unit's picture with its line
    count, all on one edge scale (``threshold`` hides weaker edges, as in ``Networks.plot``),
    and every table: shown, or beyond INLINE_ROWS rows linked to its file. ``written`` lists
    the files written (default: the tables' CSV or Parquet files found in the folder); a long
    table without a file is written beside the report as CSV. ``pictures``, one per unit in
    the order of the units, links each picture of the gallery to a file (a path relative to
    the folder). Without ``lines`` the table of lines is not read (on a cluster it may not fit
    here): only its file is linked.
    """
    where = Path(folder)
    where.mkdir(parents=True, exist_ok=True)
    connections = nets.connections
    names = [str(name) for name in connections.index.names]
    scale = edge_scale(nets)
    if pictures is not None and len(pictures) != len(connections):
        raise ValueError(f"pictures: {len(pictures)} files for {len(connections)} units")
    tiles = []
    for k, unit in enumerate(connections.index):
        count = int(nets.n_lines.iloc[k])
        picture = nets.plot(unit, threshold=threshold, scale=scale)
        tiles.append(Tile(png_bytes(picture, dpi=GALLERY_DPI, colours=GALLERY_COLOURS),
                          f"{unit_label(unit, names)}: {plural(count, 'line')}",
                          None if pictures is None else quote(pictures[k])))
    tables = nets.tables(lines=lines)
    files = _table_files(where, [*tables, LINE_CONNECTIONS.name], written)
    unread = ([] if lines or LINE_CONNECTIONS.name not in files else
              [_unread_table(LINE_CONNECTIONS.name, files[LINE_CONNECTIONS.name], where)])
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
        section("Tables", paragraph(
            f"Tables of more than {INLINE_ROWS} rows are linked to their files beside this "
            "report rather than shown whole."),
            *(table(frame, table_name, folder=where, file=files.get(table_name))
              for table_name, frame in tables.items()), *unread, id="tables"),
    ]
    return write_page(where / name, title, *parts,
                      subtitle=f"{plural(len(connections), 'unit')}, "
                               f"{plural(len(nets.codes), 'code')}; liborvek "
                               f"{nets.settings.get('liborvek', '')}".rstrip())


