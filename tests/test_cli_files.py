"""What the command line writes and says about a researcher's own file: key columns that meet
the fixed columns of its tables, the cells it names in a message, and the line numbers it
carries into the table of lines."""

import json

import numpy as np
import pandas as pd
import pytest

import liborvek as lv
from cli_run import cli
from csv_checks import cells_run_as_formulas


def lines_file(folder, units="speaker", n=48, seed=0):
    """A small coded discussion as a CSV file: four groups, three speakers each."""
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({
        "group": np.repeat(["g1", "g2", "g3", "g4"], n // 4),
        units: np.tile(["ann", "bob", "cy"], n // 3),
        "time": np.arange(n, dtype=float),
        "A": rng.integers(0, 2, n), "B": rng.integers(0, 2, n), "C": rng.integers(0, 2, n)})
    path = folder / "lines.csv"
    data.to_csv(path, index=False)
    return path, data


def test_a_unit_column_named_like_the_picture_column_is_refused_before_computing(tmp_path):
    path, _ = lines_file(tmp_path, units="file")
    job = [path, "--units", "file", "--conversations", "group", "--codes", "A,B,C",
           "--window", "stanza", "--out", tmp_path / "out"]
    status, _, err = cli(*job)
    assert status == 2 and "--units names a column 'file'" in err and "--no-plots" in err, err
    assert not (tmp_path / "out").exists()
    status, _, err = cli(*job, "--no-plots")
    assert status == 0, err


def test_a_unit_key_named_like_a_dimension_is_refused_by_compare(tmp_path):
    path, data = lines_file(tmp_path, units="dim2")
    data["condition"] = np.where(data["group"].isin(["g1", "g2"]), "x", "y")
    data.to_csv(path, index=False)
    status, _, err = cli(path, "--units", "group,dim2", "--conversations", "group", "--codes",
                         "A,B,C", "--window", "stanza", "--keep", "condition", "--no-plots",
                         "--out", tmp_path / "nets")
    assert status == 0, err
    status, _, err = cli("compare", tmp_path / "nets", "--by", "condition", "--out",
                         tmp_path / "compared")
    assert status == 2 and "the unit key 'dim2' has the name of a column of the points" in err
    assert not (tmp_path / "compared").exists()


def test_a_table_whose_keys_and_columns_share_a_name_is_refused_by_the_writer(tmp_path):
    nets = lv.unit_networks(
        pd.DataFrame({"g": ["a", "a", "b", "b"], "A": [1, 0, 1, 1], "B": [0, 1, 1, 0]}),
        codes=["A", "B"], units="g", conversations="g", window=lv.Stanza(2))
    nets.code_counts = nets.code_counts.rename(columns={"A": "g"})
    with pytest.raises(lv.InputError, match="code_counts.csv: the column 'g' would be "
                                            "written twice"):
        nets.to_csv(tmp_path / "out")
    assert not (tmp_path / "out").exists()


def grouped_networks(tmp_path):
    """A networks job of twelve speakers (three per group) with a condition per group."""
    path, data = lines_file(tmp_path)
    data["condition"] = np.where(data["group"].isin(["g1", "g2"]), "x", "y")
    data["speaker"] = data["group"] + "-" + data["speaker"]
    data.to_csv(path, index=False)
    status, _, err = cli(path, "--units", "speaker", "--conversations", "group", "--codes",
                         "A,B,C", "--window", "stanza", "--keep", "condition", "--no-plots",
                         "--out", tmp_path / "nets")
    assert status == 0, err
    return tmp_path / "nets"


def test_compare_enumerates_when_the_draws_reach_the_splits_and_refuses_huge_counts(tmp_path):
    nets = grouped_networks(tmp_path)  # 6 and 6 speakers: 924 splits
    status, printed, err = cli("compare", nets, "--by", "condition", "--permutations", "5000",
                               "--out", tmp_path / "c")
    assert status == 0, err
    settings = json.loads((tmp_path / "c" / "settings.json").read_text())
    assert (settings["permutations"], settings["splits"]) == ("exact", 924)
    assert "every one of the 924 splits" in printed
    status, _, err = cli("compare", nets, "--by", "condition", "--permutations",
                         "99999999999999999999999", "--out", tmp_path / "d")
    assert status == 2 and "more than the 1,000,000,000 drawn permutations" in err, err
    assert not (tmp_path / "d").exists()


HOSTILE = ["=HYPERLINK(\"http://x\",\"y\")", "=cmd|' /C calc'!A0", "@SUM(A1)", "+1+2"]


def test_the_command_lines_csv_files_hold_no_cell_a_spreadsheet_would_run(tmp_path):
    path, data = lines_file(tmp_path)
    data["speaker"] = np.resize(HOSTILE + ["'quoted", "-x"], len(data))
    data["condition"] = np.where(data["group"].isin(["g1", "g2"]), "=open", "@closed")
    data.to_csv(path, index=False)
    status, _, err = cli(path, "--units", "group,speaker", "--conversations", "group",
                         "--codes", "A,B,C", "--window", "stanza", "--keep", "condition",
                         "--out", tmp_path / "nets")
    assert status == 0, err
    status, _, err = cli("compare", tmp_path / "nets", "--by", "condition", "--out",
                         tmp_path / "compared")
    assert status == 0, err
    written = [*(tmp_path / "nets").rglob("*.csv"), *(tmp_path / "compared").glob("*.csv")]
    assert {p.name for p in written} >= {"units.csv", "connections.csv", "line_connections.csv",
                                         "index.csv", "means.csv"}
    assert cells_run_as_formulas(written) == []
    index = pd.read_csv(tmp_path / "nets" / "plots" / "index.csv", dtype=str)
    assert "'@SUM(A1)" in set(index["speaker"]) and "''quoted" in set(index["speaker"])
    means = pd.read_csv(tmp_path / "compared" / "means.csv", dtype=str)
    assert list(means["condition"]) == ["'=open", "'@closed"]
    back = lv.read_networks(tmp_path / "nets")
    assert set(back.connections.index.get_level_values("speaker")) == \
        set(HOSTILE + ["'quoted", "-x"])


def test_a_dataframe_cell_that_is_no_number_is_named_by_its_row_label():
    data = pd.DataFrame({"g": ["a"] * 4 + ["b"] * 4, "A": ["0", "1", "0", "x", "1", "0", "1", "1"],
                         "B": [1, 0, 1, 1, 0, 0, 1, 1]}, index=[f"r{k}" for k in range(8)])
    with pytest.raises(lv.InputError, match=r"code column 'A' is not numeric \(dtype \w+\): 'x' "
                                            r"at line 4 of conversation 'a' \(row 'r3'\)"):
        lv.unit_networks(data, codes=["A", "B"], units="g", conversations="g",
                         window=lv.Stanza(2))


def test_the_table_of_lines_of_a_csv_file_holds_each_lines_line_in_the_file(tmp_path):
    path, data = lines_file(tmp_path)
    text = path.read_text().splitlines(keepends=True)
    text.insert(5, "\n")  # a blank line, which a reader skips: the later lines move one down
    path.write_text("".join(text))
    status, _, err = cli(path, "--units", "speaker", "--conversations", "group", "--codes",
                         "A,B,C", "--window", "stanza", "--no-plots", "--out", tmp_path / "out")
    assert status == 0, err
    lines = pd.read_csv(tmp_path / "out" / "line_connections.csv", index_col="row")
    assert list(lines.columns[:3]) == ["speaker", "group", "line"]
    expected = np.where(lines.index < 4, lines.index + 2, lines.index + 3)
    np.testing.assert_array_equal(lines["line"].to_numpy(), expected)
    file_lines = path.read_text().splitlines()
    for row, line in lines["line"].items():  # the line of the file that holds that row
        assert file_lines[line - 1].split(",")[:2] == [data["group"][row], data["speaker"][row]]
    back = lv.read_networks(tmp_path / "out")
    assert back.settings["file_lines"] == "line"
    assert back.line_connections["line"].tolist() == lines["line"].tolist()
