"""The compare command (``liborvek compare RESULTS --by COLUMN ...``): a results folder read
back, its units projected with group axes (two groups or more), the groups compared on each
dimension (independent units, or pairs with ``--pair``) with a permutation test that refits
those axes and on every pair of codes, the codes placed as nodes in the space (``space``),
and the tables, pictures, graphs, settings and report written into one Output, replaced whole
or left as it was; then a summary printed.

Its messages speak in the command line's options (``--by``, ``--groups``, ...), since the
command is its only caller; every mistake it finds is an InputError of one line.
"""

from __future__ import annotations

import argparse
import hashlib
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
from liborvek._base.pairs import shown
from liborvek._base.schema import SETTINGS
from liborvek._base.text import file_part, fixed, number, p_value, text_table, truncated
from liborvek._base.version import __version__
from liborvek.analysis.assignments import assignment_count
from liborvek.analysis.cumulative import level_position
from liborvek.analysis.plot import plot_comparison, plot_network, plot_points
from liborvek.analysis.projection import Projection, project
from liborvek.analysis.signs import pattern_count
from liborvek.analysis.stats import MAX_DRAWN, compare
from liborvek.analysis.tables import Normalize, group_levels, levels, unit_labels
from liborvek.cli.options import PROG, TERMS, UsageError, output_refused
from liborvek.cli.pictures import NAME_BYTES
from liborvek.cli.space import (cumulative_projection, graphs, mean_difference, means_picture,
                                node_tables, page_pictures, shared_scale, space_picture,
                                trajectories_picture, write_graphs)
from liborvek.report.compare import compare_report
from liborvek.results.networks import Networks
from liborvek.results.read import read_networks
from liborvek.results.write import (ANALYSIS_PICTURES, ANALYSIS_TABLES, COMPARISON, GRAPHS,
                                    REPORT, SPACE_PICTURES, Output)

POINTS_PNG, COMPARISON_PNG = ANALYSIS_PICTURES
SPACE_PNG, TRAJECTORIES_PNG = SPACE_PICTURES
# The warning of units whose connections are all 0 (the command says it once, as a note).
ZERO_UNITS = r".*with an all-zero vector"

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
    groups: tuple[str, ...] | None
    cluster: str | None
    permutations: Permutations | None  # None: chosen by the number of relabellings
    seed: int
    normalize: Normalize
    dims: int | None  # None: the projection's default for the number of groups
    pair: str | None = None
    over: str | None = None


@dataclass
class Comparison:
    """What the job computed and wrote."""

    nets: Networks
    projection: Projection
    tests: pd.DataFrame
    means: pd.DataFrame
    groups: tuple[Any, ...]
    counts: dict[str, int]  # units in each group (a, b for two), in none ("neither")
    permutations: Permutations
    splits: int  # the relabellings of the permutation test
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


def pick_groups(labels: pd.Series, given: tuple[str, ...] | None, by: str
                ) -> tuple[Any, ...]:
    """The groups: the values of --groups matched to the labels by their text (so that "1"
    names the level 1 of a column of integers), or every level of --by, sorted (two or
    more)."""
    found = levels(labels)
    if given is None:
        return group_levels(labels, None, by, what="--by")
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
    return group_levels(labels, tuple(chosen), by, what="--by")


def relabellings(labels: pd.Series, groups: Sequence[Any], clusters: pd.Series | None,
                 pairs: pd.Series | None) -> int:
    """How many relabellings the permutation test has: assignments of the compared units (or
    clusters) to groups of the observed sizes (for two groups, the splits), or with pairs the
    sign patterns of the matched pairs (or of their clusters)."""
    members = [(labels == group).to_numpy(dtype=bool) for group in groups]
    if pairs is not None:
        in_a, in_b = members
        matched = in_a & pairs.isin(set(pairs[in_a].dropna()) & set(pairs[in_b].dropna())
                                    ).to_numpy()
        count = matched.sum() if clusters is None else clusters[matched].nunique(dropna=False)
        return pattern_count(int(count))
    return assignment_count([int(inside.sum()) if clusters is None else
                             int(clusters[inside].nunique(dropna=False)) for inside in members])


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


