"""The windows: which earlier lines of a conversation are the ground of a line, and how much
each counts.

Each window is a frozen dataclass that checks its own arguments when it is made, so that a bad
window fails where it is written, before any table is read. Whatever needs the table (the
factor levels present, whether the time column holds datetimes) is resolved later, when the
plan of a job is made.
"""

from __future__ import annotations

import datetime
import math
from collections.abc import Callable, Hashable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, TypeAlias, Union

import numpy as np
import pandas as pd
from numpy.typing import ArrayLike, NDArray

from liborvek._base.errors import InputError, Term, What
from liborvek._base.keys import datetime_ticks, number_values, plain, setting_value
from liborvek._base.validate import check_duration, column_names, weight_value, is_duration, is_int, real_number

# A window length: a number in the time column's units, or, for datetime columns, a duration
# (a Timedelta, a datetime.timedelta, a numpy timedelta64 or a string such as "30s").
Duration: TypeAlias = Union[float, int, pd.Timedelta, datetime.timedelta, np.timedelta64, str]
# A value per combination of factor levels: one number for all, or a dict keyed by a tuple of
# level labels in factor order (a plain label when there is one factor).
PerLevels: TypeAlias = Union[float, int, Mapping[Any, float]]
DurationPerLevels: TypeAlias = Union[Duration, Mapping[Any, Duration]]
DecayFunction: TypeAlias = Callable[[NDArray[np.float64]], ArrayLike]

# The engine counts lines and window sizes in 32-bit integers: the largest stanza, either way,
# reaches every line of its conversation.
UNBOUNDED = 2**31 - 1


# Datetime times reach the engine as nanoseconds since their conversation's first line, and
# their windows as nanoseconds too. Both are whole numbers there, exact in a float64 (offsets of
# up to 104 days of nanoseconds, and far longer ones of coarser data, whose nanoseconds are
# multiples of a power of two), so two lines exactly a window apart always compare as exactly
# that. In seconds, 5.4 - 5.1 is 0.3000000000000007 and other differences fall just below the
# window: lines 300 ms apart would sometimes count as within a window of 300 ms.
NS_PER_SECOND = 1_000_000_000


def window_length(value: Duration, datetime_times: bool, time: str, what: What) -> float:
    """A window length as the engine compares it with the times: for a number column the
    number itself, in that column's units; for a datetime column a whole number of
    nanoseconds, from a duration or from a number of seconds (rounded to the nanosecond)."""
    if is_duration(value):
        if not datetime_times:
            raise InputError(
                what, f" {value!r} is a duration, but time column {time!r} holds numbers: give "
                "the window as a number in that column's units")
        return float(pd.Timedelta(value).value)
    length = float(value)  # type: ignore[arg-type]
    if not datetime_times:
        return length
    # A number of seconds too large for nanoseconds in a float64 (1e300, say, as "no limit")
    # is a window longer than any span, as infinity is: it stays that, not an overflow.
    nanoseconds = length * NS_PER_SECOND
    return float(round(nanoseconds)) if math.isfinite(nanoseconds) else nanoseconds


def line_times(column: pd.Series, datetime_times: bool, rows: NDArray[np.int64],
               starts: NDArray[np.int64]) -> NDArray[np.float64]:
    """The time of each line of ``column`` (``rows`` in line order, conversation c holding
    lines ``starts[c]`` to ``starts[c + 1] - 1``) as the engine compares it with a window.

    Whole-number and datetime times are counted from the first line of their conversation in
    integer arithmetic, and only then made float64, so that large counts (nanoseconds since
    1970, say) lose nothing within a conversation. The checks refuse whole-number times whose
    conversation spans 2**53 or more. Datetimes are in nanoseconds, as their windows are
    (``window_length``): whole numbers, exact in a float64 up to 2**53 ns (104 days), and beyond
    that as far as the column's unit allows (146 years of whole seconds); only offsets of finer
    data over longer spans are rounded. Other times are as the column has them."""
    return times_of_lines(time_ticks(column, datetime_times), datetime_times, rows, starts)


