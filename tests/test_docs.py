"""The documentation's examples run as they are shown, with the output they show, so that no
page can drift from the code: every page's Python sessions and shell sessions, and the examples
of the package's doc strings. The pages of the building blocks call every ``_liborvek``
function between them, and the API reference has a page for every public name."""

import doctest
import functools
import inspect
import re

import matplotlib.pyplot as plt
import pytest

import liborvek
from api_reference import SIGNATURES
from docs_examples import (DOCS, console_commands, matches, pages, run_command, run_doctest,
                           workspace)

PAGES = pages()


@pytest.fixture(autouse=True)
def _close_figures():
    # The pages draw pictures; pyplot keeps every figure it opened until it is closed.
    yield
    plt.close("all")


@pytest.mark.parametrize("page", PAGES)
def test_page_runs_as_shown(page, tmp_path):
    # Each page stands alone, as a reader follows it: a fresh namespace, and a folder laid out
    # as the repository's root, where the shell sessions run too, after the Python ones.
    text = (DOCS / page).read_text()
    folder = workspace(tmp_path)
    failures, report = run_doctest(text, page, {"__name__": "__main__"}, folder)
    assert failures == 0, report
    for command in console_commands(text):
        got = run_command(command.text, folder)
        assert matches(command.want, got), (
            f"{page}, line {command.line}: $ {command.text}\n"
            f"shown:\n{command.want}\nprinted:\n{got}")


def test_every_page_shows_an_example_or_is_prose():
    # A page whose examples the parser cannot find would pass without running anything: each
    # page holding code must yield its examples.
    for page in PAGES:
        text = (DOCS / page).read_text()
        examples = doctest.DocTestParser().get_examples(text)
        if ">>>" in text:
            assert examples, page
        if "code-block:: console" in text:
            assert console_commands(text), page


def test_the_building_blocks_pages_call_every_function():
    parser = doctest.DocTestParser()
    sources = "".join(example.source
                      for page in PAGES if page.startswith("native/")
                      for example in parser.get_examples((DOCS / page).read_text()))
    assert set(re.findall(r"\blo\.(\w+)\(", sources)) == set(SIGNATURES)


def test_the_reference_has_a_page_for_every_public_name():
    index = (DOCS / "api" / "index.rst").read_text()
    tables = re.findall(r"^\.\. autosummary::\n(?:   :.*\n)*\n((?:   \w+\n)+)", index, flags=re.M)
    listed = [name.strip() for table in tables for name in table.splitlines()]
    assert sorted(listed) == sorted(liborvek.__all__)


def public_doc_strings():
    """Each public name, and each public method or property of the public classes, with its
    doc string: the examples a reader of the reference sees."""
    for name in liborvek.__all__:
        value = getattr(liborvek, name)
        yield f"liborvek.{name}", value
        if inspect.isclass(value):
            for member, attribute in vars(value).items():
                if not member.startswith("_") and (callable(attribute) or isinstance(
                        attribute, (property, functools.cached_property))):
                    yield f"liborvek.{name}.{member}", attribute


DOC_STRINGS = [(name, inspect.getdoc(value) or "") for name, value in public_doc_strings()]


@pytest.mark.parametrize("name, doc", DOC_STRINGS, ids=[name for name, _ in DOC_STRINGS])
def test_doc_string_examples_run_as_shown(name, doc, tmp_path):
    failures, report = run_doctest(doc, name, {"__name__": "__main__"}, workspace(tmp_path))
    assert failures == 0, report
