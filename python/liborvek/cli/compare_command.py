"""The compare command (``liborvek compare RESULTS --by COLUMN ...``): a results folder read
back, its units projected with a group axis, the two groups compared with a permutation test
that refits that axis, and the tables, pictures, settings and report written into one Output,
replaced whole or left as it was; then a summary printed.

Its messages speak in the command line's options (``--by``, ``--groups``, ...), since the
command is its only caller; every mistake it finds is an InputError of one line.
"""

from __future__ import annotations

import argparse
import hashlib
import math
import sys
import warnings
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from functools import partial
from pathlib import Path
from typing import Any, Literal

import pandas as pd

from liborvek._base.errors import InputError, InputWarning
from liborvek._base.html import Tile, page_picture, png_bytes
from liborvek._base.keys import plain, setting_value
from liborvek._base.pairs import is_self_pair, shown
from liborvek._base.schema import SETTINGS
from liborvek._base.text import file_part, fixed, p_value, truncated
from liborvek._base.version import __version__
from liborvek.analysis.plot import plot_comparison, plot_network, plot_points
from liborvek.analysis.projection import Projection, project
from liborvek.analysis.stats import MAX_DRAWN, compare
from liborvek.analysis.tables import Normalize, levels, two_groups, unit_labels
from liborvek.cli.options import PROG, TERMS, UsageError
from liborvek.cli.pictures import NAME_BYTES
from liborvek.report.compare import compare_report
from liborvek.results.networks import Networks
from liborvek.results.read import read_networks
from liborvek.results.write import ANALYSIS_PICTURES, ANALYSIS_TABLES, COMPARISON, REPORT, Output

# Without --permutations, every split is enumerated when there are at most this many, and
# this many are drawn otherwise: an exact p where it is cheap, and a drawn one whose
# resolution (1/10,001) is far below any threshold a study reads.
AUTO_PERMUTATIONS = 10_000

Permutations = int | Literal["exact"]


@dataclass(frozen=True)
class Request:
    """What the command was asked: the options, as parsed."""

    results: Path
    by: str
    groups: tuple[str, str] | None
    cluster: str | None
    permutations: Permutations | None  # None: chosen by the number of splits
    seed: int
    normalize: Normalize
    dims: int


@dataclass
class Comparison:
    """What the job computed and wrote."""

    nets: Networks
    projection: Projection
    tests: pd.DataFrame
    means: pd.DataFrame
    groups: tuple[Any, Any]
    counts: dict[str, int]  # units in group a, in group b, in neither
    permutations: Permutations
    splits: int
    settings: dict[str, Any]
    notes: list[str]
    folder: Path
    written: list[str]


def read_results(given: str) -> Networks:
    """The networks of a results folder (its path as the user gave it), or a one-line reason
    why there are none."""
    folder = Path(given)
    if folder.exists() and not folder.is_dir():
        raise UsageError(f"{given!r} is a file, not a results folder: liborvek compare "
                         "reads the folder a networks job wrote (its --out)")
    try:
        return read_networks(given)
    except OSError as error:  # a missing folder, a permission
        raise UsageError(f"{error.strerror or error}"
                         + (f": {error.filename!r}" if error.filename else "")) from None


def pick_groups(labels: pd.Series, given: tuple[str, str] | None, by: str
                ) -> tuple[Any, Any]:
    """The two groups: the values of --groups matched to the labels by their text (so that
    "1" names the level 1 of a column of integers), or the two levels of a two-level --by."""
    found = levels(labels)
    if given is None:
        return two_groups(labels, None, by, what="--by")
    chosen = []
    for text in given:
        matches = [level for level in found if str(plain(level)) == text]
        if not matches:
            raise UsageError(f"--groups: group {text!r} has no unit: the values of --by "
                             f"{by!r} are {shown(found, 12) or 'none'}")
        if len(matches) > 1:
            raise UsageError(f"--groups: {text!r} names {len(matches)} values of --by {by!r} "
                             f"({shown(matches)}), which read alike")
        chosen.append(matches[0])
    return two_groups(labels, (chosen[0], chosen[1]), by, what="--by")


