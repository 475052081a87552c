"""Benchmark: one large job on a Dask cluster of this machine, measured once.

    python bench/cluster_large.py                      # 100,000,000 lines (10 to 15 minutes here)
    python bench/cluster_large.py --lines 2000000      # a smaller run of the same job
    python bench/cluster_large.py --quick              # 200,000 lines, a smoke test

It writes a Parquet data set into a temporary folder (or ``--folder``), a file at a time, never
holding more than one file's lines: ``--conversations`` conversations, 12 codes (int8, 15%
set), speakers drawn from a pool of about one per conversation (each speaks in about eight
conversations), times drawn at random in each conversation, a TimeWindow of 30. The lines are
NOT grouped by conversation: every file holds lines of every conversation, so the job must
reshuffle them. Then a LocalCluster of two worker processes (one thread each) runs
``unit_networks(dd.read_parquet(folder), out=...)``: the workers read, reshuffle, check and
compute, fold the per-unit sums, and write every table, the table of lines included.

It reports the job's time and throughput per core (against the planning figures of the
documentation's page on clusters), the peak memory of each worker and of the client (growth of
the peak resident set during the job), and where the time went, from Dask's task stream and
from the tasks' own clocks: reading, reshuffling, the checks, the computation (engine,
per-conversation sums and the rows of the table of lines), the reduction per unit and the
writing. The data is deleted afterwards unless ``--folder`` was given.
"""

from __future__ import annotations

import argparse
import logging
import os
import re
import shutil
import sys
import tempfile
import time
from collections import defaultdict
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cluster import rss  # noqa: E402  (the resident-set reading of the other cluster benchmark)

CODES = [f"c{k:02d}" for k in range(12)]
WINDOW_LENGTH = 30.0
# The planning figures of the documentation's page on clusters, in core-seconds per line: the
# per-unit tables from grouped files, a reshuffle, and the table of lines computed and written.
PLANNED_UNITS = 1.5e-6
PLANNED_SHUFFLE = 1.3e-6
PLANNED_LINES = 4.0e-6


def write_data(folder: Path, n_lines: int, n_conversations: int, n_files: int, seed: int = 7
               ) -> int:
    """The data set, one file at a time; returns its size in memory as pandas holds it."""
    per_conversation = n_lines // n_conversations
    offsets = np.random.default_rng(seed).integers(0, n_conversations, n_conversations)
    size = 0
    for k in range(n_files):
        rng = np.random.default_rng([seed, k])
        n = n_lines // n_files + (1 if k < n_lines % n_files else 0)
        conversation = rng.integers(0, n_conversations, n)
        data = pd.DataFrame({
            "conversation": conversation.astype(np.int32),
            "speaker": ((offsets[conversation] + rng.integers(0, 8, n)) % n_conversations)
            .astype(np.int32),
            # About ten time units between a conversation's lines, as the grouped data has.
            "time": rng.random(n) * (10.0 * per_conversation),
        })
        codes = (rng.random((n, len(CODES))) < 0.15).astype(np.int8)
        data = pd.concat([data, pd.DataFrame(codes, columns=CODES)], axis=1)
        data.to_parquet(folder / f"part{k:05d}.parquet", index=False)
        size += int(data.memory_usage(deep=True).sum())
    return size


