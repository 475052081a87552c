"""An image scraper for the gallery: the package draws its pictures on matplotlib Figures of
its own, not through pyplot, so the gallery's matplotlib scraper (which asks pyplot for its
figures) would not see them. This one takes every Figure that a block of an example left in
the example's namespace and that no scraper has saved yet (shown before the block's pyplot
figures)."""

import weakref

from matplotlib.figure import Figure
from sphinx_gallery.scrapers import figure_rst

_saved = weakref.WeakSet()


def scrape(block, block_vars, gallery_conf):
    figures = []
    for value in list(block_vars["example_globals"].values()):
        if not isinstance(value, Figure) or value in _saved:
            continue
        # pyplot's own figures are the matplotlib scraper's, which runs after this one and
        # closes them: they are marked here, while pyplot still holds them, and never saved.
        if value.canvas.manager is None:
            figures.append(value)
        _saved.add(value)
    paths = []
    for figure in figures:
        path = next(block_vars["image_path_iterator"])
        figure.savefig(path)
        paths.append(path)
    return figure_rst(paths, gallery_conf["src_dir"])
