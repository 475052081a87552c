"""The command line's options: the two commands' parsers, the types of their values, and the
table that names each argument of the package by the option that gives it.

Paths stay the text the user typed (``pathlib`` would drop a "./" or a trailing "/"), so that
every message names them exactly as given."""

from __future__ import annotations

import argparse
from typing import Any, NoReturn

from liborvek._base.errors import InputError
from liborvek.compute.plan import WEIGHTS

PROG = "liborvek"
COMPARE = "compare"  # the first argument that selects the compare command


class UsageError(InputError):
    """A request of the command line that cannot be run, explained in one line."""


def output_refused(out: str, error: OSError, *, writing: bool = False) -> UsageError:
    """The system's refusal of the output folder (--out) in one line: when it is checked,
    or while the job writes into it (then with the file it was writing)."""
    where = f" ({error.filename})" if writing and error.filename else ""
    return UsageError(f"output folder {out!r} cannot be {'written' if writing else 'used'}: "
                      f"{error.strerror or error}{where}")


# Each argument of the package that its messages name (a Term), as the option that gives it:
# where the command line makes a message of a refusal, it names these options instead. None
# marks the arguments no option gives (the command line never sets them otherwise than it
# does), whose messages keep the package's spelling.
OPTIONS: dict[str, str | None] = {
    "Stanza lines": "--lines",
    "Stanza forward": "--forward",
    "forward=0": "--forward 0",
    "TimeWindow time": "--time",
    "TimeWindow window": "--length",
    "TimeWindow ground_weight": "--ground-weight",
    "FactorWindow time": "--time",
    "FactorWindow factors": "--factors",
    "FactorWindow from_response": "--from-response",
    "FactorWindow ground_weight": "--factor-weights",
    "FactorWindow window": "--factor-windows",
    "FactorWindow default": "--default",
    "FactorWindow default ground_weight": "--default weight",
    "FactorWindow default window": "--default length",
    "default=(ground_weight, window)": "--default WEIGHT,LENGTH",
    "HalfLife half_life": "--half-life",
    "Decay fn": None,
    "weight='binary'": "--weight binary",
    "weight='product' (or 'sqrt', 'log1p')": "--weight product (or sqrt, log1p)",
    "misses=True": "--misses yes",
    "directed=True": "--directed",
    "diagonal=True": "--diagonal",
    "overwrite=True": "--overwrite",
    "by": "--by",
    "groups=(a, b)": "--groups A,B",
    "pair": "--pair",
    "cluster=": "--cluster ",
    "n_dims": "--dims",
    "permutations='exact'": "--permutations exact",
    "permutations=10000": "--permutations 10000",
}
# The same, as InputError.in_terms reads it.
TERMS = {term: option for term, option in OPTIONS.items() if option is not None}


def columns(text: str) -> list[str]:
    """A comma-separated list of column names; the spaces around each name are the list's, the
    spaces within it the name's."""
    return [name.strip() for name in text.split(",") if name.strip()]


