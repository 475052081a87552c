"""The HTML reports: opened in a real browser (headless Chromium) as a reader opens them and as
one sent the report alone has it, tables shortened and rounded with their files saved from the
page, escaping of everything the user named, the settings in words, and the notebook summary."""

import base64
import html
import contextlib
import io
import json
import re
import shutil
import struct
import subprocess
import sys
from html.parser import HTMLParser
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import liborvek as lv
from liborvek.cli import main as _cli
from liborvek.cli.compare_command import points_table
from liborvek._base.text import describe_settings, describe_window, factor_levels, p_value
from liborvek._base.html import EMBED_BYTES, Tile, download, figure, summary_html, table
from liborvek.report.compare import compare_report, readable_tests, smallest_p
from liborvek.report.networks import networks_report

from browser import SQUEEZED, WIDTH, Browser, BrowserMissing, pdf_pages

ROOT = Path(__file__).resolve().parents[1]
SHIPPED = ROOT / "examples" / "data" / "team_discussion.csv"


class Parsed(HTMLParser):
    """The tags and the text of a page, as a browser reads them."""

    def __init__(self, markup):
        super().__init__(convert_charrefs=True)
        self.tags, self.attributes, self.chunks = [], [], []
        self.feed(markup)

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        self.chunks.append(" ")  # cells and blocks read apart
        self.attributes.extend((tag, name, value) for name, value in attrs)

    def handle_data(self, data):
        self.chunks.append(data)

    @property
    def text(self):
        return re.sub(r"\s+", " ", "".join(self.chunks)).strip()


def downloads(markup):
    """Each download link of a page: the file name it saves and the bytes of its data URI."""
    found = {}
    for match in re.finditer(r'<a [^>]*href="data:[^;"]+;base64,([^"]+)"[^>]*download="([^"]+)"',
                             markup):
        found[match[2]] = base64.b64decode(match[1])
    return found


@pytest.fixture(scope="module")
def browser():
    try:
        session = Browser()
    except BrowserMissing as missing:
        pytest.fail(str(missing), pytrace=False)
    with session:
        yield session


@pytest.fixture(scope="module")
def example(tmp_path_factory):
    """The shipped example job run from the command line with --report: its folder and what it
    printed."""
    out = tmp_path_factory.mktemp("example") / "out"
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        status = _cli.main([str(SHIPPED), "--units", "group,speaker", "--conversations", "group",
                            "--time", "time", "--length", "30", "--out", str(out), "--no-plots",
                            "--report"])
    assert status == 0
    return out, printed.getvalue()


@pytest.mark.browser
def test_the_browser_check_sees_what_a_reader_would(browser, tmp_path):
    """The checks the reports rely on do fail: a console error, a picture that does not load,
    a page wider than the window, a blank page."""
    bad = tmp_path / "bad.html"
    bad.write_text('<html><body><p>text</p><img src="missing.png" alt="gone">'
                   '<div style="width:2000px">wide</div>'
                   '<script>console.error("boom")</script></body></html>')
    page = browser.open(bad)
    assert page.broken_images == ["gone"]
    assert any("missing.png" in e for e in page.console_errors)
    assert any("boom" in e for e in page.console_errors)
    assert page.scroll_width > WIDTH
    blank = tmp_path / "blank.html"
    blank.write_text("<html><body></body></html>")
    assert browser.open(blank).colours() == 1


@pytest.fixture(scope="module")
def compared(tmp_path_factory):
    """The README's study run in this process: the shipped discussion with the condition each
    group worked in, its networks, and the comparison of the conditions; its folder."""
    folder = tmp_path_factory.mktemp("study")
    data = pd.read_csv(SHIPPED)
    data["condition"] = np.where(data["group"].isin(["Aster", "Birch"]), "scripted", "open")
    data.to_csv(folder / "study.csv", index=False)
    with contextlib.redirect_stdout(io.StringIO()):
        assert _cli.main([str(folder / "study.csv"), "--units", "group,speaker",
                          "--conversations", "group", "--time", "time", "--length", "30",
                          "--keep", "condition", "--no-plots", "--out",
                          str(folder / "networks")]) == 0
        assert _cli.main(["compare", str(folder / "networks"), "--by", "condition", "--groups",
                          "scripted,open", "--cluster", "group", "--out",
                          str(folder / "compared")]) == 0
    return folder / "compared"


