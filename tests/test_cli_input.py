"""The command line's table in the forms researchers keep it: compressed (.gz, .bz2, .xz, a
.zip of one file) and tab-separated (.tsv, .tab) files are read as the plain CSV file is, with
the same checks and lines; TRUE/FALSE columns are 0/1 codes, in a file, a DataFrame or a
Parquet file."""

import bz2
import gzip
import json
import lzma
import zipfile
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import liborvek as lv
from cli_run import cli

ROOT = Path(__file__).resolve().parents[1]
SHIPPED = ROOT / "examples" / "data" / "team_discussion.csv"
CODES = list(pd.read_csv(SHIPPED, nrows=0).columns[3:])
JOB = ["--units", "group,speaker", "--conversations", "group", "--time", "time", "--length", "30"]


def written(path: Path, text: str) -> Path:
    """``text`` saved at ``path`` as its suffixes say: compressed, or in a .zip."""
    data = text.encode()
    suffix = path.suffix.lower()
    if suffix == ".zip":
        with zipfile.ZipFile(path, "w") as archive:
            archive.writestr(path.stem, data)
    else:
        opener = {".gz": gzip.open, ".bz2": bz2.open, ".xz": lzma.open}.get(suffix)
        if opener is None:
            path.write_bytes(data)
        else:
            with opener(path, "wb") as file:
                file.write(data)
    return path


def tables(folder: Path) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir()) if p.suffix == ".csv"}


@pytest.mark.parametrize("name", ["lines.csv.gz", "lines.csv.bz2", "lines.csv.xz",
                                  "lines.csv.zip", "lines.tsv", "lines.tab", "lines.TSV.GZ"])
def test_compressed_and_tab_separated_files_give_the_networks_of_the_csv_file(tmp_path, name):
    text = SHIPPED.read_text()
    if ".tsv" in name.lower() or ".tab" in name:
        text = text.replace(",", "\t")
    path = written(tmp_path / name, text)
    assert cli(SHIPPED, *JOB, "--no-plots", "--out", tmp_path / "plain")[0] == 0
    status, printed, err = cli(path, *JOB, "--no-plots", "--out", tmp_path / "other")
    assert (status, err) == (0, ""), err
    assert f"codes from {path}\n" in printed
    assert tables(tmp_path / "other") == tables(tmp_path / "plain")
    settings = [json.loads((tmp_path / f / "settings.json").read_text())
                for f in ("plain", "other")]
    assert settings[0] == settings[1]


RAGGED = "group,speaker,time,A\nG,a,1,0\nG,b,2,1\nG,a,3,1,1\nG,b,4,0\n"
CELL = "group,speaker,time,A,B\nG,a,1,0,1\nG,b,2,x,1\nG,a,3,1,0\nG,b,4,0,0\nG,a,5,1,1\n" \
       "G,b,6,0,1\nG,a,7,1,0\nG,b,8,1,1\nG,a,9,0,0\nG,b,10,1,0\nG,a,11,1,1\n"


@pytest.mark.parametrize("name, text, message", [
    # The same checks, at the lines of the text inside.
    ("ragged.csv.gz", RAGGED, "ragged.csv.gz is ragged: line 4 has 5 fields, the header 4"),
    ("ragged.tsv.xz", RAGGED.replace(",", "\t"), "is ragged: line 4 has 5 fields, the header 4"),
    ("cell.csv.zip", CELL, "column 'A' holds numbers of 0 or more but for 1 cell: line 3 'x'"),
    ("cell.tab", CELL.replace(",", "\t"), "but for 1 cell: line 3 'x'"),
    # The separator the name says, or a message saying how the file is read.
    ("commas.tsv", RAGGED.splitlines()[0] + "\nG,a,1,0\n",
     "commas.tsv looks comma-separated (read with tabs its header is one column, "
     "'group,speaker,time,A'): liborvek reads .tsv and .tab files as tab-separated and other "
     "files as comma-separated; name it .csv or save it as CSV with commas, or as Parquet"),
    ("tabs.csv.gz", RAGGED.replace(",", "\t"),
     "tabs.csv.gz looks tab-separated (read with commas its header is one column, "
     "'group\\tspeaker\\ttime\\tA'): liborvek reads .tsv and .tab files as tab-separated and "
     "other files as comma-separated; name it .tsv or save it"),
    ("broken.csv.gz", None, "cannot read broken.csv.gz: "),
])
def test_a_compressed_or_tab_separated_file_is_checked_as_a_csv_file(tmp_path, monkeypatch,
                                                                      name, text, message):
    monkeypatch.chdir(tmp_path)
    if text is None:
        Path(name).write_bytes(b"\x1f\x8b\x08 not gzip at all")
    else:
        written(Path(name), text)
    status, _, err = cli(name, "--units", "speaker", "--conversations", "group", "--window",
                         "stanza", "--out", "out")
    assert (status, err.count("\n")) == (2, 1), err
    assert err.startswith("liborvek: error: ") and message in err, err


