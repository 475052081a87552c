"""What the results are: each output table once, with its name, the engine's key for it, its
width and its column labels; and the code-pair labels in the library's pair order.

Every other module asks this one (which tables a job has, what their columns are called, which
file names are results), so that adding a table or renaming one is a change in one place.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Literal

import pandas as pd

from liborvek._base.errors import InputError

# The two separators of a column label: "A & B" (a code pair) and "A -> B" (ground -> response).
UNDIRECTED = " & "
DIRECTED = " -> "

Columns = Literal["pairs", "codes", "unit columns"]


@dataclass(frozen=True)
class Table:
    """One output table: ``name`` (the attribute of Networks and the file name), the key of the
    engine's result that holds its sums (None for tables the package makes), what its value
    columns are, and whether it has one row per unit or per response line."""

    name: str
    engine_key: str | None
    columns: Columns
    per_line: bool = False

    def width(self, n_codes: int, directed: bool, diagonal: bool) -> int:
        """The number of value columns of the table, for the summed tables."""
        if self.columns == "codes":
            return n_codes
        return network_width(n_codes, directed, diagonal)

    def file(self, form: str) -> str:
        return f"{self.name}.{form}"


CONNECTIONS = Table("connections", "connection_counts", "pairs")
SELF_CONNECTIONS = Table("self_connections", "self_connection_counts", "codes")
MISSES = Table("misses", "miss_counts", "pairs")
SELF_MISSES = Table("self_misses", "self_miss_counts", "codes")
CODE_COUNTS = Table("code_counts", None, "codes")
UNITS = Table("units", None, "unit columns")  # n_lines and the keep columns
LINE_CONNECTIONS = Table("line_connections", None, "pairs", per_line=True)

# The tables of summed networks, in the order they are reported; a window has a prefix of
# these (see sum_tables).
SUM_TABLES = (CONNECTIONS, SELF_CONNECTIONS, MISSES, SELF_MISSES)
# Every table a job can write, in the order it writes them.
ALL_TABLES = (*SUM_TABLES, CODE_COUNTS, UNITS, LINE_CONNECTIONS)
BY_NAME = {table.name: table for table in ALL_TABLES}
FORMS = ("csv", "parquet")
SETTINGS = "settings.json"
# The index name a table is written with when its index has none: the table of lines is
# indexed by the row labels of the input table.
ROW = "row"
# The key of the settings naming the column of the table of lines that holds each line's line
# in the input file (the command line adds one for a CSV file).
FILE_LINES = "file_lines"


def sum_tables(window_kind: str, misses: bool) -> tuple[Table, ...]:
    """The summed tables a window produces: a stanza has connections only; a decay and a time
    window without misses add self-connections; time windows with misses have all four."""
    if window_kind == "Stanza":
        return (CONNECTIONS,)
    if window_kind == "Decay" or not misses:
        return (CONNECTIONS, SELF_CONNECTIONS)
    return SUM_TABLES


def network_width(n_codes: int, directed: bool, diagonal: bool) -> int:
    """Values per network row: p² directed, p(p-1)/2 code pairs, p(p+1)/2 with the diagonal."""
    p = n_codes
    if directed:
        return p * p
    return p * (p + 1) // 2 if diagonal else p * (p - 1) // 2


def pair_labels(codes: Sequence[str], directed: bool, diagonal: bool) -> list[str]:
    """Column labels of the connection and miss tables, in the library's pair order: directed,
    position i + p*j is ground code i -> response code j; undirected, pairs (i, j) ordered by j
    then i, with i < j (i <= j with the diagonal)."""
    c, p = list(codes), len(codes)
    if directed:
        return [f"{c[i]}{DIRECTED}{c[j]}" for j in range(p) for i in range(p)]
    last = 1 if diagonal else 0
    return [f"{c[i]}{UNDIRECTED}{c[j]}" for j in range(p) for i in range(j + last)]


def split_label(label: str) -> tuple[str, str, bool]:
    """The two codes of a pair label and whether it is directed; ValueError for a label that
    is not one."""
    for separator, directed in ((DIRECTED, True), (UNDIRECTED, False)):
        if separator in label:
            first, second = label.split(separator, 1)
            return first, second, directed
    raise InputError(f"{label!r} is not a code pair label ('A & B' or 'A -> B')")


def units_table(n_lines: pd.Series, attributes: pd.DataFrame) -> pd.DataFrame:
    """The ``units`` table: ``n_lines`` and the ``keep`` columns, one row per unit."""
    # Both are in unit order: the attributes' values go in as they are, whatever their index
    # (a table without units has no index to align on).
    table = n_lines.to_frame()
    for column in attributes.columns:
        table[column] = attributes[column].array
    return table
