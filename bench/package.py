"""Benchmark: the liborvek package on many small units, against the hand loop and the floor.

    python bench/package.py              # 200,000 lines (a few minutes on two cores)
    python bench/package.py --quick      # 4,000 lines, a smoke test of the harness
    python bench/package.py --spanning   # units that span conversations (see below)
    python bench/package.py --memory     # peak memory of the spanning workload, 200,000 and
                                         # 2,000,000 lines, each in a fresh process

The workload: 20 conversations, units of about 20 lines (10,000 of them at full size), 12 codes,
and a FactorWindow with two factors, one read from the response line. It times, as medians of
--repeat runs after one warm-up (floor, sequential and threads taking turns):

    hand loop     one _liborvek.accumulate_unit_networks call per unit, on conversation arrays
                  prepared beforehand: what a researcher writes today
    floor         one accumulate_unit_networks call per conversation with all its lines as unit
                  rows, inputs prepared beforehand: the numeric work alone
    sequential    liborvek.unit_networks from the table, executor=None
    threads       the same with executor="threads"
    1 process     unit_networks on all conversations in a process of its own
    2 processes   two processes side by side, each on half of the conversations (split by
                  conversation); a job's time is the slower one's

and reports sequential against the hand loop and the floor, and the gain of threads against
the gain of two processes, measured in the same run. It first checks that the package gives
what the hand loop gives, and that every executor gives the same bits; the exit status is 1
when anything differs. Run it on an otherwise idle machine.

``--spanning`` runs the workload of units that span conversations (a student in every session
of a course): 200,000 lines in 20 conversations, 10,000 units whose lines are dealt over all of
them (each unit has lines in about 13 of the 20), 12 codes, a FactorWindow with two integer
factors (3 and 2 levels), the second read from the response line. Each unit's network is then
the fold of many per-conversation sums. It times the floor and unit_networks for "binary" and
"product", and threads against two processes, and checks the package against
_liborvek.accumulate_unit_networks called per unit and conversation, folded in conversation
order. ``--memory`` measures, in a fresh process per size, the growth of the peak resident set
during unit_networks on that workload, without and with the table of lines, against the
memory of the columns the job uses.
"""

from __future__ import annotations

import argparse
import gc
import os
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from typing import Any

import numpy as np
import pandas as pd

import _liborvek as lo
import liborvek as lv
from liborvek.compute.checks import check_table  # noqa: E402
from liborvek.compute.plan import make_plan  # noqa: E402

CODES = [f"c{k:02d}" for k in range(12)]
ROLES = ["lead", "member", "guest"]  # factor read from the ground line
PHASES = ["open", "explore", "decide", "close"]  # factor read from the response line


