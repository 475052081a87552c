"""Reading results back: a folder written by ``to_csv``, ``to_parquet``, ``out=`` (on one
machine or by the workers of a cluster) or the command line, as the Networks it holds."""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from liborvek._base.errors import InputError
from liborvek._base.keys import group_ids
from liborvek._base.schema import CODE_COUNTS, LINE_CONNECTIONS, SETTINGS, SUM_TABLES, UNITS, Table
from liborvek.results.networks import Networks
from liborvek.results.write import COMPARISON, TABLE_SCHEMAS, job_kind


def read_networks(folder: str | Path) -> Networks:
    """The Networks of a results folder, table for table as they were written.

    The folder is one that ``unit_networks(..., out=)``, ``Networks.to_csv``,
    ``Networks.to_parquet`` or the command line wrote. The table of lines is read when it is
    first asked for.

    Parameters
    ----------
    folder : str or pathlib.Path
        The results folder.

    Returns
    -------
    Networks
        The networks, with the settings that produced them.

    Raises
    ------
    FileNotFoundError
        If there is no such folder.
    InputError
        If the folder holds no results of a networks job (none, or a comparison), or its
        settings.json was changed into what liborvek does not write.

    See Also
    --------
    Networks.to_csv, Networks.to_parquet : Write a folder.

    Examples
    --------
    >>> import pandas as pd
    >>> import liborvek as lv
    >>> data = pd.DataFrame({"g": ["x"] * 3, "s": ["a", "b", "a"], "A": [1, 0, 1],
    ...                      "B": [0, 1, 1]})
    >>> nets = lv.unit_networks(data, codes=["A", "B"], units="s", conversations="g",
    ...                         window=lv.Stanza(2))
    >>> _ = nets.to_csv("networks")
    >>> again = lv.read_networks("networks")
    >>> again
    <Networks: 2 units, 2 codes, undirected, Stanza, weight 'binary'; tables: connections>
    >>> again.connections.equals(nets.connections)
    True
    """
    given = os.fspath(folder)  # as the caller wrote it, for messages
    folder = Path(folder)
    if not folder.is_dir():
        raise FileNotFoundError(f"no results folder {given!r}")
    kind = job_kind(folder)
    if kind is None:
        raise InputError(f"{given!r} holds no results of liborvek: it has no settings.json "
                         "of a finished job")
    if kind == COMPARISON:
        raise InputError(f"{given!r} holds a comparison, not unit networks: give the "
                         "folder of the networks it compared")
    settings: dict[str, Any] = json.loads((folder / SETTINGS).read_text())
    schemas = settings.pop(TABLE_SCHEMAS, {})
    if not {"codes", "units", "directed", "diagonal", "weight"} <= settings.keys():
        raise InputError(f"{given!r} holds results of another kind, not unit networks")
    _check_settings(given, settings)
    return networks_in(folder, settings, schemas)


def _names(value: Any) -> bool:
    return isinstance(value, list) and all(isinstance(name, str) for name in value)


# What reading the networks back takes from settings.json, and what each must be.
_SETTINGS = {"codes": (_names, "a list of code names"),
             "units": (_names, "a list of column names"),
             "conversations": (_names, "a list of column names"),
             "directed": (lambda v: isinstance(v, bool), "true or false"),
             "diagonal": (lambda v: isinstance(v, bool), "true or false"),
             "weight": (lambda v: isinstance(v, str), "a weight's name"),
             "window": (lambda v: isinstance(v, dict) and isinstance(v.get("kind"), str),
                        "an object with the window's kind")}


def _check_settings(given: str, settings: dict[str, Any]) -> None:
    """A settings.json edited by hand, or by another program, is refused where it no longer
    holds what liborvek wrote, rather than read into networks it does not describe."""
    for key, (fits, expected) in _SETTINGS.items():
        if key in settings and not fits(settings[key]):
            raise InputError(f"{given!r}: its settings.json gives {key} as "
                             f"{settings[key]!r}, not {expected}; it was changed since liborvek "
                             "wrote it: write the results again")


