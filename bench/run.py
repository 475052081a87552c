"""Benchmark: the `_liborvek` module against the NumPy code in numpy_impl.py, side by side.

    python bench/run.py                  # every workload
    python bench/run.py --quick          # small sizes: a smoke test of the harness
    python bench/run.py --only tensor    # workloads whose name starts with "tensor"

Every workload is built from fixed seeds, so every run times the same data. For each one the
script checks that the module and NumPy give the same results (exactly where the data are
whole numbers or halves, up to rounding otherwise), then times both, interleaved, as the
median of --repeat runs after one warm-up, and prints one table:

    numpy ms, module ms   medians of time.perf_counter
    ratio                 NumPy median / module median
    floor ms              allocating and filling arrays of the output's size and reading the
                          inputs once (what the workload reads, see each `floor`); for the
                          decay workload, the decay function's calls alone
    module/floor          module median / floor median
    peak MiB              peak memory of one module call, measured in a fresh process (see
                          `measure_memory`): growth of the resident set (native and Python
                          allocations alike) / Python-side allocations traced by tracemalloc
    result MiB            the size of the results the call returns

A workload whose module function is not registered is reported as "not available". The exit
status is 1 when any result differs.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import time
import tracemalloc
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np

import _liborvek as lo
import numpy_impl as ni

UNBOUNDED = 2147483647
ONES = 0.15  # share of ones in the 0/1 code matrices


# ---------------------------------------------------------------------------------------------
# Data
# ---------------------------------------------------------------------------------------------


def code_matrix(rng, n, p):
    return (rng.random((n, p)) < ONES).astype(np.float64)


@dataclass
class TensorContext:
    """A context with two factors, sorted times with ties, and one unit's response rows."""

    codes: np.ndarray
    lookup: np.ndarray
    times: np.ndarray
    general: np.ndarray  # dims (3, 4, 2): weights, then windows of 3 to 10 time units
    default: np.ndarray  # (weight, window)
    unit_rows: list

    DIMS = [3, 4, 2]
    RECEIVER = [1]


