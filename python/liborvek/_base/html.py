"""HTML building blocks: self-contained pages that a researcher can open in any browser and
send on alone, and the short summaries that notebooks show.

A page is one file: pictures are embedded as PNG data URIs, each table's file as a download
link that is a data URI too, the styles are inline, nothing is fetched from the network (a
Content-Security-Policy forbids it) and nothing needs JavaScript. It reads at a laptop's width,
narrows to a phone's without sideways scrolling (wide tables scroll inside their own box) and
prints. Pictures are shown at the size they were drawn, never squeezed at a laptop's width.

A page is assembled from blocks, each returning a Markup fragment: :func:`section`,
:func:`paragraph`, :func:`facts`, :func:`table`, :func:`figure` and :func:`gallery`;
:func:`page` wraps them into the document and :func:`write_page` writes it. Every piece of
text handed to a block is escaped by markupsafe, unless it is already Markup (a fragment built
here, or by :func:`markup` from HTML the caller wrote). :func:`summary_html` is the short form
that notebooks show (``_repr_html_``).

markupsafe is imported only inside the functions that make HTML: a network job imports this
module (its result's notebook summary lives here) and loads no HTML library.
"""

from __future__ import annotations

import base64
import io
import struct
from collections.abc import Callable, Collection, Hashable, Iterable, Mapping
from dataclasses import dataclass
from io import BytesIO
from pathlib import Path
from typing import TYPE_CHECKING, TypeAlias, Union

import numpy as np
import pandas as pd

from liborvek._base.cells import write_csv
from liborvek._base.text import file_part, fixed, number, plural

if TYPE_CHECKING:
    from markupsafe import Markup
    from matplotlib.figure import Figure

# Tables up to this many rows are shown whole in the page; of a longer one, the first
# PREVIEW_ROWS rows are shown, and its file is there to download.
INLINE_ROWS = 200
PREVIEW_ROWS = 10
# Numbers in the tables of a page are rounded to this many decimals (whole numbers are shown
# whole), as the reports' summaries round them; the files hold every digit.
DECIMALS = 3
# A table's file is embedded for download up to this size. Browsers take far larger data URIs;
# the limit keeps a report small enough to send by mail, where a large table (the table of
# lines of a big job) would make it too heavy. A larger file is named in a note instead.
EMBED_BYTES = 5_000_000
# Resolution of the Figures a page draws itself: a figure of 7 inches is then about 840 pixels
# wide, sharp at a laptop's width and shown at that size.
FIGURE_DPI = 120
# Pictures drawn for a page (page_picture): 5 x 5.4 inches at 100 dots per inch, 500 pixels
# wide, so that a page at a laptop's width (1088 pixels of content in a window of 1280) shows
# two to a row, each at the size it was drawn; text of 7.5 points is then 10 pixels high.
PICTURE_INCHES = (5.0, 5.4)
PICTURE_DPI = 100
# Tables with more columns than this are too wide for paper: printed, they are replaced by a
# note.
PRINT_COLUMNS = 16

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
MEDIA_TYPES = {".csv": "text/csv", ".parquet": "application/vnd.apache.parquet",
               ".json": "application/json"}

# A picture: a matplotlib Figure, PNG bytes, or the path of a PNG file.
Image: TypeAlias = Union["Figure", bytes, Path]


def escape(text: object) -> Markup:
    """``text`` as HTML: Markup unchanged, anything else as its ``str``, escaped."""
    from markupsafe import escape as escaped

    return escaped(text if hasattr(text, "__html__") else str(text))


def markup(html: str) -> Markup:
    """HTML written by the caller, put in the page as it is. Only for text that holds no
    user's values unescaped (build those with the blocks, or escape them)."""
    from markupsafe import Markup

    return Markup(html)


def join(parts: Iterable[object]) -> Markup:
    """The parts one after the other, each escaped unless it is Markup."""
    return markup("".join(escape(part) for part in parts))


