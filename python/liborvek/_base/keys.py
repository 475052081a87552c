"""Keys of a table: group numbers, sort orders and pairs of groups.

Units and conversations are numbered as ``groupby(sort=True, observed=True)`` numbers them,
and lines are ordered as ``sort_values(kind="stable")`` orders them, for every dtype a column
can have: NumPy, nullable and pyarrow integers of any width and signedness, floats, booleans,
datetimes (naive, tz-aware, any unit), timedeltas, categoricals, strings and objects.

Integer keys (ids, session numbers) are common and usually span a range not much wider than
the column: their offsets from the smallest value are codes in sorted order already, so they
are numbered without hashing or sorting. Every subtraction that makes such an offset is done
in a type wide enough for its result, and every order is tested by comparisons, never by the
sign of a difference: a difference of narrow or unsigned integers wraps around silently.

This module imports nothing of the package: every other module may use it.
"""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from typing import Any, NoReturn

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from liborvek._base.errors import InputError

Ints = NDArray[np.int64]

# Combined keys stay below this, so that key * n + code never overflows int64.
_KEY_LIMIT = 2**62


def _small(span: int, n: int) -> bool:
    """Whether a table with one entry per possible value is cheap next to the column."""
    return span <= 4 * n + 4096


# ---------------------------------------------------------------------------------------------
# Values of a column
# ---------------------------------------------------------------------------------------------


def _numpy_dtype(dtype: Any) -> np.dtype[Any] | None:
    """The NumPy dtype a column of this dtype holds its values in (that of a nullable, pyarrow
    or sparse column's values), or None where there is none (categoricals, strings)."""
    if isinstance(dtype, pd.SparseDtype):
        dtype = dtype.subtype
    numpy_dtype = dtype if isinstance(dtype, np.dtype) else getattr(dtype, "numpy_dtype", None)
    return numpy_dtype if isinstance(numpy_dtype, np.dtype) else None


def holds_numbers(dtype: Any) -> bool:
    """Whether a column of this dtype holds numbers a job computes with: integers, floats or
    booleans, whether NumPy, nullable, pyarrow or sparse. The plan, the checks and the
    computation all ask this one question, so that a column the plan takes as numbers is one
    the computation can read. Decimals and complex numbers are not among them: a float64
    holds few decimals exactly (0.1 is not one), and no complex number."""
    numpy_dtype = _numpy_dtype(dtype)
    return numpy_dtype is not None and numpy_dtype.kind in "biuf"


def _numpy_values(series: pd.Series) -> NDArray[Any] | None:
    """The column as a NumPy array of integers, floats, booleans, datetimes (UTC) or
    timedeltas, in the column's own width; None for categoricals, strings, decimals and
    objects. Nullable and pyarrow columns must hold no missing values."""
    dtype = series.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        return None
    if isinstance(dtype, pd.DatetimeTZDtype):  # as UTC, in the column's unit
        return series.to_numpy(dtype=np.dtype(f"datetime64[{dtype.unit}]"))
    numpy_dtype = _numpy_dtype(dtype)
    if numpy_dtype is None or not (holds_numbers(dtype) or numpy_dtype.kind in "mM"):
        return None
    if isinstance(dtype, np.dtype):
        return series.to_numpy()
    return series.to_numpy(dtype=numpy_dtype)  # pyarrow timestamps with a zone: UTC


def number_values(series: pd.Series) -> NDArray[Any]:
    """A column of numbers (``holds_numbers``; nullable ones without missing values) as a
    NumPy array in its own width and signedness."""
    values = _numpy_values(series) if holds_numbers(series.dtype) else None
    if values is None:
        raise TypeError(f"column {series.name!r} does not hold numbers (dtype {series.dtype})")
    return values


def _refuse_missing(name: Hashable) -> NoReturn:
    raise InputError(f"column {name!r} has missing values, which have no place among its keys")


def _offsets(values: NDArray[Any], low: int) -> Ints:
    """``values - low`` for integers of any width and signedness whose range fits int64: the
    subtraction in a type that holds every value and the (small) result."""
    if values.dtype.kind == "u":
        wide: NDArray[Any] = values.astype(np.uint64, copy=False) - np.uint64(low)
    else:
        wide = values.astype(np.int64, copy=False) - np.int64(low)
    return wide.astype(np.int64, copy=False)