def time_ticks(column: pd.Series, datetime_times: bool) -> tuple[NDArray[Any], int | None]:
    """A time column as ``times_of_lines`` reads it, so that a job reading its lines a batch at
    a time reads the column once: float times as float64 (None: used as they are), whole-number
    and datetime times as 64-bit counts, with how many of them make a second."""
    if datetime_times:
        return datetime_ticks(column)
    ticks = number_values(column)
    if ticks.dtype.kind == "f":
        return ticks.astype(np.float64, copy=False), None
    # Widened to 64 bits, keeping the sign: narrow types would wrap in the subtraction.
    return ticks.astype(np.uint64 if ticks.dtype.kind == "u" else np.int64), 1


def times_of_lines(ticks: tuple[NDArray[Any], int | None], datetime_times: bool,
                   rows: NDArray[np.int64], starts: NDArray[np.int64]) -> NDArray[np.float64]:
    """``line_times`` of the lines ``rows``, from the column's ``time_ticks``."""
    values, per_second = ticks
    if per_second is None:
        return np.ascontiguousarray(values[rows])
    values = values[rows]
    first = np.repeat(values[starts[:-1]], np.diff(starts))
    # Unsigned counts below the first line's wrap around, and a signed difference of two int64
    # counts may too: both are read back as the signed difference they are (|span| < 2**53).
    offsets = (values - first).view(np.int64)
    times: NDArray[np.float64] = offsets.astype(np.float64)
    if datetime_times:
        # Whole nanoseconds: the product of two whole numbers, exact while it fits a float64.
        times *= NS_PER_SECOND // per_second
    return times


@dataclass(frozen=True)
class Stanza:
    """A moving window of the most recent lines, counted in lines.

    A line's ground is the ``lines`` most recent lines of its conversation, the line itself
    included, plus ``forward`` later lines. It maps onto
    ``_liborvek.accumulate_stanza(window_back=lines, window_forward=forward)``. A stanza
    window has no misses and no self-pairs.

    Parameters
    ----------
    lines : int
        How many lines the window holds, the current one included: ``1`` is the line alone.
        From 1 to 2147483647, which stands for an unbounded window.
    forward : int, default 0
        How many later lines the window also holds (undirected networks only), from 0 to
        2147483647 (unbounded).

    Raises
    ------
    ValueError
        If ``lines`` or ``forward`` is not an int in its range.

    See Also
    --------
    TimeWindow, FactorWindow, Decay : The other windows.
    unit_networks : Computes the networks with a window.

    Examples
    --------
    >>> import pandas as pd
    >>> import liborvek as lv
    >>> data = pd.DataFrame({"g": ["x"] * 4, "s": ["a", "b", "a", "b"],
    ...                      "A": [1, 0, 1, 0], "B": [0, 1, 1, 1]})
    >>> lv.unit_networks(data, codes=["A", "B"], units="s", conversations="g",
    ...                  window=lv.Stanza(2)).connections
       A & B
    s
    a    1.0
    b    2.0
    >>> lv.Stanza(0)
    Traceback (most recent call last):
        ...
    liborvek.InputError: Stanza lines must be an int from 1 to 2147483647, got 0
    """

    lines: int
    forward: int = 0

    def __post_init__(self) -> None:
        if not is_int(self.lines) or not 1 <= self.lines <= UNBOUNDED:
            raise InputError(Term("Stanza lines"), f" must be an int from 1 to {UNBOUNDED}, got "
                             f"{self.lines!r}")
        if not is_int(self.forward) or not 0 <= self.forward <= UNBOUNDED:
            raise InputError(Term("Stanza forward"), f" must be an int from 0 to {UNBOUNDED}, got "
                             f"{self.forward!r}")
        object.__setattr__(self, "lines", int(self.lines))
        object.__setattr__(self, "forward", int(self.forward))

    def describe(self) -> dict[str, Any]:
        return {"kind": "Stanza", "lines": self.lines, "forward": self.forward}


