"""HTML building blocks: self-contained pages that a researcher can open in any browser and
send on, and the short summaries that notebooks show.

A page is one file: pictures are embedded as PNG data URIs, the styles are inline, nothing is
fetched from the network (a Content-Security-Policy forbids it) and nothing needs JavaScript.
It reads at a laptop's width, narrows to a phone's without sideways scrolling (wide tables
scroll inside their own box) and prints.

A page is assembled from blocks, each returning a :class:`Markup` fragment: :func:`section`,
:func:`paragraph`, :func:`facts`, :func:`table`, :func:`figure` and :func:`gallery`;
:func:`page` wraps them into the document and :func:`write_page` writes it. Every piece of
text handed to a block is escaped, unless it is already Markup (a fragment built here).
:func:`summary_html` is the short form that notebooks show (``_repr_html_``).
"""

from __future__ import annotations

import base64
import html
import re
import struct
from collections.abc import Collection, Hashable, Iterable, Mapping
from dataclasses import dataclass
from io import BytesIO
import os
from pathlib import Path
from typing import TYPE_CHECKING, TypeAlias, Union
from urllib.parse import quote

import pandas as pd

from liborvek._base.cells import write_csv
from liborvek._base.text import number

if TYPE_CHECKING:
    from matplotlib.figure import Figure

# Tables up to this many rows are shown in the page; longer ones are linked to their file
# beside the report, with their first PREVIEW_ROWS rows shown.
INLINE_ROWS = 200
PREVIEW_ROWS = 10
# Resolution of the pictures embedded in the page: a figure of 7 inches is then about 840
# pixels wide, sharp at a laptop's width. The gallery's pictures are shown about 260 pixels
# wide: 80 dots per inch keep them sharp on a dense screen, and a palette of GALLERY_COLOURS
# (indistinguishable here from the full colours) makes each about a third of the size, which
# counts when a report holds hundreds of them.
FIGURE_DPI = 120
GALLERY_DPI = 80
GALLERY_COLOURS = 256
# Tables with more columns than this are too wide for paper: printed, they are replaced by a
# note naming their file.
PRINT_COLUMNS = 16
# The engine's unbounded stanza (2**31 - 1 lines, either way).

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# A picture: a matplotlib Figure, PNG bytes, or the path of a PNG file.
Image: TypeAlias = Union["Figure", bytes, Path]


class Markup(str):
    """HTML that is safe to put in a page as it is: built by this module's blocks, with every
    piece of user text in it escaped. Plain ``str`` given to a block is escaped; Markup is not."""


def escape(text: object) -> Markup:
    """``text`` as HTML: Markup unchanged, anything else as its ``str``, escaped."""
    if isinstance(text, Markup):
        return text
    return Markup(html.escape(str(text), quote=True))


def join(parts: Iterable[object]) -> Markup:
    return Markup("".join(escape(part) for part in parts))


def tag(name: str, content: object = "", **attributes: object) -> Markup:
    """``<name attributes>content</name>``; attribute values are escaped, a trailing
    underscore in an attribute name is dropped (``class_``), None values are left out."""
    attrs = "".join(f' {key.rstrip("_").replace("_", "-")}="{escape(value)}"'
                    for key, value in attributes.items() if value is not None)
    return Markup(f"<{name}{attrs}>{escape(content)}</{name}>")


# --- Small blocks -------------------------------------------------------------------------

def paragraph(text: object, *, class_: str | None = None) -> Markup:
    return tag("p", text, class_=class_)


def section(title: object, *parts: object, id: str | None = None) -> Markup:
    """A titled part of the page; ``parts`` are Markup blocks or plain text paragraphs."""
    body = join(part if isinstance(part, Markup) else paragraph(part) for part in parts)
    return tag("section", Markup(tag("h2", title) + body), id=id)


