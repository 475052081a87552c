"""Westfall and Young's step-down max-T adjustment, counted over the same splits (or sign
patterns) as the permutation p-values, and the studentised statistics it compares.

The rows' own statistics (|mean_a - mean_b|, a length) are on the scales of their columns, so
a maximum over rows would be the maximum of the widest column. Max-T compares studentised
statistics instead: each row's between-group spread over its within-group spread, computed on
every split from the same group sums.

* Groups (two or k): ``sqrt(B / (W (k - 1)/k sum_g 1/n_g))``, with ``B`` the sum over the
  row's columns and the groups of the squared distance of the group's mean from the
  unweighted mean of the group means, and ``W`` the pooled within-group variance summed over
  the row's columns (``(Q - sum_g |S_g|² / n_g) / (n - k)``, ``Q`` the sum of squares about
  the compared units' mean, ``S_g`` the group's sums about it). For one column and two
  groups this is the pooled two-sample |t|; with units permuted it orders the splits as
  |mean_a - mean_b| does, since the group sizes and ``Q`` stay fixed.
* Sign flips of paired differences: ``|mean d| / sqrt(V / n)``, ``V`` the variance of the
  flipped differences summed over the row's columns (the paired |t| for one column).

For each split the statistics are taken in the order of the observed ones, largest first, and
replaced by their running maxima from the smallest up; the adjusted p-value of the r-th
largest row counts the splits whose running maximum reaches the observed statistic, then the
counts are made monotone.
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import Any

import numpy as np

from liborvek.analysis.tables import FloatArray

# The observed split counts when its statistic is at least the observed one less this share
# of the larger of the two and the data's scale over the statistic's denominator: the rule
# of the permutation p-values, on the studentised scale.
TOLERANCE = 1e-12


def added(terms: Iterable[Any]) -> Any:
    """The terms' sum, in their order (arrays, or arrays and numbers)."""
    iterator = iter(terms)
    total = next(iterator)
    for term in iterator:
        total = total + term
    return total


def first_row(studentised: tuple[FloatArray, FloatArray]) -> tuple[FloatArray, FloatArray]:
    """The observed relabelling's statistics and denominators (the first row of each)."""
    return studentised[0][0], studentised[1][0]


class StepDown:
    """Counts, over blocks of splits, the successive maxima reaching each observed
    statistic; rows whose observed statistic is not a number take no part."""

    def __init__(self, observed: FloatArray, denominator: FloatArray, scale: FloatArray
                 ) -> None:
        known = np.flatnonzero(~np.isnan(observed))
        self.order = known[np.argsort(-observed[known], kind="stable")]
        with np.errstate(divide="ignore", invalid="ignore"):
            room = np.maximum(np.abs(observed), scale / denominator)
            # Groups that do not vary within (an infinite statistic) are matched by the
            # splits that do not either.
            threshold = np.where(np.isinf(observed), observed, observed - TOLERANCE * room)
        self.threshold = threshold[self.order]
        self.counts = np.zeros(len(self.order), dtype=np.int64)
        self.rows = len(observed)

    def add(self, statistics: FloatArray) -> None:
        block = statistics[:, self.order]
        block = np.where(np.isnan(block), -np.inf, block)
        successive = np.maximum.accumulate(block[:, ::-1], axis=1)[:, ::-1]
        self.counts += (successive >= self.threshold).sum(axis=0)

    def p(self, total: int, exact: bool) -> FloatArray:
        raw = self.counts / total if exact else (self.counts + 1) / (total + 1)
        out = np.full(self.rows, np.nan)
        out[self.order] = np.minimum(np.maximum.accumulate(raw), 1.0)
        return out


class PooledScale:
    """The studentised group statistic of each output from the splits' group sums of the
    raw data (whose column means it subtracts, so that the within-group sums of squares do not
    lose their digits to the means)."""

    def __init__(self, data: FloatArray, outputs: Sequence[slice], groups: int) -> None:
        self.mean = data.mean(axis=0)
        centred = data - self.mean
        self.squares = np.array([float(np.einsum("ij,ij->", centred[:, part], centred[:, part]))
                                 for part in outputs])
        self.outputs = list(outputs)
        self.units = len(data)
        self.groups = groups

    def of(self, sums: Sequence[FloatArray], sizes: Sequence[FloatArray | float]
           ) -> tuple[FloatArray, FloatArray]:
        """Per split and output: the studentised statistic and its denominator."""
        k = self.groups
        sizes_ = [np.reshape(np.asarray(size, dtype=np.float64), (-1, 1)) for size in sizes]
        centred = [s - n * self.mean for s, n in zip(sums, sizes_)]
        with np.errstate(divide="ignore", invalid="ignore"):
            means = [c / n for c, n in zip(centred, sizes_)]
            middle = added(means) / k
            inverse = added(1.0 / n for n in sizes_)[:, 0]
        rows = len(centred[0])
        statistic = np.empty((rows, len(self.outputs)))
        denominator = np.empty((rows, len(self.outputs)))
        for o, part in enumerate(self.outputs):
            between = added(np.einsum("ij,ij->i", m[:, part] - middle[:, part],
                                    m[:, part] - middle[:, part]) for m in means)
            explained = added(np.einsum("ij,ij->i", c[:, part], c[:, part]) / n[:, 0]
                            for c, n in zip(centred, sizes_))
            within = np.maximum(self.squares[o] - explained, 0.0) / (self.units - k)
            denominator[:, o] = np.sqrt(within * (k - 1) / k * inverse)
            with np.errstate(divide="ignore", invalid="ignore"):
                statistic[:, o] = np.sqrt(between) / denominator[:, o]
        return statistic, denominator


class PairedScale:
    """The studentised statistic of sign-flipped paired differences, from their means."""

    def __init__(self, differences: FloatArray, outputs: Sequence[slice]) -> None:
        self.squares = np.array([float(np.einsum("ij,ij->", differences[:, part],
                                                 differences[:, part])) for part in outputs])
        self.outputs = list(outputs)
        self.pairs = len(differences)

    def of(self, means: FloatArray) -> tuple[FloatArray, FloatArray]:
        n = self.pairs
        statistic = np.empty((len(means), len(self.outputs)))
        denominator = np.empty_like(statistic)
        for o, part in enumerate(self.outputs):
            length = np.einsum("ij,ij->i", means[:, part], means[:, part])
            variance = np.maximum(self.squares[o] - n * length, 0.0) / (n - 1)
            denominator[:, o] = np.sqrt(variance / n)
            with np.errstate(divide="ignore", invalid="ignore"):
                statistic[:, o] = np.sqrt(length) / denominator[:, o]
        return statistic, denominator
