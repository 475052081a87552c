"""What the command line writes and says about a researcher's own file: key columns that meet
the fixed columns of its tables, the cells it names in a message, and the line numbers it
carries into the table of lines."""

import contextlib
import io
import json

import numpy as np
import pandas as pd
import pytest

import liborvek as lv
from liborvek.cli import main as _cli


def cli(*args):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = _cli.main([str(a) for a in args])
    return status, out.getvalue(), err.getvalue()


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
