"""Per-speaker co-occurrence networks of a coded discussion.

Reads a CSV file with one line per utterance: a group column, a speaker column, a time column
and one 0/1 (or count) column per code. Each speaker of each group is a unit. For every unit it
computes, with _liborvek:

* its unit network (accumulate_unit_networks): each of the speaker's lines is a response, and
  the earlier lines of the speaker's group that lie within --window time units before it are its
  ground, with weight 1; the co-occurrences of the ground's codes with the response's codes
  (plus the response's own code pairs) are folded to code pairs, weighted per line by --weight
  and summed over the speaker's lines. The missed co-occurrences (a code in the ground while a
  code is absent from the response) and the self-connections come with it;
* its stanza network (accumulate_stanza): for each of the speaker's lines, the code pairs that
  co-occur in a moving window of the last --stanza lines of the group, one per line, summed over
  the speaker's lines.

It writes the networks as CSV files and draws one picture per unit into the output folder.

    python examples/example.py                       # the shipped team discussion, into out/
    python examples/example.py my_data.csv --out results --window 60 --speaker-column student
"""

from __future__ import annotations

import argparse
import csv
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

import _liborvek as lo

SHIPPED_DATA = Path(__file__).resolve().parent / "data" / "team_discussion.csv"
WEIGHT_MODELS = ("binary", "product", "sqrt", "log1p")
# Below this many units the job is quick enough that a progress line would only be noise.
PROGRESS_FROM = 10


@dataclass
class Group:
    """One group's lines in time order: the context of every speaker in it."""

    name: str
    codes: np.ndarray  # n x p, float64
    times: np.ndarray  # n, float64
    speakers: list[str]  # speaker of each line
    rows: list[int]  # 1-based data row of each line in the input file


@dataclass
class Unit:
    group: str
    speaker: str
    lines: list[int]  # positions of the speaker's lines in the group's context
    networks: dict[str, np.ndarray] = field(default_factory=dict)
    stanza: np.ndarray | None = None
    code_lines: np.ndarray | None = None  # per code, the number of the speaker's lines with it


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Per-speaker co-occurrence networks of a coded discussion (CSV in, CSV and PNG out).",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    parser.add_argument("csv", nargs="?", type=Path, default=SHIPPED_DATA,
                        help="coded data: one line per utterance")
    parser.add_argument("--out", type=Path, default=Path("out"), help="output folder")
    parser.add_argument("--group-column", default="group")
    parser.add_argument("--speaker-column", default="speaker")
    parser.add_argument("--time-column", default="time")
    parser.add_argument("--codes", help="comma-separated code columns (default: every other column)")
    parser.add_argument("--window", type=float, default=30.0,
                        help="earlier lines of the group count as ground while their time plus "
                             "this window is later than the response line's time")
    parser.add_argument("--weight", choices=WEIGHT_MODELS, default="binary",
                        help="per-line weight model applied before the lines are summed")
    parser.add_argument("--ordered", action="store_true",
                        help="directed networks (ground code -> response code) instead of code pairs")
    parser.add_argument("--stanza", type=int, default=4,
                        help="stanza window in lines, the focal line included")
    parser.add_argument("--no-plots", action="store_true", help="write the CSV files only")
    args = parser.parse_args(argv)
    if args.window < 0:
        parser.error("--window must be 0 or more")
    if args.stanza < 1:
        parser.error("--stanza must be at least 1")
    return args


def read_groups(path: Path, group_col: str, speaker_col: str, time_col: str,
                code_cols: list[str] | None) -> tuple[list[str], list[Group]]:
    """Reads the CSV file into groups, each sorted by time (ties keep the file's order)."""
    with open(path, newline="", encoding="utf-8-sig") as f:
        reader = csv.DictReader(f)
        columns = reader.fieldnames or []
        for name in (group_col, speaker_col, time_col, *(code_cols or [])):
            if name not in columns:
                raise SystemExit(f"{path}: no column '{name}'; the columns are: {', '.join(columns)}")
        codes = code_cols or [c for c in columns if c not in (group_col, speaker_col, time_col)]
        if len(codes) < 2:
            raise SystemExit(f"{path}: at least two code columns are needed, found {codes}")
        by_group: dict[str, list[tuple[float, int, str, list[float]]]] = {}
        for row_number, record in enumerate(reader, start=1):
            try:
                when = float(record[time_col])
                values = [float(record[c]) for c in codes]
            except (TypeError, ValueError):
                raise SystemExit(f"{path}: data row {row_number}: time and codes must be numbers") from None
            by_group.setdefault(record[group_col], []).append(
                (when, row_number, record[speaker_col], values))
    groups = []
    for name, lines in by_group.items():
        lines.sort(key=lambda line: (line[0], line[1]))
        groups.append(Group(
            name=name,
            codes=np.array([line[3] for line in lines], dtype=np.float64),
            times=np.array([line[0] for line in lines], dtype=np.float64),
            speakers=[line[2] for line in lines],
            rows=[line[1] for line in lines],
        ))
    return codes, groups


