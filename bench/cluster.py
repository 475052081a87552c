"""Benchmark: unit_networks on a Dask cluster against the sequential run and plain processes.

    python bench/cluster.py               # 10,000,000 lines (about ten minutes on two cores)
    python bench/cluster.py --quick       # 200,000 lines, a smoke test of the harness

It writes a Parquet data set into a temporary folder: ``--conversations`` conversations of
equal length, 12 codes (int8, 15% set), speakers drawn from a pool of about one per
conversation (so units span about eight conversations each), rising times without ties, and a
TimeWindow. Twice: files grouped by conversation (``--files`` of them), and the same lines
dealt at random over as many files (every conversation spread over all of them). Then, each
job timed from reading the files to the per-unit tables in the client's hands:

    sequential     pandas.read_parquet of the folder, then unit_networks (executor None), in
                   a process of its own
    halves         the same on each half of the files (whole conversations), one process
                   after the other: a job's time is the sum
    2 processes    the two halves side by side; a job's time is the slower one's
    dask 1x1       a LocalCluster of 1 worker x 1 thread reading the files itself
                   (dask.dataframe.read_parquet), unit_networks(executor=client)
    dask 2x1       the same with 2 workers x 1 thread
    dask shuffle   2 workers x 1 thread on the files that are not grouped by conversation:
                   the job reshuffles them first
    dask out=      2 workers x 1 thread, every table written by the workers with out=

The lines' own table (line_connections) stays where it was computed in every job (lazy in the
sequential run, on the workers for Dask); out= writes it too. The clusters are started before
the clock starts; a cluster's start-up is reported apart. The client memory is measured in the
client process of the ``dask out=`` job, which connects to a cluster started by another process:
the growth of its peak resident set during the job, against the in-memory size of the data as
pandas holds it. The benchmark checks that the Dask result equals the sequential one bit for
bit, and exits with status 1 when anything differs. Run it on an otherwise idle machine.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

CODES = [f"c{k:02d}" for k in range(12)]
WINDOW_LENGTH = 30.0


def write_data(folder: Path, n_lines: int, n_conversations: int, n_files: int, seed: int = 5
               ) -> tuple[Path, Path, int]:
    """The data set twice: grouped by conversation, and dealt at random over the files.
    Returns both folders and the in-memory size of the data in bytes."""
    rng = np.random.default_rng(seed)
    per = n_lines // n_conversations
    grouped, spread = folder / "grouped", folder / "spread"
    grouped.mkdir()
    spread.mkdir()
    size = 0
    bounds = np.linspace(0, n_conversations, n_files + 1).astype(int)
    pieces = []
    for k in range(n_files):
        conversations = np.arange(bounds[k], bounds[k + 1])
        n = len(conversations) * per
        # About eight speakers per conversation, from a pool of about one per conversation.
        local = rng.integers(0, 8, n)
        offset = np.repeat(rng.integers(0, n_conversations, len(conversations)), per)
        times = np.cumsum(rng.integers(1, 20, (len(conversations), per)), axis=1).ravel()
        data = pd.DataFrame({
            "conversation": np.repeat(conversations, per).astype(np.int32),
            "speaker": ((offset + local) % n_conversations).astype(np.int32),
            "time": times.astype(np.float64),
        })
        codes = (rng.random((n, len(CODES))) < 0.15).astype(np.int8)
        data = pd.concat([data, pd.DataFrame(codes, columns=CODES)], axis=1)
        data.to_parquet(grouped / f"part{k:04d}.parquet", index=False)
        size += int(data.memory_usage(deep=True).sum())
        pieces.append(data)
    every = pd.concat(pieces, ignore_index=True)
    del pieces
    deal = rng.integers(0, n_files, len(every))
    for k in range(n_files):
        every[deal == k].to_parquet(spread / f"part{k:04d}.parquet", index=False)
    return grouped, spread, size


ARGS: dict[str, Any] = dict(codes=CODES, units="speaker", conversations="conversation",
                            progress=False)


def window() -> Any:
    import liborvek as lv
    return lv.TimeWindow("time", WINDOW_LENGTH)


# ---------------------------------------------------------------------------------------------
# Jobs, each run in a process of its own (python bench/cluster.py --job NAME ...)
# ---------------------------------------------------------------------------------------------


def peak_rss_reset() -> None:
    """Resets the process's peak resident set (Linux), so that VmHWM tells the job's peak."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def rss(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def job_sequential(files: list[str], result: str | None) -> dict[str, Any]:
    import liborvek as lv

    started = time.perf_counter()
    data = pd.concat([pd.read_parquet(f) for f in files], ignore_index=True)
    nets = lv.unit_networks(data, window=window(), **ARGS)
    seconds = time.perf_counter() - started
    if result:
        nets.connections.to_parquet(result)
    return {"seconds": seconds, "lines": len(data)}


