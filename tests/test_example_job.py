"""The example job (examples/example.py): run as a researcher runs it, its CSV files are checked
against networks recomputed here from their definitions with plain NumPy."""

import csv
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[1]
JOB = ROOT / "examples" / "example.py"
SHIPPED = ROOT / "examples" / "data" / "team_discussion.csv"


def run_job(*args, cwd):
    return subprocess.run([sys.executable, str(JOB), *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, check=False)


def read_table(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], rows[1:]


def load(path, group, speaker, time, codes=None):
    """Per group: the lines in time order (file order on ties), their speakers and times."""
    with open(path, newline="") as f:
        records = list(csv.DictReader(f))
    codes = codes or [c for c in records[0] if c not in (group, speaker, time)]
    groups = {}
    for number, rec in enumerate(records, start=1):
        groups.setdefault(rec[group], []).append(
            (float(rec[time]), number, rec[speaker], [float(rec[c]) for c in codes]))
    out = {}
    for name, lines in groups.items():
        lines.sort(key=lambda x: (x[0], x[1]))
        out[name] = (np.array([x[3] for x in lines]), np.array([x[0] for x in lines]),
                     [x[2] for x in lines])
    return codes, out


def weigh(values, model, ordered):
    if model == "binary":
        return values if ordered else np.where(values > 0, 1.0, values)
    return {"product": values, "sqrt": np.sqrt(values), "log1p": np.log1p(values)}[model]


def pairs(matrix, ordered):
    """A directed p x p matrix in the job's column order: ground i -> response j at i + p*j, or
    folded to pairs (i, j), i < j, by j then i."""
    p = matrix.shape[0]
    if ordered:
        return matrix.flatten(order="F")
    return np.array([matrix[i, j] + matrix[j, i] for j in range(p) for i in range(j)])


def unit_networks(codes, times, lines, window, model, ordered):
    """Each line of the unit is a response; the group's earlier lines whose time plus the
    window is later than the response's are its ground, weight 1."""
    p = codes.shape[1]
    off = 1.0 - np.eye(p)
    hits, misses, selfs, raw = 0.0, 0.0, 0.0, []
    for r in lines:
        ground = codes[[i for i in range(r) if times[i] + window > times[r]]].sum(axis=0)
        response = codes[r]
        h = np.outer(ground, response) + 0.5 * np.outer(response, response) * off
        m = np.outer(ground, response == 0)
        raw.append(pairs(h, ordered))
        hits = hits + weigh(pairs(h, ordered), model, ordered)
        misses = misses + weigh(pairs(m, ordered), model, ordered)
        selfs = selfs + weigh(np.diag(h), model, ordered)
    return hits, misses, selfs, np.array(raw)


def stanza_rows(codes, back, ordered):
    """Per focal line, the pairs co-occurring in it or between it and the back - 1 lines before
    it (directed: earlier lines as ground, the focal line as response), clamped to 1."""
    p = codes.shape[1]
    rows = []
    for i in range(len(codes)):
        earlier = codes[max(0, i - back + 1):i].sum(axis=0)
        focal = codes[i]
        if ordered:
            value = pairs(np.outer(earlier, focal) + 0.5 * np.outer(focal, focal) * (1 - np.eye(p)), True)
        else:
            both = earlier + focal
            value = np.array([both[a] * both[b] - earlier[a] * earlier[b]
                              for b in range(p) for a in range(b)])
        rows.append(np.where(value > 0, 1.0, value))
    return np.array(rows)


def check_outputs(out, data, columns, window=30.0, model="binary", ordered=False, stanza=4,
                  codes=None):
    names, groups = load(data, *columns, codes=codes)
    p = len(names)
    expected = {}
    expected_lines = []
    for group, (matrix, times, speakers) in groups.items():
        per_line = stanza_rows(matrix, stanza, ordered)
        for speaker in dict.fromkeys(speakers):
            lines = [k for k, s in enumerate(speakers) if s == speaker]
            hits, misses, selfs, raw = unit_networks(matrix, times, lines, window, model, ordered)
            expected[(group, speaker)] = (len(lines), hits, misses, selfs, per_line[lines].sum(axis=0))
            expected_lines += [(group, speaker, times[k], row) for k, row in zip(lines, raw)]

    width = p * p if ordered else p * (p - 1) // 2
    for position, name in enumerate(["unit_networks", "unit_misses", "unit_self_connections",
                                     "stanza_networks"], start=1):
        header, rows = read_table(out / f"{name}.csv")
        assert header[:3] == ["group", "speaker", "lines"]
        assert len(header) == 3 + (p if name == "unit_self_connections" else width)
        assert [(r[0], r[1]) for r in rows] == list(expected)
        for r in rows:
            want = expected[(r[0], r[1])]
            assert int(r[2]) == want[0]
            np.testing.assert_allclose(np.array(r[3:], dtype=float), want[position], rtol=1e-9)

    header, rows = read_table(out / "line_networks.csv")
    assert header[:4] == ["group", "speaker", "row", "time"] and len(header) == 4 + width
    assert len(rows) == len(expected_lines)
    for r, (group, speaker, time, raw) in zip(rows, expected_lines):
        assert (r[0], r[1], float(r[3])) == (group, speaker, time)
        np.testing.assert_allclose(np.array(r[4:], dtype=float), raw, rtol=1e-9)
    return expected


def test_shipped_job_writes_networks_pictures_and_a_summary(tmp_path):
    run = run_job("--out", tmp_path / "out", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    out = tmp_path / "out"
    expected = check_outputs(out, SHIPPED, ("group", "speaker", "time"))

    header, _ = read_table(out / "unit_networks.csv")
    assert header[3:6] == ["Question & Idea", "Question & Evidence", "Idea & Evidence"]
    pictures = sorted((out / "plots").iterdir())
    assert len(pictures) == len(expected) >= 10
    for picture in pictures:
        assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert str(out.resolve()) in run.stdout
    for group, speaker in expected:
        assert any(line.split()[:2] == [group, speaker] for line in run.stdout.splitlines())
    # Many units: progress on stderr, never mixed into the summary on stdout.
    assert f"units {len(expected)}/{len(expected)}" in run.stderr


@pytest.mark.parametrize(
    "options",
    [
        {"window": 60.0, "model": "sqrt", "ordered": True, "stanza": 2},
        {"window": 0.0, "model": "product", "ordered": False, "stanza": 1},
        {"window": 45.0, "model": "log1p", "ordered": False, "stanza": 6},
    ],
)
def test_options_reach_the_computation(tmp_path, options):
    args = ["--out", tmp_path, "--no-plots", "--window", options["window"],
            "--weight", options["model"], "--stanza", options["stanza"]]
    run = run_job(*args, *(["--ordered"] if options["ordered"] else []), cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    check_outputs(tmp_path, SHIPPED, ("group", "speaker", "time"), **options)
    assert not (tmp_path / "plots").exists()


def test_own_layout_with_other_column_names_and_chosen_codes(tmp_path):
    data = tmp_path / "mine.csv"
    data.write_text(
        "team,student,minute,note,A,B,C\n"
        "t1,ann,3,hello,1,0,1\n"
        "t1,bob,1,hi,1,1,0\n"
        "t2,cat,1,x,0,1,1\n"
        "t1,ann,2,ok,0,1,1\n"
        "t2,dan,2,y,1,1,0\n"
        "t1,bob,9,bye,1,0,1\n")
    run = run_job(data, "--out", tmp_path / "res", "--group-column", "team", "--speaker-column",
                  "student", "--time-column", "minute", "--codes", "A,B,C", "--window", "5",
                  cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    expected = check_outputs(tmp_path / "res", data, ("team", "student", "minute"), window=5.0,
                             codes=["A", "B", "C"])
    assert list(expected) == [("t1", "bob"), ("t1", "ann"), ("t2", "cat"), ("t2", "dan")]
    assert len(list((tmp_path / "res" / "plots").iterdir())) == 4
    assert run.stderr == ""  # few units: no progress report


@pytest.mark.parametrize(
    "args, message",
    [
        (["--speaker-column", "person"], "no column 'person'"),
        (["--window", "-1"], "--window must be 0 or more"),
    ],
)
def test_bad_requests_are_explained(tmp_path, args, message):
    run = run_job(*args, "--out", tmp_path, cwd=tmp_path)
    assert run.returncode != 0 and message in run.stderr
