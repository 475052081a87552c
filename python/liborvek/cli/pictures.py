"""The networks command's pictures: one per unit, drawn once for its file and for the report
alike, each file named for its unit, and the index of unit keys -> file."""

from __future__ import annotations

import hashlib
import unicodedata
from collections.abc import Iterator, Sequence
from functools import partial
from pathlib import Path

import pandas as pd

from liborvek._base.cells import write_csv
from liborvek._base.html import page_picture
from liborvek._base.keys import plain
from liborvek._base.text import file_part, truncated
from liborvek.cli.options import UsageError
from liborvek.results.networks import Networks

PICTURE_INDEX = "index.csv"  # in the pictures' folder: unit keys -> picture file
PICTURE_FILE = "file"  # the column of the index that names each unit's picture
# The readable part of a picture's name, in bytes of UTF-8: with a hash, a number and ".png" a
# name stays far below the 255 bytes file systems allow, and a path below Windows' 260.
NAME_BYTES = 60
_RESERVED = {"con", "prn", "aux", "nul", *(f"com{k}" for k in range(10)),
             *(f"lpt{k}" for k in range(10))}  # names Windows gives to devices


def picture_names(units: pd.Index) -> list[str]:
    """One file name per unit, unique even where a file system ignores case or Unicode form.

    A name is the unit's key values joined by "_", with any run of characters other than
    letters, digits, "." "-" "_" as "-", cut to NAME_BYTES. Names that would be the same for
    two units end in a hash of the unit's values, except the one that spells its unit exactly
    (so "a-b" keeps a-b.png beside "a b"'s a-b-<hash>.png); so does a name Windows keeps for a
    device (CON, NUL, ...). Decided for every unit before any picture is written."""
    texts = [[unicodedata.normalize("NFC", str(plain(part)))
              for part in (unit if isinstance(unit, tuple) else (unit,))] for unit in units]
    bases, exact = [], []
    for parts in texts:
        cleaned = [file_part(part) for part in parts]
        base = "_".join(part or "unit" for part in cleaned)
        short = truncated(base, NAME_BYTES) or "unit"
        bases.append(short)
        exact.append(all(cleaned) and cleaned == parts and short == base
                     and short.split(".")[0].lower() not in _RESERVED)
    shared: dict[str, list[int]] = {}
    for k, base in enumerate(bases):
        shared.setdefault(base.casefold(), []).append(k)
    names = list(bases)
    for members in shared.values():
        keepers = [k for k in members if exact[k]]
        for k in members:
            if len(members) > 1 and keepers != [k] or bases[k].split(".")[0].lower() in _RESERVED:
                digest = hashlib.sha1("\x1f".join(texts[k]).encode("utf-8")).hexdigest()[:8]
                names[k] = f"{bases[k]}-{digest}"
    # Units whose values read the same (1 and "1") share a hash too: numbered in unit order.
    taken: set[str] = set()
    for k, name in enumerate(names):
        number, unique = 1, name
        while unique.casefold() in taken:
            number += 1
            unique = f"{name}-{number}"
        taken.add(unique.casefold())
        names[k] = unique
    return [f"{name}.png" for name in names]


def check_picture_index(units: Sequence[str]) -> None:
    """The index of pictures holds the unit key columns beside the column of files: a key of
    that name would be written as a second column of the same name."""
    if PICTURE_FILE in units:
        raise UsageError(
            f"--units names a column {PICTURE_FILE!r}, the name of the column of plots/"
            f"{PICTURE_INDEX} that names each unit's picture; rename that column, or pass "
            "--no-plots")


def unit_pictures(nets: Networks, threshold: float, scale: float | None) -> Iterator[bytes]:
    """Each unit's picture as PNG, in unit order, all on the edge scale ``scale``: drawn once,
    for its file and for the report alike, at the size a report shows."""
    for unit in nets.connections.index:
        yield page_picture(partial(nets.plot, unit, threshold=threshold, scale=scale))


def write_pictures(nets: Networks, folder: Path, threshold: float, scale: float | None
                   ) -> list[str]:
    """One picture per unit on one edge scale, and the index of unit keys -> file; returns the
    file names, in unit order."""
    units = nets.connections.index
    names = picture_names(units)
    folder.mkdir()
    for picture, name in zip(unit_pictures(nets, threshold, scale), names):
        (folder / name).write_bytes(picture)
    index = units.to_frame(index=False)
    index.columns = [str(n) if n is not None else "unit" for n in units.names]
    check_picture_index(list(index.columns))
    index[PICTURE_FILE] = names
    write_csv(index, folder / PICTURE_INDEX, index=False)
    return names
