"""Benchmark of `liborvek app`, driven in headless Chromium as a researcher drives it.

    python bench/app.py                 # 100,000 lines, 500 units, 3 rounds
    python bench/app.py --lines 20000 --rounds 1

It prints:

* upload to the first drawn space: the time from the file handed to the page until its table
  is read, plus the time from "Compute the networks" until the space is drawn, against the
  networks job and the projection in Python on the same file (read_csv, unit_networks,
  project), the two taking turns; the ratio app / Python (goal: at most 1.5);
* a click's round trip: a unit's point clicked until its name is in `selection`, its lines in
  `lines` and its network drawn in `space`, the median over 20 clicks on different units (goal:
  under 300 ms);
* the server's memory with the page open and no table, and once the networks are drawn (its
  resident set, from /proc), against the file's size and the table's size in memory;
* the floor under the upload: a round trip through Dash with nothing to compute (the progress
  poll's), and the same space drawn in the page from a figure already at hand (no
  computation).

Every time in the page is taken by the page's own clock, from the event (the file input's
change, the button's click, the release of the mouse button) to the first frame that shows
the result: what the browser driver spends on its side (handing the file over, moving the
pointer) is not the app's and is left out. The upload starts once the page has settled.
"""

from __future__ import annotations

import argparse
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

CODES = [f"c{k}" for k in range(10)]


