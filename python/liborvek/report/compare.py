"""The report of a group comparison (the compare command's)."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

import pandas as pd

from liborvek._base.html import INLINE_ROWS, facts, figure, paragraph, section, table, write_page
from liborvek._base.keys import plain
from liborvek._base.text import NORMALIZE_WORDS, fixed, group_name, number, p_value, plural
from liborvek.report.settings import settings_section

if TYPE_CHECKING:
    from liborvek.analysis.projection import Projection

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


def describe_compare(settings: Mapping[str, Any]) -> list[str]:
    """The settings.json of a comparison in sentences: the data, the normalisation, the axes,
    the tests and the permutations."""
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
    neither = int(units.get("total", 0)) - int(units.get("a", 0)) - int(units.get("b", 0))
    if neither:
        sentences.append(f"{plural(neither, 'unit')} in neither group: projected (they count "
                         "in the centre and the further dimensions) but not compared.")
    return sentences


def compare_report(folder: Path | str, *, settings: Mapping[str, Any], projection: Projection,
                   tests: pd.DataFrame, means: pd.DataFrame, loadings: pd.DataFrame,
                   points_png: bytes, comparison_png: bytes, files: Mapping[str, Path],
                   notes: Sequence[str] = (), title: str = "Group comparison",
                   name: str = "report.html") -> Path:
    """Writes the report of a comparison (the compare command's) into ``folder``, where its
    tables (``files``: name -> file) and pictures were written; returns its path.

    It holds the facts, what was run in words (the networks', then the comparison's), the tests
    formatted for reading, the points and comparison pictures, and the tables: shown, or
    beyond INLINE_ROWS rows linked to their files."""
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
        paragraph(f"p-values below 0.001 are shown as “< 0.001”. Every digit is in the file "
                  f"{files['tests'].name}.", class_="note"),
    ]
    turned = means.T.copy()
    turned.columns = [f"mean {plain(g)}" for g in means.index]
    turned[f"difference ({plain(groups[0])} − {plain(groups[1])})"] = (
        means.iloc[0] - means.iloc[1]).to_numpy()
    turned.index.name = "pair"
    parts = [
        section("Summary", facts(summary), id="summary"),
        settings_section(networks, extra=describe_compare(settings), raw=settings,
                         headings=("The networks", "The comparison")),
        section("Tests", paragraph(
            f"Each dimension compared between {a} and {b} (mean {a} − mean {b})."),
            table(shown, "Tests of the group difference", numeric=list(shown.columns),
                  caption=f"One column per dimension. The permutation p is followed by the "
                          f"count it is made of: {count_words}."),
            *test_notes, id="tests"),
        section("Points", figure(
            points_png, caption=f"Each unit as a point on dim1 and dim2, coloured by group; the "
                                f"squares are the group means with their 95% t intervals. dim1 "
                                f"runs from {b} to {a}."), id="points"),
        section("Group means", figure(
            comparison_png, caption=f"The mean network of {a} and of {b} (each unit's "
                                    f"connections normalised as above), and their difference "
                                    f"{a} − {b}, coloured by the side that is stronger: one "
                                    "layout and one edge scale for the three."), id="means"),
        section("Tables", paragraph(
            f"The files beside this report, with every digit. Tables of more than "
            f"{INLINE_ROWS} rows are linked rather than shown whole."),
            table(tests.T.rename_axis("statistic"), "tests", folder=where, file=files["tests"],
                  caption="The group sizes and means, Welch's t, Cohen's d, the Mann–Whitney U "
                          "of the first group, the rank-biserial correlation, the adjusted and "
                          "the permutation p-values; shown with one column per dimension, the "
                          "file has one row per dimension."),
            table(projection.points, "points", folder=where, file=files["points"],
                  caption="Each unit's coordinates on the dimensions."),
            table(loadings, "loadings", folder=where, file=files["loadings"],
                  caption="Each pair's weight in each dimension (the dimensions as unit "
                          "vectors), and the centre: points = (normalised − center) @ "
                          "loadings."),
            table(turned, "means", folder=where, file=files["means"],
                  caption="Each group's mean normalised connections and their difference, "
                          "shown with one row per pair; the file has one row per group."),
            id="tables"),
    ]
    return write_page(where / name, title, *parts,
                      subtitle=f"'{by}': {a} vs {b}; {plural(int(units['total']), 'unit')}; "
                               f"liborvek {settings.get('liborvek', '')}".rstrip())
