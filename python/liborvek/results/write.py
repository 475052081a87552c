"""Writing results: one writer for every way a job writes (``to_csv``, ``to_parquet``, ``out=``,
the workers of a cluster, the command line).

A job's files are written into a new folder beside the target and swapped in only when every
one of them, ``settings.json`` last, is written: a job that fails, or is stopped, leaves what
was there before as it was. The checks of the target run when the ``Output`` is made, before
the job computes anything:

* a folder that holds the input of the job, or lies inside an input folder, is refused
  (writing there would replace the input, or change what a later read of it finds);
* a folder holding an earlier job of the same kind (its ``settings.json`` says so: unit
  networks, or a comparison) and nothing else is replaced whole, so that no table of the
  earlier job is left beside the new settings;
* a folder holding an earlier job of the other kind is refused, ``overwrite`` or not: the new
  settings.json would replace the one that describes its tables;
* a folder holding anything else (a user's files, or an earlier job with other files beside
  it) is refused unless ``overwrite`` is given: the new job's files then replace the ones of
  the same name, and the earlier job's own files, and nothing else is touched.
"""

from __future__ import annotations

import json
import os
import shutil
import uuid
from collections.abc import Iterable, Mapping
from pathlib import Path
from types import TracebackType
from typing import Any

import pandas as pd

from liborvek._base.errors import InputError, Term
from liborvek._base.schema import ALL_TABLES, FORMS, ROW, SETTINGS

# The names a job of this library writes into its folder, besides the tables: what makes a
# folder "ours" to replace.
PICTURES = "plots"
REPORT = "report.html"
# Tables of the analysis (the compare command) and its pictures.
ANALYSIS_TABLES = ("points", "loadings", "tests", "means")
ANALYSIS_PICTURES = ("points.png", "comparison.png")
# ... and of the space it writes besides: the codes' nodes and their fit, every pair compared,
# the cumulative networks' points (with --over), their pictures, and the groups' networks at
# the nodes as GraphML, in a folder of their own.
SPACE_TABLES = ("nodes", "fit", "pairs", "cumulative_points")
SPACE_PICTURES = ("space.png", "trajectories.png")
GRAPHS = "graphml"


# The kinds of job, each with its own folder: unit networks (unit_networks, to_csv, to_parquet,
# the networks command) and a comparison (the compare command, whose settings say so).
NETWORKS = "networks"
COMPARISON = "comparison"
_KIND_NAMES = {NETWORKS: "unit networks", COMPARISON: "a comparison"}


def own_names(kind: str) -> set[str]:
    """Every file or folder name that a job of ``kind`` writes at the top of its folder."""
    if kind == COMPARISON:
        tables = [*ANALYSIS_TABLES, *SPACE_TABLES]
        extra = {*ANALYSIS_PICTURES, *SPACE_PICTURES, GRAPHS}
    else:
        tables, extra = [t.name for t in ALL_TABLES], {PICTURES}
    return {f"{name}.{form}" for name in tables for form in FORMS} | {SETTINGS, REPORT, *extra}


def job_kind(folder: Path) -> str | None:
    """The kind of the finished job of this library that ``folder`` holds (its settings.json
    says so), or None."""
    try:
        settings = json.loads((folder / SETTINGS).read_text())
    except (OSError, ValueError):
        return None
    if not isinstance(settings, dict) or "liborvek" not in settings:
        return None
    return COMPARISON if settings.get("command") == "compare" else NETWORKS