def table(lines: int, units: int, seed: int = 7) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    conversations = max(1, units // 5)
    conversation = np.sort(rng.integers(0, conversations, lines))
    speaker = rng.integers(0, 5, lines)
    frame = pd.DataFrame({
        "team": [f"t{c:04d}" for c in conversation],
        "speaker": [f"s{s}" for s in speaker],
        "condition": np.where(conversation % 2 == 0, "a", "b"),
        "time": np.concatenate([np.arange(n) * 5.0 for n in np.bincount(conversation)]),
    })
    for code in CODES:
        frame[code] = (rng.random(lines) < 0.2).astype(np.int64)
    return frame


def python_job(path: Path) -> float:
    import liborvek as lv

    started = time.perf_counter()
    data = pd.read_csv(path, dtype={"team": str, "speaker": str, "condition": str})
    nets = lv.unit_networks(data, codes=CODES, units=["team", "speaker"], conversations="team",
                            window=lv.TimeWindow("time", 30.0), keep=["condition"],
                            progress=False)
    lv.project(nets, by="condition")
    return time.perf_counter() - started


class App:
    def __init__(self) -> None:
        self.process = subprocess.Popen(
            [sys.executable, "-m", "liborvek", "app", "--no-browser", "--max-upload", "500"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        assert self.process.stdout is not None
        line = self.process.stdout.readline()
        self.address = re.search(r"open (http://\S+)", line)[1]  # type: ignore[index]

    def rss_mib(self) -> float:
        status = Path(f"/proc/{self.process.pid}/status").read_text()
        return int(re.search(r"VmRSS:\s+(\d+) kB", status)[1]) / 1024  # type: ignore[index]

    def close(self) -> None:
        self.process.terminate()
        self.process.wait(10)


def wait(predicate, seconds: float = 300.0):  # type: ignore[no-untyped-def]
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.01)
    raise RuntimeError("timed out")


def choose(driver, id: str, *values: str) -> None:  # type: ignore[no-untyped-def]
    for value in values:
        driver.find_element("id", id).click()
        option = wait(lambda: next((o for o in driver.find_elements("css selector", "[role=option]")
                                    if o.text.strip() == value), None))
        option.click()
        driver.find_element("tag name", "h1").click()


# Marks in the page, by its own clock: the events that start a measurement (the file input's
# change, the compute button's click, the button's release that ends a click in the space)
# and the first animation frame in which a condition holds (what the browser then paints).
MARKS = """
window.__marks = {};
const mark = (name) => { window.__marks[name] = performance.now(); };
document.addEventListener('change', e => { if (e.target.closest('#upload')) mark('upload'); },
                          true);
document.addEventListener('click', e => { if (e.target.closest('#compute')) mark('compute'); },
                          true);
document.addEventListener('mouseup', e => { if (e.target.closest('#space')) mark('click'); },
                          true);
window.__watch = (name, test) => {
  delete window.__marks[name];
  const step = () => {
    let held = false;
    try { held = test(); } catch (e) { held = false; }
    if (held) { mark(name); } else { requestAnimationFrame(step); }
  };
  requestAnimationFrame(step);
};
"""
DRAWN = """() => {
  const g = document.querySelector('#space .js-plotly-plot');
  const nodes = g && g._fullData && g._fullData.find(t => t.meta === 'nodes');
  return !!nodes && g.querySelectorAll('.scatterlayer .trace' + nodes.uid + ' .points path')
    .length === nodes.x.length;
}"""


def marked(driver, name: str, seconds: float = 300.0) -> float:  # type: ignore[no-untyped-def]
    """The page's time (ms) of mark ``name``, once it is set."""
    return float(wait(lambda: driver.execute_script(f"return window.__marks['{name}'];"),
                      seconds))


def app_job(driver, app: App,  # type: ignore[no-untyped-def]
            path: Path) -> tuple[float, float, float, float]:
    """The upload's two steps (s): the file read, the space computed and drawn; and the
    server's resident memory (MiB) with the page open and no table, and once drawn."""
    driver.get(app.address)
    # The page settled, as a researcher finds it: its graphs drawn (Plotly loaded, which takes
    # the browser half a second). A file handed over earlier waits for that to be shown.
    wait(lambda: driver.execute_script(
        "return !!window.Plotly && document.querySelectorAll('.js-plotly-plot').length === 2"
        " && !!document.querySelector('#upload input[type=file]');"))
    time.sleep(0.5)
    idle = app.rss_mib()
    driver.execute_script(MARKS)
    driver.execute_script("window.__watch('read', () => document.getElementById('table-name')"
                          f".textContent.includes({path.name!r}));")
    driver.find_element("css selector", "#upload input[type=file]").send_keys(str(path))
    read = marked(driver, "read") - marked(driver, "upload")
    choose(driver, "units", "team", "speaker")
    choose(driver, "conversations", "team")
    choose(driver, "time", "time")
    choose(driver, "keep", "condition")
    driver.find_element("id", "length").send_keys("30")
    choose(driver, "by", "condition") if driver.find_elements("id", "by") else None
    wait(lambda: "selected" in driver.find_element("id", "codes").text)
    driver.execute_script(f"window.__watch('drawn', {DRAWN});")
    driver.find_element("id", "compute").click()
    drawn = marked(driver, "drawn") - marked(driver, "compute")
    return read / 1000, drawn / 1000, idle, app.rss_mib()


# A click is done when the selection names a unit other than before (not a connection), the
# lines show rows, and the space's title names the same unit (the title and the network are
# drawn in one go).
CLICKED = """
(before) => () => {
  const text = document.getElementById('selection').textContent;
  if (!text.startsWith('unit ') || text === before || text.includes('connection')) return false;
  if (!document.querySelector('#lines tbody tr')) return false;
  const title = document.querySelector('#space .gtitle');
  return title !== null && title.textContent.includes(text.slice(5, text.lastIndexOf(':')));
}
"""


def clicks(driver, count: int) -> list[float]:  # type: ignore[no-untyped-def]
    """Round trips (s) of ``count`` clicks on different units' points, from the release of the
    button (the click; Plotly reports it then). The pointer is over the point before the
    click, as a researcher's is. A click that lands on a
    drawn network's edge instead (drawn over the points) is tried again on another point."""
    from selenium.webdriver.common.action_chains import ActionChains

    times: list[float] = []
    k = 0
    while len(times) < count and k < 5 * count:
        k += 1
        points = driver.find_elements("css selector",
                                      "#space .scatterlayer .trace:first-child .points path")
        ActionChains(driver, duration=0).move_to_element(points[(k * 7) % len(points)]).perform()
        time.sleep(0.1)
        before = driver.find_element("id", "selection").text
        driver.execute_script(f"window.__watch('clicked', ({CLICKED})(arguments[0]));", before)
        ActionChains(driver, duration=0).click().perform()
        try:
            done = marked(driver, "clicked", 5)
        except RuntimeError:
            continue
        times.append((done - marked(driver, "click")) / 1000)
    return times


def floor(driver) -> tuple[float, float]:  # type: ignore[no-untyped-def]
    """The page's floor, in ms: a round trip through Dash with nothing to compute (the
    progress poll's requests, as the browser timed them), and the space drawn anew from the
    figure the page holds (Plotly alone, no request)."""
    trips = driver.execute_script(
        "return performance.getEntriesByType('resource')"
        ".filter(e => e.name.includes('_dash-update-component') && e.transferSize < 1000)"
        ".map(e => e.duration);")
    draws = [driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const g = document.querySelector('#space .js-plotly-plot');
        const figure = JSON.parse(JSON.stringify({data: g.data, layout: g.layout}));
        const started = performance.now();
        Plotly.newPlot(g, figure.data, figure.layout).then(() =>
          requestAnimationFrame(() => done(performance.now() - started)));""")
             for _ in range(5)]
    return statistics.median(trips), statistics.median(draws)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lines", type=int, default=100_000)
    parser.add_argument("--units", type=int, default=500)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    from browser import Browser

    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "talk.csv"
        frame = table(args.lines, args.units)
        frame.to_csv(path, index=False)
        memory = frame.memory_usage(deep=True).sum() / 2**20
        size = path.stat().st_size / 2**20
        python_times, app_times, rss, steps, idle = [], [], [], [], []
        with Browser() as browser:
            driver = browser.driver
            driver.set_window_size(1280, 1400)
            for _ in range(args.rounds):
                python_times.append(python_job(path))
                app = App()
                try:
                    read, drawn, before, resident = app_job(driver, app, path)
                    idle.append(before)
                    app_times.append(read + drawn)
                    steps.append((read, drawn))
                    rss.append(resident)
                    if len(app_times) == args.rounds:
                        round_trips = clicks(driver, 20)
                        empty_trip, draw = floor(driver)
                finally:
                    app.close()
    ratios = [a / p for a, p in zip(app_times, python_times)]
    print(f"table: {args.lines:,} lines, {len(frame.groupby(['team', 'speaker'])):,} units; "
          f"file {size:.1f} MiB")
    print(f"upload to the first drawn space: app {statistics.median(app_times):.2f} s, Python "
          f"{statistics.median(python_times):.2f} s; ratio median {statistics.median(ratios):.2f}"
          f" (rounds: {', '.join(f'{r:.2f}' for r in ratios)}); the file read "
          f"{1000 * statistics.median(r for r, _ in steps):.0f} ms, then computed and drawn "
          f"{1000 * statistics.median(d for _, d in steps):.0f} ms")
    print(f"a click's round trip, median of 20: {1000 * statistics.median(round_trips):.0f} ms "
          f"(min {1000 * min(round_trips):.0f}, max {1000 * max(round_trips):.0f})")
    print(f"server memory: {statistics.median(idle):.0f} MiB resident with no table, "
          f"{statistics.median(rss):.0f} MiB once drawn (rounds: "
          f"{', '.join(f'{r:.0f}' for r in rss)}), for a table of {memory:.1f} MiB in memory")
    print(f"floor: a round trip through Dash with nothing to compute {empty_trip:.0f} ms; "
          f"the space drawn from the figure at hand {draw:.0f} ms")


if __name__ == "__main__":
    main()
