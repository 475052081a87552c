"""A results folder read back: refused when it was edited into something its settings.json
does not describe (with the file, column and line at fault), and read back exactly when it was
not, whatever its text cells hold (the empty text, names a spreadsheet would run)."""

from __future__ import annotations

import csv
import json
import shutil

import numpy as np
import pandas as pd
import pytest

import liborvek as lv
from csv_checks import cells as csv_cells, cells_run_as_formulas

CODES = ["A", "B", "C"]
NAMES = ["", "=HYPERLINK(\"http://x\",\"y\")", "=cmd|' /C calc'!A0", "@SUM(A1)", "+1+2",
         "-x", "'quoted", "\ttab", "\rreturn", "NA", "plain"]


def lines(names, n=66, seed=3):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({
        "group": np.repeat(["g1", "g2", "g3"], n // 3),
        "speaker": np.resize(names, n),
        "t": np.tile(np.arange(n // 3, dtype=float), 3),
        **{code: rng.integers(0, 2, n) for code in CODES}})
    data["team"] = data["group"].map({"g1": "red", "g2": "", "g3": "-blue"})
    return data


def job(data, **options):
    return lv.unit_networks(data, **{**dict(codes=CODES, units=["group", "speaker"],
                                            conversations="group",
                                            window=lv.TimeWindow("t", 3.0), keep="team"),
                                     **options})


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """One job written as CSV and as Parquet, and its networks."""
    folder = tmp_path_factory.mktemp("written")
    nets = job(lines(["ann", "bob", "cy"]))
    nets.to_csv(folder / "csv")
    nets.to_parquet(folder / "parquet")
    other = job(lines(["ann", "bob", "cy"]).rename(columns={"C": "D"}), codes=["A", "B", "D"])
    other.to_csv(folder / "other")
    return folder, nets


def edited(written, tmp_path, form="csv"):
    folder = tmp_path / "results"
    shutil.copytree(written[0] / form, folder)
    return folder


def rows(path):
    return path.read_text().splitlines(keepends=True)


def copy_row(folder, name, line):
    text = rows(folder / name)
    text.insert(line, text[line - 1])
    (folder / name).write_text("".join(text))


def delete_row(folder, name, line):
    text = rows(folder / name)
    del text[line - 1]
    (folder / name).write_text("".join(text))


def set_cell(folder, name, line, column, value):
    with (folder / name).open(newline="") as file:
        table = list(csv.reader(file))
    table[line - 1][table[0].index(column)] = value
    with (folder / name).open("w", newline="") as file:
        csv.writer(file).writerows(table)


def settings(folder, change):
    path = folder / "settings.json"
    data = json.loads(path.read_text())
    change(data)
    path.write_text(json.dumps(data))


EDITS = {
    "a row copied twice": (
        lambda f, w: copy_row(f, "connections.csv", 3),
        "connections.csv gives the unit ('g1', 'bob') twice, at line 3 and line 4: each unit "
        "has one row"),
    "a row deleted from the units": (
        lambda f, w: delete_row(f, "units.csv", 5),
        "units.csv holds the unit ('g2', 'bob') at line 5, where connections.csv holds "
        "('g2', 'ann') at line 5; every per-unit table holds the same units in the same order"),
    "the last unit deleted": (
        lambda f, w: delete_row(f, "code_counts.csv", 10),
        "code_counts.csv lacks the unit ('g3', 'cy') of connections.csv (line 10): it has 8 "
        "units, not 9"),
    "units in another order": (
        lambda f, w: (f / "units.csv").write_text("".join(
            [rows(f / "units.csv")[0], *reversed(rows(f / "units.csv")[1:])])),
        "units.csv holds the unit ('g3', 'cy') at line 2, where connections.csv holds "
        "('g1', 'ann') at line 2"),
    "the lines of another job": (
        lambda f, w: shutil.copy(w[0] / "other" / "line_connections.csv",
                                 f / "line_connections.csv"),
        "line_connections.csv: its header lacks the column 'A & C', which settings.json says "
        "the table has"),
    "a table of another job": (
        lambda f, w: shutil.copy(w[0] / "other" / "misses.csv", f / "misses.csv"),
        "misses.csv: its header lacks the column 'A & C'"),
    "a table of another job, its settings too": (
        lambda f, w: [shutil.copy(w[0] / "other" / "line_connections.csv",
                                  f / "line_connections.csv"),
                      settings(f, lambda s: s["tables"].update(line_connections=json.loads(
                          (w[0] / "other" / "settings.json").read_text())["tables"][
                              "line_connections"]))],
        "line_connections.csv: column 'A & D' (column 5 of the file) is 'A & D', expected "
        "'A & C': its columns are not those of the job settings.json describes (the pairs of "
        "its codes; codes 'A', 'B', 'C', undirected)"),
    "a line copied twice": (
        lambda f, w: copy_row(f, "line_connections.csv", 2),
        "line_connections.csv holds 67 lines, but settings.json says the job had 66 response "
        "lines"),
    "text in a column of numbers": (
        lambda f, w: set_cell(f, "connections.csv", 4, "B & C", "abc"),
        "connections.csv: column 'B & C', line 4: 'abc' is not a number, as the column holds "
        "(dtype float64 in settings.json)"),
    "a fraction among whole numbers": (
        lambda f, w: set_cell(f, "code_counts.csv", 3, "A", "1.5"),
        "code_counts.csv: column 'A', line 3: '1.5' is not a whole number"),
    "an empty line count": (
        lambda f, w: set_cell(f, "units.csv", 6, "n_lines", ""),
        "units.csv: column 'n_lines', line 6: '' is not a whole number"),
    "a line of more fields": (
        lambda f, w: (f / "misses.csv").write_text(
            "".join(r if k != 2 else r.rstrip("\n") + ",1\n"
                    for k, r in enumerate(rows(f / "misses.csv")))),
        "misses.csv: line 3 has 6 fields, the header 5"),
    "a column renamed": (
        lambda f, w: (f / "self_connections.csv").write_text(
            (f / "self_connections.csv").read_text().replace("speaker,A,B,C", "speaker,A,B,Z",
                                                              1)),
        "self_connections.csv: its header lacks the column 'C', which settings.json says the "
        "table has"),
    "codes that are not a list": (
        lambda f, w: settings(f, lambda s: s.update(codes=5)),
        "settings.json: 'codes' must be a list of distinct column names, got 5"),
    "a table's schema cut": (
        lambda f, w: settings(f, lambda s: s["tables"]["units"].pop("index")),
        "settings.json: 'tables' of 'units' must give its 'index', 'index_names' and 'dtypes'"),
    "units keyed otherwise": (
        lambda f, w: settings(f, lambda s: s.update(units=["speaker", "group"])),
        "connections.csv: its rows are keyed by 'group', 'speaker', but settings.json says the "
        "units are keyed by 'speaker', 'group'"),
}


@pytest.mark.parametrize("edit", EDITS)
def test_a_folder_edited_by_hand_is_refused_naming_the_file_and_row(written, tmp_path, edit):
    change, message = EDITS[edit]
    folder = edited(written, tmp_path)
    change(folder, written)
    with pytest.raises(lv.InputError) as raised:
        nets = lv.read_networks(folder)
        nets.line_connections
    assert message in str(raised.value)


@pytest.mark.parametrize("edit", ["a row copied twice", "the lines of another job"])
def test_a_parquet_folder_edited_by_hand_is_refused(written, tmp_path, edit):
    folder = edited(written, tmp_path, "parquet")
    if edit == "a row copied twice":
        frame = pd.read_parquet(folder / "connections.parquet")
        pd.concat([frame.iloc[:2], frame.iloc[1:]]).to_parquet(folder / "connections.parquet")
        message = "connections.parquet gives the unit ('g1', 'bob') twice, at row 2 and row 3"
    else:
        other = job(lines(["ann", "bob", "cy"]).rename(columns={"C": "D"}),
                    codes=["A", "B", "D"])
        other.line_connections.rename_axis("row").to_parquet(folder / "line_connections.parquet")
        message = "line_connections.parquet: column 'A & D'"
    with pytest.raises(lv.InputError, match=message.replace("(", r"\(").replace(")", r"\)")):
        lv.read_networks(folder).line_connections


def test_compare_refuses_a_folder_whose_units_lost_a_row(written, tmp_path):
    from liborvek.cli import main as cli

    folder = edited(written, tmp_path)
    delete_row(folder, "units.csv", 5)
    assert cli.main(["compare", str(folder), "--by", "team", "--groups", "red,-blue",
                     "--out", str(tmp_path / "compared")]) == 2
    assert not (tmp_path / "compared").exists()


@pytest.mark.parametrize("form", ["csv", "parquet"])
def test_names_of_every_kind_come_back_exactly(tmp_path, form):
    """The empty text is not a missing value, a name a spreadsheet would run is a name, and
    the table of lines has one index name however it was written."""
    data = lines(NAMES)
    data.loc[data["group"] == "g3", "team"] = None  # a missing keep value beside an empty one
    nets = job(data)
    nets.write(tmp_path / "r", form)
    back = lv.read_networks(tmp_path / "r")
    for name, frame in nets.tables().items():
        assert back.tables()[name].equals(frame), name
    assert list(back.connections.index.get_level_values("speaker").unique()) == \
        sorted(set(NAMES))
    assert back.attributes["team"].isna().sum() == len(NAMES)  # g3 only, not the empty team
    assert (back.attributes["team"] == "").sum() == len(NAMES)
    assert back.line_connections.index.name == "row"


def test_no_csv_cell_or_header_a_spreadsheet_would_run(tmp_path):
    data = lines(NAMES).rename(columns={"C": "=C"})
    data["score"] = data["group"].map({"g1": -3, "g2": -1.5, "g3": 2})
    nets = job(data, codes=["A", "B", "=C"], keep=["team", "score"])
    nets.to_csv(tmp_path / "r")
    written = list((tmp_path / "r").glob("*.csv"))
    assert cells_run_as_formulas(written) == []
    cells = [cell for _, cell in csv_cells(written)]
    assert "'=HYPERLINK(\"http://x\",\"y\")" in cells and "''quoted" in cells
    assert "'=C" in cells and "A & '=C" not in cells  # a pair label is text as a whole
    assert "-3.0" in cells and "-1.5" in cells  # numbers stay numbers
    back = lv.read_networks(tmp_path / "r")
    assert back.codes == ("A", "B", "=C")
    for name, frame in nets.tables().items():
        assert back.tables()[name].equals(frame), name
