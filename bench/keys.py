"""Benchmark: the group numbers of a table's keys (``_base.keys.group_ids``) against pandas.

    python bench/keys.py            # 2,000,000 rows (a minute)
    python bench/keys.py --quick    # 20,000 rows, a smoke test

Every job numbers its conversations and units, and the command line its groups when it looks
for codes, so the numbering runs on every line. The package numbers keys by its own code: the
offsets of integer keys from their smallest value where their range is small (no hashing or
sorting), pandas' factorize otherwise. This benchmark is why that code is kept rather than
``groupby(...).ngroup()``: it times, as medians of --repeat runs after one warm-up, the ways
taking turns,

    group_ids     liborvek._base.keys.group_ids(frame, columns)
    ngroup        frame.groupby(columns, sort=True, observed=True).ngroup()
    factorize     the NumPy way: pd.factorize(sort=True) per column, combined with np.unique

on keys researchers have: integer ids (one column, and conversation x speaker), text ids,
and a categorical, and reports each pandas way against group_ids. It first checks that the
three give the same numbers; the exit status is 1 when they do not.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

import numpy as np
import pandas as pd

from liborvek._base.keys import group_ids
from package import median_ms  # the ways taking turns, as every benchmark here times them


def make_keys(n: int, seed: int = 3) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    conversations = max(n // 400, 2)
    conversation = np.sort(rng.integers(0, conversations, n))
    speaker = rng.integers(0, 20, n)
    return pd.DataFrame({
        "conversation": conversation.astype(np.int64),
        "speaker": speaker.astype(np.int32),
        "student": pd.Series(rng.integers(0, n // 20 + 1, n)).map(lambda k: f"s{k:06d}"),
        "condition": pd.Categorical(np.where(conversation % 2 == 0, "scripted", "open")),
    })


def ngroup(frame: pd.DataFrame, columns: Sequence[str]) -> np.ndarray:
    return frame.groupby(list(columns), sort=True, observed=True).ngroup().to_numpy()


def factorized(frame: pd.DataFrame, columns: Sequence[str]) -> np.ndarray:
    codes = [pd.factorize(frame[c], sort=True)[0].astype(np.int64) for c in columns]
    key = codes[0]
    for more in codes[1:]:
        key = key * (int(more.max()) + 1) + more
    return np.unique(key, return_inverse=True)[1].reshape(-1)


WORKLOADS = {
    "integer ids": ["conversation"],
    "conversation x speaker": ["conversation", "speaker"],
    "text ids": ["student"],
    "category x integer": ["condition", "speaker"],
}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    n = 20_000 if args.quick else 2_000_000
    frame = make_keys(n)
    status = 0
    print(f"{n:,} rows; medians of {args.repeat} runs, the ways taking turns")
    print(f"{'keys':<24}{'group_ids':>12}{'ngroup':>12}{'factorize':>12}"
          f"{'ngroup / ours':>15}{'factorize / ours':>18}")
    for name, columns in WORKLOADS.items():
        ours = group_ids(frame, columns)
        for other in (ngroup(frame, columns), factorized(frame, columns)):
            if not np.array_equal(ours, other):
                print(f"{name}: the numbers differ", file=sys.stderr)
                status = 1
        ms = median_ms({"group_ids": lambda: group_ids(frame, columns),
                        "ngroup": lambda: ngroup(frame, columns),
                        "factorize": lambda: factorized(frame, columns)}, args.repeat)
        print(f"{name:<24}{ms['group_ids']:>10.1f}ms{ms['ngroup']:>10.1f}ms"
              f"{ms['factorize']:>10.1f}ms{ms['ngroup'] / ms['group_ids']:>14.2f}x"
              f"{ms['factorize'] / ms['group_ids']:>17.2f}x")
    return status


if __name__ == "__main__":
    sys.exit(main())
