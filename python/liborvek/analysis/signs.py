"""Permutation tests of paired differences: the signs of whole pairs' differences (or of
whole clusters' pairs) flipped, every pattern or drawn ones.

Under no difference between the paired groups, each pair's difference is as likely to have
either sign, so a pattern of signs is a relabelling of which unit of each pair is in which
group. A block of patterns is a matrix of +1 and -1 (patterns x clusters) and its mean
differences are one matrix product with the clusters' summed differences. An output's
statistic is |mean difference| on one column, or the length of the mean difference over
several (the normalised vectors, when dim1 is refitted on every pattern).
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

from liborvek.analysis.permutations import (BLOCK_ENTRIES, FloatArray, IntArray,
                                            PermutationResult, Tally, output_lengths,
                                            scales)
from liborvek.analysis.stepdown import PairedScale, first_row


def pattern_count(clusters: int) -> int:
    """The number of sign patterns of this many clusters."""
    return 1 << clusters


class FlipStatistic:
    """Each output's statistic of sign patterns over the clusters' summed differences."""

    def __init__(self, differences: FloatArray, outputs: Sequence[slice], cluster: IntArray,
                 clusters: int) -> None:
        self.outputs = list(outputs)
        self.sums = np.zeros((clusters, differences.shape[1]))
        np.add.at(self.sums, cluster, differences)
        self.pairs = float(len(differences))

    def means(self, signs: FloatArray) -> FloatArray:
        return (signs @ self.sums) / self.pairs

    def of_means(self, means: FloatArray) -> FloatArray:
        return output_lengths(means, self.outputs)


def _patterns(start: int, stop: int, clusters: int) -> FloatArray:
    """Sign patterns start .. stop - 1: bit c of the pattern's number flips cluster c."""
    numbers = np.arange(start, stop, dtype=np.int64)
    bits = (numbers[:, None] >> np.arange(clusters, dtype=np.int64)) & 1
    return 1.0 - 2.0 * bits


def sign_flip_tests(differences: FloatArray, outputs: Sequence[slice], cluster: IntArray,
                    permutations: int | str, seed: int | None, max_t: bool = False,
                    progress: bool | None = False) -> PermutationResult:
    """Two-sided p-values of each output's statistic over sign patterns of whole clusters'
    differences, and with ``max_t`` the step-down max-T adjusted p-values over the same
    patterns. ``"exact"`` counts every pattern at least as extreme as the observed one (the
    observed, all signs kept, and its mirror included) over all 2^K; a number N draws N
    patterns with ``seed`` and gives (k + 1) / (N + 1)."""
    clusters = int(cluster.max()) + 1
    statistic = FlipStatistic(differences, outputs, cluster, clusters)
    kept = statistic.means(np.ones((1, clusters)))
    observed = statistic.of_means(kept)[0]
    paired = PairedScale(differences, outputs) if max_t else None
    total = pattern_count(clusters) if permutations == "exact" else int(permutations)
    tally = Tally(observed, scales(differences, outputs),
                  None if paired is None else first_row(paired.of(kept)), total, progress)

    def count(signs: FloatArray) -> None:
        means = statistic.means(signs)
        tally.add(statistic.of_means(means), None if paired is None else paired.of(means)[0])

    rows = max(64, BLOCK_ENTRIES // max(clusters, differences.shape[1], 1) // 64 * 64)
    with tally:
        if permutations == "exact":
            for start in range(0, total, rows):
                count(_patterns(start, min(total, start + rows), clusters))
            return tally.result(total, exact=True)
        rng = np.random.default_rng(seed)
        for start in range(0, total, rows):
            size = min(rows, total - start)
            count(1.0 - 2.0 * rng.integers(0, 2, size=(size, clusters)).astype(np.float64))
        return tally.result(total, exact=False)