def tensor_context(n, m, seed):
    rng = np.random.default_rng(seed)
    codes = code_matrix(rng, n, 12)
    lookup = np.column_stack([rng.integers(0, 3, n), rng.integers(0, 4, n)]).astype(np.int32)
    times = np.sort(rng.integers(0, n // 2, n)).astype(np.float64)  # about two lines per time
    weights = rng.choice([0.5, 1.0, 1.5, 2.0], 12)  # halves: sums stay exact
    windows = rng.integers(3, 11, 12).astype(np.float64)
    unit_rows = np.sort(rng.choice(n, m, replace=False)).tolist()
    return TensorContext(codes, lookup, times, np.concatenate([weights, windows]),
                         np.array([1.0, 6.0]), unit_rows)


def tensor_args(ctx: TensorContext, general: bool, unit_rows=None):
    if general:
        head = (ctx.general, TensorContext.DIMS, [], TensorContext.RECEIVER, [])
    else:
        head = (ctx.default, [2], [], [], [])
    rows = ctx.unit_rows if unit_rows is None else unit_rows
    return head + (ctx.lookup, rows, ctx.codes, ctx.times)


def touch_output(*shapes):
    """The floor's write: arrays of the output's size, allocated and filled."""
    for shape in shapes:
        np.empty(shape).fill(1.0)


# ---------------------------------------------------------------------------------------------
# Workloads
# ---------------------------------------------------------------------------------------------


@dataclass
class Workload:
    name: str
    needs: str  # the module function the workload calls
    build: Callable[[bool], Any]  # quick -> state
    module: Callable[[Any], Any]
    numpy: Callable[[Any], Any]
    floor: Callable[[Any], Any]
    exact: bool = True
    floor_is_callbacks: bool = False


_cache: dict = {}


def cached(key, make):
    if key not in _cache:
        _cache[key] = make()
    return _cache[key]


def stanza_workloads():
    out = []
    for label, n_full, n_quick, back in (("w4", 100_000, 5_000, 4),
                                         ("unbounded", 20_000, 2_000, UNBOUNDED)):
        for ordered in (False, True):
            mode = "ordered" if ordered else "unordered"

            def build(quick, n_full=n_full, n_quick=n_quick):
                n = n_quick if quick else n_full
                return cached(("stanza", n), lambda: code_matrix(np.random.default_rng(1), n, 20))

            def floor(codes, ordered=ordered):
                n, p = codes.shape
                touch_output((n, p * p if ordered else p * (p - 1) // 2))
                codes.sum()

            out.append(Workload(
                f"stanza {mode} {label}", "accumulate_stanza", build,
                lambda codes, back=back, o=ordered: lo.accumulate_stanza(codes, back, 0, True, o),
                lambda codes, back=back, o=ordered: ni.accumulate_stanza(codes, back, 0, True, o),
                floor))
    return out


def tensor_workloads():
    out = []
    for label, n_full, n_quick in (("20k", 20_000, 2_000), ("1M", 1_000_000, 50_000)):
        for general in (True, False):
            mode = "general" if general else "default"

            def build(quick, n_full=n_full, n_quick=n_quick):
                n, m = (n_quick, 100) if quick else (n_full, 500)
                return cached(("tensor", n), lambda: tensor_context(n, m, 2))

            def floor(ctx, general=general):
                m, p = len(ctx.unit_rows), ctx.codes.shape[1]
                touch_output((m, p * p), (m, p * p), (p * p,), (p * p,))
                last = ctx.unit_rows[-1] + 1  # lines after the last response row are not read
                ctx.times[:last].sum()
                if general:
                    ctx.lookup[:last].sum()
                ctx.codes[ctx.unit_rows].sum()

            out.append(Workload(
                f"tensor {mode} {label}", "apply_tensor_unit", build,
                lambda ctx, g=general: lo.apply_tensor_unit(*tensor_args(ctx, g), True, True),
                lambda ctx, g=general: ni.apply_tensor_unit(*tensor_args(ctx, g), True, True),
                floor))
    return out


def pipeline_workload():
    def build(quick):
        n, units, per_unit = (2_000, 20, 100) if quick else (20_000, 200, 100)
        ctx = cached(("pipeline", n), lambda: tensor_context(n, 1, 3))
        rng = np.random.default_rng(4)
        unit_of_line = rng.permutation(np.repeat(np.arange(units), per_unit))[:n]
        rows = [np.flatnonzero(unit_of_line == u).tolist() for u in range(units)]
        return ctx, rows

    def run(fn, state):
        ctx, rows = state
        return [fn(*tensor_args(ctx, True, unit)) for unit in rows]

    def floor(state):
        ctx, rows = state
        p = ctx.codes.shape[1]
        width = p * (p - 1) // 2
        for unit in rows:
            m = len(unit)
            touch_output((width,), (m, width), (p,), (m, p), (width,), (m, width), (p,), (m, p))
            last = unit[-1] + 1
            ctx.times[:last].sum()
            ctx.lookup[:last].sum()
            ctx.codes[unit].sum()

    return Workload("pipeline 200 units", "accumulate_unit_networks", build,
                    lambda s: run(lo.accumulate_unit_networks, s),
                    lambda s: run(ni.accumulate_unit_networks, s), floor)


def decay(distances):
    return 0.5**distances


def decay_workload():
    def build(quick):
        n, m = (1_000, 100) if quick else (5_000, 500)
        rng = np.random.default_rng(5)
        codes = code_matrix(rng, n, 10)
        rows = np.sort(rng.choice(np.arange(1, n), m, replace=False)).tolist()  # row 0 is skipped
        distances = [np.arange(u, -1, -1, dtype=np.float64) for u in rows]
        return codes, rows, distances

    def callbacks(state):
        # The decay function's calls alone, on distance vectors made beforehand.
        for d in state[2]:
            decay(d)

    return Workload("decay accumulate_unit", "accumulate_unit", build,
                    lambda s: lo.accumulate_unit(s[0], s[1], decay),
                    lambda s: ni.accumulate_unit(s[0], s[1], decay), callbacks,
                    exact=False, floor_is_callbacks=True)


def finalisation_workloads():
    def build(quick):
        n = 2_000 if quick else 20_000
        # Directed counts of 20 codes: small whole numbers, mostly zeros.
        return cached(("rows", n), lambda: np.random.default_rng(6).poisson(0.4, (n, 400)).astype(
            np.float64))

    out = []
    for model in ("binary", "product", "sqrt", "log1p"):
        exact = model in ("binary", "product")

        def floor_rows(row_conn):
            touch_output((row_conn.shape[0], 190))
            row_conn.sum()

        def floor_sum(row_conn):
            touch_output((190,))
            row_conn.sum()

        out.append(Workload(
            f"finalize_row_connections {model}", "finalize_row_connections", build,
            lambda r, w=model: lo.finalize_row_connections(r, 20, False, w),
            lambda r, w=model: ni.finalize_row_connections(r, 20, False, w), floor_rows, exact))
        out.append(Workload(
            f"aggregate_row_connections {model}", "aggregate_row_connections", build,
            lambda r, w=model: lo.aggregate_row_connections(r, 20, False, w),
            lambda r, w=model: ni.aggregate_row_connections(r, 20, False, w), floor_sum, exact))
    return out


WORKLOADS = (stanza_workloads() + tensor_workloads() + [pipeline_workload(), decay_workload()]
             + finalisation_workloads())


# ---------------------------------------------------------------------------------------------
# Checking, timing, memory
# ---------------------------------------------------------------------------------------------


def same(a, b, exact) -> str | None:
    """None when a and b hold the same results, else what differs."""
    if isinstance(a, dict) or isinstance(b, dict):
        if not (isinstance(a, dict) and isinstance(b, dict)) or list(a) != list(b):
            return f"keys {list(a) if isinstance(a, dict) else type(a)} vs " \
                   f"{list(b) if isinstance(b, dict) else type(b)}"
        for key in a:
            if (why := same(a[key], b[key], exact)) is not None:
                return f"{key}: {why}"
        return None
    if isinstance(a, list):
        if len(a) != len(b):
            return f"{len(a)} vs {len(b)} results"
        for k, (x, y) in enumerate(zip(a, b)):
            if (why := same(x, y, exact)) is not None:
                return f"[{k}] {why}"
        return None
    a, b = np.asarray(a), np.asarray(b)
    if a.shape != b.shape:
        return f"shape {a.shape} vs {b.shape}"
    ok = np.array_equal(a, b, equal_nan=True) if exact else \
        np.allclose(a, b, rtol=1e-9, atol=1e-12, equal_nan=True)
    if ok:
        return None
    with np.errstate(invalid="ignore"):
        worst = np.nanmax(np.abs(a - b))
    return f"max difference {worst:.3g}"


def result_bytes(result) -> int:
    if isinstance(result, dict):
        return sum(result_bytes(v) for v in result.values())
    if isinstance(result, list):
        return sum(result_bytes(v) for v in result)
    return np.asarray(result).nbytes


def timed(fn, state):
    t0 = time.perf_counter()
    fn(state)
    return time.perf_counter() - t0


def _status():
    with open("/proc/self/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return {k: int(fields[k].split()[0]) * 1024 for k in ("VmRSS", "VmHWM")}


def measure_memory(name, quick) -> dict:
    """Peak memory of one module call of workload `name`, in this (fresh) process.

    The module allocates its results and working storage with C++ new, which tracemalloc does
    not see, so the main figure is the growth of the resident set: the inputs are built, the
    allocator's free memory is handed back to the system (malloc_trim), the kernel's peak-RSS
    mark is reset to the current RSS (writing 5 to /proc/self/clear_refs), and after the call
    the new peak (VmHWM) less the RSS before the call is what the call touched at its worst,
    native and Python allocations alike. A fresh process per workload keeps memory freed by
    earlier work from being reused unseen. Where the mark cannot be reset, ru_maxrss growth
    is used instead, which undercounts when building the inputs peaked higher than the call.
    A second call under tracemalloc gives the Python-side peak (NumPy arrays the call or its
    callbacks create, dicts, lists).
    """
    workload = next(w for w in WORKLOADS if w.name == name)
    state = workload.build(quick)
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass
    method = "hwm"
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = _status()["VmRSS"]
    except OSError:
        method = "ru_maxrss"
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    result = workload.module(state)
    if method == "hwm":
        peak = _status()["VmHWM"] - before
    else:
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
    out_bytes = result_bytes(result)
    del result
    gc.collect()
    tracemalloc.start()
    result = workload.module(state)
    py_peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return {"rss_peak": max(peak, 0), "py_peak": py_peak, "out": out_bytes, "method": method}


def memory_in_subprocess(name, quick) -> dict | None:
    cmd = [sys.executable, os.path.abspath(__file__), "--_measure", name]
    if quick:
        cmd.append("--quick")
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        return None
    return json.loads(proc.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------------------------
# Main
# ---------------------------------------------------------------------------------------------


def machine_note() -> str:
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    blas_env = {k: os.environ[k] for k in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
                if k in os.environ}
    note = (f"{cpu}, {os.cpu_count()} cores, Python {platform.python_version()}, "
            f"NumPy {np.__version__}")
    return note + (f", {blas_env}" if blas_env else "")


def fmt_ms(seconds):
    ms = seconds * 1e3
    return f"{ms:.3g}" if ms < 1000 else f"{ms:.0f}"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, for a smoke test")
    parser.add_argument("--only", action="append", metavar="NAME",
                        help="run the workloads whose name starts with NAME (repeatable)")
    parser.add_argument("--repeat", type=int, default=5, help="timed runs per side (default 5)")
    parser.add_argument("--no-memory", action="store_true", help="skip the memory measurement")
    parser.add_argument("--list", action="store_true", help="list the workloads and stop")
    parser.add_argument("--_measure", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args._measure:
        print(json.dumps(measure_memory(args._measure, args.quick)))
        return 0
    if args.list:
        print("\n".join(w.name for w in WORKLOADS))
        return 0

    selected = [w for w in WORKLOADS
                if not args.only or any(w.name.startswith(o) for o in args.only)]
    if not selected:
        parser.error(f"no workload matches {args.only}")

    print(f"machine: {machine_note()}")
    print(f"sizes: {'quick' if args.quick else 'full'}; medians of {args.repeat} runs after a "
          f"warm-up")
    header = ("workload", "numpy ms", "module ms", "ratio", "floor ms", "module/floor",
              "peak MiB rss/py", "result MiB", "check")
    widths = (34, 10, 10, 7, 10, 12, 16, 10, 0)
    def line(cells):
        return "  ".join(str(c).ljust(w) if k == 0 else str(c).rjust(w)
                         for k, (c, w) in enumerate(zip(cells, widths)))

    print(line(header))
    failed = False
    for w in selected:
        if not hasattr(lo, w.needs):
            print(line((w.name, "", "not available", "", "", "", "", "", f"({w.needs})")))
            continue
        state = w.build(args.quick)
        mod_result = w.module(state)  # warm-ups, and the results to compare
        np_result = w.numpy(state)
        w.floor(state)
        why = same(mod_result, np_result, w.exact)
        check = "ok" if why is None else f"DIFFERS: {why}"
        failed |= why is not None
        del mod_result, np_result
        t_np, t_mod, t_floor = [], [], []
        for _ in range(args.repeat):  # interleaved, so that background load hits all three
            t_np.append(timed(w.numpy, state))
            t_mod.append(timed(w.module, state))
            t_floor.append(timed(w.floor, state))
        m_np, m_mod, m_floor = (statistics.median(t) for t in (t_np, t_mod, t_floor))
        mem = None if args.no_memory else memory_in_subprocess(w.name, args.quick)
        if mem:
            peak = f"{mem['rss_peak'] / 2**20:.1f}/{mem['py_peak'] / 2**20:.1f}"
            if mem["method"] != "hwm":
                peak += "*"
            out_mib = f"{mem['out'] / 2**20:.1f}"
        else:
            peak = out_mib = "-"
        floor_label = fmt_ms(m_floor) + (" cb" if w.floor_is_callbacks else "")
        print(line((w.name, fmt_ms(m_np), fmt_ms(m_mod), f"{m_np / m_mod:.2f}", floor_label,
                    f"{m_mod / m_floor:.2f}", peak, out_mib, check)), flush=True)
    print("ratio = numpy / module; cb: the decay workload's floor is its callback calls alone; "
          "peak: resident-set growth / tracemalloc peak of one module call (*: ru_maxrss growth)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
