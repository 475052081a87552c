"""Long work off the page's requests: one job at a time on a worker thread, which the page
polls (the request that starts a job may wait a short while for it to end). A second request
while one runs is refused with a note, never run beside it."""

from __future__ import annotations

import logging
import threading
import time
import traceback
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from liborvek._base.errors import InputError

log = logging.getLogger("liborvek.app")

# What a job may raise that is the user's to mend: said in the page as it is. Anything else
# (a ValueError or KeyError of the library's own making among them) is a fault of the library:
# logged with its traceback, and a short note in the page, as the command line treats them.
REFUSALS: tuple[type[BaseException], ...] = (InputError,)
INTERNAL = ("internal error: this is a bug in liborvek; its traceback is in the terminal that "
            "runs the app")


def internal(error: BaseException) -> str:
    """The page's note of a fault of the library, whose traceback goes to the terminal."""
    log.error("internal error in the app:\n%s", "".join(traceback.format_exception(error)))
    return INTERNAL


@dataclass
class Status:
    """Where the worker is: the job's name, what it does now, since when, and when it ended its
    result or its error (a message for the page)."""

    name: str | None = None
    stage: str = ""
    started: float = 0.0
    running: bool = False
    result: Any = None
    error: str | None = None
    finished: int = 0  # how many jobs have ended: the page redraws when it changes


class Runner:
    def __init__(self, refusals: tuple[type[BaseException], ...] = REFUSALS) -> None:
        self._lock = threading.Lock()
        self._status = Status()
        self._refusals = refusals
        self._thread: threading.Thread | None = None  # the job running or last run
        self.stopping = threading.Event()

    def start(self, name: str, work: Callable[[Callable[[str], None]], Any]) -> str | None:
        """Runs ``work(stage)`` on the worker thread; None, or the note of why not (another
        job is running). ``stage(text)`` says what the job does now."""
        with self._lock:
            if self._status.running:
                return (f"{self._status.name} is still running ({self._status.stage}); "
                        f"wait for it to end")
            self._status = Status(name=name, stage="starting", started=time.monotonic(),
                                  running=True, finished=self._status.finished)
        thread = threading.Thread(target=self._run, args=(work,), daemon=True,
                                  name=f"liborvek-app {name}")
        self._thread = thread
        thread.start()
        return None

    def _stage(self, text: str) -> None:
        with self._lock:
            self._status.stage = text

    def _run(self, work: Callable[[Callable[[str], None]], Any]) -> None:
        result, error = None, None
        try:
            result = work(self._stage)
        except self._refusals as refused:
            error = str(refused)
        except Exception as fault:
            error = internal(fault)
        with self._lock:
            self._status.running = False
            self._status.result = result
            self._status.error = error
            self._status.finished += 1

    def status(self) -> Status:
        with self._lock:
            return Status(**vars(self._status))

    def settle(self, timeout: float) -> Status:
        """The status once the job running now has ended, or after ``timeout`` seconds."""
        if self._thread is not None:
            self._thread.join(timeout)
        return self.status()

    def wait(self, timeout: float = 5.0) -> None:
        self.settle(timeout)

    def preset(self, name: str, result: Any) -> None:
        """Records a job done before the page was served (the networks of DATA), so the page
        opens on it."""
        with self._lock:
            self._status = Status(name=name, stage="done", result=result,
                                  finished=self._status.finished + 1)
