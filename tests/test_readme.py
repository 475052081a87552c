"""The README's examples run as they are written, so the documentation cannot drift."""

import re
from pathlib import Path

import pytest

from api_reference import SIGNATURES

README = (Path(__file__).resolve().parents[1] / "README.md").read_text()
EXAMPLES = re.findall(r"^```python\n(.*?)^```$", README, flags=re.S | re.M)


@pytest.mark.parametrize("code", EXAMPLES, ids=[f"example{k}" for k in range(len(EXAMPLES))])
def test_example_runs(code, tmp_path, monkeypatch):
    # Each example stands alone, as a reader copies it: a fresh namespace, an empty folder.
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "README.md", "exec"), {"__name__": "__readme__"})


def test_examples_call_every_function():
    called = set(re.findall(r"\blo\.(\w+)\(", "".join(EXAMPLES)))
    assert called == set(SIGNATURES)


def test_quick_start_is_two_commands():
    section = README.split("## Quick start", 1)[1].split("\n## ", 1)[0]
    block = re.search(r"```sh\n(.*?)```", section, flags=re.S)[1]
    assert [line.split("#")[0].strip() for line in block.splitlines()] == [
        "bash scripts/example.sh", "bash scripts/test.sh"]
