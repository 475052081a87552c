"""The command line's messages: the user's paths, column names and values exactly as given,
even where they hold the words of the package's arguments ("n_dims", "lines", "window",
"Stanza") or runs of spaces; the package's arguments named by the options that give them; a
refusal in one line with exit status 2, and anything else a fault of the library, with its
traceback and exit status 1, that leaves the output folder as it was."""

import ast
import json
from pathlib import Path

import pandas as pd
import pytest

import liborvek as lv
from cli_run import cli
from liborvek._base.errors import InputError, Term
from liborvek.cli import main as _cli
from liborvek.cli.options import OPTIONS

ROOT = Path(__file__).resolve().parents[1]
PACKAGE = ROOT / "python" / "liborvek"
SHIPPED = ROOT / "examples" / "data" / "team_discussion.csv"
JOB = ["--units", "group,speaker", "--conversations", "group"]
STANZA = [*JOB, "--window", "stanza"]


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """Files and folders whose names, columns and cells hold option words and spaces."""
    folder = tmp_path_factory.mktemp("words")
    shipped = pd.read_csv(SHIPPED)
    (folder / "dir n_dims").mkdir()
    odd = shipped.assign(**{"TimeWindow window": "Stanza  lines",
                            "FactorWindow window": shipped["speaker"]})
    odd.to_csv(folder / "dir n_dims" / "Stanza  lines.csv", index=False)
    spoilt = shipped.astype({"Risk": object})
    spoilt.loc[17, "Risk"] = "n_dims  window"
    spoilt.to_csv(folder / "spoilt.csv", index=False)
    (folder / "out n_dims").mkdir()
    (folder / "out n_dims" / "Stanza  lines").write_text("")
    (folder / "mine").mkdir()
    (folder / "mine" / "window  n_dims.txt").write_text("my notes")
    scripted = shipped["group"].isin(["Aster", "Birch"])
    lv.unit_networks(shipped.assign(condition=scripted.map({True: "scripted", False: "open"})),
                     codes=list(shipped.columns[3:]), units=["group", "speaker"],
                     conversations="group", window=lv.Stanza(4),
                     keep="condition").to_csv(folder / "n_dims  results")
    return folder


ODD = "dir n_dims/Stanza  lines.csv"
# (the arguments, the message as it must read: every quoted name and value as given)
MESSAGES = [
    # Paths: as typed, neither normalised ("./", "//") nor rewritten.
    (["dir n_dims/missing  two   spaces.csv", *STANZA],
     "no such file: dir n_dims/missing  two   spaces.csv"),
    (["./dir n_dims//missing.csv", *STANZA], "no such file: ./dir n_dims//missing.csv"),
    ([ODD, *STANZA, "--out", "out n_dims/Stanza  lines"],
     "output folder 'out n_dims/Stanza  lines' is a file, not a folder"),
    ([ODD, *STANZA, "--out", "mine"], "output folder 'mine' holds files ('window  n_dims.txt') "
                                      "that are not results of liborvek; choose a new or empty "
                                      "folder, or allow overwriting (--overwrite)"),
    (["compare", "n_dims  results/", "--by", "lines"],
     "--by 'lines' is neither a unit key level ('group', 'speaker') nor a keep column "
     "('condition')"),
    (["compare", "Stanza  n_dims", "--by", "condition"], "no results folder 'Stanza  n_dims'"),
    # Column names, in options and in column lists.
    ([ODD, "--units", "Stanza  lines", "--conversations", "group", "--window", "stanza"],
     "no column 'Stanza  lines' (units)"),
    ([ODD, *STANZA, "--codes", "Idea, n_dims   window "], "no column 'n_dims   window' (codes)"),
    ([ODD, *JOB, "--time", "TimeWindow window", "--length", "30"],
     "time column 'TimeWindow window' holds text that is not an ISO 8601 date and time (such "
     "as 2024-03-01 10:00:05): line 2 'Stanza  lines'"),
    # Values: a cell, --by and --groups.
    (["spoilt.csv", *STANZA], "column 'Risk' holds numbers of 0 or more but for 1 cell: line "
                              "19 'n_dims  window'"),
    (["compare", "n_dims  results", "--by", "condition", "--groups", "lines  a,Stanza   b"],
     "--groups: group 'lines  a' has no unit: the values of --by 'condition' are 'open', "
     "'scripted'"),
    ([ODD, *JOB, "--window", "factor", "--time", "time", "--length", "3", "--factors",
      "FactorWindow window", "--factor-weights", "n_dims  weights.json"],
     "--factor-weights: 'n_dims  weights.json' is neither JSON nor the name of a file"),
    # The package's arguments named as options, beside a column named with the same words.
    ([ODD, *JOB, "--window", "factor", "--time", "time", "--length", "3", "--factors",
      "FactorWindow window", "--factor-weights", '{"Maya": 2}', "--weight", "product"],
     "--factor-weights does not cover the levels 'Ada' of ['FactorWindow window']; add them "
     "or give --default WEIGHT,LENGTH"),
    ([ODD, *STANZA, "--lines", "0"], "--lines must be an int from 1 to 2147483647, got 0"),
    ([ODD, *STANZA, "--directed", "--forward", "2"],
     "--forward does not apply to directed networks: a line's later lines are never its "
     "ground; use --forward 0"),
    (["compare", "n_dims  results", "--by", "condition", "--dims", "99"],
     "--dims 99: expected 1 to 13 for these data"),
]


