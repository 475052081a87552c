"""Benchmark: projections and permutation tests on 10,000 units x 66 pairs, against the floor.

    python bench/analysis.py            # 10,000 units, 10,000 permutations (a few minutes)
    python bench/analysis.py --quick    # 1,000 units, 1,000 permutations, a smoke test

The units: 200,000 coded lines in 100 conversations (12 codes, so 66 pairs; a Stanza window),
speakers of about 20 lines, every conversation in one of two conditions. It times, as medians
of --repeat runs after one warm-up, the ways taking turns:

    project             lv.project(nets): SVD dimensions
    project by          lv.project(nets, by="condition"): dim1 between the conditions
    svd                 numpy.linalg.svd of the normalised, centred data (project's floor)
    tests               lv.compare(projection, ...) without permutations
    compare             lv.compare(projection.points, ...) with N drawn permutations: fixed axes,
                        the statistic |mean_a - mean_b| per dimension
    compare refit       lv.compare(by-projection, ...) with N drawn permutations: dim1 refitted
                        on every permutation (the length of the 66-pair mean difference), dim2
                        fixed
    floor               the same statistics from one NumPy matrix product of the label matrix
                        (N x units, +1/n_a and -1/n_b, built beforehand) and the data
    plain draw + floor  the same with the label matrix drawn the plain way each time
                        (numpy's Generator.permuted of the labels, row by row)

and reports each permutation test against its floor. It first checks that the package's
statistic of given splits equals the floor's; the exit status is 1 when it does not.
"""

from __future__ import annotations

import argparse
import gc
import statistics
import sys
import time
import warnings
from collections.abc import Callable
from typing import Any

import numpy as np
import pandas as pd

import liborvek as lv
from liborvek.analysis.permutations import SplitStatistic, split_words

CODES = [f"c{k:02d}" for k in range(12)]