def split_count(labels: pd.Series, groups: tuple[Any, Any], clusters: pd.Series | None
                ) -> int:
    """How many splits a permutation test has: of the compared units (or clusters) into two
    groups of the observed sizes."""
    in_a = (labels == groups[0]).to_numpy(dtype=bool)
    selected = in_a | (labels == groups[1]).to_numpy(dtype=bool)
    if clusters is None:
        return math.comb(int(selected.sum()), int(in_a.sum()))
    items = clusters[selected]
    return math.comb(int(items.nunique(dropna=False)),
                     int(clusters[in_a].nunique(dropna=False)))


def points_table(points: pd.DataFrame, columns: Sequence[tuple[str, pd.Series]]
                 ) -> pd.DataFrame:
    """The points as written: each unit's group (and cluster) first, where the unit keys do
    not hold it already, so that the file can be read without a join. A column named as a
    dimension is written as "<name> (group)"."""
    table = points.copy()
    taken = set(points.index.names)
    for position, (name, values) in enumerate(columns):
        if name in taken:
            continue
        taken.add(name)
        table.insert(position, name if name not in points.columns else f"{name} (group)",
                     values.reindex(points.index).to_numpy())
    return table


def mean_pictures(means: pd.DataFrame, groups: tuple[Any, Any], counts: Mapping[Any, int]
                  ) -> list[Tile]:
    """The report's pictures of the group means: each group's mean network and their
    difference a - b, each drawn on its own for a page's width (comparison.png holds the three
    in a row), on one layout and one edge scale (the largest |value| of the three)."""
    a, b = (plain(group) for group in groups)
    difference = means.loc[groups[0]] - means.loc[groups[1]]
    drawn = [(means.loc[groups[0]], f"{a}: mean of {counts[groups[0]]} units"),
             (means.loc[groups[1]], f"{b}: mean of {counts[groups[1]]} units"),
             (difference, f"{a} − {b}: above 0 where {a} is stronger")]
    between = [not is_self_pair(label) for label in means.columns]
    scale = max(float(values[between].abs().max()) if any(between) else 0.0
                for values, _ in drawn) or 1.0
    return [Tile(page_picture(partial(plot_network, values, scale=scale, title=title)), title)
            for values, title in drawn]


def _check_headers(units: pd.Index, request: Request, pairs: pd.Index) -> None:
    """The points table holds the unit keys beside the dimensions, the means table the groups
    of --by beside the pair labels: a key of such a name would be written as a second column
    of the same name (and read back as the other). Refused before anything is computed."""
    dims = {f"dim{k + 1}" for k in range(request.dims)}
    clash = next((name for name in units.names if name in dims), None)
    if clash is not None:
        raise InputError(f"the unit key {clash!r} has the name of a column of the points "
                         f"table, which holds the dimensions dim1 to dim{request.dims} beside "
                         "the unit keys; rename that unit column in the networks job")
    if request.by in set(pairs):
        raise InputError(f"--by {request.by!r} has the name of a code pair, a column of the "
                         "means table beside the groups; rename that column in the networks "
                         "job")


