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

# After the networks: projection, tests, group means, reshaped tables, graphs and pictures.
projection: lv.Projection = lv.project(nets, by="g", groups=("a", "b"), normalize="lines",
                                       n_dims=2, table="connections")
points: pd.DataFrame = projection.points
explained: pd.Series = projection.explained
moved: pd.DataFrame = projection.transform(nets.connections)
tests: pd.DataFrame = lv.compare(projection, by="g", groups=("a", "b"), cluster="s",
                                 permutations="exact", seed=1, adjust="fdr")
drawn: pd.DataFrame = lv.compare(points, by=nets.attributes["g"], groups=("a", "b"),
                                 permutations=1000, adjust=None)
means: pd.DataFrame = nets.mean("g", normalize=None)
matrix: pd.DataFrame = nets.matrix(("a", "x"), table="misses")
long: pd.DataFrame = nets.to_long()
graph = lv.to_networkx(means.iloc[0] - means.iloc[1], node_values=nets.code_counts.iloc[0])
unit_graph = nets.to_networkx(("a", "x"))
pictures: list[Figure] = [
    lv.plot_network(means.iloc[0], layout={"A": (0.0, 0.0), "B": (1.0, 0.0)}, scale=1.0,
                    threshold=0.1, title="mean"),
    lv.plot_points(projection, by="g", dims=("dim1", "dim2"), ci=0.9, labels=True),
    lv.plot_comparison(nets, by="g", groups=("a", "b"), normalize="length"),
]

# On a Dask cluster, with the tables written by the workers.
import dask.dataframe as dd  # noqa: E402
from dask.distributed import Client  # noqa: E402

def on_cluster(client: Client, frame: dd.DataFrame) -> tuple[lv.Written, lv.Networks]:
    written = lv.unit_networks(frame, codes=["A", "B"], units="s", conversations="g",
                               window=lv.Stanza(2), executor=client, out="networks")
    return written, lv.unit_networks(frame, codes=["A", "B"], units="s", conversations="g",
                                     window=lv.Stanza(2), executor=client)
