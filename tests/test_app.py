"""`liborvek app`: the page's numbers are the package's, its steps are the command line's, and
its server refuses what a page elsewhere, or an upload too large, could send it.

The first tests call the page's steps and the guard directly. The tests marked `app` start the
app in a subprocess on a free port and drive headless Chromium through it, as a researcher
would; they run once, in the main test run."""

from __future__ import annotations

import io
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
import zipfile
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import liborvek as lv
from liborvek.app import figures, page, runner, server, study

HOSTILE = "<img src=x onerror=window.__hostile=1>"
CODES = ["A", "B", "C", "D"]


def coded_table(seed: int = 3) -> pd.DataFrame:
    """Twelve speakers in six groups of two conditions; one speaker's name is markup."""
    rng = np.random.default_rng(seed)
    rows = []
    for g in range(6):
        for s in range(2):
            speaker = HOSTILE if (g, s) == (0, 0) else f"s{g}{s}"
            for t in range(8):
                rows.append({"group": f"g{g}", "speaker": speaker, "condition": "ab"[g % 2],
                             "time": float(t * 10 + s),
                             **{c: int(rng.random() < 0.4) for c in CODES}})
    return pd.DataFrame(rows).sort_values(["group", "time"], kind="stable")


OPTIONS = ["--units", "group,speaker", "--conversations", "group", "--time", "time",
           "--length", "25", "--keep", "condition"]


