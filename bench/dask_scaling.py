"""Benchmark: unit_networks on Dask clusters of 1, 2, 4 and 7 workers, lines per second per core.

    python bench/dask_scaling.py                  # 2,000,000 lines, 1, 2, 4 and 7 workers
    python bench/dask_scaling.py --workers 1 2    # these cluster sizes only
    python bench/dask_scaling.py --quick          # 100,000 lines, 1 and 2 workers

The data set of bench/cluster.py (12 int8 codes, speakers spanning about eight conversations, a
TimeWindow), written as --files Parquet files (28) grouped by conversation, so that no job
reshuffles. One cluster per size, all started before the clock: a scheduler and the client on
one core, and each worker (one thread, no nanny) pinned to a core of its own, so that neither
the scheduler nor the client takes time from the workers; all of them on the loopback address. Each cluster's frame is made once
(dask.dataframe.read_parquet of the folder: the files' metadata, read by the client); in every
round each cluster runs the job in turn, timed from unit_networks with the cluster's client (the
workers read the files) until the per-unit tables are in the client's hands.

It reports the lines per second per worker core (medians of --repeat rounds) and that figure
against one worker's (goal: 0.8 of linear at least), with its spread over the rounds. The
result of each cluster must equal the sequential run on the same files bit for bit; the exit
status is 1 when it differs.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)

from cluster import ARGS, window, write_data  # noqa: E402


class Cluster:
    """A scheduler on ``home`` and one single-threaded worker process on each of ``cores``."""

    def __init__(self, folder: Path, name: str, home: int, cores: list[int]) -> None:
        self.file = folder / f"{name}.json"
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env = {**os.environ, "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1",
               "OPENBLAS_NUM_THREADS": "1"}
        self.processes = [subprocess.Popen(
            ["taskset", "-c", str(home), sys.executable, "-m", "dask", "scheduler",
             "--scheduler-file", str(self.file), "--host", "127.0.0.1", "--port", "0",
             "--dashboard-address", "127.0.0.1:0"],
            env=env, **quiet)]  # type: ignore[call-overload]
        for _ in range(600):
            if self.file.exists():
                break
            time.sleep(0.05)
        self.processes += [subprocess.Popen(
            ["taskset", "-c", str(core), sys.executable, "-m", "dask", "worker",
             "--scheduler-file", str(self.file), "--nthreads", "1", "--no-nanny",
             "--memory-limit", "0", "--host", "127.0.0.1", "--dashboard-address", "127.0.0.1:0",
             "--name", f"{name}-{core}"],
            env=env, **quiet) for core in cores]  # type: ignore[call-overload]
        from dask.distributed import Client

        self.client = Client(scheduler_file=str(self.file), set_as_default=False)
        self.client.wait_for_workers(len(cores), timeout=120)
        self.workers = len(cores)
        self.frame: Any = None

    def job(self, folder: Path) -> tuple[float, pd.DataFrame]:
        import dask.dataframe as dd

        import liborvek as lv

        if self.frame is None:
            with self.client.as_current():
                self.frame = dd.read_parquet(str(folder))
        started = time.perf_counter()
        nets = lv.unit_networks(self.frame, window=window(), executor=self.client, **ARGS)
        connections = nets.connections
        return time.perf_counter() - started, connections

    def close(self) -> None:
        self.client.close()
        for p in self.processes:
            p.terminate()
        for p in self.processes:
            p.wait()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 7])
    parser.add_argument("--lines", type=int, default=2_000_000)
    parser.add_argument("--conversations", type=int, default=280)
    parser.add_argument("--files", type=int, default=28)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="100,000 lines, 1 and 2 workers")
    args = parser.parse_args(argv)
    sizes = [1, 2] if args.quick else args.workers
    lines = 100_000 if args.quick else args.lines
    repeat = 2 if args.quick else args.repeat
    cores = sorted(os.sched_getaffinity(0))
    if 1 + sum(sizes) > len(cores):
        parser.error(f"{1 + sum(sizes)} cores needed (a scheduler's and one per worker), "
                     f"{len(cores)} available")
    home, rest = cores[0], cores[1:]
    os.sched_setaffinity(0, {home})  # the client beside the schedulers
    import liborvek as lv

    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        grouped, _, size = write_data(folder, lines, args.conversations, args.files)
        files = sorted(str(p) for p in grouped.glob("*.parquet"))
        data = pd.concat([pd.read_parquet(f) for f in files], ignore_index=True)
        expected = lv.unit_networks(data, window=window(), **ARGS).connections
        del data
        print(f"{len(cores)} cores available ({os.cpu_count()} on the machine); {lines:,} lines "
              f"in {args.files} files ({size / 1e6:.0f} MB in memory); scheduler and client on "
              f"core {home}, one core per worker; medians of {repeat} rounds")
        clusters, offset = [], 0
        try:
            for k in sizes:
                clusters.append(Cluster(folder, f"c{k}", home, rest[offset:offset + k]))
                offset += k
            identical = True
            times: dict[int, list[float]] = {k: [] for k in sizes}
            for c in clusters:  # warm-up, and the results compared
                _, got = c.job(grouped)
                identical &= got.to_numpy().tobytes() == expected.to_numpy().tobytes()
            for _ in range(repeat):
                for c in clusters:
                    times[c.workers].append(c.job(grouped)[0])
        finally:
            for c in clusters:
                c.close()
    base = lines / statistics.median(times[sizes[0]]) / sizes[0]
    print("workers  seconds  lines/s per core  of linear  spread")
    for k in sizes:
        per_core = [lines / t / k for t in times[k]]
        median = lines / statistics.median(times[k]) / k
        print(f"{k:7d}  {statistics.median(times[k]):7.3f}  {median:16,.0f}  "
              f"{median / base:9.2f}  {min(per_core) / base:.2f}-{max(per_core) / base:.2f}")
    print("results:", "identical" if identical else "DIFFER")
    return 0 if identical else 1


if __name__ == "__main__":
    sys.exit(main())
