"""Benchmark: unit_networks on k threads against k pinned processes, each given 1/k of the
conversations (what the machine gives k workers that share nothing).

    python bench/scaling.py                       # k = 1, 2 and every k up to min(7, cores)
    python bench/scaling.py --k 1 2 4             # these k only
    python bench/scaling.py --shape spanning      # one table shape
    python bench/scaling.py --quick               # 40,000 lines: a smoke test of the harness

Two tables of --lines lines (2,000,000) in --conversations conversations (140, so that every
k up to 7 shares them out almost evenly), 12 codes (int8, 15% set), a FactorWindow with two
factors (one read from the response line), the workloads of bench/package.py (make_table and
spanning_table, its codes as int8):

    nested     units of about 20 lines, each in one conversation (speakers of a meeting)
    spanning   10,000 units whose lines are dealt over every conversation (students of a
               course), so that each unit's network is the fold of many conversations

For each k, on the first k cores this process may use, taking turns in every round:

    sequential   unit_networks(executor=None) on one of the cores
    threads      unit_networks(executor="threads") with the process pinned to the k cores
                 (so that it starts k threads)
    processes    k processes, each pinned to one of the cores and holding its share of the
                 conversations, run unit_networks(executor=None) at the same moment; the
                 job's time is the slowest one's

The gain of a way is the sequential time over its time (medians of --repeat rounds), and the
figure to read is the threads' gain over the processes' gain (goal: 0.8 for nested units, 0.7
for spanning units), with its spread over the rounds. The serial fraction is the share of the
sequential time spent outside the job's tasks (the engine's chunks and the code counts), which
by Amdahl's law bounds what any number of threads can gain (goal: 5 % at most); the last
column leaves out, besides, the pieces of the table that the checks work on side by side on the
threads (the code lines copied, the factor levels found).

The threads' results must equal the sequential ones bit for bit; the exit status is 1 when
they differ. The machine may be shared: each figure is a median, and the spread says how much
the rounds agreed.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from typing import Any

import numpy as np
import pandas as pd

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)

import liborvek as lv  # noqa: E402
import liborvek.compute.checks as checks  # noqa: E402
import liborvek.compute.work as work  # noqa: E402
from package import ARGS, CODES, make_table, spanning_args, spanning_table  # noqa: E402

SHAPES = ("nested", "spanning")


def workload(shape: str, n_lines: int, n_conversations: int) -> tuple[pd.DataFrame, dict[str, Any], str]:
    """The table, the arguments of unit_networks, and its conversation column."""
    if shape == "nested":
        return make_table(n_lines, n_conversations, 20), dict(ARGS), "conversation"
    data = spanning_table(n_lines, n_conversations)
    return data.astype({c: np.int8 for c in CODES}), spanning_args("binary"), "session"


def share(data: pd.DataFrame, column: str, parts: int, part: int) -> pd.DataFrame:
    """Part ``part`` of ``parts`` of the conversations (conversation number modulo parts)."""
    return data[data[column].to_numpy() % parts == part]


WORKER = """
import os, sys, time
sys.path.insert(0, {bench!r})
os.sched_setaffinity(0, {{{core}}})
import scaling as s
import liborvek as lv
data, args, column = s.workload({shape!r}, {n}, {conversations})
data = s.share(data, column, {parts}, {part})
lv.unit_networks(data, **args)  # warm-up
print("ready", flush=True)
for line in sys.stdin:
    start = time.perf_counter()
    lv.unit_networks(data, **args)
    print(time.perf_counter() - start, flush=True)
"""


class Processes:
    """k processes, each pinned to one core and holding its share of the conversations, that
    run the job together on request."""

    def __init__(self, shape: str, n_lines: int, n_conversations: int, cores: list[int]) -> None:
        self.workers = [subprocess.Popen(
            [sys.executable, "-c", WORKER.format(bench=BENCH, core=core, shape=shape, n=n_lines,
                                                 conversations=n_conversations,
                                                 parts=len(cores), part=k)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            for k, core in enumerate(cores)]
        for w in self.workers:
            assert w.stdout is not None and w.stdout.readline().strip() == "ready"

    def run(self) -> float:
        for w in self.workers:
            assert w.stdin is not None
            w.stdin.write("go\n")
            w.stdin.flush()
        return max(float(w.stdout.readline()) for w in self.workers)  # type: ignore[union-attr]

    def close(self) -> None:
        for w in self.workers:
            assert w.stdin is not None
            w.stdin.close()
            w.wait()


class TaskClock:
    """Time spent inside the job's tasks (the engine's chunks, with their code counts), and
    inside the pieces of the table the checks work on side by side, from the calling thread: on
    one thread, the rest of the job's time is its serial part."""

    def __init__(self) -> None:
        self.tasks = self.pieces = 0.0
        self._run, self._pieces, self._side = work.Work.run, checks.pieces, checks.side_by_side

        def run(this: Any, task: Any) -> Any:
            start = time.perf_counter()
            try:
                return self._run(this, task)
            finally:
                self.tasks += time.perf_counter() - start

        def timed(call: Callable[..., Any]) -> Callable[..., Any]:
            def timing(*args: Any, **kwargs: Any) -> Any:
                start = time.perf_counter()
                try:
                    return call(*args, **kwargs)
                finally:
                    self.pieces += time.perf_counter() - start
            return timing
        work.Work.run = run  # type: ignore[method-assign]
        checks.pieces, checks.side_by_side = timed(self._pieces), timed(self._side)

    def close(self) -> None:
        work.Work.run = self._run  # type: ignore[method-assign]
        checks.pieces, checks.side_by_side = self._pieces, self._side