def facts(items: Mapping[str, object] | Iterable[tuple[object, object]]) -> Markup:
    """Key/value facts as a definition list (keys and values escaped; values may be Markup)."""
    pairs = items.items() if isinstance(items, Mapping) else items
    rows = join(Markup(tag("dt", key) + tag("dd", value)) for key, value in pairs)
    return tag("dl", rows, class_="facts")


def bullets(items: Iterable[object]) -> Markup:
    return tag("ul", join(tag("li", item) for item in items))


# --- Numbers and tables -------------------------------------------------------------------

def _cell(value: object) -> str:
    try:
        missing = bool(pd.isna(value))
    except (TypeError, ValueError):
        missing = False
    return "NA" if missing else number(value)


def _label(value: object) -> str:
    """A row or column label: tuples (several levels) joined with ' / '."""
    if isinstance(value, tuple):
        return " / ".join(map(str, value))
    return "" if value is None else str(value)


def frame_html(frame: pd.DataFrame, *, index: bool = True, wide: bool = False,
                inline_style: bool = False, numeric: Collection[Hashable] = ()) -> Markup:
    """The frame as an escaped HTML table in a box that scrolls sideways when it is wider
    than the page (styled by the page's sheet, or with ``inline_style`` by itself). The index
    levels come first (a plain 0..n-1 index is left out), numbers are right-aligned, and so
    are the ``numeric`` columns (numbers already formatted as text)."""
    plain_index = (isinstance(frame.index, pd.RangeIndex) and frame.index.start == 0
                   and frame.index.step == 1 and frame.index.name is None)
    levels: list[tuple[str, list[str]]] = []
    if index and not plain_index:
        for k, name in enumerate(frame.index.names):
            values = frame.index.get_level_values(k)
            levels.append((_label(name), [_cell(v) for v in values]))
    columns: list[tuple[str, list[str], bool]] = []
    for position in range(frame.shape[1]):
        column = frame.iloc[:, position]
        right = frame.columns[position] in numeric or bool(
            pd.api.types.is_numeric_dtype(column.dtype)
            and not pd.api.types.is_bool_dtype(column.dtype))
        columns.append((_label(frame.columns[position]), [_cell(v) for v in column.tolist()],
                        right))
    head = "".join(f'<th scope="col">{escape(name)}</th>' for name, _ in levels) + "".join(
        f'<th scope="col"{" class=num" if right else ""}>{escape(name)}</th>'
        for name, _, right in columns)
    rows = []
    for r in range(len(frame)):
        cells = "".join(f'<th scope="row">{escape(values[r])}</th>' for _, values in levels)
        cells += "".join(f'<td{" class=num" if right else ""}>{escape(values[r])}</td>'
                         for _, values, right in columns)
        rows.append(f"<tr>{cells}</tr>")
    box = ('style="max-width:100%;overflow-x:auto"' if inline_style else
           f'class="table-box{" wide" if wide else ""}"')
    return Markup(f'<div {box}><table><thead><tr>{head}</tr></thead>'
                  f'<tbody>{"".join(rows)}</tbody></table></div>')


def link_to(file: Path, folder: Path | None) -> str:
    """A link to ``file`` from a page in ``folder``: relative (so the folder can move and be
    sent whole), URL-quoted."""
    if folder is None:
        return file.resolve().as_uri()
    relative = os.path.relpath(file.resolve(), folder.resolve())
    return quote(Path(relative).as_posix())


def _size(frame: pd.DataFrame) -> str:
    rows, columns = frame.shape
    return (f"{rows:,} row{'s' if rows != 1 else ''} × {columns:,} "
            f"column{'s' if columns != 1 else ''}")


