"""Self-contained HTML reports that a researcher can open in any browser and send on.

A report is one file: pictures are embedded as PNG data URIs, the styles are inline, nothing is
fetched from the network (a Content-Security-Policy forbids it) and nothing needs JavaScript.
It reads at a laptop's width, narrows to a phone's without sideways scrolling (wide tables
scroll inside their own box) and prints.

The page is assembled from building blocks, each returning a :class:`Markup` fragment:
:func:`section`, :func:`paragraph`, :func:`facts`, :func:`settings_section`, :func:`table`,
:func:`figure` and :func:`gallery`; :func:`page` wraps them into the document and
:func:`write_page` writes it. Every piece of text handed to a block is escaped, unless it is
already Markup (a fragment built here). :func:`summary_html` is the short form that notebooks
show (``_repr_html_``). :func:`networks_report` is the report of a ``Networks`` result,
:func:`compare_report` the report of the compare command, and :func:`projection_summary` a
``Projection``'s notebook summary.

This module never imports ``_networks`` or ``_analysis`` at run time (both import it): a
Networks and a Projection are used through their attributes only.
"""

from __future__ import annotations

import base64
import html
import json
import math
import numbers
import os
import re
import struct
from collections.abc import Collection, Hashable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from io import BytesIO
from pathlib import Path
from typing import TYPE_CHECKING, Any, TypeAlias, Union
from urllib.parse import quote

import numpy as np
import pandas as pd

from ._layout import DIRECTED, LINE_CONNECTIONS, UNDIRECTED, split_label
from ._keys import plain

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from ._analysis import Projection
    from ._networks import Networks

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
UNBOUNDED = 2**31 - 1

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


def _join(parts: Iterable[object]) -> Markup:
    return Markup("".join(escape(part) for part in parts))


def _tag(name: str, content: object = "", **attributes: object) -> Markup:
    """``<name attributes>content</name>``; attribute values are escaped, a trailing
    underscore in an attribute name is dropped (``class_``), None values are left out."""
    attrs = "".join(f' {key.rstrip("_").replace("_", "-")}="{escape(value)}"'
                    for key, value in attributes.items() if value is not None)
    return Markup(f"<{name}{attrs}>{escape(content)}</{name}>")


# --- Small blocks -------------------------------------------------------------------------

def paragraph(text: object, *, class_: str | None = None) -> Markup:
    return _tag("p", text, class_=class_)


def section(title: object, *parts: object, id: str | None = None) -> Markup:
    """A titled part of the page; ``parts`` are Markup blocks or plain text paragraphs."""
    body = _join(part if isinstance(part, Markup) else paragraph(part) for part in parts)
    return _tag("section", Markup(_tag("h2", title) + body), id=id)


def facts(items: Mapping[str, object] | Iterable[tuple[object, object]]) -> Markup:
    """Key/value facts as a definition list (keys and values escaped; values may be Markup)."""
    pairs = items.items() if isinstance(items, Mapping) else items
    rows = _join(Markup(_tag("dt", key) + _tag("dd", value)) for key, value in pairs)
    return _tag("dl", rows, class_="facts")


def bullets(items: Iterable[object]) -> Markup:
    return _tag("ul", _join(_tag("li", item) for item in items))


# --- Numbers and tables -------------------------------------------------------------------

def number(value: object) -> str:
    """A number as people read it: whole values without decimals, others to six significant
    digits; anything else as its text."""
    if isinstance(value, (bool, np.bool_)):
        return str(bool(value)).lower()
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        x = float(value)
        if math.isnan(x):
            return "NA"
        if x.is_integer() and abs(x) < 1e15:
            return str(int(x))
        return f"{x:.6g}"
    return str(value)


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