@pytest.mark.browser
@pytest.mark.parametrize("job, images, title", [
    ("example", 14, "Unit networks"),  # one picture per unit
    # The points and the space beside them, the two group means, their difference.
    ("compared", 5, "Group comparison"),
])
def test_each_report_opens_cleanly_at_a_laptops_and_a_phones_width(browser, request, job,
                                                                  images, title):
    found = request.getfixturevalue(job)
    report = (found[0] if isinstance(found, tuple) else found) / "report.html"
    page = browser.open(report)
    assert page.console_errors == []
    assert page.broken_images == [] and page.images == images
    assert page.scroll_width <= page.inner_width <= WIDTH
    assert page.colours() > 50 and page.title == title
    narrow = browser.open(report, width=400)
    assert (narrow.console_errors, narrow.broken_images) == ([], [])
    assert narrow.scroll_width <= narrow.inner_width == 400
    pdf = browser.pdf(report)
    assert pdf.startswith(b"%PDF") and pdf_pages(pdf) >= 2


@pytest.mark.browser
@pytest.mark.parametrize("job, tables", [
    ("example", {name: name for name in ("connections", "self_connections", "misses",
                                         "self_misses", "code_counts", "units",
                                         "line_connections")}),
    ("compared", {"tests": "Tests of the group difference", "points": "points",
                  "loadings": "loadings", "means": "means", "nodes": "nodes", "fit": "fit",
                  "pairs": "pairs"}),
])
def test_a_report_sent_alone_shows_every_picture_at_its_size_and_saves_every_table(
        browser, request, tmp_path, job, tables):
    """report.html copied alone into an empty folder, as a reader who was sent it has it: no
    picture broken or squeezed at a laptop's width, every table there, and each download link
    saves its table's file as the job wrote it."""
    found = request.getfixturevalue(job)
    folder = found[0] if isinstance(found, tuple) else found
    alone = tmp_path / "sent"
    alone.mkdir()
    shutil.copy(folder / "report.html", alone)
    page = browser.open(alone / "report.html")
    assert page.images and page.broken_images == [] and page.console_errors == []
    assert page.squeezed_images == [], f"shown at under {SQUEEZED:.0%} of their width"
    markup = (alone / "report.html").read_text()
    assert all(f"<h3>{heading}</h3><p" in markup for heading in tables.values())
    saved = browser.downloads(alone / "report.html", tmp_path / "saved")
    assert saved == {f"{name}.csv": (folder / f"{name}.csv").read_bytes() for name in tables}
    assert sorted(p.name for p in alone.iterdir()) == ["report.html"]


def test_the_report_shows_the_jobs_own_pictures_and_embeds_every_table(example):
    out, printed = example
    markup = (out / "report.html").read_text()
    parsed = Parsed(markup)
    sources = [value for tag, name, value in parsed.attributes if name == "src"]
    assert len(sources) == 14 and all(s.startswith("data:image/png;base64,") for s in sources)
    # No link leads out of the page: every one saves a file from it.
    hrefs = [value for tag, name, value in parsed.attributes if tag == "a" and name == "href"]
    assert hrefs and all(href.startswith("data:") for href in hrefs)
    written = {path.name: path.read_bytes() for path in out.glob("*.csv")}
    assert downloads(markup) == written and len(written) == 7
    assert not any(tag == "script" for tag in parsed.tags)
    # line_connections (330 lines, each with its line in the CSV file) is shortened: only its
    # first rows are in the page.
    lines = markup[markup.index("<h3>line_connections</h3>"):]
    assert "330 rows × 69 columns" in lines and lines.count("<tr>") == 1 + 10
    assert "report.html" in printed