def mean_pictures(means: pd.DataFrame, groups: tuple[Any, ...], counts: Mapping[Any, int]
                  ) -> list[Tile]:
    """The report's pictures of the group means: each group's mean network and, for two, their
    difference a - b, each drawn on its own for a page's width (comparison.png holds them in
    a row), on one layout and one edge scale (the largest |value| of them, self-pairs too: their
    loops are drawn on that scale)."""
    drawn = [(means.loc[group], f"{plain(group)}: mean of {counts[group]} units")
             for group in groups]
    if len(groups) == 2:
        drawn.append(mean_difference(means, groups))
    scale = shared_scale([values for values, _ in drawn])
    return [Tile(page_picture(partial(plot_network, values, scale=scale, title=title)), title)
            for values, title in drawn]


def _check_headers(units: pd.Index, request: Request, groups: int) -> None:
    """The points table holds the unit keys beside the dimensions (by default two, or k - 1
    of k groups): a key of such a name would be written as a second column of the same name
    (and read back as the other). Refused before anything is computed."""
    count = request.dims if request.dims is not None else max(2, groups - 1)
    dims = {f"dim{k + 1}" for k in range(count)}
    clash = next((name for name in units.names if name in dims), None)
    if clash is not None:
        raise InputError(f"the unit key {clash!r} has the name of a column of the points "
                         f"table, which holds the dimensions dim1 to dim{count} beside "
                         "the unit keys; rename that unit column in the networks job")


def _check_by(request: Request, pairs: pd.Index) -> None:
    """The means table holds the groups of --by beside the pair labels: a --by of a pair's
    name would be a second column of that name."""
    if request.by in set(pairs):
        raise InputError(f"--by {request.by!r} has the name of a code pair, a column of the "
                         "means table beside the groups; rename that column in the networks "
                         "job")


def _caught(caught: Sequence[warnings.WarningMessage]) -> list[str]:
    """The analysis' warnings to the user as notes: said once, in the options' words where
    they name the package's arguments (units nested in larger ones name --cluster). Other
    warnings are passed on as they came."""
    notes = []
    for caught_warning in caught:
        if not issubclass(caught_warning.category, UserWarning):
            warnings.warn_explicit(caught_warning.message, caught_warning.category,
                                   caught_warning.filename, caught_warning.lineno)
            continue
        message = caught_warning.message
        text = message.in_terms(TERMS) if isinstance(message, InputWarning) else str(message)
        if text not in notes:
            notes.append(text)
    return notes


def _check_request(request: Request, nets: Networks, groups: tuple[Any, ...]) -> None:
    """What the options ask of each other, said before anything is computed."""
    if request.pair is not None and len(groups) != 2:
        raise UsageError(f"--pair: the paired tests compare two groups; {len(groups)} are "
                         f"compared ({shown(groups)}): name two with --groups A,B")
    if request.over is not None:
        level_position(nets.connections.index, request.over, what="--over")


def _pairs(request: Request, nets: Networks, groups: tuple[Any, ...],
           permutations: Permutations) -> tuple[pd.DataFrame, list[str]]:
    """Every pair of the normalised networks compared between the groups, with the
    permutation test of the dimensions (cluster, pair, permutations and seed), and a note on
    the pairs where Welch's ANOVA is undefined (NaN in the table: said once, counted)."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="Welch's ANOVA is undefined",
                                category=UserWarning)
        pairs = compare(nets, by=request.by, groups=groups, cluster=request.cluster,
                        pair=request.pair, permutations=permutations, seed=request.seed,
                        normalize=request.normalize)
    undefined = int(pairs["p"].isna().sum()) if "f" in pairs.columns else 0
    return pairs, [] if not undefined else [
        f"the pairs table: Welch's ANOVA is undefined (NaN) for {undefined} of its "
        f"{len(pairs)} pairs, where a group has one unit or no variance in them"]


@dataclass
class _Pages:
    """The pictures drawn for the report's page alone."""

    points: bytes
    space: bytes
    means: list[Tile]


