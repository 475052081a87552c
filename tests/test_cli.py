"""The command line's own ground: every mistake as one line and exit status 2 (one table of
cases), how it reads a CSV file's ids, codes and order (one table of tiny files), the codes it
finds when none are named, the names of its pictures, and its output
folder, written whole through one writer or left as it was. Run in this process: the example
job and the options run as a researcher runs them, in test_example_job.py."""

import base64
import contextlib
import json
import re
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import liborvek as lv
from cli_run import cli
from liborvek.cli import codes as _codes
from liborvek.cli import compare_command as _compare
from liborvek.cli import input as _input
from liborvek.cli import networks_command as _networks
from liborvek.cli import pictures as _pictures

ROOT = Path(__file__).resolve().parents[1]
SHIPPED = ROOT / "examples" / "data" / "team_discussion.csv"
JOB = ["--units", "group,speaker", "--conversations", "group"]
TIME = [*JOB, "--time", "time", "--length", "30"]
STANZA = [*JOB, "--window", "stanza"]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """A folder of the files researchers give by mistake, and of tables with a fault."""
    folder = tmp_path_factory.mktemp("files")
    shipped = pd.read_csv(SHIPPED)
    (folder / "semi.csv").write_text("group;speaker;time;A;B\nAster;Maya;1;0;1\n")
    (folder / "ragged.csv").write_text(
        "group,speaker,time,A\nG,a,1,0\nG,b,2,1\nG,a,3,1,1\nG,b,4,0\n")
    (folder / "short.csv").write_text("group,speaker,time,A\nG,a,1,0\n\nG,b,2\nG,a,3,1\n")
    (folder / "longer.csv").write_text("group,speaker,A\nG,a,1,0\nG,b,2,1\n")
    (folder / "twice.csv").write_text("conv,speaker,A,B,A\nG,a,1,0,1\nG,b,0,1,1\n")
    (folder / "clock_order.csv").write_text(
        "conv,speaker,at,A,B\nG,a,10:00:00,1,0\nG,b,9:05:00,0,1\nG,a,11:00:00,1,1\n")
    (folder / "not_parquet").mkdir()
    (folder / "not_parquet" / "part0.csv").write_text("group,speaker,A\nG,a,1\n")
    (folder / "nothing").mkdir()
    (folder / "text.parquet").write_text("group,speaker,A\nG,a,1\n")
    for name, value in (("cell_text", "x"), ("cell_empty", np.nan), ("cell_negative", -1)):
        spoilt = shipped.astype({"Risk": object})
        spoilt.loc[17, "Risk"] = value
        spoilt.to_csv(folder / f"{name}.csv", index=False)
    shipped[["group", "speaker", "time"]].to_csv(folder / "no_codes.csv", index=False)
    times = shipped.head(6).assign(time=[
        "2024-03-01T10:00:00", "2024-03-01T10:00:05+01:00", "2024-03-01T10:00:09",
        "2024-03-01T10:00:12", "2024-03-01T10:00:20", "2024-03-01T10:00:30"])
    times.to_csv(folder / "zones.csv", index=False)
    times.assign(time=times["time"].str.replace("+01:00", "").str.replace(
        "10:00:12", "10h00")).to_csv(folder / "clock.csv", index=False)
    roles = shipped.assign(role=shipped["speaker"].str.len() % 2 + 1)  # integers 1 and 2
    roles.to_csv(folder / "roles.csv", index=False)
    (folder / "inout").mkdir()
    shipped.to_csv(folder / "inout" / "connections.csv", index=False)
    (folder / "mine").mkdir()
    (folder / "mine" / "notes.txt").write_text("my own notes")
    (folder / "a_file").write_text("")
    shipped.to_parquet(folder / "lines.parquet")
    (folder / "pq").mkdir()
    shipped.to_parquet(folder / "pq" / "part0.parquet")
    study(shipped).to_csv(folder / "networks")
    study(shipped).to_csv(folder / "other_networks")
    (folder / "compared").mkdir()
    (folder / "compared" / "settings.json").write_text('{"liborvek": "0", "command": "compare"}')
    return folder


def study(lines):
    """The networks of the shipped discussion with three unit attributes: the condition each
    group worked in (Aster and Birch scripted), its session (1 or 2) and a site that all
    share."""
    scripted = lines["group"].isin(["Aster", "Birch"])
    lines = lines.assign(condition=np.where(scripted, "scripted", "open"),
                         session=np.where(scripted, 1, 2), site="north")
    return lv.unit_networks(lines, codes=list(lines.columns[3:15]), units=["group", "speaker"],
                            conversations="group", window=lv.TimeWindow("time", 30.0),
                            keep=["condition", "session", "site"])


