"""Benchmark: a networks job from the command line with its report, against the same job with
its pictures alone.

    python bench/report.py              # 51 units, 5 rounds
    python bench/report.py --quick      # 9 units, 2 rounds, a smoke test of the harness

The workload: a CSV of 17 teams of 3 speakers (51 units), 12 codes, about 40 lines per speaker,
each team one conversation, a time window of 30. Each round runs, in a fresh process each and
taking turns:

    pictures    liborvek DATA --units team,speaker ... --out A   (the tables and plots/)
    report      the same with --report                           (and report.html)

and it reports the median whole-process time of each and their ratio. The report shows the
pictures the job drew for plots/, so it should cost little more than embedding them: the goal
is a ratio of at most 1.3. It first checks that the report holds one picture per unit, the very
bytes of plots/; the exit status is 1 when it does not.
"""

from __future__ import annotations

import argparse
import base64
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

CODES = [f"c{k:02d}" for k in range(12)]
GOAL = 1.3


def make_table(teams: int, speakers: int = 3, lines: int = 40, seed: int = 11) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    rows = teams * speakers * lines
    team = np.repeat([f"team{k:02d}" for k in range(teams)], speakers * lines)
    speaker = np.array([f"s{k}" for k in rng.integers(0, speakers, rows)])
    time_ = np.tile(np.arange(speakers * lines) * 7.0, teams)
    codes = (rng.random((rows, len(CODES))) < 0.18).astype(np.int64)
    frame = pd.DataFrame({"team": team, "speaker": speaker, "time": time_})
    for k, code in enumerate(CODES):
        frame[code] = codes[:, k]
    return frame


def command(data: Path, out: Path, report: bool) -> list[str]:
    return [sys.executable, "-m", "liborvek", str(data), "--units", "team,speaker",
            "--conversations", "team", "--time", "time", "--length", "30", "--out", str(out),
            *(["--report"] if report else [])]


def timed(args: list[str]) -> float:
    start = time.perf_counter()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def check(out: Path, units: int) -> str | None:
    """Why the report does not show the job's own pictures, or None."""
    html = (out / "report.html").read_text(encoding="utf-8")
    shown = [base64.b64decode(uri) for uri in
             re.findall(r'<img src="data:image/png;base64,([^"]+)"', html)]
    index = pd.read_csv(out / "plots" / "index.csv")
    drawn = [(out / "plots" / name).read_bytes() for name in index["file"]]
    if len(drawn) != units:
        return f"{len(drawn)} pictures in plots/ for {units} units"
    if not all(picture in shown for picture in drawn):
        return "the report does not show the pictures of plots/ as they were written"
    return None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int, default=None)
    options = parser.parse_args()
    teams = 3 if options.quick else 17
    rounds = options.rounds or (2 if options.quick else 5)
    with tempfile.TemporaryDirectory() as folder:
        where = Path(folder)
        data = where / "talk.csv"
        make_table(teams).to_csv(data, index=False)
        subprocess.run(command(data, where / "warm", True), check=True,
                       stdout=subprocess.DEVNULL)  # warm-up, and the check below
        why = check(where / "warm", teams * 3)
        if why is not None:
            print(f"report check failed: {why}")
            return 1
        times: dict[str, list[float]] = {"pictures": [], "report": []}
        for k in range(rounds):
            order = ("pictures", "report") if k % 2 == 0 else ("report", "pictures")
            for way in order:
                times[way].append(timed(command(data, where / way, way == "report")))
    medians = {way: statistics.median(values) for way, values in times.items()}
    print(f"{teams * 3} units, {rounds} rounds taking turns (whole-process times)")
    for way, values in times.items():
        print(f"  {way:<9} median {medians[way]:6.2f} s  "
              f"(rounds {', '.join(f'{v:.2f}' for v in values)})")
    ratio = medians["report"] / medians["pictures"]
    print(f"  report / pictures: {ratio:.2f} (goal: at most {GOAL})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