def job_dask(folder: str, workers: int, scheduler: str | None, out: str | None,
             result: str | None) -> dict[str, Any]:
    import dask.dataframe as dd
    from dask.distributed import Client, LocalCluster

    import liborvek as lv

    started = time.perf_counter()
    if scheduler is None:
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               dashboard_address=":0")
        client = Client(cluster)
    else:
        cluster, client = None, Client(scheduler)
    client.wait_for_workers(workers)
    start_up = time.perf_counter() - started
    # A small job first, the same way (with out= when the job has it): imports and first-use
    # costs are not the job's.
    small = pd.read_parquet(sorted(Path(folder).iterdir())[0]).iloc[:2000]
    with tempfile.TemporaryDirectory() as warm:
        lv.unit_networks(dd.from_pandas(small, npartitions=2), executor=client, window=window(),
                         out=None if out is None else Path(warm) / "out", **ARGS)
    baseline = rss("VmRSS")
    peak_rss_reset()
    started = time.perf_counter()
    frame = dd.read_parquet(folder)
    nets = lv.unit_networks(frame, executor=client, window=window(), out=out, **ARGS)
    seconds = time.perf_counter() - started
    growth = rss("VmHWM") - baseline
    lines = nets.settings["lines"]
    if result and out is None:
        assert isinstance(nets, lv.Networks)
        nets.connections.to_parquet(result)
    client.close()
    if cluster is not None:
        cluster.close()
    return {"seconds": seconds, "start_up": start_up, "rss_growth": growth, "lines": lines}


def run_job(*args: str) -> dict[str, Any]:
    run = subprocess.run([sys.executable, __file__, "--job", *args], capture_output=True,
                         text=True, check=False)
    if run.returncode != 0:
        raise RuntimeError(f"job {args[0]} failed:\n{run.stderr}")
    return json.loads(run.stdout.strip().splitlines()[-1])