@pytest.mark.parametrize("args, message", MESSAGES)
def test_messages_quote_what_was_given_exactly(folder, monkeypatch, args, message):
    monkeypatch.chdir(folder)
    out = [] if "--out" in args or args[0] == "compare" else ["--out", "results"]
    status, _, err = cli(*args, *out)
    assert (status, err.count("\n")) == (2, 1), err
    assert err.startswith(f"liborvek: error: {message}"), err


def _terms_in(tree):
    """The text of every Term(...) of literal text made in the package."""
    for node in ast.walk(tree):
        if (isinstance(node, ast.Call) and isinstance(node.func, ast.Name)
                and node.func.id == "Term"):
            argument = node.args[0] if node.args else None
            assert isinstance(argument, ast.Constant) and isinstance(argument.value, str), \
                f"a Term of text the table cannot hold: {ast.unparse(node)}"
            yield argument.value


def test_every_argument_a_message_names_has_its_entry_in_the_table_of_options():
    terms = {term for path in PACKAGE.rglob("*.py")
             for term in _terms_in(ast.parse(path.read_text()))}
    assert terms and terms == set(OPTIONS), (terms - set(OPTIONS), set(OPTIONS) - terms)
    # The table names each setting as the command line's help does.
    help_text = _cli.networks_parser().format_help() + _cli.compare_parser().format_help()
    for option in filter(None, OPTIONS.values()):
        assert option.split()[0] in help_text, option


def test_only_terms_are_named_anew():
    error = InputError(Term("n_dims"), " 3 for the column 'n_dims  Stanza lines'")
    assert str(error) == "n_dims 3 for the column 'n_dims  Stanza lines'"
    assert error.in_terms({"n_dims": "--dims", "Stanza lines": "--lines"}) == \
        "--dims 3 for the column 'n_dims  Stanza lines'"


# ---------------------------------------------------------------------------------------------
# Faults of the library
# ---------------------------------------------------------------------------------------------


def _contents(folder):
    return {p.relative_to(folder).as_posix(): p.read_bytes()
            for p in folder.rglob("*") if p.is_file()}


def _injected(error):
    def fail(*args, **kwargs):
        raise error
    return fail


@pytest.mark.parametrize("where, error", [
    ("liborvek.cli.networks_command.write_pictures", RuntimeError("injected while drawing")),
    ("liborvek.compute.job.check_table", TypeError("'int' object is not iterable")),
    # A ValueError that is no refusal of the package's is a fault too.
    ("liborvek.results.write.write_table", ValueError("injected while writing")),
])
def test_a_fault_shows_its_traceback_with_status_1_and_changes_nothing(tmp_path, monkeypatch,
                                                                       where, error):
    out = tmp_path / "out"
    args = [SHIPPED, *STANZA, "--out", out]
    assert cli(*args)[0] == 0
    before = _contents(out)
    monkeypatch.setattr(where, _injected(error))
    status, _, err = cli(*args)
    assert status == 1, err
    assert "Traceback (most recent call last):" in err
    assert f"{type(error).__name__}: {error}" in err
    assert "liborvek: this is a bug in liborvek, not a mistake in what was given" in err
    assert f"  liborvek {SHIPPED} --units group,speaker --conversations group --window stanza " \
           f"--out {out}\n" in err
    assert "liborvek: error:" not in err
    assert _contents(out) == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]


@pytest.mark.parametrize("edit, message", [
    (dict(codes=5), "settings.json: 'codes' must be a list of distinct column names, got 5"),
    (dict(units="group"), "settings.json: 'units' must be a list of at least one distinct "
                          "column names, got 'group'"),
])
def test_an_edited_settings_file_is_refused_in_one_line(tmp_path, edit, message):
    assert cli(SHIPPED, *STANZA, "--no-plots", "--out", tmp_path / "nets")[0] == 0
    path = tmp_path / "nets" / "settings.json"
    path.write_text(json.dumps({**json.loads(path.read_text()), **edit}))
    status, _, err = cli("compare", tmp_path / "nets", "--by", "group", "--groups",
                         "Aster,Birch", "--out", tmp_path / "compared")
    assert (status, err.count("\n")) == (2, 1), err
    assert err.startswith("liborvek: error: ") and message in err, err
    assert "Traceback" not in err and "not iterable" not in err


def test_a_warning_quotes_what_was_given_and_names_the_options(tmp_path):
    """The warning on units nested in larger ones, said by the compare command: the column's
    name as given, even one that reads like an argument, the arguments as options."""
    shipped = pd.read_csv(SHIPPED)
    team = "team cluster='x'  by"
    lines = shipped.rename(columns={"group": team}).assign(
        condition=shipped["group"].isin(["Aster", "Birch"]).map({True: "a", False: "b"}))
    lv.unit_networks(lines, codes=list(shipped.columns[3:]), units=[team, "speaker"],
                     conversations=team, window=lv.Stanza(4),
                     keep="condition").to_csv(tmp_path / "nets")
    status, _, err = cli("compare", tmp_path / "nets", "--by", "condition", "--out",
                         tmp_path / "compared")
    assert (status, err) == (0, f"liborvek: warning: {team!r} is nested in --by 'condition': "
                                "each of its levels lies in one group, and some hold several "
                                f"units. --cluster {team!r} permutes whole clusters; the tests "
                                "without it treat the units as independent\n")