def table(frame: pd.DataFrame, name: str, *, folder: Path | str | None = None,
          file: Path | str | None = None, caption: object = None, limit: int = INLINE_ROWS,
          index: bool = True, numeric: Collection[Hashable] = ()) -> Markup:
    """A table block: ``name`` as its heading, an optional caption, and the frame.

    Up to ``limit`` rows the frame is shown whole. A longer one is not: its first rows are
    shown, with a link to the whole table in ``file`` (a CSV or Parquet file, or a folder of
    Parquet parts, that must exist), or, without ``file``, to ``<folder>/<name>.csv``, which is
    written (characters of ``name`` other than letters, digits, ``.``, ``-`` and ``_`` become
    ``-``). Links are relative to ``folder``, the report's folder. A shown table with a
    ``file`` links to it too. ``numeric`` names columns of numbers formatted as text, which
    are right-aligned as numbers are.
    """
    where = None if folder is None else Path(folder)
    path = None if file is None else Path(file)
    if path is not None and not path.exists():
        raise FileNotFoundError(f"table {name!r}: the file to link, {path}, does not exist")
    long = len(frame) > limit
    wide = frame.shape[1] + (frame.index.nlevels if index else 0) > PRINT_COLUMNS
    if long and path is None:
        if where is None:
            raise ValueError(f"table {name!r} has {len(frame):,} rows, more than {limit} to show: "
                             "give the folder to write it into, or its file")
        where.mkdir(parents=True, exist_ok=True)
        path = where / f"{re.sub(r'[^\w.-]+', '-', name).strip('-') or 'table'}.csv"
        write_csv(frame, path)
    parts = [tag("h3", name)]
    if caption is not None:
        parts.append(paragraph(caption, class_="caption"))
    link = None if path is None else tag("a", path.name, href=link_to(path, where))
    if wide:
        where_else = Markup(f"; the whole table is in {link}") if link is not None else ""
        parts.append(paragraph(Markup(
            f"{frame.shape[1]:,} columns are too many for paper: not printed{where_else}."),
            class_="print-only note"))
    if long:
        assert link is not None
        parts.append(paragraph(Markup(
            f"{escape(_size(frame))}, too many to show here: the first "
            f"{min(PREVIEW_ROWS, len(frame))} are below. The whole table is in {link}, beside "
            "this report."), class_="note"))
        parts.append(frame_html(frame.head(PREVIEW_ROWS), index=index, wide=wide,
                                 numeric=numeric))
    else:
        size = escape(_size(frame))
        parts.append(paragraph(Markup(f"{size}; file: {link}") if link is not None else size,
                               class_="note"))
        parts.append(frame_html(frame, index=index, wide=wide, numeric=numeric))
    return tag("div", join(parts), class_="table")


# --- Pictures -------------------------------------------------------------------------------

def png_bytes(image: Image, *, dpi: float = FIGURE_DPI, colours: int | None = None) -> bytes:
    """The PNG of a matplotlib Figure (drawn at ``dpi``), PNG bytes, or a PNG file. With
    ``colours``, a Figure's picture is reduced to a palette of that many colours (smaller)."""
    if isinstance(image, Path):
        data = image.read_bytes()
    elif isinstance(image, (bytes, bytearray)):
        data = bytes(image)
    elif hasattr(image, "savefig"):
        buffer = BytesIO()
        image.savefig(buffer, format="png", dpi=dpi, bbox_inches="tight")
        data = buffer.getvalue()
        if colours is not None:
            data = _palette(data, colours)
    else:
        raise TypeError(f"a picture must be a matplotlib Figure, PNG bytes or a PNG file's path, "
                        f"got {type(image).__name__}")
    if not data.startswith(PNG_SIGNATURE) or len(data) < 24:
        raise ValueError("the picture is not a PNG image")
    return data


def _palette(data: bytes, colours: int) -> bytes:
    from PIL import Image as Picture  # matplotlib's own dependency

    with Picture.open(BytesIO(data)) as picture:
        reduced = picture.convert("RGB").quantize(colors=colours,
                                                  method=Picture.Quantize.MEDIANCUT)
    buffer = BytesIO()
    reduced.save(buffer, format="PNG", optimize=True)
    return buffer.getvalue()