def _pictures(request: Request, nets: Networks, projection: Projection, means: pd.DataFrame,
              groups: tuple[Any, ...], sizes: Mapping[Any, int],
              cumulative: Projection | None) -> tuple[dict[str, bytes], _Pages]:
    """The folder's pictures by file name, each drawn once, and the report's own."""
    # With --cluster, each group's interval is a t interval over its clusters' means, as the
    # tests treat the clusters (the pairs of a paired design are not clusters of one group).
    cluster = request.cluster if request.pair is None else None
    pictures = {
        POINTS_PNG: png_bytes(plot_points(projection, cluster=cluster)),
        COMPARISON_PNG: png_bytes(
            plot_comparison(nets, by=request.by, groups=groups, normalize=request.normalize)
            if len(groups) == 2 else means_picture(means, groups, sizes)),
        SPACE_PNG: png_bytes(space_picture(projection, means, groups)),
    }
    if cumulative is not None:
        assert request.over is not None
        pictures[TRAJECTORIES_PNG] = png_bytes(trajectories_picture(cumulative, request.over,
                                                                      request.by))
    points, space = page_pictures(projection, means, groups, cluster=cluster)
    return pictures, _Pages(points, space, mean_pictures(means, groups, sizes))


def write_comparison(request: Request, nets: Networks, output: Output, form: str) -> Comparison:
    """Projects the networks read from ``request.results``, compares the groups on the
    dimensions and on every pair, places the codes as nodes and writes every file into
    ``output``; returns what it computed, with notes on units whose connections are all 0 and
    on what the analysis warned of (the report holds them, and the command prints them)."""
    units = nets.connections.index
    _check_by(request, nets.connections.columns)
    labels = unit_labels(units, nets.attributes, request.by, what="--by")
    groups = pick_groups(labels, request.groups, request.by)
    _check_headers(units, request, len(groups))
    _check_request(request, nets, groups)
    clusters = (None if request.cluster is None else
                unit_labels(units, nets.attributes, request.cluster, what="--cluster"))
    pair_labels = (None if request.pair is None else
                   unit_labels(units, nets.attributes, request.pair, what="--pair"))
    splits = relabellings(labels, groups, clusters, pair_labels)
    permutations: Permutations = request.permutations if request.permutations is not None \
        else ("exact" if splits <= AUTO_PERMUTATIONS else AUTO_PERMUTATIONS)
    if isinstance(permutations, int) and splits <= permutations <= MAX_DRAWN:
        permutations = "exact"  # as compare does: every relabelling once, rather than repeats
    with warnings.catch_warnings(record=True) as caught:
        # Every warning of the analysis becomes a note, once; the units whose connections
        # are all 0 are said once, below, rather than by every step that normalises.
        warnings.simplefilter("always", category=UserWarning)
        warnings.filterwarnings("ignore", message=ZERO_UNITS, category=UserWarning)
        projection = project(nets, by=request.by, groups=groups, normalize=request.normalize,
                             n_dims=request.dims)
        tests = compare(projection, by=request.by, groups=groups, cluster=request.cluster,
                        pair=request.pair, permutations=permutations, seed=request.seed)
        pairs, pair_notes = _pairs(request, nets, groups, permutations)
        nodes, fit = node_tables(projection)
        means = nets.mean(request.by, normalize=request.normalize).loc[list(groups)]
        cumulative = (None if request.over is None else cumulative_projection(
            nets, request.over, projection, request.normalize)[1])
    sizes = {group: int((labels == group).sum()) for group in groups}
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=ZERO_UNITS, category=UserWarning)
        pictures, pages = _pictures(request, nets, projection, means, groups, sizes,
                                    cumulative)
    zero = projection.zero_units
    notes = _caught(caught) + pair_notes + ([] if not len(zero) else [
        f"{len(zero)} unit{'s' if len(zero) != 1 else ''} with connections all 0, left at the "
        f"origin before centring: {shown(zero)}"])
    counts = ({"a": sizes[groups[0]], "b": sizes[groups[1]]} if len(groups) == 2 else
              {str(plain(group)): size for group, size in sizes.items()})
    counts["neither"] = len(units) - sum(sizes.values())
    tests = tests.rename_axis("dim")  # (not in place: the index is the points' columns)
    loadings = projection.loadings.rename_axis("pair")
    loadings["center"] = projection.center
    settings = _settings(request, nets, projection, groups, sizes, clusters, permutations,
                         splits, form, tests)
    points = points_table(projection.points, [(request.by, labels)] + (
        [] if clusters is None or request.cluster is None else [(request.cluster, clusters)]))
    tables = dict(zip(ANALYSIS_TABLES, (points, loadings, tests, means)))
    tables.update(nodes=nodes, fit=fit, pairs=pairs)
    if cumulative is not None:
        tables["cumulative_points"] = points_table(cumulative.points, [(request.by, unit_labels(
            cumulative.points.index, cumulative.attributes, request.by, what="--by"))])
    found = graphs(means, groups, projection)
    with output:
        files = {name: output.table(name, frame, form) for name, frame in tables.items()}
        for name, data in pictures.items():
            output.path(name).write_bytes(data)
        write_graphs(found, output.path(GRAPHS))
        compare_report(output.staging, name=REPORT, settings=settings, projection=projection,
                       tests=tests, tables=tables, files=files, points_png=pages.points,
                       panels=pages.means, notes=notes, space_png=pages.space, fit=fit,
                       pairs=pairs, trajectories_png=pictures.get(TRAJECTORIES_PNG))
        written = ([file.name for file in files.values()] + list(pictures)
                   + [f"{GRAPHS}/{name}" for name in found] + [REPORT, SETTINGS])
        folder = output.commit(settings)
    return Comparison(nets=nets, projection=projection, tests=tests, means=means,
                      groups=groups, counts=counts, permutations=permutations, splits=splits,
                      settings=settings, notes=notes, folder=folder, written=written)