def tag(name: str, content: object = "", **attributes: object) -> Markup:
    """``<name attributes>content</name>``; attribute values are escaped, a trailing
    underscore in an attribute name is dropped (``class_``), ``_`` becomes ``-``, None values
    are left out."""
    attrs = "".join(f' {key.rstrip("_").replace("_", "-")}="{escape(value)}"'
                    for key, value in attributes.items() if value is not None)
    return markup(f"<{name}{attrs}>{escape(content)}</{name}>")


def _block(part: object) -> Markup:
    """A block of a section or page: Markup as it is, plain text as a paragraph."""
    return escape(part) if hasattr(part, "__html__") else paragraph(part)


# --- Small blocks -------------------------------------------------------------------------

def paragraph(text: object, *, class_: str | None = None) -> Markup:
    return tag("p", text, class_=class_)


def section(title: object, *parts: object, id: str | None = None) -> Markup:
    """A titled part of the page; ``parts`` are Markup blocks or plain text paragraphs."""
    return tag("section", join([tag("h2", title), *map(_block, parts)]), id=id)


def facts(items: Mapping[str, object] | Iterable[tuple[object, object]]) -> Markup:
    """Key/value facts as a definition list (keys and values escaped; values may be Markup)."""
    pairs = items.items() if isinstance(items, Mapping) else items
    return tag("dl", join(join([tag("dt", key), tag("dd", value)]) for key, value in pairs),
               class_="facts")


def bullets(items: Iterable[object]) -> Markup:
    return tag("ul", join(tag("li", item) for item in items))


def folded(summary: object, text: object) -> Markup:
    """Text folded away under a one-line summary (shown as it is, in a fixed font)."""
    return tag("details", join([tag("summary", summary), tag("pre", text)]))


# --- Numbers and tables -------------------------------------------------------------------

def _missing(value: object) -> bool:
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):  # not a scalar
        return False


def _cells(values: Iterable[object], decimals: int | None) -> list[str]:
    """One column's values as text: missing as "NA"; with ``decimals``, floats to that many
    decimals unless every float of the column is whole (counts read as counts); else each
    value as :func:`number` writes it."""
    items = list(values)
    missing = [_missing(v) for v in items]
    floats = [float(v) if isinstance(v, (float, np.floating)) and not m else None
              for v, m in zip(items, missing)]
    rounded = decimals is not None and any(
        x is not None and not (x.is_integer() and abs(x) < 1e15) for x in floats)
    return ["NA" if m else fixed(x, decimals) if rounded and x is not None and decimals is not None
            else number(v) for v, x, m in zip(items, floats, missing)]


def _label(value: object) -> str:
    """A row or column label: tuples (several levels) joined with ' / '."""
    if isinstance(value, tuple):
        return " / ".join(map(str, value))
    return "" if value is None else str(value)


def _plain_index(frame: pd.DataFrame) -> bool:
    return (isinstance(frame.index, pd.RangeIndex) and frame.index.start == 0
            and frame.index.step == 1 and frame.index.name is None)