@dataclass(frozen=True)
class TimeWindow:
    """The earlier lines of the conversation within a span of time.

    A line's ground is every earlier line of its conversation with
    ``t_ground + window > t_response`` (strict), weighted by ``ground_weight``; a line's own
    code pairs are weighted by it too. For a datetime column, times and window are compared in
    whole nanoseconds, so lines exactly a window apart are never within it. Time windows also
    give self-connections, misses and self-misses.

    Parameters
    ----------
    time : str
        The time column: numbers, or datetimes.
    window : float, str or pandas.Timedelta
        The span, in the time column's units; for a datetime column a number of seconds, a
        ``Timedelta`` or a string such as ``"30s"``. Infinity (or more seconds than a float64
        holds in nanoseconds) is unbounded.
    ground_weight : float, default 1.0
        The weight of each ground line, a finite number of 0 or more. Under
        ``weight="binary"`` only 0 and 1 are accepted.

    Raises
    ------
    ValueError
        If ``time`` is not a column name, ``window`` is not a duration of 0 or more, or
        ``ground_weight`` is not a finite number of 0 or more.

    See Also
    --------
    FactorWindow : A time window whose weight and length depend on factor levels.
    unit_networks : Computes the networks with a window.

    Examples
    --------
    >>> import pandas as pd
    >>> import liborvek as lv
    >>> data = pd.DataFrame({"g": ["x"] * 3, "s": ["a", "b", "a"],
    ...                      "at": pd.to_datetime(["2024-03-01 10:00:00", "2024-03-01 10:00:20",
    ...                                            "2024-03-01 10:01:00"]),
    ...                      "A": [1, 0, 0], "B": [0, 1, 1]})
    >>> nets = lv.unit_networks(data, codes=["A", "B"], units="s", conversations="g",
    ...                         window=lv.TimeWindow("at", "30s"))
    >>> nets.connections
       A & B
    s
    a    0.0
    b    1.0
    """

    time: str
    window: Duration
    ground_weight: float = 1.0

    def __post_init__(self) -> None:
        column_names(self.time, Term("TimeWindow time"))
        check_duration(self.window, Term("TimeWindow window"))
        object.__setattr__(self, "ground_weight",
                           weight_value(self.ground_weight, Term("TimeWindow ground_weight")))

    def describe(self) -> dict[str, Any]:
        return {"kind": "TimeWindow", "time": self.time, "window": setting_value(self.window),
                "ground_weight": self.ground_weight}


