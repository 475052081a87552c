"""The report of a group comparison (the compare command's): one page that needs nothing beside
it.

It shows what it is given and draws nothing itself. Sections beyond the tests and the two
pictures appear when their parts are given (the space picture beside the points, the fit of
the code nodes, the pairs that differ most), and every table given is listed with its file,
so that a comparison that writes more adds them without changing the page's shape."""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

import pandas as pd

from liborvek._base.html import (Image, Tile, facts, figure, gallery, paragraph, section, table,
                                 write_page)
from liborvek._base.keys import plain
from liborvek._base.text import (NORMALIZE_WORDS, explained_words, fixed, group_name, number,
                                 p_value, plural)
from liborvek.report.networks import tables_note
from liborvek.report.settings import settings_section

if TYPE_CHECKING:
    from markupsafe import Markup

    from liborvek.analysis.projection import Projection

# How many pairs the section on the pairs that differ most lists (the whole table is below).
TOP_PAIRS = 10


def readable_tests(tests: pd.DataFrame, explained: pd.Series, groups: Sequence[object],
                   *, exact: bool) -> pd.DataFrame:
    """The tests of a comparison as a reader takes them in, one row per statistic and one
    column per dimension (a table that stays narrow): means and differences to three decimals,
    t and effect sizes to two, p-values to three (or "< 0.001"), the permutation p with the
    count it is made of (``exact``: relabellings at least as extreme / all of them; else
    (k + 1) / (N + 1)). The p-values of the dims fitted to the groups (dim1, or dims 1 .. k-1
    of k groups) are marked "†": they are circular. Two groups, k groups (Welch's ANOVA)
    and paired tests (a ``cohen_dz`` column) each have their statistics."""
    names = [str(plain(group)) for group in groups]
    fitted = {f"dim{k + 1}" for k in range(len(groups) - 1)}
    columns = {}
    for dim, row in tests.iterrows():
        mark = " †" if str(dim) in fitted else ""
        cells = {"share of the variance": f"{float(explained.loc[str(dim)]):.1%}"}
        if len(groups) == 2:
            a, b = names
            cells.update({f"mean {a}": fixed(row["mean_a"], 3),
                          f"mean {b}": fixed(row["mean_b"], 3),
                          f"difference ({a} − {b})": fixed(row["difference"], 3)})
        else:
            cells.update({f"mean {name}": fixed(row[f"mean_{name}"], 3) for name in names})
        if "cohen_dz" in tests.columns:
            cells["Cohen's d_z"] = fixed(row["cohen_dz"], 2)
        elif len(groups) == 2:
            cells["Cohen's d"] = fixed(row["cohen_d"], 2)
        if "p_permutation" in tests.columns:
            p, total = float(row["p_permutation"]), int(row["permutations"])
            over = total if exact else total + 1
            cells["p (permutation)"] = f"{p_value(p)} ({round(p * over):,}/{over:,})"
        test = ("paired t" if "cohen_dz" in tests.columns else "Welch" if len(groups) == 2
                else "Welch's ANOVA")
        if len(groups) == 2:
            cells.update({f"t ({'paired' if test == 'paired t' else test})": fixed(row["t"], 2),
                          "df": fixed(row["df"], 1)})
        else:
            cells.update({f"F ({test})": fixed(row["f"], 2), "df1": fixed(row["df1"], 1),
                          "df2": fixed(row["df2"], 1)})
        cells[f"p ({test})"] = p_value(row["p"]) + mark
        if "p_adjusted" in tests.columns:
            cells[f"p ({test}, Holm)"] = p_value(row["p_adjusted"]) + mark
        if "cohen_dz" in tests.columns:
            cells["W (Wilcoxon)"] = number(row["w"])
        elif len(groups) == 2:
            cells.update({"U (Mann–Whitney)": number(row["u"]),
                          "rank-biserial": fixed(row["rank_biserial"], 2)})
        else:
            cells["H (Kruskal–Wallis)"] = fixed(row["h"], 2)
        cells["p (rank)"] = p_value(row["p_rank"]) + mark
        columns[str(dim)] = cells
    frame = pd.DataFrame(columns)
    frame.index.name = "statistic"
    return frame


def _cluster_counts(settings: Mapping[str, Any]) -> Mapping[str, Any] | None:
    """How many clusters each group holds, where whole clusters were permuted; else None."""
    cluster, clusters = settings.get("cluster"), settings.get("clusters")
    return clusters if cluster and isinstance(clusters, Mapping) else None


