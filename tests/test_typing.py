"""The installed type stub: present where editors and type checkers look, complete, and used by
mypy to accept well-typed calls of every function and to reject wrongly typed ones."""

import ast
import re
import subprocess
import sys
from pathlib import Path

import pytest

import _liborvek as lo
from api_reference import SIGNATURES

TYPING = Path(__file__).parent / "typecheck"


def _installed_stubs():
    module_dir = Path(lo.__file__).parent
    return module_dir / "_liborvek.pyi", module_dir / "_liborvek-stubs" / "__init__.pyi"


def test_stub_is_installed_beside_the_module_and_as_a_stub_package():
    beside, package = _installed_stubs()
    assert beside.is_file() and package.is_file()
    assert beside.read_text() == package.read_text()


def test_stub_declares_every_function_with_its_parameters_and_defaults():
    tree = ast.parse(_installed_stubs()[0].read_text())
    declared = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    assert list(declared) == [name for name in SIGNATURES if hasattr(lo, name)]
    for name, node in declared.items():
        shown = SIGNATURES[name][0]
        names = [a.arg for a in node.args.args]
        assert names == re.findall(r"(?:^|, )(\w+):", shown)
        defaults = [ast.literal_eval(d) for d in node.args.defaults]
        assert defaults == [ast.literal_eval(v) for v in re.findall(r" = ([^,]+)", shown)]
        assert ast.get_docstring(node) == getattr(lo, name).__doc__.split("\n\n", 1)[1]


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """mypy's findings on the usage files, run against the installed module (never the source
    tree: the working directory holds nothing importable)."""
    pytest.importorskip("mypy")
    work = tmp_path_factory.mktemp("mypy")
    files = [str(TYPING / "usage.py"), str(TYPING / "wrong.py")]
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--hide-error-context",
         "--cache-dir", str(work / "cache"), *files],
        cwd=work, capture_output=True, text=True, check=False)
    assert run.stderr == ""
    findings = {}
    for line in run.stdout.splitlines():
        found = re.match(r"(.*?):(\d+): error: .*\[([\w-]+)\]$", line)
        assert found, line
        findings.setdefault(Path(found[1]).name, []).append((int(found[2]), found[3]))
    return findings, run.stdout


def test_mypy_accepts_typed_calls_of_every_function(mypy_report):
    findings, output = mypy_report
    assert "usage.py" not in findings, output
    called = set(re.findall(r"\blo\.(\w+)\(", (TYPING / "usage.py").read_text()))
    assert called == set(SIGNATURES)


def test_mypy_rejects_wrongly_typed_arguments(mypy_report):
    findings, output = mypy_report
    expected = [
        (number, code)
        for number, text in enumerate((TYPING / "wrong.py").read_text().splitlines(), start=1)
        for code in re.findall(r"# E: ([\w-]+)", text)
    ]
    assert findings.get("wrong.py") == expected, output


def test_the_package_and_its_typed_use_pass_mypy_strict(tmp_path):
    """The installed liborvek package (py.typed) and a typed use of it: no finding at all."""
    pytest.importorskip("mypy")
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir",
         str(tmp_path / "cache"), "-p", "liborvek", "-m", "package_usage"],
        cwd=TYPING, capture_output=True, text=True, check=False)
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")