FACTOR = [*JOB, "--window", "factor", "--time", "time", "--factors"]
COMPARE = ["compare", "networks", "--by", "condition"]
ERRORS = [
    # The table: missing, or not what a reader of CSV or Parquet can use.
    (["missing.csv", *STANZA], "no such file: missing.csv"),
    ([SHIPPED, "--units", "speaker"], "the following arguments are required: --conversations "
                                      "(liborvek --help lists the options)"),
    ([SHIPPED, *STANZA, "--weight", "square"], "argument --weight: invalid choice: 'square'"),
    (["not_parquet", *STANZA],
     "folder not_parquet is read as a folder of Parquet files, but 1 of its 1 files are not "
     "Parquet ('part0.csv')"),
    (["nothing", *STANZA], "folder nothing holds no files"),
    (["text.parquet", *STANZA], "text.parquet is not a Parquet file, as its name says"),
    (["semi.csv", *STANZA],
     "semi.csv looks semicolon-separated (read with commas its header is one column, "
     "'group;speaker;time;A;B')"),
    (["ragged.csv", *STANZA], "ragged.csv is ragged: line 4 has 5 fields, "
                                                 "the header 4"),
    (["short.csv", *STANZA], "short.csv is ragged: line 4 has 3 fields, "
                                                "the header 4"),
    (["longer.csv", *STANZA], "longer.csv is ragged: line 2 has 4 fields, "
                                                 "the header 3"),
    (["twice.csv", "--units", "speaker", "--conversations", "conv", "--window", "stanza"],
     "twice.csv: its header names the column 'A' twice, as columns 3 and 5"),
    # Columns and values the job refuses, in the words of the command line.
    ([SHIPPED, "--units", "person", "--conversations", "group", "--time", "time", "--length",
      "30"], "no column 'person' (units); the columns are: 'group'"),
    ([SHIPPED, *JOB, "--codes", "Idea,speaker", "--window", "stanza"], "column 'speaker' is a code"),
    ([SHIPPED, *TIME, "--length", "-5"], "--length must be 0 or more"),
    (["cell_empty.csv", "--units", "speaker", "--conversations", "group", "--window", "stanza",
      "--codes", "Idea,Risk"],
     "column 'Risk': code NaN at line 19 of cell_empty.csv"),
    # The cell at fault, by its line in the file (the header is line 1), with --codes too.
    (["cell_text.csv", "--units", "speaker", "--conversations", "group", "--window", "stanza",
      "--codes", "Idea,Risk"], "code column 'Risk' is not numeric (dtype str): 'x' at line 19 "
                               "of cell_text.csv"),
    # Codes found without --codes: a column of numbers but for a few cells.
    (["cell_text.csv", *STANZA],
     "column 'Risk' holds numbers of 0 or more but for 1 cell: line 19 'x'; so it may be a "
     "code or not"),
    (["cell_empty.csv", *STANZA], "but for 1 cell: line 19 (empty)"),
    (["cell_negative.csv", *STANZA], "but for 1 cell: line 19 -1;"),
    (["no_codes.csv", *STANZA],
     "no column holds codes (numbers of 0 or more in every cell, named by no other option); "
     "name them with --codes; left out: time (a time, line number or id, by its name)"),
    # Times of text.
    (["zones.csv", *TIME, "--codes", "Idea,Plan"],
     "time column 'time' mixes times with a time zone (line 3: '2024-03-01T10:00:05+01:00') "
     "and times without one (line 2: '2024-03-01T10:00:00')"),
    (["clock.csv", *TIME, "--codes", "Idea,Plan"],
     "time column 'time' holds text that is not an ISO 8601 date and time (such as "
     "2024-03-01 10:00:05): line 5 '2024-03-01T10h00'"),
    # An order column of text is read as times too, never sorted as text.
    (["clock_order.csv", "--units", "speaker", "--conversations", "conv", "--window", "stanza",
      "--order", "at"], "order column 'at' holds text that is not an ISO 8601 date and time "
                        "(such as 2024-03-01 10:00:05): line 2 '10:00:00'"),
    # Options of one window given to another, and missing ones.
    ([SHIPPED, *STANZA, "--length", "30"],
     "--length does not apply to --window stanza"),
    ([SHIPPED, *FACTOR, "speaker", "--factor-windows", "3", "--length", "3"],
     "give --length or --factor-windows, not both"),
    # JSON text: never a file name, however long; object keys are text.
    ([SHIPPED, *FACTOR, "speaker", "--factor-weights", "{oops", "--length", "3"],
     "--factor-weights: not valid JSON: Expecting property name enclosed in double quotes at "
     "character 2"),
    ([SHIPPED, *FACTOR, "speaker", "--factor-weights", "[" + " " * 300 + "[oops]]",
      "--length", "3"], "--factor-weights: not valid JSON"),
    ([SHIPPED, *FACTOR, "speaker", "--factor-weights", "weights.json", "--length", "3"],
     "--factor-weights: 'weights.json' is neither JSON nor the name of a file"),
    ([SHIPPED, *FACTOR, "speaker", "--factor-weights", '{"Maya": 2}', "--length", "3",
      "--weight", "product"], "does not cover the levels"),
    (["roles.csv", *FACTOR, "role", "--factor-weights", '{"1": 1, "lead": 0}', "--length", "3"],
     "--factor-weights: factor 'role' holds whole numbers, but the level 'lead' is not one; "
     "write levels as the column holds them (in the list form"),
    (["roles.csv", *FACTOR, "role,speaker", "--factor-weights", '{"1": 1}', "--length", "3"],
     "--factor-weights: an object {level: value} is for one factor; for the 2 factors give a "
     "list of [level, ..., value] rows"),
    # Weights that "binary" cannot see: the package's rule, in the options' words, before the
    # table is read.
    ([SHIPPED, *FACTOR, "speaker", "--factor-weights", '{"Maya": 2}', "--length", "3"],
     "--factor-weights['Maya'] is 2, but --weight binary counts a pair once per line whatever "
     "its weight, so only ground weights of 0 or 1 can change a network; pass --weight product "
     "(or sqrt, log1p) to weigh lines by it"),
    ([SHIPPED, *TIME, "--ground-weight", "0.5"], "--ground-weight is 0.5, but --weight binary "
                                                 "counts a pair once per line"),
    ([SHIPPED, *FACTOR, "speaker", "--length", "3", "--default", "2,3", "--weight", "binary"],
     "--default weight is 2, but --weight binary counts a pair once per line whatever its "
     "weight"),
    ([SHIPPED, *JOB, "--window", "decay", "--half-life", "2"],
     "--window decay weighs each earlier line by 0.5**(d/H), but --weight binary (the default) "
     "counts a pair once per line whatever its weight, so the decay would change nothing; "
     "pass --weight product (or sqrt, log1p)"),
    # The output folder.
    (["inout/connections.csv", *TIME, "--out", "inout"],
     "output folder 'inout' holds the input 'inout/connections.csv', which writing there would "
     "replace"),
    ([SHIPPED, *TIME, "--out", "mine"], "output folder 'mine' holds files ('notes.txt') that "
                                        "are not results of liborvek; choose a new or empty "
                                        "folder, or allow overwriting (--overwrite)"),
    ([SHIPPED, *TIME, "--out", "a_file"], "output folder 'a_file' is a file, not a folder"),
    (["pq", *TIME, "--out", "pq/results"],
     "output folder 'pq/results' is inside the input folder 'pq': the results would become "
     "part of it, and a later read of it would take them for input"),
    ([SHIPPED, *TIME, "--out", "compared", "--overwrite"],
     "output folder 'compared' holds the results of a comparison, which writing unit networks "
     "there would break (its settings.json would be replaced)"),
    ([SHIPPED, *TIME, "--out", "a_file/results"],
     "output folder 'a_file/results' cannot be made: "),
    # A cluster reading Parquet: refused before any cluster is started.
    (["lines.parquet", *TIME, "--workers", "2", "--codes", "Idea,Plan", "--format", "csv"],
     "--format csv: on a Dask cluster the workers read the Parquet input and write the tables "
     "themselves"),
    (["lines.parquet", *TIME, "--workers", "2"],
     "--codes: on a Dask cluster the workers read the Parquet input, so its code columns "
     "cannot be found here"),
    # liborvek compare: the results folder.
    (["compare", "nowhere", "--by", "condition"], "no results folder 'nowhere'"),
    (["compare", "mine", "--by", "condition"],
     "'mine' holds no results of liborvek: it has no settings.json of a finished job"),
    (["compare", SHIPPED, "--by", "condition"], "is a file, not a results folder"),
    (["compare", "networks"], "the following arguments are required: --by (liborvek compare "
                              "--help lists the options)"),
    # ... the groups and clusters.
    (["compare", "networks", "--by", "role"], "--by 'role' is neither a unit key level "
                                              "('group', 'speaker') nor a keep column "
                                              "('condition', 'session', 'site')"),
    (["compare", "networks", "--by", "site"],
     "--by 'site' has 1 level(s) ('north'): two groups are needed"),
    ([*COMPARE, "--groups", "scripted,nobody"],
     "--groups: group 'nobody' has no unit: the values of --by 'condition' are 'open', "
     "'scripted'"),
    # Values are named by their text: "1" is the session 1 (whole numbers, as read back).
    (["compare", "networks", "--by", "session", "--groups", "1,3"],
     "--groups: group '3' has no unit: the values of --by 'session' are 1, 2"),
    ([*COMPARE, "--groups", "scripted"], "argument --groups: expected two or more values of "
                                         "--by separated by commas, got 'scripted'"),
    ([*COMPARE, "--groups", "open,open"], "the value 'open' is named twice; each group is "
                                          "named once"),
    ([*COMPARE, "--groups", "open,scripted,"], "expected two or more values of --by separated "
                                               "by commas"),
    # ... k groups, pairs and the cumulative networks.
    (["compare", "networks", "--by", "group", "--groups", "Aster,Nobody,Cedar"],
     "--groups: group 'Nobody' has no unit: the values of --by 'group' are 'Aster', 'Birch', "
     "'Cedar', 'Dune'"),
    (["compare", "networks", "--by", "group", "--dims", "2"],
     "--dims 2: 4 groups have 3 dimensions between their means, so expected at least 3"),
    (["compare", "networks", "--by", "group", "--permutations", "exact"],
     "--permutations exact: 4,204,200 splits, more than the 2,000,000 enumerated; draw some "
     "(--permutations 10000)"),
    (["compare", "networks", "--by", "group", "--pair", "speaker"],
     "--pair: the paired tests compare two groups; 4 are compared ('Aster', 'Birch', 'Cedar', "
     "'Dune'): name two with --groups A,B"),
    ([*COMPARE, "--pair", "role"], "--pair 'role' is neither a unit key level ('group', "
                                   "'speaker') nor a keep column"),
    ([*COMPARE, "--pair", "site"], "--pair 'site': the value 'north' has 7 units in group "
                                   "'open'"),
    ([*COMPARE, "--pair", "speaker"], "--pair 'speaker': 0 pair(s) of units in groups 'open' "
                                      "and 'scripted'; the paired tests need at least two"),
    ([*COMPARE, "--over", "session"], "--over 'session' is not a level of the unit keys "
                                      "('group', 'speaker')"),
    (["compare", "networks", "--by", "group", "--groups", "Aster,Birch", "--cluster",
      "condition"], "cluster 'scripted' holds units of both groups ('Aster' and 'Birch'); whole "
                    "clusters are permuted, so each must lie in one group"),
    (["compare", "networks", "--by", "speaker", "--groups", "Maya,Ines"],
     "group 'Maya' has 1 unit: the tests need at least two in each group"),
    # ... and the numbers.
    ([*COMPARE, "--permutations", "0"],
     "argument --permutations: expected exact or a whole number of 1 or more, got '0'"),
    ([*COMPARE, "--permutations", "1.5"], "expected exact or a whole number of 1 or more"),
    ([*COMPARE, "--dims", "1"], "argument --dims: expected a whole number of 2 or more, as the "
                                "points picture needs two, got '1'"),
    ([*COMPARE, "--dims", "99"], "--dims 99: expected 1 to 13 for these data (n units centred on their mean vary in at most n - 1 dimensions"),
    ([*COMPARE, "--normalize", "sum"], "argument --normalize: invalid choice: 'sum'"),
    # ... and where it writes.
    ([*COMPARE, "--out", "networks"], "output folder 'networks' holds the input 'networks'"),
    ([*COMPARE, "--out", "networks/compared"],
     "output folder 'networks/compared' is inside the input folder 'networks': the results "
     "would become part of it"),
    ([*COMPARE, "--out", "other_networks", "--overwrite"],
     "output folder 'other_networks' holds the results of unit networks, which writing a "
     "comparison there would break"),
    ([*COMPARE, "--out", "mine"], "output folder 'mine' holds files ('notes.txt') that are not "
                                  "results of liborvek"),
]