@pytest.fixture(scope="module")
def table_file(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("app") / "talk.csv"
    coded_table().to_csv(path, index=False)
    return path


# --- the steps ------------------------------------------------------------------------------

def test_the_page_computes_what_the_package_computes(table_file: Path) -> None:
    choices = study.Choices(units=["group", "speaker"], conversations=["group"], time="time",
                            length="25", keep=["condition"])
    got = study.networks(table_file, choices).nets
    data = pd.read_csv(table_file, dtype={"group": str, "speaker": str, "condition": str})
    want = lv.unit_networks(data, codes=CODES, units=["group", "speaker"],
                            conversations="group", window=lv.TimeWindow("time", 25.0),
                            keep=["condition"], progress=False)
    pd.testing.assert_frame_equal(got.connections, want.connections)
    projection = lv.project(want, by="condition")
    figure = figures.space_figure(projection, page.labels_for(want, "condition"))
    shown = {trace["meta"]: trace for trace in figure["data"] if trace.get("meta") == "nodes"}
    np.testing.assert_array_equal(shown["nodes"]["x"], projection.nodes["dim1"].to_numpy())
    points = [t for t in figure["data"] if t.get("meta") == "units"]
    xs = {tuple(c)[1]: x for t in points for c, x in zip(t["customdata"], t["x"])}
    np.testing.assert_array_equal([xs[k] for k in range(len(projection.points))],
                                  projection.points["dim1"].to_numpy())


@pytest.mark.parametrize("choices, words", [
    (study.Choices(units=["nobody"], conversations=["group"], time="time", length="25"),
     "nobody"),
    (study.Choices(units=["speaker"], conversations=["group"], time="time"), "--length"),
])
def test_a_choice_is_refused_in_the_command_lines_words(table_file: Path, choices: study.Choices,
                                                        words: str) -> None:
    from liborvek.cli.options import UsageError

    with pytest.raises((study.Refused, lv.InputError, UsageError), match=words):
        study.networks(table_file, choices)


def test_names_are_text_in_the_figure(table_file: Path) -> None:
    nets = study.networks(table_file, study.Choices(
        units=["group", "speaker"], conversations=["group"], time="time", length="25")).nets
    figure = figures.space_figure(lv.project(nets), None)
    hover = json.dumps([t.get("hovertext") for t in figure["data"]])
    assert "<img" not in hover and "&lt;img src=x" in hover


# Key columns as a file may hold them: which the upload's table keeps the text of.
@pytest.mark.parametrize("cells, reused", [
    (["g1", "g2", "g1"], True),
    (["g1", "<b>x</b>", "g2"], True),
    (["1", "2", "10"], False),  # read as numbers without keys
    (["01", "1", "2"], False),  # "01" and "1" are one number, two keys
    (["NA", "g1", "g2"], False),  # NA is missing without keys, a name with
    (["g1", "", "g2"], False),
    (["TRUE", "FALSE", "TRUE"], False),
])
def test_the_table_read_on_upload_serves_the_job_as_reading_it_again_would(
        tmp_path: Path, cells: list[str], reused: bool) -> None:
    from liborvek.cli.input import keyed, read_table

    path = tmp_path / "talk.csv"
    path.write_text("group,speaker,time,A\n" + "".join(
        f"{cell},s{k},{k},{k % 2}\n" for k, cell in enumerate(cells)))
    data, source = read_table(str(path))
    got = keyed(data, source, ["group", "speaker"])
    assert (got is not None) == reused
    if got is not None:
        pd.testing.assert_frame_equal(got, read_table(str(path), keys=["group", "speaker"])[0])
        got["time"] = 0  # the job parses times in place: the upload's table stays as read
        assert data["time"].tolist() == [0, 1, 2]


def test_the_job_of_an_upload_reads_the_file_once(table_file: Path,
                                                   monkeypatch: pytest.MonkeyPatch) -> None:
    choices = study.Choices(units=["group", "speaker"], conversations=["group"], time="time",
                            length="25", keep=["condition"])
    want = study.networks(table_file, choices).nets
    table = study.read(table_file)

    def again(*args: object, **kwargs: object) -> None:
        raise AssertionError("the file was read again")

    monkeypatch.setattr(study, "read_table", again)
    got = study.networks(table_file, choices, table)
    pd.testing.assert_frame_equal(got.nets.connections, want.connections)
    pd.testing.assert_frame_equal(got.nets.line_connections, want.line_connections)


def test_the_lines_are_paged_whole_and_in_order() -> None:
    session = page.Session(uploads=None)  # type: ignore[arg-type]
    session.lines = pd.DataFrame({"line": range(2 * page.PAGE_ROWS + 3)},
                                 index=range(100, 100 + 2 * page.PAGE_ROWS + 3))
    shown = [row for k in range(page.pages(session)) for row in page.lines_page(session, k)[0]]
    assert page.pages(session) == 3
    assert shown == page._records(session.lines)[0]


@pytest.mark.parametrize("raised, shown", [
    (lv.InputError("column 'A' at line 3 of t.csv: 'x' is not a number"),
     "column 'A' at line 3 of t.csv: 'x' is not a number"),
    # The library's own ValueError or KeyError is a fault, not the user's mistake to mend.
    (ValueError("operands could not be broadcast together"), runner.INTERNAL),
    (KeyError("dim1"), runner.INTERNAL),
])
def test_a_job_says_a_refusal_in_its_words_and_a_fault_as_internal(
        raised: BaseException, shown: str, caplog: pytest.LogCaptureFixture) -> None:
    def work(stage: object) -> None:
        raise raised

    jobs = runner.Runner()
    assert jobs.start("the networks", work) is None
    status = jobs.settle(10.0)
    assert (status.running, status.error) == (False, shown)
    assert ("Traceback" in caplog.text) == (shown == runner.INTERNAL)


# Dash 4 warns that its DataTable (the page's `lines`) will leave a future major version.
@pytest.mark.filterwarnings("ignore:\\s*The dash_table.DataTable:DeprecationWarning")
def test_a_fault_in_a_request_shows_the_internal_note(monkeypatch: pytest.MonkeyPatch,
                                                        caplog: pytest.LogCaptureFixture,
                                                        table_file: Path) -> None:
    def fault(*args: object) -> None:
        raise ValueError("operands could not be broadcast together")

    monkeypatch.setattr(study, "detected_codes", fault)
    session = page.Session(uploads=None, table=study.read(table_file))  # type: ignore[arg-type]
    app = page.build(session, runner.Runner())
    output = next(key for key in app.callback_map if key.startswith("codes.value"))
    roles = {"units": ["group"], "conversations": ["group"], "codes": None, "time": None,
             "order": None, "keep": None}
    answer = app.server.test_client().post("/_dash-update-component", json={
        "output": output, "outputs": {"id": "codes", "property": "value"},
        "changedPropIds": ["units.value"],
        "inputs": [{"id": id, "property": "value", "value": roles[id]}
                   for id in ("units", "conversations")],
        "state": [{"id": id, "property": "value", "value": roles[id]}
                  for id in ("codes", "time", "order", "keep")]})
    assert answer.status_code == 200
    assert answer.get_json()["sideUpdate"] == {"error": {"children": runner.INTERNAL}}
    assert "broadcast" in caplog.text


def _environ(**overrides: str) -> dict[str, str]:
    environ = {"REQUEST_METHOD": "GET", "PATH_INFO": "/", "QUERY_STRING": "",
               "HTTP_HOST": "127.0.0.1:8050", "CONTENT_LENGTH": ""}
    environ.update(overrides)
    return environ


@pytest.mark.parametrize("overrides, status", [
    ({}, "403"),  # no token
    ({"HTTP_COOKIE": "liborvek_app_8050=secret"}, "200"),
    ({"HTTP_COOKIE": "liborvek_app_8050=wrong"}, "403"),
    ({"QUERY_STRING": "token=secret"}, "303"),
    ({"HTTP_COOKIE": "liborvek_app_8050=secret", "HTTP_HOST": "evil.example:8050"}, "403"),
    ({"HTTP_COOKIE": "liborvek_app_8050=secret", "HTTP_HOST": "localhost:8050"}, "200"),
    ({"HTTP_COOKIE": "liborvek_app_8050=secret", "HTTP_HOST": "127.0.0.1:9999"}, "403"),
    ({"HTTP_COOKIE": "liborvek_app_8050=secret", "REQUEST_METHOD": "POST",
      "HTTP_ORIGIN": "http://evil.example"}, "403"),
    ({"HTTP_COOKIE": "liborvek_app_8050=secret", "REQUEST_METHOD": "POST",
      "HTTP_ORIGIN": "http://127.0.0.1:8050"}, "200"),
    ({"HTTP_COOKIE": "liborvek_app_8050=secret", "REQUEST_METHOD": "POST",
      "CONTENT_LENGTH": "1000001"}, "413"),
    ({"HTTP_COOKIE": "liborvek_app_8050=secret", "REQUEST_URI": "/../../etc/passwd"}, "404"),
    ({"HTTP_COOKIE": "liborvek_app_8050=secret", "REQUEST_URI": "/assets/%2e%2e/%2e%2e/x"}, "404"),
    ({"HTTP_COOKIE": "liborvek_app_8050=secret", "REQUEST_URI": "/a/%252e%252e/x"}, "404"),
    ({"HTTP_COOKIE": "liborvek_app_8050=secret", "REQUEST_URI": "/a/..%5c..%5cx"}, "404"),
])
def test_the_guard(overrides: dict[str, str], status: str) -> None:
    def app(environ: dict[str, str], start_response: object) -> list[bytes]:
        start_response("200 OK", [])  # type: ignore[operator]
        return [b"page"]

    guard = server.Guard(app, host="127.0.0.1", port=8050, token="secret", max_body=1_000_000)
    seen: list[str] = []
    guard(_environ(**overrides), lambda s, headers, *rest: seen.append(s))
    assert seen[0].startswith(status)


# The upload route, behind the guard as served: requests of up to 50,000 bytes, files of up
# to 10,000 (the table's file is some 3,000).
GOOD, ROUTE_LIMIT, BODY_LIMIT = "good", 10_000, 50_000


@pytest.mark.filterwarnings("ignore:\\s*The dash_table.DataTable:DeprecationWarning")
@pytest.mark.parametrize("name, headers, body, status, said", [
    ("talk.csv", {"Host": "evil.example:8050"}, GOOD, 403, "not served here"),
    ("talk.csv", {"Origin": "http://evil.example"}, GOOD, 403, "other sites"),
    ("talk.csv", {"Cookie": ""}, GOOD, 403, "token"),
    ("talk.csv", {}, b"x" * (BODY_LIMIT + 1), 413, "--max-upload"),
    ("talk.csv", {}, b"x" * (ROUTE_LIMIT + 1), 413, "--max-upload"),
    ("talk.txt", {}, GOOD, 400, "upload a CSV file"),
    ("talk.csv", {}, b"a,b,a\n1,2,3\n", 400, "names the column 'a' twice"),
    ("talk.csv", {}, b"", 400, "no header line"),
    ("talk.csv", {"Origin": "http://127.0.0.1:8050"}, GOOD, 200, "table: talk.csv (8 columns)"),
])
def test_the_upload_route(table_file: Path, name: str, headers: dict[str, str],
                          body: bytes | str, status: int, said: str) -> None:
    from werkzeug.test import Client

    content = table_file.read_bytes() if body == GOOD else body
    session = page.Session(uploads=study.Uploads())
    app = page.build(session, runner.Runner(), max_upload=ROUTE_LIMIT)
    guard = server.Guard(app.server, host="127.0.0.1", port=8050, token="secret",
                         max_body=BODY_LIMIT)
    try:
        client = Client(guard)
        if "Cookie" not in headers:  # the case that names "Cookie" sends no token
            client.set_cookie("liborvek_app_8050", "secret", domain="127.0.0.1")
        sent = {key: value for key, value in headers.items() if key != "Cookie"}
        answer = client.post(page.UPLOAD_ROUTE, query_string={"name": name}, data=content,
                             base_url="http://127.0.0.1:8050",
                             headers={"Content-Type": "text/csv", **sent})
        assert answer.status_code == status
        assert said in answer.get_data(as_text=True)
        if status != 200:
            assert session.table is None
            return
        assert answer.get_json()["columns"] == study.read(table_file).columns
        assert session.path is not None and session.path.read_bytes() == content
        # in a numbered folder of its own, under the researcher's name for it
        assert session.path.parent.parent == session.uploads.folder
        assert session.path.name == name
        pd.testing.assert_frame_equal(session.table.data, study.read(table_file).data)
    finally:
        session.uploads.close()


@pytest.mark.parametrize(("name", "saved"), [
    ("../../etc/passwd.csv", "passwd.csv"),
    ("..\\..\\Windows\\talk.CSV.GZ", "talk.csv.gz"),
    ("/abs/path/.hidden.parquet", "hidden.parquet"),
    (".csv", "upload.csv"),
    ("<img src=x onerror=alert(1)>.tsv", "_img src_x onerror_alert(1)_.tsv"),
    ("r\u00e9sum\u00e9 \u202etxt.csv", "r\u00e9sum\u00e9 _txt.csv"),
    ("a\x00b\nc.csv", "a_b_c.csv"),
    ("x" * 300 + ".csv", "x" * 120 + ".csv"),
])
def test_an_upload_is_saved_under_its_own_name_made_safe(name: str, saved: str) -> None:
    uploads = study.Uploads()
    try:
        path = uploads.save(name, b"a,b\n1,2\n")
        assert path.name == saved
        assert path.parent.parent == uploads.folder
    finally:
        uploads.close()


@pytest.mark.filterwarnings("ignore:\\s*The dash_table.DataTable:DeprecationWarning")
def test_a_fault_in_the_upload_route_shows_the_internal_note(
        monkeypatch: pytest.MonkeyPatch, caplog: pytest.LogCaptureFixture) -> None:
    def fault(*args: object) -> None:
        raise ValueError("operands could not be broadcast together")

    monkeypatch.setattr(study, "read", fault)
    session = page.Session(uploads=study.Uploads())
    try:
        answer = page.build(session, runner.Runner()).server.test_client().post(
            page.UPLOAD_ROUTE, query_string={"name": "t.csv"}, data=b"a,b\n1,2\n")
    finally:
        session.uploads.close()
    assert answer.status_code == 500
    assert answer.get_json() == {"error": runner.INTERNAL}
    assert "broadcast" in caplog.text


def test_an_upload_with_a_text_code_cell_names_the_column_and_line(tmp_path: Path) -> None:
    data = coded_table()
    data["B"] = data["B"].astype(object)
    data.iloc[5, data.columns.get_loc("B")] = "x"
    content = data.to_csv(index=False).encode()
    session = page.Session(uploads=study.Uploads())
    try:
        page.upload(session, content, "talk.csv")
        choices = study.Choices(units=["group", "speaker"], conversations=["group"],
                                time="time", length="25", codes=CODES)
        assert session.path is not None
        with pytest.raises(lv.InputError) as refused:
            study.networks(session.path, choices)
        assert "'B'" in str(refused.value) and "'x'" in str(refused.value)
        assert "line 7 of talk.csv" in str(refused.value)  # the researcher's name of it
    finally:
        session.uploads.close()
    assert not session.uploads.folder.exists()


# --- the app in a browser -------------------------------------------------------------------

class Served:
    def __init__(self, process: subprocess.Popen[str], address: str, port: int) -> None:
        self.process, self.address, self.port = process, address, port
        self.token = address.split("token=", 1)[1]

    def close(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)
        assert self.process.stdout is not None
        self.process.stdout.close()

    def get(self, path: str, headers: dict[str, str] | None = None, data: bytes | None = None,
            cookie: bool = True) -> int:
        headers = dict(headers or {})
        if cookie:
            headers.setdefault("Cookie", f"liborvek_app_{self.port}={self.token}")
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                         headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=10) as response:
                return int(response.status)
        except urllib.error.HTTPError as error:
            return int(error.code)