def frame_html(frame: pd.DataFrame, *, index: bool = True, wide: bool = False,
               inline_style: bool = False, numeric: Collection[Hashable] = (),
               decimals: int | None = DECIMALS) -> Markup:
    """The frame as an escaped HTML table in a box that scrolls sideways when it is wider
    than the page (styled by the page's sheet, or with ``inline_style`` by itself). The index
    levels come first (a plain 0..n-1 index is left out), numbers are rounded to ``decimals``
    (None: six significant digits) and right-aligned, and so are the ``numeric`` columns
    (numbers already formatted as text)."""
    levels: list[tuple[str, list[str]]] = []
    if index and not _plain_index(frame):
        for k, name in enumerate(frame.index.names):
            levels.append((_label(name), _cells(frame.index.get_level_values(k), decimals)))
    columns: list[tuple[str, list[str], bool]] = []
    for position in range(frame.shape[1]):
        column = frame.iloc[:, position]
        right = frame.columns[position] in numeric or bool(
            pd.api.types.is_numeric_dtype(column.dtype)
            and not pd.api.types.is_bool_dtype(column.dtype))
        columns.append((_label(frame.columns[position]), _cells(column.tolist(), decimals),
                        right))
    number_class = ' class="num"'
    head = "".join(f'<th scope="col">{escape(name)}</th>' for name, _ in levels) + "".join(
        f'<th scope="col"{number_class if right else ""}>{escape(name)}</th>'
        for name, _, right in columns)
    rows = []
    for r in range(len(frame)):
        cells = "".join(f'<th scope="row">{escape(values[r])}</th>' for _, values in levels)
        cells += "".join(f'<td{number_class if right else ""}>{escape(values[r])}</td>'
                         for _, values, right in columns)
        rows.append(f"<tr>{cells}</tr>")
    box = ('style="max-width:100%;overflow-x:auto"' if inline_style else
           f'class="table-box{" wide" if wide else ""}"')
    return markup(f'<div {box}><table><thead><tr>{head}</tr></thead>'
                  f'<tbody>{"".join(rows)}</tbody></table></div>')


def _size(frame: pd.DataFrame) -> str:
    rows, columns = frame.shape
    return f"{plural(rows, 'row')} × {plural(columns, 'column')}"


def _bytes(size: int) -> str:
    """A file's size as people read it: 12 KB, 3.4 MB."""
    for unit, scale in (("MB", 1e6), ("KB", 1e3)):
        if size >= scale:
            return f"{size / scale:.1f} {unit}".replace(".0 ", " ")
    return plural(size, "byte")


def data_uri(data: bytes, media_type: str) -> str:
    return f"data:{media_type};base64,{base64.b64encode(data).decode('ascii')}"


def download(name: str, frame: pd.DataFrame | None = None, file: Path | None = None, *,
             limit: int = EMBED_BYTES) -> Markup:
    """A link that saves a table's file from the page itself (a data URI: the report needs
    nothing beside it), or a note saying why there is none.

    The file is ``file`` as it was written, byte for byte (every digit), or without one the
    frame as CSV. A file larger than ``limit`` bytes, or a folder (of Parquet parts), is not
    embedded: the note names it and the limit."""
    if file is not None:
        path = Path(file)
        if path.is_dir():
            return markup(escape(f"The table is the folder {path.name}/ of Parquet parts beside "
                                 "this report in its results folder; a folder cannot be "
                                 "embedded."))
        if not path.is_file():
            raise FileNotFoundError(f"table {name!r}: its file, {path}, does not exist")
        size = path.stat().st_size
        saved = path.name
        data = path.read_bytes() if size <= limit else b""
    elif frame is not None:
        # By the CSV rules of every table the package writes (cells.write_csv).
        text = io.StringIO()
        write_csv(frame, text, index=not _plain_index(frame))  # type: ignore[arg-type]
        data = text.getvalue().encode("utf-8")
        size, saved = len(data), f"{file_part(name) or 'table'}.csv"
    else:
        raise ValueError(f"table {name!r}: give its frame or its file")
    if size > limit:
        return markup(escape(f"{saved} ({_bytes(size)}) is larger than the {_bytes(limit)} a "
                             "report embeds: it is in the results folder beside this report, "
                             "not in this page."))
    media = MEDIA_TYPES.get(Path(saved).suffix, "application/octet-stream")
    link = tag("a", f"Download {saved}", href=data_uri(data, media), download=saved)
    return tag("span", join([link, f" ({_bytes(size)}, every digit)"]), class_="download")


