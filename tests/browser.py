"""Opens HTML files in headless Chromium (Debian's chromium and chromium-driver, driven by
Selenium) and says what a reader would meet: console errors, pictures that did not load or are
shown narrower than they were drawn, a page wider than the window, what it looks like (a
screenshot) and prints like (a PDF), and what its download links save.

A missing browser is an error with the way to install it, never a reason to skip: the reports
are only known to work once a browser has opened them.
"""

from __future__ import annotations

import base64
import io
import os
import shutil
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

WIDTH, HEIGHT = 1280, 900
# A picture shown narrower than this share of its own width is squeezed: its text shrinks
# past reading.
SQUEEZED = 0.8
INSTALL = ("install it with `bash scripts/setup.sh --test` (Debian's chromium and chromium-driver, and "
           "selenium from requirements-dev.txt or the `test` extra)")


class BrowserMissing(RuntimeError):
    """Chromium, its driver or Selenium is not installed."""


@dataclass
class Page:
    """What opening a page showed."""

    url: str
    title: str
    console_errors: list[str]
    broken_images: list[str]
    squeezed_images: list[str]  # shown at under SQUEEZED of their own width: "alt: shown/own"
    images: int
    scroll_width: int
    inner_width: int
    screenshot: bytes = field(repr=False)

    def colours(self) -> int:
        """How many distinct colours the screenshot holds (1: a blank page)."""
        from matplotlib.image import imread

        pixels = imread(io.BytesIO(self.screenshot), format="png")
        flat = pixels.reshape(-1, pixels.shape[-1])
        return len(np.unique(flat, axis=0))


class Browser:
    """One headless Chromium for many pages; close it when done (or use it as a context)."""

    def __init__(self) -> None:
        try:
            from selenium import webdriver
            from selenium.webdriver.chrome.service import Service
        except ImportError:
            raise BrowserMissing(f"Selenium is not installed: {INSTALL}") from None
        chromium, driver = shutil.which("chromium"), shutil.which("chromedriver")
        if chromium is None or driver is None:
            missing = " and ".join(name for name, path in
                                   (("chromium", chromium), ("chromedriver", driver)) if not path)
            raise BrowserMissing(f"{missing} not found on PATH: {INSTALL}")
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                         f"--window-size={WIDTH},{HEIGHT}"):
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        # The browser must not inherit a sanitizer preloaded into the test process
        # (scripts/sanitize.sh): it is not built for it.
        env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
        self.driver = webdriver.Chrome(service=Service(driver, env=env), options=options)

    def open(self, path: Path, width: int = WIDTH, height: int = HEIGHT) -> Page:
        """Loads the file at a window of ``width`` × ``height`` pixels and reports on it."""
        driver = self.driver
        driver.set_window_size(width, height)
        driver.get_log("browser")  # drops what earlier pages logged
        url = Path(path).resolve().as_uri()
        driver.get(url)
        broken = driver.execute_script(
            "return Array.from(document.images)"
            ".filter(i => !i.complete || i.naturalWidth === 0)"
            ".map(i => i.alt || i.src.slice(0, 80));")
        squeezed = driver.execute_script(
            "return Array.from(document.images)"
            ".filter(i => i.naturalWidth > 0"
            f" && i.getBoundingClientRect().width < {SQUEEZED} * i.naturalWidth)"
            ".map(i => (i.alt || i.src.slice(0, 80)) + ': '"
            " + Math.round(i.getBoundingClientRect().width) + '/' + i.naturalWidth);")
        sizes = driver.execute_script(
            "return [document.documentElement.scrollWidth, window.innerWidth, "
            "document.images.length];")
        errors = [entry["message"] for entry in driver.get_log("browser")
                  if entry.get("level") == "SEVERE"]
        return Page(url=url, title=driver.title, console_errors=errors, broken_images=broken,
                    squeezed_images=squeezed, images=int(sizes[2]), scroll_width=int(sizes[0]), inner_width=int(sizes[1]),
                    screenshot=driver.get_screenshot_as_png())

    def downloads(self, path: Path, folder: Path, timeout: float = 20.0) -> dict[str, bytes]:
        """Opens the page and clicks each of its download links (``a[download]``), as a reader
        would; returns what the browser saved into ``folder`` (empty, made if missing), by
        file name."""
        from selenium.webdriver.common.by import By

        folder.mkdir(parents=True, exist_ok=True)
        self.driver.get(Path(path).resolve().as_uri())
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": str(folder.resolve())})
        links = self.driver.find_elements(By.CSS_SELECTOR, "a[download]")
        for link in links:
            link.click()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            saved = [p for p in folder.iterdir() if not p.name.endswith(".crdownload")]
            if len(saved) >= len(links) and len(saved) == len(list(folder.iterdir())):
                break
            time.sleep(0.1)
        return {p.name: p.read_bytes() for p in folder.iterdir()}

    def pdf(self, path: Path) -> bytes:
        """The page as the browser prints it (A4 or Letter, its print styles applied)."""
        from selenium.webdriver.common.print_page_options import PrintOptions

        self.driver.get(Path(path).resolve().as_uri())
        return base64.b64decode(self.driver.print_page(PrintOptions()))

    def close(self) -> None:
        self.driver.quit()

    def __enter__(self) -> Browser:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def pdf_pages(pdf: bytes) -> int:
    """The number of pages of a PDF (its page objects)."""
    return pdf.count(b"/Type /Page") - pdf.count(b"/Type /Pages")