def _factorized(values: pd.Series | NDArray[Any], name: Hashable) -> tuple[Ints, int]:
    """Codes 0 .. n - 1 of the distinct values in their sorted order, by hashing then sorting
    the distinct values; ValueError for values that cannot be ordered or are missing."""
    codes, uniques = pd.factorize(values, sort=False)
    codes = np.asarray(codes)
    if len(codes) and int(codes.min()) < 0:
        _refuse_missing(name)
    try:
        order = np.asarray(uniques.argsort())
    except TypeError as error:  # e.g. strings and numbers in one object column
        raise InputError(f"column {name!r}: its values cannot be ordered ({error}); convert "
                         "the column to one type") from None
    rank = np.empty(len(order), dtype=np.int64)
    rank[order] = np.arange(len(order), dtype=np.int64)
    ids: Ints = rank[codes]
    return ids, len(order)


def _span_codes(series: pd.Series) -> tuple[Ints, int, bool]:
    """Codes of the column's values in sorted order, all in 0 .. span - 1 (equal values, equal
    codes), the span, and whether every code in the span is used."""
    if isinstance(series.dtype, pd.CategoricalDtype):
        categories = series.cat.codes.to_numpy().astype(np.int64)
        if len(categories) and int(categories.min()) < 0:
            _refuse_missing(series.name)
        return categories, len(series.cat.categories), False
    if not isinstance(series.dtype, np.dtype) and series.isna().any():
        _refuse_missing(series.name)  # nullable and pyarrow columns: a mask to read
    values = _numpy_values(series)
    if values is None:
        codes, n = _factorized(series, series.name)
        return codes, n, True
    kind = values.dtype.kind
    if kind == "b":
        return values.astype(np.int64), 2, False
    if kind in "mM":
        if np.isnat(values).any():
            _refuse_missing(series.name)
        values = values.view(np.int64)
        kind = "i"
    if kind in "iu" and len(values):
        low, high = int(values.min()), int(values.max())
        if _small(high - low + 1, len(values)):
            return _offsets(values, low), high - low + 1, False
    codes, n = _factorized(values if kind in "iu" else series, series.name)
    return codes, n, True


# ---------------------------------------------------------------------------------------------
# Group numbers
# ---------------------------------------------------------------------------------------------


def dense(key: Ints, span: int) -> Ints:
    """Numbers 0, 1, ... of the distinct values of ``key`` (all in 0 .. span - 1), in
    ascending order of the values."""
    if _small(span, len(key)):  # a table of every possible value is cheap
        present = np.zeros(span, dtype=bool)
        present[key] = True
        rank = np.cumsum(present, dtype=np.int64) - 1
        ids: Ints = rank[key]
        return ids
    return np.unique(key, return_inverse=True)[1].astype(np.int64).reshape(-1)


def key_codes(series: pd.Series) -> tuple[Ints, int]:
    """Codes 0 .. n - 1 of the column's distinct values in sorted order, as
    ``groupby(sort=True, observed=True)`` orders them (categoricals by their categories, those
    unused left out), and n. ValueError for missing values and values that cannot be
    ordered."""
    codes, span, full = _span_codes(series)
    if full:
        return codes, span
    ids = dense(codes, span)
    return ids, int(ids.max(initial=-1)) + 1


def _combine(key: Ints, span: int, codes: Ints, n: int) -> tuple[Ints, int]:
    """Codes of the pairs (key, code) in 0 .. span' - 1, ordered by key then code: the two
    mixed into one integer while that cannot overflow, else first renumbered densely."""
    if span == 1:  # the first column: its codes are the key
        return codes, n
    if span * n < _KEY_LIMIT:
        return key * n + codes, span * n
    key = dense(key, span)
    span = int(key.max(initial=-1)) + 1
    if n > len(codes):  # a sparse span (unused categories, a wide range) made dense
        codes = dense(codes, n)
        n = int(codes.max(initial=-1)) + 1
    if span * n < _KEY_LIMIT:
        return key * n + codes, span * n
    # Only for columns of more than 2**31 rows: sorted and numbered where either changes.
    order = np.lexsort((codes, key))
    changes = (key[order][1:] != key[order][:-1]) | (codes[order][1:] != codes[order][:-1])
    ranks = np.concatenate([[0], np.cumsum(changes, dtype=np.int64)])
    combined = np.empty(len(key), dtype=np.int64)
    combined[order] = ranks
    return combined, int(ranks[-1]) + 1 if len(ranks) else 0