def _permuted(settings: Mapping[str, Any]) -> tuple[int, int, str]:
    """What a split deals out: the counts in the two groups and their name in words (the
    clusters of a column, or the units)."""
    clusters = _cluster_counts(settings)
    if clusters is not None:
        return int(clusters["a"]), int(clusters["b"]), f"clusters of '{settings['cluster']}'"
    units = settings.get("units", {})
    return int(units.get("a", 0)), int(units.get("b", 0)), "units"


def _share(x: float) -> str:
    """A small share to three decimals, or to two significant digits below 0.001."""
    return f"{x:.3f}" if x >= 0.001 else f"{x:.2g}"


def _least_p(settings: Mapping[str, Any], least: int, splits: int, what: str
             ) -> tuple[str, str]:
    """The bound of the smallest p in a few words (``least`` of ``splits`` relabellings, or
    1/(N + 1) of N drawn), and the sentence's end that says it."""
    exact = settings.get("permutations") == "exact"
    drawn = 0 if exact else int(settings.get("permutations") or 0)
    bound = (f"{least}/{splits:,} = {_share(least / splits)}" if exact else
             f"1/{drawn + 1:,} = {_share(1 / (drawn + 1))} with {drawn:,} {what}s drawn "
             f"({least}/{splits:,} counting every {what})")
    if exact:
        return bound, f"so no p can be below {least}/{splits:,} = {_share(least / splits)}."
    return bound, (f"so even counting every {what} no p could be below {least}/{splits:,} "
                   f"({_share(least / splits)}); with {drawn:,} {what}s drawn, p = (k + 1)/(N "
                   f"+ 1) is at least 1/{drawn + 1:,} ({_share(1 / (drawn + 1))}).")


SMALLEST = "The smallest p-value this permutation test can give: "


def smallest_p(settings: Mapping[str, Any], *, short: bool = False) -> str:
    """The smallest p-value the permutation test could give, in words, and why: the observed
    split always counts, and so does its mirror (the groups swapped, the same difference the
    other way round) when both groups have as many clusters (or units). ``short``: the bound
    and its reason in a few words, for the summary. (Paired tests and k groups:
    ``_smallest_p_more``.)"""
    if settings.get("pair") or len(settings.get("groups", ())) > 2:
        return _smallest_p_more(settings, short=short)
    a, b, items = _permuted(settings)
    splits = int(settings.get("splits", 0))
    if splits < 1:
        return ""
    mirror = a == b
    least = 2 if mirror else 1
    bound, sentence = _least_p(settings, least, splits, "split")
    if short:
        return (f"{bound}: {a + b:,} {items}, {a:,} and {b:,}, give {plural(splits, 'split')}"
                + (", the observed one and its mirror always counted" if mirror else ""))
    counted = ("the observed split and its mirror (the groups swapped, the same difference "
               "the other way round) always count" if mirror else
               "the observed split always counts")
    told = (f"{a + b:,} {items}, {a:,} and {b:,} in the two groups, can be split in "
            f"{plural(splits, 'way')}; {counted}")
    return f"{SMALLEST}{told}, {sentence}"


def _alike(sizes: Sequence[int]) -> int:
    """How many assignments give the observed statistic by swapping whole groups of the same
    size: the product of the factorials of how many groups share each size (2 for the mirror
    of two groups of equal size)."""
    return math.prod(math.factorial(sizes.count(size)) for size in set(sizes))


def _smallest_p_more(settings: Mapping[str, Any], *, short: bool) -> str:
    """``smallest_p`` of paired tests (the sign pattern that flips every sign gives the same
    statistic: 2 always count) and of k >= 3 groups (the assignments that swap whole groups of
    the same size count with the observed one)."""
    splits = int(settings.get("splits", 0))
    if splits < 1:
        return ""
    units = settings.get("units", {})
    paired = bool(settings.get("pair"))
    clusters = _cluster_counts(settings)
    items = f"clusters of '{settings['cluster']}'" if clusters is not None else (
        "pairs" if paired else "units")
    if paired:
        count = int((clusters if clusters is not None else units)["pairs"])
        least, what = 2, "sign pattern"
        told = (f"{count:,} {items} have {plural(splits, what)}; the observed one and its "
                "mirror (every sign flipped) always count")
    else:
        sizes = [int(size) for size in (clusters if clusters is not None else units)["groups"]]
        least, what = _alike(sizes), "assignment"
        told = (f"{sum(sizes):,} {items}, " + ", ".join(f"{size:,}" for size in sizes)
                + f" in the {len(sizes)} groups, can be assigned in {plural(splits, 'way')}; "
                + ("the observed assignment always counts" if least == 1 else
                   f"the observed assignment and the {least - 1:,} that only swap groups of "
                   "the same size always count"))
    bound, sentence = _least_p(settings, least, splits, what)
    return f"{bound}: {told}" if short else f"{SMALLEST}{told}, {sentence}"


