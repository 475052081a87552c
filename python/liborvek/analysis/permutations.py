"""Permutation tests on group means: every split at once as matrix products, no loop over
units per permutation.

A split puts ``k`` of ``K`` clusters (units, when no clusters are given) in group a. Its
statistic needs only the sums of group a's rows, so a block of splits is a 0/1 matrix ``G``
(splits x clusters) and their sums are ``G @ C``, with ``C`` the clusters' summed rows; group
b's sums are the totals less group a's.

Drawn splits are uniform ``k``-subsets built as packed bits: every item first in the subset
with a probability close to k/K (a few random words combined bit by bit), then, in each
split, uniformly chosen surplus items dropped or missing items added until it holds exactly
``k``. Both steps treat the items alike, so every k-subset is equally likely, and it costs a
few random bits per item rather than a random number and a sort.
"""

from __future__ import annotations

import math
import sys
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from itertools import chain, combinations, islice
from typing import Any, TypeAlias

import numpy as np
from tqdm import tqdm

from liborvek.analysis.stepdown import PooledScale, StepDown, first_row

FloatArray: TypeAlias = np.ndarray[Any, np.dtype[np.float64]]
IntArray: TypeAlias = np.ndarray[Any, np.dtype[np.int64]]
WordArray: TypeAlias = np.ndarray[Any, np.dtype[np.uint64]]

WORD = np.dtype("<u8")  # little-endian, so that a word's bytes are items in order
# Each byte's eight bits as 0/1 values (the items of the byte, low bit first)...
BYTE_BITS = ((np.arange(256)[:, None] >> np.arange(8)) & 1).astype(np.float64)
# ... and the position of each byte's t-th set bit.
SELECT = np.zeros((256, 8), dtype=np.int64)
for _byte in range(256):
    _set = np.flatnonzero(BYTE_BITS[_byte])
    SELECT[_byte, :len(_set)] = _set

# A split counts as at least as extreme as the observed one when its statistic is at least the
# observed one less this share of the larger of the two and the data's scale (the largest
# unit's length in the statistic's columns): the observed split, or its mirror when the groups
# have equal sizes, computed in another order, must count.
EXTREME_TOLERANCE = 1e-12
# Splits per block: blocks of about this many matrix entries (64 MB of float64) keep the
# temporaries bounded, and a whole number of 64 rows keeps the matrix products as fast per
# row as one large product (BLAS loses up to half its speed on some odd, small row counts).
BLOCK_ENTRIES = 1 << 23
# Rough costs (ns) of one random word and of choosing one item to drop or add; they only
# decide how many random words the first step spends, never the result's distribution.
WORD_COST, CHOICE_COST = 12.0, 60.0
# Column sums from byte tables (a table lookup per eight items) when the tables stay small.
TABLE_BYTES = 1 << 26
TABLE_COLUMNS = 8


