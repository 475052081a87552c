"""Permutation tests of k >= 3 groups: every assignment of the units (or whole clusters) to
the groups that keeps each group's number of them, or drawn ones, as blocks of label rows.

A block of assignments is a matrix of group numbers (splits x clusters); each group's sums
are one matrix product of its 0/1 rows with the clusters' summed rows, the last group's the
totals less the others'. An output's statistic is the sum over the groups of the squared
distance of the group's mean from the unweighted mean of the group means, over its columns
(one column on a fixed axis; the normalised vectors for the shared test of the fitted axes).
Splits count as extreme by today's tolerance rule on its square root (a length).

Every assignment is enumerated group by group: the group with the most ways to be chosen
first (``combinations`` of the items), and, for each of its choices, the same table of the
remaining groups' assignments over the items it leaves, so that a block is built by indexing
rather than one split at a time.
"""

from __future__ import annotations

import math
from collections.abc import Iterator, Sequence
from itertools import combinations, islice

import numpy as np

from liborvek.analysis.permutations import (BLOCK_ENTRIES, FloatArray, IntArray,
                                            PermutationResult, Tally, scales)
from liborvek.analysis.stepdown import PooledScale, added, first_row

LabelArray = np.ndarray[tuple[int, int], np.dtype[np.int8]]


def assignment_count(counts: Sequence[int]) -> int:
    """The number of assignments of sum(counts) items to groups of these sizes."""
    total, left = 1, sum(counts)
    for count in counts:
        total *= math.comb(left, count)
        left -= count
    return total


def _all_assignments(counts: Sequence[int], groups: Sequence[int]) -> LabelArray:
    """Every assignment of sum(counts) items to the groups (numbered ``groups``), one row
    each."""
    items = sum(counts)
    if len(counts) == 1:
        return np.full((1, items), groups[0], dtype=np.int8)
    rest = _all_assignments(counts[1:], groups[1:])
    picks = np.array(list(combinations(range(items), counts[0])), dtype=np.intp).reshape(
        -1, counts[0])
    return _fill(picks, rest, items, groups[0])


def _fill(picks: np.ndarray, rest: LabelArray, items: int, group: int) -> LabelArray:
    """For each pick of the first group's items, every row of ``rest`` over the items it
    leaves."""
    chosen = np.zeros((len(picks), items), dtype=bool)
    chosen[np.arange(len(picks))[:, None], picks] = True
    left = np.nonzero(~chosen)[1].reshape(len(picks), items - picks.shape[1])
    block = np.full((len(picks), len(rest), items), group, dtype=np.int8)
    block[np.arange(len(picks))[:, None, None], np.arange(len(rest))[None, :, None],
          left[:, None, :]] = rest[None, :, :]
    return block.reshape(len(picks) * len(rest), items)


def assignment_blocks(counts: Sequence[int], rows: int) -> Iterator[LabelArray]:
    """Every assignment of the items to groups of sizes ``counts``, in blocks of about
    ``rows``."""
    items = sum(counts)
    order = sorted(range(len(counts)), key=lambda g: -math.comb(items, counts[g]))
    first = order[0]
    if len(counts) == 1:
        yield np.full((1, items), first, dtype=np.int8)
        return
    rest = _all_assignments([counts[g] for g in order[1:]], order[1:])
    per = max(1, rows // len(rest))
    picks = combinations(range(items), counts[first])
    while True:
        chunk = np.fromiter((i for pick in islice(picks, per) for i in pick), dtype=np.intp)
        if not len(chunk):
            return
        yield _fill(chunk.reshape(-1, counts[first]), rest, items, first)


class GroupStatistic:
    """For assignments of clusters to k groups, each output's sum of squared distances of the
    group means from their unweighted mean."""

    def __init__(self, data: FloatArray, outputs: Sequence[slice], cluster: IntArray,
                 clusters: int, groups: int) -> None:
        self.outputs = list(outputs)
        self.groups = groups
        sizes = np.bincount(cluster, minlength=clusters).astype(np.float64)
        self.singletons = bool((sizes == 1).all())
        self.sums = np.zeros((clusters, data.shape[1]))
        np.add.at(self.sums, cluster, data)
        self.sizes = sizes
        self.totals = self.sums.sum(axis=0)
        self.units = float(len(data))

    def group_sums(self, labels: LabelArray, counts: Sequence[int]
                   ) -> tuple[list[FloatArray], list[FloatArray | float]]:
        sums: list[FloatArray] = []
        sizes: list[FloatArray | float] = []
        for g in range(self.groups - 1):
            masks = (labels == g).astype(np.float64)
            sums.append(masks @ self.sums)
            sizes.append(float(counts[g]) if self.singletons else masks @ self.sizes)
        sums.append(self.totals - added(sums))
        sizes.append(self.units - added(sizes))
        return sums, sizes

    def of_sums(self, sums: Sequence[FloatArray], sizes: Sequence[FloatArray | float]
                ) -> FloatArray:
        means = [s / np.reshape(n, (-1, 1)) for s, n in zip(sums, sizes)]
        middle = added(means) / self.groups
        out = np.empty((len(means[0]), len(self.outputs)))
        for o, part in enumerate(self.outputs):
            out[:, o] = np.sqrt(added(np.einsum("ij,ij->i", m[:, part] - middle[:, part],
                                              m[:, part] - middle[:, part]) for m in means))
        return out


def assignment_tests(data: FloatArray, outputs: Sequence[slice], group: IntArray,
                     cluster: IntArray, groups: int, permutations: int | str,
                     seed: int | None, max_t: bool = False, progress: bool | None = False
                     ) -> PermutationResult:
    """Permutation p-values of each output's k-group statistic (its square root, a length),
    and with ``max_t`` the step-down max-T adjusted p-values over the same assignments.

    ``group`` numbers each compared unit's group from 0 and ``cluster`` its cluster (one
    group's); whole clusters are assigned, each group keeping its number of them. ``"exact"``
    counts the assignments at least as extreme as the observed one, itself included, over all
    of them; a number N draws N with ``seed`` and gives (k + 1) / (N + 1).
    """
    clusters = int(cluster.max()) + 1
    observed_labels = np.zeros(clusters, dtype=np.int8)
    observed_labels[cluster] = group
    counts = np.bincount(observed_labels, minlength=groups).tolist()
    statistic = GroupStatistic(data, outputs, cluster, clusters, groups)
    sums = statistic.group_sums(observed_labels[None, :], counts)
    observed = statistic.of_sums(*sums)[0]
    pooled = PooledScale(data, outputs, groups) if max_t else None
    total = assignment_count(counts) if permutations == "exact" else int(permutations)
    tally = Tally(observed, scales(data, outputs),
                  None if pooled is None else first_row(pooled.of(*sums)), total, progress)

    def count(labels: LabelArray) -> None:
        block = statistic.group_sums(labels, counts)
        tally.add(statistic.of_sums(*block), None if pooled is None else pooled.of(*block)[0])

    # Blocks of about BLOCK_ENTRIES entries in the widest temporaries: the 0/1 rows, or
    # each group's sums and means.
    rows = max(64, BLOCK_ENTRIES // max(clusters, groups * data.shape[1], 1) // 64 * 64)
    with tally:
        if permutations == "exact":
            for labels in assignment_blocks(counts, rows):
                count(labels)
            return tally.result(total, exact=True)
        rng = np.random.default_rng(seed)
        for start in range(0, total, rows):
            size = min(rows, total - start)
            count(rng.permuted(np.broadcast_to(observed_labels, (size, clusters)), axis=1))
        return tally.result(total, exact=False)