@dataclass(frozen=True)
class FactorWindow:
    """A time window whose ground weight and length depend on factor levels.

    A pair of lines reads its levels from the ground line, except for the factors listed in
    ``from_response``, which are read from the response line. A line's own code pairs are
    weighted by the weight at its own levels. Every combination of the levels present in the
    table must be covered, unless ``default`` gives the value of the rest.

    Parameters
    ----------
    time : str
        The time column, as for :class:`TimeWindow`.
    factors : str or sequence of str
        The factor columns (who spoke, in which role, ...).
    ground_weight : float or dict
        One weight for every combination of levels, or a dict keyed by a tuple of level labels
        in ``factors`` order (a plain label for one factor).
    window : float, str, pandas.Timedelta or dict
        One window length for every combination, or a dict keyed as ``ground_weight``.
    from_response : str or sequence of str, default ()
        The factors whose level is read from the response line rather than the ground line.
    default : (float, duration), optional
        The ground weight and window of the combinations the dicts leave out.

    Raises
    ------
    ValueError
        If a column name, weight, window or key does not fit (a key with the wrong number of
        levels, a ``from_response`` that is not a factor, a ``default`` that is not a pair).

    See Also
    --------
    TimeWindow : One weight and one length for every line.
    unit_networks : Computes the networks with a window.

    Examples
    --------
    The lead's lines weigh twice as much as ground, and reach further back:

    >>> import pandas as pd
    >>> import liborvek as lv
    >>> data = pd.DataFrame({"g": ["x"] * 3, "who": ["ann", "bob", "ann"],
    ...                      "role": ["lead", "member", "lead"], "t": [0.0, 30.0, 90.0],
    ...                      "A": [1, 0, 0], "B": [0, 1, 1]})
    >>> by_role = lv.FactorWindow("t", "role", ground_weight={"lead": 2.0, "member": 1.0},
    ...                           window={"lead": 120, "member": 60})
    >>> lv.unit_networks(data, codes=["A", "B"], units="who", conversations="g",
    ...                  window=by_role, weight="product").connections
         A & B
    who
    ann    2.0
    bob    2.0
    """

    time: str
    factors: tuple[str, ...]
    ground_weight: PerLevels
    window: DurationPerLevels
    from_response: tuple[str, ...] = ()
    default: tuple[float, Duration] | None = None

    def __post_init__(self) -> None:
        column_names(self.time, Term("FactorWindow time"))
        factors = column_names(self.factors, Term("FactorWindow factors"))
        from_response = column_names(self.from_response, Term("FactorWindow from_response"),
                                      allow_empty=True)
        for name in from_response:
            if name not in factors:
                raise InputError(
                    Term("FactorWindow from_response"), f" names {name!r}, which is not one of "
                    f"the factors {list(factors)}")
        object.__setattr__(self, "factors", factors)
        object.__setattr__(self, "from_response", from_response)
        object.__setattr__(self, "ground_weight", self._per_levels(
            self.ground_weight, Term("FactorWindow ground_weight"), weight_value))
        object.__setattr__(self, "window", self._per_levels(
            self.window, Term("FactorWindow window"), _duration))
        if self.default is not None:
            if isinstance(self.default, (str, bytes)) or not isinstance(self.default, Sequence) \
                    or len(self.default) != 2:
                raise InputError(Term("FactorWindow default"), " must be a pair (ground_weight, "
                                 f"window), got {self.default!r}")
            weight, window = self.default
            check_duration(window, Term("FactorWindow default window"))
            object.__setattr__(self, "default", (weight_value(
                weight, Term("FactorWindow default ground_weight")), window))

    def _per_levels(self, value: Any, term: Term, check: Callable[[Any, What], Any]) -> Any:
        """One value for all, or a dict keyed by level tuples (plain labels for one factor)."""
        if not isinstance(value, Mapping):
            return check(value, term)
        keyed: dict[tuple[Hashable, ...], Any] = {}
        for key, item in value.items():
            levels = key if isinstance(key, tuple) else (key,)
            if len(levels) != len(self.factors):
                raise InputError(
                    term, f" key {key!r} has {len(levels)} level(s); expected one per factor "
                    f"{list(self.factors)}")
            keyed[levels] = check(item, (term, f"[{key!r}]"))
        return keyed

    def describe(self) -> dict[str, Any]:
        def table(value: Any) -> Any:
            if isinstance(value, dict):
                return [[*map(setting_value, levels), setting_value(item)] for levels, item in value.items()]
            return setting_value(value)

        return {"kind": "FactorWindow", "time": self.time, "factors": list(self.factors),
                "ground_weight": table(self.ground_weight), "window": table(self.window),
                "from_response": list(self.from_response),
                "default": None if self.default is None else [setting_value(v) for v in self.default]}


def level_rows(value: Any) -> Any:
    """A ground weight or window length as ``FactorWindow.describe()`` writes it, read back:
    its [level, ..., value] rows as a dict keyed by level tuples; one value for all as it
    is."""
    if isinstance(value, list):
        return {tuple(row[:-1]): row[-1] for row in value}
    return value


def _duration(value: Any, what: What) -> Any:
    check_duration(value, what)
    return value


