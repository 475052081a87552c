"""Typed use of the liborvek package, checked by mypy --strict together with the package itself.

Never executed; tests/test_typing.py runs mypy on it.
"""

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
from matplotlib.figure import Figure
from numpy.typing import NDArray

import liborvek as lv

data = pd.DataFrame({"g": ["a", "a"], "s": ["x", "y"], "t": [0.0, 1.0], "A": [1, 0], "B": [1, 1]})


def decay(distances: NDArray[np.float64]) -> NDArray[np.float64]:
    return np.exp(-distances)


windows: list[lv.Stanza | lv.TimeWindow | lv.FactorWindow | lv.Decay] = [
    lv.Stanza(3, forward=1),
    lv.TimeWindow("t", 30.0, ground_weight=0.5),
    lv.TimeWindow("t", "30s"),
    lv.FactorWindow("t", ("s",), {"x": 1.0, "y": 2.0}, 5.0, default=(1.0, 5.0)),
    lv.Decay(decay),
    lv.Decay(lv.HalfLife(2.0)),
]
with ThreadPoolExecutor(2) as pool:
    nets: lv.Networks = lv.unit_networks(
        data, codes=["A", "B"], units=["g", "s"], conversations="g", window=windows[1],
        weight="sqrt", directed=False, diagonal=True, misses=None, order="t", responses=None,
        keep=(), executor=pool, progress=False)
connections: pd.DataFrame = nets.connections
misses: pd.DataFrame | None = nets.misses
lines: pd.DataFrame = nets.line_connections
counts: pd.Series = nets.n_lines
figure: Figure = nets.plot(("a", "x"), threshold=0.5)
nets.to_csv("out")

# On a Dask cluster, with the tables written by the workers.
import dask.dataframe as dd  # noqa: E402
from dask.distributed import Client  # noqa: E402

def on_cluster(client: Client, frame: dd.DataFrame) -> tuple[lv.Written, lv.Networks]:
    written = lv.unit_networks(frame, codes=["A", "B"], units="s", conversations="g",
                               window=lv.Stanza(2), executor=client, out="networks")
    return written, lv.unit_networks(frame, codes=["A", "B"], units="s", conversations="g",
                                     window=lv.Stanza(2), executor=client)