def describe_compare(settings: Mapping[str, Any]) -> list[str]:
    """The settings.json of a comparison in sentences: the data, the normalisation, the axes,
    the tests, the permutations and the smallest p-value they can give (and, with ``over``,
    the cumulative networks)."""
    units = settings.get("units", {})
    sentences = [f"Networks read from the results folder '{settings['results']}' "
                 f"({plural(int(units.get('total', 0)), 'unit')})."]
    normalize = settings.get("normalize")
    words = NORMALIZE_WORDS.get(normalize, str(normalize))
    sentences.append(f"Connections: {words}, then centred on the mean over all units.")
    if settings.get("pair") or len(settings.get("groups", ())) > 2:
        sentences += _describe_more(settings)
    else:
        sentences += _describe_two(settings)
    least = smallest_p(settings)
    if least:
        sentences.append(least)
    compared = (sum(units["groups"]) if "groups" in units else
                int(units.get("a", 0)) + int(units.get("b", 0)))
    neither = int(units.get("total", 0)) - compared
    if neither:
        sentences.append(f"{plural(neither, 'unit')} in neither group: projected (they count "
                         "in the centre and the further dimensions) but not compared.")
    sentences.append("The codes are placed as nodes in the same space: the positions whose "
                     "centroids (each unit's mean of its edges' midpoints, weighted by its "
                     "values) come nearest the units' points, by least squares; the fit is "
                     "the correlation of the centroids with the points on each dimension.")
    if settings.get("over") is not None:
        sentences.append(f"Cumulative networks over '{settings['over']}': each unit's networks "
                         f"summed over the levels of '{settings['over']}' up to each one, in "
                         "sorted order, and projected on the same axes (centred on their own "
                         "mean, with their own nodes); the trajectories join each unit's points "
                         "level by level.")
    return sentences


def _how(settings: Mapping[str, Any], splits: int, what: str) -> str:
    """How many of the ``splits`` relabellings (named ``what``) the permutation test counted."""
    permutations = settings.get("permutations")
    if permutations == "exact":
        return f"every one of the {splits:,} {what}s (exact)"
    return (f"{int(permutations or 0):,} of the {splits:,} {what}s drawn at random (seed "
            f"{settings.get('seed')}), p = (k + 1)/(N + 1)")


def _describe_two(settings: Mapping[str, Any]) -> list[str]:
    """The axes, the tests and the permutations of two groups of independent units."""
    a, b = (group_name(group) for group in settings["groups"])
    by = settings["by"]
    units = settings.get("units", {})
    dims = int(settings["dims"])
    sentences = []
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
    clusters = _cluster_counts(settings)
    if clusters is not None:
        items = (f"the {plural(int(clusters['a']) + int(clusters['b']), 'cluster')} of "
                 f"'{cluster}' permuted whole, so that the units of a cluster stay together "
                 f"({clusters['a']:,} in {a}, {clusters['b']:,} in {b})")
    else:
        items = (f"the {plural(int(units.get('a', 0)) + int(units.get('b', 0)), 'unit')} "
                 "permuted one by one")
    how = _how(settings, splits, "split")
    sentences.append(f"Permutation test of each mean difference: {items}; {how}; dim1 refitted "
                     "on every split, so that its test is not circular.")
    return sentences