def write_comparison(request: Request, nets: Networks, output: Output, form: str) -> Comparison:
    """Projects the networks read from ``request.results``, compares the groups and writes every
    file into ``output``; returns what it computed, with a note on units whose connections are
    all 0 (the report holds it, and the command prints it)."""
    units = nets.connections.index
    _check_headers(units, request, nets.connections.columns)
    labels = unit_labels(units, nets.attributes, request.by, what="--by")
    groups = pick_groups(labels, request.groups, request.by)
    clusters = (None if request.cluster is None else
                unit_labels(units, nets.attributes, request.cluster, what="--cluster"))
    splits = split_count(labels, groups, clusters)
    permutations: Permutations = request.permutations if request.permutations is not None \
        else ("exact" if splits <= AUTO_PERMUTATIONS else AUTO_PERMUTATIONS)
    if isinstance(permutations, int) and splits <= permutations <= MAX_DRAWN:
        permutations = "exact"  # as compare does: every split once, rather than repeats
    with warnings.catch_warnings():
        # Said once, below, rather than by every step that normalises.
        warnings.filterwarnings("ignore", message=r".*with an all-zero vector",
                                category=UserWarning)
        projection = project(nets, by=request.by, groups=groups, normalize=request.normalize,
                             n_dims=request.dims)
        with warnings.catch_warnings(record=True) as caught:
            # Warnings about what was given (units nested in larger ones): said as notes, in
            # the options' words.
            warnings.simplefilter("always", InputWarning)
            tests = compare(projection, by=request.by, groups=groups,
                            cluster=request.cluster, permutations=permutations,
                            seed=request.seed)
        nested = []
        for caught_warning in caught:
            if isinstance(caught_warning.message, InputWarning):
                nested.append(caught_warning.message.in_terms(TERMS))
            else:
                warnings.warn_explicit(caught_warning.message, caught_warning.category,
                                       caught_warning.filename, caught_warning.lineno)
        means = nets.mean(request.by, normalize=request.normalize).loc[list(groups)]
        points_png = png_bytes(plot_points(projection))
        comparison_png = png_bytes(plot_comparison(nets, by=request.by, groups=groups,
                                                   normalize=request.normalize))
        panels = mean_pictures(means, groups, {group: int((labels == group).sum())
                                               for group in groups})
    zero = projection.zero_units
    notes = nested + ([] if not len(zero) else [
        f"{len(zero)} unit{'s' if len(zero) != 1 else ''} with connections all 0, left at the "
        f"origin before centring: {shown(zero)}"])
    in_a = int((labels == groups[0]).sum())
    in_b = int((labels == groups[1]).sum())
    counts = {"a": in_a, "b": in_b, "neither": len(units) - in_a - in_b}
    clusters_in = None if clusters is None else {
        side: int(clusters[(labels == group).to_numpy(dtype=bool)].nunique())
        for side, group in zip("ab", groups)}
    tests = tests.rename_axis("dim")  # (not in place: the index is the points' columns)
    loadings = projection.loadings.rename_axis("pair")
    loadings["center"] = projection.center
    settings: dict[str, Any] = {
        "liborvek": __version__,
        "command": "compare",
        "results": str(request.results.resolve()),
        "by": request.by,
        "groups": [setting_value(group) for group in groups],
        "cluster": request.cluster,
        "permutations": permutations,
        "splits": splits,
        "seed": request.seed,
        "normalize": request.normalize,
        "dims": request.dims,
        "format": form,
        "units": {"total": len(units), "a": in_a, "b": in_b},
        "clusters": clusters_in,
        "explained": {str(k): float(v) for k, v in projection.explained.items()},
        "zero_units": [[setting_value(part) for part in (u if isinstance(u, tuple) else (u,))]
                       for u in projection.zero_units],
        "networks": nets.settings,
    }
    points = points_table(projection.points, [(request.by, labels)] + (
        [] if clusters is None or request.cluster is None else [(request.cluster, clusters)]))
    tables = dict(zip(ANALYSIS_TABLES, (points, loadings, tests, means)))
    with output:
        files = {name: output.table(name, frame, form) for name, frame in tables.items()}
        for name, data in zip(ANALYSIS_PICTURES, (points_png, comparison_png)):
            output.path(name).write_bytes(data)
        compare_report(output.staging, name=REPORT, settings=settings, projection=projection,
                       tests=tests, tables=tables, files=files, points_png=points_png,
                       panels=panels, notes=notes)
        written = [file.name for file in files.values()] + [*ANALYSIS_PICTURES, REPORT,
                                                            SETTINGS]
        folder = output.commit(settings)
    return Comparison(nets=nets, projection=projection, tests=tests, means=means,
                      groups=groups, counts=counts, permutations=permutations, splits=splits,
                      settings=settings, notes=notes, folder=folder, written=written)


# ---------------------------------------------------------------------------------------------
# The printed summary
# ---------------------------------------------------------------------------------------------