def _frame_html(frame: pd.DataFrame, *, index: bool = True, wide: bool = False,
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


def _href(file: Path, folder: Path | None) -> str:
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
        frame.to_csv(path)
    parts = [_tag("h3", name)]
    if caption is not None:
        parts.append(paragraph(caption, class_="caption"))
    link = None if path is None else _tag("a", path.name, href=_href(path, where))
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
        parts.append(_frame_html(frame.head(PREVIEW_ROWS), index=index, wide=wide,
                                 numeric=numeric))
    else:
        size = escape(_size(frame))
        parts.append(paragraph(Markup(f"{size}; file: {link}") if link is not None else size,
                               class_="note"))
        parts.append(_frame_html(frame, index=index, wide=wide, numeric=numeric))
    return _tag("div", _join(parts), class_="table")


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
        body = Markup(body + _tag("figcaption", caption))
    return _tag("figure", body)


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
            picture = _tag("a", picture, href=tile.href)
        items.append(_tag("figure", Markup(picture + _tag("figcaption", tile.caption)),
                          class_="tile"))
    return _tag("div", _join(items), class_="gallery")


# --- Settings in words ----------------------------------------------------------------------

def _quoted(names: Iterable[object]) -> str:
    return ", ".join(f"'{name}'" for name in names)


def _plural(count: int, one: str, many: str | None = None) -> str:
    return f"{count:,} {one if count == 1 else (many or one + 's')}"


def _stanza(lines: int, forward: int) -> str:
    size = "without limit" if lines >= UNBOUNDED else f"of {_plural(lines, 'line')}"
    if lines >= UNBOUNDED:
        back = "each line with every earlier line of its conversation"
    elif lines == 1:
        back = "each line alone"
    elif lines == 2:
        back = "each line with the line before it"
    else:
        back = f"each line with the {lines - 1:,} lines before it"
    if forward >= UNBOUNDED:
        back += " and every later line"
    elif forward == 1:
        back += " and the line after it"
    elif forward > 1:
        back += f" and the {forward:,} lines after it"
    return f"Stanza window {size} ({back})"


def _value(value: object) -> str:
    return number(value) if isinstance(value, numbers.Real) else str(value)


def describe_window(window: Mapping[str, Any]) -> str:
    """One sentence for the ``window`` entry of settings.json (each window's ``describe()``)."""
    kind = window.get("kind")
    if kind == "Stanza":
        return _stanza(int(window["lines"]), int(window.get("forward", 0)))
    if kind == "TimeWindow":
        return (f"Time window of {_value(window['window'])} (column '{window['time']}'), each "
                f"earlier line weighted {_value(window.get('ground_weight', 1.0))}")
    if kind == "FactorWindow":
        factors = list(window.get("factors", []))
        response = list(window.get("from_response", []))
        text = (f"Factor window on time column '{window['time']}', by "
                f"{'factor' if len(factors) == 1 else 'factors'} {_quoted(factors)}")
        if response:
            ground = [f for f in factors if f not in response]
            text += (f" ({_quoted(response)} read from the response line"
                     + (f", {_quoted(ground)} from the ground line)" if ground else ")"))
        else:
            text += " (levels read from the ground line)"
        weight, length = window.get("ground_weight"), window.get("window")
        text += ("; ground weight per level (table below)" if isinstance(weight, list)
                 else f"; each earlier line weighted {_value(weight)}")
        text += ("; window length per level (table below)" if isinstance(length, list)
                 else f"; window length {_value(length)}")
        default = window.get("default")
        if default is not None:
            text += (f"; combinations not listed: weight {_value(default[0])}, window "
                     f"{_value(default[1])}")
        return text
    if kind == "Decay":
        fn = str(window.get("fn"))
        half = re.fullmatch(r"HalfLife\(half_life=(.*)\)", fn)
        if half:
            h = _value(float(half[1]))
            return (f"Decay window: every earlier line of the conversation, a line d lines back "
                    f"weighted 0.5^(d/{h}) (half-life {h} lines)")
        return (f"Decay window: every earlier line of the conversation, weighted by the "
                f"function '{fn}' of its distance in lines")
    rest = ", ".join(f"{key} {value}" for key, value in window.items() if key != "kind")
    return f"Window {kind}" + (f": {rest}" if rest else "")


def factor_levels(window: Mapping[str, Any]) -> pd.DataFrame | None:
    """A FactorWindow's weights and lengths per combination of levels, one row each (None when
    both are single numbers, or for other windows). A combination that one of the two lists
    and the other does not takes the other's single number or its default."""
    if window.get("kind") != "FactorWindow":
        return None
    weight, length = window.get("ground_weight"), window.get("window")
    if not isinstance(weight, list) and not isinstance(length, list):
        return None
    factors = [str(f) for f in window.get("factors", [])]
    default = window.get("default")
    tables: list[dict[tuple[Any, ...], Any]] = []
    for value in (weight, length):
        tables.append({tuple(row[:-1]): row[-1] for row in value}
                      if isinstance(value, list) else {})
    combos = list(dict.fromkeys([*tables[0], *tables[1]]))

    def cell(k: int, value: Any, combo: tuple[Any, ...]) -> str:
        if not isinstance(value, list):
            return _value(value)
        if combo in tables[k]:
            return _value(tables[k][combo])
        return f"{_value(default[k])} (default)" if default is not None else "not given"

    rows = [[*map(str, combo), cell(0, weight, combo), cell(1, length, combo)] for combo in combos]
    return pd.DataFrame(rows, columns=[*factors, "ground weight", "window length"])


WEIGHT_WORDS = {
    "binary": "binary weights (each pair counts once per line)",
    "product": "product weights (each line counts the product of its code values)",
    "sqrt": "square-root weights (each line counts the square root of its products)",
    "log1p": "log1p weights (each line counts log(1 + its products))",
}


def describe_settings(settings: Mapping[str, Any]) -> list[str]:
    """The settings.json of a networks job in sentences, one per aspect: the window; the
    weights and pairs; the units and conversations; the codes; which lines count; what the
    table held. Keys that are missing are left out."""
    sentences = []
    window = settings.get("window")
    if isinstance(window, Mapping):
        sentences.append(describe_window(window) + ".")
    how = []
    if "weight" in settings:
        weight = str(settings["weight"])
        how.append(WEIGHT_WORDS.get(weight, f"{weight} weights"))
    if "directed" in settings:
        if settings["directed"]:
            how.append(f"directed pairs (ground code{DIRECTED}response code)")
        else:
            how.append("undirected code pairs" + (f", self-pairs (A{UNDIRECTED}A) included"
                                                  if settings.get("diagonal") else ""))
    if "misses" in settings:
        how.append("missed co-occurrences counted" if settings["misses"]
                   else "no missed co-occurrences counted")
    if how:
        sentences.append(how[0][0].upper() + "; ".join(how)[1:] + ".")
    who = []
    if settings.get("units"):
        who.append("units: " + ", ".join(map(str, settings["units"])))
    if settings.get("conversations"):
        who.append("conversations: " + ", ".join(map(str, settings["conversations"])))
    if "order" in settings:
        order = list(settings.get("order") or [])
        who.append(f"lines ordered by {_quoted(order)} within a conversation" if order
                   else "lines in the table's order within a conversation")
    if who:
        sentences.append(who[0][0].upper() + "; ".join(who)[1:] + ".")
    codes = settings.get("codes")
    if codes:
        sentences.append(f"{_plural(len(codes), 'code')}: {', '.join(map(str, codes))}.")
    if settings.get("responses"):
        sentences.append(f"Only lines where '{settings['responses']}' is true count for a unit; "
                         "every line is ground for later ones.")
    if settings.get("keep"):
        sentences.append("Unit attributes kept: " + ", ".join(map(str, settings["keep"])) + ".")
    if "lines" in settings:
        text = f"{_plural(int(settings['lines']), 'line')} in the table"
        if "response_lines" in settings:
            text += f", {int(settings['response_lines']):,} of them counted for a unit"
        if "unit_conversation_pairs" in settings:
            pairs = int(settings["unit_conversation_pairs"])
            text += f" ({_plural(pairs, 'unit-conversation pair')})"
        sentences.append(text + ".")
    if settings.get("liborvek"):
        sentences.append(f"Computed by liborvek {settings['liborvek']}.")
    return sentences


def settings_section(settings: Mapping[str, Any], *, extra: Sequence[object] = (),
                     title: str = "What was run", headings: tuple[str, str] | None = None,
                     raw: Mapping[str, Any] | None = None) -> Markup:
    """The networks' settings in words, a FactorWindow's table of levels, the ``extra``
    sentences (after the settings' own, or with ``headings`` as a list of their own under the
    second heading, the settings' under the first), and the settings.json beside the report
    (``raw``, by default ``settings``) folded away."""
    described = describe_settings(settings)
    parts: list[Markup] = []
    if headings is not None:
        parts += [_tag("h3", headings[0]), bullets(described)]
    else:
        parts.append(bullets([*described, *extra]))
    window = settings.get("window")
    levels = factor_levels(window) if isinstance(window, Mapping) else None
    if levels is not None:
        parts.append(table(levels, "Weights and window lengths per factor level",
                           limit=len(levels)))
    if headings is not None:
        parts += [_tag("h3", headings[1]), bullets(extra)]
    text = json.dumps(settings if raw is None else raw, indent=2, default=str)
    parts.append(Markup("<details><summary>settings.json</summary>"
                        f"<pre>{escape(text)}</pre></details>"))
    return section(title, *parts, id="settings")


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
    header = _tag("h1", title)
    if subtitle is not None:
        header = Markup(header + paragraph(subtitle, class_="subtitle"))
    body = _join(part if isinstance(part, Markup) else paragraph(part) for part in parts)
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
    lines = _join(Markup(f'<tr><th style="text-align:left">{escape(key)}</th>'
                         f'<td style="text-align:left">{escape(value)}</td></tr>')
                  for key, value in pairs)
    parts = [Markup(f"<strong>{escape(title)}</strong>"), Markup(f"<table>{lines}</table>")]
    if frame is not None:
        shown = min(rows, len(frame))
        note = caption if caption is not None else f"first {shown} of {len(frame):,} rows"
        parts.append(Markup(f"<p>{escape(note)}</p>"))
        parts.append(_frame_html(frame.head(rows), inline_style=True))
    return f'<div class="liborvek-summary">{_join(parts)}</div>'


# --- Networks -------------------------------------------------------------------------------

def is_self_pair(label: object) -> bool:
    """Whether a pair label joins a code to itself ("A & A", "A -> A")."""
    try:
        first, second, _ = split_label(str(label))
    except ValueError:
        return False
    return first == second


def edge_scale(nets: Networks) -> float | None:
    """The strongest edge between two codes over every unit (self-pairs are not drawn): the
    one scale on which the units' pictures compare. None when there is no edge."""
    edges = [not is_self_pair(label) for label in nets.connections.columns]
    values = nets.connections.to_numpy()[:, np.array(edges, dtype=bool)]
    if values.size == 0 or not np.nanmax(values) > 0:
        return None
    return float(np.nanmax(values))


def unit_label(unit: Hashable, names: Sequence[Hashable]) -> str:
    """'group Aster, speaker Maya' for the unit ('Aster', 'Maya') of keys group and speaker."""
    parts = unit if isinstance(unit, tuple) else (unit,)
    return ", ".join(f"{name} {part}" if name is not None else str(part)
                     for name, part in zip(names, parts))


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
                f"{_plural(len(connections), 'unit')}, {_plural(connections.shape[1], 'pair')}")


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
    link = _tag("a", file.name, href=_href(file, folder))
    return _tag("div", _join([_tag("h3", name), paragraph(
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
                          f"{unit_label(unit, names)}: {_plural(count, 'line')}",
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
                      subtitle=f"{_plural(len(connections), 'unit')}, "
                               f"{_plural(len(nets.codes), 'code')}; liborvek "
                               f"{nets.settings.get('liborvek', '')}".rstrip())


# --- Projections and comparisons ------------------------------------------------------------

NORMALIZE_WORDS = {
    "length": "each unit's vector divided by its Euclidean length",
    "lines": "each unit's vector divided by its number of lines",
    None: "each unit's vector as it is (not normalised)",
}


def _group(value: object) -> str:
    """A group's value as it reads in a sentence."""
    return f"'{plain(value)}'"


def projection_facts(projection: Projection) -> list[tuple[str, str]]:
    """The key facts of a projection: units, columns, normalisation, dimensions, axes, groups."""
    index = projection.points.index
    keys = ", ".join(str(name) for name in index.names if name is not None)
    shares = ", ".join(f"{name} {share:.1%}" for name, share in projection.explained.items())
    items = [
        ("units", f"{len(index):,}" + (f" (by {keys})" if keys else "")),
        ("columns", f"{_plural(len(projection.loadings), 'column')} of {projection.table}"),
        ("normalize", f"{projection.normalize or 'none'}: "
                      f"{NORMALIZE_WORDS.get(projection.normalize, '')}, centred on the mean"),
        ("dimensions", f"{shares} of the variance"),
    ]
    if projection.groups is not None:
        a, b = (_group(group) for group in projection.groups)
        labels = projection._labels
        sizes = ({} if labels is None else
                 {g: int((labels == g).sum()) for g in projection.groups})
        by = f" of '{projection.by}'" if projection.by is not None else ""
        items.append(("axes", f"dim1 from the mean of {b} to the mean of {a}{by}; the further "
                              "dimensions by the variance dim1 leaves"))
        items.append(("groups", ", ".join(
            f"{_group(g)}: {_plural(sizes[g], 'unit')}" if g in sizes else _group(g)
            for g in projection.groups)))
    else:
        items.append(("axes", "the singular dimensions of the centred data, by variance"))
    if len(projection.zero_units):
        items.append(("all-zero units", ", ".join(unit_label(u, list(index.names))
                                                  for u in projection.zero_units)))
    return items


def projection_summary(projection: Projection, *, rows: int = 5) -> str:
    """The notebook summary of a projection: its facts and the first rows of points."""
    points = projection.points
    return summary_html(
        "liborvek Projection", projection_facts(projection), points, rows=rows,
        caption=f"points: the first {min(rows, len(points))} of "
                f"{_plural(len(points), 'unit')}")


def p_value(p: object) -> str:
    """A p-value as a report shows it: three decimals, "< 0.001" below that."""
    x = float(p)  # type: ignore[arg-type]
    if math.isnan(x):
        return "NA"
    return "< 0.001" if x < 0.001 else f"{x:.3f}"


def fixed(x: object, decimals: int) -> str:
    """A number to a fixed number of decimals ("NA" when missing; never "-0.00")."""
    value = float(x)  # type: ignore[arg-type]
    if math.isnan(value):
        return "NA"
    text = f"{value:.{decimals}f}"
    return text[1:] if text.startswith("-") and float(text) == 0 else text  # no "-0.000"


def readable_tests(tests: pd.DataFrame, explained: pd.Series, groups: tuple[object, object],
                   *, exact: bool, circular: bool, adjust: str = "Holm") -> pd.DataFrame:
    """The tests of a comparison as a reader takes them in, one row per statistic and one
    column per dimension (a table that stays narrow): means and differences to three decimals,
    t and effect sizes to two, p-values to three (or "< 0.001"), the permutation p with the
    count it is made of (``exact``: splits at least as extreme / all splits; else (k + 1) /
    (N + 1)). With ``circular``, dim1's t-test and rank test p-values are marked "†" (its axis
    was fitted to the groups)."""
    a, b = (str(plain(group)) for group in groups)
    columns = {}
    for dim, row in tests.iterrows():
        mark = " †" if circular and dim == "dim1" else ""
        cells = {
            "share of the variance": f"{float(explained.loc[str(dim)]):.1%}",
            f"mean {a}": fixed(row["mean_a"], 3),
            f"mean {b}": fixed(row["mean_b"], 3),
            f"difference ({a} − {b})": fixed(row["difference"], 3),
            "Cohen's d": fixed(row["cohen_d"], 2),
        }
        if "p_permutation" in tests.columns:
            p, total = float(row["p_permutation"]), int(row["permutations"])
            over = total if exact else total + 1
            cells["p (permutation)"] = f"{p_value(p)} ({round(p * over):,}/{over:,})"
        cells.update({"t (Welch)": fixed(row["t"], 2), "df": fixed(row["df"], 1),
                      "p (Welch)": p_value(row["p"]) + mark})
        if "p_adjusted" in tests.columns:
            cells[f"p (Welch, {adjust})"] = p_value(row["p_adjusted"]) + mark
        cells.update({"U (Mann–Whitney)": number(row["u"]),
                      "rank-biserial": fixed(row["rank_biserial"], 2),
                      "p (rank)": p_value(row["p_rank"]) + mark})
        columns[str(dim)] = cells
    frame = pd.DataFrame(columns)
    frame.index.name = "statistic"
    return frame


def describe_compare(settings: Mapping[str, Any]) -> list[str]:
    """The settings.json of a comparison in sentences: the data, the normalisation, the axes,
    the tests and the permutations."""
    a, b = (_group(group) for group in settings["groups"])
    by = settings["by"]
    units = settings.get("units", {})
    dims = int(settings["dims"])
    sentences = [f"Networks read from the results folder '{settings['results']}' "
                 f"({_plural(int(units.get('total', 0)), 'unit')})."]
    normalize = settings.get("normalize")
    words = NORMALIZE_WORDS.get(normalize, str(normalize))
    sentences.append(f"Connections: {words}, then centred on the mean over all units.")
    further = ("" if dims < 2 else
               " dim2 is the direction of the largest variance left once dim1 is removed."
               if dims == 2 else
               f" dim2 to dim{dims} are the directions of the largest variance left once dim1 "
               "is removed.")
    sentences.append(f"dim1 is the unit vector from the mean of {b} to the mean of {a} (groups "
                     f"of '{by}').{further}")
    sentences.append(
        f"Each dimension compared between {a} ({_plural(int(units.get('a', 0)), 'unit')}) and "
        f"{b} ({_plural(int(units.get('b', 0)), 'unit')}): Welch's t-test, Cohen's d with the "
        "pooled standard deviation, and the Mann–Whitney U test with the rank-biserial "
        "correlation; p-values adjusted over the dimensions by Holm's method.")
    splits = int(settings.get("splits", 0))
    cluster = settings.get("cluster")
    clusters = settings.get("clusters")
    if cluster and isinstance(clusters, Mapping):
        items = (f"the {_plural(int(clusters['a']) + int(clusters['b']), 'cluster')} of "
                 f"'{cluster}' permuted whole, so that the units of a cluster stay together "
                 f"({clusters['a']:,} in {a}, {clusters['b']:,} in {b})")
    else:
        items = (f"the {_plural(int(units.get('a', 0)) + int(units.get('b', 0)), 'unit')} "
                 "permuted one by one")
    permutations = settings.get("permutations")
    if permutations == "exact":
        how = f"every one of the {splits:,} splits (exact)"
    else:
        how = (f"{int(permutations or 0):,} of the {splits:,} splits drawn at random (seed "
               f"{settings.get('seed')}), p = (k + 1)/(N + 1)")
    sentences.append(f"Permutation test of each mean difference: {items}; {how}; dim1 refitted "
                     "on every split, so that its test is not circular.")
    neither = int(units.get("total", 0)) - int(units.get("a", 0)) - int(units.get("b", 0))
    if neither:
        sentences.append(f"{_plural(neither, 'unit')} in neither group: projected (they count "
                         "in the centre and the further dimensions) but not compared.")
    return sentences


def compare_report(folder: Path | str, *, settings: Mapping[str, Any], projection: Projection,
                   tests: pd.DataFrame, means: pd.DataFrame, loadings: pd.DataFrame,
                   points_png: bytes, comparison_png: bytes, files: Mapping[str, Path],
                   notes: Sequence[str] = (), title: str = "Group comparison",
                   name: str = "report.html") -> Path:
    """Writes the report of a comparison (the compare command's) into ``folder``, where its
    tables (``files``: name -> file) and pictures were written; returns its path.

    It holds the facts, what was run in words (the networks', then the comparison's), the tests
    formatted for reading, the points and comparison pictures, and the tables: shown, or
    beyond INLINE_ROWS rows linked to their files."""
    where = Path(folder)
    groups = (settings["groups"][0], settings["groups"][1])
    a, b = (_group(group) for group in groups)
    by = settings["by"]
    units = settings["units"]
    networks = settings.get("networks", {})
    dim1 = tests.loc["dim1"]
    shares = ", ".join(f"{dim} {share:.1%}" for dim, share in projection.explained.items())
    permutations = settings["permutations"]
    splits = int(settings["splits"])
    neither = int(units["total"]) - int(units["a"]) - int(units["b"])
    summary = [
        ("compared", f"{a} ({_plural(int(units['a']), 'unit')}) and {b} "
                     f"({_plural(int(units['b']), 'unit')}), groups of '{by}'"
                     + (f"; {_plural(neither, 'unit')} in neither" if neither else "")),
        ("dim1", f"from the mean of {b} to the mean of {a}: difference "
                 f"{fixed(dim1['difference'], 3)}, Cohen's d {fixed(dim1['cohen_d'], 2)}, "
                 f"permutation p {p_value(dim1['p_permutation'])}"),
        ("variance", f"{shares} of the variance of the centred, normalised data"),
        ("normalize", f"{settings['normalize'] or 'none'}: "
                      f"{NORMALIZE_WORDS.get(settings['normalize'], '')}"),
        ("permutations", (f"exact: every one of the {splits:,} splits" if permutations == "exact"
                          else f"{int(permutations):,} drawn of {splits:,} splits")
                         + (f", whole clusters of '{settings['cluster']}'"
                            if settings.get("cluster") else ", units one by one")),
        ("results", str(settings["results"])),
    ]
    summary += [("note", note) for note in notes]
    count_words = ("the splits at least as extreme as the observed one (itself included) over "
                   "all splits" if permutations == "exact" else
                   "(k + 1)/(N + 1), k of the N drawn splits being at least as extreme as the "
                   "observed one")
    shown = readable_tests(tests, projection.explained, groups,
                           exact=permutations == "exact", circular=True)
    test_notes = [
        paragraph("† dim1 was fitted to separate the two groups, so the t-test and the rank "
                  "test on it are circular: they would find a difference for any split of the "
                  "units. Read its permutation p, which refits dim1 on every split."),
        paragraph("The further dimensions are orthogonal to the gap between the two groups' "
                  "means, so the groups' means agree on them by construction; they show how the "
                  "units vary otherwise."),
        paragraph(f"p-values below 0.001 are shown as “< 0.001”. Every digit is in the file "
                  f"{files['tests'].name}.", class_="note"),
    ]
    turned = means.T.copy()
    turned.columns = [f"mean {plain(g)}" for g in means.index]
    turned[f"difference ({plain(groups[0])} − {plain(groups[1])})"] = (
        means.iloc[0] - means.iloc[1]).to_numpy()
    turned.index.name = "pair"
    parts = [
        section("Summary", facts(summary), id="summary"),
        settings_section(networks, extra=describe_compare(settings), raw=settings,
                         headings=("The networks", "The comparison")),
        section("Tests", paragraph(
            f"Each dimension compared between {a} and {b} (mean {a} − mean {b})."),
            table(shown, "Tests of the group difference", numeric=list(shown.columns),
                  caption=f"One column per dimension. The permutation p is followed by the "
                          f"count it is made of: {count_words}."),
            *test_notes, id="tests"),
        section("Points", figure(
            points_png, caption=f"Each unit as a point on dim1 and dim2, coloured by group; the "
                                f"squares are the group means with their 95% t intervals. dim1 "
                                f"runs from {b} to {a}."), id="points"),
        section("Group means", figure(
            comparison_png, caption=f"The mean network of {a} and of {b} (each unit's "
                                    f"connections normalised as above), and their difference "
                                    f"{a} − {b}, coloured by the side that is stronger: one "
                                    "layout and one edge scale for the three."), id="means"),
        section("Tables", paragraph(
            f"The files beside this report, with every digit. Tables of more than "
            f"{INLINE_ROWS} rows are linked rather than shown whole."),
            table(tests.T.rename_axis("statistic"), "tests", folder=where, file=files["tests"],
                  caption="The group sizes and means, Welch's t, Cohen's d, the Mann–Whitney U "
                          "of the first group, the rank-biserial correlation, the adjusted and "
                          "the permutation p-values; shown with one column per dimension, the "
                          "file has one row per dimension."),
            table(projection.points, "points", folder=where, file=files["points"],
                  caption="Each unit's coordinates on the dimensions."),
            table(loadings, "loadings", folder=where, file=files["loadings"],
                  caption="Each pair's weight in each dimension (the dimensions as unit "
                          "vectors), and the centre: points = (normalised − center) @ "
                          "loadings."),
            table(turned, "means", folder=where, file=files["means"],
                  caption="Each group's mean normalised connections and their difference, "
                          "shown with one row per pair; the file has one row per group."),
            id="tables"),
    ]
    return write_page(where / name, title, *parts,
                      subtitle=f"'{by}': {a} vs {b}; {_plural(int(units['total']), 'unit')}; "
                               f"liborvek {settings.get('liborvek', '')}".rstrip())