def make_networks(n_units: int, seed: int = 5) -> lv.Networks:
    rng = np.random.default_rng(seed)
    conversations = max(n_units // 100, 2)
    per = 20 * n_units // conversations
    conversation = np.repeat(np.arange(conversations), per)
    data = pd.DataFrame({"conversation": conversation,
                         "speaker": rng.integers(0, n_units // conversations, len(conversation)),
                         "condition": np.where(conversation % 2 == 0, "a", "b")})
    chance = np.where((data["condition"] == "a").to_numpy()[:, None], 0.2, 0.17)
    chance = chance + np.linspace(0, 0.05, len(CODES))
    data[CODES] = (rng.random((len(data), len(CODES))) < chance).astype(np.int8)
    return lv.unit_networks(data, codes=CODES, units=["conversation", "speaker"],
                            conversations="conversation", window=lv.Stanza(4),
                            keep=["condition"], progress=False)


def label_matrix(in_a: np.ndarray, rows: int, rng: np.random.Generator) -> np.ndarray:
    """The plain way: each row a permutation of the labels, as +1/n_a and -1/n_b weights."""
    n_a, n_b = int(in_a.sum()), int((~in_a).sum())
    permuted = rng.permuted(np.tile(in_a, (rows, 1)), axis=1)
    return np.where(permuted, 1.0 / n_a, -1.0 / n_b)


def floor_statistics(labels: np.ndarray, data: np.ndarray, refit: int) -> np.ndarray:
    """One matrix product, then each output: the length over the first ``refit`` columns (0:
    none), the absolute value of each other column."""
    product = labels @ data
    outputs = [np.abs(product[:, k]) for k in range(refit, data.shape[1])]
    if refit:
        head = product[:, :refit]
        outputs.insert(0, np.sqrt(np.einsum("ij,ij->i", head, head)))
    return np.column_stack(outputs)


def timed(ways: dict[str, Callable[[], Any]], repeat: int) -> dict[str, float]:
    for way in ways.values():  # warm-up
        way()
    times: dict[str, list[float]] = {name: [] for name in ways}
    for _ in range(repeat):
        for name, way in ways.items():  # taking turns
            gc.collect()
            start = time.perf_counter()
            way()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(values) for name, values in times.items()}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="1,000 units and permutations")
    parser.add_argument("--repeat", type=int, default=5, help="timed runs per way (default 5)")
    args = parser.parse_args()
    n_units = 1_000 if args.quick else 10_000
    permutations = 1_000 if args.quick else 10_000

    start = time.perf_counter()
    nets = make_networks(n_units)
    condition = nets.attributes["condition"]
    in_a = (condition == "a").to_numpy()
    print(f"{len(nets.connections):,} units x {nets.connections.shape[1]} pairs "
          f"({int(in_a.sum()):,} in a), built in {time.perf_counter() - start:.1f} s; "
          f"{permutations:,} drawn permutations")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # units whose vector is all zeros, if any
        fitted = lv.project(nets, by="condition", groups=("a", "b"))
    normalised = fitted._values
    points = fitted.points.to_numpy()
    fixed_data = points
    refit_data = np.column_stack([normalised, points[:, 1:]])
    rng = np.random.default_rng(1)
    labels = label_matrix(in_a, permutations, rng)

    # The package's statistic of the same splits equals the floor's.
    check = labels[:200] > 0
    for data, outputs, refit in (
            (fixed_data, [slice(0, 1), slice(1, 2)], 0),
            (refit_data, [slice(0, normalised.shape[1]), slice(normalised.shape[1], None)],
             normalised.shape[1])):
        statistic = SplitStatistic(data, outputs, np.arange(len(data)), len(data))
        ours = statistic.of_words(split_words(check, len(data)), int(in_a.sum()))
        floor = floor_statistics(labels[:200], data, refit)
        if not np.allclose(ours, floor, rtol=1e-9, atol=1e-12):
            print("the package's statistic differs from the floor's", file=sys.stderr)
            return 1
    print("check: the package's statistic of 200 splits equals the floor's (rtol 1e-9)")

    def silently(call: Callable[[], Any]) -> Callable[[], Any]:
        def run() -> Any:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                return call()
        return run

    by = condition
    ways: dict[str, Callable[[], Any]] = {
        "project": silently(lambda: lv.project(nets)),
        "project by": silently(lambda: lv.project(nets, by="condition", groups=("a", "b"))),
        "svd": lambda: np.linalg.svd(normalised - normalised.mean(axis=0), full_matrices=False),
        "tests": lambda: lv.compare(fitted, by="condition", groups=("a", "b")),
        "compare": lambda: lv.compare(fitted.points, by=by, groups=("a", "b"),
                                      permutations=permutations, seed=2),
        "floor": lambda: floor_statistics(labels, fixed_data, 0),
        "compare refit": lambda: lv.compare(fitted, by="condition", groups=("a", "b"),
                                            permutations=permutations, seed=2),
        "floor refit": lambda: floor_statistics(labels, refit_data, normalised.shape[1]),
        "plain draw + floor": lambda: floor_statistics(label_matrix(in_a, permutations, rng),
                                                       fixed_data, 0),
        "plain draw + floor refit": lambda: floor_statistics(
            label_matrix(in_a, permutations, rng), refit_data, normalised.shape[1]),
    }
    medians = timed(ways, args.repeat)
    print(f"\nmedians of {args.repeat} runs, the ways taking turns:")
    for name, seconds in medians.items():
        print(f"  {name:26s} {seconds * 1e3:9.1f} ms")
    tests = medians["tests"]
    print("\nratios:")
    print(f"  project / svd                        {medians['project'] / medians['svd']:.2f}")
    print(f"  project by / svd                     {medians['project by'] / medians['svd']:.2f}")
    for name, floor in (("compare", "floor"), ("compare refit", "floor refit")):
        spent = medians[name] - tests
        print(f"  {name + ' - tests':24s} / {floor:12s} {spent / medians[floor]:.2f}  "
              f"(against the plain draw + floor: "
              f"{spent / medians['plain draw + ' + floor]:.2f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