class Parser(argparse.ArgumentParser):
    """argparse, its mistakes in one line as every other mistake of the command line."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{PROG}: error: {message} ({self.prog} --help lists the options)\n")


def networks_parser() -> argparse.ArgumentParser:
    parser = Parser(
        prog=PROG,
        description="Unit networks of a coded table: one row per line, one numeric column per "
                    "code. Writes every table, settings.json and one picture per unit into a "
                    "folder, replaced whole when the job has written everything. The second "
                    "command, liborvek compare RESULTS --by COLUMN, compares groups of "
                    "units of such a folder (liborvek compare --help lists its options; a table "
                    "named compare is given as ./compare).",
        epilog="Example: liborvek examples/data/team_discussion.csv --units group,speaker "
               "--conversations group --time time --length 30")
    add = parser.add_argument
    add("data", help="the table: a CSV file (comma-separated; .tsv and .tab files "
                     "tab-separated; any of them may be compressed as .gz, .bz2, .xz or a "
                     ".zip of one file), a Parquet file, or a folder of Parquet files")
    add("--out", default="out",
        help="output folder: a new or empty folder, or one an earlier job wrote, which is "
             "replaced whole (default: out)")
    add("--overwrite", action="store_true",
        help="write into an output folder that holds other files too, replacing only the files "
             "a job writes; the folder holding the input is refused all the same (default: off)")
    add("--format", choices=("csv", "parquet"), default=None,
        help="format of the tables written (default: csv; on a Dask cluster reading a Parquet "
             "input, parquet: the workers write the tables themselves, as folders of Parquet "
             "parts, and csv is refused there)")
    add("--codes", type=columns,
        help="code columns, comma-separated, in this order (default: the columns whose every "
             "cell is a number of 0 or more, or TRUE/FALSE, and that no other option names, but "
             "for line numbers, times, ids and attributes of conversations or units; the codes "
             "found are printed; needed on a Dask cluster reading a Parquet input)")
    add("--units", type=columns, required=True,
        help="column(s) naming a unit, comma-separated (required; no default)")
    add("--conversations", type=columns, required=True,
        help="column(s) naming a conversation, the context of the windows (required; no default)")
    add("--window", choices=("stanza", "time", "factor", "decay"), default="time",
        help="the window: stanza (the last --lines lines), time (--length time units back), "
             "factor (weights and lengths per factor level), decay (every earlier line, "
             "weighted by --half-life; needs --weight product, sqrt or log1p) (default: time)")
    add("--time", help="time column of the time and factor windows (default: none; required "
                       "for them); text is read as ISO 8601 dates and times, in seconds (times "
                       "in several time zones as UTC)")
    add("--length", help="time and factor windows: earlier lines count while their time plus "
                         "this length is later than the line's; a number, or a duration such "
                         "as 30s for datetimes (default: none; required for time)")
    add("--ground-weight", type=float, default=None,
        help="time and factor windows: weight of every earlier line; other values than 0 and 1 "
             "need --weight product, sqrt or log1p (default: 1)")
    add("--lines", type=int, default=None,
        help="stanza window: lines in the window, the line itself included (default: 4)")
    add("--forward", type=int, default=None,
        help="stanza window: later lines in the window, undirected only (default: 0)")
    add("--factors", type=columns,
        help="factor window: factor columns, comma-separated (default: none; required for it)")
    add("--from-response", type=columns, default=None,
        help="factor window: factors read from the response line instead of the ground line "
             "(default: none)")
    add("--factor-weights", default=None,
        help="factor window: ground weights as JSON text or the name of a JSON file: a number, "
             "an object {level: weight} for one factor (keys are matched to the factor's "
             "levels by their text), or a list of [level, ..., weight] rows (default: "
             "--ground-weight for every combination)")
    add("--factor-windows", default=None,
        help="factor window: window lengths, in the form of --factor-weights (default: "
             "--length for every combination)")
    add("--default", default=None,
        help="factor window: WEIGHT,LENGTH for the combinations the JSON leaves out "
             "(default: none; every combination must then be given)")
    add("--half-life", type=float, default=None,
        help="decay window: a line this many lines back counts half, weight 0.5**(d/H) "
             "(default: 1)")
    add("--weight", choices=WEIGHTS, default=None,
        help="how one line counts: binary clamps each line's values to 0/1, so that only "
             "ground weights of 0 and 1 mean anything; product, sqrt and log1p weigh lines by "
             "their values and weights (default: binary; --window decay needs another)")
    add("--directed", action="store_true",
        help="directed networks, ground code -> response code (default: off, code pairs)")
    add("--diagonal", action="store_true",
        help="code pairs include the self-pairs A & A (default: off)")
    add("--misses", choices=("auto", "yes", "no"), default="auto",
        help="count missed co-occurrences: auto means yes for the time and factor windows, "
             "which alone have them (default: auto)")
    add("--order", type=columns, default=None,
        help="column(s) ordering lines within a conversation; text is read as ISO 8601 dates "
             "and times, never sorted as text (default: the time column; without one, the "
             "table's order)")
    add("--responses", default=None,
        help="boolean column: lines where it is false count for no unit but are still ground "
             "(default: none, every line counts)")
    add("--keep", type=columns, default=[],
        help="unit attribute columns carried into units.csv, constant per unit (default: none)")
    add("--executor", choices=("none", "threads", "processes"), default="none",
        help="where conversations are computed: this thread, one thread per core, or one "
             "process per core; results are the same (default: none)")
    add("--scheduler", metavar="ADDRESS", default=None,
        help="run on the Dask cluster of this scheduler (e.g. tcp://10.0.0.5:8786); a Parquet "
             "file or folder is then read by the workers, which write the tables into --out, "
             "a folder they must reach (needs the dask extra; default: none)")
    add("--workers", type=int, metavar="N", default=None,
        help="run on a local Dask cluster of N worker processes started for the job (needs the "
             "dask extra; default: none)")
    add("--progress", choices=("auto", "yes", "no"), default="auto",
        help="progress bar on stderr; auto shows it on a terminal for jobs longer than about "
             "two seconds (default: auto)")
    add("--no-plots", action="store_true",
        help="write no pictures (default: off: plots/ holds one picture per unit and "
             "index.csv, which names each unit's file)")
    add("--threshold", type=float, default=0.0,
        help="pictures: edges whose value is at most this are not drawn (default: 0)")
    add("--report", action="store_true",
        help="also write report.html, one file to open in a browser and share: the settings "
             "in words, every unit's picture on one edge scale, and the tables (default: off)")
    return parser


def _groups(text: str) -> tuple[str, ...]:
    values = [part.strip() for part in text.split(",")]
    if len(values) < 2 or not all(values):
        raise argparse.ArgumentTypeError(f"expected two or more values of --by separated by "
                                         f"commas, got {text!r}")
    twice = next((value for k, value in enumerate(values) if value in values[:k]), None)
    if twice is not None:
        raise argparse.ArgumentTypeError(f"the value {twice!r} is named twice; each group is "
                                         "named once")
    return tuple(values)


def _permutations(text: str) -> int | str:
    if text.strip().lower() == "exact":
        return "exact"
    try:
        count = int(text)
    except ValueError:
        count = 0
    if count < 1:
        raise argparse.ArgumentTypeError(f"expected exact or a whole number of 1 or more, got "
                                         f"{text!r}")
    return count


def _whole(least: int, why: str = "") -> Any:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = least - 1
        if value < least:
            raise argparse.ArgumentTypeError(f"expected a whole number of {least} or more{why}, "
                                             f"got {text!r}")
        return value
    return parse


def compare_parser() -> argparse.ArgumentParser:
    parser = Parser(
        prog=f"{PROG} {COMPARE}",
        description="Compares groups of units of a results folder: projects the units' "
                    "normalised connections (dim1 from one group's mean to the other's, or "
                    "with k groups dims 1 to k - 1 between their means, then the largest "
                    "variance left), tests the groups on each dimension (two groups: Welch's "
                    "t, Cohen's d, Mann-Whitney U; k groups: Welch's ANOVA, Kruskal-Wallis; "
                    "--pair: the paired t, Wilcoxon; and a permutation test that refits the "
                    "group axes on every relabelling), compares them on every pair of codes, "
                    "places the codes as nodes in the space, and writes the points, loadings, "
                    "tests, means, nodes, fit and pairs tables, points.png, comparison.png, "
                    "space.png, the group networks as GraphML, settings.json and report.html "
                    "into a folder, replaced whole when everything is written.",
        epilog="Example: liborvek compare out --by condition --groups scripted,open "
               "--cluster group")
    add = parser.add_argument
    add("results", metavar="RESULTS",
        help="a results folder: the --out of a networks job, or a folder written by out=, "
             "to_csv or to_parquet")
    add("--by", required=True, metavar="COLUMN",
        help="the unit key column or unit attribute (a --keep column of the networks job) "
             "whose groups are compared (required; no default)")
    add("--groups", type=_groups, metavar="A,B[,C...]", default=None,
        help="the groups, two or more values of --by: with two, dim1 points from B's mean to "
             "A's and the differences are A - B; with more, dims 1 to k - 1 lie between their "
             "means; units in no group are projected but not compared (default: every value "
             "of --by, in sorted order)")
    add("--cluster", metavar="COLUMN", default=None,
        help="unit key column or attribute whose values are permuted whole, such as the group "
             "speakers talked in, so that units that are not independent stay together; each "
             "cluster must lie in one group (default: none, units permuted one by one)")
    add("--pair", metavar="COLUMN", default=None,
        help="paired tests of two groups: the unit key column or attribute that matches each "
             "unit of A with its partner in B (the same speaker in two sessions); the signs "
             "of whole pairs' differences are permuted; units without a partner are named "
             "and left out (default: none, the groups' units independent)")
    add("--over", metavar="LEVEL", default=None,
        help="a unit key column (a session, a slice of the talk): the networks summed over "
             "its levels in sorted order, their points on the same axes "
             "(cumulative_points) and each unit's path through them (trajectories.png) "
             "(default: none)")
    add("--permutations", type=_permutations, metavar="N|exact", default=None,
        help="the permutation test: exact enumerates every split of the units (or clusters) "
             "into groups of the observed sizes (with --pair, every sign pattern of the pairs), "
             "N draws N of them (default: exact when there are at most 10000, else 10000 "
             "drawn)")
    add("--seed", type=_whole(0), metavar="N", default=0,
        help="seed of the drawn permutations (default: 0)")
    add("--normalize", choices=("length", "lines", "none"), default="length",
        help="each unit's vector divided by its Euclidean length, by its number of lines, or "
             "left raw, before the vectors are centred (default: length)")
    add("--dims", type=_whole(2, ", as the points picture needs two"), metavar="K",
        default=None,
        help="dimensions: the group axes, then those of the largest variance left; at least "
             "k - 1 with k groups (default: 2, or k - 1 with more than three groups)")
    add("--out", default=None,
        help="output folder: a new or empty folder, or one an earlier job wrote, which is "
             "replaced whole; never inside RESULTS (default: beside RESULTS, named "
             "RESULTS-by-COLUMN, and -A-vs-B (-A-vs-B-vs-C ...) after it with --groups)")
    add("--format", choices=("csv", "parquet"), default=None,
        help="format of the tables written (default: the format of the results' tables)")
    add("--overwrite", action="store_true",
        help="write into an output folder that holds other files too, replacing only the files "
             "a job writes (default: off)")
    return parser