def table(frame: pd.DataFrame | None, name: str, *, file: Path | str | None = None,
          caption: object = None, limit: int = INLINE_ROWS, index: bool = True,
          numeric: Collection[Hashable] = (), decimals: int | None = DECIMALS,
          downloadable: bool = True, saved: tuple[str, pd.DataFrame] | None = None) -> Markup:
    """A table block: ``name`` as its heading, an optional caption, the frame, and a link to
    download its file (see :func:`download`).

    Up to ``limit`` rows the frame is shown whole; of a longer one, the first PREVIEW_ROWS
    rows, with a note. ``file`` is the table's file as written (a CSV or Parquet file, or a
    folder of Parquet parts); without it, the download is the frame as CSV. A frame of None
    (a table not read for the page) shows the note and the download alone. ``saved`` names the
    table and gives the frame that the link saves without a file, where the frame shown is
    another (formatted for reading); ``downloadable=False`` leaves the link out. Numbers are
    shown to ``decimals`` (see :func:`frame_html`); ``numeric`` names columns of numbers
    formatted as text, which are right-aligned as numbers are.
    """
    path = None if file is None else Path(file)
    parts: list[object] = [tag("h3", name)]
    if caption is not None:
        parts.append(paragraph(caption, class_="caption"))
    link = None
    if downloadable:
        stem, whole = saved or (name, frame)
        link = download(stem, whole, path)
    if frame is None:
        parts.append(paragraph(join(["Not read for this report. ", link or ""]),
                               class_="note"))
        return tag("div", join(parts), class_="table")
    wide = frame.shape[1] + (frame.index.nlevels if index else 0) > PRINT_COLUMNS
    if wide:
        parts.append(paragraph(f"{frame.shape[1]:,} columns are too many for paper: not "
                               "printed.", class_="print-only note"))
    long = len(frame) > limit
    shown = frame.head(PREVIEW_ROWS) if long else frame
    size = (f"{_size(frame)}, too many to show here: the first {len(shown)} are below."
            if long else f"{_size(frame)}.")
    parts.append(paragraph(join([size, *([" ", link] if link is not None else [])]),
                           class_="note"))
    parts.append(frame_html(shown, index=index, wide=wide, numeric=numeric, decimals=decimals))
    return tag("div", join(parts), class_="table")


# --- Pictures -------------------------------------------------------------------------------

def png_bytes(image: Image, *, dpi: float = FIGURE_DPI) -> bytes:
    """The PNG of a matplotlib Figure (drawn at ``dpi``, cropped to what it holds), PNG bytes,
    or a PNG file."""
    if isinstance(image, Path):
        data = image.read_bytes()
    elif isinstance(image, (bytes, bytearray)):
        data = bytes(image)
    elif hasattr(image, "savefig"):
        buffer = BytesIO()
        image.savefig(buffer, format="png", dpi=dpi, bbox_inches="tight")
        data = buffer.getvalue()
    else:
        raise TypeError(f"a picture must be a matplotlib Figure, PNG bytes or a PNG file's path, "
                        f"got {type(image).__name__}")
    if not data.startswith(PNG_SIGNATURE) or len(data) < 24:
        raise ValueError("the picture is not a PNG image")
    return data


def page_picture(draw: Callable[[], Figure], *, inches: tuple[float, float] = PICTURE_INCHES,
                 dpi: float = PICTURE_DPI) -> bytes:
    """The PNG of a picture drawn for a page: the Figure that ``draw()`` returns, set to
    ``inches`` and saved at ``dpi`` (its own layout, if any, fits it to that size). A note under
    the picture (an artist of gid "note") wraps at the figure's width rather than running past
    its edges."""
    drawing = draw()
    drawing.set_size_inches(*inches)
    for note in drawing.findobj(lambda artist: artist.get_gid() == "note"):
        note.set_wrap(True)  # type: ignore[attr-defined]
    buffer = BytesIO()
    drawing.savefig(buffer, format="png", dpi=dpi)
    return buffer.getvalue()


def png_size(data: bytes) -> tuple[int, int]:
    """A PNG's width and height in pixels (its IHDR chunk comes first)."""
    width, height = struct.unpack(">II", data[16:24])
    return int(width), int(height)


def _img(image: Image, alt: object, dpi: float) -> tuple[Markup, int]:
    data = png_bytes(image, dpi=dpi)
    width, height = png_size(data)
    return markup(f'<img src="{data_uri(data, "image/png")}" alt="{escape(alt)}" '
                  f'width="{width}" height="{height}">'), width


