"""The study behind the page, as thin functions over the package and the command line's own
reading, detection and job functions: what the page shows is what Python and the command line
give for the same table and options.

One study per server (the app is one researcher's, on their own machine): the table read,
its networks, their projection, a comparison. Each step checks its input as the command line
does and raises the same errors with the same words."""

from __future__ import annotations

import contextlib
import io
import re
import shutil
import tempfile
import zipfile
from collections.abc import Callable, Hashable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

import liborvek as lv
from liborvek._base.errors import InputError
from liborvek.compute.errors import TableError
from liborvek.cli.codes import find_codes
from liborvek.cli.input import Source, in_file, keyed, read_table
from liborvek.cli.main import main as command_line
from liborvek.cli.networks_command import job_input
from liborvek.cli.options import PROG, networks_parser
from liborvek.cli.window import check_options

# Suffixes an upload may have, in any case; the file is saved with the suffix as written here.
SUFFIXES = (".csv", ".csv.gz", ".csv.bz2", ".csv.xz", ".csv.zip", ".tsv", ".tab", ".parquet")


class Refused(InputError):
    """A choice of the page that cannot be run, said in one line (the command line's words)."""


def upload_suffix(filename: str) -> str:
    """The suffix an uploaded file is saved with (its own, if it is one the app reads)."""
    name = filename.lower()
    for suffix in sorted(SUFFIXES, key=len, reverse=True):
        if name.endswith(suffix):
            return suffix
    raise Refused(f"{filename!r}: upload a CSV file (.csv, or compressed: .csv.gz, .csv.bz2, "
                  ".csv.xz, .csv.zip), a tab-separated file (.tsv, .tab) or a Parquet file "
                  "(.parquet)")


# The characters kept of an uploaded file's name: letters and digits of any script and a few
# marks; no separator of folders, no control or direction mark, nothing a shell would read as
# something else.
_UNSAFE = re.compile(r"[^\w .,()+-]")
_NAME_LENGTH = 120


def saved_name(filename: str, suffix: str) -> str:
    """The name an upload is saved under: the last part of the browser's name, its unsafe
    characters replaced by "_", no leading dot, at most _NAME_LENGTH characters, ending with
    ``suffix``."""
    last = re.split(r"[/\\]", filename)[-1]  # ends with the suffix, which has no separator
    stem = _UNSAFE.sub("_", last[: len(last) - len(suffix)]).lstrip(". ")[:_NAME_LENGTH]
    return (stem or "upload") + suffix


@dataclass
class Choices:
    """The roles and settings chosen in the page, as the networks command's options."""

    units: list[str]
    conversations: list[str]
    time: str | None = None
    order: list[str] = field(default_factory=list)
    codes: list[str] = field(default_factory=list)
    keep: list[str] = field(default_factory=list)
    window: str = "time"
    length: str | None = None
    lines: int | None = None
    weight: str | None = None

    def argv(self, data: Path) -> list[str]:
        """The networks command line of these choices."""
        argv = [str(data)]
        for option, columns in (("--units", self.units), ("--conversations", self.conversations),
                                ("--order", self.order), ("--codes", self.codes),
                                ("--keep", self.keep)):
            if columns:
                argv += [option, ",".join(columns)]
        argv += ["--window", self.window]
        if self.time:
            argv += ["--time", self.time]
        if self.window in ("time", "factor") and self.length not in (None, ""):
            argv += ["--length", str(self.length)]
        if self.window == "stanza" and self.lines is not None:
            argv += ["--lines", str(int(self.lines))]
        if self.weight:
            argv += ["--weight", self.weight]
        return argv


def parse(argv: Sequence[str]) -> Any:
    """The networks command's options, or Refused with argparse's own one-line message."""
    parser = networks_parser()
    stderr = io.StringIO()
    try:
        with contextlib.redirect_stderr(stderr):
            return parser.parse_args(list(argv))
    except SystemExit:
        raise Refused(stderr.getvalue().strip().removeprefix(f"{PROG}: error: ")) from None


@dataclass
class Table:
    """A table read for the page: the frame, where it came from, and its columns."""

    path: Path
    data: pd.DataFrame
    source: Source

    @property
    def columns(self) -> list[str]:
        return [str(c) for c in self.data.columns]


def read(path: Path) -> Table:
    """The table as the command line reads a file it is given (ids as text)."""
    data, source = read_table(str(path))
    return Table(path, data, source)


def detected_codes(table: Table, units: Sequence[str], conversations: Sequence[str],
                   named: Sequence[str] = ()) -> list[str]:
    """The code columns the command line would find."""
    codes = find_codes(table.data, {*units, *conversations, *named}, list(conversations),
                       list(units), table.source)
    return list(codes.chosen)