def _describe_more(settings: Mapping[str, Any]) -> list[str]:
    """The axes, the tests and the permutations of paired tests or of k >= 3 groups."""
    groups = [group_name(group) for group in settings["groups"]]
    by = settings["by"]
    units = settings.get("units", {})
    dims = int(settings["dims"])
    k = len(groups)
    fitted = k - 1
    span = "dim1" if fitted == 1 else f"dim1 to dim{fitted}"
    further = ("" if dims <= fitted else
               f" dim{dims} is" if dims == fitted + 1 else f" dim{fitted + 1} to dim{dims} are")
    further = (f"{further} the direction{'s' if dims > fitted + 1 else ''} of the largest "
               f"variance left once {span} {'is' if fitted == 1 else 'are'} removed."
               if further else "")
    if k == 2:
        axes = (f"dim1 is the unit vector from the mean of {groups[1]} to the mean of "
                f"{groups[0]} (groups of '{by}').")
    else:
        axes = (f"{span} are the directions in which the means of the {k} groups of '{by}' "
                f"({', '.join(groups)}) differ: the right singular vectors of the group means "
                "less their unweighted mean, by singular value.")
    sentences = [axes + further]
    splits = int(settings.get("splits", 0))
    cluster, clusters = settings.get("cluster"), _cluster_counts(settings)
    if settings.get("pair"):
        a, b = groups
        sentences.append(
            f"Paired tests: each unit of {a} matched with its partner in {b} by '"
            f"{settings['pair']}' ({plural(int(units.get('pairs', 0)), 'pair')}; units without "
            "a partner left out); on each dimension the paired t-test, Cohen's d_z (the mean "
            "difference over its standard deviation) and the Wilcoxon signed-rank test; "
            "p-values adjusted over the dimensions by Holm's method.")
        items = (f"the signs of whole clusters' pairs of '{cluster}' flipped together"
                 if clusters is not None else
                 "the sign of each pair's difference flipped")
        what = "sign pattern"
        test = "mean paired difference"
    else:
        sizes = units.get("groups", [])
        sentences.append(
            "Each dimension compared between the groups ("
            + ", ".join(f"{g} {plural(int(n), 'unit')}" for g, n in zip(groups, sizes))
            + "): Welch's ANOVA and the Kruskal–Wallis test (tie-corrected); p-values adjusted "
              "over the dimensions by Holm's method.")
        items = (f"whole clusters of '{cluster}' assigned to the groups, so that the units of "
                 "a cluster stay together, each group keeping its number of them"
                 if clusters is not None else
                 "the units assigned to the groups one by one, each group keeping its size")
        what = "assignment"
        test = "spread of the group means"
    how = _how(settings, splits, what)
    sentences.append(f"Permutation test of the {test} on each dimension: {items}; {how}; "
                     f"{span} refitted on every {what}, so that "
                     f"{'its test is' if fitted == 1 else 'their shared test is'} not circular.")
    return sentences


def readable_fit(fit: pd.DataFrame) -> pd.DataFrame:
    """The fit of the code nodes, one row per dimension, its correlations named."""
    names = {"pearson": "Pearson r", "spearman": "Spearman ρ"}
    shown = fit.rename(columns=names)
    shown.index.name = "dimension"
    return shown


def differing_pairs(pairs: pd.DataFrame, top: int = TOP_PAIRS) -> pd.DataFrame:
    """The ``top`` pairs whose group means differ most, most first: by |difference| (two
    groups, or the mean paired difference), or by the range of the group means (k groups)."""
    if "difference" in pairs.columns:
        size = pairs["difference"].abs()
    else:
        means = pairs[[column for column in pairs.columns if str(column).startswith("mean_")]]
        size = means.max(axis=1) - means.min(axis=1)
    order = size.sort_values(ascending=False, kind="stable").index
    return pairs.loc[order[:top]]


def _turned_means(means: pd.DataFrame, groups: Sequence[object]) -> pd.DataFrame:
    """The groups' mean connections with one row per pair, and for two groups their
    difference."""
    turned = means.T.copy()
    turned.columns = [f"mean {plain(g)}" for g in means.index]
    if len(groups) == 2:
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
        "means": "Each group's mean normalised connections"
                 + (" and their difference" if len(settings["groups"]) == 2 else "")
                 + ", shown with one row per pair; the file has one row per group.",
        "nodes": "Each code's position on the dimensions.",
        "fit": "The correlation of the units' centroids with their points, per dimension.",
        "pairs": "Every pair compared between the groups.",
        "cumulative_points": f"Each unit's cumulative networks over '{settings.get('over')}' "
                             "on the same axes, level by level: the points of the "
                             "trajectories.",
    }