class Output:
    """The folder a job writes, written whole or not at all.

    Made before the job computes (the checks of the folder run here); used as a context
    manager around the writing: ``staging`` is the new folder that receives the files, and
    ``commit`` writes ``settings.json`` and swaps it in. Leaving the context without a commit
    (an error, a KeyboardInterrupt) removes the new folder and leaves the target as it was.
    """

    def __init__(self, folder: str | os.PathLike[str], *, overwrite: bool = False,
                 inputs: Iterable[str | os.PathLike[str]] = (), what: str = "output folder",
                 kind: str = NETWORKS) -> None:
        self.target = Path(folder)
        self.given = os.fspath(folder)  # as the caller wrote it, for messages
        self.what = what
        self.overwrite = overwrite
        self.kind = kind
        self._check(inputs)
        self.staging = self.target.parent / f".{self.target.name}.writing-{uuid.uuid4().hex[:12]}"
        self.committed = False
        # How to read back each table written so far (settings.json keeps it).
        self.schemas: dict[str, Any] = {}

    def _check(self, inputs: Iterable[str | os.PathLike[str]]) -> None:
        target, what, given = self.target, self.what, self.given
        if not target.name or target.resolve() == Path(target.resolve().anchor):
            raise InputError(f"{what} {given!r} cannot be used: give a folder to write into")
        resolved = target.resolve()
        for source in inputs:
            path = Path(source).resolve()
            if path == resolved or resolved in path.parents:
                raise InputError(
                    f"{what} {given!r} holds the input {os.fspath(source)!r}, which writing "
                    f"there would replace; choose another {what}")
            if path in resolved.parents:
                raise InputError(
                    f"{what} {given!r} is inside the input folder {os.fspath(source)!r}: the "
                    f"results would become part of it, and a later read of it would take them "
                    f"for input; choose a {what} outside it")
        if target.exists() and not target.is_dir():
            raise InputError(f"{what} {given!r} is a file, not a folder")
        # The new folder is made beside the target: its nearest existing parent must be a
        # folder this process may write in, or the job would fail only after computing.
        parent = next(p for p in resolved.parents if p.exists())
        if not parent.is_dir():
            raise InputError(f"{what} {given!r} cannot be made: {str(parent)!r} is a file")
        if not os.access(parent, os.W_OK | os.X_OK):
            raise InputError(f"{what} {given!r} cannot be written: no permission to "
                             f"write in {str(parent)!r}")
        if not target.is_dir():
            return
        entries = sorted(entry.name for entry in target.iterdir())
        found = job_kind(target)
        if found is not None and found != self.kind:
            raise InputError(
                f"{what} {given!r} holds the results of {_KIND_NAMES[found]}, which "
                f"writing {_KIND_NAMES[self.kind]} there would break (its settings.json would "
                f"be replaced); choose another {what}")
        # Names a job writes are ours only beside the settings.json of a job: a user's own
        # "connections.csv" is the user's.
        own = found is not None
        foreign = [name for name in entries if not own or name not in own_names(self.kind)]
        if foreign and not self.overwrite:
            shown = ", ".join(map(repr, foreign[:5])) + (", ..." if len(foreign) > 5 else "")
            ours = "an earlier job and other files" if own else "files"
            raise InputError(
                f"{what} {given!r} holds {ours} ({shown}) that are not results of "
                "liborvek; choose a new or empty folder, or allow overwriting (",
                Term("overwrite=True"), ") to replace only the files a job writes")

    def __enter__(self) -> Output:
        self.target.parent.mkdir(parents=True, exist_ok=True)
        self.staging.mkdir()
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        if not self.committed:
            shutil.rmtree(self.staging, ignore_errors=True)

    def path(self, name: str) -> Path:
        """Where a file of the job goes while it is written."""
        return self.staging / name

    def table(self, name: str, frame: pd.DataFrame, form: str) -> Path:
        """Writes one table as ``<name>.<form>`` into the new folder."""
        path = self.path(f"{name}.{form}")
        write_table(frame, path, form)
        self.schemas.update(schema({name: frame}))
        return path

    def commit(self, settings: Mapping[str, Any]) -> Path:
        """Writes settings.json, the sign of a finished job (the settings, and how to read back
        each table written), then moves the new files into the target. Returns the target.

        The earlier job's files (or, when merging, the files of the names the job writes) move
        aside first, settings.json before the rest, then the new files move in, settings.json
        last: a folder is never seen with a settings.json that does not describe its tables.
        Every step is a rename within one file system; if one fails, what moved goes back.
        """
        written = {**settings, TABLE_SCHEMAS: self.schemas} if self.schemas else dict(settings)
        (self.staging / SETTINGS).write_text(json.dumps(written, indent=2, default=str) + "\n")
        target = self.target
        if not target.exists():
            os.rename(self.staging, target)
            self.committed = True
            return target
        aside = target.parent / f".{target.name}.replaced-{uuid.uuid4().hex[:12]}"
        aside.mkdir()
        new = sorted((e.name for e in self.staging.iterdir()), key=_settings_first, reverse=True)
        # An earlier job's files all go; in a folder of other files, only those the new job
        # writes again.
        replaced = own_names(self.kind) if job_kind(target) == self.kind else set(new)
        old = sorted((n for n in replaced if (target / n).exists()), key=_settings_first)
        moved_old: list[str] = []
        moved_new: list[str] = []
        try:
            for name in old:
                os.rename(target / name, aside / name)
                moved_old.append(name)
            for name in new:
                os.rename(self.staging / name, target / name)
                moved_new.append(name)
        except BaseException:
            for name in reversed(moved_new):
                os.rename(target / name, self.staging / name)
            for name in reversed(moved_old):
                os.rename(aside / name, target / name)
            shutil.rmtree(aside, ignore_errors=True)
            raise
        self.committed = True
        shutil.rmtree(aside, ignore_errors=True)
        shutil.rmtree(self.staging, ignore_errors=True)
        return target


def _settings_first(name: str) -> bool:
    return name != SETTINGS


def write_table(frame: pd.DataFrame, path: Path, form: str) -> None:
    """One table as CSV or Parquet, its index written with a name (the index of the line table
    is the input's row labels: ``row`` unless it has a name)."""
    if form not in FORMS:
        raise InputError(f"format must be one of {', '.join(map(repr, FORMS))}, got {form!r}")
    if frame.index.nlevels == 1 and frame.index.name is None:
        frame = frame.rename_axis(ROW)
    if form == "csv":
        frame.to_csv(path)
    else:
        frame.to_parquet(path)


# The key of settings.json that says how to read each table back.
TABLE_SCHEMAS = "tables"


def schema(tables: Mapping[str, pd.DataFrame]) -> dict[str, Any]:
    """What reading a table back from CSV needs beyond its file: per table the names of its
    index columns as written, the names the index had, and the dtype of every column and index
    level, as text."""
    described = {}
    for name, frame in tables.items():
        written = [n if n is not None else ROW for n in frame.index.names]
        levels = frame.index.to_frame(index=False)
        levels.columns = written
        dtypes = {str(c): str(t) for c, t in levels.dtypes.items()}
        dtypes.update({str(c): str(t) for c, t in frame.dtypes.items()})
        described[name] = {"index": written, "index_names": list(frame.index.names),
                           "dtypes": dtypes}
    return described