def figure(image: Image, *, caption: object = None, alt: object = None,
           dpi: float = FIGURE_DPI) -> Markup:
    """A picture embedded in the page at its own size (narrowed only on a narrow screen),
    with an optional caption (its alt text by default)."""
    text = alt if alt is not None else caption if caption is not None else "figure"
    body, _ = _img(image, text, dpi)
    if caption is not None:
        body = join([body, tag("figcaption", caption)])
    return tag("figure", body)


@dataclass
class Tile:
    """One picture of a gallery: the picture, its caption, and optionally a link (for
    instance to the picture's file beside the report)."""

    image: Image
    caption: object
    href: str | None = None


# A tile's padding and border around its picture, in pixels (the sheet's .gallery figure).
TILE_FRAME = 2 * 6 + 2


def gallery(tiles: Iterable[Tile | tuple[Image, object]], *, dpi: float = FIGURE_DPI
            ) -> Markup:
    """Pictures side by side, each at its own size and captioned, as many in a row as the
    width allows (Figures are drawn at ``dpi``). The columns are as wide as the widest
    picture, so that none is narrowed where one fits; a phone shows one to a row."""
    items, widest = [], 0
    for tile in tiles:
        if not isinstance(tile, Tile):
            tile = Tile(*tile)
        picture, width = _img(tile.image, tile.caption, dpi)
        widest = max(widest, width)
        if tile.href is not None:
            picture = tag("a", picture, href=tile.href)
        items.append(tag("figure", join([picture, tag("figcaption", tile.caption)]),
                         class_="tile"))
    column = widest + TILE_FRAME
    return tag("div", join(items), class_="gallery",
               style=f"grid-template-columns:repeat(auto-fill,minmax(min(100%,{column}px),1fr))")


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
.gallery { display: grid; gap: 1rem; }
.gallery figure { margin: 0; padding: 6px; border: 1px solid var(--rule);
  border-radius: 4px; min-width: 0; }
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
  details, summary, .table-box.wide, .download { display: none; }
  .print-only { display: block; }
  .table-box { overflow: visible; border: none; }
  table { font-size: 7.5pt; }
  th, td { white-space: normal; padding: .1rem .3rem; }
  thead th { position: static; }
  figure, .gallery figure, tr { break-inside: avoid; }
  .gallery { grid-template-columns: repeat(2, 1fr) !important; gap: .4rem; }
  a { color: inherit; text-decoration: none; }
}
@page { margin: 1.5cm; }
"""

# Nothing may be fetched: pictures and the tables' files are data URIs, styles are inline
# (a gallery's columns in its style attribute). No scripts run. A link to a data URI saves
# its file (its download attribute) and is not a fetch, so no directive needs to allow it.
POLICY = "default-src 'none'; img-src data:; style-src 'unsafe-inline'"


def page(title: object, *parts: object, subtitle: object = None) -> str:
    """The whole HTML document: the title, an optional subtitle, and the blocks."""
    header = tag("h1", title)
    if subtitle is not None:
        header = join([header, paragraph(subtitle, class_="subtitle")])
    body = join(map(_block, parts))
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
    the first ``rows`` rows of ``frame``, rounded as a report rounds them. It brings no style
    sheet of its own: the notebook's styles apply."""
    pairs = items.items() if isinstance(items, Mapping) else items
    lines = join(markup(f'<tr><th style="text-align:left">{escape(key)}</th>'
                        f'<td style="text-align:left">{escape(value)}</td></tr>')
                 for key, value in pairs)
    parts = [tag("strong", title), tag("table", lines)]
    if frame is not None:
        shown = min(rows, len(frame))
        note = caption if caption is not None else f"first {shown} of {len(frame):,} rows"
        parts.append(tag("p", note))
        parts.append(frame_html(frame.head(rows), inline_style=True))
    return str(tag("div", join(parts), class_="liborvek-summary"))
