"""The checks of single argument values, shared by the windows, the plan, the job, the analysis
and the command line: one wording for each kind of mistake."""

from __future__ import annotations

import datetime
import math
import numbers
from collections.abc import Sequence
from typing import Any

import numpy as np
import pandas as pd

from liborvek._base.errors import InputError, InputTypeError, What


def is_int(value: object) -> bool:
    return isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_))


def isreal_number(value: object) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))


def real_number(value: object, what: What) -> float:
    """A finite real number."""
    if not isreal_number(value) or not math.isfinite(float(value)):  # type: ignore[arg-type]
        raise InputError(what, f" must be a finite number, got {value!r}")
    return float(value)  # type: ignore[arg-type]


def weight_value(value: object, what: What) -> float:
    """A ground weight: a finite number of 0 or more (a negative weight would subtract an
    earlier line's co-occurrences)."""
    number = real_number(value, what)
    if number < 0:
        raise InputError(what, f" must be 0 or more, got {value!r}")
    return number


def is_duration(value: object) -> bool:
    return isinstance(value, (str, pd.Timedelta, datetime.timedelta, np.timedelta64))


def check_duration(value: Any, what: What) -> None:
    """Refuses a window length that is not a number or duration of 0 or more."""
    if is_duration(value):
        try:
            seconds = pd.Timedelta(value).total_seconds()
        except (ValueError, TypeError):
            raise InputError(what, f" {value!r} is not a number or a duration such as '30s'") from None
        if math.isnan(seconds):
            raise InputError(what, " must not be NaT")
    elif isreal_number(value):
        seconds = float(value)
        if math.isnan(seconds):
            raise InputError(what, " must not be NaN")
    else:
        raise InputError(what, f" must be a number or a duration such as '30s', got {value!r}")
    if seconds < 0:
        raise InputError(what, f" must be 0 or more, got {value!r}")


def column_names(value: str | Sequence[str], what: What, allow_empty: bool = False) -> tuple[str, ...]:
    """A column name or a list of names, as a tuple of names."""
    names = (value,) if isinstance(value, str) else tuple(value)
    if not names and not allow_empty:
        raise InputError(what, " must name at least one column")
    for name in names:
        if not isinstance(name, str) or not name:
            raise InputError(what, f" must be column names (non-empty str), got {name!r}")
    if len(set(names)) != len(names):
        raise InputError(what, f" names a column twice: {list(names)}")
    return names


def flag(value: object, what: What, allow_none: bool = False) -> None:
    """Refuses a flag that is not True or False (or None where that means "the default"): a 1
    or a string would be read as true without a word."""
    if allow_none and value is None:
        return
    if not isinstance(value, (bool, np.bool_)):
        choices = "None, True or False" if allow_none else "True or False"
        raise InputTypeError(what, f" must be {choices}, got {value!r}")