def side_by_side(*jobs: list[str]) -> list[dict[str, Any]]:
    runs = [subprocess.Popen([sys.executable, __file__, "--job", *job], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for job in jobs]
    results = []
    for run in runs:
        out, err = run.communicate()
        if run.returncode != 0:
            raise RuntimeError(f"job failed:\n{err}")
        results.append(json.loads(out.strip().splitlines()[-1]))
    return results


def serve_cluster(workers: int) -> None:
    """A cluster in this process, for a client in another: prints the address, runs until
    stdin closes."""
    from dask.distributed import LocalCluster

    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster:
        print(cluster.scheduler_address, flush=True)
        sys.stdin.read()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="200,000 lines: a smoke test")
    parser.add_argument("--lines", type=int, default=None)
    parser.add_argument("--conversations", type=int, default=None)
    parser.add_argument("--files", type=int, default=None)
    parser.add_argument("--job", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "error")  # no shuffle chatter
    if args.job:
        name, *rest = args.job
        if name == "sequential":
            result: dict[str, Any] = job_sequential(rest[1:], rest[0] or None)
        elif name == "serve":
            serve_cluster(int(rest[0]))
            return 0
        else:
            folder, workers, scheduler, out, saved = rest
            result = job_dask(folder, int(workers), scheduler or None, out or None, saved or None)
        print(json.dumps(result))
        return 0

    n_lines = args.lines or (200_000 if args.quick else 10_000_000)
    n_conversations = args.conversations or (100 if args.quick else 5_000)
    n_files = args.files or (8 if args.quick else 50)
    with tempfile.TemporaryDirectory(prefix="liborvek-dask-") as work:
        root = Path(work)
        started = time.perf_counter()
        grouped, spread, size = write_data(root, n_lines, n_conversations, n_files)
        files = sorted(str(p) for p in grouped.iterdir())
        print(f"data: {n_lines:,} lines, {n_conversations:,} conversations, {len(CODES)} codes, "
              f"{n_files} files; {size / 2**20:,.0f} MiB in memory as pandas holds it "
              f"(written in {time.perf_counter() - started:.0f} s)", flush=True)

        sequential = run_job("sequential", str(root / "sequential.parquet"), *files)
        half = len(files) // 2
        halves = [run_job("sequential", "", *files[:half]), run_job("sequential", "", *files[half:])]
        plain = side_by_side(["sequential", "", *files[:half]], ["sequential", "", *files[half:]])
        one = run_job("dask", str(grouped), "1", "", "", str(root / "one.parquet"))
        two = run_job("dask", str(grouped), "2", "", "", str(root / "two.parquet"))
        shuffled = run_job("dask", str(spread), "2", "", "", str(root / "shuffled.parquet"))

        server = subprocess.Popen([sys.executable, __file__, "--job", "serve", "2"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            assert server.stdout is not None
            address = server.stdout.readline().strip()
            written = run_job("dask", str(grouped), "2", address, str(root / "out"), "")
        finally:
            assert server.stdin is not None
            server.stdin.close()
            server.wait(timeout=120)

        expected = pd.read_parquet(root / "sequential.parquet")
        same = all(pd.read_parquet(root / f"{name}.parquet").equals(expected)
                   for name in ("one", "two", "shuffled"))
        back = pd.read_parquet(root / "out" / "connections.parquet").sort_index()
        same = same and back.equals(expected)

    t_seq, t_plain = sequential["seconds"], max(r["seconds"] for r in plain)
    t_halves = sum(r["seconds"] for r in halves)
    rows = [
        ("sequential (pandas read + unit_networks)", t_seq, 1),
        ("the two halves in turn, 1 process each", t_halves, 1),
        ("2 plain processes, half of the files each", t_plain, 2),
        ("dask 1 worker x 1 thread", one["seconds"], 1),
        ("dask 2 workers x 1 thread", two["seconds"], 2),
        ("dask 2 x 1, files not grouped (reshuffle)", shuffled["seconds"], 2),
        ("dask 2 x 1, out= (workers write every table)", written["seconds"], 2),
    ]
    print(f"\n{'job':48s} {'seconds':>8s} {'lines/s per core':>17s}")
    for name, seconds, cores in rows:
        print(f"{name:48s} {seconds:8.1f} {n_lines / seconds / cores:17,.0f}")
    # The processes' gain is taken against the same halves run in turn: the same work per
    # process, so that only running side by side differs (the whole table in one process is a
    # larger batch, and need not cost the sum of its halves).
    gain_plain, gain_dask = t_halves / t_plain, one["seconds"] / two["seconds"]
    print(f"\nmachinery cost: dask 1x1 / sequential = {one['seconds'] / t_seq:.2f} "
          "(target: at most 1.25)")
    print(f"parallel gain: 2 plain processes {gain_plain:.2f}x (against the halves in turn; "
          f"{t_seq / t_plain:.2f}x against the whole table in one), dask 2x1 against 1x1 "
          f"{gain_dask:.2f}x = {gain_dask / gain_plain:.0%} of the processes' gain "
          "(target: at least 80%)")
    print(f"shuffle: {shuffled['seconds'] - two['seconds']:+.1f} s against grouped files "
          f"({shuffled['seconds'] / two['seconds']:.2f}x)")
    print(f"client memory: peak RSS growth {written['rss_growth'] / 2**20:.1f} MiB = "
          f"{written['rss_growth'] / size:.1%} of the data's {size / 2**20:,.0f} MiB "
          "(target: at most 10%)")
    print(f"cluster start-up (not in the times): {one['start_up']:.1f} s for 1 worker, "
          f"{two['start_up']:.1f} s for 2")
    print(f"results equal to the sequential run, bit for bit: {'yes' if same else 'NO'}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
