"""Writing results: one writer for every way a job writes (``to_csv``, ``to_parquet``, ``out=``,
the workers of a cluster, the command line).

A job's files are written into a new folder beside the target, which takes the target's place
whole (``swap``) only when every one of them, ``settings.json`` last, is written: a job that
fails, or is stopped at any point, leaves what was there before, or its own results, whole.
The checks of the target run when the ``Output`` is made, before the job computes anything
(and what killed jobs left beside it is removed then):

* a folder that holds the input of the job, or lies inside an input folder, is refused
  (writing there would replace the input, or change what a later read of it finds);
* a folder holding an earlier job of the same kind (its ``settings.json`` says so: unit
  networks, or a comparison) and nothing else is replaced whole, so that no table of the
  earlier job is left beside the new settings;
* a folder holding an earlier job of the other kind is refused, ``overwrite`` or not: the new
  settings.json would replace the one that describes its tables;
* a folder holding anything else (a user's files, or an earlier job with other files beside
  it) is refused unless ``overwrite`` is given: the new job's files then replace the ones of
  the same name, and the earlier job's own files; the user's other files are carried into
  the new folder unchanged (as hard links where the file system has them);
* a folder that is the top of a file system is refused: no new folder can be made beside it
  on the same file system, to take its place in one step.

CSV tables are written by the rules of ``_base.cells``: missing values as ``NA``, and text
that a spreadsheet would run as a formula with a leading apostrophe.
"""

from __future__ import annotations

import errno
import json
import os
import shutil
import stat
import uuid
from collections.abc import Iterable, Mapping
from pathlib import Path
from types import TracebackType
from typing import Any

import pandas as pd

from liborvek._base.cells import ENCODING, write_csv
from liborvek._base.errors import InputError, Term
from liborvek._base.schema import ALL_TABLES, FORMS, ROW, SETTINGS
from liborvek.results import swap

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


def job_settings(folder: Path) -> dict[str, Any] | None:
    """The settings.json of the finished job of this library that ``folder`` holds, or None
    (no such file, or one this library did not write)."""
    try:
        settings = json.loads((folder / SETTINGS).read_text())
    except (OSError, ValueError):
        return None
    if not isinstance(settings, dict) or "liborvek" not in settings:
        return None
    return settings


def settings_kind(settings: Mapping[str, Any]) -> str:
    """The kind of job a settings.json of this library is from."""
    return COMPARISON if settings.get("command") == "compare" else NETWORKS


def job_kind(folder: Path) -> str | None:
    """The kind of the finished job of this library that ``folder`` holds (its settings.json
    says so), or None."""
    settings = job_settings(folder)
    return None if settings is None else settings_kind(settings)


