"""Benchmark of `liborvek app`, driven in headless Chromium as a researcher drives it.

    python bench/app.py                 # 100,000 lines, 500 units, 3 rounds
    python bench/app.py --lines 20000 --rounds 1

It prints:

* upload to the first drawn space: the time from handing the file to the page until its table
  is read, plus the time from "Compute the networks" until the space is drawn, against the
  networks job and the projection in Python on the same file (read_csv, unit_networks,
  project), the two taking turns; the ratio app / Python (goal: at most 1.5);
* a click's round trip: a unit's point clicked until its name is in `selection` and its lines
  in `lines`, the median over 20 clicks on different units (goal: under 300 ms);
* the server's memory once the networks are drawn (its resident set, from /proc), against the
  file's size and the table's size in memory.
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


def traces(driver) -> int:  # type: ignore[no-untyped-def]
    return int(driver.execute_script(
        "const g = document.querySelector('#space .js-plotly-plot');"
        "return g && g.data ? g.data.filter(t => t.meta === 'nodes').length : 0;"))


def app_job(driver, app: App, path: Path) -> tuple[float, float]:  # type: ignore[no-untyped-def]
    driver.get(app.address)
    wait(lambda: driver.find_elements("css selector", "#upload input[type=file]"))
    started = time.perf_counter()
    driver.find_element("css selector", "#upload input[type=file]").send_keys(str(path))
    wait(lambda: path.name in driver.find_element("id", "table-name").text)
    read = time.perf_counter() - started
    choose(driver, "units", "team", "speaker")
    choose(driver, "conversations", "team")
    choose(driver, "time", "time")
    choose(driver, "keep", "condition")
    driver.find_element("id", "length").send_keys("30")
    choose(driver, "by", "condition") if driver.find_elements("id", "by") else None
    wait(lambda: "selected" in driver.find_element("id", "codes").text)
    started = time.perf_counter()
    driver.find_element("id", "compute").click()
    wait(lambda: traces(driver) > 0)
    return read + time.perf_counter() - started, app.rss_mib()


def clicks(driver, count: int) -> list[float]:  # type: ignore[no-untyped-def]
    from selenium.webdriver.common.action_chains import ActionChains

    times = []
    for k in range(count):
        points = driver.find_elements("css selector",
                                      "#space .scatterlayer .trace:first-child .points path")
        before = driver.find_element("id", "selection").text
        started = time.perf_counter()
        ActionChains(driver).move_to_element(points[(k * 7) % len(points)]).click().perform()
        wait(lambda: driver.find_element("id", "selection").text not in ("", before)
             and driver.find_elements("css selector", "#lines tbody tr"), 30)
        times.append(time.perf_counter() - started)
    return times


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
        python_times, app_times, rss = [], [], []
        with Browser() as browser:
            driver = browser.driver
            driver.set_window_size(1280, 1400)
            for _ in range(args.rounds):
                python_times.append(python_job(path))
                app = App()
                try:
                    seconds, resident = app_job(driver, app, path)
                    app_times.append(seconds)
                    rss.append(resident)
                    if len(app_times) == args.rounds:
                        round_trips = clicks(driver, 20)
                finally:
                    app.close()
    ratios = [a / p for a, p in zip(app_times, python_times)]
    print(f"table: {args.lines:,} lines, {len(frame.groupby(['team', 'speaker'])):,} units; "
          f"file {size:.1f} MiB")
    print(f"upload to the first drawn space: app {statistics.median(app_times):.2f} s, Python "
          f"{statistics.median(python_times):.2f} s; ratio median {statistics.median(ratios):.2f}"
          f" (rounds: {', '.join(f'{r:.2f}' for r in ratios)})")
    print(f"a click's round trip, median of 20: {1000 * statistics.median(round_trips):.0f} ms "
          f"(min {1000 * min(round_trips):.0f}, max {1000 * max(round_trips):.0f})")
    print(f"server memory once drawn: {statistics.median(rss):.0f} MiB resident, for a table of "
          f"{memory:.1f} MiB in memory")


if __name__ == "__main__":
    main()