@dataclass(frozen=True)
class Decay:
    """Every earlier line of the conversation, with a weight that decays with distance.

    A line's ground is every earlier line of its conversation, each weighted by
    ``fn(distances)``. Its weights are rarely 0 or 1, so it needs a weight model other than
    ``"binary"`` (``weight="product"``, ``"sqrt"`` or ``"log1p"``).

    Parameters
    ----------
    fn : callable
        Receives the distances in lines (a float64 array; 0 is the line itself, whose weight is
        not used) and returns one weight per distance. With a process executor it must pickle:
        define it at module level, or use :class:`HalfLife`.

    Raises
    ------
    ValueError
        If ``fn`` is not callable.

    See Also
    --------
    HalfLife : The decay that halves every ``half_life`` lines.

    Examples
    --------
    >>> import pandas as pd
    >>> import liborvek as lv
    >>> data = pd.DataFrame({"g": ["x"] * 3, "s": ["a", "b", "a"],
    ...                      "A": [1, 0, 0], "B": [0, 1, 1]})
    >>> lv.unit_networks(data, codes=["A", "B"], units="s", conversations="g",
    ...                  window=lv.Decay(lambda d: 0.5 ** d), weight="product").connections
       A & B
    s
    a   0.25
    b   0.50
    """

    fn: DecayFunction

    def __post_init__(self) -> None:
        if not callable(self.fn):
            raise InputError(Term("Decay fn"), f" must be callable, got {self.fn!r}")

    def describe(self) -> dict[str, Any]:
        return {"kind": "Decay", "fn": repr(self.fn) if isinstance(self.fn, HalfLife)
                else getattr(self.fn, "__qualname__", repr(self.fn))}


@dataclass(frozen=True)
class HalfLife:
    """A decay function whose weight halves every ``half_life`` lines.

    Called with distances in lines, it returns ``0.5 ** (distances / half_life)``, so a line
    ``half_life`` lines back counts half. It pickles, so it also runs in process executors.

    Parameters
    ----------
    half_life : float
        The distance in lines at which a line counts half; greater than 0.

    Raises
    ------
    ValueError
        If ``half_life`` is not a number greater than 0.

    See Also
    --------
    Decay : The window that takes it.

    Examples
    --------
    >>> import numpy as np
    >>> import liborvek as lv
    >>> lv.HalfLife(2.0)(np.array([0.0, 1.0, 2.0, 4.0]))
    array([1.        , 0.70710678, 0.5       , 0.25      ])
    >>> window = lv.Decay(lv.HalfLife(2.0))
    """

    half_life: float

    def __post_init__(self) -> None:
        value = real_number(self.half_life, Term("HalfLife half_life"))
        if value <= 0:
            raise InputError(Term("HalfLife half_life"), " must be greater than 0, got "
                             f"{self.half_life!r}")
        object.__setattr__(self, "half_life", value)

    def __call__(self, distances: NDArray[np.float64]) -> NDArray[np.float64]:
        return np.power(0.5, distances / self.half_life)


def ground_weights(window: object) -> list[tuple[What, float]]:
    """Every ground weight a time window sets, each with the setting that gives it."""
    if isinstance(window, TimeWindow):
        return [(Term("TimeWindow ground_weight"), window.ground_weight)]
    if not isinstance(window, FactorWindow):
        return []
    weights = window.ground_weight
    named: list[tuple[What, Any]] = (
        [((Term("FactorWindow ground_weight"), f"[{levels_text(k)}]"), v)
         for k, v in weights.items()]
        if isinstance(weights, dict) else [(Term("FactorWindow ground_weight"), weights)])
    if window.default is not None:
        named.append((Term("FactorWindow default ground_weight"), window.default[0]))
    return named


def levels_text(levels: Sequence[Any]) -> str:
    """A combination of factor levels as messages show it: one level as its repr, several
    as the repr of their tuple."""
    shown = tuple(plain(level) for level in levels)
    return repr(shown[0]) if len(shown) == 1 else repr(shown)


Window: TypeAlias = Union[Stanza, TimeWindow, FactorWindow, Decay]
WINDOW_KINDS = (Stanza, TimeWindow, FactorWindow, Decay)
