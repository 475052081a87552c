"""The report of a group comparison (the compare command's): one page that needs nothing beside
it.

It shows what it is given and draws nothing itself. Sections beyond the tests and the two
pictures appear when their parts are given (the space picture beside the points, the fit of
the code nodes, the pairs that differ most), and every table given is listed with its file,
so that a comparison that writes more adds them without changing the page's shape."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

import pandas as pd

from liborvek._base.html import (Image, Tile, facts, figure, gallery, paragraph, section, table,
                                 write_page)
from liborvek._base.keys import plain
from liborvek._base.text import NORMALIZE_WORDS, fixed, group_name, number, p_value, plural
from liborvek.report.networks import tables_note
from liborvek.report.settings import settings_section

if TYPE_CHECKING:
    from markupsafe import Markup

    from liborvek.analysis.projection import Projection

# How many pairs the section on the pairs that differ most lists (the whole table is below).
TOP_PAIRS = 10


def readable_tests(tests: pd.DataFrame, explained: pd.Series, groups: tuple[object, object],
                   *, exact: bool, circular: bool, adjust: str = "Holm") -> pd.DataFrame:
    """The tests of a comparison as a reader takes them in, one row per statistic and one
    column per dimension (a table that stays narrow): means and differences to three decimals,
    t and effect sizes to two, p-values to three (or "< 0.001"), the permutation p with the
    count it is made of (``exact``: splits at least as extreme / all splits; else (k + 1) /
    (N + 1)). With ``circular``, dim1's t-test and rank test p-values are marked "†" (its axis
    was fitted to the groups)."""
    a, b = (str(plain(group)) for group in groups)
    columns = {}
    for dim, row in tests.iterrows():
        mark = " †" if circular and dim == "dim1" else ""
        cells = {
            "share of the variance": f"{float(explained.loc[str(dim)]):.1%}",
            f"mean {a}": fixed(row["mean_a"], 3),
            f"mean {b}": fixed(row["mean_b"], 3),
            f"difference ({a} − {b})": fixed(row["difference"], 3),
            "Cohen's d": fixed(row["cohen_d"], 2),
        }
        if "p_permutation" in tests.columns:
            p, total = float(row["p_permutation"]), int(row["permutations"])
            over = total if exact else total + 1
            cells["p (permutation)"] = f"{p_value(p)} ({round(p * over):,}/{over:,})"
        cells.update({"t (Welch)": fixed(row["t"], 2), "df": fixed(row["df"], 1),
                      "p (Welch)": p_value(row["p"]) + mark})
        if "p_adjusted" in tests.columns:
            cells[f"p (Welch, {adjust})"] = p_value(row["p_adjusted"]) + mark
        cells.update({"U (Mann–Whitney)": number(row["u"]),
                      "rank-biserial": fixed(row["rank_biserial"], 2),
                      "p (rank)": p_value(row["p_rank"]) + mark})
        columns[str(dim)] = cells
    frame = pd.DataFrame(columns)
    frame.index.name = "statistic"
    return frame


def _permuted(settings: Mapping[str, Any]) -> tuple[int, int, str]:
    """What a split deals out: the counts in the two groups and their name in words (the
    clusters of a column, or the units)."""
    cluster, clusters = settings.get("cluster"), settings.get("clusters")
    if cluster and isinstance(clusters, Mapping):
        return int(clusters["a"]), int(clusters["b"]), f"clusters of '{cluster}'"
    units = settings.get("units", {})
    return int(units.get("a", 0)), int(units.get("b", 0)), "units"


def _share(x: float) -> str:
    """A small share to three decimals, or to two significant digits below 0.001."""
    return f"{x:.3f}" if x >= 0.001 else f"{x:.2g}"


def smallest_p(settings: Mapping[str, Any], *, short: bool = False) -> str:
    """The smallest p-value the permutation test could give, in words, and why: the observed
    split always counts, and so does its mirror (the groups swapped, the same difference the
    other way round) when both groups have as many clusters (or units). ``short``: the bound
    and its reason in a few words, for the summary."""
    a, b, items = _permuted(settings)
    splits = int(settings.get("splits", 0))
    if splits < 1:
        return ""
    mirror = a == b
    least = 2 if mirror else 1
    exact = settings.get("permutations") == "exact"
    drawn = 0 if exact else int(settings.get("permutations") or 0)
    if short:
        bound = (f"{least}/{splits:,} = {_share(least / splits)}" if exact else
                 f"1/{drawn + 1:,} = {_share(1 / (drawn + 1))} with {drawn:,} splits drawn "
                 f"({least}/{splits:,} counting every split)")
        return (f"{bound}: {a + b:,} {items}, {a:,} and {b:,}, give {plural(splits, 'split')}"
                + (", the observed one and its mirror always counted" if mirror else ""))
    counted = ("the observed split and its mirror (the groups swapped, the same difference "
               "the other way round) always count" if mirror else
               "the observed split always counts")
    told = (f"{a + b:,} {items}, {a:,} and {b:,} in the two groups, can be split in "
            f"{plural(splits, 'way')}; {counted}")
    if exact:
        return (f"The smallest p-value this permutation test can give: {told}, so no p can be "
                f"below {least}/{splits:,} = {_share(least / splits)}.")
    return (f"The smallest p-value this permutation test can give: {told}, so even counting "
            f"every split no p could be below {least}/{splits:,} ({_share(least / splits)}); "
            f"with {drawn:,} splits drawn, p = (k + 1)/(N + 1) is at least 1/{drawn + 1:,} "
            f"({_share(1 / (drawn + 1))}).")


def describe_compare(settings: Mapping[str, Any]) -> list[str]:
    """The settings.json of a comparison in sentences: the data, the normalisation, the axes,
    the tests, the permutations and the smallest p-value they can give."""
    a, b = (group_name(group) for group in settings["groups"])
    by = settings["by"]
    units = settings.get("units", {})
    dims = int(settings["dims"])
    sentences = [f"Networks read from the results folder '{settings['results']}' "
                 f"({plural(int(units.get('total', 0)), 'unit')})."]
    normalize = settings.get("normalize")
    words = NORMALIZE_WORDS.get(normalize, str(normalize))
    sentences.append(f"Connections: {words}, then centred on the mean over all units.")
    further = ("" if dims < 2 else
               " dim2 is the direction of the largest variance left once dim1 is removed."
               if dims == 2 else
               f" dim2 to dim{dims} are the directions of the largest variance left once dim1 "
               "is removed.")
    sentences.append(f"dim1 is the unit vector from the mean of {b} to the mean of {a} (groups "
                     f"of '{by}').{further}")
    sentences.append(
        f"Each dimension compared between {a} ({plural(int(units.get('a', 0)), 'unit')}) and "
        f"{b} ({plural(int(units.get('b', 0)), 'unit')}): Welch's t-test, Cohen's d with the "
        "pooled standard deviation, and the Mann–Whitney U test with the rank-biserial "
        "correlation; p-values adjusted over the dimensions by Holm's method.")
    splits = int(settings.get("splits", 0))
    cluster = settings.get("cluster")
    clusters = settings.get("clusters")
    if cluster and isinstance(clusters, Mapping):
        items = (f"the {plural(int(clusters['a']) + int(clusters['b']), 'cluster')} of "
                 f"'{cluster}' permuted whole, so that the units of a cluster stay together "
                 f"({clusters['a']:,} in {a}, {clusters['b']:,} in {b})")
    else:
        items = (f"the {plural(int(units.get('a', 0)) + int(units.get('b', 0)), 'unit')} "
                 "permuted one by one")
    permutations = settings.get("permutations")
    if permutations == "exact":
        how = f"every one of the {splits:,} splits (exact)"
    else:
        how = (f"{int(permutations or 0):,} of the {splits:,} splits drawn at random (seed "
               f"{settings.get('seed')}), p = (k + 1)/(N + 1)")
    sentences.append(f"Permutation test of each mean difference: {items}; {how}; dim1 refitted "
                     "on every split, so that its test is not circular.")
    least = smallest_p(settings)
    if least:
        sentences.append(least)
    neither = int(units.get("total", 0)) - int(units.get("a", 0)) - int(units.get("b", 0))
    if neither:
        sentences.append(f"{plural(neither, 'unit')} in neither group: projected (they count "
                         "in the centre and the further dimensions) but not compared.")
    return sentences


def readable_fit(fit: pd.DataFrame) -> pd.DataFrame:
    """The fit of the code nodes, one row per dimension, its correlations named."""
    names = {"pearson": "Pearson r", "spearman": "Spearman ρ"}
    shown = fit.rename(columns=names)
    shown.index.name = "dimension"
    return shown


def differing_pairs(pairs: pd.DataFrame, top: int = TOP_PAIRS) -> pd.DataFrame:
    """The ``top`` pairs whose group means differ most (largest |difference|), most first."""
    order = pairs["difference"].abs().sort_values(ascending=False, kind="stable").index
    return pairs.loc[order[:top]]


def _turned_means(means: pd.DataFrame, groups: tuple[object, object]) -> pd.DataFrame:
    """The groups' mean connections with one row per pair, and their difference."""
    turned = means.T.copy()
    turned.columns = [f"mean {plain(g)}" for g in means.index]
    turned[f"difference ({plain(groups[0])} − {plain(groups[1])})"] = (
        means.iloc[0] - means.iloc[1]).to_numpy()
    turned.index.name = "pair"
    return turned


