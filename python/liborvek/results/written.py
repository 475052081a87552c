"""What a job run with ``out=`` returns: the folder it wrote and each table's path, the
tables themselves staying on disk."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from typing import Any


@dataclass
class Written:
    """What a job run with ``out=`` wrote; the tables themselves stay on disk.

    :func:`unit_networks` returns it in place of the tables when it is given ``out=``.

    Parameters
    ----------
    folder : pathlib.Path
        The folder written.
    tables : dict of str to pathlib.Path
        Each table's path by its name: a Parquet file or, on a cluster, a folder of part files,
        each holding whole units or whole conversations.
    settings : dict
        What produced the tables, as ``settings.json`` holds it.
    units : int
        The number of units.

    See Also
    --------
    read_networks : Reads the folder back.

    Examples
    --------
    >>> import pandas as pd
    >>> import liborvek as lv
    >>> data = pd.DataFrame({"g": ["x"] * 3, "s": ["a", "b", "a"], "A": [1, 0, 1],
    ...                      "B": [0, 1, 1]})
    >>> written = lv.unit_networks(data, codes=["A", "B"], units="s", conversations="g",
    ...                            window=lv.Stanza(2), out="networks")
    >>> written.units, written.tables["connections"].name
    (2, 'connections.parquet')
    """

    folder: Path
    tables: dict[str, Path]
    settings: dict[str, Any]
    units: int

    def __repr__(self) -> str:
        return (f"<Written: {self.units} units into {self.folder}; tables: "
                f"{', '.join(self.tables)}>")