def group_ids(frame: pd.DataFrame, columns: Sequence[str]) -> Ints:
    """Group numbers of the rows, as ``frame.groupby(list(columns), sort=True,
    observed=True).ngroup()`` numbers them: by the first column's sorted values, then the
    next column's, and so on. ValueError for missing values and values that cannot be
    ordered."""
    key, span = np.zeros(len(frame), dtype=np.int64), 1
    for column in columns:
        codes, n, _ = _span_codes(frame[column])
        key, span = _combine(key, span, codes, n)
    return dense(key, span)


def first_occurrences(groups: NDArray[np.integer[Any]], n_groups: int) -> Ints:
    """Per group 0 .. n_groups - 1, the position of its first entry in ``groups``
    (``len(groups)`` for a group with none). The smallest position is taken as such: an
    assignment ``first[groups[::-1]] = positions[::-1]`` would rely on the last of repeated
    indices being written last, which NumPy does not promise."""
    first = np.full(n_groups, len(groups), dtype=np.int64)
    np.minimum.at(first, groups, np.arange(len(groups), dtype=np.int64))
    return first


def pair_ids(conversation: Ints, unit: Ints, lines: Ints | None = None
             ) -> tuple[Ints, Ints, Ints]:
    """The (conversation, unit) pairs of the given lines (all by default), numbered in
    (conversation, unit) order: per line its pair, and per pair its conversation and its
    unit. ``conversation`` and ``unit`` are group numbers (0, 1, ...)."""
    if lines is not None:
        conversation, unit = conversation[lines], unit[lines]
    if not len(conversation):
        empty = np.zeros(0, dtype=np.int64)
        return empty, empty.copy(), empty.copy()
    n_conversations = int(conversation.max()) + 1
    n_units = int(unit.max()) + 1
    key, span = _combine(conversation.astype(np.int64, copy=False), n_conversations,
                         unit.astype(np.int64, copy=False), n_units)
    pairs = dense(key, span)
    n_pairs = int(pairs.max()) + 1
    pair_conversation = np.empty(n_pairs, dtype=np.int64)
    pair_conversation[pairs] = conversation
    pair_unit = np.empty(n_pairs, dtype=np.int64)
    pair_unit[pairs] = unit
    return pairs, pair_conversation, pair_unit


# ---------------------------------------------------------------------------------------------
# Orders
# ---------------------------------------------------------------------------------------------


# Nanoseconds per unit of the NumPy datetimes and timedeltas pandas holds.
_NS_PER = {"ns": 1, "us": 10**3, "ms": 10**6, "s": 10**9, "m": 60 * 10**9, "h": 3600 * 10**9,
           "D": 86400 * 10**9, "W": 7 * 86400 * 10**9}


def datetime_ticks(series: pd.Series) -> tuple[Ints, int]:
    """A datetime column (naive, tz-aware as UTC, NumPy or pyarrow, any unit) as int64 counts
    of its own unit since 1970, and the number of those in a second: exact, whatever the years
    the column holds."""
    values = _numpy_values(series)
    if values is None or values.dtype.kind != "M":
        raise TypeError(f"column {series.name!r} does not hold datetimes (dtype {series.dtype})")
    unit, count = np.datetime_data(values.dtype)
    if unit not in _NS_PER or _NS_PER[unit] * count > _NS_PER["s"]:
        raise InputError(f"column {series.name!r}: {values.dtype} times have no fixed length in "
                         "seconds; convert the column to datetime64[s] or finer")
    ticks: Ints = values.view(np.int64)
    return ticks, _NS_PER["s"] // (_NS_PER[unit] * count)