@pytest.mark.parametrize("args, message", ERRORS)
def test_every_mistake_is_one_line_with_status_2(files, monkeypatch, args, message):
    monkeypatch.chdir(files)
    out = [] if "--out" in args else ["--out", "results"]
    status, _, err = cli(*args, *out)
    assert (status, err.count("\n")) == (2, 1), err
    assert err.startswith("liborvek: error: ") and message in err, err
    assert not (files / "results").exists()
    assert not list(files.glob(".*writing*")), "nothing is left beside the output folder"
    assert not list(files.glob("networks-*")), "nor a compare's default output folder"


# ---------------------------------------------------------------------------------------------
# The codes found without --codes
# ---------------------------------------------------------------------------------------------


def _table(n=12):
    """Three conversations of four lines, two units each; codes A and B."""
    rng = np.random.default_rng(3)
    return pd.DataFrame({
        "group": np.repeat(["g1", "g2", "g3"], n // 3),
        "speaker": np.tile(["ann", "bob"], n // 2),
        "A": rng.integers(0, 2, n), "B": rng.integers(0, 3, n)})


@pytest.mark.parametrize("name, values, left_out", [
    ("Unnamed: 0", np.arange(12),
     "an unnamed column, such as the row numbers a spreadsheet or pandas wrote"),
    ("n", np.arange(1, 13), "a line number (distinct increasing integers)"),
    ("turn", np.tile(np.arange(1, 5), 3), "a time, line number or id, by its name"),
    ("k", np.tile(np.arange(1, 5), 3), "increases along every conversation, as a time or a "
                                       "line number does"),
    ("posted", np.tile([0.0, 2.5, 7.0, 9.5], 3), "increases along every conversation, as a "
                                                 "time or a line number does"),
    ("condition", np.repeat([3, 7, 4], 4), "constant within each conversation, an attribute of it"),
    ("age", np.tile([31, 45], 6), "constant within each unit, an attribute of it"),
    ("time", np.arange(12) % 5 + 2.0, "a time, line number or id, by its name"),
    ("speaker_id", np.arange(12) % 5 + 2.0, "a time, line number or id, by its name"),
    ("score", np.where(np.arange(12) % 2, -1.5, 2.0), "numbers below 0"),
    ("note", np.array(["x"] * 11 + ["1"], dtype=object), "text"),
    ("blank", np.full(12, np.nan), "empty"),
    # TRUE/FALSE are 1 and 0: by the same rules as a column of 0 and 1.
    ("said", np.arange(12) % 2 == 0, "constant within each unit, an attribute of it"),
    ("Agree", np.tile([True, False, False, True], 3), None),
    ("Doubt", pd.array([True, False, False, True] * 3, dtype="boolean"), None),
    # A column of 0 and 1 is left out on strong evidence only: an id by its name, or the same
    # throughout each conversation (or unit), 0 in some and 1 in others.
    ("speaker_id", np.tile([0, 1], 6), "a time, line number or id, by its name"),
    ("treat", np.repeat([1, 0, 1], 4), "constant within each conversation, an attribute of it"),
    ("female", np.tile([1, 0], 6), "constant within each unit, an attribute of it"),
    # Else it is a code: a code named as times are, one absent from the table, one that is
    # rare; and so are counts, even one that rises along one conversation only.
    ("Time", np.tile([0, 1, 1, 0], 3), None),
    ("T", np.tile([0, 1, 1, 0], 3), None),
    ("absent", np.zeros(12, dtype=int), None),
    ("rare", np.eye(1, 12, 6, dtype=int)[0], None),
    ("Summary", np.array([0, 3, 1, 0, 2, 0, 0, 1, 5, 0, 0, 1]), None),
    ("Q", np.array([0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0]), None),
])
def test_which_columns_are_codes(name, values, left_out):
    data = _table()
    data.insert(0, name, values)
    source = _input.Source("t.parquet", None)
    codes = _codes.find_codes(data, {"group", "speaker"}, ["group"], ["speaker"], source)
    if left_out is None:
        assert (codes.chosen, codes.left_out) == ([name, "A", "B"], [])
    else:
        assert (codes.chosen, codes.left_out) == (["A", "B"], [(name, left_out)])


def test_found_codes_are_printed_and_computed(files, tmp_path):
    data = pd.read_csv(SHIPPED)
    data.insert(0, "line_no", np.arange(1, len(data) + 1))
    data.to_csv(tmp_path / "numbered.csv")  # with the row labels, as "Unnamed: 0"
    status, printed, err = cli(tmp_path / "numbered.csv", *STANZA,
                               "--no-plots", "--out", tmp_path / "out")
    assert status == 0, err
    codes = list(pd.read_csv(SHIPPED).columns[3:])
    assert f"liborvek: codes (no --codes given): {', '.join(codes)}\n" in printed
    assert ("liborvek: not codes: Unnamed: 0 (an unnamed column, such as the row numbers a "
            "spreadsheet or pandas wrote); line_no (a time, line number or id, by its name); time "
            "(a time, line number or id, by its name)\n") in printed
    assert json.loads((tmp_path / "out" / "settings.json").read_text())["codes"] == codes


# ---------------------------------------------------------------------------------------------
# Reading a CSV file
# ---------------------------------------------------------------------------------------------


# Tiny files as researchers write them, and what a stanza job (units conv,speaker) makes of
# each: the rows of units.csv as its text reads (keys and kept attributes, in its order), the
# codes found, and the input rows in the order of line_connections.csv.
READ = [
    pytest.param("conv,speaker,A,B\n01,7,1,0\n01,07,0,1\n1,7,1,1\n1,NA,0,1\n1,7,1,0\n", [],
                 [["01", "07"], ["01", "7"], ["1", "7"], ["1", "NA"]], ["A", "B"],
                 [1, 0, 2, 4, 3], id="ids-are-text-01-is-not-1-and-NA-is-a-speaker"),
    pytest.param("conv,speaker,A,B\n10,9,1,0\n10,10,0,1\n2,-3,1,1\n2,10,0,1\n", [],
                 [["2", "-3"], ["2", "10"], ["10", "9"], ["10", "10"]], ["A", "B"],
                 [2, 3, 0, 1], id="integer-ids-sort-as-numbers"),
    pytest.param("conv,speaker,cond,A,B\nc1,a,NA,1,0\nc1,b,open,0,1\nc2,a,NA,1,1\n",
                 ["--keep", "cond"], [["c1", "a", "NA"], ["c1", "b", "open"], ["c2", "a", "NA"]],
                 ["A", "B"], [0, 1, 2], id="a-kept-attribute-called-NA-is-text"),
    pytest.param("conv,speaker,treat,speaker_id,A,B\n"
                 "c1,a,1,0,1,0\nc1,b,1,1,0,1\nc1,a,1,0,1,1\n"
                 "c2,a,0,0,0,1\nc2,b,0,1,1,1\nc2,b,0,1,1,0\n", [],
                 [["c1", "a"], ["c1", "b"], ["c2", "a"], ["c2", "b"]], ["A", "B"],
                 [0, 2, 1, 3, 4, 5], id="0-1-attributes-and-ids-are-not-codes"),
    pytest.param("conv,speaker,Q,A\nc1,a,0,1\nc1,b,1,0\nc1,a,2,1\n"
                 "c2,a,0,1\nc2,b,0,0\nc3,a,0,1\nc3,b,0,1\n", [],
                 [["c1", "a"], ["c1", "b"], ["c2", "a"], ["c2", "b"], ["c3", "a"], ["c3", "b"]],
                 ["Q", "A"], [0, 2, 1, 3, 4, 5, 6], id="a-count-rising-in-one-conversation-is-a-code"),
    pytest.param("conv,speaker,at,A,B\nc,a,2024-03-01 10:00:00,1,0\n"
                 "c,a,2024-03-01 9:05:00,0,1\nc,a,2024-03-01 11:00:00,1,1\n",
                 ["--order", "at"], [["c", "a"]], ["A", "B"], [1, 0, 2],
                 id="an-order-column-of-text-is-read-as-times"),
]


@pytest.mark.parametrize("text, options, units, codes, order", READ)
def test_a_csv_file_is_read_as_its_researcher_means(tmp_path, text, options, units, codes,
                                                     order):
    (tmp_path / "lines.csv").write_text(text)
    status, _, err = cli(tmp_path / "lines.csv", "--units", "conv,speaker", "--conversations",
                         "conv", "--window", "stanza", "--lines", "2", *options, "--no-plots",
                         "--out", tmp_path / "out")
    assert status == 0, err
    written = pd.read_csv(tmp_path / "out" / "units.csv", dtype=str, keep_default_na=False)
    assert written.drop(columns="n_lines").to_numpy().tolist() == units
    assert json.loads((tmp_path / "out" / "settings.json").read_text())["codes"] == codes
    lines = pd.read_csv(tmp_path / "out" / "line_connections.csv")
    assert lines["row"].tolist() == order


@pytest.mark.parametrize("text, expected", [
    ("07", ["07"]), ("7", [7]), ("-7", [-7]), ("+7", ["+7"]), ("7.0", ["7.0"]), (" 7", [" 7"]),
    ("-0", ["-0"]), ("NA", ["NA"]), (str(2**63), [str(2**63)]), (str(-2**63), [-2**63]),
])
def test_a_key_is_an_integer_only_as_python_writes_one(text, expected):
    assert _input.text_keys(pd.Series([text], dtype=object)).tolist() == expected


def test_a_kept_attribute_called_NA_is_a_group_compare_finds(tmp_path):
    rng = np.random.default_rng(5)
    lines = pd.DataFrame({"conv": np.repeat(["c1", "c2"], 12),
                          "speaker": np.tile(["a", "b", "c", "d"], 6)})
    lines["cond"] = lines["speaker"].map({"a": "NA", "b": "NA", "c": "yes", "d": "yes"})
    for code in "ABC":
        lines[code] = rng.integers(0, 2, len(lines))
    lines.to_csv(tmp_path / "lines.csv", index=False)
    status, _, err = cli(tmp_path / "lines.csv", "--units", "speaker", "--conversations", "conv",
                         "--window", "stanza", "--keep", "cond", "--no-plots",
                         "--out", tmp_path / "nets")
    assert status == 0, err
    assert lv.read_networks(tmp_path / "nets").attributes["cond"].tolist() == [
        "NA", "NA", "yes", "yes"]
    status, printed, err = cli("compare", tmp_path / "nets", "--by", "cond",
                               "--out", tmp_path / "compared")
    assert status == 0, err
    assert printed.startswith("liborvek compare: 'NA' (2 units) vs 'yes' (2 units) of 'cond'")


# ---------------------------------------------------------------------------------------------
# Pictures
# ---------------------------------------------------------------------------------------------


LONG = "Ünïcode-" + "x" * 300


@pytest.mark.parametrize("units, names", [
    (["a b", "a-b"], ["a-b-{}.png", "a-b.png"]),
    (["Ann", "ann"], ["Ann-{}.png", "ann-{}.png"]),  # one file where case is ignored
    ([("a_b", "c"), ("a", "b_c")], ["a_b_c-{}.png", "a_b_c-{}.png"]),
    ([LONG, LONG + "y"], ["Ünïcode-" + "x" * 50 + "-{}.png"] * 2),
    (["CON", "../..", "", "Zoë"], ["CON-{}.png", "unit-{}.png", "unit-{}.png", "Zoë.png"]),
    ([1, "1"], ["1-{}.png", "1-{}-2.png"]),  # values that read the same
])
def test_picture_names_are_unique_readable_and_short(units, names):
    index = pd.MultiIndex.from_tuples(units) if isinstance(units[0], tuple) else \
        pd.Index(units, dtype=object)
    got = _pictures.picture_names(index)
    assert [re.sub(r"-[0-9a-f]{8}(?=(-\d+)?\.png$)", "-{}", name) for name in got] == names
    assert len({name.casefold() for name in got}) == len(got)
    assert all(len(name.encode()) <= 80 for name in got)
    assert _pictures.picture_names(index) == got  # the same units, the same names


def test_every_unit_gets_its_picture_and_the_report_shows_them(tmp_path):
    data = pd.read_csv(SHIPPED)
    data["speaker"] = data["speaker"].map({"Maya": "a b", "Ines": "a-b", "Tomas": LONG}).fillna(
        data["speaker"])
    data.to_csv(tmp_path / "names.csv", index=False)
    status, printed, err = cli(tmp_path / "names.csv", *TIME, "--report", "--out",
                               tmp_path / "out")
    assert status == 0, err
    plots = tmp_path / "out" / "plots"
    index = pd.read_csv(plots / "index.csv", keep_default_na=False)
    assert list(index.columns) == ["group", "speaker", "file"] and len(index) == 14
    pictures = sorted(p.name for p in plots.glob("*.png"))
    assert sorted(index["file"]) == pictures and len(pictures) == 14
    assert "plots/  14 pictures, one per unit, and index.csv (unit -> file)" in printed
    assert index.loc[index["speaker"] == "a-b", "file"].tolist() == ["Aster_a-b.png"]
    # The report shows each unit's picture, in unit order: the very bytes of its file.
    html = (tmp_path / "out" / "report.html").read_text()
    shown = [base64.b64decode(uri) for uri in
             re.findall(r'<img src="data:image/png;base64,([^"]+)"', html)]
    assert shown == [(plots / name).read_bytes() for name in index["file"]]


# ---------------------------------------------------------------------------------------------
# The output folder
# ---------------------------------------------------------------------------------------------


def _contents(folder):
    return {p.relative_to(folder).as_posix(): p.read_bytes()
            for p in folder.rglob("*") if p.is_file()}


def test_an_earlier_job_is_replaced_whole_and_a_failed_one_changes_nothing(tmp_path,
                                                                           monkeypatch):
    out = tmp_path / "out"
    assert cli(SHIPPED, *TIME, "--out", out, "--report")[0] == 0
    assert (out / "misses.csv").exists() and (out / "plots" / "Aster_Maya.png").exists()
    # A stanza job has no misses and, here, no pictures: nothing of the time job stays.
    status, _, err = cli(SHIPPED, *STANZA, "--no-plots", "--format",
                         "parquet", "--out", out)
    assert status == 0, err
    assert sorted(p.name for p in out.iterdir()) == [
        "code_counts.parquet", "connections.parquet", "line_connections.parquet",
        "settings.json", "units.parquet"]
    before = _contents(out)

    def broken(*args, **kwargs):
        raise OSError(28, "No space left on device", str(out / "plots" / "Aster_Ines.png"))

    # A job that fails after its tables are written, or in its data, leaves the folder as it
    # was, and nothing beside it.
    monkeypatch.setattr(_networks, "write_pictures", broken)
    status, _, err = cli(SHIPPED, *TIME, "--out", out)
    assert status == 2 and err.startswith(
        f"liborvek: error: output folder '{out}' cannot be written: No space left on device")
    monkeypatch.undo()
    spoilt = pd.read_csv(SHIPPED).assign(Risk=lambda d: d["Risk"].where(d.index != 17, 2**60))
    spoilt.to_csv(tmp_path / "spoilt.csv", index=False)
    status, _, err = cli(tmp_path / "spoilt.csv", *TIME, "--out", out)
    assert status == 2 and "column 'Risk': code 1152921504606846976 is 2**53 or more" in err
    assert _contents(out) == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out", "spoilt.csv"]


def test_overwrite_replaces_only_the_files_a_job_writes(tmp_path):
    out = tmp_path / "mine"
    out.mkdir()
    (out / "notes.txt").write_text("my own notes")
    (out / "connections.csv").write_text("my own table")
    status, printed, err = cli(SHIPPED, *TIME, "--no-plots", "--out", out, "--overwrite")
    assert status == 0, err
    assert (out / "notes.txt").read_text() == "my own notes"
    assert (out / "connections.csv").read_text() != "my own table"
    assert "  notes.txt" not in printed and "  connections.csv\n" in printed


def test_times_in_several_zones_are_read_as_instants(tmp_path):
    data = pd.read_csv(SHIPPED)
    start = pd.Timestamp("2024-10-27 02:45").tz_localize("Europe/Berlin", ambiguous=True)
    at = start + pd.to_timedelta(data["time"], unit="s")  # over the end of summer time
    data["time"] = at.map(lambda t: t.isoformat())
    assert data["time"].str[-6:].nunique() == 2
    data.to_csv(tmp_path / "zones.csv", index=False)
    status, _, err = cli(tmp_path / "zones.csv", *JOB, "--time", "time", "--length", "30s",
                         "--no-plots", "--out", tmp_path / "out")
    assert status == 0, err
    expected = lv.unit_networks(pd.read_csv(SHIPPED), codes=list(data.columns[3:]),
                                units=["group", "speaker"], conversations="group",
                                window=lv.TimeWindow("time", 30.0))
    written = pd.read_csv(tmp_path / "out" / "connections.csv", index_col=[0, 1])
    np.testing.assert_array_equal(written.to_numpy(), expected.connections.to_numpy())


# ---------------------------------------------------------------------------------------------
# The compare command
# ---------------------------------------------------------------------------------------------


def _read(path, index):
    return pd.read_parquet(path) if path.suffix == ".parquet" else \
        pd.read_csv(path, index_col=index)


def sessions(lines):
    """The shipped discussion as two sessions of each group (its lines before and after the
    group's median time): units (group, speaker, session), each speaker also named by a
    ``person`` attribute that pairs their two sessions."""
    later = lines.groupby("group")["time"].transform(lambda t: t > t.median())
    lines = lines.assign(session=np.where(later, 2, 1),
                         person=lines["group"] + "/" + lines["speaker"])
    return lv.unit_networks(lines, codes=list(lines.columns[3:15]),
                            units=["group", "speaker", "session"],
                            conversations=["group", "session"],
                            window=lv.TimeWindow("time", 30.0), keep=["person"])


@pytest.mark.parametrize("form, options, expected", [
    # Clusters of the groups: every one of the C(4, 2) splits; the written folder named.
    ("csv", ["--by", "condition", "--groups", "scripted,open", "--cluster", "group",
             "--out", "compared"],
     dict(nets=study, by="condition", groups=("scripted", "open"), cluster="group",
          permutations="exact", splits=6, seed=0, normalize="length", dims=2, out="compared")),
    # Units one by one, drawn with a seed; the groups in sorted order, the results' format and
    # the folder beside the results by default.
    ("parquet", ["--by", "condition", "--permutations", "300", "--seed", "5", "--normalize",
                 "none", "--dims", "3"],
     dict(nets=study, by="condition", groups=("open", "scripted"), permutations=300,
          splits=3432, seed=5, normalize=None, dims=3, out="networks-by-condition")),
    # Four groups, all of them by default: dims 1-3 between their means; of the
    # 14!/(3! 4! 3! 4!) assignments, 10,000 drawn.
    ("csv", ["--by", "group"],
     dict(nets=study, by="group", groups=("Aster", "Birch", "Cedar", "Dune"),
          permutations=10_000, splits=4_204_200, dims=3, out="networks-by-group")),
    # The two sessions of each speaker paired, whole groups flipped (2 ** 4 sign patterns),
    # and the cumulative networks over the sessions.
    ("csv", ["--by", "session", "--pair", "person", "--cluster", "group", "--over", "session",
             "--out", "compared"],
     dict(nets=sessions, by="session", groups=(1, 2), cluster="group", pair="person",
          over="session", permutations="exact", splits=16, dims=2, out="compared")),
])
def test_compare_writes_what_project_and_compare_give(tmp_path, form, options, expected):
    import networkx as nx

    expected = {"cluster": None, "pair": None, "over": None, "seed": 0,
                "normalize": "length", **expected}
    expected["nets"](pd.read_csv(SHIPPED)).write(tmp_path / "networks", form)
    with contextlib.chdir(tmp_path):
        status, printed, err = cli("compare", "networks", *options)
    assert status == 0, err
    # What the analysis warns of is a note, each on its own line: speakers within groups,
    # compared one by one, say so in the options' words.
    assert all(line.startswith("liborvek: warning: ") for line in err.splitlines())
    nested = ("liborvek: warning: 'group' is nested in --by 'condition': each of its levels "
              "lies in one group, and some hold several units. --cluster 'group' permutes "
              "whole clusters; the tests without it treat the units as independent\n")
    assert (nested in err) == (expected["by"] == "condition" and not expected["cluster"])
    nets = lv.read_networks(tmp_path / "networks")
    by, groups, cluster, pair = (expected[key] for key in ("by", "groups", "cluster", "pair"))
    permutations, seed, normalize = (expected[key] for key in ("permutations", "seed",
                                                               "normalize"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # said above, as notes
        projection = lv.project(nets, by=by, groups=groups, normalize=normalize,
                                n_dims=expected["dims"])
        tests = lv.compare(projection, by=by, groups=groups, cluster=cluster, pair=pair,
                           permutations=permutations, seed=seed)
        pairs = lv.compare(nets, by=by, groups=groups, cluster=cluster, pair=pair,
                           permutations=permutations, seed=seed, normalize=normalize)
    means = nets.mean(by, normalize=normalize).loc[list(groups)]
    out = tmp_path / expected["out"]
    tables = ["points", "loadings", "tests", "means", "nodes", "fit", "pairs"]
    pictures = ["points.png", "comparison.png", "space.png"]
    if expected["over"]:
        tables.append("cumulative_points")
        pictures.append("trajectories.png")
    graphs = [f"mean_{group}.graphml" for group in groups] + (
        ["difference.graphml"] if len(groups) == 2 else [])
    assert sorted(p.name for p in out.iterdir()) == sorted(
        [f"{name}.{form}" for name in tables] + pictures
        + ["graphml", "report.html", "settings.json"])
    assert sorted(p.name for p in (out / "graphml").iterdir()) == sorted(graphs)
    exact = dict(check_exact=form == "parquet", rtol=1e-13)
    keys = list(range(nets.connections.index.nlevels))
    points = _read(out / f"points.{form}", keys)  # each unit's group first
    if by not in points.index.names:
        pd.testing.assert_series_equal(points.pop(by), nets.attributes[by])
    pd.testing.assert_frame_equal(points, projection.points, **exact)
    loadings = _read(out / f"loadings.{form}", 0)
    pd.testing.assert_frame_equal(loadings.drop(columns="center"),
                                  projection.loadings.rename_axis("pair"), **exact)
    pd.testing.assert_series_equal(loadings["center"], projection.center.rename_axis("pair"),
                                   **exact)
    for name, frame in (("tests", tests.rename_axis("dim")), ("means", means),
                        ("nodes", projection.nodes.rename_axis("code")),
                        ("fit", projection.fit.rename_axis("dim")), ("pairs", pairs)):
        pd.testing.assert_frame_equal(_read(out / f"{name}.{form}", 0), frame, **exact)
    if expected["over"]:
        growing = lv.project(nets.cumulative(expected["over"]),
                             loadings=projection.loadings, normalize=normalize)
        pd.testing.assert_frame_equal(_read(out / f"cumulative_points.{form}", keys),
                                      growing.points, **exact)
    assert all((out / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" for name in pictures)
    # The groups' networks open in a graph tool at the nodes: x, y and a label on each code.
    for name in graphs:
        graph = nx.read_graphml(out / "graphml" / name)
        values = (means.loc[groups[0]] - means.loc[groups[1]] if name.startswith("difference")
                  else means.loc[groups[graphs.index(name)]])
        assert {code: (data["x"], data["y"], data["label"]) for code, data in
                graph.nodes(data=True)} == {
            code: (row["dim1"], row["dim2"], code) for code, row in projection.nodes.iterrows()}
        weights = {" & ".join(sorted(edge[:2], key=nets.codes.index)): edge[2]["weight"]
                   for edge in graph.edges(data=True)}
        assert weights == pytest.approx(values[values != 0].to_dict(), rel=1e-15)
    settings = json.loads((out / "settings.json").read_text())
    assert {key: settings[key] for key in ("by", "cluster", "pair", "over", "permutations",
                                           "splits", "seed", "normalize", "dims",
                                           "format")} == {
        **{key: expected[key] for key in ("by", "cluster", "pair", "over", "permutations",
                                          "splits", "seed", "normalize", "dims")},
        "format": form}
    assert settings["groups"] == list(groups)
    assert settings["results"] == str((tmp_path / "networks").resolve())
    assert settings["networks"] == nets.settings
    assert settings["explained"] == pytest.approx(projection.explained.to_dict(), rel=1e-15)
    # The summary: each dimension's tests, the permutation p as the report rounds it.
    p = tests.loc["dim1", "p_permutation"]
    row = next(line for line in printed.splitlines() if line.startswith("dim1 "))
    assert row.endswith(" < 0.001" if p < 0.001 else f" {p:.3f}")
    assert f"wrote into {out.resolve()}:" in printed


def test_default_comparison_folders_of_different_groups_differ():
    """Groups that read alike as file names get folders of their own, so that one comparison
    never replaces another; a name that needed no change stays as it is."""
    names = {groups: _compare.default_out("out", "team", groups).name
             for groups in [("a b", "c"), ("a-b", "c"), ("a/b", "c"), ("a_b", "c")]}
    assert len(set(names.values())) == 4
    assert names[("a-b", "c")] == "out-by-team-a-b-vs-c"
    assert names[("a_b", "c")] == "out-by-team-a_b-vs-c"
    assert re.fullmatch(r"out-by-team-a-b-vs-c-[0-9a-f]{8}", names[("a b", "c")])


def test_compare_and_the_networks_command_share_the_first_argument(tmp_path, monkeypatch):
    """A table called "compare" is the networks command's when written as a path."""
    monkeypatch.chdir(tmp_path)
    pd.read_csv(SHIPPED).to_csv("compare", index=False)
    status, _, err = cli("compare", *TIME)
    assert status == 2 and "the following arguments are required: --by" in err
    status, _, err = cli("./compare", *TIME, "--no-plots", "--out", "out")
    assert (status, err) == (0, "")
    status, printed, err = cli("compare", "out", "--by", "group", "--groups", "Aster,Dune")
    assert (status, err) == (0, "")
    assert (tmp_path / "out-by-group-Aster-vs-Dune" / "report.html").exists()
