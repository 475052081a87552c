"""Benchmark: liborvek._engine.batch_networks on a whole batch, against the floor.

    python bench/batch.py            # 200,000 lines, 10,000 units over 20 conversations
    python bench/batch.py --quick    # 4,000 lines, a smoke test of the harness

The table is that of bench/package.py (make_table: 20 conversations, 12 codes, a FactorWindow
with a role read from the ground line and a phase read from the response line), except that
the units are speakers drawn at random for every line from 10,000, so that each unit has lines
in most conversations and its network is the fold of many per-conversation sums. It times, as
medians of --repeat runs taking turns after one warm-up:

    floor         one _liborvek.accumulate_unit_networks call per conversation with all its
                  lines as unit rows, on conversation arrays prepared beforehand: the
                  accumulation alone, without any per-unit sum
    batch         one batch_networks call for the whole table: codes in table order, already
                  sorted, so each conversation is read in place
    batch shuffled  the same with the table's rows shuffled: every conversation's lines are
                  gathered from codes by rows

and reports each against the floor. It first checks that batch_networks gives, bit for bit,
what liborvek.unit_networks gives for the same table; the exit status is 1 when it differs.
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _liborvek as lo  # noqa: E402
import liborvek as lv  # noqa: E402
from liborvek.compute.checks import check_table  # noqa: E402
from liborvek.compute.plan import make_plan  # noqa: E402
from liborvek import _engine  # noqa: E402
from package import CODES, PHASES, ROLES, factor_window, make_table, median_ms  # noqa: E402

def spread_table(n_lines: int, n_conversations: int, n_units: int) -> pd.DataFrame:
    """make_table's conversations, with every line's speaker drawn from all units."""
    data = make_table(n_lines, n_conversations, 20)
    speaker = np.random.default_rng(11).integers(0, n_units, len(data))
    return data.assign(speaker=speaker, role=np.array(ROLES)[speaker % len(ROLES)])


def engine_arrays(data: pd.DataFrame, tensor: np.ndarray, n_units: int) -> dict[str, Any]:
    """batch_networks' arguments for the whole table: lines sorted by conversation, then time
    (stable), read from the codes in table order."""
    conversation = data["conversation"].to_numpy()
    times = data["time"].to_numpy(dtype=np.float64)
    rows = np.lexsort((np.arange(len(data)), times, conversation))
    lookup = np.column_stack([
        pd.Categorical(data["role"], categories=sorted(ROLES)).codes,
        pd.Categorical(data["phase"], categories=sorted(PHASES)).codes]).astype(np.int32)
    counts = np.bincount(conversation)
    return dict(tensor=tensor, dims=[3, 4, 2], dims_receiver=[1],
                context_lookup=np.ascontiguousarray(lookup[rows]),
                codes=data[CODES].to_numpy(dtype=np.float64), rows=rows.astype(np.int64),
                times=times[rows], starts=np.concatenate([[0], np.cumsum(counts)]).astype(np.int64),
                line_units=data["speaker"].to_numpy()[rows].astype(np.int32), n_units=n_units)


def shuffled(args: dict[str, Any]) -> dict[str, Any]:
    """The same batch with the code table's rows in random order."""
    order = np.random.default_rng(12).permutation(len(args["codes"]))
    position = np.empty_like(order)
    position[order] = np.arange(len(order))
    return {**args, "codes": np.ascontiguousarray(args["codes"][order]),
            "rows": position[args["rows"]].astype(np.int64)}


def floor_inputs(args: dict[str, Any]) -> list[dict[str, Any]]:
    out = []
    starts = args["starts"]
    for s, e in zip(starts[:-1], starts[1:]):
        out.append(dict(codes=np.ascontiguousarray(args["codes"][args["rows"][s:e]]),
                        lookup=args["context_lookup"][s:e], times=args["times"][s:e],
                        unit_rows=list(range(e - s))))
    return out


def floor(args: dict[str, Any], convs: list[dict[str, Any]]) -> None:
    for c in convs:
        lo.accumulate_unit_networks(args["tensor"], args["dims"], [], args["dims_receiver"], [],
                                    c["lookup"], c["unit_rows"], c["codes"], c["times"])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes: a smoke test")
    parser.add_argument("--repeat", type=int, default=9, help="timed runs per measurement")
    args = parser.parse_args()
    n_lines, n_conversations, n_units = (4_000, 4, 200) if args.quick else (200_000, 20, 10_000)
    data = spread_table(n_lines, n_conversations, n_units)
    window = factor_window()
    options: dict[str, Any] = dict(codes=CODES, units="speaker", conversations="conversation",
                                   window=window)
    plan = make_plan(data.dtypes, **options)
    tensor = check_table(data, plan)[0].tensor
    batch = engine_arrays(data, tensor, n_units)
    mixed = shuffled(batch)
    convs = floor_inputs(batch)
    spans = data.groupby("speaker")["conversation"].nunique()
    print(f"{len(data):,} lines, {n_conversations} conversations, {len(spans):,} units with "
          f"lines in {spans.mean():.1f} conversations on average, {len(CODES)} codes, "
          "FactorWindow (role from the ground, phase from the response)")

    nets = lv.unit_networks(data, progress=False, **options)
    got = _engine.batch_networks(**batch)
    problems = [name for name, key in (("connections", "connection_counts"),
                                       ("self_connections", "self_connection_counts"),
                                       ("misses", "miss_counts"),
                                       ("self_misses", "self_miss_counts"))
                if getattr(nets, name).to_numpy().tobytes() != got[key].tobytes()]
    if _engine.batch_networks(**mixed)["connection_counts"].tobytes() != \
            got["connection_counts"].tobytes():
        problems.append("shuffled codes")
    for problem in problems:
        print("DIFFERS from unit_networks:", problem)

    figures = median_ms({
        "floor": lambda: floor(batch, convs),
        "batch": lambda: _engine.batch_networks(**batch),
        "batch shuffled": lambda: _engine.batch_networks(**mixed),
    }, args.repeat)
    for name, ms in figures.items():
        print(f"  {name:<15} {ms:9.1f} ms   {ms / figures['floor']:.2f}x the floor")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
