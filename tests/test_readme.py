"""The README's examples run as they are written, so the documentation cannot drift."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pandas as pd
import pytest

from api_reference import SIGNATURES

README = (Path(__file__).resolve().parents[1] / "README.md").read_text()
EXAMPLES = re.findall(r"^```python\n(.*?)^```$", README, flags=re.S | re.M)


@pytest.mark.parametrize("code", EXAMPLES, ids=[f"example{k}" for k in range(len(EXAMPLES))])
def test_example_runs(code, tmp_path, monkeypatch):
    # Each example stands alone, as a reader copies it: a fresh namespace, an empty folder.
    monkeypatch.chdir(tmp_path)
    # Run as a script is run: blocks guarded by `if __name__ == "__main__":` run too.
    exec(compile(code, "README.md", "exec"), {"__name__": "__main__"})


def test_examples_call_every_function():
    called = set(re.findall(r"\blo\.(\w+)\(", "".join(EXAMPLES)))
    assert called == set(SIGNATURES)


def test_quick_start_is_two_commands():
    section = README.split("## Quick start", 1)[1].split("\n## ", 1)[0]
    block = re.search(r"```sh\n(.*?)```", section, flags=re.S)[1]
    assert [line.split("#")[0].strip() for line in block.splitlines()] == [
        "bash scripts/example.sh", "bash scripts/test.sh"]


def test_the_command_line_study_runs_as_written(tmp_path):
    """The README's study from a CSV file to report.html: its shell commands run as they are
    written, in a fresh folder holding the shipped data, with the installed liborvek."""
    root = Path(__file__).resolve().parents[1]
    section = README.split("### The command line", 1)[1].split("\n## ", 1)[0]
    blocks = [block for block in re.findall(r"^```sh\n(.*?)^```$", section, flags=re.S | re.M)
              if "liborvek compare" in block]
    assert len(blocks) == 1
    (tmp_path / "examples" / "data").mkdir(parents=True)
    shutil.copy(root / "examples" / "data" / "team_discussion.csv", tmp_path / "examples" / "data")
    path = f"{Path(sys.executable).parent}{os.pathsep}{os.environ.get('PATH', '')}"
    run = subprocess.run(["bash", "-euo", "pipefail", "-c", blocks[0]], cwd=tmp_path,
                         env={**os.environ, "PATH": path}, capture_output=True, text=True,
                         check=False)
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "networks" / "report.html").is_file()
    assert (tmp_path / "comparison" / "report.html").is_file()
    # What the text says of the result.
    tests = pd.read_csv(tmp_path / "comparison" / "tests.csv", index_col=0)
    assert tests.loc["dim1", "p_permutation"] == 4 / 6 and tests.loc["dim1", "p"] < 0.001
    assert tests.loc["dim1", "permutations"] == 6
    # The screenshot the section links is in the repository.
    assert "](docs/report-compare.png)" in section
    assert (root / "docs" / "report-compare.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
