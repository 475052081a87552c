"""Writes the package's part of ARCHITECTURE.md from the source tree: the layers and what each
imports (a diagram and a table), and every module with the first sentence of its doc string.

    python scripts/architecture.py           # rewrites the part between the markers
    python scripts/architecture.py --check   # exit status 1 when the file differs

Read from the code, so that the page cannot fall behind it: every import statement counts,
those inside functions and under ``if TYPE_CHECKING:`` too (tests/test_structure.py runs the
check). What each layer is for, and why a module sits where it does, stays written by hand
above the markers.
"""

from __future__ import annotations

import argparse
import ast
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PACKAGE = ROOT / "python" / "liborvek"
PAGE = ROOT / "ARCHITECTURE.md"
BEGIN = "<!-- package modules: written by scripts/architecture.py from the code; do not edit -->"
END = "<!-- end of the package modules -->"
# The layers, top first (as the import contract in pyproject.toml has them), then the modules
# beside them: the package's own front and the two native modules.
LAYERS = ["app", "cli", "report", "compute", "results", "analysis", "_base"]
NATIVE = {"liborvek._engine": "_engine", "_liborvek": "_liborvek"}


def module_name(path: Path) -> str:
    parts = list(path.relative_to(PACKAGE.parent).with_suffix("").parts)
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def modules() -> dict[str, Path]:
    """Every module of the package by name, in name order."""
    return {module_name(p): p for p in sorted(PACKAGE.rglob("*.py"))}


def layer(module: str) -> str:
    if module in NATIVE:
        return NATIVE[module]
    parts = module.split(".")
    return parts[1] if len(parts) > 1 and parts[1] in LAYERS else "liborvek"


def imported(path: Path) -> set[str]:
    """The package's and the native modules a module imports, anywhere in it."""
    found = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
            names = [node.module, *(f"{node.module}.{a.name}" for a in node.names)]
        elif isinstance(node, ast.Import):
            names = [a.name for a in node.names]
        else:
            continue
        found.update(n for n in names if n.split(".")[0] in ("liborvek", "_liborvek"))
    return found


def layer_imports() -> dict[str, set[str]]:
    """Per layer, the other layers (and native modules) its modules import."""
    known = set(modules()) | set(NATIVE)
    result: dict[str, set[str]] = {}
    for name, path in modules().items():
        own = layer(name)
        targets = {layer(t) for t in imported(path) if t in known}
        result.setdefault(own, set()).update(targets - {own})
    return result


def summary(path: Path) -> str:
    """The first sentence of a module's doc string, on one line."""
    doc = ast.get_docstring(ast.parse(path.read_text())) or ""
    text = " ".join(doc.split("\n\n")[0].split())
    match = re.match(r"(.+?[^.]\.)(\s|$)", text)  # (not at "e.g." or "...")
    first = (match.group(1) if match else text).rstrip(":")
    return first.replace("|", "\\|") or "(a package of the modules below)"


# The names of the diagram's boxes (mermaid wants plain words).
_BOXES = {"_base": "base", "_engine": "engine", "_liborvek": "binding", "liborvek": "package"}


def _box(name: str) -> str:
    return f"{_BOXES.get(name, name)}[\"{name}\"]"


def _order(name: str) -> tuple[int, str]:
    ranks = {name: k for k, name in enumerate(["liborvek", *LAYERS, "_engine", "_liborvek"])}
    return ranks.get(name, len(ranks)), name


def render() -> str:
    imports = layer_imports()
    layers = sorted(imports, key=_order)
    lines = [BEGIN, "", "```mermaid", "flowchart TD"]
    for source in layers:
        for target in sorted(imports[source], key=_order):
            lines.append(f"  {_box(source)} --> {_box(target)}")
    lines += ["```", "", "| layer | imports (every import statement, type-only ones too) |",
              "|---|---|"]
    for source in layers:
        targets = ", ".join(f"`{t}`" for t in sorted(imports[source], key=_order)) or "nothing"
        lines.append(f"| `{source}` | {targets} |")
    lines += ["", "| module | what it holds |", "|---|---|"]
    for name, path in modules().items():
        lines.append(f"| `{name}` | {summary(path)} |")
    lines += ["", END]
    return "\n".join(lines)


def page_with_modules(page: str) -> str:
    """The page with its part between the markers written again (added at its end if absent)."""
    if BEGIN in page and END in page:
        head, rest = page.split(BEGIN, 1)
        tail = rest.split(END, 1)[1]
        return head + render() + tail
    return page.rstrip("\n") + "\n\n" + render() + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true",
                        help="only check; exit status 1 when ARCHITECTURE.md differs")
    args = parser.parse_args()
    page = PAGE.read_text()
    written = page_with_modules(page)
    if args.check:
        if written != page:
            print("ARCHITECTURE.md does not list the package as the code has it: run "
                  "python scripts/architecture.py", file=sys.stderr)
            return 1
        return 0
    PAGE.write_text(written)
    return 0


if __name__ == "__main__":
    sys.exit(main())