def _design_words(settings: Mapping[str, Any], tests: pd.DataFrame) -> dict[str, Any]:
    """What the page says that depends on the design: two groups (the words the report always
    had), paired tests, or k >= 3 groups."""
    groups = list(settings["groups"])
    names = [group_name(group) for group in groups]
    by = settings["by"]
    units = settings["units"]
    permutations = settings["permutations"]
    splits = int(settings["splits"])
    paired = bool(settings.get("pair"))
    dim1 = tests.loc["dim1"]
    relabelling = "sign pattern" if paired else "split" if len(groups) == 2 else "assignment"
    count_words = (f"the {relabelling}s at least as extreme as the observed one (itself "
                   f"included) over all {relabelling}s" if permutations == "exact" else
                   f"(k + 1)/(N + 1), k of the N drawn {relabelling}s being at least as "
                   "extreme as the observed one")
    whole = (f", whole clusters of '{settings['cluster']}'" if settings.get("cluster") else
             ", pairs one by one" if paired else ", units one by one")
    words: dict[str, Any] = {
        "permutations": (f"exact: every one of the {splits:,} {relabelling}s"
                         if permutations == "exact" else
                         f"{int(permutations):,} drawn of {splits:,} {relabelling}s") + whole,
        "count": count_words,
        "further": ("The further dimensions are orthogonal to the gap between the two groups' "
                    "means, so the groups' means agree on them by construction; they show how "
                    "the units vary otherwise."),
    }
    if len(groups) == 2:
        a, b = names
        compared = (f"{a} ({plural(int(units['a']), 'unit')}) and {b} "
                    f"({plural(int(units['b']), 'unit')}), groups of '{by}'")
        neither = int(units["total"]) - int(units["a"]) - int(units["b"])
        effect = (f"Cohen's d_z {fixed(dim1['cohen_dz'], 2)}" if paired else
                  f"Cohen's d {fixed(dim1['cohen_d'], 2)}")
        words.update(
            axes=("dim1", f"from the mean of {b} to the mean of {a}: difference "
                          f"{fixed(dim1['difference'], 3)}, {effect}, "
                          f"permutation p {p_value(dim1['p_permutation'])}"),
            circular=("† dim1 was fitted to separate the two groups, so the "
                      f"{'paired t-test and the signed-rank' if paired else 't-test and the rank'}"
                      " test on it are circular: they would find a difference for any "
                      f"{relabelling} of the {'pairs' if paired else 'units'}. Read its "
                      "permutation p, which refits dim1 on "
                      f"every {relabelling}."),
            tests=f"Each dimension compared between {a} and {b} (mean {a} − mean {b}).",
            runs=f"dim1 runs from {b} to {a}.",
            means=(f"The mean network of {a} and of {b} (each unit's connections normalised as "
                   f"above), and their difference {a} − {b}, coloured by the side that is "
                   "stronger: one layout and one edge scale for the three."),
            subtitle=f"{a} vs {b}")
        if paired:
            compared += f", {plural(int(units['pairs']), 'pair')} matched by '{settings['pair']}'"
            words["tests"] = (f"Each dimension compared between the partners of {a} and {b} "
                              f"(the mean of {a} − {b} over the pairs).")
    else:
        fitted = f"dim1 to dim{len(groups) - 1}"
        compared = (", ".join(f"{name} ({plural(int(n), 'unit')})"
                              for name, n in zip(names, units["groups"]))
                    + f", groups of '{by}'")
        neither = int(units["total"]) - sum(int(n) for n in units["groups"])
        p = tests["p_permutation"].iloc[0]
        words.update(
            axes=(fitted, f"between the means of the {len(groups)} groups, refitted together "
                          f"on every assignment: permutation p {p_value(p)}"),
            circular=(f"† {fitted} were fitted to separate the groups, so Welch's ANOVA and the "
                      "Kruskal–Wallis test on them are circular: they would find a difference "
                      "for any assignment of the units. Read their permutation p, one test "
                      "that refits them on every assignment (its statistic: the spread of the "
                      "group means of the normalised vectors)."),
            tests=("Each dimension compared between the groups ("
                   + ", ".join(names) + ")."),
            runs=f"{fitted} lie between the group means.",
            means=(f"The mean network of each group (each unit's connections normalised as "
                   f"above): one layout and one edge scale for the {len(groups)}."),
            further=(f"The further dimensions are orthogonal to the {len(groups) - 1} directions "
                     "between the groups' means, so the groups' means agree on them by "
                     "construction; they show how the units vary otherwise."),
            subtitle=" vs ".join(names))
    words["compared"] = compared + (f"; {plural(neither, 'unit')} in neither" if neither
                                    else "")
    return words


