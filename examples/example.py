"""A first look at liborvek: the connection matrix of one ground/response pair, and the
per-line code-pair co-occurrences of a small code matrix."""

import numpy as np

import _liborvek as lo

codes = np.array(
    [
        [1, 1, 0, 0],
        [0, 1, 1, 0],
        [1, 0, 1, 1],
        [0, 0, 1, 1],
    ],
    dtype=float,
)
print("codes (one line per row, one code per column):")
print(codes)

print("\ndirected connection matrix, ground = line 0, response = line 1:")
print(lo.connection_matrix(codes[0], codes[1]))

print("\nper-line code-pair co-occurrences, pairs (0,1) (0,2) (1,2) (0,3) (1,3) (2,3):")
print(lo.row_connections(codes))
