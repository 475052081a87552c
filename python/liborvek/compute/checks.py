"""The checks of the data: the one pass over the table that every check needs, before
anything is computed. Each check names what it refuses: the column, the line in its
conversation and, where the index labels rows uniquely, the row."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from concurrent.futures import Executor
from dataclasses import dataclass, field
from typing import Any, cast

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from liborvek._engine import number_strings
from liborvek.compute.errors import Conversations, Problem, first_key_problem, first_line_problem
from liborvek._base.keys import first_occurrences, holds_numbers, number_values, plain
from liborvek.compute.plan import Plan
from liborvek.compute.pool import piece_ranges, pieces, side_by_side, workers_of


# Every whole number below this is held exactly by a float64, and so is any count it adds up
# to with others of its kind; a code or a time span at or beyond it is not.
EXACT_INTEGER = 2**53


@dataclass
class Snapshot:
    """The table as a job reads it, taken once: the checks and the computation read this copy,
    never the caller's frame again, so that a frame changed by another thread meanwhile can
    neither pass the checks in one state and be computed in another, nor change a result.

    ``frame`` holds the plan's columns other than the codes, copied, with the table's index;
    ``codes`` the code columns (lines x codes, in table order): in their own dtype when they
    share one narrower than eight bytes that float64 holds exactly (bool, small integers,
    float32), so that a table of small counts is not held again at eight bytes a code, else as
    float64. The engine computes with float64 lines made from it a batch at a time.
    """

    frame: pd.DataFrame
    codes: NDArray[np.float64]
    # Per factor column, once the checks have found them: its levels in sorted order and each
    # row's position among them (found in one pass, used again for the factor table).
    factors: dict[str, tuple[tuple[Any, ...], NDArray[np.int64]]] = field(default_factory=dict)

    def __len__(self) -> int:
        return len(self.frame)


def take(data: pd.DataFrame, plan: Plan, executor: Executor | None = None
         ) -> tuple[Snapshot, list[Problem]]:
    """The snapshot of the plan's columns, and the code columns that hold other things than
    numbers (refused at their first such value, or at their first line when every value is a
    number held in a column of another dtype). The code lines are copied in pieces side by side
    on ``executor``, when there is one."""
    others = [c for c in plan.columns if c not in plan.codes]
    # With a pool, the other columns are copied on one of its threads while the code lines
    # are copied on the others.
    frame_later = (executor.submit(_copied, data, others) if executor is not None
                   and workers_of(executor) > 1 else None)
    frame = _copied(data, others) if frame_later is None else None

    def copied() -> pd.DataFrame:
        return frame_later.result() if frame_later is not None else cast(pd.DataFrame, frame)
    dtypes = [data[c].dtype for c in plan.codes]
    narrow = dtypes[0] if dtypes and all(t == dtypes[0] for t in dtypes) and isinstance(
        dtypes[0], np.dtype) and dtypes[0].kind in "biuf" and dtypes[0].itemsize < 8 else None
    codes = np.empty((len(data), len(plan.codes)), dtype=narrow or np.float64)
    if all(isinstance(t, np.dtype) and t.kind in "biuf" for t in dtypes):
        if len({t.kind == "b" for t in dtypes}) == 1:
            # One pass, converting as it copies: the columns as NumPy holds them (often one
            # block of a narrow type) straight into the lines x codes array.
            values = data[list(plan.codes)].to_numpy()
            pieces(executor, len(codes),
                   lambda a, b: np.copyto(codes[a:b], values[a:b], casting="unsafe"))
        else:  # booleans beside numbers: together they would make an array of objects
            for j, column in enumerate(plan.codes):
                codes[:, j] = data[column].to_numpy()
        return Snapshot(copied(), codes), []
    problems = []
    for j, column in enumerate(plan.codes):
        series = data[column]
        if holds_numbers(series.dtype):
            codes[:, j] = series.to_numpy(dtype=np.float64, na_value=np.nan)
            continue
        codes[:, j] = np.nan
        problems.append(_not_numbers(series, column, "code"))
    return Snapshot(copied(), codes), problems


def _copied(data: pd.DataFrame, columns: list[str]) -> pd.DataFrame:
    return data[columns].copy(deep=True)


def _not_numbers(series: pd.Series, column: str, what: str) -> Problem:
    """A column that must hold numbers but has a dtype of other things: refused at its first
    value that is not a number (a bool is not one), or at its first line when every value is
    a number held in a column of another dtype."""
    if pd.api.types.is_numeric_dtype(series.dtype):  # decimals, complex numbers
        return Problem(column, np.ones(len(series), dtype=bool),
                       lambda k: f"{what} column {column!r} holds numbers of dtype "
                       f"{series.dtype}, not integers, floats or booleans; convert it to "
                       "float64 first")
    values = series.to_numpy(dtype=object)
    numeric = np.fromiter((isinstance(v, (int, float, np.number)) and not isinstance(v, bool)
                           for v in values), dtype=bool, count=len(values))
    bad = ~numeric if not numeric.all() else np.ones(len(values), dtype=bool)
    # Text that reads as a number ("0" in a column read from a file as text for one bad cell)
    # is not the cell at fault: those that read as no number are, where there are some.
    try:
        unreadable = bad & pd.to_numeric(pd.Series(values, dtype=object), errors="coerce"
                                         ).isna().to_numpy()
    except (TypeError, ValueError):
        unreadable = bad
    return Problem(column, unreadable if unreadable.any() else bad,
                   lambda k: f"{what} column {column!r} is not numeric (dtype {series.dtype}): "
                   f"{_shown(values[k])}")


def _code_problems(snapshot: Snapshot, plan: Plan, refused: set[str]) -> list[Problem]:
    """The code columns as computed: finite, 0 or more (a negative count, such as -1 for
    "missing", would give negative networks and count as a code present), and below
    2**53, where a float64 stops holding every whole number."""
    codes = snapshot.codes
    if codes.size and codes.min() >= 0 and codes.max() < EXACT_INTEGER:
        return []  # (a NaN makes the minimum NaN, which fails the test)
    problems = []
    for j, column in enumerate(plan.codes):
        if column in refused:
            continue
        values = codes[:, j]
        bad = ~((values >= 0) & (values < EXACT_INTEGER))  # NaN is neither
        if not bad.any():
            continue

        def what(k: int, c: str = column, v: NDArray[np.float64] = values) -> str:
            value = v[k]
            if np.isnan(value):
                return f"column {c!r}: code NaN"
            if value < 0:
                return f"column {c!r}: code {plain(value):g}; codes must be 0 or more (0: absent)"
            if np.isinf(value):
                return f"column {c!r}: code {plain(value)}"
            return (f"column {c!r}: code {plain(value):.0f} is 2**53 or more, beyond the whole "
                    "numbers a float64 holds exactly")
        problems.append(Problem(column, bad, what))
    return problems


def _shown(value: Any) -> str:
    """A value of the table as a message shows it: plain, as Python writes it (nan, 2, 'x')."""
    return repr(plain(value))


def _numbers(data: pd.DataFrame, column: str, what: str) -> Problem | None:
    """Numbers only (bool counts as 0/1), finite: a time or order column."""
    series = data[column]
    if not holds_numbers(series.dtype):
        return _not_numbers(series, column, what)
    if pd.api.types.is_integer_dtype(series.dtype) and not series.hasnans:
        return None  # whole numbers are finite
    values = series.to_numpy(dtype=np.float64, na_value=np.nan)
    bad = ~np.isfinite(values)
    if not bad.any():
        return None

    def shown(k: int) -> str:
        return f"column {column!r}: {what} {'NaN' if np.isnan(values[k]) else values[k]}"
    return Problem(column, bad, shown)


def _labels(data: pd.DataFrame, column: str, what: str) -> Problem | None:
    """A key, order or factor column: no missing values, single values (no tuples or lists),
    one type in an object column, and times either all with a time zone or all without."""
    series = data[column]
    missing = series.isna().to_numpy()
    if missing.any():
        return Problem(column, missing,
                       lambda k: f"column {column!r}: {what} {_shown(series.iloc[k])} (missing)")
    if series.dtype != object or not len(series):
        return None
    values = series.to_numpy()
    compound = np.fromiter((isinstance(v, (tuple, list, dict, set, np.ndarray)) for v in values),
                           dtype=bool, count=len(values))
    if compound.any():
        return Problem(column, compound, lambda k: f"column {column!r}: {what} "
                       f"{_shown(values[k])} is a {type(values[k]).__name__}; keys must be "
                       "single values (numbers, text, dates); split it into columns")
    kind = pd.api.types.infer_dtype(series, skipna=False)
    if kind.startswith("mixed") and kind != "mixed-integer-float":
        types = series.map(type).to_numpy()
        return Problem(column, types != types[0],
                       lambda k: f"column {column!r}: {what} values of mixed types "
                       f"({types[0].__name__} and {types[k].__name__}); convert the column "
                       "to one type")
    if kind == "datetime":
        zoned = np.fromiter((getattr(v, "tzinfo", None) is not None for v in values),
                            dtype=bool, count=len(values))
        if zoned.any() and not zoned.all():
            return Problem(column, zoned != zoned[0],
                           lambda k: f"column {column!r}: {what} {_shown(values[k])} "
                           f"{'has' if zoned[k] else 'has no'} time zone, unlike "
                           f"{_shown(values[0])}; convert the column to one kind of time "
                           "(pd.to_datetime(..., utc=True))")
    return None


def _responses(data: pd.DataFrame, column: str) -> Problem | None:
    series = data[column]
    if pd.api.types.is_bool_dtype(series.dtype) and not series.isna().any():
        return None
    values = series.to_numpy(dtype=object)
    ok = np.fromiter((isinstance(v, (bool, np.bool_)) for v in values), dtype=bool,
                     count=len(values))
    # Refused at its first value that is not a boolean; a column of booleans in the wrong
    # dtype at its first line.
    bad = ~ok if not ok.all() else np.ones(len(values), dtype=bool)
    return Problem(column, bad, lambda k: f"responses column {column!r} must be boolean "
                   f"(True/False), got dtype {series.dtype}: {_shown(values[k])}")


def _keep(data: pd.DataFrame, plan: Plan, conversations: Conversations) -> list[Problem]:
    """Keep columns constant per unit: each line against the unit's first line (its first
    conversation in sorted order, first in table order there). Lines without a sound unit key
    are left to the unit checks."""
    if not plan.keep or data.empty:
        return []
    conversation = conversations()
    units = data[list(plan.units)]
    rows = np.flatnonzero(units.notna().all(axis=1).to_numpy())
    unit = units.iloc[rows].groupby(list(plan.units), sort=False, observed=True).ngroup().to_numpy()
    order = np.lexsort((rows, conversation[rows]))
    first_of_unit = rows[order[first_occurrences(unit[order], int(unit.max(initial=-1)) + 1)]]
    first = np.arange(len(data))
    first[rows] = first_of_unit[unit]

    def differs(column: str, values: NDArray[Any]) -> Callable[[int], str]:
        return lambda k: (f"column {column!r}: keep value {_shown(values[k])} differs from "
                          f"{_shown(values[first[k]])}, the unit's first; keep columns must be "
                          "constant per unit")

    problems = []
    for column in plan.keep:
        # Compared as the codes of their distinct values: equal values, and missing values of
        # any kind (NaN, None, pd.NA, NaT), are the same; pd.NA compares to nothing.
        codes = pd.factorize(data[column], use_na_sentinel=True)[0]
        same = codes == codes[first]
        if not same.all():
            problems.append(Problem(column, ~same,
                                    differs(column, data[column].to_numpy(dtype=object))))
    return problems


def conversation_problems(data: pd.DataFrame, plan: Plan) -> list[Problem]:
    """The checks of the conversation columns (whatever other role they also have)."""
    return [p for column in plan.conversations
            if (p := _labels(data, column, "conversation")) is not None and p.bad.any()]


def line_problems(snapshot: Snapshot, plan: Plan, conversation: Conversations,
                  refused_codes: Sequence[Problem] = ()) -> list[Problem]:
    """The checks of every other column, in the order they are reported for the same line;
    ``conversation`` numbers each row's conversation (keys already checked); ``refused_codes``
    are the code columns ``take`` found not numeric."""
    data = snapshot.frame
    checks: list[Problem | None] = [*refused_codes]
    checks += _code_problems(snapshot, plan, {p.column for p in refused_codes})
    for role, columns in (("unit", plan.units), ("factor", plan.factors)):
        checks += [_labels(data, column, role) for column in columns
                   if column not in plan.conversations]
    time = plan.time
    checks += [_labels(data, column, "order") for column in plan.order if column != time]
    if time is not None:
        if plan.datetime_times:
            missing = data[time].isna().to_numpy()
            checks.append(Problem(time, missing, lambda k: f"column {time!r}: time NaT (missing)")
                          if missing.any() else None)
        else:
            numbers = _numbers(data, time, "time")
            checks.append(numbers if numbers is not None else _spans(data, time, conversation))
    if plan.responses is not None:
        checks.append(_responses(data, plan.responses))
    # A check that refuses no row (a column of another dtype in an empty table) refuses
    # nothing.
    return [p for p in [*checks, *_keep(data, plan, conversation)]
            if p is not None and p.bad.any()]


def _spans(data: pd.DataFrame, column: str, conversations: Conversations) -> Problem | None:
    """Whole-number times are counted from each conversation's first line before they become
    float64: a conversation whose times span 2**53 or more cannot be held exactly, and windows
    would compare rounded times. Refused at each line that far from its conversation's
    earliest time."""
    series = data[column]
    if not pd.api.types.is_integer_dtype(series.dtype) or len(series) == 0:
        return None
    values = number_values(series)
    wide = values.astype(np.uint64 if values.dtype.kind == "u" else np.int64)
    conversation = conversations()
    lowest = pd.Series(wide).groupby(conversation).transform("min").to_numpy(dtype=wide.dtype)
    span = (wide - lowest).view(np.uint64)  # exact: 0 <= span < 2**64
    bad = span >= EXACT_INTEGER
    if not bad.any():
        return None
    return Problem(column, bad, lambda k: (
        f"column {column!r}: time {plain(values[k])} is 2**53 or more after the earliest time of "
        f"its conversation ({plain(lowest[k])}); a float64 cannot hold such a span exactly: "
        "count the times from the start of each conversation, or in coarser units"))


# The offsets' dtype of each Arrow text type that the engine numbers from its buffers.
ARROW_TEXT_OFFSETS = {"string": np.int32, "large_string": np.int64}


def arrow_text(series: pd.Series) -> Any | None:
    """The column's Arrow data (a chunked array), when it is text that Arrow holds (pandas'
    ``str`` dtype) with no missing values; else None, and the column is numbered as any other.
    A column with missing values keeps that way too, so that what it refuses, and how, stays
    the same."""
    dtype = series.dtype
    if not (isinstance(dtype, pd.StringDtype) and dtype.storage == "pyarrow"):
        return None
    chunked = series.array.__arrow_array__()
    if chunked.null_count or str(chunked.type) not in ARROW_TEXT_OFFSETS:
        return None
    return chunked


def number_text(chunked: Any, a: int, b: int) -> tuple[NDArray[np.integer], NDArray[np.int64]]:
    """Rows a .. b-1 of an Arrow text column numbered in first-seen order, without holding the
    interpreter lock: each row's code, and per code the first row (from a) that holds it."""
    piece = chunked.slice(a, b - a)
    width = ARROW_TEXT_OFFSETS[str(piece.type)]
    offsets, data = [], []
    for chunk in piece.chunks:
        if len(chunk) == 0:
            continue
        _, held_offsets, held_data = chunk.buffers()
        # A sliced chunk shares its parent's buffers: its rows' offsets start at its offset.
        view = np.frombuffer(held_offsets, dtype=width)[chunk.offset:chunk.offset + len(chunk) + 1]
        offsets.append(view if view.flags.aligned else view.copy())
        data.append(np.frombuffer(held_data, dtype=np.uint8) if held_data is not None
                    else np.empty(0, dtype=np.uint8))
    if not offsets:
        return np.empty(0, dtype=np.int32), np.empty(0, dtype=np.int64)
    return number_strings(offsets, data)