def pinned(cores: list[int], call: Callable[[], Any]) -> float:
    """The time of ``call`` with this process pinned to ``cores`` (threads it starts inherit
    them)."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, set(cores))
    try:
        start = time.perf_counter()
        call()
        return time.perf_counter() - start
    finally:
        os.sched_setaffinity(0, before)


def same(a: lv.Networks, b: lv.Networks) -> bool:
    return all(np.asarray(getattr(a, name)).tobytes() == np.asarray(getattr(b, name)).tobytes()
               for name in ("connections", "self_connections", "misses", "self_misses",
                            "code_counts", "n_lines"))


def measure(shape: str, n_lines: int, n_conversations: int, ks: list[int], repeat: int,
            cores: list[int]) -> tuple[list[tuple[Any, ...]], bool]:
    data, args, _ = workload(shape, n_lines, n_conversations)
    args = {**args, "progress": False}
    sequential = lv.unit_networks(data, **args)
    rows, identical = [], True
    for k in ks:
        mine = cores[:k]
        threads = lv.unit_networks(data, **{**args, "executor": "threads"})
        identical &= same(sequential, threads)
        processes = Processes(shape, n_lines, n_conversations, mine)
        times: dict[str, list[float]] = {"sequential": [], "threads": [], "processes": []}
        serial: list[float] = []
        unshared: list[float] = []
        try:
            for _ in range(repeat):
                clock = TaskClock()
                try:
                    times["sequential"].append(pinned(mine[:1], lambda: lv.unit_networks(
                        data, **args)))
                finally:
                    clock.close()
                serial.append(1 - clock.tasks / times["sequential"][-1])
                unshared.append(1 - (clock.tasks + clock.pieces) / times["sequential"][-1])
                times["threads"].append(pinned(mine, lambda: lv.unit_networks(
                    data, **{**args, "executor": "threads"})))
                times["processes"].append(processes.run())
        finally:
            processes.close()
        median = {way: statistics.median(t) for way, t in times.items()}
        gain_t = median["sequential"] / median["threads"]
        gain_p = median["sequential"] / median["processes"]
        per_round = [p / t for p, t in zip(times["processes"], times["threads"])]
        rows.append((shape, k, f"{median['sequential']:.3f}", f"{median['threads']:.3f}",
                     f"{median['processes']:.3f}", f"{gain_t:.2f}", f"{gain_p:.2f}",
                     f"{gain_t / gain_p:.2f}", f"{min(per_round):.2f}-{max(per_round):.2f}",
                     f"{100 * statistics.median(serial):.1f} %",
                     f"{100 * statistics.median(unshared):.1f} %"))
        print("  ".join(str(c) for c in rows[-1]), flush=True)
    return rows, identical


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--k", type=int, nargs="+", help="numbers of workers (default: 1, 2 "
                        "and every k up to min(7, cores))")
    parser.add_argument("--shape", choices=SHAPES, action="append", help="table shape "
                        "(repeatable; default both)")
    parser.add_argument("--lines", type=int, default=2_000_000)
    parser.add_argument("--conversations", type=int, default=140)
    parser.add_argument("--repeat", type=int, default=5, help="rounds (default 5)")
    parser.add_argument("--quick", action="store_true", help="40,000 lines, 2 rounds")
    args = parser.parse_args(argv)
    cores = sorted(os.sched_getaffinity(0))
    ks = args.k or list(range(1, min(7, len(cores)) + 1))
    if max(ks) > len(cores):
        parser.error(f"k = {max(ks)}, but this process may run on {len(cores)} cores")
    lines, repeat = (40_000, 2) if args.quick else (args.lines, args.repeat)
    print(f"{len(cores)} cores available ({os.cpu_count()} on the machine); {lines:,} lines in "
          f"{args.conversations} conversations; medians of {repeat} rounds; Python "
          f"{sys.version.split()[0]}, NumPy {np.__version__}, pandas {pd.__version__}")
    header = ("table", "k", "sequential s", "threads s", "processes s", "threads x",
              "processes x", "threads/processes", "spread", "serial fraction",
              "of it not in pieces")
    print("  ".join(header))
    identical = True
    for shape in args.shape or SHAPES:
        _, same_bits = measure(shape, lines, args.conversations, ks, repeat, cores)
        identical &= same_bits
    print("threads and sequential results:", "identical" if identical else "DIFFER")
    return 0 if identical else 1


if __name__ == "__main__":
    sys.exit(main())