def _img(image: Image, alt: object, dpi: float, colours: int | None = None) -> Markup:
    data = png_bytes(image, dpi=dpi, colours=colours)
    width, height = struct.unpack(">II", data[16:24])  # the IHDR chunk comes first
    uri = "data:image/png;base64," + base64.b64encode(data).decode("ascii")
    return Markup(f'<img src="{uri}" alt="{escape(alt)}" width="{width}" height="{height}">')


def figure(image: Image, *, caption: object = None, alt: object = None,
           dpi: float = FIGURE_DPI) -> Markup:
    """A picture embedded in the page, with an optional caption (its alt text by default)."""
    text = alt if alt is not None else caption if caption is not None else "figure"
    body = _img(image, text, dpi)
    if caption is not None:
        body = Markup(body + tag("figcaption", caption))
    return tag("figure", body)


@dataclass
class Tile:
    """One small picture of a gallery: the picture, its caption, and optionally a link (for
    instance to the full-size picture beside the report)."""

    image: Image
    caption: object
    href: str | None = None


def gallery(tiles: Iterable[Tile | tuple[Image, object]], *, dpi: float = GALLERY_DPI,
            colours: int | None = GALLERY_COLOURS) -> Markup:
    """Many small pictures side by side, as many per row as the width allows, each captioned.
    Figures are drawn at ``dpi`` with a palette of ``colours`` (None: full colours)."""
    items = []
    for tile in tiles:
        if not isinstance(tile, Tile):
            tile = Tile(*tile)
        picture = _img(tile.image, tile.caption, dpi, colours)
        if tile.href is not None:
            picture = tag("a", picture, href=tile.href)
        items.append(tag("figure", Markup(picture + tag("figcaption", tile.caption)),
                          class_="tile"))
    return tag("div", join(items), class_="gallery")


# --- Pages ----------------------------------------------------------------------------------

STYLE = """
:root { color-scheme: light; --ink: #1d2329; --muted: #5b6670; --rule: #d8dde2;
  --accent: #1f5f8b; --band: #f4f6f8; }
* { box-sizing: border-box; }
html { -webkit-text-size-adjust: 100%; }
body { margin: 0 auto; max-width: 72rem; padding: 1.5rem 2rem 3rem; color: var(--ink);
  background: #fff; font: 16px/1.5 system-ui, -apple-system, "Segoe UI", Roboto,
  "Helvetica Neue", Arial, "DejaVu Sans", sans-serif; }
h1 { font-size: 1.75rem; line-height: 1.25; margin: 0 0 .25rem; }
h2 { font-size: 1.3rem; margin: 2.25rem 0 .75rem; padding-bottom: .25rem;
  border-bottom: 1px solid var(--rule); }
h3 { font-size: 1.05rem; margin: 1.5rem 0 .25rem; }
p, li, dd, dt, figcaption, h1, h2, h3 { overflow-wrap: anywhere; }
a { color: var(--accent); }
.subtitle, .note, .caption, figcaption { color: var(--muted); }
.note { font-size: .9rem; margin: .25rem 0 .5rem; }
dl.facts { display: grid; grid-template-columns: max-content 1fr; gap: .3rem 1.25rem;
  margin: 0; }
dl.facts dt { font-weight: 600; }
dl.facts dd { margin: 0; }
ul { padding-left: 1.25rem; }
details { margin: .75rem 0; }
summary { cursor: pointer; color: var(--accent); }
pre { background: var(--band); padding: .75rem; overflow-x: auto; font-size: .85rem; }
.table-box { width: fit-content; max-width: 100%; overflow-x: auto;
  border: 1px solid var(--rule); border-radius: 4px; }
.print-only { display: none; }
table { border-collapse: collapse; font-size: .875rem; font-variant-numeric: tabular-nums; }
th, td { padding: .3rem .6rem; text-align: left; white-space: nowrap;
  border-bottom: 1px solid var(--rule); }
thead th { background: var(--band); position: sticky; top: 0; }
tbody th { font-weight: 600; }
.num { text-align: right; }
tbody tr:nth-child(even) td, tbody tr:nth-child(even) th { background: #fafbfc; }
figure { margin: 1rem 0; }
figure img { display: block; max-width: 100%; height: auto; }
.gallery { display: grid; grid-template-columns: repeat(auto-fill, minmax(15rem, 1fr));
  gap: 1rem; }
.gallery figure { margin: 0; padding: .5rem; border: 1px solid var(--rule);
  border-radius: 4px; }
.gallery img { width: 100%; }
figcaption { font-size: .9rem; margin-top: .35rem; }
@media (max-width: 40rem) {
  body { padding: 1rem .75rem 2rem; font-size: 15px; }
  dl.facts { grid-template-columns: 1fr; }
  dl.facts dd { margin-bottom: .4rem; }
}
@media print {
  body { max-width: none; padding: 0; font-size: 10pt; }
  h2 { break-after: avoid; }
  h3 { break-after: avoid; }
  details, summary, .table-box.wide { display: none; }
  .print-only { display: block; }
  .table-box { overflow: visible; border: none; }
  table { font-size: 7.5pt; }
  th, td { white-space: normal; padding: .1rem .3rem; }
  thead th { position: static; }
  figure, .gallery figure, tr { break-inside: avoid; }
  .gallery { grid-template-columns: repeat(3, 1fr); gap: .4rem; }
  a { color: inherit; text-decoration: none; }
}
@page { margin: 1.5cm; }
"""

