"""The settings of a job in a report: in words, a FactorWindow's table of levels, and the
settings.json itself folded away."""

from __future__ import annotations

import json
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

from liborvek._base.html import bullets, folded, section, table, tag
from liborvek._base.text import describe_settings, factor_levels

if TYPE_CHECKING:
    from markupsafe import Markup


def settings_section(settings: Mapping[str, Any], *, extra: Sequence[object] = (),
                     headings: tuple[str, str] | None = None,
                     raw: Mapping[str, Any] | None = None) -> Markup:
    """The networks' settings in words, a FactorWindow's table of levels, the ``extra``
    sentences (after the settings' own, or with ``headings`` as a list of their own under the
    second heading, the settings' under the first), and the settings.json as written (``raw``,
    by default ``settings``) folded away."""
    described = describe_settings(settings)
    parts: list[Markup] = []
    if headings is not None:
        parts += [tag("h3", headings[0]), bullets(described)]
    else:
        parts.append(bullets([*described, *extra]))
    window = settings.get("window")
    levels = factor_levels(window) if isinstance(window, Mapping) else None
    if levels is not None:
        parts.append(table(levels, "Weights and window lengths per factor level",
                           limit=len(levels), downloadable=False))
    if headings is not None:
        parts += [tag("h3", headings[1]), bullets(extra)]
    text = json.dumps(settings if raw is None else raw, indent=2, default=str)
    parts.append(folded("settings.json", text))
    return section("What was run", *parts, id="settings")


