"""The installed distribution as users get it: what it holds, and what its compiled modules need.

Every compiled module must load nothing but the C and C++ runtime. A library on the link line
that no code uses (a BLAS, say) is dropped by linkers that default to --as-needed and kept by
every other; the build links with --no-as-needed, so whatever a user's machine would have to
provide shows up here as a needed entry.
"""

import importlib.machinery
import importlib.metadata
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _liborvek

needs_readelf = pytest.mark.skipif(
    not sys.platform.startswith("linux") or shutil.which("readelf") is None,
    reason="reads ELF modules (Linux) with readelf (binutils)")

# The C and C++ runtime that every Linux system running CPython has. Before glibc 2.34,
# libpthread, libdl and librt were separate parts of the C library.
RUNTIME = re.compile(r"libstdc\+\+\.so\.6|libgcc_s\.so\.1|libc\.so\.6|libm\.so\.6|"
                     r"libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|ld-linux[\w.-]*\.so\.[0-9]+")
# The sanitizer build (scripts/sanitize.sh) runs with its runtimes preloaded and links them.
SANITIZERS = re.compile(r"lib(asan|ubsan)\.so\.[0-9]+")


def distribution_file(*parts):
    """The installed file whose path ends with `parts`, or None."""
    found = [f for f in importlib.metadata.distribution("liborvek").files or []
             if f.parts[-len(parts):] == parts]
    return Path(found[0].locate()) if found else None


def compiled_modules():
    """The extension module files the installed distribution holds, found by their suffix."""
    files = importlib.metadata.distribution("liborvek").files or []
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    return sorted(Path(f.locate()).resolve() for f in files if f.name.endswith(suffixes))


def needed(path):
    """The libraries an ELF file names in its dynamic section (DT_NEEDED), in order."""
    listing = subprocess.run(["readelf", "--dynamic", "--wide", str(path)], check=True,
                             capture_output=True, text=True, env={**os.environ, "LC_ALL": "C"})
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", listing.stdout)


def test_distribution_declares_and_carries_the_licence_and_the_typing_marker():
    metadata = importlib.metadata.metadata("liborvek")
    assert metadata["License-Expression"] == "MIT"
    assert metadata.get_all("License-File") == ["LICENSE"]
    licence = distribution_file("licenses", "LICENSE")
    assert licence is not None and licence.read_text().startswith("MIT License")
    assert distribution_file("liborvek", "py.typed") is not None


def test_the_imported_module_is_one_of_the_installed_files():
    assert Path(_liborvek.__file__).resolve() in compiled_modules()


@needs_readelf
def test_compiled_modules_need_only_the_c_and_cxx_runtime():
    allowed = [RUNTIME]
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        allowed.append(SANITIZERS)
    extra = {}
    for module in compiled_modules():
        libraries = needed(module)
        assert "libc.so.6" in libraries, f"{module.name}: no needed entries read: {libraries}"
        unexpected = [lib for lib in libraries if not any(p.fullmatch(lib) for p in allowed)]
        if unexpected:
            extra[module.name] = unexpected
    assert extra == {}
