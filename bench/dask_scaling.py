"""Benchmark: unit_networks on Dask clusters of 1, 2, 4 and 7 workers, lines per second per core.

    python bench/dask_scaling.py                  # 2,000,000 lines, 1, 2, 4 and 7 workers
    python bench/dask_scaling.py --workers 1 2    # these cluster sizes only
    python bench/dask_scaling.py --cores 7-14     # the scheduler on 7, workers on 8, 9, ...
    python bench/dask_scaling.py --quick          # 100,000 lines, 1 and 2 workers

The data set of bench/cluster.py (12 int8 codes, speakers spanning about eight conversations, a
TimeWindow), written as --files Parquet files (28) grouped by conversation, so that no job
reshuffles. One cluster per size, all started before the clock: a scheduler and the client on
the first of the cores (--cores, else those this process may use), and each worker (one
thread, no nanny) pinned to one of the next cores, so that neither the scheduler nor the
client takes time from the workers; all of them on the loopback address, dashboards off. The
clusters share the worker cores (the cluster of k workers uses the first k): they take turns,
and an idle worker costs nothing but its heartbeat. Each cluster's frame is made once
(dask.dataframe.read_parquet of the folder: the files' metadata, read by the client); in every
round each cluster runs the job in turn, timed from unit_networks with the cluster's client (the
workers read the files) until the per-unit tables are in the client's hands.

Nothing waits without end: a cluster that does not start in --start-timeout seconds, or a job
that does not finish in --timeout, stops the benchmark (exit status 2) with what its processes
said (their logs are kept in the temporary folder until then) and which of them have exited.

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
import threading
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)

from cluster import ARGS, window, write_data  # noqa: E402


class Stop(Exception):
    """The benchmark cannot go on: a cluster did not start, or a job did not finish."""


class TimedOut(Stop):
    """A call did not return in its time."""


def cores_of(text: str) -> list[int]:
    """Cores written as taskset does: ``7-14`` or ``7,8,10-12``."""
    cores: list[int] = []
    for piece in text.split(","):
        first, _, last = piece.partition("-")
        cores += range(int(first), int(last or first) + 1)
    return cores


def within(seconds: float, what: str, call: Callable[[], Any],
           watch: Callable[[], None] = lambda: None) -> Any:
    """``call()``, or Stop when it has not returned in ``seconds`` (it is left running in a
    thread of its own, which the benchmark's exit ends); ``watch()`` is called every half
    second meanwhile, to stop sooner."""
    outcome: dict[str, Any] = {}

    def run() -> None:
        try:
            outcome["value"] = call()
        except BaseException as error:  # handed to the caller, whatever it is
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    deadline = time.monotonic() + seconds
    while thread.is_alive() and time.monotonic() < deadline:
        thread.join(min(0.5, max(0.0, deadline - time.monotonic())))
        if thread.is_alive():
            watch()
    if thread.is_alive():
        raise TimedOut(f"{what} did not finish in {seconds:g} s")
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


class Cluster:
    """A scheduler on ``home`` and one single-threaded worker process on each of ``cores``,
    each writing its log into ``folder``."""

    def __init__(self, folder: Path, name: str, home: int, cores: list[int],
                 timeout: float) -> None:
        self.name, self.file, self.workers = name, folder / f"{name}.json", len(cores)
        self.frame: Any = None
        self.client: Any = None
        env = {**os.environ, "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1",
               "OPENBLAS_NUM_THREADS": "1"}
        self.processes: list[tuple[str, subprocess.Popen[bytes], Path]] = []

        def start(what: str, core: int, command: list[str]) -> None:
            log = folder / f"{name}-{what}.log"
            with open(log, "wb") as f:
                process = subprocess.Popen(["taskset", "-c", str(core), sys.executable, "-m",
                                            "dask", *command], env=env, stdout=f, stderr=f)
            self.processes.append((f"{what} on core {core}", process, log))

        start("scheduler", home, ["scheduler", "--scheduler-file", str(self.file), "--host",
                                  "127.0.0.1", "--port", "0", "--no-dashboard"])
        deadline = time.monotonic() + timeout
        while not self.file.exists():
            self.check(f"cluster {name}: the scheduler")
            if time.monotonic() > deadline:
                raise Stop(f"cluster {name}: the scheduler wrote no address in {timeout:.0f} s"
                           + self.logs())
            time.sleep(0.05)
        for core in cores:
            start(f"worker-{core}", core,
                  ["worker", "--scheduler-file", str(self.file), "--nthreads", "1",
                   "--no-nanny", "--memory-limit", "0", "--host", "127.0.0.1",
                   "--no-dashboard", "--name", f"{name}-{core}"])
        from dask.distributed import Client

        self.client = Client(scheduler_file=str(self.file), set_as_default=False,
                             timeout=f"{timeout:.0f}s")
        try:
            self.client.wait_for_workers(len(cores), timeout=max(1.0, deadline - time.monotonic()))
        except TimeoutError:
            self.check(f"cluster {name}")
            raise Stop(f"cluster {name}: {len(self.client.scheduler_info()['workers'])} of "
                       f"{len(cores)} workers joined in {timeout:.0f} s" + self.logs()) from None

    def check(self, what: str) -> None:
        """Stop when a process of the cluster has exited."""
        ended = [(label, process.returncode) for label, process, _ in self.processes
                 if process.poll() is not None]
        if ended:
            said = ", ".join(f"{label} (exit status {code}"
                             + (", killed by signal 9: the out-of-memory killer, or a kill -9"
                                if code == -9 else "") + ")" for label, code in ended)
            raise Stop(f"{what}: {said} ended" + self.logs())

    def logs(self, lines: int = 8) -> str:
        text = ""
        for label, _, log in self.processes:
            tail = log.read_text(errors="replace").splitlines()[-lines:] if log.exists() else []
            text += f"\n--- {label}, the end of its log:\n" + "\n".join(tail)
        return text

    def job(self, folder: Path, timeout: float) -> tuple[float, pd.DataFrame]:
        import dask.dataframe as dd

        import liborvek as lv

        if self.frame is None:
            with self.client.as_current():
                self.frame = dd.read_parquet(str(folder))

        def run() -> tuple[float, pd.DataFrame]:
            started = time.perf_counter()
            nets = lv.unit_networks(self.frame, window=window(), executor=self.client, **ARGS)
            connections = nets.connections
            return time.perf_counter() - started, connections

        what = f"the job on {self.workers} worker(s)"
        try:
            result: tuple[float, pd.DataFrame] = within(timeout, what, run,
                                                        lambda: self.check(what))
        except TimedOut as stop:  # with every process running, unless one ended just now
            self.check(str(stop))
            info = self.client.scheduler_info(n_workers=-1)
            raise Stop(f"{stop}; the scheduler sees {len(info['workers'])} of {self.workers} "
                       "workers, every process still runs" + self.logs()) from None
        # A worker lost during the job leaves a result computed by fewer: not a figure of k.
        self.check(what)
        return result

    def close(self) -> None:
        if self.client is not None:
            try:
                within(30, f"closing cluster {self.name}'s client", self.client.close)
            except TimedOut:
                pass  # the processes are ended below all the same
        for _, p, _ in self.processes:
            p.terminate()
        for _, p, _ in self.processes:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 7])
    parser.add_argument("--cores", type=cores_of, default=None,
                        help="the scheduler's core, then the workers' (as taskset writes "
                             "them: 7-14); default: the cores this process may use")
    parser.add_argument("--lines", type=int, default=2_000_000)
    parser.add_argument("--conversations", type=int, default=280)
    parser.add_argument("--files", type=int, default=28)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--timeout", type=float, default=120.0,
                        help="seconds a job may take before the benchmark stops (default 120)")
    parser.add_argument("--start-timeout", type=float, default=120.0,
                        help="seconds a cluster may take to start (default 120)")
    parser.add_argument("--quick", action="store_true", help="100,000 lines, 1 and 2 workers")
    args = parser.parse_args(argv)
    sizes = [1, 2] if args.quick else args.workers
    lines = 100_000 if args.quick else args.lines
    repeat = 2 if args.quick else args.repeat
    cores = args.cores if args.cores is not None else sorted(os.sched_getaffinity(0))
    if 1 + max(sizes) > len(cores):
        parser.error(f"{1 + max(sizes)} cores needed (a scheduler's and one per worker), "
                     f"{len(cores)} given")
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
        print(f"{os.cpu_count()} cores on the machine; {lines:,} lines in {args.files} files "
              f"({size / 1e6:.0f} MB in memory); scheduler and client on core {home}, workers "
              f"on cores {rest[0]}-{rest[max(sizes) - 1]}, one each; medians of {repeat} "
              "rounds", flush=True)
        clusters: list[Cluster] = []
        try:
            for k in sizes:
                clusters.append(Cluster(folder, f"c{k}", home, rest[:k], args.start_timeout))
            identical = True
            times: dict[int, list[float]] = {k: [] for k in sizes}
            for c in clusters:  # warm-up, and the results compared
                _, got = c.job(grouped, args.timeout)
                identical &= got.to_numpy().tobytes() == expected.to_numpy().tobytes()
            for _ in range(repeat):
                for c in clusters:
                    times[c.workers].append(c.job(grouped, args.timeout)[0])
        except Stop as stop:
            print(f"stopped: {stop}", file=sys.stderr, flush=True)
            return 2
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