def levels_present(snapshot: Snapshot, plan: Plan, executor: Executor | None = None
                   ) -> list[tuple[Any, ...]]:
    """The levels present of each factor column, sorted as groupby(sort=True) sorts them; each
    row's position among them is kept on the snapshot. Pieces of the columns are numbered side
    by side on ``executor``, when there is one (the pieces of every column at once), and their
    numbers then made the levels'."""
    found: dict[str, tuple[tuple[Any, ...], NDArray[np.int64]]] = {}
    numbered: list[tuple[str, pd.Series]] = []
    for column in plan.factors:
        series = snapshot.frame[column]
        if isinstance(series.dtype, pd.CategoricalDtype):
            used = series.cat.remove_unused_categories()
            found[column] = (tuple(used.cat.categories),
                             used.cat.codes.to_numpy().astype(np.int64))
        else:
            numbered.append((column, series))
    n = len(snapshot)
    cuts = piece_ranges(executor, n)
    texts = [arrow_text(series) for _, series in numbered]
    jobs = [(series, text, a, b) for (_, series), text in zip(numbered, texts) for a, b in cuts]

    def factorize(job: tuple[pd.Series, Any, int, int]) -> tuple[Any, Any]:
        series, text, a, b = job
        if text is None:
            return pd.factorize(series.iloc[a:b])
        codes, first = number_text(text, a, b)
        return codes, first + a
    parts = side_by_side(executor, factorize, jobs)
    placing = []
    for k, ((column, series), text) in enumerate(zip(numbered, texts)):
        mine = parts[k * len(cuts):(k + 1) * len(cuts)]
        # Each piece's distinct values, one piece after another: for text numbered from its
        # buffers, the rows that first hold them, taken from the column at once (as pandas'
        # factorize would give them, without a call of pandas per piece on the pool).
        distinct = (pd.concat([pd.Series(uniques) for _, uniques in mine], ignore_index=True)
                    if text is None else
                    pd.Series(series.array.take(np.concatenate([first for _, first in mine]))))
        # The sorted levels of the distinct values are those of every value, in the same order
        # and of the same types (the first of equal values kept, as for the whole column).
        unique: Any = pd.unique(distinct)
        present = tuple(pd.factorize(unique, sort=True)[1])
        positions = np.empty(n, dtype=np.int64)
        found[column] = (present, positions)
        # Each distinct value's position among the levels, cut back into the pieces' own.
        places = pd.Index(present).get_indexer(pd.Index(np.asarray(distinct)))
        ends = np.cumsum([len(uniques) for _, uniques in mine])[:-1]
        placing += [(positions, a, b, codes, mapped) for (a, b), (codes, _), mapped
                    in zip(cuts, mine, np.split(places, ends))]

    def place(job: tuple[Any, ...]) -> None:
        positions, a, b, codes, mapped = job
        # Written in place, without a temporary of the piece's length.
        np.take(mapped, codes, out=positions[a:b])
    side_by_side(executor, place, placing)
    snapshot.factors.update(found)
    return [found[column][0] for column in plan.factors]