def test_the_compare_report_stands_alone_and_shows_the_tests_for_reading(compared):
    markup = (compared / "report.html").read_text()
    parsed = Parsed(markup)
    sources = [value for tag, name, value in parsed.attributes if name == "src"]
    assert len(sources) == 5 and all(s.startswith("data:image/png;base64,") for s in sources)
    assert downloads(markup) == {f"{name}.csv": (compared / f"{name}.csv").read_bytes()
                                 for name in ("points", "loadings", "tests", "means", "nodes",
                                              "fit", "pairs")}
    assert not any(tag == "script" for tag in parsed.tags)
    text = parsed.text
    # Four groups, two in each condition: C(4, 2) = 6 splits, 4 of them as extreme as the
    # observed one. dim1's t-test is circular, and marked.
    for shown in ("p (permutation) 0.667 (4/6) 1.000 (6/6)", "p (Welch) < 0.001 † 1.000",
                  "p (rank) < 0.001 † 0.710", "mean scripted 0.227 0.000",
                  "difference (scripted − open) 0.455 0.000",
                  "every one of the 6 splits (exact); dim1 refitted on every split",
                  "the 4 clusters of 'group' permuted whole",
                  "Unit attributes kept: condition.",
                  "so no p can be below 2/6 = 0.333",
                  # The intervals drawn are over the clusters, as the tests treat them.
                  "the means of the clusters of 'group' with their 95% t interval over those "
                  "clusters' means"):
        assert shown in text, shown
    tests = pd.read_csv(compared / "tests.csv", index_col=0)
    assert tests.loc["dim1", "p_permutation"] == 4 / 6
    # The points carry each unit's group (its cluster, group, is a unit key already).
    points = pd.read_csv(compared / "points.csv")
    assert list(points.columns) == ["group", "speaker", "condition", "dim1", "dim2"]
    assert (points["condition"] == np.where(points["group"].isin(["Aster", "Birch"]),
                                            "scripted", "open")).all()


@pytest.mark.parametrize("by, cluster, columns", [
    ("condition", "room", ["condition", "room", "dim1", "dim2"]),  # two attributes
    ("speaker", None, ["dim1", "dim2"]),  # a unit key: in the index already
    ("dim1", "dim1", ["dim1 (group)", "dim1", "dim2"]),  # named as a dimension; once
])
def test_the_points_carry_each_units_group_and_cluster(by, cluster, columns):
    units = pd.MultiIndex.from_tuples([("t1", "Ann"), ("t1", "Bo"), ("t2", "Cy")],
                                      names=["team", "speaker"])
    points = pd.DataFrame({"dim1": [0.5, -0.1, 0.2], "dim2": [0.0, 1.0, 2.0]}, index=units)
    values = {"condition": ["a", "a", "b"], "room": [1, 1, 2], "speaker": ["Ann", "Bo", "Cy"],
              "dim1": ["x", "y", "z"]}
    given = [(name, pd.Series(values[name], index=units)) for name in (by, cluster) if name]
    # Given out of order, the values follow the points' units.
    table = points_table(points, [(name, series.iloc[::-1]) for name, series in given])
    assert list(table.columns) == columns and table.index.equals(units)
    assert table.iloc[:, 0].tolist() == (values[by] if by != "speaker" else [0.5, -0.1, 0.2])
    pd.testing.assert_frame_equal(table[["dim1", "dim2"]], points)


@pytest.mark.parametrize("p, shown", [(0.00099, "< 0.001"), (0.001, "0.001"),
                                      (0.04996, "0.050"), (1.0, "1.000"), (np.nan, "NA")])
def test_p_values_are_shown_to_three_decimals(p, shown):
    assert p_value(p) == shown


