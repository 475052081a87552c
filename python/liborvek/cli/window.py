"""The window of the networks command's options: the options of each window checked against
one another, the JSON of the factor window's levels read, and the window made, its levels
typed as the table's columns hold them once the table is read."""

from __future__ import annotations

import argparse
import json
import math
import re
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import pandas as pd

from liborvek._base.windows import Decay, FactorWindow, HalfLife, Stanza, TimeWindow, Window
from liborvek.cli.options import UsageError
from liborvek.compute.plan import check_ground_weights


def _json(text: str, option: str) -> Any:
    """JSON text, or the name of a file holding it. Text that starts as JSON does (an object,
    a list, a number) is never taken for a file name, however long."""
    stripped = text.strip()
    try:
        return json.loads(stripped)
    except json.JSONDecodeError as error:
        if stripped[:1] in ("{", "[", '"', "-") or stripped[:1].isdigit():
            raise UsageError(f"{option}: not valid JSON: {error.msg} at character "
                             f"{error.pos + 1}") from None
    try:
        content = Path(text).read_text()
    except FileNotFoundError:
        raise UsageError(f"{option}: {text!r} is neither JSON nor the name of a file") from None
    except OSError as error:
        raise UsageError(f"{option}: cannot read the file {text!r}: "
                         f"{error.strerror or error}") from None
    try:
        return json.loads(content)
    except json.JSONDecodeError as error:
        raise UsageError(f"{option}: the file {text!r} holds no valid JSON: {error.msg} at line "
                         f"{error.lineno}") from None


def _json_levels(value: Any, option: str) -> Any:
    """The JSON of a per-level option as a window value: a number or {label: value} (one
    factor) as it is, [[label, ..., value], ...] as a dict keyed by each row's levels."""
    if isinstance(value, list):
        table = {}
        for row in value:
            if not isinstance(row, list) or len(row) < 2:
                raise UsageError(f"{option}: each row must be [level, ..., value], got {row!r}")
            *levels, item = row
            table[tuple(levels) if len(levels) > 1 else levels[0]] = item
        return table
    if isinstance(value, (dict, int, float, str)) and not isinstance(value, bool):
        return value
    raise UsageError(f"{option}: expected a number, an object or a list of rows, got {value!r}")


def _level(label: Any, factor: str, dtype: Any, option: str) -> Any:
    """A level as JSON wrote it, as the factor column holds it: the keys of a JSON object are
    always text, so "1" stands for the level 1 of a column of integers."""
    if not isinstance(label, str):
        return label
    if isinstance(dtype, pd.CategoricalDtype):
        if dtype.categories is None:
            return label  # categories unknown here (a Dask frame): matched as they are
        dtype = dtype.categories.dtype
    text = label.strip()
    what = None
    if pd.api.types.is_bool_dtype(dtype):
        if text.lower() in ("true", "false"):
            return text.lower() == "true"
        what = "true or false"
    elif pd.api.types.is_integer_dtype(dtype):
        if re.fullmatch(r"[+-]?\d+", text):
            return int(text)
        try:
            number = float(text)
        except ValueError:
            number = math.nan
        if number.is_integer():
            return int(number)
        what = "whole numbers"
    elif pd.api.types.is_float_dtype(dtype):
        try:
            return float(text)
        except ValueError:
            what = "numbers"
    if what is None:
        return label
    raise UsageError(f"{option}: factor {factor!r} holds {what}, but the level {label!r} is "
                     "not one; write levels as the column holds them (in the list form "
                     "[[level, ..., value], ...] levels can be JSON numbers)")


def _levels_typed(value: Any, factors: Sequence[str], dtypes: pd.Series | None,
                  option: str) -> Any:
    """``value`` with each level converted to what its factor column holds (as JSON wrote
    them while the table is not read yet: ``dtypes`` None)."""
    if not isinstance(value, dict):
        return value
    typed = {}
    for key, item in value.items():
        if isinstance(key, tuple):
            if len(key) != len(factors):
                raise UsageError(f"{option}: the row for {list(key)!r} names {len(key)} levels, "
                                 f"but there are {len(factors)} factors")
            if dtypes is not None:
                key = tuple(_level(k, f, dtypes.get(f), option) for k, f in zip(key, factors))
        elif len(factors) != 1:
            raise UsageError(f"{option}: an object {{level: value}} is for one factor; for the "
                             f"{len(factors)} factors give a list of [level, ..., value] rows")
        elif dtypes is not None:
            key = _level(key, factors[0], dtypes.get(factors[0]), option)
        typed[key] = item
    return typed


