"""The sums of a job: per-(unit, conversation) sums, per-unit totals, and the one reducer that
adds the first into the second.

A unit's network is the sum of its conversations in sorted conversation order, and each
conversation's sum the sum of its response lines in line order; the engine sums the lines, and
folds a batch's conversations into its units' totals itself. Where a unit's conversations are
computed apart (in two batches, or in the partitions of a cluster), their sums travel as
``ConversationSums`` and are folded into the totals here, by the engine's ``fold_rows``: in
conversation order, the first written, each later one added. So the totals are the same, bit
for bit, however the conversations were cut up.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from liborvek._engine import fold_rows
from liborvek.compute.errors import TableError
from liborvek._base.keys import Ints, group_ids, plain, row_key
from liborvek.compute.plan import Plan

Floats = NDArray[np.float64]


@dataclass
class ConversationSums:
    """Sums of units' lines in single conversations, one row each: the unit (in the numbering
    of whoever made them), the conversation, the sums per table; and where the numbers are
    local to a part of a job computed apart (a partition on a cluster), the key and keep
    columns that name them (``keys``) with the line and code counts of each."""

    unit: Ints
    conversation: Ints
    sums: dict[str, Floats]
    n_lines: Ints | None = None
    code_counts: Ints | None = None
    keys: pd.DataFrame | None = None

    def __len__(self) -> int:
        return len(self.unit)

    def take(self, rows: Ints) -> ConversationSums:
        return ConversationSums(self.unit[rows], self.conversation[rows],
                     {name: values[rows] for name, values in self.sums.items()},
                     None if self.n_lines is None else self.n_lines[rows],
                     None if self.code_counts is None else self.code_counts[rows],
                     None if self.keys is None else self.keys.iloc[rows].reset_index(drop=True))

    @staticmethod
    def concat(parts: Sequence[ConversationSums]) -> ConversationSums:
        """ConversationSums of parts that name them by their keys, as one."""
        assert parts and all(p.keys is not None and p.n_lines is not None for p in parts)
        return ConversationSums(np.concatenate([p.unit for p in parts]),
                     np.concatenate([p.conversation for p in parts]),
                     {name: np.concatenate([p.sums[name] for p in parts]) for name in parts[0].sums},
                     np.concatenate([p.n_lines for p in parts]),
                     np.concatenate([p.code_counts for p in parts]),
                     pd.concat([p.keys for p in parts], ignore_index=True))


@dataclass
class Totals:
    """Per-unit totals of each table (units x width), and which units have any yet."""

    sums: dict[str, Floats]
    started: NDArray[np.uint8] = field(repr=False)

    @staticmethod
    def empty(plan: Plan, n_units: int) -> Totals:
        p = len(plan.codes)
        return Totals({t.name: np.zeros((n_units, t.width(p, plan.directed, plan.diagonal)))
                       for t in plan.tables}, np.zeros(n_units, dtype=np.uint8))

    def place(self, units: Ints, sums: Mapping[str, Floats]) -> None:
        """Totals made elsewhere, of units that have none here yet."""
        for name, values in sums.items():
            self.sums[name][units] = values
        self.started[units] = 1

    def rows(self, a: int, b: int) -> Totals:
        """Units a .. b - 1 of these totals, as views: what is written to them is written
        here."""
        return Totals({name: values[a:b] for name, values in self.sums.items()},
                      self.started[a:b])

    def add_counts(self, other: Totals) -> None:
        """Totals of the same units made apart from these, added in. Only for totals that are
        counts (whole numbers, or zeros of either sign), whose units not started hold -0 in
        both (``unstarted``): their sums are exact, so the totals come out the same, bit for
        bit, however the lines were shared out and in whichever order the parts are added; and
        x + -0 is x for every x, so what a part never started changes nothing (a sum of -0
        lines stays -0, as one pass over the lines makes it)."""
        for name, values in self.sums.items():
            np.add(values, other.sums[name], out=values)
        self.started |= other.started

    def unstarted(self) -> Totals:
        """These totals with -0 for every unit not started: ready to add counts into."""
        for values in self.sums.values():
            values[self.started == 0] = -0.0
        return self

    def fold(self, pairs: ConversationSums) -> None:
        """The reducer: each pair's sums added into its unit's totals, in the pairs' order
        (which must be conversation order for each unit): a unit's first written, each later
        one added."""
        if not len(pairs):
            return
        after = self.started
        for name, values in pairs.sums.items():
            after = self.started.copy()  # each table starts from the same units
            fold_rows(np.ascontiguousarray(values), pairs.unit, self.sums[name], after)
        self.started = after


def reduce_conversation_sums(pairs: ConversationSums, plan: Plan
                             ) -> tuple[pd.DataFrame, Totals, Ints, Ints, pd.DataFrame]:
    """Conversation sums named by their keys (from parts of a job computed apart) reduced per
    unit: the unit key columns of each unit in sorted order, its totals, line counts, code
    counts, and its keep columns (those of its first conversation). Refuses keep values that
    differ between a unit's conversations."""
    assert pairs.keys is not None and pairs.n_lines is not None and pairs.code_counts is not None
    keys = pairs.keys
    if not len(pairs):
        totals = Totals.empty(plan, 0)
        return (keys[list(plan.units)].iloc[:0], totals, np.zeros(0, dtype=np.int64),
                np.zeros((0, len(plan.codes)), dtype=np.int64), keys[list(plan.keep)].iloc[:0])
    unit = group_ids(keys, plan.units)
    conversation = group_ids(keys, plan.conversations)
    order = np.lexsort((conversation, unit))
    n_units = int(unit.max()) + 1
    sorted_units = unit[order]
    first = order[np.searchsorted(sorted_units, np.arange(n_units))]
    _keep_across(keys, plan, unit, first)
    totals = Totals.empty(plan, n_units)
    ordered = pairs.take(order)
    ordered.unit = sorted_units
    totals.fold(ordered)
    n_lines = np.bincount(unit, weights=pairs.n_lines, minlength=n_units).astype(np.int64)
    code_counts = np.zeros((n_units, len(plan.codes)), dtype=np.int64)
    np.add.at(code_counts, unit, pairs.code_counts)
    unit_keys = keys[list(plan.units)].iloc[first].reset_index(drop=True)
    kept = keys[list(plan.keep)].iloc[first].reset_index(drop=True)
    return unit_keys, totals, n_lines, code_counts, kept


def _keep_across(keys: pd.DataFrame, plan: Plan, unit: Ints, first: Ints) -> None:
    """Keep values constant per unit across its conversations (within one conversation the
    checks compare them line by line)."""
    for column in plan.keep:
        codes = pd.factorize(keys[column], use_na_sentinel=True)[0]
        reference = first[unit]
        differs = codes != codes[reference]
        if differs.any():
            k = int(np.flatnonzero(differs)[0])
            values = keys[column].to_numpy()
            conversation = row_key(keys, plan.conversations, k)
            raise TableError(
                f"column {column!r}: keep value {plain(values[k])!r} in conversation "
                f"{conversation!r} differs from {plain(values[reference[k]])!r} in conversation "
                f"{row_key(keys, plan.conversations, int(reference[k]))!r} for unit "
                f"{row_key(keys, plan.units, k)!r}; keep columns must be constant per unit",
                column, conversation=conversation)