@pytest.mark.parametrize("rows", [5, 200, 201, 250])
def test_tables_past_200_rows_are_shortened_and_saved_whole(rows):
    frame = pd.DataFrame({"value": np.arange(rows) * 1.5, "name": [f"n{k}" for k in range(rows)]},
                         index=pd.Index([f"row{k}" for k in range(rows)], name="label"))
    block = table(frame, "big values")
    shown = re.findall(r'<th scope="row">(row\d+)</th>', block)
    assert shown == list(frame.index if rows <= 200 else frame.index[:10])
    assert (f"{rows} rows × 2 columns, too many to show here" in block) == (rows > 200)
    saved = downloads(block)
    assert list(saved) == ["big-values.csv"]
    pd.testing.assert_frame_equal(pd.read_csv(io.BytesIO(saved["big-values.csv"]), index_col=0),
                                  frame)


def test_numbers_are_rounded_in_the_page_and_whole_in_the_file():
    frame = pd.DataFrame({"tiny": [-2.66454e-17, 0.1234567], "whole": [1.0, 250.0],
                          "count": [3, 4], "gap": [np.nan, 2.5]})
    block = table(frame, "values")
    cells = re.findall(r"<td[^>]*>([^<]*)</td>", block)
    assert cells == ["0.000", "1", "3", "NA", "0.123", "250", "4", "2.500"]
    saved = pd.read_csv(io.BytesIO(downloads(block)["values.csv"]))
    pd.testing.assert_frame_equal(saved, frame)


def test_a_tables_file_is_saved_as_written_or_named_where_it_cannot_be(tmp_path):
    frame = pd.DataFrame({"value": np.arange(250.0)})
    file = tmp_path / "all values.parquet"
    frame.to_parquet(file)
    block = table(frame, "values", file=file)
    assert downloads(block) == {"all values.parquet": file.read_bytes()}
    assert 'href="data:application/vnd.apache.parquet;base64,' in block
    with pytest.raises(FileNotFoundError, match="does not exist"):
        table(frame, "values", file=tmp_path / "gone.csv")
    big = tmp_path / "big.csv"
    big.write_bytes(b"x" * (EMBED_BYTES + 1))
    assert Parsed(download("big", file=big)).text == (
        "big.csv (5 MB) is larger than the 5 MB a report embeds: it is in the results folder "
        "beside this report, not in this page.")
    parts = tmp_path / "line_connections.parquet"
    parts.mkdir()
    note = Parsed(table(None, "line_connections", file=parts)).text
    assert "Not read for this report" in note and "folder line_connections.parquet/" in note


def test_pictures_are_embedded_as_png_with_their_size():
    from matplotlib.figure import Figure

    drawing = Figure(figsize=(2, 1))
    drawing.add_subplot().plot([0, 1], [1, 0])
    block = figure(drawing, caption="a <line>", dpi=50)
    uri, width, height = re.search(r'src="data:image/png;base64,([^"]+)" alt="[^"]*" '
                                   r'width="(\d+)" height="(\d+)"', block).groups()
    png = base64.b64decode(uri)
    assert png.startswith(b"\x89PNG") and struct.unpack(">II", png[16:24]) == (int(width),
                                                                               int(height))
    assert 0 < int(width) <= 100 and "a &lt;line&gt;</figcaption>" in block
    assert figure(png).count(uri) == 1  # PNG bytes are embedded as they are
    with pytest.raises(ValueError, match="not a PNG"):
        figure(b"GIF89a")


@pytest.fixture
def odd_names(tmp_path):
    """A job whose unit, code and attribute values are markup, written with its report."""
    data = pd.DataFrame({
        "team": ["t1"] * 4 + ["t2"] * 4, "speaker": ["<b>x</b>", "Ann"] * 2 + ["Bo", "Cy"] * 2,
        "time": [1, 2, 3, 4] * 2, "Idea": [1, 0, 1, 1, 0, 1, 1, 0],
        "Q<i>": [0, 1, 1, 0, 1, 1, 0, 1], "Plan": [1, 1, 0, 0, 1, 0, 1, 1]})
    data["note"] = data["speaker"].map({"<b>x</b>": "<script>alert(1)</script>",
                                        "Ann": "a & b", "Bo": "o", "Cy": "c"})
    nets = lv.unit_networks(data, codes=["Idea", "Q<i>", "Plan"], units="speaker",
                            conversations="team", window=lv.TimeWindow("time", 2.0), keep="note")
    files = {path.stem: path for path in nets.to_csv(tmp_path) if path.suffix == ".csv"}
    pictures = [nets.plot(unit) for unit in nets.connections.index]
    return nets, networks_report(nets, tmp_path, pictures=pictures, tables=nets.tables(),
                                 files=files, scale=None)