def _settings(request: Request, nets: Networks, projection: Projection,
              groups: tuple[Any, ...], sizes: Mapping[Any, int], clusters: pd.Series | None,
              permutations: Permutations, splits: int, form: str, tests: pd.DataFrame
              ) -> dict[str, Any]:
    """settings.json of a comparison: what was asked and what it came to. Two groups keep
    their ``a`` and ``b`` counts; k groups list theirs in the groups' order; paired tests add
    the pairs matched."""
    units: dict[str, Any] = {"total": len(nets.connections.index)}
    if len(groups) == 2:
        units.update(a=sizes[groups[0]], b=sizes[groups[1]])
    else:
        units["groups"] = [sizes[group] for group in groups]
    if request.pair is not None:
        units["pairs"] = int(tests["n_pairs"].iloc[0])
    labels = projection.labels
    clusters_in: dict[str, Any] | None = None
    if clusters is not None and labels is not None:
        per_group = [int(clusters[(labels == group).to_numpy(dtype=bool)].nunique())
                     for group in groups]
        clusters_in = (dict(zip("ab", per_group)) if len(groups) == 2 else
                       {"groups": per_group})
        if request.pair is not None:
            # The clusters whose pairs flip together: 2 ** clusters sign patterns.
            clusters_in["pairs"] = splits.bit_length() - 1
    return {
        "liborvek": __version__,
        "command": "compare",
        "results": str(request.results.resolve()),
        "by": request.by,
        "groups": [setting_value(group) for group in groups],
        "cluster": request.cluster,
        "pair": request.pair,
        "over": request.over,
        "permutations": permutations,
        "splits": splits,
        "seed": request.seed,
        "normalize": request.normalize,
        "dims": int(projection.points.shape[1]),
        "format": form,
        "units": units,
        "clusters": clusters_in,
        "explained": {str(k): float(v) for k, v in projection.explained.items()},
        "zero_units": [[setting_value(part) for part in (u if isinstance(u, tuple) else (u,))]
                       for u in projection.zero_units],
        "networks": nets.settings,
    }


# ---------------------------------------------------------------------------------------------
# The printed summary
# ---------------------------------------------------------------------------------------------


