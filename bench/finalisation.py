"""Benchmark: the row finalisation calls one after another against each call on its own.

    python bench/finalisation.py               # 20,000 lines of 20 codes (the run.py rows)
    python bench/finalisation.py --quick       # 2,000 lines, a smoke test

A call's cost should not depend on what ran before it. Three ways, each in fresh processes
(the allocator as a script finds it), taking turns round after round:

    lone           each call repeated on its own, the result dropped each time
    back to back   the eight calls of bench/run.py's finalisation rows (finalize_ and
                   aggregate_row_connections for binary, product, sqrt, log1p) one after
                   another, pass after pass: large results (one row per line) and small ones
                   (one row) in turn
    with NumPy     the same passes with NumPy's version of each call before it, as run.py
                   times them: the caller's own large arrays in between

Each process first runs every call once on 50 lines. It prints, per call, the median
milliseconds and minor page faults of each way, and the ratios to the lone medians (goal: at
most 1.2 for every call). A result is new memory every time (it is handed to NumPy), so what
can cost is memory that the allocator handed back to the system, or did not reuse, and that
a call must then fault in.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import _liborvek as lo

sys.path.insert(0, str(Path(__file__).resolve().parent))
import numpy_impl as ni  # noqa: E402

MODELS = ("binary", "product", "sqrt", "log1p")


def calls(rows: np.ndarray) -> list[tuple[str, object, object]]:
    """(name, module call, NumPy call) in the order of bench/run.py."""
    out = []
    for model in MODELS:
        out.append((f"finalize {model}",
                    lambda m=model: lo.finalize_row_connections(rows, 20, False, m),
                    lambda m=model: ni.finalize_row_connections(rows, 20, False, m)))
        out.append((f"aggregate {model}",
                    lambda m=model: lo.aggregate_row_connections(rows, 20, False, m),
                    lambda m=model: ni.aggregate_row_connections(rows, 20, False, m)))
    return out


def faults() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def timed(call) -> tuple[float, int]:
    f0 = faults()
    t0 = time.perf_counter()
    call()
    return time.perf_counter() - t0, faults() - f0


def measure(way: str, n: int, passes: int) -> dict[str, list[list[float]]]:
    """One way in this process: per call, its (seconds, page faults) over `passes` passes."""
    rows = np.random.default_rng(6).poisson(0.4, (n, 400)).astype(np.float64)
    sequence = calls(rows)
    small = calls(rows[:50])
    for (_, call, numpy_call) in small:  # code loaded, no large buffer seen yet
        call()
        numpy_call()
    out: dict[str, list[list[float]]] = {name: [] for name, _, _ in sequence}
    if way == "lone":
        for name, call, _ in sequence:
            for _ in range(passes):
                out[name].append(list(timed(call)))
        return out
    for _ in range(passes):
        for name, call, numpy_call in sequence:
            if way == "with NumPy":
                numpy_call()
            out[name].append(list(timed(call)))
    return out


WAYS = ("lone", "back to back", "with NumPy")


def in_fresh_process(way: str, quick: bool, passes: int) -> dict[str, list[list[float]]]:
    cmd = [sys.executable, os.path.abspath(__file__), "--_way", way, "--passes", str(passes)]
    if quick:
        cmd.append("--quick")
    proc = subprocess.run(cmd, capture_output=True, text=True, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes: a smoke test")
    parser.add_argument("--rounds", type=int, default=5,
                        help="fresh processes per way, taking turns (default 5)")
    parser.add_argument("--passes", type=int, default=5,
                        help="calls of each kind in a process (default 5)")
    parser.add_argument("--_way", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    n = 2_000 if args.quick else 20_000
    if args._way:
        print(json.dumps(measure(args._way, n, args.passes)))
        return 0

    runs: dict[str, list[dict[str, list[list[float]]]]] = {w: [] for w in WAYS}
    for _ in range(args.rounds):
        for way in WAYS:
            runs[way].append(in_fresh_process(way, args.quick, args.passes))
    names = list(runs["lone"][0])

    def median(way: str, name: str, k: int) -> float:
        return statistics.median(v[k] for run in runs[way] for v in run[name])

    print(f"{n:,} lines x 400 directed values (20 codes); {args.rounds} fresh processes per way, "
          f"{args.passes} calls of each kind in each; medians of ms and page faults per call")
    print(f"{'call':<20}" + "".join(f"{w:>22}" for w in WAYS) + f"{'back to back / lone':>21}"
          + f"{'with NumPy / lone':>19}")
    total = {w: 0.0 for w in WAYS}
    worst = {w: 0.0 for w in WAYS}
    for name in names:
        cells = []
        ms = {}
        for w in WAYS:
            ms[w] = median(w, name, 0)
            total[w] += ms[w]
            cells.append(f"{1e3 * ms[w]:9.2f} ms {median(w, name, 1):6.0f} pf")
        ratios = [ms[w] / ms["lone"] for w in WAYS[1:]]
        for w, r in zip(WAYS[1:], ratios):
            worst[w] = max(worst[w], r)
        print(f"{name:<20}" + "".join(f"{c:>22}" for c in cells)
              + "".join(f"{r:{21 if k == 0 else 19}.2f}" for k, r in enumerate(ratios)))
    print(f"{'all eight':<20}" + "".join(f"{1e3 * total[w]:19.2f} ms" for w in WAYS)
          + f"{total['back to back'] / total['lone']:21.2f}"
          + f"{total['with NumPy'] / total['lone']:19.2f}")
    print(f"worst call against its lone median: back to back {worst['back to back']:.2f}, with "
          f"NumPy in between {worst['with NumPy']:.2f} (goal: at most 1.2)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
