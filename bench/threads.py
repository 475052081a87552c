"""Benchmark: the same batch of `_liborvek` calls one after another, on a pool of threads and on
a pool of processes, side by side.

    python bench/threads.py                 # every batch
    python bench/threads.py --quick         # small sizes: a smoke test of the harness
    python bench/threads.py --only tensor   # batches whose name starts with "tensor"

The calls that compute without the interpreter lock can run in parallel on threads. How much
that can gain is set by the machine: the process pool, which shares nothing, measures it in the
same run. On a machine with real cores both speed-ups approach the number of cores; the small
shared virtual machines this project is developed on give two processes only 0.7-1.7x of one
(memory-bound calls least), so the figure to read is the thread speed-up as a share of the
process speed-up (target: 80 % or more).

Every batch is a list of independent calls built from fixed seeds. Each way runs the whole batch
--repeat times, interleaved with the other ways, and the medians are compared. Every way's
results are reduced to a digest per call (SHA-256 of the result arrays) and must be identical to
the sequential ones; the exit status is 1 when any differs.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import statistics
import sys
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np

import _liborvek as lo


def code_matrix(rng, n, p, ones=0.15):
    return (rng.random((n, p)) < ones).astype(np.float64)


@dataclass
class Batch:
    name: str
    build: Callable[[bool], Any]          # quick -> shared, read-only state
    calls: Callable[[Any], int]           # state -> number of calls in the batch
    call: Callable[[Any, int], Any]       # (state, k) -> result of call k


def stanza_batch():
    def build(quick):
        rng = np.random.default_rng(1)
        n = 5_000 if quick else 60_000
        return [code_matrix(rng, n, 12) for _ in range(8)]

    return Batch("stanza ordered w4 (8 calls)", build, len,
                 lambda codes, k: lo.accumulate_stanza(codes[k], 4, 0, True, True))


def tensor_context(quick):
    rng = np.random.default_rng(2)
    n = 20_000 if quick else 200_000
    codes = code_matrix(rng, n, 12)
    lookup = np.column_stack([rng.integers(0, 3, n), rng.integers(0, 4, n)]).astype(np.int32)
    times = np.sort(rng.integers(0, n // 2, n)).astype(np.float64)
    tensor = np.concatenate([rng.choice([0.5, 1.0, 1.5, 2.0], 12),
                             rng.integers(3, 11, 12).astype(np.float64)])
    # Units of 20 lines spread over the context, as speakers are.
    units = [np.sort(rng.choice(n, 20, replace=False)).tolist() for _ in range(200)]
    return codes, lookup, times, tensor, units


def tensor_batch():
    def call(state, k):
        codes, lookup, times, tensor, units = state
        return lo.apply_tensor_unit(tensor, [3, 4, 2], [], [1], [], lookup, units[k], codes,
                                    times, True, True)

    return Batch("tensor units, 200k-line context (200 calls)", tensor_context,
                 lambda s: len(s[4]), call)


def pipeline_batch():
    def call(state, k):
        codes, lookup, times, tensor, units = state
        return lo.accumulate_unit_networks(tensor, [3, 4, 2], [], [1], [], lookup, units[k],
                                           codes, times, False, "sqrt")

    return Batch("pipeline, 200k-line context (200 calls)", tensor_context,
                 lambda s: len(s[4]), call)


def finalisation_batch():
    def build(quick):
        rng = np.random.default_rng(6)
        n = 2_000 if quick else 20_000
        return [rng.poisson(0.4, (n, 400)).astype(np.float64) for _ in range(8)]

    def call(blocks, k):
        rows = blocks[k // 2]
        if k % 2 == 0:
            return lo.finalize_row_connections(rows, 20, False, "sqrt")
        return lo.aggregate_row_connections(rows, 20, False, "log1p")

    return Batch("finalisation (16 calls)", build, lambda b: 2 * len(b), call)


BATCHES = [stanza_batch(), tensor_batch(), pipeline_batch(), finalisation_batch()]


def digest(result) -> str:
    h = hashlib.sha256()
    items = result.items() if isinstance(result, dict) else [("", result)]
    for key, value in items:
        h.update(key.encode())
        h.update(np.ascontiguousarray(value).tobytes())
    return h.hexdigest()


# The state of the batch a worker process serves, built once per process by its initializer.
_worker: dict = {}


def _init_worker(index: int, quick: bool) -> None:
    batch = BATCHES[index]
    _worker["batch"], _worker["state"] = batch, batch.build(quick)


def _worker_call(k: int) -> None:
    _worker["batch"].call(_worker["state"], k)


def _worker_digest(k: int) -> str:
    return digest(_worker["batch"].call(_worker["state"], k))


def run_batch(index: int, quick: bool, repeat: int, workers: int) -> dict:
    batch = BATCHES[index]
    state = batch.build(quick)
    ks = list(range(batch.calls(state)))

    # The timed runs only make the calls (a process returns nothing, so no result is copied
    # back); the digests come from one more run of each way.
    def one(k, check):
        result = batch.call(state, k)
        return digest(result) if check else None  # unchecked results are dropped at once

    def sequential(check=False):
        return [one(k, check) for k in ks]

    with ThreadPoolExecutor(workers) as threads, ProcessPoolExecutor(
            workers, initializer=_init_worker, initargs=(index, quick)) as processes:
        def on_threads(check=False):
            return list(threads.map(lambda k: one(k, check), ks))

        def on_processes(check=False):
            return list(processes.map(_worker_digest if check else _worker_call, ks))

        ways = {"sequential": sequential, "threads": on_threads, "processes": on_processes}
        results = {name: way(check=True) for name, way in ways.items()}  # also the warm-up
        times: dict[str, list[float]] = {name: [] for name in ways}
        for _ in range(repeat):
            for name, way in ways.items():
                began = time.perf_counter()
                way()
                times[name].append(time.perf_counter() - began)

    median = {name: statistics.median(t) for name, t in times.items()}
    threads_gain = median["sequential"] / median["threads"]
    processes_gain = median["sequential"] / median["processes"]
    return {
        "name": batch.name,
        "ms": {name: 1e3 * t for name, t in median.items()},
        "threads": threads_gain,
        "processes": processes_gain,
        "share": threads_gain / processes_gain,
        "match": results["threads"] == results["sequential"] == results["processes"],
    }


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, for a smoke test")
    parser.add_argument("--only", action="append", metavar="NAME",
                        help="only the batches whose name starts with NAME (repeatable)")
    parser.add_argument("--repeat", type=int, default=5,
                        help="timed runs of each way (default 5)")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                        help="threads and processes in the pools (default: os.cpu_count())")
    args = parser.parse_args(argv)

    chosen = [k for k, b in enumerate(BATCHES)
              if not args.only or any(b.name.startswith(o) for o in args.only)]
    print(f"{args.workers} threads / processes; medians of {args.repeat} runs; "
          f"Python {sys.version.split()[0]}, NumPy {np.__version__}")
    header = ("batch", "sequential ms", "threads ms", "processes ms", "threads x",
              "processes x", "threads/processes", "results")
    rows = []
    failed = False
    for k in chosen:
        r = run_batch(k, args.quick, args.repeat, args.workers)
        failed |= not r["match"]
        rows.append((r["name"], f"{r['ms']['sequential']:.0f}", f"{r['ms']['threads']:.0f}",
                     f"{r['ms']['processes']:.0f}", f"{r['threads']:.2f}",
                     f"{r['processes']:.2f}", f"{100 * r['share']:.0f} %",
                     "identical" if r["match"] else "DIFFER"))
    widths = [max(len(str(row[c])) for row in [header] + rows) for c in range(len(header))]
    for row in [header] + rows:
        print("  ".join(str(cell).ljust(w) for cell, w in zip(row, widths)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