def sort_key(series: pd.Series) -> NDArray[Any]:
    """Values whose stable ascending order (``np.lexsort``, ``np.argsort(kind="stable")``) is
    the column's ``sort_values(kind="stable")`` order, missing values last: NumPy integers and
    floats as they are (any width), booleans as 0/1, datetimes as UTC nanoseconds, timedeltas
    as nanoseconds, categoricals as their category codes, and anything else as the codes of
    its distinct values in sorted order. ValueError for values that cannot be ordered."""
    dtype = series.dtype
    if isinstance(dtype, np.dtype) and dtype.kind in "biuf":
        # Nothing missing, or NaN, which NumPy sorts last too.
        values = series.to_numpy()
        return values.view(np.uint8) if dtype.kind == "b" else values
    missing = series.isna().to_numpy(dtype=bool)
    if missing.any():  # ranks of the others, and the missing after them all
        codes, n = key_codes(series[~missing])
        ranks = np.full(len(series), n, dtype=np.int64)
        ranks[~missing] = codes
        return ranks
    if isinstance(dtype, pd.CategoricalDtype):
        return series.cat.codes.to_numpy()
    numbers = _numpy_values(series)
    if numbers is None:
        return key_codes(series)[0]
    if numbers.dtype.kind in "mM":
        # Counts of the column's own unit: in order, and never out of range (a datetime64[s] in
        # the year 1500 has no count of nanoseconds in 64 bits).
        ticks: Ints = numbers.view(np.int64)
        return ticks
    return numbers.view(np.uint8) if numbers.dtype.kind == "b" else numbers


def in_order(keys: Sequence[NDArray[Any]]) -> bool:
    """Whether the rows are sorted by the keys, the first key first (ties allowed), as
    ``sort_key`` gives them. Each row is compared with the next; NaN comes last."""
    if not keys or len(keys[0]) < 2:
        return True
    undecided = np.ones(len(keys[0]) - 1, dtype=bool)  # rows equal on every key so far
    for key in keys:
        before, after = key[:-1], key[1:]
        down, same = after < before, after == before
        if key.dtype.kind == "f":
            nan_before, nan_after = np.isnan(before), np.isnan(after)
            down |= nan_before & ~nan_after
            same |= nan_before & nan_after
        if (undecided & down).any():
            return False
        undecided &= same
        if not undecided.any():
            break
    return True


def line_order(conversation: Ints, keys: Sequence[NDArray[Any]]) -> Ints:
    """The stable order of the lines by conversation, then the keys (``sort_key`` values),
    then table position; ``np.arange(n)`` when they are in that order already (tables often
    come sorted, and then nothing needs to move)."""
    if in_order([conversation, *keys]):
        return np.arange(len(conversation), dtype=np.int64)
    order: Ints = np.lexsort((*reversed(keys), conversation)).astype(np.int64, copy=False)
    return order


# ---------------------------------------------------------------------------------------------
# Keys shown in messages
# ---------------------------------------------------------------------------------------------


def plain(value: Any) -> Any:
    """A NumPy scalar as the Python value it holds, so that messages show ``2`` and ``nan``
    rather than ``np.int64(2)`` and ``np.float64(nan)``; NumPy datetimes and timedeltas as
    pandas Timestamps and Timedeltas. Anything else (Python values, pandas scalars, pd.NA) as
    it is."""
    if isinstance(value, np.datetime64):
        return pd.Timestamp(value)
    if isinstance(value, np.timedelta64):
        return pd.Timedelta(value)
    if isinstance(value, np.generic):
        return value.item()
    return value


def plain_key(values: tuple[Any, ...]) -> Hashable:
    """A key of one or more columns as shown to users: plain values, and a key of one column
    as its one value."""
    shown = tuple(plain(v) for v in values)
    return shown[0] if len(shown) == 1 else shown


def row_key(frame: pd.DataFrame, columns: Sequence[Hashable], position: int) -> Hashable:
    """The key of the row at ``position`` in ``columns`` (a conversation's, a unit's), as shown
    to users. Read column by column, so that no value takes another column's dtype (a row of
    an integer and a float column read at once is two floats)."""
    return plain_key(tuple(frame[column].iloc[position] for column in columns))


def setting_value(value: Any) -> Any:
    """A setting or a label as JSON holds it: numbers, text, True/False and None as they are
    (NumPy scalars as the Python values they hold), anything else (durations, timestamps) as
    its text."""
    value = plain(value)
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return str(value)
