"""The examples of the documentation's pages, as a reader sees them: Python sessions in doctest
style (``>>>``) and shell sessions (``.. code-block:: console``, ``$`` before each command),
each followed by the output it shows. test_docs.py runs them; test_readme.py runs the README's
with the same comparison of outputs."""

import contextlib
import doctest
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DOCS = ROOT / "docs"
# What the build writes into the source folder, and the gallery's scripts (run by the build).
GENERATED = ("_build", "auto_gallery", "api/generated", "gallery")
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE


def pages():
    """Every reStructuredText page of the site, by its path below docs/."""
    found = []
    for path in sorted(DOCS.rglob("*.rst")):
        relative = path.relative_to(DOCS).as_posix()
        if not any(relative == g or relative.startswith(g + "/") for g in GENERATED):
            found.append(relative)
    return found


def matches(want, got):
    """Whether printed output ``got`` is what an example shows (``...`` matches anything,
    runs of white space are one space), as doctest compares them."""
    return doctest.OutputChecker().check_output(want, got, FLAGS)


@dataclass
class Command:
    line: int   # of the page, from 1
    text: str   # the command, its continuation lines joined as the shell joins them
    want: str   # the output shown under it


def unfinished(command):
    """Whether the shell reads on: a line ending in a backslash, or a quote left open."""
    return command.endswith("\\") or command.count("'") % 2 == 1


def console_commands(text):
    """The commands of every ``.. code-block:: console`` of a page, in order."""
    lines = text.splitlines()
    commands = []
    k = 0
    while k < len(lines):
        if lines[k].strip() != ".. code-block:: console":
            k += 1
            continue
        k += 1
        block = []
        while k < len(lines) and (not lines[k].strip() or lines[k].startswith("   ")):
            block.append((k + 1, lines[k][3:]))
            k += 1
        while block and not block[-1][1].strip():
            block.pop()
        current = None
        for number, line in block:
            if line.startswith("$ "):
                current = Command(number, line[2:], "")
                commands.append(current)
            elif current is not None and not current.want and unfinished(current.text):
                current.text += "\n" + line
            elif current is not None:
                current.want += line + "\n"
    return commands


def shell_environment():
    """The environment a reader's shell has: the installed ``liborvek`` first on the path, and
    the output unbuffered, so that messages on stderr fall among the lines of stdout as they
    do on a terminal."""
    path = f"{Path(sys.executable).parent}{os.pathsep}{os.environ.get('PATH', '')}"
    return {**os.environ, "PATH": path, "PYTHONUNBUFFERED": "1", "COLUMNS": "100"}


def run_command(command, cwd):
    """What a shell command prints, stdout and stderr as one stream."""
    run = subprocess.run(["bash", "-o", "pipefail", "-c", command], cwd=cwd,
                         env=shell_environment(), stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, check=False)
    return run.stdout


def workspace(folder):
    """A folder laid out as the repository's root for the examples: the shipped data."""
    shutil.copytree(ROOT / "examples", Path(folder) / "examples")
    return Path(folder)


def run_doctest(text, name, globs, cwd):
    """Runs the ``>>>`` examples of ``text`` in ``cwd``: the number of failures, and doctest's
    report of them."""
    test = doctest.DocTestParser().get_doctest(text, globs, name, name, 0)
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    report = []
    with contextlib.chdir(cwd):
        runner.run(test, out=report.append, clear_globs=False)
    return runner.failures, "".join(report)
