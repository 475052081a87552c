"""The ``liborvek`` command: the command line's commands, and ``liborvek app`` from the layer
above it, which the command line itself never imports."""

from __future__ import annotations

import importlib.util
from collections.abc import Sequence

from liborvek.cli.main import main as command_line
from liborvek.cli.options import PROG, UsageError


def app(arguments: list[str]) -> int:
    # The app extra (Dash with Plotly, waitress) is looked for, not imported: the app imports
    # it when it serves.
    if any(importlib.util.find_spec(name) is None for name in ("dash", "plotly", "waitress")):
        raise UsageError(f"{PROG} app needs the app extra: pip install 'liborvek[app]'")
    from liborvek.app.command import run

    return run(arguments)


def main(argv: Sequence[str] | None = None) -> int:
    return command_line(argv, commands={"app": app})