@dataclass
class Networks:
    """Networks computed for the page, with the options that made them."""

    argv: list[str]
    args: Any
    table: Table
    nets: lv.Networks
    notes: list[str]


def networks(path: Path, choices: Choices, table: Table | None = None) -> Networks:
    """The networks of the choices, computed as the networks command computes them; from
    ``table``, the file read already, where that gives what reading it again would."""
    argv = choices.argv(path)
    args = parse(argv)
    weight = check_options(args)
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):  # the codes found, said in the page
        given = job_input(args, weight, read=read_table if table is None else _reuse(table))
    table = Table(path, given.data, given.source)
    try:
        nets = lv.unit_networks(given.data, **given.options, progress=False)
    except TableError as error:
        # Named by its line in the file, as the command line names it.
        raise Refused(in_file(error, given.data, given.source)) from None
    notes = [line.removeprefix(f"{PROG}: ") for line in printed.getvalue().splitlines()]
    return Networks(argv, args, table, nets, notes)


def _reuse(table: Table) -> Callable[..., tuple[Any, Source]]:
    """read_table, which for the table's own file gives the table read already, with its key
    columns as text (see keyed), unless their text is lost: then the file is read again."""

    def read(shown: str, cluster: bool = False, keys: Sequence[str] = ()) -> tuple[Any, Source]:
        if shown == str(table.path) and not cluster:
            data = keyed(table.data, table.source, keys)
            if data is not None:
                return data, table.source
        return read_table(shown, cluster=cluster, keys=keys)

    return read


def project(nets: lv.Networks, by: str | None, groups: Sequence[Any] | None = None
            ) -> lv.Projection:
    """The units' space: by the groups of ``by`` (two or more levels), or by variance."""
    if by:
        return lv.project(nets, by=by, groups=None if not groups else tuple(groups))
    return lv.project(nets)


def unit_rows(study: Networks, unit: Hashable) -> pd.DataFrame:
    """The unit's lines of the table, with the table's own columns."""
    data = study.table.data
    keys = study.args.units
    values = unit if isinstance(unit, tuple) else (unit,)
    mask = np.ones(len(data), dtype=bool)
    for column, value in zip(keys, values):
        mask &= (data[column] == value).to_numpy(dtype=bool, na_value=False)
    return data[mask]


def evidence(study: Networks, unit: Hashable, pair: str, context: int = 0) -> pd.DataFrame:
    """The lines behind one connection of a unit: its response lines and their windows."""
    return study.nets.evidence(unit, pair, study.table.data, context=context)


def compare(projection: lv.Projection, by: str, groups: Sequence[Any] | None,
            cluster: str | None, permutations: int | str | None) -> pd.DataFrame:
    """The tests of the groups on the space's dimensions."""
    return lv.compare(projection, by=by, groups=None if not groups else tuple(groups),
                      cluster=cluster or None, permutations=permutations)


def download(study: Networks, compare_argv: Sequence[str] | None) -> bytes:
    """A zip of what the command line writes for this study: the networks job's folder
    (tables, settings.json, pictures, report.html) and, when groups were compared, the
    compare command's folder."""
    with tempfile.TemporaryDirectory(prefix="liborvek-app-") as folder:
        root = Path(folder)
        out = root / "networks"
        argv = [*study.argv, "--out", str(out), "--report", "--progress", "no"]
        _run_command(argv)
        if compare_argv is not None:
            _run_command(["compare", str(out), *compare_argv, "--out", str(root / "comparison")])
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
            for file in sorted(root.rglob("*")):
                if file.is_file():
                    archive.write(file, file.relative_to(root).as_posix())
        return buffer.getvalue()


def _run_command(argv: Sequence[str]) -> None:
    printed, said = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(printed), contextlib.redirect_stderr(said):
        status = command_line(list(argv))
    if status != 0:
        raise Refused(said.getvalue().strip().splitlines()[-1].removeprefix(f"{PROG}: error: ")
                      if said.getvalue().strip() else f"the command failed ({status})")


class Uploads:
    """A private folder for uploaded files (readable by this user only), removed at exit."""

    def __init__(self) -> None:
        self.folder = Path(tempfile.mkdtemp(prefix="liborvek-app-"))
        self.folder.chmod(0o700)
        self.count = 0

    def save(self, filename: str, content: bytes) -> Path:
        """Saves an upload in a numbered folder of its own, under the browser's name of it made
        safe, so that messages name the researcher's file ("line 7 of talk.csv"); nothing of
        the name can reach outside that folder."""
        suffix = upload_suffix(filename)  # a file the app cannot read is refused first
        self.count += 1
        folder = self.folder / str(self.count)
        folder.mkdir(mode=0o700)
        path = folder / saved_name(filename, suffix)
        path.write_bytes(content)
        return path

    def close(self) -> None:
        shutil.rmtree(self.folder, ignore_errors=True)