def _start(arguments: list[str], cwd: Path) -> Served:
    process = subprocess.Popen(
        [sys.executable, "-m", "liborvek", "app", *arguments, "--no-browser", "--max-upload",
         "1"], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert process.stdout is not None
    deadline, said = time.monotonic() + 60, []
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line and process.poll() is not None:
            break
        said.append(line)
        found = re.search(r"open (http://\S+)", line)
        if found:
            address = found[1]
            port = int(re.search(r":(\d+)/", address)[1])  # type: ignore[index]
            return Served(process, address, port)
    # What it printed says why; the pipe is closed here, so that its warning does not surface
    # in whichever test runs when it is collected.
    process.kill()
    process.wait(10)
    process.stdout.close()
    raise AssertionError(f"the app printed no address (exit {process.returncode}):\n"
                         + "".join(said))


@pytest.fixture(scope="module")
def served(table_file: Path) -> Served:
    app = _start([str(table_file), *OPTIONS, "--by", "condition"], table_file.parent)
    yield app
    app.close()


@pytest.fixture(scope="module")
def browser() -> object:
    from browser import Browser

    with Browser() as opened:
        opened.driver.set_window_size(1280, 1400)
        yield opened.driver


def _figure(driver: object, id: str) -> list[dict[str, object]]:
    return driver.execute_script(  # type: ignore[attr-defined]
        f"const g = document.querySelector('#{id} .js-plotly-plot'); "
        "return g && g.data ? JSON.parse(JSON.stringify(g.data)) : null;")


def _wait(predicate: object, seconds: float = 30.0) -> object:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()  # type: ignore[operator]
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("the page did not get there")


def _click_trace(driver: object, meta: str, k: int = 0) -> None:
    """Clicks the k-th point of the trace whose meta is ``meta`` as a mouse would (Plotly
    gives the trace's group the class "trace" + its uid; an empty trace has none)."""
    from selenium.webdriver.common.action_chains import ActionChains

    points = _wait(lambda: driver.execute_script(  # type: ignore[attr-defined]
        "const g = document.querySelector('#space .js-plotly-plot');"
        "const t = g && g._fullData && g._fullData.find(t => t.meta === arguments[0]);"
        "return t ? g.querySelectorAll('.scatterlayer .trace' + t.uid + ' .points path') : [];",
        meta))
    ActionChains(driver).move_to_element(points[k]).click().perform()


@pytest.mark.app
def test_the_page_shows_the_packages_space_and_the_lines_behind_it(
        served: Served, browser: object, table_file: Path) -> None:
    driver = browser
    driver.get(served.address)  # type: ignore[attr-defined]
    _wait(lambda: any(t.get("meta") == "nodes" for t in (_figure(driver, "space") or [])))
    assert not [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]  # type: ignore[attr-defined]
    data = pd.read_csv(table_file, dtype={"group": str, "speaker": str, "condition": str})
    nets = lv.unit_networks(data, codes=CODES, units=["group", "speaker"], conversations="group",
                            window=lv.TimeWindow("time", 25.0), keep=["condition"],
                            progress=False)
    projection = lv.project(nets, by="condition")
    traces = _figure(driver, "space")
    nodes = next(t for t in traces if t.get("meta") == "nodes")
    np.testing.assert_allclose(nodes["x"], projection.nodes["dim1"], rtol=0, atol=1e-12)
    np.testing.assert_allclose(nodes["y"], projection.nodes["dim2"], rtol=0, atol=1e-12)
    shown = {c[1]: (x, y) for t in traces if t.get("meta") == "units"
             for c, x, y in zip(t["customdata"], t["x"], t["y"])}
    np.testing.assert_allclose([shown[k] for k in range(len(projection.points))],
                               projection.points[["dim1", "dim2"]].to_numpy(), atol=1e-12)
    # The markup-named speaker is a point like any other, shown as text; nothing ran.
    assert driver.execute_script("return window.__hostile === undefined")  # type: ignore[attr-defined]

    _click_trace(driver, "units")
    selection = _wait(lambda: (text := driver.find_element("id", "selection").text)  # type: ignore[attr-defined]
                      .startswith("unit ") and text)
    first = next(t for t in traces if t.get("meta") == "units")["customdata"][0][1]
    unit = projection.points.index[first]
    assert str(unit[1]) in selection
    rows = _wait(lambda: driver.find_elements("css selector", "#lines tbody tr"))  # type: ignore[attr-defined]
    assert len(rows) - 1 == min(page.PAGE_ROWS, int(nets.n_lines.loc[[unit]].iloc[0]))
    # Only the unit's traces changed: the points are the projection's still, and the edges'
    # midpoints are the unit's connections.
    drawn = _wait(lambda: next((t for t in _figure(driver, "space")
                                if t.get("meta") == "edge midpoints"), None))
    network = nets.connections.loc[[unit]].iloc[0]
    assert sorted(c[1] for c in drawn["customdata"]) == sorted(network[network != 0].index)
    assert [t for t in _figure(driver, "space") if t.get("meta") in ("units", "nodes")] == \
        [t for t in traces if t.get("meta") in ("units", "nodes")]

    _click_trace(driver, "edge midpoints")
    _wait(lambda: "connection" in driver.find_element("id", "selection").text)  # type: ignore[attr-defined]
    header = [c.text for c in driver.find_elements("css selector", "#lines th")]  # type: ignore[attr-defined]
    assert "role" in header
    assert driver.execute_script("return window.__hostile === undefined")  # type: ignore[attr-defined]


@pytest.mark.app
def test_the_download_is_the_command_lines_folders(served: Served, browser: object,
                                                  tmp_path: Path) -> None:
    driver = browser
    driver.execute_cdp_cmd("Page.setDownloadBehavior",  # type: ignore[attr-defined]
                           {"behavior": "allow", "downloadPath": str(tmp_path)})
    driver.find_element("id", "download").click()  # type: ignore[attr-defined]
    archive = _wait(lambda: next(iter(tmp_path.glob("*.zip")), None), 120)
    time.sleep(0.5)
    with zipfile.ZipFile(archive) as opened:
        opened.extractall(tmp_path / "unpacked")
    nets = lv.read_networks(tmp_path / "unpacked" / "networks")
    assert len(nets.connections) == 12
    assert (tmp_path / "unpacked" / "networks" / "report.html").is_file()


@pytest.mark.app
def test_a_refused_upload_shows_its_error_and_the_server_still_answers(
        served: Served, browser: object, tmp_path: Path) -> None:
    driver = browser
    data = coded_table()
    data["B"] = data["B"].astype(object)
    data.iloc[5, data.columns.get_loc("B")] = "x"
    bad = tmp_path / "bad.csv"
    data.to_csv(bad, index=False)
    driver.get(served.address)  # type: ignore[attr-defined]
    _wait(lambda: driver.find_elements("css selector", "#upload input[type=file]"))  # type: ignore[attr-defined]
    driver.find_element("css selector", "#upload input[type=file]").send_keys(str(bad))  # type: ignore[attr-defined]
    _wait(lambda: "bad.csv" in driver.find_element("id", "table-name").text)  # type: ignore[attr-defined]
    driver.find_element("id", "compute").click()  # type: ignore[attr-defined]
    error = _wait(lambda: driver.find_element("id", "error").text, 60)  # type: ignore[attr-defined]
    assert "'B'" in str(error) and "Traceback" not in str(error)
    assert served.get("/") == 200


@pytest.mark.app
def test_a_dropped_file_is_uploaded(served: Served, browser: object, table_file: Path) -> None:
    driver = browser
    driver.get(served.address)  # type: ignore[attr-defined]
    _wait(lambda: driver.find_elements("css selector", "#upload input[type=file]"))  # type: ignore[attr-defined]
    drop = """
        const data = new DataTransfer();
        data.items.add(new File([arguments[0]], 'dropped.csv', {type: 'text/csv'}));
        const zone = document.querySelector('#upload div');
        for (const type of ['dragenter', 'dragover', 'drop']) {
          zone.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true,
                                                  dataTransfer: data}));
        }"""
    driver.execute_script(drop, table_file.read_text())  # type: ignore[attr-defined]
    columns = len(study.read(table_file).columns)
    _wait(lambda: f"dropped.csv ({columns} columns)" in  # type: ignore[attr-defined]
          driver.find_element("id", "table-name").text)
    driver.find_element("id", "units").click()  # type: ignore[attr-defined]
    offered = _wait(lambda: [o.text for o in driver.find_elements(  # type: ignore[attr-defined]
        "css selector", "[role=option]")])
    assert offered == study.read(table_file).columns


@pytest.mark.app
@pytest.mark.parametrize("path, headers, cookie, status", [
    ("/", {}, False, 403),
    ("/", {"Host": "attacker.example"}, True, 403),
    ("/../../etc/passwd", {}, True, 404),
    ("/assets/%2e%2e/%2e%2e/etc/passwd", {}, True, 404),
    ("/_dash-component-suites/..%2f..%2f..%2fetc%2fpasswd", {}, True, 404),
])
def test_the_server_refuses(served: Served, path: str, headers: dict[str, str], cookie: bool,
                            status: int) -> None:
    assert served.get(path, headers, cookie=cookie) == status


@pytest.mark.app
def test_an_oversized_request_is_answered_413_unread(served: Served) -> None:
    with socket.create_connection(("127.0.0.1", served.port), timeout=10) as connection:
        connection.sendall(
            (f"POST /_dash-update-component HTTP/1.1\r\nHost: 127.0.0.1:{served.port}\r\n"
             f"Cookie: liborvek_app_{served.port}={served.token}\r\n"
             "Content-Type: application/json\r\nContent-Length: 50000000\r\n\r\n").encode())
        answer = connection.recv(4096).decode(errors="replace")
    assert answer.startswith("HTTP/1.1 413")


@pytest.mark.app
def test_it_listens_on_loopback_only(served: Served) -> None:
    table = Path("/proc/net/tcp").read_text().splitlines()[1:]
    listening = [line.split() for line in table if line.split()[3] == "0A"]
    mine = [fields[1] for fields in listening if int(fields[1].split(":")[1], 16) == served.port]
    assert mine and all(address.split(":")[0] == "0100007F" for address in mine)


@pytest.mark.app
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_stops_it(table_file: Path, sig: signal.Signals) -> None:
    app = _start([], table_file.parent)
    assert app.get("/") == 200
    app.process.send_signal(sig)
    assert app.process.wait(10) == 0
    app.close()


def test_the_page_loads(table_file: Path) -> None:
    """A smoke test that runs wherever the suite runs (the installed wheel too): the app
    starts, serves its page and its layout to the token, and stops on SIGINT."""
    app = _start([], table_file.parent)
    try:
        assert app.get("/") == 200
        assert app.get("/_dash-layout") == 200
        assert app.get("/_dash-layout", cookie=False) == 403
    finally:
        app.process.send_signal(signal.SIGINT)
        assert app.process.wait(10) == 0
        app.close()
