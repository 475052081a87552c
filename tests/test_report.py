"""The HTML reports: opened in a real browser (headless Chromium) as a reader opens them, the
rule that long tables are linked rather than shown, escaping of everything the user named, the
settings in words, and the notebook summary."""

import base64
import contextlib
import io
import json
import re
import struct
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import unquote

import numpy as np
import pandas as pd
import pytest

import liborvek as lv
from liborvek.cli import main as _cli
from liborvek._base.text import describe_settings, describe_window, factor_levels, p_value
from liborvek._base.html import figure, summary_html, table
from liborvek.report.networks import networks_report

from browser import WIDTH, Browser, BrowserMissing, pdf_pages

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
    ("compared", 2, "Group comparison"),  # the points and the group means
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


def test_the_report_stands_alone_and_links_the_tables_written_beside_it(example):
    out, printed = example
    parsed = Parsed((out / "report.html").read_text())
    sources = [value for tag, name, value in parsed.attributes if name == "src"]
    assert len(sources) == 14 and all(s.startswith("data:image/png;base64,") for s in sources)
    links = {unquote(value) for tag, name, value in parsed.attributes
             if tag == "a" and name == "href"}
    written = {path.name for path in out.glob("*.csv")}
    assert links == written and len(written) == 7
    assert not any(tag == "script" for tag in parsed.tags)
    # line_connections (330 lines, each with its line in the CSV file) is linked: only its first
    # rows are in the page.
    html = (out / "report.html").read_text()
    lines = html[html.index("<h3>line_connections</h3>"):]
    assert "330 rows × 69 columns" in lines and lines.count("<tr>") == 1 + 10
    assert "report.html" in printed


def test_the_compare_report_stands_alone_and_shows_the_tests_for_reading(compared):
    parsed = Parsed((compared / "report.html").read_text())
    sources = [value for tag, name, value in parsed.attributes if name == "src"]
    assert len(sources) == 2 and all(s.startswith("data:image/png;base64,") for s in sources)
    links = {unquote(value) for tag, name, value in parsed.attributes
             if tag == "a" and name == "href"}
    assert links == {f"{name}.csv" for name in ("points", "loadings", "tests", "means")}
    assert not any(tag == "script" for tag in parsed.tags)
    text = parsed.text
    # Four groups, two in each condition: C(4, 2) = 6 splits, 4 of them as extreme as the
    # observed one. dim1's t-test is circular, and marked.
    for shown in ("p (permutation) 0.667 (4/6) 1.000 (6/6)", "p (Welch) < 0.001 † 1.000",
                  "p (rank) < 0.001 † 0.710", "mean scripted 0.227 0.000",
                  "difference (scripted − open) 0.455 0.000",
                  "every one of the 6 splits (exact); dim1 refitted on every split",
                  "the 4 clusters of 'group' permuted whole",
                  "Unit attributes kept: condition."):
        assert shown in text, shown
    tests = pd.read_csv(compared / "tests.csv", index_col=0)
    assert tests.loc["dim1", "p_permutation"] == 4 / 6


@pytest.mark.parametrize("p, shown", [(0.00099, "< 0.001"), (0.001, "0.001"),
                                      (0.04996, "0.050"), (1.0, "1.000"), (np.nan, "NA")])
def test_p_values_are_shown_to_three_decimals(p, shown):
    assert p_value(p) == shown


@pytest.mark.parametrize("rows", [5, 200, 201, 250])
def test_tables_past_200_rows_are_linked_to_their_file_not_shown(tmp_path, rows):
    frame = pd.DataFrame({"value": np.arange(rows) * 1.5, "name": [f"n{k}" for k in range(rows)]},
                         index=pd.Index([f"row{k}" for k in range(rows)], name="label"))
    block = table(frame, "big", folder=tmp_path)
    shown = re.findall(r'<th scope="row">(row\d+)</th>', block)
    if rows <= 200:
        assert shown == list(frame.index) and "href" not in block
        assert not (tmp_path / "big.csv").exists()
    else:
        assert shown == list(frame.index[:10])
        assert 'href="big.csv"' in block and f"{rows} rows × 2 columns" in block
        pd.testing.assert_frame_equal(pd.read_csv(tmp_path / "big.csv", index_col=0), frame)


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


def test_a_tables_file_is_linked_relative_to_the_report_and_must_exist(tmp_path):
    frame = pd.DataFrame({"value": np.arange(250.0)})
    (tmp_path / "data dir").mkdir()
    file = tmp_path / "data dir" / "all values.parquet"
    frame.to_parquet(file)
    block = table(frame, "values", folder=tmp_path, file=file)
    assert 'href="data%20dir/all%20values.parquet"' in block
    assert not (tmp_path / "values.csv").exists()
    with pytest.raises(FileNotFoundError, match="does not exist"):
        table(frame, "values", folder=tmp_path, file=tmp_path / "gone.csv")
    with pytest.raises(ValueError, match="250 rows, more than 200"):
        table(frame, "values")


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
    nets.to_csv(tmp_path)
    return nets, networks_report(nets, tmp_path)


def test_names_and_values_that_look_like_markup_are_shown_as_text(odd_names):
    nets, report = odd_names
    for markup in (report.read_text(), nets._repr_html_()):
        parsed = Parsed(markup)
        assert not {"b", "i", "script"} & set(parsed.tags)
        assert "<b>x</b>" in parsed.text
        assert "Idea & Q<i>" in parsed.text
    assert "<script>alert(1)</script>" in Parsed(report.read_text()).text
    assert "speaker <b>x</b>: 2 lines" in Parsed(report.read_text()).text  # a gallery caption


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
    assert row[:4] == [f"{v:.6g}" for v in first.iloc[:4]]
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
    assert re.search(r"Aster Ines ([-\d. ]+)", text)[1].split() == [f"{v:.6g}" for v in first]
    assert "Birch Omar" not in text
