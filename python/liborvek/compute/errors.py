"""Errors in the table, and which one is reported.

Every check marks the rows it refuses instead of stopping at the first, so that the one
reported does not depend on how the table is cut up: a bad conversation key is reported first,
the first such row in the table; any other value by where its line is in the conversations (the
first conversation in sorted order, then the line's position in it, then the order of the
checks). A job whose conversations are computed apart, on a cluster, can then find the same
error in each part and keep the first.
"""

from __future__ import annotations

from collections.abc import Callable, Hashable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from liborvek._base.errors import InputError
from liborvek._base.keys import Ints, group_ids, plain, row_key, sort_key
from liborvek.compute.plan import Plan


class TableError(InputError):
    """A value of the table that cannot be used, with where it is.

    :func:`unit_networks` raises it before anything is computed, for the first bad value by
    conversation (in sorted order), then line, so that a job cut into parts on a cluster
    reports the same one. It pickles with its column, row and conversation, so that an error
    found while a batch is computed elsewhere is raised again here exactly as it was found.

    Parameters
    ----------
    message : str
        What is wrong, and where: the column, the line in its conversation, the row label.
    column : str, optional
        The column holding the value.
    row : hashable, optional
        The row's label in the table, where the index labels rows uniquely.
    conversation : hashable, optional
        The conversation's key, when known.
    place : str, optional
        The part of ``message`` that says where the value is (its line in its conversation
        and its row label), which the command line replaces with the line of its file.

    See Also
    --------
    InputError : Every refused input; this is one.

    Examples
    --------
    >>> import numpy as np
    >>> import pandas as pd
    >>> import liborvek as lv
    >>> data = pd.DataFrame({"g": ["x", "x", "y"], "s": ["a", "b", "a"],
    ...                      "t": [0.0, 1.0, np.nan], "A": [1, 0, 1], "B": [0, 1, 1]},
    ...                     index=["l1", "l2", "l3"])
    >>> try:
    ...     lv.unit_networks(data, codes=["A", "B"], units="s", conversations="g",
    ...                      window=lv.TimeWindow("t", 2.0))
    ... except lv.TableError as error:
    ...     print(error)
    ...     print(error.column, error.row, error.conversation)
    column 't': time NaN at line 1 of conversation 'y' (row 'l3')
    t l3 y
    """

    def __init__(self, message: str, column: str | None = None, row: Hashable = None,
                 conversation: Hashable = None, place: str = "") -> None:
        super().__init__(message)
        self.column = column
        self.row = row
        self.conversation = conversation
        # The part of the message that says where the row is (" at line 3 of conversation
        # 'a' (row 7)"), so that a caller who knows the row's line in a file can say that.
        self.place = place

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (str(self), self.column, self.row, self.conversation, self.place),
                {"parts": self.parts})


TableError.__module__ = "liborvek"  # its public name, as InputError's


@dataclass
class Problem:
    """Rows of one column that one check refuses: ``what(position)`` says what is wrong with
    the row at that position, without saying where it is."""

    column: str
    bad: NDArray[np.bool_]
    what: Callable[[int], str]


class Conversations:
    """The conversation number of every row (in sorted key order), worked out when first
    needed: a table that passes every check without keep columns never needs it."""

    def __init__(self, data: pd.DataFrame, plan: Plan) -> None:
        self._data, self._plan = data, plan
        self._numbers: Ints | None = None

    def __call__(self) -> Ints:
        if self._numbers is None:
            self._numbers = group_ids(self._data, self._plan.conversations)
        return self._numbers


@dataclass
class FirstProblem:
    """The first refused line of a table or of a part of it: the error, and where it ranks
    (conversation key, line position in it, check) against those of other parts."""

    error: TableError
    conversation: tuple[Any, ...]
    line: int
    check: int


def first_line_problem(data: pd.DataFrame, plan: Plan, problems: Sequence[Problem],
                       conversations: Conversations, show_rows: bool) -> FirstProblem:
    """The problem reported of a table whose conversation keys are sound: in its first
    conversation with a problem, at the first line, by the checks' order there. Lines are
    numbered from 1 in line order: the order columns (those with no problem in that
    conversation), then table position."""
    conversation = conversations()
    bad_any = np.zeros(len(data), dtype=bool)
    for problem in problems:
        bad_any |= problem.bad
    first_conversation = conversation[bad_any].min()
    rows = np.flatnonzero(conversation == first_conversation)
    refused = {p.column for p in problems if p.bad[rows].any()}
    keys = [sort_key(data[column].iloc[rows]) for column in plan.order
            if column not in refused]
    line_of_row = np.empty(len(rows), dtype=np.int64)
    line_of_row[np.lexsort((np.arange(len(rows)), *reversed(keys)))] = np.arange(len(rows))
    best: tuple[int, int, int] | None = None
    for check, problem in enumerate(problems):
        hits = np.flatnonzero(problem.bad[rows])
        if len(hits):
            k = int(hits[np.argmin(line_of_row[hits])])
            candidate = (int(line_of_row[k]), check, int(rows[k]))
            best = candidate if best is None or candidate < best else best
    assert best is not None
    line, check, position = best
    problem = problems[check]
    key = row_key(data, plan.conversations, position)
    where = f" at line {line + 1} of conversation {key!r}"
    if show_rows:
        where += f" (row {plain(data.index[position])!r})"
    error = TableError(_placed(problem.what(position), where), problem.column,
                       data.index[position], key, where)
    return FirstProblem(error, key if isinstance(key, tuple) else (key,), line, check)


def _placed(what: str, where: str) -> str:
    """A problem's text with where it is: after what is wrong, before any advice (the part
    after "; ")."""
    found, semicolon, advice = what.partition("; ")
    return found + where + semicolon + advice


def first_key_problem(data: pd.DataFrame, problems: Sequence[Problem], show_rows: bool
                      ) -> KeyProblem:
    """The bad conversation key reported: the first such row of the table, by the checks'
    order on the same row."""
    position, check = min((int(np.argmax(p.bad)), k) for k, p in enumerate(problems))
    problem = problems[check]
    row = data.index[position] if show_rows else None
    return KeyProblem(problem.what(position), problem.column, position, row, show_rows)


@dataclass
class KeyProblem:
    """A bad conversation key at row ``position`` of a table (or of a part of it)."""

    what: str
    column: str
    position: int
    row: Hashable
    show_row: bool

    def error(self, offset: int = 0) -> TableError:
        """The error, the part's first row being line ``offset`` + 1 of the table."""
        where = f" at line {offset + self.position + 1} of the table"
        if self.show_row:
            where += f" (row {plain(self.row)!r})"
        return TableError(_placed(self.what, where), self.column, self.row, place=where)


