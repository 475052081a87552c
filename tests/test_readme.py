"""The README's examples run as they are written and print what it shows, so it cannot drift.
The building blocks' examples are on the documentation's pages (test_docs.py)."""

import contextlib
import io
import re
from pathlib import Path

import pytest

from docs_examples import matches, run_command, workspace

ROOT = Path(__file__).resolve().parents[1]
README = (ROOT / "README.md").read_text()
# Every fenced block in order: its language and its text.
BLOCKS = re.findall(r"^```(\w*)\n(.*?)^```$", README, flags=re.S | re.M)


def shown(language):
    """The README's blocks of a language, each with the ``text`` block right after it: the
    output it shows."""
    return [(code, BLOCKS[k + 1][1]) for k, (lang, code) in enumerate(BLOCKS)
            if lang == language and k + 1 < len(BLOCKS) and BLOCKS[k + 1][0] == "text"]


def section(title):
    return README.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]


def test_quick_start_is_two_commands():
    block = re.search(r"```sh\n(.*?)```", section("Quick start"), flags=re.S)[1]
    assert [line.split("#")[0].strip() for line in block.splitlines()] == [
        "bash scripts/example.sh", "bash scripts/test.sh"]


@pytest.mark.parametrize("code, output", shown("python"))
def test_python_study_prints_what_it_shows(code, output, tmp_path):
    # As a reader runs it from the repository's root: a fresh namespace, the shipped data.
    printed = io.StringIO()
    with contextlib.chdir(workspace(tmp_path)), contextlib.redirect_stdout(printed):
        exec(compile(code, "README.md", "exec"), {"__name__": "__main__"})
    assert matches(output, printed.getvalue()), printed.getvalue()


def test_command_line_study_prints_what_it_shows_and_writes_its_reports(tmp_path):
    [(commands, output)] = [(code, out) for code, out in shown("sh")
                            if "liborvek compare" in code]
    folder = workspace(tmp_path)
    printed = run_command("set -eu\n" + commands, folder)
    assert matches(output, printed), printed
    assert (folder / "networks" / "report.html").is_file()
    assert (folder / "comparison" / "report.html").is_file()


def test_every_link_to_a_file_of_the_repository_leads_to_one():
    targets = re.findall(r"\]\(([^)#:]+)(?:#[^)]*)?\)", README)
    assert "docs/study.png" in targets
    missing = [target for target in targets if not (ROOT / target).is_file()]
    assert missing == []
    assert (ROOT / "docs" / "study.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