def summary(result: Comparison, prog: str) -> str:
    """A few lines: what was compared, how, and the tests of each dimension."""
    a, b = (plain(g) for g in result.groups)
    settings = result.settings
    counts = result.counts
    neither = (f"; {counts['neither']} unit{'s' if counts['neither'] != 1 else ''} in neither "
               "group left out" if counts["neither"] else "")
    how = (f"every one of the {result.splits:,} splits" if result.permutations == "exact"
           else f"{result.permutations:,} splits drawn (seed {settings['seed']}) of "
                f"{result.splits:,}")
    whole = (f"whole clusters of '{settings['cluster']}' permuted" if settings["cluster"]
             else "units permuted one by one")
    lines = [
        f"{prog} compare: '{a}' ({counts['a']} units) vs '{b}' ({counts['b']} units) of "
        f"'{settings['by']}' in {settings['results']}{neither}",
        f"normalize {settings['normalize'] or 'none'}; dim1 from '{b}' to '{a}', refitted on "
        f"each split; permutation test: {how}, {whole}",
        "",
    ]
    tests = result.tests
    rows = [("dim", "explained", "difference", "t", "p", "cohen_d", "rank_biserial",
             "p_permutation")]
    explained = result.projection.explained
    for dim, values in tests.iterrows():
        test = values.to_dict()
        rows.append((str(dim), f"{float(explained.loc[str(dim)]):.1%}",
                     fixed(test["difference"], 3), fixed(test["t"], 2),
                     p_value(test["p"]) + ("*" if dim == "dim1" else ""),
                     fixed(test["cohen_d"], 2), fixed(test["rank_biserial"], 2),
                     p_value(test["p_permutation"])))
    widths = [max(len(row[k]) for row in rows) for k in range(len(rows[0]))]
    for k, row in enumerate(rows):
        cells = [row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:], widths[1:])]
        lines.append("  ".join(cells))
        if k == 0:
            lines.append("  ".join("-" * w for w in widths))
    lines.append("* dim1 was fitted to separate the groups, so its t-test is circular: read "
                 "p_permutation, which refits dim1 on every split.")
    return "\n".join(lines)


# ---------------------------------------------------------------------------------------------
# The command
# ---------------------------------------------------------------------------------------------


def default_out(results: str, by: str, groups: tuple[str, str] | None) -> Path:
    """Beside the results folder: RESULTS-by-COLUMN, with -A-vs-B for the groups named. When
    a part had to be changed to make a file name ("a b" and "a-b" both read "a-b"), the name
    ends in a hash of the parts as given, so that two comparisons never share a folder."""
    folder = Path(results)
    base = folder if folder.name not in ("", ".", "..") else folder.resolve()
    parts = [base.name, "by", by, *((groups[0], "vs", groups[1]) if groups else ())]
    cleaned = [truncated(file_part(part), NAME_BYTES) or "x" for part in parts]
    name = "-".join(cleaned)
    if cleaned != parts:
        name += "-" + hashlib.sha1("\x1f".join(parts).encode("utf-8")).hexdigest()[:8]
    return base.parent / name


def compare_command(args: argparse.Namespace) -> int:
    """The compare command of parsed options: its exit status."""
    results: str = args.results
    nets = read_results(results)
    out = args.out if args.out is not None else str(default_out(results, args.by, args.groups))
    try:
        output = Output(out, overwrite=args.overwrite, inputs=[results], kind=COMPARISON)
    except OSError as error:
        raise UsageError(f"output folder {out!r} cannot be used: "
                         f"{error.strerror or error}") from None
    form = args.format or ("parquet" if (Path(results) / "connections.parquet").exists()
                           else "csv")
    request = Request(results=Path(results), by=args.by, groups=args.groups,
                      cluster=args.cluster, permutations=args.permutations, seed=args.seed,
                      normalize=None if args.normalize == "none" else args.normalize,
                      dims=args.dims)
    try:
        result = write_comparison(request, nets, output, form)
    except OSError as error:
        where = f" ({error.filename})" if error.filename else ""
        raise UsageError(f"output folder {out!r} cannot be written: "
                         f"{error.strerror or error}{where}") from None
    for note in result.notes:
        print(f"{PROG}: warning: {note}", file=sys.stderr)
    print(summary(result, PROG))
    print(f"\nwrote into {result.folder.resolve()}:")
    print("\n".join(f"  {name}" for name in result.written))
    return 0
