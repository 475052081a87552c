"""connection_matrix, row_connections, rolling_window_sum and flat_index."""

import re

import numpy as np
import pytest

import _liborvek as lo

G = np.array([1.0, 0.0, 1.0])
R = np.array([0.0, 1.0, 1.0])


@pytest.mark.parametrize(
    "ordered, expected",
    [
        # (2, 2) is G[2] R[2]: the response's own self-pair is left out
        (True, [[0.0, 1.0, 1.0], [0.0, 0.0, 0.5], [0.0, 1.5, 1.0]]),
        (False, [[0.0, 1.0, 1.0], [1.0, 1.0, 2.0], [1.0, 2.0, 3.0]]),
    ],
)
def test_connection_matrix_worked_examples(ordered, expected):
    np.testing.assert_array_equal(lo.connection_matrix(G, R, 1.0, ordered), expected)


def test_connection_matrix_undirected_is_directed_plus_transpose_off_diagonal():
    rng = np.random.default_rng(3)
    g, r = rng.random(6), rng.random(6)
    d = lo.connection_matrix(g, r, 0.7, True)
    u = lo.connection_matrix(g, r, 0.7, False)
    off = ~np.eye(6, dtype=bool)
    np.testing.assert_allclose(u[off], (d + d.T)[off], rtol=1e-15)


def test_connection_matrix_weight_zero_is_the_outer_product():
    rng = np.random.default_rng(4)
    g, r = rng.random(5), rng.random(5)
    np.testing.assert_array_equal(lo.connection_matrix(g, r, 0.0, True), np.outer(g, r))


def test_connection_matrix_nan_weight_reaches_the_diagonal():
    out = lo.connection_matrix(np.ones(2), np.ones(2), float("nan"), True)
    assert np.isnan(out).all()


def test_connection_matrix_empty_vectors():
    assert lo.connection_matrix(np.ones(0), np.ones(0)).shape == (0, 0)


@pytest.mark.parametrize("ordered, shapes", [(True, "3x2 and 2x2"), (False, "2x2 and 3x2")])
def test_connection_matrix_length_mismatch(ordered, shapes):
    with pytest.raises(RuntimeError, match="^" + re.escape(
            "addition: incompatible matrix dimensions: " + shapes) + "$"):
        lo.connection_matrix(np.ones(3), np.ones(2), 1.0, ordered)


@pytest.mark.parametrize(
    "row, binary, expected",
    [
        ([1, 1, 0, 1], True, [1, 0, 0, 1, 1, 0]),
        ([2, 3, 0], False, [6, 0, 0]),
        ([2, 3, 0], True, [1, 0, 0]),
        ([-2, 3, float("nan")], True, [-6, float("nan"), float("nan")]),
    ],
)
def test_row_connections_pair_order_and_binary(row, binary, expected):
    np.testing.assert_array_equal(
        lo.row_connections(np.array([row], dtype=float), binary), [expected])


def test_row_connections_rows_are_independent():
    codes = np.array([[1.0, 1.0, 0.0], [0.0, 2.0, 3.0]])
    np.testing.assert_array_equal(lo.row_connections(codes, False), [[1, 0, 0], [0, 0, 6]])


@pytest.mark.parametrize("shape, expected", [((4, 1), (4, 0)), ((4, 0), (4, 0)), ((0, 5), (0, 10))])
def test_row_connections_degenerate_shapes(shape, expected):
    assert lo.row_connections(np.zeros(shape)).shape == expected


def test_row_connections_code_limit():
    assert lo.row_connections(np.zeros((0, 46341))).shape == (0, 46341 * 46340 // 2)
    with pytest.raises(ValueError, match="at most 46341 codes"):
        lo.row_connections(np.zeros((0, 46342)))


ROWS = np.array([[1.0, 2.0], [10.0, 20.0], [100.0, 200.0]])


@pytest.mark.parametrize(
    "window, expected",
    [
        (2, [[1, 2], [11, 22], [110, 220]]),
        (1, ROWS),
        (0, ROWS),
        (-5, ROWS),
        (3, [[1, 2], [11, 22], [111, 222]]),
        (50, [[1, 2], [11, 22], [111, 222]]),
        (2**31 - 1, [[1, 2], [11, 22], [111, 222]]),
    ],
)
def test_rolling_window_sum(window, expected):
    np.testing.assert_array_equal(lo.rolling_window_sum(ROWS, window), expected)


def test_rolling_window_sum_matches_windowed_sums_on_fractional_data():
    rng = np.random.default_rng(7)
    codes = rng.random((40, 3))
    for s in (1, 3, 7, 100):
        expected = np.array([codes[max(0, k - s + 1): k + 1].sum(axis=0) for k in range(40)])
        np.testing.assert_allclose(lo.rolling_window_sum(codes, s), expected, rtol=1e-13)


@pytest.mark.parametrize(
    "indices, dims, expected",
    [([1, 2], [3, 4], 7), ([], [], 0), ([2], [3], 2), ([1, 1, 1], [2, 3, 4], 1 + 2 + 6),
     ([0, 0, 0], [65536, 65536, 2], 0), ([0, 32767], [65536, 32768], 2**31 - 65536)],
)
def test_flat_index(indices, dims, expected):
    assert lo.flat_index(indices, dims) == expected


@pytest.mark.parametrize(
    "indices, dims, kind, message",
    [
        ([0], [1, 2], ValueError, "Number of indices must match number of dimensions."),
        ([3], [3], IndexError, "Tensor index out of range for its dimension."),
        ([-1], [3], IndexError, "Tensor index out of range for its dimension."),
        ([0], [0], IndexError, "Tensor index out of range for its dimension."),
        ([0, 0], [2, -1], IndexError, "Tensor index out of range for its dimension."),
        # the range checks run dimension by dimension, before any size limit
        ([1, 1, 5], [65536, 65536, 2], IndexError, "Tensor index out of range for its dimension."),
    ],
)
def test_flat_index_errors(indices, dims, kind, message):
    with pytest.raises(kind, match="^" + re.escape(message) + "$"):
        lo.flat_index(indices, dims)


@pytest.mark.parametrize(
    "indices, dims",
    [([0, 1, 1], [65536, 65536, 2]), ([0, 32768], [65536, 32769]), ([1, 1, 1, 1], [2**31 - 1] * 4)],
)
def test_flat_index_beyond_32_bits_is_refused_not_wrapped(indices, dims):
    with pytest.raises(OverflowError, match="32-bit"):
        lo.flat_index(indices, dims)