def reset_peak() -> int:
    """Resets this process's peak resident set (Linux); returns the resident set now."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return rss("VmRSS")


def peak() -> int:
    return rss("VmHWM")


# Task-key prefixes of the job, by phase.
PHASES = [
    ("reading", r"read[-_]?parquet|readparquet"),
    ("reshuffling", r"shuffle|p2p|with_position|from[-_]delayed|from_delayed|assign|repartition"),
    ("survey", r"survey"),
    ("checks, computation, lines (compute_part)", r"compute_part"),
    ("reduction per unit (deal, fold, write)", r"deal_by_unit|write_group|reduce_group|getitem"),
]


def phase_of(key: str) -> str:
    for name, pattern in PHASES:
        if re.search(pattern, key):
            return name
    return "other"


class Seconds(logging.Handler):
    """Keeps the line the job logs with the time spent in its tasks."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.messages: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.messages.append(record.getMessage())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="200,000 lines: a smoke test")
    parser.add_argument("--lines", type=int, default=None)
    parser.add_argument("--conversations", type=int, default=None)
    parser.add_argument("--files", type=int, default=None)
    parser.add_argument("--folder", type=Path, default=None,
                        help="write the data here and keep it (default: a temporary folder)")
    args = parser.parse_args()
    os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "error")

    import dask.dataframe as dd
    from dask.distributed import Client, LocalCluster, get_task_stream

    import liborvek as lv

    n_lines = args.lines or (200_000 if args.quick else 100_000_000)
    n_conversations = args.conversations or max(20, n_lines // 20_000)
    n_files = args.files or max(4, n_lines // 500_000)
    work = Path(tempfile.mkdtemp(prefix="liborvek-large-"))
    data_folder = args.folder or work / "lines"
    data_folder.mkdir(parents=True, exist_ok=True)
    try:
        started = time.perf_counter()
        size = write_data(data_folder, n_lines, n_conversations, n_files)
        on_disk = sum(p.stat().st_size for p in data_folder.iterdir())
        print(f"data: {n_lines:,} lines, {n_conversations:,} conversations, {len(CODES)} codes, "
              f"{n_files} files, not grouped by conversation; {size / 2**30:.2f} GiB in memory "
              f"as pandas holds it, {on_disk / 2**30:.2f} GiB of Parquet (written in "
              f"{time.perf_counter() - started:.0f} s)", flush=True)

        log = logging.getLogger("liborvek")
        seconds = Seconds()
        log.addHandler(seconds)
        log.setLevel(logging.DEBUG)
        args_job: dict[str, Any] = dict(codes=CODES, units="speaker",
                                        conversations="conversation",
                                        window=lv.TimeWindow("time", WINDOW_LENGTH),
                                        weight="binary", progress=False)
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                          dashboard_address=":0") as cluster, Client(cluster) as client:
            # A small job first: imports and first-use costs are not the job's.
            small = pd.read_parquet(sorted(data_folder.iterdir())[0]).iloc[:2000]
            lv.unit_networks(dd.from_pandas(small, npartitions=2), executor=client, **args_job)
            client.run(reset_peak)
            before = client.run(lambda: rss("VmRSS"))
            client_before = reset_peak()
            out = work / "networks"
            with get_task_stream(client) as stream:
                started = time.perf_counter()
                written = lv.unit_networks(dd.read_parquet(data_folder), executor=client,
                                           out=out, **args_job)
                total = time.perf_counter() - started
            workers_peak = client.run(peak)
            client_growth = peak() - client_before
        written_size = sum(p.stat().st_size for p in out.rglob("*") if p.is_file())

        busy: dict[str, float] = defaultdict(float)
        for task in stream.data:
            for part in task.get("startstops", ()):
                if part.get("action") == "compute":
                    busy[phase_of(str(task.get("key", "")))] += part["stop"] - part["start"]
        in_tasks = [m.split("in the tasks: ", 1)[1] for m in seconds.messages
                    if "in the tasks: " in m][-1]  # the job's, not the warm-up's

        rate = n_lines / total / 2
        per_line = PLANNED_UNITS + PLANNED_SHUFFLE + PLANNED_LINES
        print(f"\njob: {total:.1f} s for {n_lines:,} lines, {written.units:,} units: "
              f"{rate:,.0f} lines/s per core (the documentation plans {PLANNED_UNITS * 1e6:.1f} + "
              f"{PLANNED_SHUFFLE * 1e6:.1f} + {PLANNED_LINES * 1e6:.1f} core-µs per line for the "
              f"per-unit tables, the reshuffle and the table of lines: {1 / per_line:,.0f} lines/s "
              f"per core, {n_lines * per_line / 2:.0f} s on these 2 cores)")
        print(f"written: {written_size / 2**30:.2f} GiB into {len(list(out.iterdir()))} "
              "tables and settings.json")
        for address, growth in sorted(workers_peak.items()):
            print(f"worker {address}: peak resident set {growth / 2**30:.2f} GiB "
                  f"({(growth - before[address]) / 2**30:+.2f} GiB during the job)")
        print(f"client: peak resident set growth {client_growth / 2**20:.1f} MiB "
              f"({client_growth / size:.2%} of the data)")
        # compute_part's own clocks split its time; the rest of it is the reshuffle's last step
        # (its output partitions are unpacked in the task that takes them).
        own = {name.strip(): float(value) for name, value in
               re.findall(r"([a-z ]+?) ([0-9.]+) s", in_tasks)}
        part_time = busy.pop(PHASES[3][0], 0.0)
        rows = [("reading the Parquet files", busy.pop("reading", 0.0)),
                ("reshuffling by conversation", busy.pop("reshuffling", 0.0)
                 + part_time - sum(own.values())),
                ("survey of the conversation keys", busy.pop("survey", 0.0)),
                ("checks of the data", own.get("checks", 0.0)),
                ("computation (engine, sums, rows of the lines)", own.get("computation", 0.0)),
                ("writing the table of lines", own.get("writing the lines", 0.0)),
                ("reduction per unit and writing its tables", busy.pop(PHASES[4][0], 0.0)),
                ("other tasks", sum(busy.values()))]
        print("\nwhere the time went (core-seconds in the workers' tasks):")
        for name, value in rows:
            print(f"  {name:<45} {value:8.1f} s")
        print(f"  {'all tasks':<45} {sum(v for _, v in rows):8.1f} s of {2 * total:.0f} "
              "core-seconds")
    finally:
        if args.folder is None:
            shutil.rmtree(work, ignore_errors=True)
        else:
            shutil.rmtree(work / "networks", ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