def summary(result: Comparison, prog: str) -> str:
    """A few lines: what was compared, how, and the tests of each dimension."""
    settings = result.settings
    counts = result.counts
    groups = result.groups
    neither = (f"; {counts['neither']} unit{'s' if counts['neither'] != 1 else ''} in "
               f"{'neither' if len(groups) == 2 else 'no'} group left out"
               if counts["neither"] else "")
    paired = settings.get("pair") is not None
    relabelling = "sign pattern" if paired else "split" if len(groups) == 2 else "assignment"
    how = (f"every one of the {result.splits:,} {relabelling}s" if result.permutations == "exact"
           else f"{result.permutations:,} {relabelling}s drawn (seed {settings['seed']}) of "
                f"{result.splits:,}")
    whole = (f"whole clusters of '{settings['cluster']}' permuted" if settings["cluster"]
             else "pairs flipped one by one" if paired else "units permuted one by one")
    fitted = len(groups) - 1
    if len(groups) == 2:
        a, b = (plain(g) for g in groups)
        compared = (f"'{a}' ({counts['a']} units) vs '{b}' ({counts['b']} units) of "
                    f"'{settings['by']}'")
        if paired:
            compared += (f", {settings['units']['pairs']} pairs matched by "
                         f"'{settings['pair']}'")
        axes = f"dim1 from '{b}' to '{a}', refitted on each {relabelling}"
    else:
        compared = (", ".join(f"'{plain(g)}' ({counts[str(plain(g))]})" for g in groups)
                    + f" units of '{settings['by']}'")
        axes = (f"dim1 to dim{fitted} between the {len(groups)} group means, refitted on each "
                f"{relabelling}")
    lines = [
        f"{prog} compare: {compared} in {settings['results']}{neither}",
        f"normalize {settings['normalize'] or 'none'}; {axes}; permutation test: {how}, "
        f"{whole}",
        "",
    ]
    tests = result.tests
    explained = result.projection.explained

    def p_of(dim: object, p: float) -> str:
        circular = str(dim) in {f"dim{k + 1}" for k in range(fitted)}
        return p_value(p) + ("*" if circular else "")

    rows: list[tuple[str, ...]]
    if paired:
        rows = [("dim", "explained", "difference", "t", "p", "cohen_dz", "w", "p_permutation")]
        for dim, test in tests.iterrows():
            rows.append((str(dim), f"{float(explained.loc[str(dim)]):.1%}",
                         fixed(test["difference"], 3), fixed(test["t"], 2),
                         p_of(dim, test["p"]), fixed(test["cohen_dz"], 2), number(test["w"]),
                         p_value(test["p_permutation"])))
    elif len(groups) == 2:
        rows = [("dim", "explained", "difference", "t", "p", "cohen_d", "rank_biserial",
                 "p_permutation")]
        for dim, test in tests.iterrows():
            rows.append((str(dim), f"{float(explained.loc[str(dim)]):.1%}",
                         fixed(test["difference"], 3), fixed(test["t"], 2),
                         p_of(dim, test["p"]), fixed(test["cohen_d"], 2),
                         fixed(test["rank_biserial"], 2), p_value(test["p_permutation"])))
    else:
        rows = [("dim", "explained", "F", "p", "H", "p_rank", "p_permutation")]
        for dim, test in tests.iterrows():
            rows.append((str(dim), f"{float(explained.loc[str(dim)]):.1%}", fixed(test["f"], 2),
                         p_of(dim, test["p"]), fixed(test["h"], 2), p_of(dim, test["p_rank"]),
                         p_value(test["p_permutation"])))
    lines += text_table(rows)
    if len(groups) == 2:
        lines.append(f"* dim1 was fitted to separate the groups, so its {'paired ' if paired else ''}"
                     f"t-test is circular: read p_permutation, which refits dim1 on every "
                     f"{relabelling}.")
    else:
        lines.append(f"* dim1 to dim{fitted} were fitted to separate the groups, so their "
                     "tests are circular: read p_permutation, which refits them on every "
                     "assignment.")
    return "\n".join(lines)


# ---------------------------------------------------------------------------------------------
# The command
# ---------------------------------------------------------------------------------------------


def default_out(results: str, by: str, groups: tuple[str, ...] | None) -> Path:
    """Beside the results folder: RESULTS-by-COLUMN, with -A-vs-B (-vs-C ...) for the groups
    named. When
    a part had to be changed to make a file name ("a b" and "a-b" both read "a-b"), the name
    ends in a hash of the parts as given, so that two comparisons never share a folder."""
    folder = Path(results)
    base = folder if folder.name not in ("", ".", "..") else folder.resolve()
    named = [part for k, group in enumerate(groups or ()) for part in (("vs",) if k else ())
             + (group,)]
    parts = [base.name, "by", by, *named]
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
        raise output_refused(out, error) from None
    form = args.format or ("parquet" if (Path(results) / "connections.parquet").exists()
                           else "csv")
    request = Request(results=Path(results), by=args.by, groups=args.groups,
                      cluster=args.cluster, permutations=args.permutations, seed=args.seed,
                      normalize=None if args.normalize == "none" else args.normalize,
                      dims=args.dims, pair=args.pair, over=args.over)
    try:
        result = write_comparison(request, nets, output, form)
    except OSError as error:
        raise output_refused(out, error, writing=True) from None
    for note in result.notes:
        print(f"{PROG}: warning: {note}", file=sys.stderr)
    print(summary(result, PROG))
    print(f"\nwrote into {result.folder.resolve()}:")
    print("\n".join(f"  {name}" for name in result.written))
    return 0