def compare_report(folder: Path | str, *, settings: Mapping[str, Any], projection: Projection,
                   tests: pd.DataFrame, tables: Mapping[str, pd.DataFrame],
                   files: Mapping[str, Path], points_png: Image, panels: Sequence[Tile],
                   notes: Sequence[str] = (), space_png: Image | None = None,
                   fit: pd.DataFrame | None = None, pairs: pd.DataFrame | None = None,
                   trajectories_png: Image | None = None, name: str = "report.html") -> Path:
    """Writes the report of a comparison (the compare command's) into ``folder``; returns its
    path.

    It holds the facts, what was run in words (the networks', then the comparison's, with the
    smallest p-value the permutations can give), the tests formatted for reading, the points
    picture (``points_png``), the group means' pictures (``panels``: each mean network and,
    for two groups, their difference, each drawn for a page's width), and every table of
    ``tables`` (name -> the frame as written, rounded here), each with its file from ``files``
    to download. The ``tests`` table is shown in the Tests section. Two groups, paired tests
    (``settings["pair"]``) and k >= 3 groups each have their words.

    Optional sections, shown when given: ``space_png`` beside the points picture, ``fit`` (a
    row per dimension, ``pearson`` and ``spearman`` columns), ``pairs`` (a row per pair with
    a ``difference`` column, or k groups' ``mean_*``; the TOP_PAIRS that differ most are
    listed) and ``trajectories_png`` (the cumulative networks' paths). Give their tables in
    ``tables`` and ``files`` too, to list and save them with the others.
    """
    where = Path(folder)
    groups = tuple(settings["groups"])
    by = settings["by"]
    units = settings["units"]
    networks = settings.get("networks", {})
    words = _design_words(settings, tests)
    permutations = settings["permutations"]
    summary = [
        ("compared", words["compared"]),
        words["axes"],
        ("variance", f"{explained_words(projection.explained)} of the variance of the centred, "
                     "normalised data"),
        ("normalize", f"{settings['normalize'] or 'none'}: "
                      f"{NORMALIZE_WORDS.get(settings['normalize'], '')}"),
        ("permutations", words["permutations"]),
        ("smallest p", smallest_p(settings, short=True)),
        ("results", str(settings["results"])),
    ]
    summary += [("note", note) for note in notes]
    shown = readable_tests(tests, projection.explained, groups,
                           exact=permutations == "exact")
    test_notes = [
        paragraph(words["circular"]),
        paragraph(words["further"]),
        paragraph("p-values below 0.001 are shown as “< 0.001”; the file has every digit, one "
                  "row per dimension.", class_="note"),
    ]
    cluster = settings.get("cluster") if not settings.get("pair") else None
    intervals = (f"the means of the clusters of '{cluster}' with their 95% t interval over "
                 "those clusters' means (the units of a cluster are not independent)"
                 if cluster else "the group means with their 95% t intervals over the units")
    points_caption = (f"Each unit as a point on dim1 and dim2, coloured by group; the squares "
                      f"are {intervals}. {words['runs']}")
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
        section("Tests", paragraph(words["tests"]),
            table(shown, "Tests of the group difference", file=files.get("tests"),
                  saved=("tests", tests), numeric=list(shown.columns),
                  caption=f"One column per dimension. The permutation p is followed by the "
                          f"count it is made of: {words['count']}."),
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
    parts.append(section("Group means", paragraph(words["means"]), gallery(panels),
                         id="means"))
    if pairs is not None:
        parts.append(section("The pairs that differ most", table(
            differing_pairs(pairs), f"The {TOP_PAIRS} pairs whose means differ most",
            caption=("By the size of the difference of the groups' mean normalised values"
                     if "difference" in pairs.columns else
                     "By the range of the groups' mean normalised values (the largest less "
                     "the smallest)") + "; the table of every pair is below.",
            downloadable=False), id="pairs"))
    if trajectories_png is not None:
        parts.append(section("Trajectories", figure(
            trajectories_png,
            caption=f"Each unit's cumulative networks over '{settings.get('over')}', level by "
                    "level, on the same axes: one path per unit, arrows for the direction, and "
                    "each group's mean path where a unit stays in one group."),
            id="trajectories"))
    parts.append(section("Tables", paragraph(tables_note()), *listed, id="tables"))
    return write_page(where / name, "Group comparison", *parts,
                      subtitle=f"'{by}': {words['subtitle']}; "
                               f"{plural(int(units['total']), 'unit')}; "
                               f"liborvek {settings.get('liborvek', '')}".rstrip())