def make_table(n_lines: int, n_conversations: int, unit_lines: int, seed: int = 3) -> pd.DataFrame:
    """Conversations of equal length; in each, speakers of about ``unit_lines`` lines, each with
    a role; phases follow the conversation's course; times rise with ties."""
    rng = np.random.default_rng(seed)
    per = n_lines // n_conversations
    speakers = max(per // unit_lines, 1)
    conversation = np.repeat(np.arange(n_conversations), per)
    speaker = rng.integers(0, speakers, n_conversations * per)
    role = np.array(ROLES)[speaker % len(ROLES)]
    step = np.arange(per)
    phase = np.array(PHASES)[np.tile(step * len(PHASES) // per, n_conversations)]
    times = np.tile(np.cumsum(rng.integers(0, 3, per)), n_conversations).astype(float)
    data = pd.DataFrame({"conversation": conversation, "speaker": speaker, "role": role,
                         "phase": phase, "time": times})
    codes = (rng.random((len(data), len(CODES))) < 0.15).astype(np.int8)
    return pd.concat([data, pd.DataFrame(codes, columns=CODES)], axis=1)


def factor_window() -> lv.FactorWindow:
    # Weights of 0 or 1: "binary", which the workload uses, counts a pair once per line
    # whatever its weight, so these are the weights that can change its networks.
    weights = {(r, p): float((i + j) % 3 != 0) for i, r in enumerate(ROLES)
               for j, p in enumerate(PHASES)}
    windows = {(r, p): float(3 + (i * 4 + j) % 8) for i, r in enumerate(ROLES)
               for j, p in enumerate(PHASES)}
    return lv.FactorWindow("time", ("role", "phase"), weights, windows, from_response=("phase",))


ARGS: dict[str, Any] = dict(codes=CODES, units=["conversation", "speaker"],
                            conversations="conversation", window=factor_window(), progress=False)


def prepared(data: pd.DataFrame) -> list[dict[str, Any]]:
    """Per conversation, the arrays a researcher builds by hand: codes, times, the factor table,
    the tensor, and the unit rows of each speaker."""
    plan = make_plan(data.dtypes, **{k: v for k, v in ARGS.items() if k != "progress"})
    tensor = check_table(data, plan)[0].tensor
    out = []
    for _, part in data.groupby("conversation", sort=True):
        part = part.sort_values("time", kind="stable")
        lookup = np.column_stack([
            pd.Categorical(part["role"], categories=sorted(ROLES)).codes,
            pd.Categorical(part["phase"], categories=sorted(PHASES)).codes]).astype(np.int32)
        speakers = part["speaker"].to_numpy()
        units = {s: np.flatnonzero(speakers == s).tolist() for s in np.unique(speakers)}
        out.append(dict(tensor=tensor, dims=[3, 4, 2], receiver=[1], lookup=lookup,
                        codes=part[CODES].to_numpy(dtype=np.float64),
                        times=part["time"].to_numpy(dtype=np.float64), units=units))
    return out


def hand_loop(convs: list[dict[str, Any]]) -> list[np.ndarray]:
    rows = []
    for c in convs:
        for unit_rows in c["units"].values():
            rows.append(lo.accumulate_unit_networks(
                c["tensor"], c["dims"], [], c["receiver"], [], c["lookup"], unit_rows,
                c["codes"], c["times"])["connection_counts"])
    return rows


def floor(convs: list[dict[str, Any]]) -> None:
    for c in convs:
        lo.accumulate_unit_networks(c["tensor"], c["dims"], [], c["receiver"], [], c["lookup"],
                                    range(len(c["times"])), c["codes"], c["times"])


# ---------------------------------------------------------------------------------------------
# Units that span conversations
# ---------------------------------------------------------------------------------------------

SPANNING_CODES = CODES
FACTOR_LEVELS = (3, 2)  # integer factors: "role" (from the ground line), "stage" (from the response)


def spanning_table(n_lines: int, n_conversations: int = 20, n_units: int = 10_000,
                   seed: int = 5) -> pd.DataFrame:
    """Conversations of equal length whose lines are dealt at random over all units; integer
    roles (per unit) and stages (the first and second half of each conversation)."""
    rng = np.random.default_rng(seed)
    per = n_lines // n_conversations
    conversation = np.repeat(np.arange(n_conversations), per)
    unit = rng.integers(0, n_units, len(conversation))
    step = np.tile(np.arange(per), n_conversations)
    data = pd.DataFrame({
        "session": conversation, "student": unit, "role": unit % FACTOR_LEVELS[0],
        "stage": step * FACTOR_LEVELS[1] // per,
        "time": np.tile(np.cumsum(rng.integers(0, 3, per)), n_conversations).astype(float)})
    codes = (rng.random((len(data), len(CODES))) < 0.15).astype(np.int64)
    return pd.concat([data, pd.DataFrame(codes, columns=CODES)], axis=1)


def spanning_window() -> lv.FactorWindow:
    # Weights of 0 or 1, so that the same window serves "binary" and "product".
    weights = {(r, s): float((r + s) % 3 != 0) for r in range(3) for s in range(2)}
    windows = {(r, s): float(4 + 3 * r + 2 * s) for r in range(3) for s in range(2)}
    return lv.FactorWindow("time", ("role", "stage"), weights, windows, from_response=("stage",))


def spanning_args(weight: str) -> dict[str, Any]:
    return dict(codes=CODES, units="student", conversations="session", window=spanning_window(),
                weight=weight, progress=False)


def spanning_floor_inputs(data: pd.DataFrame) -> list[dict[str, Any]]:
    """Per conversation, its arrays prepared from the table: codes, times, the factor table,
    and the tensor, all its lines as the unit's rows (the floor), and each unit's rows."""
    plan = make_plan(data.dtypes, **{k: v for k, v in spanning_args("binary").items()
                                              if k != "progress"})
    tensor = check_table(data, plan)[0].tensor
    out = []
    for _, part in data.groupby("session", sort=True):
        part = part.sort_values("time", kind="stable")
        students = part["student"].to_numpy()
        out.append(dict(tensor=tensor, dims=[*FACTOR_LEVELS, 2], receiver=[1],
                        lookup=part[["role", "stage"]].to_numpy(dtype=np.int32),
                        codes=part[CODES].to_numpy(dtype=np.float64),
                        times=part["time"].to_numpy(dtype=np.float64),
                        units={u: np.flatnonzero(students == u).tolist()
                               for u in np.unique(students)}))
    return out


def spanning_floor(convs: list[dict[str, Any]], weight: str) -> None:
    for c in convs:
        lo.accumulate_unit_networks(c["tensor"], c["dims"], [], c["receiver"], [], c["lookup"],
                                    range(len(c["times"])), c["codes"], c["times"], False, weight)


def spanning_reference(convs: list[dict[str, Any]], weight: str) -> dict[int, np.ndarray]:
    """Each unit's connections from _liborvek, per conversation, folded in conversation order:
    the first written, each later one added."""
    totals: dict[int, np.ndarray] = {}
    for c in convs:
        for unit, rows in c["units"].items():
            value = lo.accumulate_unit_networks(
                c["tensor"], c["dims"], [], c["receiver"], [], c["lookup"], rows, c["codes"],
                c["times"], False, weight)["connection_counts"]
            if unit in totals:
                totals[unit] += value
            else:
                totals[unit] = value.copy()
    return totals


SPANNING_WORKER = """
import sys, time
sys.path.insert(0, {bench!r})
import package as b
import liborvek as lv
data = b.spanning_table({n})
data = data[data["session"] % {parts} == {part}]
args = b.spanning_args("binary")
lv.unit_networks(data, **args)  # warm-up
print("ready", flush=True)
sys.stdin.readline()
for _ in range({repeat}):
    start = time.perf_counter()
    lv.unit_networks(data, **args)
    print(1000 * (time.perf_counter() - start), flush=True)
"""

MEMORY_WORKER = """
import gc, sys
sys.path.insert(0, {bench!r})
import package as b
import liborvek as lv
data = b.spanning_table({n})
args = b.spanning_args("binary")
columns = data[[c for c in data.columns]].memory_usage(index=False, deep=True).sum()
gc.collect()
before = b.reset_peak_rss()
nets = lv.unit_networks(data, **args)
{lines}
print(columns, b.peak_rss_growth(before), flush=True)
"""


def _rss(field: str) -> int:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))


def reset_peak_rss() -> int:
    """Resets this process's peak resident set (VmHWM) to the current one, which it returns."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return _rss("VmRSS")


def peak_rss_growth(before: int) -> int:
    """The growth of the peak resident set since reset_peak_rss returned `before`."""
    return _rss("VmHWM") - before


def spanning_memory(n_lines: int, lines: bool) -> tuple[int, int]:
    """The columns' memory and the growth of the peak resident set during the job, measured in
    a fresh process."""
    code = MEMORY_WORKER.format(bench=os.path.dirname(os.path.abspath(__file__)), n=n_lines,
                                lines="nets.line_connections" if lines else "")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout.split()
    return int(out[0]), int(out[1])


def spanning_processes_ms(parts: int, n_lines: int, repeat: int) -> float:
    workers = [subprocess.Popen(
        [sys.executable, "-c", SPANNING_WORKER.format(
            bench=os.path.dirname(os.path.abspath(__file__)), n=n_lines, parts=parts, part=k,
            repeat=repeat)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for k in range(parts)]
    return _side_by_side(workers)


def spanning_main(quick: bool, repeat: int) -> int:
    n_lines = 4_000 if quick else 200_000
    data = spanning_table(n_lines, n_units=200 if quick else 10_000)
    convs = spanning_floor_inputs(data)
    spans = data.groupby("student")["session"].nunique()
    print(f"{len(data):,} lines, 20 conversations, {len(spans):,} units with lines in "
          f"{spans.mean():.1f} conversations on average, {len(CODES)} codes, FactorWindow "
          "(two integer factors, 3 and 2 levels, the second from the response)")
    problems = []
    for weight in ("binary", "product"):
        nets = lv.unit_networks(data, **spanning_args(weight))
        expected = spanning_reference(convs, weight)
        if not np.array_equal(nets.connections.to_numpy(),
                              np.array([expected[u] for u in nets.connections.index])):
            problems.append(f"{weight}: unit_networks differs from the per-unit calls folded")
        threads = lv.unit_networks(data, executor="threads", **spanning_args(weight))
        if not threads.connections.equals(nets.connections):
            problems.append(f"{weight}: threads give other connections")
    for problem in problems:
        print("DIFFERS:", problem)
    gc.collect()
    gc.freeze()
    figures = median_ms({
        "floor binary": lambda: spanning_floor(convs, "binary"),
        "sequential binary": lambda: lv.unit_networks(data, **spanning_args("binary")),
        "floor product": lambda: spanning_floor(convs, "product"),
        "sequential product": lambda: lv.unit_networks(data, **spanning_args("product")),
        "threads binary": lambda: lv.unit_networks(data, executor="threads",
                                                   **spanning_args("binary")),
    }, repeat)
    figures["1 process"] = spanning_processes_ms(1, n_lines, repeat)
    figures["2 processes"] = spanning_processes_ms(2, n_lines, repeat)
    for name, ms in figures.items():
        print(f"  {name:<20} {ms:10.1f} ms")
    f = figures
    for weight in ("binary", "product"):
        print(f"sequential {weight}: {f['sequential ' + weight] / f['floor ' + weight]:.2f}x "
              "the floor (goal: at most 1.5x)")
    thread_gain = f["sequential binary"] / f["threads binary"]
    process_gain = f["1 process"] / f["2 processes"]
    print(f"threads gain {thread_gain:.2f}x, two processes gain {process_gain:.2f}x: threads "
          f"reach {100 * thread_gain / process_gain:.0f}% of the processes' gain")
    return 1 if problems else 0


def memory_main(quick: bool) -> int:
    for n_lines in ((4_000, 40_000) if quick else (200_000, 2_000_000)):
        for lines in (False, True):
            columns, growth = spanning_memory(n_lines, lines)
            what = "with the table of lines" if lines else "without the table of lines"
            print(f"{n_lines:>9,} lines, {what:<27}: columns {columns / 2**20:7.1f} MiB, peak "
                  f"growth {growth / 2**20:7.1f} MiB = {growth / columns:.2f}x the columns"
                  + ("" if lines else " (goal: at most 2x)"))
    return 0


def median_ms(calls: dict[str, Callable[[], object]], repeat: int) -> dict[str, float]:
    """Median milliseconds of each call, the calls taking turns (one warm-up each first), so
    that a slow spell of a shared machine falls on all of them alike."""
    for call in calls.values():
        call()
    times: dict[str, list[float]] = {name: [] for name in calls}
    for _ in range(repeat):
        for name, call in calls.items():
            start = time.perf_counter()
            call()
            times[name].append(time.perf_counter() - start)
    return {name: 1000 * statistics.median(t) for name, t in times.items()}


# A worker process: builds the table, keeps its share of conversations and warms up as the
# sequential measurement does (one run), waits for the start signal on stdin, then runs
# unit_networks `repeat` times back to back and prints the milliseconds of each run. The
# workers started together run side by side for the whole measurement, so every timed run of
# one overlaps runs of the others.
WORKER = """
import sys, time
sys.path.insert(0, {bench!r})
import package as b
import liborvek as lv
data = b.make_table({n}, {c}, {u})
data = data[data["conversation"] % {parts} == {part}]
lv.unit_networks(data, **b.ARGS)  # warm-up
print("ready", flush=True)
sys.stdin.readline()
for _ in range({repeat}):
    start = time.perf_counter()
    lv.unit_networks(data, **b.ARGS)
    print(1000 * (time.perf_counter() - start), flush=True)
"""


def processes_ms(parts: int, sizes: tuple[int, int, int], repeat: int) -> float:
    """Time per job of ``parts`` processes running side by side, each on its share: the median
    over the runs of the slowest process's run time (the wall time of the job they share)."""
    workers = [subprocess.Popen(
        [sys.executable, "-c", WORKER.format(bench=os.path.dirname(os.path.abspath(__file__)),
                                             n=sizes[0], c=sizes[1], u=sizes[2], parts=parts,
                                             part=k, repeat=repeat)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for k in range(parts)]
    return _side_by_side(workers)


def _side_by_side(workers: list[subprocess.Popen[str]]) -> float:
    """Starts workers that are ready together; the median over their runs of the slowest
    worker's run time."""
    for w in workers:
        assert w.stdout is not None and w.stdout.readline().strip() == "ready"
    for w in workers:
        assert w.stdin is not None
        w.stdin.write("go\n")
        w.stdin.flush()
    runs = [[float(line) for line in w.communicate()[0].split()] for w in workers]
    return statistics.median(max(times) for times in zip(*runs))


def check(data: pd.DataFrame, convs: list[dict[str, Any]]) -> list[str]:
    """What differs: the package against the hand loop, and between executors."""
    problems = []
    nets = lv.unit_networks(data, **ARGS)
    expected = np.array(hand_loop(convs))
    if not np.array_equal(nets.connections.to_numpy(), expected):
        problems.append("sequential unit_networks differs from the hand loop")
    threads = lv.unit_networks(data, executor="threads", **ARGS)
    for name in ("connections", "self_connections", "misses", "self_misses"):
        if not np.array_equal(getattr(nets, name).to_numpy(), getattr(threads, name).to_numpy()):
            problems.append(f"threads give other {name}")
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes: a smoke test")
    parser.add_argument("--repeat", type=int, default=9, help="timed runs per measurement")
    parser.add_argument("--spanning", action="store_true",
                        help="the workload of units that span conversations")
    parser.add_argument("--memory", action="store_true",
                        help="peak memory of the spanning workload at two sizes")
    args = parser.parse_args()
    if args.memory:
        return memory_main(args.quick)
    if args.spanning:
        return spanning_main(args.quick, args.repeat)
    sizes = (4_000, 4, 20) if args.quick else (200_000, 20, 20)
    data = make_table(*sizes)
    convs = prepared(data)
    units = sum(len(c["units"]) for c in convs)
    print(f"{len(data):,} lines, {sizes[1]} conversations, {units:,} units, {len(CODES)} codes, "
          f"FactorWindow (role from the ground, phase from the response)")
    problems = check(data, convs)
    # What the harness itself holds (the table, the prepared arrays, the hand loop's unit lists)
    # is set aside from the cyclic garbage collector, so that no measurement pays for traversing
    # another's objects.
    gc.collect()
    gc.freeze()
    for problem in problems:
        print("DIFFERS:", problem)

    figures = median_ms({"hand loop": lambda: hand_loop(convs)}, max(1, args.repeat // 3))
    figures.update(median_ms({
        "floor": lambda: floor(convs),
        "sequential": lambda: lv.unit_networks(data, **ARGS),
        "threads": lambda: lv.unit_networks(data, executor="threads", **ARGS),
    }, args.repeat))
    figures["1 process"] = processes_ms(1, sizes, args.repeat)
    figures["2 processes"] = processes_ms(2, sizes, args.repeat)
    for name, ms in figures.items():
        print(f"  {name:<12} {ms:10.1f} ms")
    f = figures
    thread_gain = f["sequential"] / f["threads"]
    process_gain = f["1 process"] / f["2 processes"]
    print(f"sequential: {f['hand loop'] / f['sequential']:.2f}x faster than the hand loop "
          f"(goal: at least 2x); {f['sequential'] / f['floor']:.2f}x the floor (goal: at most 1.3x)")
    print(f"threads gain {thread_gain:.2f}x, two processes gain {process_gain:.2f}x: threads "
          f"reach {100 * thread_gain / process_gain:.0f}% of the processes' gain (goal: at "
          "least 80%)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
