"""The command line (``liborvek``, ``python -m liborvek``), run as a researcher runs it: the
example job on the shipped data and each window's options. Its mistakes, codes, pictures and
output folder: test_cli.py."""

import json
import re
import shlex
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import liborvek as lv

ROOT = Path(__file__).resolve().parents[1]
SHIPPED = ROOT / "examples" / "data" / "team_discussion.csv"
CODES = ["Question", "Idea", "Evidence", "Agree", "Disagree", "Plan", "Risk", "Cost", "User",
         "Schedule", "Clarify", "Summary"]


def example_arguments():
    """The README's example command, which scripts/example.sh runs too (where the checkout has
    the scripts: the wheel check runs the tests without them)."""
    def command(text, pattern):
        return shlex.split(re.search(pattern, text.replace("\\\n", " "))[1])

    readme = command((ROOT / "README.md").read_text(),
                     r"\.venv/bin/liborvek (examples/data/team_discussion\.csv .*)")
    script = ROOT / "scripts" / "example.sh"
    if script.exists():
        assert command(script.read_text(), r"exec \.venv/bin/liborvek (.*?) \"\$@\"") == readme
    return [str(ROOT / a) if a.startswith("examples/") else a for a in readme]


def run_cli(*args, cwd):
    return subprocess.run([sys.executable, "-m", "liborvek", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, check=False)


def test_example_job_writes_tables_settings_pictures_and_a_summary(tmp_path):
    run = run_cli(*example_arguments(), cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    out = tmp_path / "out"
    expected = lv.unit_networks(pd.read_csv(SHIPPED), codes=CODES, units=["group", "speaker"],
                                conversations="group", window=lv.TimeWindow("time", 30.0))
    for name in ("connections", "self_connections", "misses", "self_misses", "code_counts"):
        written = pd.read_csv(out / f"{name}.csv", index_col=[0, 1])
        np.testing.assert_allclose(written.to_numpy(), getattr(expected, name).to_numpy(), rtol=1e-12)
        assert list(written.columns) == list(getattr(expected, name).columns)
    lines = pd.read_csv(out / "line_connections.csv", index_col=0)
    assert len(lines) == 330 and list(lines.columns[:2]) == ["group", "speaker"]
    settings = json.loads((out / "settings.json").read_text())
    assert settings["window"] == {"kind": "TimeWindow", "time": "time", "window": 30.0,
                                  "ground_weight": 1.0}
    pictures = sorted((out / "plots").glob("*.png"))
    assert len(pictures) == len(expected.connections) == 14
    index = pd.read_csv(out / "plots" / "index.csv")
    assert sorted(index["file"]) == [p.name for p in pictures]
    assert all(p.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" for p in pictures)
    assert str(out.resolve()) in run.stdout
    for group, speaker in expected.connections.index:
        assert f"{group} / {speaker}" in run.stdout


@pytest.mark.parametrize("command, options, mentioned", [
    ([], 25, "liborvek compare RESULTS --by COLUMN"),
    (["compare"], 12, "usage: liborvek compare [-h] --by COLUMN [--groups A,B[,C...]]"),
])
def test_every_option_shows_its_default_and_the_script_is_installed(command, options, mentioned):
    bin_dir = Path(sys.executable).parent
    run = subprocess.run([str(bin_dir / "liborvek"), *command, "--help"], capture_output=True,
                         text=True, check=False)
    assert run.returncode == 0
    assert mentioned in " ".join(run.stdout.split())
    entries = re.split(r"\n  (?=-)", run.stdout.split("options:", 1)[1])[1:]
    assert len(entries) > options
    for entry in entries:
        if not entry.startswith("-h"):
            assert "default" in entry, entry


@pytest.fixture(scope="module")
def own_table(tmp_path_factory):
    """A small table of one's own: ISO timestamps, a boolean column, a unit attribute."""
    folder = tmp_path_factory.mktemp("own")
    rng = np.random.default_rng(2)
    n = 60
    data = pd.DataFrame({
        "team": rng.choice(["t1", "t2"], n),
        "student": rng.choice(["ann", "bob", "cy"], n),
        "at": (pd.Timestamp("2024-03-01 10:00") + pd.to_timedelta(np.sort(rng.integers(0, 900, n)), "s")),
        "coded": rng.random(n) < 0.8,
        "A": rng.integers(0, 2, n), "B": rng.integers(0, 2, n), "C": rng.integers(0, 2, n),
    })
    data["level"] = data["student"].map({"ann": "senior", "bob": "junior", "cy": "junior"})
    data["seat"] = data["student"].map({"ann": 1, "bob": 2, "cy": 3})
    path = folder / "own.csv"
    data.to_csv(path, index=False)
    return path


OWN = dict(units=["team", "student"], conversations="team", codes=["A", "B", "C"])
CASES = [
    (["--window", "time", "--time", "at", "--length", "90s", "--responses", "coded", "--keep",
      "level", "--diagonal"],
     dict(window=lv.TimeWindow("at", "90s"), responses="coded", keep="level", diagonal=True)),
    (["--window", "stanza", "--lines", "2", "--directed", "--weight", "product", "--order", "at",
      "--executor", "processes"],
     dict(window=lv.Stanza(2), directed=True, weight="product", order="at")),
    (["--window", "factor", "--time", "at", "--factors", "level,student", "--from-response",
      "student", "--factor-weights", '[["senior", "ann", 2.0], ["junior", "bob", 0.5]]',
      "--length", "120", "--default", "1,60", "--misses", "no", "--weight", "product"],
     dict(weight="product", window=lv.FactorWindow("at", ("level", "student"),
                                 {("senior", "ann"): 2.0, ("junior", "bob"): 0.5}, 120.0,
                                 from_response=("student",), default=(1.0, 60.0)),
          misses=False)),
    (["--window", "decay", "--half-life", "2", "--weight", "sqrt", "--format", "parquet",
      "--executor", "threads"],
     dict(window=lv.Decay(lv.HalfLife(2.0)), weight="sqrt")),
    # JSON keys are text: "1" is the level 1 of a column of integers; JSON text is never taken
    # for a file name, however long.
    (["--window", "factor", "--time", "at", "--factors", "seat", "--factor-weights",
      '{"1": 2, "2": 0.5, "3": 1}' + " " * 300, "--length", "120", "--weight", "product"],
     dict(weight="product", window=lv.FactorWindow("at", ("seat",), {1: 2.0, 2: 0.5, 3: 1.0},
                                                   120.0))),
]


@pytest.mark.parametrize("options, arguments", CASES, ids=["time", "stanza", "factor", "decay", "integer levels"])
def test_options_reach_the_computation(tmp_path, own_table, options, arguments):
    run = run_cli(own_table, "--units", "team,student", "--conversations", "team", "--codes",
                  "A,B,C", "--out", tmp_path / "res", "--no-plots", *options, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    data = pd.read_csv(own_table)
    data["at"] = pd.to_datetime(data["at"])
    expected = lv.unit_networks(data, **OWN, **arguments)
    form = "parquet" if "parquet" in options else "csv"
    path = tmp_path / "res" / f"connections.{form}"
    written = pd.read_parquet(path) if form == "parquet" else pd.read_csv(path, index_col=[0, 1])
    np.testing.assert_allclose(written.to_numpy(), expected.connections.to_numpy(), rtol=1e-12)
    assert list(written.columns) == list(expected.connections.columns)
    assert (tmp_path / "res" / "misses.csv").exists() == (expected.misses is not None)
    assert not (tmp_path / "res" / "plots").exists()
