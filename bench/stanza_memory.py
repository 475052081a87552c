"""Benchmark: the peak memory of a Stanza job on one long conversation with many codes.

    python bench/stanza_memory.py                      # 300 and 2,000 codes over 2,000 lines
    python bench/stanza_memory.py --codes 300 --lines 2000
    python bench/stanza_memory.py --quick              # 40 and 200 codes over 400 lines

The table: one conversation of --lines lines, --units speakers taking turns (10 by default),
--codes code columns of 0/1 (15% ones), a Stanza window of four lines. An undirected network of
p codes has p(p-1)/2 values per unit, so the result is small next to one row per line (300
codes: 44,850 values a unit, 3.4 MiB for 10 units; one row per line would be 684 MiB).

Each case runs in a fresh process: the table is built, a three-line job runs (so that what a
process loads for its first job is not counted), the peak-RSS mark is reset to the current RSS
(writing 5 to /proc/self/clear_refs), unit_networks runs, and the growth of the
peak resident set (VmHWM less the RSS before) is set against the memory of the columns the
job reads plus the memory of the result (goal: at most 3x). A case whose job fails (a
MemoryError, say) is reported with the error.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

WORKER = """
import gc, json, sys
sys.path.insert(0, {bench!r})
import numpy as np
import pandas as pd
import liborvek as lv
import package
n_lines, n_codes, n_units = {lines}, {codes}, {units}
rng = np.random.default_rng(11)
codes = [f"c{{k:04d}}" for k in range(n_codes)]
values = (rng.random((n_lines, n_codes)) < 0.15).astype(np.float64)
data = pd.DataFrame(values, columns=codes)
data["speaker"] = [f"s{{k % n_units}}" for k in range(n_lines)]
data["talk"] = "one"
del values
columns = int(data.memory_usage(index=False, deep=True).sum())
# A small job first, so that what the first job of a process loads (modules, caches) is not
# counted: the figure is the memory that grows with the table and the result.
small = pd.DataFrame({{"a": [1.0, 0.0, 1.0], "b": [1.0, 1.0, 0.0], "speaker": ["x", "y", "x"],
                      "talk": "one"}})
lv.unit_networks(small, codes=["a", "b"], units="speaker", conversations="talk",
                 window=lv.Stanza(4))
gc.collect()
before = package.reset_peak_rss()
try:
    nets = lv.unit_networks(data, codes=codes, units="speaker", conversations="talk",
                            window=lv.Stanza(4))
except MemoryError as e:
    print(json.dumps({{"columns": columns, "growth": package.peak_rss_growth(before),
                       "error": f"MemoryError: {{e}}"}}))
    sys.exit(0)
growth = package.peak_rss_growth(before)
result = int(nets.connections.to_numpy().nbytes)
print(json.dumps({{"columns": columns, "result": result, "growth": growth}}))
"""


def measure(lines: int, codes: int, units: int) -> dict:
    proc = subprocess.run(
        [sys.executable, "-c", WORKER.format(bench=os.path.dirname(os.path.abspath(__file__)),
                                             lines=lines, codes=codes, units=units)],
        capture_output=True, text=True)
    if proc.returncode != 0:
        return {"error": proc.stderr.strip().splitlines()[-1] if proc.stderr else
                f"exit status {proc.returncode}"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes: a smoke test")
    parser.add_argument("--codes", type=int, action="append",
                        help="number of codes (repeatable; default 300 and 2,000)")
    parser.add_argument("--lines", type=int, default=None, help="lines (default 2,000)")
    parser.add_argument("--units", type=int, default=10, help="speakers (default 10)")
    args = parser.parse_args(argv)
    lines = args.lines or (400 if args.quick else 2_000)
    cases = args.codes or ([40, 200] if args.quick else [300, 2_000])
    failed = False
    for codes in cases:
        m = measure(lines, codes, args.units)
        head = f"{codes:>6,} codes x {lines:,} lines, {args.units} units:"
        if "error" in m:
            failed = True
            print(f"{head} failed: {m['error']}"
                  + (f" (peak growth {m['growth'] / 2**20:.1f} MiB)" if "growth" in m else ""))
            continue
        base = m["columns"] + m["result"]
        print(f"{head} columns {m['columns'] / 2**20:7.1f} MiB, result "
              f"{m['result'] / 2**20:7.1f} MiB, peak growth {m['growth'] / 2**20:8.1f} MiB = "
              f"{m['growth'] / base:.2f}x columns + result (goal: at most 3x)", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