def test_a_zip_is_read_when_it_holds_one_table(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    text = SHIPPED.read_text()
    with zipfile.ZipFile("two.zip", "w") as archive:
        archive.writestr("lines.csv", text)
        archive.writestr("more lines.csv", text)
    status, _, err = cli("two.zip", *JOB, "--out", "out")
    assert (status, err) == (2, "liborvek: error: two.zip holds 2 files ('lines.csv', 'more "
                                "lines.csv'): a .zip is read when it holds one table; unpack "
                                "it and give the table's file\n")
    # What macOS adds beside a file it compresses is no second table.
    with zipfile.ZipFile("mac.csv.zip", "w") as archive:
        archive.writestr("lines.csv", text)
        archive.writestr("__MACOSX/._lines.csv", b"\x00\x05\x16\x07")
    status, _, err = cli("mac.csv.zip", *JOB, "--no-plots", "--out", "out")
    assert (status, err) == (0, "")


# ---------------------------------------------------------------------------------------------
# TRUE/FALSE codes
# ---------------------------------------------------------------------------------------------


def _spelled(values: pd.Series, true: str, false: str) -> pd.Series:
    return values.map({1: true, 0: false})


def test_a_true_false_table_gives_the_networks_of_its_0_1_table(tmp_path):
    lines = pd.read_csv(SHIPPED)
    spellings = [("TRUE", "FALSE"), ("true", "false"), ("True", "False")]
    logical = lines.copy()
    for k, code in enumerate(CODES):
        logical[code] = _spelled(lines[code], *spellings[k % 3])
    logical.to_csv(tmp_path / "logical.csv", index=False)
    assert cli(SHIPPED, *JOB, "--no-plots", "--out", tmp_path / "numbers")[0] == 0
    status, printed, err = cli(tmp_path / "logical.csv", *JOB, "--no-plots", "--out",
                               tmp_path / "logical")
    assert (status, err) == (0, ""), err
    assert f"liborvek: codes (no --codes given): {', '.join(CODES)}\n" in printed
    assert tables(tmp_path / "logical") == tables(tmp_path / "numbers")


def test_true_false_with_an_empty_cell_is_refused_at_that_cell(tmp_path):
    logical = pd.read_csv(SHIPPED)
    logical["Risk"] = _spelled(logical["Risk"], "TRUE", "FALSE").where(logical.index != 17)
    logical.to_csv(tmp_path / "gap.csv", index=False)
    for codes in ([], ["--codes", "Idea,Risk"]):
        status, _, err = cli(tmp_path / "gap.csv", *JOB, *codes, "--out", tmp_path / "out")
        assert status == 2, err
        assert ("line 19 (empty)" if not codes else "code NaN at line 19 of gap.csv") in err, err


@pytest.mark.parametrize("form", ["frame", "parquet"])
def test_bool_code_columns_are_codes_of_0_and_1(tmp_path, form):
    lines = pd.read_csv(SHIPPED)
    logical = lines.astype({code: bool for code in CODES[:6]})  # some bool, some integers
    if form == "parquet":
        logical.to_parquet(tmp_path / "lines.parquet")
        logical = pd.read_parquet(tmp_path / "lines.parquet")
        assert (logical.dtypes[CODES[:6]] == bool).all()
    arguments = dict(codes=CODES, units=["group", "speaker"], conversations="group",
                     window=lv.TimeWindow("time", 30.0), weight="product")
    expected = lv.unit_networks(lines, **arguments)
    got = lv.unit_networks(logical, **arguments)
    for name, table in expected.tables().items():
        pd.testing.assert_frame_equal(got.tables()[name], table, check_exact=True)
    assert np.array_equal(got.code_counts.to_numpy(), expected.code_counts.to_numpy())