def _number(text: str) -> float | str:
    try:
        return float(text)
    except ValueError:
        return text  # a duration such as "30s"


# Each window's own options, by their attribute names.
_OWNED = {"time": ("time", "factor"), "length": ("time", "factor"),
          "ground_weight": ("time", "factor"), "lines": ("stanza",), "forward": ("stanza",),
          "factors": ("factor",), "from_response": ("factor",), "factor_weights": ("factor",),
          "factor_windows": ("factor",), "default": ("factor",), "half_life": ("decay",)}


def _refuse_others(args: argparse.Namespace) -> None:
    """Options of other windows are refused rather than ignored."""
    for name, windows in _OWNED.items():
        if getattr(args, name) is not None and args.window not in windows:
            option = "--" + name.replace("_", "-")
            raise UsageError(f"{option} does not apply to --window {args.window} (it applies to "
                             f"{' and '.join(windows)})")


def _default(args: argparse.Namespace) -> tuple[float, float | str] | None:
    if args.default is None:
        return None
    parts = args.default.split(",")
    if len(parts) != 2:
        raise UsageError(f"--default must be WEIGHT,LENGTH, got {args.default!r}")
    try:
        return float(parts[0]), _number(parts[1].strip())
    except ValueError:
        raise UsageError(f"--default weight must be a number, got {parts[0]!r}") from None


def check_options(args: argparse.Namespace) -> str:
    """Checks the window's options and makes the window once, before any data is read, so
    that a mistake in them is found before a large table is; returns the weight.

    --window decay is refused under --weight binary, which counts a pair once per line
    whatever its weight (the decay would change nothing), rather than given another weight:
    product, sqrt and log1p give different numbers, and which one is the researcher's
    choice. Ground weights that binary cannot see are refused by the package's own rule."""
    _refuse_others(args)
    if args.window in ("time", "factor") and args.time is None:
        raise UsageError(f"--window {args.window} needs --time")
    if args.window == "time" and args.length is None:
        raise UsageError("--window time needs --length")
    if args.window == "factor":
        if not args.factors:
            raise UsageError("--window factor needs --factors")
        for one, table in (("--ground-weight", "--factor-weights"),
                           ("--length", "--factor-windows")):
            if getattr(args, one[2:].replace("-", "_")) is not None and \
                    getattr(args, table[2:].replace("-", "_")) is not None:
                raise UsageError(f"give {one} or {table}, not both")
        if args.factor_windows is None and args.length is None:
            raise UsageError("--window factor needs --factor-windows or --length")
    weight: str = args.weight or "binary"
    if args.window == "decay" and weight == "binary":
        binary = "--weight binary" + ("" if args.weight else " (the default)")
        raise UsageError(f"--window decay weighs each earlier line by 0.5**(d/H), but {binary} "
                         "counts a pair once per line whatever its weight, so the decay would "
                         "change nothing; pass --weight product (or sqrt, log1p)")
    check_ground_weights(make_window(args, None), weight)
    return weight


def make_window(args: argparse.Namespace, dtypes: pd.Series | None) -> Window:
    """The window of the options, its factor levels read as the table's columns hold them
    (``dtypes``; None before the table is read: as JSON wrote them)."""
    if args.window == "stanza":
        return Stanza(4 if args.lines is None else args.lines,
                      0 if args.forward is None else args.forward)
    if args.window == "decay":
        return Decay(HalfLife(1.0 if args.half_life is None else args.half_life))
    weight = 1.0 if args.ground_weight is None else args.ground_weight
    if args.window == "time":
        return TimeWindow(args.time, _number(args.length), weight)
    factors = tuple(args.factors)

    def levels_option(text: str, option: str) -> Any:
        return _levels_typed(_json_levels(_json(text, option), option), factors, dtypes, option)

    weights = weight if args.factor_weights is None else levels_option(args.factor_weights,
                                                                       "--factor-weights")
    windows = (levels_option(args.factor_windows, "--factor-windows")
               if args.factor_windows is not None else _number(args.length))
    return FactorWindow(args.time, factors, weights, windows, tuple(args.from_response or ()),
                        _default(args))
