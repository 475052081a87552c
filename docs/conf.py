"""Sphinx configuration of liborvek's documentation (built by scripts/docs.sh)."""

import sys
from pathlib import Path

import liborvek

sys.path.insert(0, str(Path(__file__).parent / "_ext"))

project = "liborvek"
author = "liborvek's developers"
copyright = "liborvek's developers"
version = release = liborvek.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "native_docs",
]
exclude_patterns = ["_build", "gallery/README.rst"]
templates_path = ["_templates"]
# Every reference must resolve: a name that moved or was misspelt fails the build.
nitpicky = True
nitpick_ignore_regex = [
    # Types named in signatures and numpydoc's type fields that no page of this site documents.
    (r"py:.*", r"(pd|pandas|np|numpy|nx|networkx|dask|matplotlib|concurrent)\..*"),
    (r"py:.*", r"(Figure|Axes|Path|Hashable|Sequence|Mapping|Literal|Any|Callable)"),
]

autosummary_generate = True
autodoc_typehints = "none"  # the numpydoc sections give the types, in words
autodoc_member_order = "bysource"

numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False
numpydoc_validation_checks = {"all", "GL01", "SA01", "ES01"}
# _liborvek's doc strings are fixed with the module and shown as they are (api/native.rst).
numpydoc_validation_exclude = {r"^_liborvek\."}

sphinx_gallery_conf = {
    "examples_dirs": "gallery",
    "gallery_dirs": "auto_gallery",
    "filename_pattern": r"/plot_",
    "write_computation_times": False,
    "download_all_examples": False,
    "within_subsection_order": "FileNameSortKey",
    "matplotlib_animations": False,
    "image_scrapers": ("gallery_figures.scrape", "matplotlib"),
    "reset_modules": ("matplotlib",),
}

html_theme = "pydata_sphinx_theme"
html_title = f"liborvek {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": [],
}
html_show_sourcelink = False
html_static_path = []


# Methods that are plumbing between the package's own modules: public in Python, but not part
# of what a user calls (Networks.write_into takes the writer's internal Output; a window's
# describe is what settings.json records).
INTERNAL_MEMBERS = {"write_into", "describe"}


def skip_internal(app, what, name, obj, skip, options):
    return True if name in INTERNAL_MEMBERS else None


def setup(app):
    app.connect("autodoc-skip-member", skip_internal)