def pair_labels(codes: list[str], ordered: bool) -> list[str]:
    """Column labels in the library's layouts: ground code i -> response code j at i + p*j when
    ordered, code pairs (i, j), i < j, ordered by j then i otherwise."""
    p = len(codes)
    if ordered:
        return [f"{codes[i]} -> {codes[j]}" for j in range(p) for i in range(p)]
    return [f"{codes[i]} & {codes[j]}" for j in range(p) for i in range(j)]


def undirected(values: np.ndarray, p: int, ordered: bool) -> np.ndarray:
    """Pair values (i < j) for drawing: a directed network's two directions are added."""
    if not ordered:
        return values
    matrix = values.reshape(p, p, order="F")
    both = matrix + matrix.T
    return np.array([both[i, j] for j in range(p) for i in range(j)])


class Progress:
    """A one-line progress report on stderr for long runs."""

    def __init__(self, total: int):
        self.total = total
        self.shown = total >= PROGRESS_FROM
        self.live = self.shown and sys.stderr.isatty()
        self.step = max(1, total // 4)

    def update(self, done: int, label: str) -> None:
        if not self.shown:
            return
        if self.live:
            print(f"\r  units {done}/{self.total}  {label:<40.40}", end="", file=sys.stderr, flush=True)
        elif done % self.step == 0 or done == self.total:
            print(f"  units {done}/{self.total}", file=sys.stderr, flush=True)

    def close(self) -> None:
        if self.live:
            print(file=sys.stderr, flush=True)


def compute(groups: list[Group], args: argparse.Namespace) -> list[Unit]:
    # The default tensor: every ground line weighs 1 and counts while it lies within the window.
    tensor = np.array([1.0, args.window])
    units = []
    for group in groups:
        for speaker in dict.fromkeys(group.speakers):
            lines = [k for k, s in enumerate(group.speakers) if s == speaker]
            units.append(Unit(group.name, speaker, lines))
    by_group = {group.name: group for group in groups}
    stanza_rows = {
        group.name: lo.accumulate_stanza(group.codes, window_back=args.stanza, ordered=args.ordered)
        for group in groups
    }
    progress = Progress(len(units))
    for done, unit in enumerate(units, start=1):
        group = by_group[unit.group]
        # No factors: the lookup table has no columns and the two-number tensor applies to all.
        no_factors = np.zeros((len(group.times), 0), dtype=np.int32)
        unit.networks = lo.accumulate_unit_networks(
            tensor, [2], [], [], [], no_factors, unit.lines, group.codes, group.times,
            ordered=args.ordered, weight=args.weight)
        unit.stanza = stanza_rows[unit.group][unit.lines].sum(axis=0)
        unit.code_lines = (group.codes[unit.lines] > 0).sum(axis=0)
        progress.update(done, f"{unit.group} / {unit.speaker}")
    progress.close()
    return units


def write_table(path: Path, header: list[str], rows: list[list[object]]) -> None:
    with open(path, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(header)
        writer.writerows(rows)


def fmt(value: float) -> str:
    return f"{value:.10g}"


def write_csv_files(out: Path, codes: list[str], groups: list[Group], units: list[Unit],
                    args: argparse.Namespace) -> list[tuple[Path, str]]:
    labels = pair_labels(codes, args.ordered)
    lead = ["group", "speaker", "lines"]
    written = []

    def unit_table(name: str, columns: list[str], values, what: str) -> None:
        rows = [[u.group, u.speaker, len(u.lines), *map(fmt, values(u))] for u in units]
        write_table(out / name, lead + columns, rows)
        written.append((out / name, f"{len(units)} units x {len(columns)} {what}"))

    unit_table("unit_networks.csv", labels, lambda u: u.networks["connection_counts"], "connections")
    unit_table("unit_misses.csv", labels, lambda u: u.networks["miss_counts"], "missed connections")
    unit_table("unit_self_connections.csv", codes, lambda u: u.networks["self_connection_counts"],
               "self-connections")
    unit_table("stanza_networks.csv", labels, lambda u: u.stanza, "stanza connections")

    by_group = {group.name: group for group in groups}
    line_rows = []
    for unit in units:
        group = by_group[unit.group]
        for k, line in enumerate(unit.lines):
            line_rows.append([unit.group, unit.speaker, group.rows[line], fmt(group.times[line]),
                              *map(fmt, unit.networks["row_connection_counts"][k])])
    write_table(out / "line_networks.csv", ["group", "speaker", "row", "time", *labels], line_rows)
    written.append((out / "line_networks.csv", f"{len(line_rows)} lines, raw counts"))
    return written


def draw(path: Path, codes: list[str], unit: Unit, scale: float, args: argparse.Namespace) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    p = len(codes)
    angles = np.pi / 2 - 2 * np.pi * np.arange(p) / p  # clockwise from the top
    xy = np.column_stack([np.cos(angles), np.sin(angles)])
    edges = undirected(unit.networks["connection_counts"], p, args.ordered)

    fig, ax = plt.subplots(figsize=(6, 6), dpi=110)
    pairs = [(i, j) for j in range(p) for i in range(j)]
    for (i, j), value in sorted(zip(pairs, edges), key=lambda e: e[1]):
        if value > 0:
            share = value / scale
            ax.plot(*xy[[i, j]].T, color="#1f5f8b", linewidth=0.6 + 9 * share,
                    alpha=0.25 + 0.6 * share, solid_capstyle="round", zorder=1)
    present = unit.code_lines > 0
    sizes = 120 + 900 * unit.code_lines / max(1, unit.code_lines.max())
    ax.scatter(*xy[present].T, s=sizes[present], color="#e8a33d", edgecolor="#7a4f10", zorder=2)
    ax.scatter(*xy[~present].T, s=120, facecolor="white", edgecolor="#999999", zorder=2)
    for k, name in enumerate(codes):
        x, y = xy[k]
        ax.text(1.16 * x, 1.16 * y, name, fontsize=10,
                ha="left" if x > 0.3 else "right" if x < -0.3 else "center",
                va="bottom" if y > 0.3 else "top" if y < -0.3 else "center",
                color="black" if present[k] else "#999999")
    mode = "both directions added" if args.ordered else "code pairs"
    ax.set_title(f"{unit.speaker} ({unit.group}): {len(unit.lines)} lines\n"
                 f"weight {args.weight}, window {args.window:g}, {mode}; "
                 f"strongest edge {edges.max():g}", fontsize=10)
    fig.text(0.5, 0.015, "edge width: connection weight, on one scale for all units\n"
             "node size: the speaker's lines with the code (hollow: none)",
             ha="center", fontsize=7.5, color="#555555")
    ax.set_xlim(-1.5, 1.5)
    ax.set_ylim(-1.5, 1.5)
    ax.set_aspect("equal")
    ax.axis("off")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def file_name(*parts: str) -> str:
    return "_".join(re.sub(r"[^\w.-]+", "-", part).strip("-") or "unnamed" for part in parts)


def summary(codes: list[str], units: list[Unit], args: argparse.Namespace) -> str:
    labels = pair_labels(codes, args.ordered)
    head = ("group", "speaker", "lines", "connections", "misses", "strongest connection")
    table = []
    for u in units:
        counts = u.networks["connection_counts"]
        best = int(np.argmax(counts)) if counts.size else 0
        strongest = f"{labels[best]} ({counts[best]:g})" if counts.size and counts[best] > 0 else "-"
        table.append((u.group, u.speaker, str(len(u.lines)), f"{counts.sum():g}",
                      f"{u.networks['miss_counts'].sum():g}", strongest))
    widths = [max(len(row[k]) for row in [head, *table]) for k in range(len(head))]
    right = {2, 3, 4}
    lines = []
    for row in [head, *table]:
        cells = [c.rjust(w) if k in right else c.ljust(w) for k, (c, w) in enumerate(zip(row, widths))]
        lines.append("  ".join(cells).rstrip())
    lines.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    code_cols = [c.strip() for c in args.codes.split(",")] if args.codes else None
    codes, groups = read_groups(args.csv, args.group_column, args.speaker_column,
                                args.time_column, code_cols)
    n_lines = sum(len(g.times) for g in groups)
    print(f"Read {n_lines} lines, {len(groups)} groups and {len(codes)} codes from {args.csv}")

    units = compute(groups, args)
    args.out.mkdir(parents=True, exist_ok=True)
    written = write_csv_files(args.out, codes, groups, units, args)
    if not args.no_plots:
        plots = args.out / "plots"
        plots.mkdir(exist_ok=True)
        # One scale for every picture, so that edge widths compare across units.
        scale = max((undirected(u.networks["connection_counts"], len(codes), args.ordered).max()
                     for u in units), default=0.0) or 1.0
        for unit in units:
            draw(plots / f"{file_name(unit.group, unit.speaker)}.png", codes, unit, scale, args)
        written.append((plots, f"{len(units)} pictures, one per unit"))

    print(f"\n{summary(codes, units, args)}\n")
    print(f"Wrote into {args.out.resolve()}:")
    for path, what in written:
        print(f"  {path.name + ('/' if path.is_dir() else ''):<28} {what}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
