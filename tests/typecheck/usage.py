"""Typed calls of every function of _liborvek, checked by mypy against the installed stub.

Never executed; mypy reads it (tests/test_typing.py). Each call uses the types a researcher's
code would hold, and every result is bound to the type the stub promises.
"""

import numpy as np
from numpy.typing import NDArray

import _liborvek as lo

codes: NDArray[np.float64] = np.array([[1.0, 0.0, 1.0], [0.0, 1.0, 1.0], [1.0, 1.0, 0.0]])
line: NDArray[np.float64] = codes[0]
times: NDArray[np.float64] = np.array([0.0, 1.0, 2.0])
lookup: NDArray[np.int32] = np.zeros((3, 0), dtype=np.int32)
tensor: NDArray[np.float64] = np.array([1.0, 5.0])
unit_rows: list[int] = [1, 2]


def decay_by_distance(distances: NDArray[np.float64]) -> NDArray[np.float64]:
    return np.power(0.5, distances)


def decay_by_row(unit_row: int, ground: NDArray[np.int64]) -> NDArray[np.float64]:
    return np.ones(ground.shape[0])


matrix: NDArray[np.float64] = lo.connection_matrix(line, codes[1])
matrix = lo.connection_matrix(ground=line, response=codes[1], response_weight=1, ordered=False)
matrix = lo.accumulate_stanza(codes)
matrix = lo.accumulate_stanza(codes, window_back=3, window_forward=2, binary=False, ordered=False)
matrix = lo.row_connections(codes, binary=False)
matrix = lo.rolling_window_sum(codes, window_size=2)
index: int = lo.flat_index([1, 2], (3, 4))
index = lo.flat_index(indices=range(2), dims=[2, 2])

vector: NDArray[np.float64] = lo.accumulate_unit(codes, unit_rows, decay_by_distance)
vector = lo.accumulate_unit(codes, unit_rows, decay_fn=lambda d: np.ones_like(d), ordered=True)
result: dict[str, NDArray[np.float64]] = lo.accumulate_unit_with_rows(codes, unit_rows, decay_by_row)

result = lo.apply_tensor_unit(tensor, [2], [], [], [], lookup, unit_rows, codes, times)
result = lo.apply_tensor_unit(
    tensor=tensor, dims=[2], dims_sender=[], dims_receiver=[], dims_mode=[],
    context_lookup=lookup, unit_rows=unit_rows, codes=codes, times=times,
    ordered=False, misses=True)

row_conn: NDArray[np.float64] = result["row_connection_counts"]
vector = lo.aggregate_row_connections(row_conn, 3)
vector = lo.aggregate_row_connections(row_conn, n_codes=3, ordered=False, weight="sqrt", diagonal=True)
matrix = lo.finalize_row_connections(row_conn, 3, weight=False)
matrix = lo.finalize_self_connections(row_conn, 3, ordered=True, weight="log1p")
vector = lo.aggregate_self_connections(row_conn, n_codes=3, weight=True)

result = lo.accumulate_unit_networks(tensor, [2], [], [], [], lookup, unit_rows, codes, times)
result = lo.accumulate_unit_networks(
    tensor, [2], [], [], [], lookup, unit_rows, codes, times,
    ordered=False, weight="product", misses=False, diagonal=True)
matrix = lo.weight_rows(result["row_connection_counts"], ordered=False, weight="binary")
