"""Benchmark: the memory of unit_networks on a table of many (unit, conversation) pairs.

    python bench/memory.py                     # 2,000,000 lines in 200 conversations
    python bench/memory.py --large             # and 10,000,000 lines in 1,000 conversations
    python bench/memory.py --quick             # 200,000 lines: a smoke test of the harness

The table: a TimeWindow("t", 4.0), 30 codes (int8, 15% set), 5,000 units whose lines fall in
every conversation (two lines each in every conversation of 10,000 lines), rising times. Every
unit's network is then the fold of every conversation's sums: 1,000,000 pairs at 2M lines,
5,000,000 at 10M.

Each run is a fresh process, sequential (executor=None) and on threads (executor="threads",
one per core this process may use), taking turns. It reports the growth of the peak resident
set during unit_networks (native and Python memory alike) against the memory of the columns the
job uses, as the caller's frame holds them, plus the result's tables (goal: 3x at most), and
the job's time. A run whose resident set passes --limit GB (8) stops itself.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys

import numpy as np
import pandas as pd

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)

CODES = [f"c{j:02d}" for j in range(30)]
N_UNITS = 5_000


def many_pairs_table(n_lines: int, n_conversations: int, seed: int = 1) -> pd.DataFrame:
    """Conversations of equal length in which every unit has the same number of lines, dealt in
    random order; times 0, 1, 2, ... in each conversation."""
    rng = np.random.default_rng(seed)
    per = n_lines // n_conversations
    unit = np.concatenate([rng.permutation(np.arange(per) % N_UNITS)
                           for _ in range(n_conversations)])
    data = pd.DataFrame({"conversation": np.repeat(np.arange(n_conversations), per),
                         "unit": unit, "t": np.tile(np.arange(per, dtype=np.float64),
                                                    n_conversations)})
    codes = rng.random((len(data), len(CODES)), dtype=np.float32) < 0.15
    return pd.concat([data, pd.DataFrame(codes.astype(np.int8), columns=CODES)], axis=1)


WORKER = """
import os, sys, threading, time
sys.path.insert(0, {bench!r})
import memory as m
import liborvek as lv
data = m.many_pairs_table({n}, {conversations})
columns = int(data.memory_usage(index=False, deep=True).sum())

def status(field):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith(field + ":"))

def watch():  # the machine is shared: a run that grows too far stops itself
    while True:
        if status("VmRSS") > {limit} * 2**30:
            print("limit", flush=True)
            os._exit(3)
        time.sleep(0.02)
threading.Thread(target=watch, daemon=True).start()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak from now on
before = status("VmRSS")
start = time.perf_counter()
nets = lv.unit_networks(data, codes=m.CODES, units="unit", conversations="conversation",
                        window=lv.TimeWindow("t", 4.0), executor={executor!r}, progress=False)
seconds = time.perf_counter() - start
result = sum(getattr(nets, t).to_numpy().nbytes
             for t in ("connections", "self_connections", "misses", "self_misses"))
print(columns, result, status("VmHWM") - before, seconds, flush=True)
"""


def run(n_lines: int, n_conversations: int, executor: str | None, limit: float
        ) -> tuple[int, int, int, float] | None:
    code = WORKER.format(bench=BENCH, n=n_lines, conversations=n_conversations,
                         executor=executor, limit=limit)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if out.returncode == 3:
        return None
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    columns, result, growth, seconds = out.stdout.split()
    return int(columns), int(result), int(growth), float(seconds)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--large", action="store_true", help="also 10,000,000 lines")
    parser.add_argument("--quick", action="store_true", help="200,000 lines only")
    parser.add_argument("--repeat", type=int, default=2, help="runs of each way (default 2)")
    parser.add_argument("--limit", type=float, default=8.0, help="GB of resident set at which a "
                        "run stops itself (default 8)")
    args = parser.parse_args(argv)
    sizes = ([(200_000, 20)] if args.quick else
             [(2_000_000, 200)] + ([(10_000_000, 1_000)] if args.large else []))
    cores = len(os.sched_getaffinity(0))
    print(f"{cores} cores available ({os.cpu_count()} on the machine); peak resident set growth "
          f"in a fresh process per run; best of {args.repeat}")
    print("lines  conversations  executor  columns MB  result MB  growth MB  growth/(columns+"
          "result)  seconds")
    worst = 0.0
    for n_lines, n_conversations in sizes:
        for executor in (None, "threads"):
            runs = [run(n_lines, n_conversations, executor, args.limit)
                    for _ in range(args.repeat)]
            done = [r for r in runs if r is not None]
            if not done:
                print(f"{n_lines:,}  {n_conversations}  {executor}  stopped at {args.limit} GB")
                worst = float("inf")
                continue
            columns, result, growth, seconds = min(done, key=lambda r: r[2])
            ratio = growth / (columns + result)
            worst = max(worst, ratio)
            print(f"{n_lines:,}  {n_conversations}  {executor}  {columns / 1e6:.0f}  "
                  f"{result / 1e6:.0f}  {growth / 1e6:.0f}  {ratio:.2f}x  "
                  f"{min(r[3] for r in done):.2f}", flush=True)
    print(f"worst: {worst:.2f}x (goal 3x at most)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