def _table_captions(settings: Mapping[str, Any]) -> dict[str, str]:
    cluster = settings.get("cluster")
    besides = f"'{settings['by']}'" + (f" and '{cluster}'" if cluster else "")
    return {
        "points": f"Each unit's coordinates on the dimensions, after its {besides} (unless a "
                  "unit key holds it).",
        "loadings": "Each pair's weight in each dimension (the dimensions as unit vectors), and "
                    "the centre: points = (normalised − center) @ loadings.",
        "means": "Each group's mean normalised connections and their difference, shown with "
                 "one row per pair; the file has one row per group.",
        "nodes": "Each code's position on the dimensions.",
        "fit": "The correlation of the units' centroids with their points, per dimension.",
        "pairs": "Every pair compared between the groups.",
    }


def compare_report(folder: Path | str, *, settings: Mapping[str, Any], projection: Projection,
                   tests: pd.DataFrame, tables: Mapping[str, pd.DataFrame],
                   files: Mapping[str, Path], points_png: Image, panels: Sequence[Tile],
                   notes: Sequence[str] = (), space_png: Image | None = None,
                   fit: pd.DataFrame | None = None, pairs: pd.DataFrame | None = None,
                   title: str = "Group comparison", name: str = "report.html") -> Path:
    """Writes the report of a comparison (the compare command's) into ``folder``; returns its
    path.

    It holds the facts, what was run in words (the networks', then the comparison's, with the
    smallest p-value the permutations can give), the tests formatted for reading, the points
    picture (``points_png``), the group means' pictures (``panels``: each mean network and
    their difference, each drawn for a page's width), and every table of ``tables`` (name ->
    the frame as written, rounded here), each with its file from ``files`` to download. The
    ``tests`` table is shown in the Tests section.

    Optional sections, shown when given: ``space_png`` beside the points picture, ``fit`` (a
    row per dimension, ``pearson`` and ``spearman`` columns) and ``pairs`` (a row per pair with
    a ``difference`` column; the TOP_PAIRS that differ most are listed). Give their tables in
    ``tables`` and ``files`` too, to list and save them with the others.
    """
    where = Path(folder)
    groups = (settings["groups"][0], settings["groups"][1])
    a, b = (group_name(group) for group in groups)
    by = settings["by"]
    units = settings["units"]
    networks = settings.get("networks", {})
    dim1 = tests.loc["dim1"]
    shares = ", ".join(f"{dim} {share:.1%}" for dim, share in projection.explained.items())
    permutations = settings["permutations"]
    splits = int(settings["splits"])
    neither = int(units["total"]) - int(units["a"]) - int(units["b"])
    summary = [
        ("compared", f"{a} ({plural(int(units['a']), 'unit')}) and {b} "
                     f"({plural(int(units['b']), 'unit')}), groups of '{by}'"
                     + (f"; {plural(neither, 'unit')} in neither" if neither else "")),
        ("dim1", f"from the mean of {b} to the mean of {a}: difference "
                 f"{fixed(dim1['difference'], 3)}, Cohen's d {fixed(dim1['cohen_d'], 2)}, "
                 f"permutation p {p_value(dim1['p_permutation'])}"),
        ("variance", f"{shares} of the variance of the centred, normalised data"),
        ("normalize", f"{settings['normalize'] or 'none'}: "
                      f"{NORMALIZE_WORDS.get(settings['normalize'], '')}"),
        ("permutations", (f"exact: every one of the {splits:,} splits" if permutations == "exact"
                          else f"{int(permutations):,} drawn of {splits:,} splits")
                         + (f", whole clusters of '{settings['cluster']}'"
                            if settings.get("cluster") else ", units one by one")),
        ("smallest p", smallest_p(settings, short=True)),
        ("results", str(settings["results"])),
    ]
    summary += [("note", note) for note in notes]
    count_words = ("the splits at least as extreme as the observed one (itself included) over "
                   "all splits" if permutations == "exact" else
                   "(k + 1)/(N + 1), k of the N drawn splits being at least as extreme as the "
                   "observed one")
    shown = readable_tests(tests, projection.explained, groups,
                           exact=permutations == "exact", circular=True)
    test_notes = [
        paragraph("† dim1 was fitted to separate the two groups, so the t-test and the rank "
                  "test on it are circular: they would find a difference for any split of the "
                  "units. Read its permutation p, which refits dim1 on every split."),
        paragraph("The further dimensions are orthogonal to the gap between the two groups' "
                  "means, so the groups' means agree on them by construction; they show how the "
                  "units vary otherwise."),
        paragraph("p-values below 0.001 are shown as “< 0.001”; the file has every digit, one "
                  "row per dimension.", class_="note"),
    ]
    points_caption = (f"Each unit as a point on dim1 and dim2, coloured by group; the squares "
                      f"are the group means with their 95% t intervals. dim1 runs from {b} to "
                      f"{a}.")
    if space_png is None:
        points_block: Markup = figure(points_png, caption=points_caption)
    else:
        points_block = gallery([Tile(points_png, points_caption),
                                Tile(space_png, "The points with the code nodes in the same "
                                                "space, and the groups' networks between them.")])
    captions = _table_captions(settings)
    listed = []
    for table_name, frame in tables.items():
        if table_name == "tests":
            continue  # shown, with its file, in the Tests section
        if table_name == "means":
            frame = _turned_means(frame, groups)
        listed.append(table(frame, table_name, file=files.get(table_name),
                            caption=captions.get(table_name)))
    parts = [
        section("Summary", facts(summary), id="summary"),
        settings_section(networks, extra=describe_compare(settings), raw=settings,
                         headings=("The networks", "The comparison")),
        section("Tests", paragraph(
            f"Each dimension compared between {a} and {b} (mean {a} − mean {b})."),
            table(shown, "Tests of the group difference", file=files.get("tests"),
                  saved=("tests", tests), numeric=list(shown.columns),
                  caption=f"One column per dimension. The permutation p is followed by the "
                          f"count it is made of: {count_words}."),
            *test_notes, id="tests"),
        section("Points", points_block, id="points"),
    ]
    if fit is not None:
        parts.append(section("Fit", paragraph(
            "How well the code nodes place the units: per dimension, the correlation between "
            "the units' centroids (the mean of their edges' midpoints, weighted by their "
            "values) and their points, units whose connections are all 0 left out."),
            table(readable_fit(fit), "Fit of the nodes per dimension", file=files.get("fit"),
                  saved=("fit", fit)),
            id="fit"))
    parts.append(section("Group means", paragraph(
        f"The mean network of {a} and of {b} (each unit's connections normalised as above), "
        f"and their difference {a} − {b}, coloured by the side that is stronger: one layout "
        "and one edge scale for the three."), gallery(panels), id="means"))
    if pairs is not None:
        parts.append(section("The pairs that differ most", table(
            differing_pairs(pairs), f"The {TOP_PAIRS} pairs whose means differ most",
            caption="By the size of the difference of the groups' mean normalised values; the "
                    "table of every pair is below.", downloadable=False), id="pairs"))
    parts.append(section("Tables", paragraph(tables_note()), *listed, id="tables"))
    return write_page(where / name, title, *parts,
                      subtitle=f"'{by}': {a} vs {b}; {plural(int(units['total']), 'unit')}; "
                               f"liborvek {settings.get('liborvek', '')}".rstrip())
