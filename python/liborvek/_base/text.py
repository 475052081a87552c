"""Numbers, names and settings in words, as reports, summaries and messages print them."""

from __future__ import annotations

import math
import numbers
import re
from collections.abc import Hashable, Iterable, Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd

from liborvek._base.keys import plain
from liborvek._base.schema import DIRECTED, UNDIRECTED
from liborvek._base.windows import UNBOUNDED, level_rows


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


def quoted(names: Iterable[object]) -> str:
    return ", ".join(f"'{name}'" for name in names)


def plural(count: int, one: str) -> str:
    return f"{count:,} {one if count == 1 else one + 's'}"


def _stanza(lines: int, forward: int) -> str:
    size = "without limit" if lines >= UNBOUNDED else f"of {plural(lines, 'line')}"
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
                f"{'factor' if len(factors) == 1 else 'factors'} {quoted(factors)}")
        if response:
            ground = [f for f in factors if f not in response]
            text += (f" ({quoted(response)} read from the response line"
                     + (f", {quoted(ground)} from the ground line)" if ground else ")"))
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
        tables.append(level_rows(value) if isinstance(value, list) else {})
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
        who.append(f"lines ordered by {quoted(order)} within a conversation" if order
                   else "lines in the table's order within a conversation")
    if who:
        sentences.append(who[0][0].upper() + "; ".join(who)[1:] + ".")
    codes = settings.get("codes")
    if codes:
        sentences.append(f"{plural(len(codes), 'code')}: {', '.join(map(str, codes))}.")
    if settings.get("responses"):
        sentences.append(f"Only lines where '{settings['responses']}' is true count for a unit; "
                         "every line is ground for later ones.")
    if settings.get("keep"):
        sentences.append("Unit attributes kept: " + ", ".join(map(str, settings["keep"])) + ".")
    if "lines" in settings:
        text = f"{plural(int(settings['lines']), 'line')} in the table"
        if "response_lines" in settings:
            text += f", {int(settings['response_lines']):,} of them counted for a unit"
        if "unit_conversation_pairs" in settings:
            pairs = int(settings["unit_conversation_pairs"])
            text += f" ({plural(pairs, 'unit-conversation pair')})"
        sentences.append(text + ".")
    if settings.get("liborvek"):
        sentences.append(f"Computed by liborvek {settings['liborvek']}.")
    return sentences


def unit_caption(unit: Hashable, names: Sequence[Hashable]) -> str:
    """'group Aster, speaker Maya' for the unit ('Aster', 'Maya') of keys group and speaker
    (a picture's title, a report's caption)."""
    parts = unit if isinstance(unit, tuple) else (unit,)
    return ", ".join(f"{name} {plain(part)}" if name is not None else str(plain(part))
                     for name, part in zip(names, parts))


def units_words(index: pd.Index) -> str:
    """How many units an index holds and by which keys: '12 (by group, speaker)'."""
    keys = ", ".join(str(name) for name in index.names if name is not None)
    return f"{len(index):,}" + (f" (by {keys})" if keys else "")


def explained_words(explained: pd.Series) -> str:
    """Each dimension's share of the variance: 'dim1 61.2%, dim2 20.5%'."""
    return ", ".join(f"{dim} {share:.1%}" for dim, share in explained.items())


NORMALIZE_WORDS = {
    "length": "each unit's vector divided by its Euclidean length",
    "lines": "each unit's vector divided by its number of lines",
    None: "each unit's vector as it is (not normalised)",
}


def group_name(value: object) -> str:
    """A group's value as it reads in a sentence."""
    return f"'{plain(value)}'"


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


def text_table(rows: Sequence[Sequence[str]], *, text_last: bool = False) -> list[str]:
    """Rows of cells as the lines of a plain-text table: the first row a header ruled off by
    dashes, the first column left-aligned and the others right-aligned (numbers), but with
    ``text_last`` the last column left as it is (text that ends the line)."""
    widths = [max(len(row[k]) for row in rows) for k in range(len(rows[0]))]
    lines = []
    for k, row in enumerate(rows):
        cells = [row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:], widths[1:])]
        if text_last:
            cells[-1] = row[-1]
        line = "  ".join(cells)
        lines.append(line.rstrip() if text_last else line)
        if k == 0:
            lines.append("  ".join("-" * w for w in widths))
    return lines


def file_part(text: str) -> str:
    """Text as a part of a file name: runs of characters other than letters, digits, "." "-"
    "_" as "-", and no leading or trailing "." or "-" (a hidden file; a name Windows cannot
    end)."""
    return re.sub(r"[^\w.-]+", "-", text).strip("-.")


def truncated(text: str, size: int) -> str:
    """Text cut to at most ``size`` bytes of UTF-8, never within a character, without a
    trailing "-", "." or "_"."""
    data = text.encode("utf-8")
    if len(data) <= size:
        return text
    return data[:size].decode("utf-8", errors="ignore").rstrip("-._")