def test_names_and_values_that_look_like_markup_are_shown_as_text(odd_names):
    nets, report = odd_names
    for markup in (report.read_text(), nets._repr_html_()):
        parsed = Parsed(markup)
        assert not {"b", "i", "script"} & set(parsed.tags)
        assert "<b>x</b>" in parsed.text
        assert "Idea & Q<i>" in parsed.text
    assert "<script>alert(1)</script>" in Parsed(report.read_text()).text
    assert "speaker <b>x</b>: 2 lines" in Parsed(report.read_text()).text  # a gallery caption
    # A name made of markup, passed as a table's name and a caption, stays text too.
    block = Parsed(table(pd.DataFrame({"a": [1]}), "<i>t</i>", caption="<b>c</b>"))
    assert not {"b", "i"} & set(block.tags) and "<i>t</i> <b>c</b>" in block.text


def test_a_network_job_loads_no_html_library():
    """Escaping goes through markupsafe, which only making a page imports: a fresh process
    that imports liborvek, runs a job and reads its result loads none."""
    code = (
        "import sys, pandas as pd, liborvek as lv\n"
        f"data = pd.read_csv({str(SHIPPED)!r})\n"
        "nets = lv.unit_networks(data, codes=list(data.columns[3:]), units='speaker',\n"
        "                        conversations='group', window=lv.Stanza(3))\n"
        "nets.connections, nets.line_connections, repr(nets)\n"
        "print(sorted(m for m in ('markupsafe', 'jinja2') if m in sys.modules))\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True)
    assert run.stdout.strip() == "[]"


@pytest.mark.parametrize("settings, words", [
    # Equal groups: the observed split and its mirror always count.
    (dict(permutations="exact", splits=6, cluster="group", clusters={"a": 2, "b": 2}),
     "4 clusters of 'group', 2 and 2 in the two groups, can be split in 6 ways; the observed "
     "split and its mirror (the groups swapped, the same difference the other way round) "
     "always count, so no p can be below 2/6 = 0.333."),
    (dict(permutations="exact", splits=35, units={"a": 3, "b": 4}),
     "7 units, 3 and 4 in the two groups, can be split in 35 ways; the observed split always "
     "counts, so no p can be below 1/35 = 0.029."),
    (dict(permutations=10_000, splits=3432, units={"a": 7, "b": 7}),
     "so even counting every split no p could be below 2/3,432 (0.00058); with 10,000 splits "
     "drawn, p = (k + 1)/(N + 1) is at least 1/10,001 (0.0001)."),
    # Three groups of three: the 3! assignments that only swap whole groups count too.
    (dict(permutations="exact", splits=1680, groups=["a", "b", "c"],
          units={"groups": [3, 3, 3]}),
     "9 units, 3, 3, 3 in the 3 groups, can be assigned in 1,680 ways; the observed assignment "
     "and the 5 that only swap groups of the same size always count, so no p can be below "
     "6/1,680 = 0.004."),
    (dict(permutations="exact", splits=60, groups=["a", "b", "c"],
          units={"groups": [1, 2, 3]}),
     "the observed assignment always counts, so no p can be below 1/60 = 0.017."),
    # Pairs: flipping every sign gives the same statistic.
    (dict(permutations="exact", splits=16, groups=[1, 2], pair="person", cluster="group",
          clusters={"a": 4, "b": 4, "pairs": 4}),
     "4 clusters of 'group' have 16 sign patterns; the observed one and its mirror (every "
     "sign flipped) always count, so no p can be below 2/16 = 0.125."),
])
def test_the_smallest_p_the_permutations_can_give_in_words(settings, words):
    said = smallest_p(settings)
    assert said.startswith("The smallest p-value this permutation test can give: ")
    assert said.endswith(words)


@pytest.mark.parametrize("groups, pair, rows", [
    (("a", "b", "c"), None,
     ["mean a", "mean b", "mean c", "p (permutation)", "F (Welch's ANOVA)", "df1", "df2",
      "p (Welch's ANOVA)", "p (Welch's ANOVA, Holm)", "H (Kruskal–Wallis)", "p (rank)"]),
    (("a", "b"), "who",
     ["mean a", "mean b", "difference (a − b)", "Cohen's d_z", "p (permutation)", "t (paired)",
      "df", "p (paired t)", "p (paired t, Holm)", "W (Wilcoxon)", "p (rank)"]),
])
def test_the_tests_of_k_groups_and_of_pairs_for_reading(groups, pair, rows):
    """Each design's statistics named, and the p-values of the dims fitted to the groups (dim1,
    or dim1 to dim(k-1)) marked as circular."""
    rng = np.random.default_rng(3)
    units = pd.MultiIndex.from_product([groups, range(4)], names=["arm", "who"])
    points = pd.DataFrame(rng.normal(size=(len(units), 3)), index=units,
                          columns=["dim1", "dim2", "dim3"])
    tests = lv.compare(points, by="arm", groups=groups, pair=pair, permutations="exact")
    explained = pd.Series([0.3, 0.2, 0.1], index=points.columns)
    shown = readable_tests(tests, explained, groups, exact=True)
    assert list(shown.index) == ["share of the variance", *rows]
    marked = {dim for dim in shown.columns if shown.loc["p (rank)", dim].endswith(" †")}
    assert marked == {f"dim{k + 1}" for k in range(len(groups) - 1)}


def test_the_compare_report_takes_further_sections_when_given(compared, tmp_path):
    """The sections a comparison may add (the space beside the points, the fit, the pairs that
    differ most) come from what is passed, with their tables listed and saved."""
    settings = json.loads((compared / "settings.json").read_text())
    nets = lv.read_networks(settings["results"])
    projection = lv.project(nets, by="condition", groups=("scripted", "open"))
    tests = pd.read_csv(compared / "tests.csv", index_col=0)
    png = (compared / "points.png").read_bytes()
    fit = pd.DataFrame({"pearson": [0.995, 0.989], "spearman": [0.98, 0.97]},
                       index=pd.Index(["dim1", "dim2"], name="dim"))
    differences = [0.1, -0.6, 0.3, -0.2, 0.5, 0.0, 0.45, -0.35, 0.15, 0.25, -0.05, 0.55]
    pairs = pd.DataFrame({"difference": differences, "p": np.linspace(0, 1, 12)},
                         index=pd.Index([f"p{k}" for k in range(12)], name="pair"))
    report = compare_report(tmp_path, settings=settings, projection=projection, tests=tests,
                            tables={"tests": tests, "fit": fit, "pairs": pairs}, files={},
                            points_png=png, panels=[Tile(png, "a panel")], space_png=png,
                            fit=fit, pairs=pairs)
    markup = report.read_text()
    text = Parsed(markup).text
    ids = re.findall(r'<section id="([^"]+)">', markup)
    assert ids == ["summary", "settings", "tests", "points", "fit", "means", "pairs", "tables"]
    points = markup[markup.index('<section id="points">'):markup.index('<section id="fit">')]
    assert points.count("<img") == 2 and 'class="gallery"' in points  # side by side
    assert "dimension Pearson r Spearman ρ dim1 0.995 0.980" in text
    listed = re.findall(r'<th scope="row">(p\d+)</th>', markup[markup.index('id="pairs"'):
                                                                 markup.index('id="tables"')])
    assert listed == ["p1", "p11", "p4", "p6", "p7", "p2", "p9", "p3", "p8", "p0"]
    assert set(downloads(markup)) == {"fit.csv", "pairs.csv", "tests.csv"}


def test_the_report_of_four_groups_reads_as_four(compared, tmp_path):
    """Every level of --by compared: the tests of k groups, the space beside the points, the
    fit with its correlations named, and the pairs whose group means range most."""
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        assert _cli.main(["compare", str(compared.parent / "networks"), "--by", "group",
                          "--permutations", "200", "--out", str(tmp_path / "groups")]) == 0
    markup = (tmp_path / "groups" / "report.html").read_text()
    text = Parsed(markup).text
    for shown in ("compared 'Aster' (3 units), 'Birch' (4 units), 'Cedar' (3 units), 'Dune' "
                  "(4 units), groups of 'group'",
                  "dim1 to dim3 between the means of the 4 groups, refitted together",
                  "F (Welch's ANOVA)", "dimension Pearson r Spearman ρ dim1",
                  "By the range of the groups' mean normalised values"):
        assert shown in text, shown
    points = markup[markup.index('<section id="points">'):markup.index('<section id="fit">')]
    assert points.count("<img") == 2
    pairs = pd.read_csv(tmp_path / "groups" / "pairs.csv", index_col=0)
    means = pairs[[f"mean_{group}" for group in ("Aster", "Birch", "Cedar", "Dune")]]
    ranged = (means.max(axis=1) - means.min(axis=1)).sort_values(ascending=False, kind="stable")
    listed = re.findall(r'<th scope="row">([^<]+)</th>', markup[markup.index('id="pairs"'):
                                                                markup.index('id="tables"')])
    assert [html.unescape(label) for label in listed] == list(ranged.index[:10])


def closeness(distances):
    return 1.0 / (1.0 + distances)


WINDOWS = [
    (lv.Stanza(4), "Stanza window of 4 lines (each line with the 3 lines before it)"),
    (lv.Stanza(1), "Stanza window of 1 line (each line alone)"),
    (lv.Stanza(2, 1), "Stanza window of 2 lines (each line with the line before it and the line "
                      "after it)"),
    (lv.Stanza(2**31 - 1), "Stanza window without limit (each line with every earlier line of "
                           "its conversation)"),
    (lv.TimeWindow("time", 30.0), "Time window of 30 (column 'time'), each earlier line "
                                  "weighted 1"),
    (lv.TimeWindow("t", "90s", 0.5), "Time window of 90s (column 't'), each earlier line "
                                     "weighted 0.5"),
    (lv.FactorWindow("t", ("role",), {"teacher": 2, "student": 1}, 30.0),
     "Factor window on time column 't', by factor 'role' (levels read from the ground line); "
     "ground weight per level (table below); window length 30"),
    (lv.FactorWindow("t", ("role", "phase"), 1.0, {("a", "x"): 10, ("b", "x"): 20},
                     from_response=("phase",), default=(0.5, 5)),
     "Factor window on time column 't', by factors 'role', 'phase' ('phase' read from the "
     "response line, 'role' from the ground line); each earlier line weighted 1; window length "
     "per level (table below); combinations not listed: weight 0.5, window 5"),
    (lv.Decay(lv.HalfLife(3)), "Decay window: every earlier line of the conversation, a line d "
                               "lines back weighted 0.5^(d/3) (half-life 3 lines)"),
    (lv.Decay(closeness), "Decay window: every earlier line of the conversation, weighted by the "
                          "function 'closeness' of its distance in lines"),
]


@pytest.mark.parametrize("window, words", WINDOWS)
def test_each_window_in_words(window, words):
    # As settings.json holds it, read back.
    assert describe_window(json.loads(json.dumps(window.describe(), default=str))) == words


def test_a_factor_windows_levels_in_a_table():
    window = lv.FactorWindow("t", ("role", "phase"), {("a", "x"): 2, ("c", "y"): 3},
                             {("a", "x"): 10, ("b", "x"): 20}, default=(0.5, 5))
    levels = factor_levels(json.loads(json.dumps(window.describe())))
    assert levels.to_dict("split")["data"] == [
        ["a", "x", "2", "10"], ["c", "y", "3", "5 (default)"], ["b", "x", "0.5 (default)", "20"]]
    assert list(levels.columns) == ["role", "phase", "ground weight", "window length"]
    assert factor_levels(lv.FactorWindow("t", ("role",), 1.0, 30.0).describe()) is None


def test_the_settings_of_a_job_in_sentences(example):
    out, _ = example
    settings = json.loads((out / "settings.json").read_text())
    assert describe_settings(settings) == [
        "Time window of 30 (column 'time'), each earlier line weighted 1.",
        "Binary weights (each pair counts once per line); undirected code pairs; missed "
        "co-occurrences counted.",
        "Units: group, speaker; conversations: group; lines ordered by 'time' within a "
        "conversation.",
        "12 codes: Question, Idea, Evidence, Agree, Disagree, Plan, Risk, Cost, User, Schedule, "
        "Clarify, Summary.",
        "330 lines in the table, 330 of them counted for a unit (14 unit-conversation pairs).",
        f"Computed by liborvek {lv.__version__}."]
    other = {**settings, "weight": "sqrt", "directed": True, "misses": False, "order": [],
             "responses": "said", "keep": ["role"]}
    words = describe_settings(other)
    assert words[1] == ("Square-root weights (each line counts the square root of its "
                        "products); directed pairs (ground code -> response code); no missed "
                        "co-occurrences counted.")
    assert "lines in the table's order within a conversation" in words[2]
    assert "Only lines where 'said' is true count for a unit; every line is ground for later " \
           "ones." in words and "Unit attributes kept: role." in words


def test_the_notebook_summary_holds_the_facts_and_the_first_rows():
    data = pd.read_csv(SHIPPED)
    nets = lv.unit_networks(data, codes=list(data.columns[3:]), units=["group", "speaker"],
                            conversations="group", window=lv.Decay(lv.HalfLife(2)),
                            weight="product", diagonal=True)
    text = Parsed(nets._repr_html_()).text
    for fact in ("units 14 (by group, speaker)", "codes 12: Question, Idea,",
                 "window Decay window: every earlier line",
                 "weight product; undirected code pairs with self-pairs",
                 "connections: the first 5 of 14 units, 78 pairs"):
        assert fact in text
    first = nets.connections.iloc[0]
    row = re.search(r"Aster Ines ([\d. ]+)", text)[1].split()
    assert row[:4] == [f"{v:.3f}" for v in first.iloc[:4]]  # rounded as in the reports
    assert "Birch Omar" not in text  # the sixth unit: past the first rows
    generic = Parsed(summary_html("Projection <1>", {"dims": "2"}, pd.DataFrame({"x": [1.5]})))
    assert generic.text.startswith("Projection <1> dims 2 first 1 of 1 rows")


@pytest.mark.parametrize("by, facts", [
    (None, ["axes the singular dimensions of the centred data, by variance"]),
    ("condition", ["axes dim1 from the mean of 'open' to the mean of 'scripted' of "
                   "'condition'; the further dimensions by the variance dim1 leaves",
                   "groups 'scripted': 7 units, 'open': 7 units"]),
])
def test_the_notebook_summary_of_a_projection(by, facts):
    data = pd.read_csv(SHIPPED)
    data["condition"] = np.where(data["group"].isin(["Aster", "Birch"]), "scripted", "open")
    nets = lv.unit_networks(data, codes=list(data.columns[3:15]), units=["group", "speaker"],
                            conversations="group", window=lv.Stanza(3), keep="condition")
    projection = lv.project(nets, by=by, groups=None if by is None else ("scripted", "open"),
                            n_dims=3)
    text = Parsed(projection._repr_html_()).text
    shares = ", ".join(f"{dim} {share:.1%}" for dim, share in projection.explained.items())
    for fact in ("units 14 (by group, speaker)", "columns 66 columns of connections",
                 "normalize length: each unit's vector divided by its Euclidean length",
                 f"dimensions {shares} of the variance", *facts,
                 "points: the first 5 of 14 units"):
        assert fact in text, fact
    first = projection.points.iloc[0]
    assert re.search(r"Aster Ines ([-\d. ]+)", text)[1].split() == [f"{v:.3f}" for v in first]
    assert "Birch Omar" not in text