# Nothing may be fetched: pictures are data URIs and styles are inline. No scripts run.
POLICY = "default-src 'none'; img-src data:; style-src 'unsafe-inline'"


def page(title: object, *parts: object, subtitle: object = None) -> str:
    """The whole HTML document: the title, an optional subtitle, and the blocks."""
    header = tag("h1", title)
    if subtitle is not None:
        header = Markup(header + paragraph(subtitle, class_="subtitle"))
    body = join(part if isinstance(part, Markup) else paragraph(part) for part in parts)
    return ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            f"<meta http-equiv=\"Content-Security-Policy\" content=\"{POLICY}\">\n"
            f"<title>{escape(title)}</title>\n<link rel=\"icon\" href=\"data:,\">\n"
            f"<style>{STYLE}</style>\n</head>\n<body>\n<header>{header}</header>\n"
            f"<main>\n{body}\n</main>\n</body>\n</html>\n")


def write_page(path: Path | str, title: object, *parts: object, subtitle: object = None
               ) -> Path:
    """Writes :func:`page` to ``path`` (UTF-8); returns the path."""
    target = Path(path)
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(page(title, *parts, subtitle=subtitle), encoding="utf-8")
    return target


def summary_html(title: object, items: Mapping[str, object] | Iterable[tuple[object, object]],
                 frame: pd.DataFrame | None = None, *, rows: int = 5,
                 caption: object = None) -> str:
    """A short summary for a notebook cell (``_repr_html_``): a title, key/value facts and
    the first ``rows`` rows of ``frame``. It brings no style sheet of its own: the notebook's
    styles apply."""
    pairs = items.items() if isinstance(items, Mapping) else items
    lines = join(Markup(f'<tr><th style="text-align:left">{escape(key)}</th>'
                         f'<td style="text-align:left">{escape(value)}</td></tr>')
                  for key, value in pairs)
    parts = [Markup(f"<strong>{escape(title)}</strong>"), Markup(f"<table>{lines}</table>")]
    if frame is not None:
        shown = min(rows, len(frame))
        note = caption if caption is not None else f"first {shown} of {len(frame):,} rows"
        parts.append(Markup(f"<p>{escape(note)}</p>"))
        parts.append(frame_html(frame.head(rows), inline_style=True))
    return f'<div class="liborvek-summary">{join(parts)}</div>'