class Output:
    """The folder a job writes, written whole or not at all.

    Made before the job computes (the checks of the folder run here, and what killed jobs
    left beside it is removed); used as a context manager around the writing: ``staging`` is
    the new folder that receives the files, and ``commit`` writes ``settings.json`` and puts
    the new folder in the target's place (see ``swap``). Leaving the context without a commit
    (an error, a KeyboardInterrupt) removes the new folder and leaves the target as it was.

    A folder that is a symbolic link is the folder it names: the new folder is made beside
    that one, on its file system, and the link stays. A job whose target was written by
    another job after this one checked it (two jobs writing one folder at once) is refused at
    its commit, and the other job's results stay.
    """

    def __init__(self, folder: str | os.PathLike[str], *, overwrite: bool = False,
                 inputs: Iterable[str | os.PathLike[str]] = (), what: str = "output folder",
                 kind: str = NETWORKS) -> None:
        self.target = Path(folder)
        self.given = os.fspath(folder)  # as the caller wrote it, for messages
        self.what = what
        self.overwrite = overwrite
        self.kind = kind
        # Where the files go: the folder the target names, through any symbolic link.
        self.real = Path(os.path.realpath(self.target))
        self._check(inputs)
        self.staging = swap.beside(self.real, swap.WRITING, uuid.uuid4().hex[:12])
        self.committed = False
        self._lock: int | None = None
        # How to read back each table written so far (settings.json keeps it).
        self.schemas: dict[str, Any] = {}

    def _check(self, inputs: Iterable[str | os.PathLike[str]]) -> None:
        target, what, real, given = self.target, self.what, self.real, self.given
        if not target.name or real == Path(real.anchor):
            raise InputError(f"{what} {given!r} cannot be used: give a folder to write "
                             "into")
        for source in inputs:
            path = Path(source).resolve()
            if path == real or real in path.parents:
                raise InputError(
                    f"{what} {given!r} holds the input {os.fspath(source)!r}, which writing "
                    f"there would replace; choose another {what}")
            if path in real.parents:
                raise InputError(
                    f"{what} {given!r} is inside the input folder {os.fspath(source)!r}: the "
                    f"results would become part of it, and a later read of it would take them "
                    f"for input; choose a {what} outside it")
        if real.exists() and not real.is_dir():
            raise InputError(f"{what} {given!r} is a file, not a folder")
        # The new folder is made beside the target: its nearest existing parent must be a
        # folder this process may write in, on the target's file system, or the job would
        # fail only after computing.
        parent = next(p for p in real.parents if p.exists())
        if not parent.is_dir():
            raise InputError(f"{what} {given!r} cannot be made: {str(parent)!r} is a "
                             "file")
        if not os.access(parent, os.W_OK | os.X_OK):
            raise InputError(f"{what} {given!r} cannot be written: no permission to "
                             f"write in {str(parent)!r}")
        if real.is_dir() and os.stat(real).st_dev != os.stat(real.parent).st_dev:
            raise InputError(
                f"{what} {str(target)!r} is the top of a file system of its own (mounted "
                f"at {str(real)!r}): a job replaces its folder whole, with a new one made "
                f"beside it, which cannot be there; give a folder inside it")
        if real.parent.is_dir():
            swap.remove_leftovers(real)
        self._found = _identity(real)
        if not real.is_dir():
            return
        entries = sorted(entry.name for entry in real.iterdir())
        found = job_kind(real)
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
        self.real.parent.mkdir(parents=True, exist_ok=True)
        self.staging.mkdir()
        # Held while the job lives: the next job's writer leaves a locked folder alone.
        self._lock = swap.lock(self.staging, wait=False)
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        if not self.committed:
            shutil.rmtree(self.staging, ignore_errors=True)
        swap.unlock(self._lock)
        self._lock = None

    def path(self, name: str) -> Path:
        """Where a file of the job goes while it is written."""
        return self.staging / name

    def table(self, name: str, frame: pd.DataFrame, form: str) -> Path:
        """Writes one table as ``<name>.<form>`` into the new folder."""
        path = self.path(f"{name}.{form}")
        write_table(frame, path, form)
        self.schemas.update(schema({name: frame}))
        if form == "csv":
            self.schemas[name]["csv"] = ENCODING
        return path

    def commit(self, settings: Mapping[str, Any]) -> Path:
        """Writes settings.json, the sign of a finished job (the settings, and how to read back
        each table written), then puts the new folder in the target's place. Returns the
        target.

        An earlier job's files all go; in a folder of other files (``overwrite``), only those
        the new job writes again: the others are carried into the new folder first (as hard
        links, where the file system has them), so that the folder is still replaced whole.
        """
        written = {**settings, TABLE_SCHEMAS: self.schemas} if self.schemas else dict(settings)
        (self.staging / SETTINGS).write_text(json.dumps(written, indent=2, default=str) + "\n")
        real = self.real
        if self._found is None:
            if _identity(real) is not None and any(real.iterdir()):
                raise self._raced()
            try:
                swap.rename(self.staging, real)
            except OSError as error:
                if error.errno in (errno.ENOTEMPTY, errno.EEXIST):
                    raise self._raced() from None
                raise
            self._done()
            return self.target
        held = swap.lock(real, wait=True) if real.is_dir() else None
        try:
            if _identity(real) != self._found:
                raise self._raced()
            new = {entry.name for entry in self.staging.iterdir()}
            replaced = own_names(self.kind) if job_kind(real) == self.kind else new
            for entry in sorted(os.listdir(real)):
                if entry not in replaced and entry not in new:
                    swap.carry(real / entry, self.staging / entry)
            os.chmod(self.staging, stat.S_IMODE(os.stat(real).st_mode))
            if swap.exchange(self.staging, real):
                old = self.staging
            else:
                old = swap.beside(real, swap.REPLACED, self.staging.name[-12:])
                swap.rename(real, old)
                try:
                    swap.rename(self.staging, real)
                except BaseException:
                    swap.rename(old, real)
                    raise
            self._done()
        finally:
            swap.unlock(held)
        # A user's file that appeared in the old folder since it was carried goes along (the
        # old folder is a leftover now, which another job starting may already be removing).
        try:
            for entry in sorted(os.listdir(old)):
                if entry not in replaced and not os.path.lexists(real / entry):
                    swap.rename(old / entry, real / entry)
        except OSError:
            pass
        shutil.rmtree(old, ignore_errors=True)
        return self.target

    def _done(self) -> None:
        self.committed = True
        swap.unlock(self._lock)
        self._lock = None

    def _raced(self) -> InputError:
        return InputError(
            f"{self.what} {str(self.target)!r} was written by another job while this one ran: "
            "its results are left as they are, and this job's were not written; run it again "
            "to replace them")


def _identity(folder: Path) -> tuple[int, int] | None:
    """Which folder is at ``folder`` (None: none): replacing it whole, a job puts another
    there."""
    try:
        status = os.stat(folder)
    except OSError:
        return None
    return (status.st_dev, status.st_ino) if os.path.isdir(folder) else None


def recover(folder: str | os.PathLike[str]) -> None:
    """What a reader of ``folder`` does first: moves back the earlier results that a job
    stopped while replacing them left set aside."""
    swap.recover(Path(folder))


def write_table(frame: pd.DataFrame, path: Path, form: str) -> None:
    """One table as CSV or Parquet, its index written with a name (the index of the line table
    is the input's row labels: ``row`` unless it has a name)."""
    if form not in FORMS:
        raise InputError(f"format must be one of {', '.join(map(repr, FORMS))}, got {form!r}")
    if frame.index.nlevels == 1 and frame.index.name is None:
        frame = frame.rename_axis(ROW)
    _check_headers(frame, path)
    if form == "csv":
        write_csv(frame, path)
    else:
        frame.to_parquet(path)


def _check_headers(frame: pd.DataFrame, path: Path) -> None:
    """A table's index is written as columns beside its own: a name they share would be
    written twice, and read back as one column taken for the other."""
    seen: set[str] = set()
    for name in [*frame.index.names, *frame.columns]:
        if str(name) in seen:
            raise InputError(f"{path.name}: the column {str(name)!r} would be written twice, "
                             "as a key of the rows and as a column; rename one of them")
        seen.add(str(name))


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
