"""The shape of the package, held against the code: no import cycle (type-only imports
included), no module over 800 lines, ARCHITECTURE.md's diagram, layer imports and module table
as the code has them, a network job that loads no plotting, statistics, graph or HTML library,
and every refusal an InputError."""

import ast
import importlib.util
import subprocess
import sys
import textwrap
from pathlib import Path

import grimp
import pytest

ROOT = Path(__file__).resolve().parents[1]
PACKAGE = ROOT / "python" / "liborvek"
MODULES = sorted(PACKAGE.rglob("*.py"))

_spec = importlib.util.spec_from_file_location("architecture", ROOT / "scripts" / "architecture.py")
architecture = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(architecture)


def _cycles(graph: grimp.ImportGraph) -> list[list[str]]:
    """The strongly connected components of more than one module (Tarjan's algorithm)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    found: list[list[str]] = []

    def visit(module: str) -> None:
        index[module] = low[module] = len(index)
        stack.append(module)
        for other in sorted(graph.find_modules_directly_imported_by(module)):
            if other not in index:
                visit(other)
                low[module] = min(low[module], low[other])
            elif other in stack:
                low[module] = min(low[module], index[other])
        if low[module] == index[module]:
            component = []
            while True:
                other = stack.pop()
                component.append(other)
                if other == module:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for module in sorted(graph.modules):
        if module not in index:
            visit(module)
    return found


def test_no_import_cycle_type_only_imports_included():
    graph = grimp.build_graph("liborvek", include_external_packages=False,
                              exclude_type_checking_imports=False)
    assert len(graph.modules) > 40
    assert _cycles(graph) == []
    # The check sees a cycle where there is one.
    graph.add_import(importer="liborvek._base.keys", imported="liborvek.compute.plan")
    assert any("liborvek._base.keys" in cycle for cycle in _cycles(graph))


@pytest.mark.parametrize("path", MODULES, ids=lambda p: str(p.relative_to(PACKAGE)))
def test_no_module_over_800_lines(path):
    assert len(path.read_text().splitlines()) <= 800


def test_architecture_lists_the_package_as_the_code_has_it():
    page = architecture.PAGE.read_text()
    assert architecture.page_with_modules(page) == page, \
        "ARCHITECTURE.md differs from the code: run python scripts/architecture.py"
    listed = {line.split("`")[1] for line in page.split(architecture.BEGIN)[1].splitlines()
              if line.startswith("| `liborvek")}
    assert listed == set(architecture.modules()) and len(listed) == len(MODULES)
    # Each layer imports only layers below it, as the contract in pyproject.toml has them.
    layers = architecture.LAYERS
    for source, targets in architecture.layer_imports().items():
        if source in layers:
            assert all(layers.index(t) > layers.index(source) for t in targets if t in layers)


# What a job on one machine runs, in a fresh interpreter, and what it must not load.
JOB = textwrap.dedent("""
    import sys
    import pandas as pd
    import liborvek as lv

    data = pd.DataFrame({"g": [1, 1, 2, 2], "s": ["a", "b", "a", "b"], "t": [0.0, 1.0, 0.0, 2.0],
                         "A": [1, 0, 1, 1], "B": [0, 1, 1, 0]})
    for window in (lv.TimeWindow("t", 3.0), lv.Stanza(2), lv.Decay(lv.HalfLife(2.0))):
        nets = lv.unit_networks(data, codes=["A", "B"], units="s", conversations="g",
                                window=window, weight="product")
        nets.line_connections, nets.tables(), repr(nets)
    print(" ".join(sorted(sys.modules)))
""")


def test_import_and_a_network_job_load_no_plotting_statistics_graphs_or_html():
    loaded = subprocess.run([sys.executable, "-c", JOB], capture_output=True, text=True,
                            check=True).stdout.split()
    assert "liborvek.compute.job" in loaded
    heavy = [m for m in loaded if m.split(".")[0] in ("matplotlib", "scipy", "networkx",
                                                      "markupsafe", "jinja2")]
    assert heavy == []


# Raise statements of built-in types that remain: guards that only a fault of the library can
# reach (a caller inside the package handing in what it checked already). Every other raise of
# a refusal is an InputError.
GUARDS = {
    ("_base/keys.py", "number_values", "TypeError"),
    ("_base/keys.py", "datetime_ticks", "TypeError"),
    ("_base/html.py", "download", "ValueError"),
    ("_base/html.py", "png_bytes", "TypeError"),
    ("_base/html.py", "png_bytes", "ValueError"),
    ("report/networks.py", "networks_report", "ValueError"),
}
BUILT_IN = {"ValueError", "TypeError", "KeyError", "IndexError", "LookupError"}


def _raises(path: Path):
    """(the innermost function, the type) of each raise of a built-in error type."""
    def visit(node: ast.AST, function: str):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef)):
                yield from visit(child, child.name)
                continue
            if isinstance(child, ast.Raise) and isinstance(child.exc, ast.Call) \
                    and isinstance(child.exc.func, ast.Name) and child.exc.func.id in BUILT_IN:
                yield function, child.exc.func.id
            yield from visit(child, function)

    yield from visit(ast.parse(path.read_text()), "<module>")


def test_every_refusal_is_an_input_error():
    found = {(path.relative_to(PACKAGE).as_posix(), function, error)
             for path in MODULES for function, error in _raises(path)}
    assert found <= GUARDS, sorted(found - GUARDS)
