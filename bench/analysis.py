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

Then, on 10,000 units x 435 pairs (30 codes, the same lines otherwise), the space's extras
against the projection they come from, and the permutations of three groups:

    project 435         lv.project(nets): the projection itself
    nodes               the nodes, centroids and fit of that projection (a new Projection of
                        the same fields, so that nothing is cached)
    k groups            lv.compare(projection of three arms, ...) with N drawn assignments:
                        dims 1-2 share one test refitted on the 435 pairs, dim3 fixed
    k groups fixed      lv.compare(its points, ...): every dim on its fixed axis
    k floor             the fixed statistics from the plain way: labels permuted row by row
                        (Generator.permuted), a 0/1 matrix per group times the data
    k floor refit       the same for the refitted test (the 435 normalised columns and dim3)

and reports nodes / project (the goal: below 0.10) and the assignments per second.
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
WIDE_CODES = [f"c{k:02d}" for k in range(30)]  # 435 pairs


def make_networks(n_units: int, seed: int = 5, codes: list[str] = CODES) -> lv.Networks:
    rng = np.random.default_rng(seed)
    conversations = max(n_units // 100, 2)
    per = 20 * n_units // conversations
    conversation = np.repeat(np.arange(conversations), per)
    data = pd.DataFrame({"conversation": conversation,
                         "speaker": rng.integers(0, n_units // conversations, len(conversation)),
                         "condition": np.where(conversation % 2 == 0, "a", "b"),
                         "arm": np.array(["x", "y", "z"])[conversation % 3]})
    chance = np.where((data["condition"] == "a").to_numpy()[:, None], 0.2, 0.17)
    chance = chance + np.linspace(0, 0.05, len(codes))
    data[codes] = (rng.random((len(data), len(codes))) < chance).astype(np.int8)
    return lv.unit_networks(data, codes=codes, units=["conversation", "speaker"],
                            conversations="conversation", window=lv.Stanza(4),
                            keep=["condition", "arm"], progress=False)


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


def silently(call: Callable[[], Any]) -> Callable[[], Any]:
    def run() -> Any:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return call()
    return run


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
    normalised = fitted.values.to_numpy()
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

    by = condition
    ways: dict[str, Callable[[], Any]] = {
        "project": silently(lambda: lv.project(nets)),
        "project by": silently(lambda: lv.project(nets, by="condition", groups=("a", "b"))),
        "svd": lambda: np.linalg.svd(normalised - normalised.mean(axis=0), full_matrices=False),
        # (Silently: the speakers are nested in conversations, and tested one by one.)
        "tests": silently(lambda: lv.compare(fitted, by="condition", groups=("a", "b"))),
        "compare": silently(lambda: lv.compare(fitted.points, by=by, groups=("a", "b"),
                                               permutations=permutations, seed=2)),
        "floor": lambda: floor_statistics(labels, fixed_data, 0),
        "compare refit": silently(lambda: lv.compare(fitted, by="condition",
                                                     groups=("a", "b"),
                                                     permutations=permutations, seed=2)),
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
    return space(n_units, permutations, args.repeat)


def fresh(projection: lv.Projection) -> lv.Projection:
    """The same projection with nothing computed yet (no nodes cached)."""
    return lv.Projection(
        points=projection.points, loadings=projection.loadings, center=projection.center,
        explained=projection.explained, zero_units=projection.zero_units,
        normalize=projection.normalize, table=projection.table, by=projection.by,
        groups=projection.groups, labels=projection.labels, values=projection.values,
        attributes=projection.attributes, codes=projection.codes,
        directed=projection.directed, diagonal=projection.diagonal, kind=projection.kind)


def k_floor(labels: np.ndarray, rows: int, data: np.ndarray, rng: np.random.Generator,
            refit: int = 0, block: int = 1000) -> np.ndarray:
    """The plain way, in blocks of ``block`` rows: each row a permutation of the group
    numbers, the groups' means from a 0/1 matrix per group, and each output's spread of the
    means about their mean (over the first ``refit`` columns together, then column by
    column)."""
    labels = labels.astype(np.int8)
    out = []
    for start in range(0, rows, block):
        permuted = rng.permuted(np.tile(labels, (min(block, rows - start), 1)), axis=1)
        means = []
        for g in range(3):
            masks = (permuted == g).astype(np.float64)
            means.append((masks @ data) / masks.sum(axis=1, keepdims=True))
        middle = sum(means) / 3
        squares = sum((m - middle) ** 2 for m in means)
        columns = [np.sqrt(squares[:, k]) for k in range(refit, data.shape[1])]
        if refit:
            columns.insert(0, np.sqrt(squares[:, :refit].sum(axis=1)))
        out.append(np.column_stack(columns))
    return np.vstack(out)


def space(n_units: int, permutations: int, repeat: int) -> int:
    start = time.perf_counter()
    nets = make_networks(n_units, codes=WIDE_CODES)
    arms = nets.attributes["arm"]
    print(f"\n{len(nets.connections):,} units x {nets.connections.shape[1]} pairs, built in "
          f"{time.perf_counter() - start:.1f} s; {permutations:,} drawn assignments of three "
          "groups")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # all-zero units, the speakers nested in conversations
        plain = lv.project(nets)
        three = lv.project(nets, by="arm", n_dims=3)
    points = three.points.to_numpy()
    wide = np.column_stack([three.values.to_numpy(), points[:, 2:]])
    refit = three.values.shape[1]
    group = pd.factorize(arms, sort=True)[0]
    rng = np.random.default_rng(1)

    def nodes() -> Any:
        extras = fresh(plain)
        return extras.nodes, extras.centroids, extras.fit

    ways: dict[str, Callable[[], Any]] = {
        "project 435": silently(lambda: lv.project(nets)),
        "nodes": nodes,
        "k groups": silently(lambda: lv.compare(three, by="arm", permutations=permutations,
                                                seed=2)),
        "k groups fixed": silently(lambda: lv.compare(three.points, by=arms,
                                                      permutations=permutations, seed=2)),
        "k groups tests": silently(lambda: lv.compare(three.points, by=arms)),
        "k floor": lambda: k_floor(group, permutations, points, rng),
        "k floor refit": lambda: k_floor(group, permutations, wide, rng, refit),
    }
    medians = timed(ways, repeat)
    print(f"\nmedians of {repeat} runs, the ways taking turns:")
    for name, seconds in medians.items():
        print(f"  {name:26s} {seconds * 1e3:9.1f} ms")
    tests = medians["k groups tests"]
    print("\nratios:")
    print(f"  nodes / project 435                  {medians['nodes'] / medians['project 435']:.3f}"
          "  (goal: below 0.10)")
    for name, floor in (("k groups", "k floor refit"), ("k groups fixed", "k floor")):
        spent = medians[name] - tests
        print(f"  {name + ' - tests':24s} / {floor:13s} {spent / medians[floor]:.2f}  "
              f"({permutations / spent:,.0f} assignments per second)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