def check_table(data: pd.DataFrame, plan: Plan, show_rows: bool | None = None,
                executor: Executor | None = None) -> tuple[Plan, Snapshot]:
    """Takes the snapshot of the table and checks every value of it: the plan completed with
    the factor levels, and the snapshot to compute. Raises TableError (a ValueError) naming the
    column, the line in its conversation and, where the index labels rows uniquely
    (``show_rows`` None) or when asked, the row. ``executor``: a pool of threads for the
    checks that take pieces of the table."""
    snapshot, refused = take(data, plan, executor)
    return check_snapshot(snapshot, plan, refused, show_rows, executor), snapshot


def check_snapshot(snapshot: Snapshot, plan: Plan, refused: Sequence[Problem] = (),
                   show_rows: bool | None = None, executor: Executor | None = None) -> Plan:
    """Every check of a snapshot; the plan completed with the factor levels."""
    data = snapshot.frame
    problems = conversation_problems(data, plan)
    if problems:
        raise first_key_problem(data, problems, _unique_index(data, show_rows)).error()
    conversation = Conversations(data, plan)
    if executor is None or not plan.factors:
        problems = line_problems(snapshot, plan, conversation, refused)
        levels = None if problems else levels_present(snapshot, plan, executor)
    else:
        # The levels are found here, in pieces on the pool, while the checks run beside them:
        # the checks' refusal comes first, and only a table that passes them has levels that
        # mean anything (levels of mixed types may not even sort).
        checked = executor.submit(line_problems, snapshot, plan, conversation, refused)
        try:
            found_levels: list[tuple[Any, ...]] | BaseException = levels_present(
                snapshot, plan, executor)
        except Exception as error:
            found_levels = error
        problems = checked.result()
        if not problems and isinstance(found_levels, BaseException):
            raise found_levels
        levels = found_levels if not isinstance(found_levels, BaseException) else None
    if problems:
        found = first_line_problem(data, plan, problems, conversation,
                                   _unique_index(data, show_rows))
        raise found.error
    assert levels is not None
    return plan.with_levels(levels)


def _unique_index(data: pd.DataFrame, show_rows: bool | None) -> bool:
    return bool(data.index.is_unique) if show_rows is None else show_rows