def _valid(items: int) -> WordArray:
    words = np.full((items + 63) // 64, np.uint64(0xFFFFFFFFFFFFFFFF), dtype=WORD)
    if items % 64:
        words[-1] = np.uint64((1 << (items % 64)) - 1)
    return words


def _ladder_depth(items: int, chosen: int) -> tuple[int, int]:
    """The binary digits (depth, numerator) of the first step's probability numerator/2^depth,
    chosen for the least expected work: random words against items to fix."""
    p = chosen / items
    spread = 0.8 * math.sqrt(items * p * (1 - p))  # mean |binomial - its mean|
    best: tuple[float, int, int] | None = None
    for depth in range(0, 11):
        numerator = round(p * (1 << depth))
        digits = depth - (((numerator & -numerator).bit_length() - 1) if numerator else depth)
        cost = (digits * items / 64 * WORD_COST
                + (spread + items * abs(p - numerator / (1 << depth))) * CHOICE_COST)
        if best is None or cost < best[0]:
            best = (cost, depth, numerator)
    assert best is not None
    return best[1], best[2]


def _bernoulli_words(rng: np.random.Generator, rows: int, items: int, chosen: int
                     ) -> WordArray:
    """Packed bits, each set with probability numerator/2^depth: the random words combined
    from the last binary digit to the first, OR for a 1 and AND for a 0."""
    depth, numerator = _ladder_depth(items, chosen)
    width = (items + 63) // 64
    words = np.zeros((rows, width), dtype=WORD)
    if numerator == 1 << depth:
        words[:] = _valid(items)
        return words
    if numerator == 0:
        return words
    lowest = (numerator & -numerator).bit_length() - 1
    for digit in range(lowest, depth):
        random = np.frombuffer(rng.bytes(8 * rows * width), dtype=WORD).reshape(rows, width)
        if digit == lowest:
            words[:] = random  # the lowest 1 digit: OR with nothing
        elif (numerator >> digit) & 1:
            words |= random
        else:
            words &= random
    words &= _valid(items)
    return words


def _first_distinct(rng: np.random.Generator, choices: IntArray, need: IntArray
                    ) -> tuple[IntArray, IntArray]:
    """For each row r, ``need[r]`` distinct ranks uniform among ``choices[r]``: the first
    distinct values of independent uniform draws, all rows at once. Returns (row, rank)
    pairs."""
    rows_out, ranks_out = [], []
    todo = np.arange(len(need))
    while len(todo):
        wanted = need[todo]
        # A margin for repeats (about wanted^2 / 2 choices of them are expected).
        draws = wanted + wanted * wanted // np.maximum(choices[todo], 1) + wanted // 8 + 4
        row = np.repeat(np.arange(len(todo)), draws)
        rank = rng.integers(0, choices[todo][row])
        key = row * (int(choices.max()) + 1) + rank
        order = np.argsort(key, kind="stable")
        first = np.empty(len(key), dtype=bool)
        ordered = key[order]
        first[order] = np.concatenate([[True], ordered[1:] != ordered[:-1]])
        counted = np.cumsum(first)
        start = np.concatenate([[0], np.cumsum(draws)[:-1]])
        before = np.concatenate([[0], counted])[start]
        seen = counted - before[row]
        done = seen[np.cumsum(draws) - 1] >= wanted
        keep = first & (seen <= wanted[row]) & done[row]
        rows_out.append(todo[row[keep]])
        ranks_out.append(rank[keep])
        todo = todo[~done]
    return np.concatenate(rows_out), np.concatenate(ranks_out)


def _flip_ranked(words: WordArray, rows: IntArray, candidates: WordArray, row: IntArray,
                 rank: IntArray) -> None:
    """Flips, in ``words[rows[row]]``, the item holding the rank-th set bit of the row's
    ``candidates``."""
    width = candidates.shape[1]
    counts = np.bitwise_count(candidates).astype(np.int64)
    ends = np.cumsum(counts, axis=1)
    stride = int(ends[:, -1].max()) + 1
    flat = (ends + (np.arange(len(rows)) * stride)[:, None]).ravel()
    word = np.searchsorted(flat, rank + row * stride, side="right") - row * width
    within = rank - (ends[row, word] - counts[row, word])
    # The within-th set bit of each word: halves, quarters, eighths, then a byte table.
    value = candidates[row, word]
    bit = np.zeros(len(value), dtype=np.uint64)
    for half in (32, 16, 8):
        low = value & np.uint64((1 << half) - 1)
        in_low = np.bitwise_count(low).astype(np.int64)
        high = within >= in_low
        within -= np.where(high, in_low, 0)
        value = np.where(high, value >> np.uint64(half), low)
        bit += np.where(high, np.uint64(half), np.uint64(0))
    bit += SELECT[value.astype(np.intp), within].astype(np.uint64)
    np.bitwise_xor.at(words, (rows[row], word), np.left_shift(np.uint64(1), bit))


def draw_subsets(rng: np.random.Generator, rows: int, items: int, chosen: int) -> WordArray:
    """``rows`` independent uniform ``chosen``-subsets of ``items`` items, as packed bits
    (item i is bit i % 64 of word i // 64)."""
    flip = chosen > items - chosen
    target = items - chosen if flip else chosen
    words = _bernoulli_words(rng, rows, items, target)
    valid = _valid(items)
    counts = np.bitwise_count(words).sum(axis=1, dtype=np.int64)
    surplus = counts - target
    fixing = np.flatnonzero(surplus != 0)
    if len(fixing):
        over = surplus[fixing] > 0
        # Drop surplus set items, or add missing ones among the clear items.
        candidates = np.where(over[:, None], words[fixing], ~words[fixing] & valid)
        choices = np.where(over, counts[fixing], items - counts[fixing])
        row, rank = _first_distinct(rng, choices, np.abs(surplus[fixing]))
        _flip_ranked(words, fixing, candidates, row, rank)
    if flip:
        words = ~words & valid
    return words


def split_words(masks: np.ndarray[Any, Any], items: int) -> WordArray:
    """Splits given as 0/1 rows packed as ``draw_subsets`` packs them."""
    packed = np.packbits(np.asarray(masks, dtype=np.uint8), axis=1, bitorder="little")
    width = (items + 63) // 64
    out = np.zeros((packed.shape[0], width * 8), dtype=np.uint8)
    out[:, :packed.shape[1]] = packed
    return out.view(WORD)


def output_lengths(difference: FloatArray, outputs: Sequence[slice]) -> FloatArray:
    """Each output's |difference| on one column, or the length of the difference over
    several."""
    out = np.empty((len(difference), len(outputs)))
    for k, part in enumerate(outputs):
        block = difference[:, part]
        out[:, k] = np.abs(block[:, 0]) if block.shape[1] == 1 else np.sqrt(
            np.einsum("ij,ij->i", block, block))
    return out


class SplitStatistic:
    """For splits of clusters into group a and b, each output's |mean_a - mean_b| over one
    data column, or the length of the mean difference over several (a refitted axis: the gap
    between the groups along the axis through their means)."""

    def __init__(self, data: FloatArray, outputs: Sequence[slice], cluster: IntArray,
                 clusters: int) -> None:
        self.outputs = list(outputs)
        sizes = np.bincount(cluster, minlength=clusters).astype(np.float64)
        self.singletons = bool((sizes == 1).all())
        columns = data if self.singletons else np.column_stack([data, np.ones(len(data))])
        sums = np.zeros((clusters, columns.shape[1]))
        if self.singletons:
            sums[cluster] = columns
        else:
            np.add.at(sums, cluster, columns)
        self.units = float(len(data))
        self.totals = sums.sum(axis=0)
        self.clusters = clusters
        self.columns = columns.shape[1]
        # Padded to whole bytes: the byte tables and byte-wise unpacking read eight at a time.
        octets = (clusters + 7) // 8
        padded = np.zeros((octets * 8, self.columns))
        padded[:clusters] = sums
        self.sums = padded
        self.tables: FloatArray | None = None
        self._masks: FloatArray | None = None
        if self.columns <= TABLE_COLUMNS and octets * 256 * 8 * self.columns <= TABLE_BYTES:
            # tables[c, j * 256 + v]: column c's sum over the items of byte j set in v.
            byte_sums = BYTE_BITS @ padded.reshape(octets, 8, self.columns)  # octets x 256 x c
            self.tables = np.ascontiguousarray(byte_sums.transpose(2, 0, 1)).reshape(
                self.columns, octets * 256)

    def of_sums(self, sums_a: FloatArray, size_a: FloatArray | float) -> FloatArray:
        size_b = self.units - size_a
        if not self.singletons:
            sums_a = sums_a[:, :-1]
        totals = self.totals if self.singletons else self.totals[:-1]
        difference = sums_a / np.reshape(size_a, (-1, 1)) - (totals - sums_a) / np.reshape(size_b, (-1, 1))
        return output_lengths(difference, self.outputs)

    def _sizes(self, sums_a: FloatArray, chosen: int) -> FloatArray | float:
        return float(chosen) if self.singletons else sums_a[:, -1]

    def group_sums(self, sums_a: FloatArray, size_a: FloatArray | float
                   ) -> tuple[list[FloatArray], list[FloatArray | float]]:
        """Both groups' sums of the data columns and their sizes, per split."""
        if not self.singletons:
            sums_a = sums_a[:, :-1]
        totals = self.totals if self.singletons else self.totals[:-1]
        return [sums_a, totals - sums_a], [size_a, self.units - size_a]

    def sums_of_masks(self, masks: FloatArray, chosen: int
                      ) -> tuple[FloatArray, FloatArray | float]:
        sums_a = masks @ self.sums[:self.clusters]
        return sums_a, self._sizes(sums_a, chosen)

    def of_words(self, words: WordArray, chosen: int) -> FloatArray:
        return self.of_sums(*self.sums_of_words(words, chosen))

    def sums_of_words(self, words: WordArray, chosen: int
                      ) -> tuple[FloatArray, FloatArray | float]:
        octets = self.sums.shape[0] // 8
        raw = words.view(np.uint8)[:, :octets]
        if self.tables is not None:
            at = raw.astype(np.intp) + np.arange(octets, dtype=np.intp) * 256
            sums_a = np.column_stack([np.take(table, at).sum(axis=1) for table in self.tables])
        else:
            # The 0/1 matrix of the splits, written into one buffer reused block after block.
            if self._masks is None or self._masks.shape[0] < len(words):
                self._masks = np.empty((len(words), octets, 8))
            masks = self._masks[:len(words)]
            # (mode "clip": bytes are always valid rows, and "raise" would buffer the output)
            np.take(BYTE_BITS, raw, axis=0, out=masks, mode="clip")
            sums_a = masks.reshape(len(words), octets * 8) @ self.sums
        return sums_a, self._sizes(sums_a, chosen)


def _combination_blocks(items: int, chosen: int, rows: int) -> Iterator[FloatArray]:
    combos = combinations(range(items), chosen)
    while True:
        flat = np.fromiter(chain.from_iterable(islice(combos, rows)), dtype=np.intp)
        if not len(flat):
            return
        picked = flat.reshape(-1, chosen)
        masks = np.zeros((len(picked), items))
        masks[np.arange(len(picked))[:, None], picked] = 1.0
        yield masks


def _bar(total: int, progress: bool | None) -> tqdm[Any]:
    """The permutations' progress bar on stderr: None shows it on a terminal once they have
    run for two seconds, True at once, False never."""
    show = sys.stderr.isatty() if progress is None else progress
    return tqdm(total=total, unit="split", desc="permutations", file=sys.stderr,
                delay=2.0 if progress is None else 0.0, disable=not show, leave=False)


@dataclass(frozen=True)
class PermutationResult:
    """Each output's permutation p-value, the number of splits, and (when asked for) the
    outputs' step-down max-T adjusted p-values from the same splits."""

    p: FloatArray
    total: int
    max_t: FloatArray | None = None


class Tally:
    """The counts of a permutation test, block by block: the relabellings (splits,
    assignments, sign patterns) whose statistic is at least the observed one by the
    tolerance rule, and with ``student`` (the observed studentised statistics and their
    denominators) the step-down max-T counts of the same relabellings. Used as a context,
    it shows the progress bar of ``total`` relabellings (see ``_bar``)."""

    def __init__(self, observed: FloatArray, scale: FloatArray,
                 student: tuple[FloatArray, FloatArray] | None, total: int,
                 progress: bool | None) -> None:
        self.threshold = observed - EXTREME_TOLERANCE * np.maximum(np.abs(observed), scale)
        self.extreme = np.zeros(len(observed), dtype=np.int64)
        self.step = None if student is None else StepDown(student[0], student[1], scale)
        self.bar = _bar(total, progress)

    def __enter__(self) -> Tally:
        return self

    def __exit__(self, *exc: object) -> None:
        self.bar.close()

    def add(self, statistics: FloatArray, studentised: FloatArray | None = None) -> None:
        self.extreme += (statistics >= self.threshold).sum(axis=0)
        if self.step is not None:
            assert studentised is not None
            self.step.add(studentised)
        self.bar.update(len(statistics))

    def result(self, total: int, exact: bool) -> PermutationResult:
        """Exact: the share of all relabellings; drawn: (k + 1) / (N + 1)."""
        p = self.extreme / total if exact else (self.extreme + 1) / (total + 1)
        return PermutationResult(p, total,
                                 None if self.step is None else self.step.p(total, exact))


def scales(data: FloatArray, outputs: Sequence[slice]) -> FloatArray:
    """Each output's scale for the tolerance: the largest unit's length in its columns."""
    return np.array([np.sqrt(np.einsum("ij,ij->i", data[:, part], data[:, part])).max()
                     for part in outputs])


def permutation_tests(data: FloatArray, outputs: Sequence[slice], in_a: np.ndarray[Any, Any],
                      cluster: IntArray, permutations: int | str, seed: int | None,
                      max_t: bool = False, progress: bool | None = False
                      ) -> PermutationResult:
    """Two-sided permutation p-values of each output's statistic and the number of splits,
    and with ``max_t`` the step-down max-T adjusted p-values of the outputs' studentised
    statistics over the same splits (see ``stepdown``).

    ``cluster`` numbers each unit's cluster from 0 (a cluster lies wholly in one group);
    whole clusters are permuted, keeping the number of clusters in each group. ``"exact"``
    counts the splits at least as extreme as the observed one, itself included, over all
    C(K, k); a number N draws N splits with ``seed`` and gives (k + 1) / (N + 1).
    """
    clusters = int(cluster.max()) + 1
    in_a_cluster = np.zeros(clusters, dtype=bool)
    in_a_cluster[cluster[in_a]] = True
    chosen = int(in_a_cluster.sum())
    statistic = SplitStatistic(data, outputs, cluster, clusters)
    # The observed split through the same arithmetic as the others.
    if permutations == "exact":
        total = math.comb(clusters, chosen)
        sums = statistic.sums_of_masks(in_a_cluster[None, :].astype(np.float64), chosen)
    else:
        total = int(permutations)
        sums = statistic.sums_of_words(split_words(in_a_cluster[None, :], clusters), chosen)
    observed = statistic.of_sums(*sums)[0]
    scale = scales(data, outputs)
    pooled = PooledScale(data, outputs, 2) if max_t else None
    tally = Tally(observed, scale, None if pooled is None else
                  first_row(pooled.of(*statistic.group_sums(*sums))), total, progress)

    def count(sums_a: FloatArray, size_a: FloatArray | float) -> None:
        tally.add(statistic.of_sums(sums_a, size_a), None if pooled is None else
                  pooled.of(*statistic.group_sums(sums_a, size_a))[0])

    rows = max(64, BLOCK_ENTRIES // max(clusters, 1) // 64 * 64)
    with tally:
        if permutations == "exact":
            for masks in _combination_blocks(clusters, chosen, rows):
                count(*statistic.sums_of_masks(masks, chosen))
            return tally.result(total, exact=True)
        rng = np.random.default_rng(seed)
        for start in range(0, total, rows):
            words = draw_subsets(rng, min(rows, total - start), clusters, chosen)
            count(*statistic.sums_of_words(words, chosen))
        return tally.result(total, exact=False)