def networks_in(folder: Path, settings: dict[str, Any], schemas: dict[str, Any] | None = None
                ) -> Networks:
    """The Networks of the tables in ``folder``, written by a job of these settings."""
    schemas = schemas or {}

    def read(table: Table) -> pd.DataFrame | None:
        return read_table(folder, table.name, schemas.get(table.name), settings)

    tables = {t.name: frame for t in SUM_TABLES if (frame := read(t)) is not None}
    units, code_counts = read(UNITS), read(CODE_COUNTS)
    if "connections" not in tables or units is None or code_counts is None:
        raise InputError(f"{str(folder)!r} lacks tables of the job its settings.json describes")

    job = _job_stamp(folder)

    class Lines:
        """The table of lines, read when it is asked for: only while the folder still holds
        the job whose tables were read (a job written there since would give its own lines
        beside the earlier job's totals)."""

        def table(self) -> pd.DataFrame:
            _same_job(folder, job)
            frame = read(LINE_CONNECTIONS)
            _same_job(folder, job)
            if frame is None:
                raise InputError(f"{str(folder)!r} holds no table of lines")
            return frame

    return Networks(codes=settings["codes"], directed=settings["directed"],
                    diagonal=settings["diagonal"], weight=settings["weight"], settings=settings,
                    tables=tables, n_lines=units["n_lines"], code_counts=code_counts,
                    attributes=units.drop(columns="n_lines"), lines=Lines())


def _job_stamp(folder: Path) -> tuple[object, ...] | None:
    """What tells one finished job in ``folder`` from another: its settings.json, the file
    (a job's writer moves a new one in) and its contents."""
    path = folder / SETTINGS
    try:
        status = path.stat()
        contents = path.read_bytes()
    except OSError:
        return None
    return (status.st_dev, status.st_ino, status.st_mtime_ns, contents)


def _same_job(folder: Path, job: tuple[object, ...] | None) -> None:
    if _job_stamp(folder) != job:
        raise InputError(f"{str(folder)!r} no longer holds the job these networks were read "
                         "from (its settings.json changed since): its table of lines would not "
                         "be theirs; read the folder again")


def read_table(folder: Path, name: str, schema: dict[str, Any] | None,
               settings: dict[str, Any]) -> pd.DataFrame | None:
    """One table of a results folder (None when it is not there): a Parquet file, a folder of
    Parquet parts (written by the workers of a cluster), or a CSV file read back to the dtypes
    it was written with."""
    parquet, csv = folder / f"{name}.parquet", folder / f"{name}.csv"
    if parquet.is_dir():
        return _in_order(pd.read_parquet(parquet), name, settings)
    if parquet.is_file():
        return pd.read_parquet(parquet)
    if not csv.is_file():
        return None
    if schema is None:
        raise InputError(f"{str(csv)!r} cannot be read back: its settings.json does not say "
                         "what its columns hold")
    dtypes: dict[str, str] = schema["dtypes"]
    # Datetimes and durations are read as text and converted after.
    direct = {c: t for c, t in dtypes.items() if not t.startswith(("datetime64", "timedelta64"))}
    # Missing values are written as empty cells, and only they are read back as missing: a
    # unit or attribute called NA or null is text.
    frame = pd.read_csv(csv, dtype=direct, keep_default_na=False, na_values=[""])
    for column, dtype in dtypes.items():
        if column not in direct:
            frame[column] = frame[column].astype(pd.api.types.pandas_dtype(dtype))
    frame = frame.set_index(schema["index"])
    frame.index.names = schema["index_names"]
    return frame


def _in_order(frame: pd.DataFrame, name: str, settings: dict[str, Any]) -> pd.DataFrame:
    """The rows of a table written in parts, in the order of the table: units sorted; the lines
    by unit, then conversation, each part holding whole conversations in line order."""
    if name != LINE_CONNECTIONS.name:
        return frame.sort_index(kind="stable")
    if frame.empty:
        return frame
    units = group_ids(frame, settings["units"])
    conversations = group_ids(frame, settings["conversations"])
    ordered: pd.DataFrame = frame.iloc[np.lexsort((np.arange(len(frame)), conversations, units))]
    return ordered
