"""Argument kinds and result arrays at the boundary between Python and the library."""

import re

import numpy as np
import pytest

import _liborvek as lo
from liborvek import _engine

CODES = np.array([[1.0, 2.0, 0.0, 1.0], [0.0, 3.0, 1.0, 1.0], [2.0, 0.0, 1.0, 0.0]])


def _variants(a):
    """The same values as Fortran-ordered, strided, float32, integer, bool and read-only arrays."""
    wide = np.zeros((a.shape[0], 2 * a.shape[1]))
    wide[:, ::2] = a
    readonly = a.copy()
    readonly.flags.writeable = False
    return {
        "fortran": np.asfortranarray(a),
        "sliced": wide[:, ::2],
        "float32": a.astype(np.float32),
        "int64": a.astype(np.int64),
        "int32": a.astype(np.int32),
        "readonly": readonly,
        "broadcast": np.broadcast_to(a, a.shape),
    }


@pytest.mark.parametrize("kind", list(_variants(CODES)))
def test_array_variants_convert_to_the_same_values(kind):
    given = _variants(CODES)[kind]
    before = np.array(given, copy=True)
    np.testing.assert_array_equal(lo.row_connections(given, False), lo.row_connections(CODES, False))
    np.testing.assert_array_equal(lo.rolling_window_sum(given, 2), lo.rolling_window_sum(CODES, 2))
    np.testing.assert_array_equal(given, before)


def test_bool_array_converts_to_zero_and_one():
    codes = np.array([[True, False, True]])
    np.testing.assert_array_equal(lo.row_connections(codes, False), [[0.0, 1.0, 0.0]])


@pytest.mark.parametrize(
    "codes",
    [
        np.ones(3),  # 1-D where 2-D is expected
        np.ones((2, 2, 2)),
        [[1.0, 0.0], [0.0, 1.0]],  # nested list: no array protocol
        np.ones((2, 2), dtype=np.complex128),
        np.array([["a", "b"]], dtype=object),
        "codes",
    ],
)
def test_refused_arrays(codes):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        lo.row_connections(codes)


def test_2d_where_1d_is_expected_is_refused():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        lo.connection_matrix(np.ones((1, 2)), np.ones(2))


@pytest.mark.parametrize(
    "count, expected_same_as",
    [(True, 1), (False, 0), (np.int64(2), 2), (np.int32(-3), -3), (-(2**31), 0)],
)
def test_accepted_counts(count, expected_same_as):
    np.testing.assert_array_equal(
        lo.rolling_window_sum(CODES, count), lo.rolling_window_sum(CODES, expected_same_as))


@pytest.mark.parametrize("count", [2**31, -(2**31) - 1, 2.0, np.float64(2.0), "2", np.bool_(True), None])
def test_refused_counts(count):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        lo.rolling_window_sum(CODES, count)


@pytest.mark.parametrize("scale", [2, np.float32(2.0), np.int64(2), True])
def test_accepted_scales(scale):
    g, r = np.array([1.0, 0.0, 1.0]), np.array([0.0, 1.0, 1.0])
    np.testing.assert_array_equal(
        lo.connection_matrix(g, r, scale), lo.connection_matrix(g, r, float(scale)))


@pytest.mark.parametrize("scale", ["1.0", None, [1.0]])
def test_refused_scales(scale):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        lo.connection_matrix(np.ones(2), np.ones(2), scale)


@pytest.mark.parametrize("flag", [1, 0, np.bool_(True), "True", None, 1.0])
def test_flags_must_be_exactly_true_or_false(flag):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        lo.row_connections(CODES, flag)


@pytest.mark.parametrize(
    "indices",
    [[1, 2], (1, 2), range(1, 3), np.array([1, 2]), [True, 2], [np.int64(1), 2],
     bytearray(b"\x01\x02")],
)
def test_accepted_integer_lists(indices):
    assert lo.flat_index(indices, [3, 4]) == 7


class _Text(str):
    pass


class _Bytes(bytes):
    pass


@pytest.mark.parametrize(
    "indices",
    ["12", b"\x01\x02", _Text("12"), _Bytes(b"\x01\x02"), [1, 2.0], [1, 2**31], [1, None],
     [[1], 2], {1, 2}, 12],
)
def test_refused_integer_lists(indices):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        lo.flat_index(indices, [3, 4])


def test_results_are_fresh_c_ordered_float64_arrays():
    codes = CODES.copy()
    result = lo.rolling_window_sum(codes, 1)  # copies every line unchanged
    assert result.dtype == np.float64 and result.flags.c_contiguous and result.flags.writeable
    assert not np.shares_memory(result, codes)
    result[:] = -1.0
    np.testing.assert_array_equal(codes, CODES)
    codes[:] = 7.0
    again = lo.rolling_window_sum(CODES, 1)
    np.testing.assert_array_equal(again, CODES)
    assert result[0, 0] == -1.0


def test_result_keeps_its_memory_after_inputs_are_gone():
    result = lo.row_connections(np.ones((200, 30)))
    view = result[5:, 2:]
    del result
    assert view.shape == (195, 433) and np.all(view == 1.0)


@pytest.mark.parametrize("shape", [(0, 3), (4, 0), (0, 0), (1, 1), (2, 5)])
def test_empty_and_tiny_shapes_keep_row_and_column_meaning(shape):
    codes = np.arange(np.prod(shape), dtype=float).reshape(shape)
    result = lo.rolling_window_sum(codes, 1)
    assert result.shape == shape
    np.testing.assert_array_equal(result, codes)


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda: lo.connection_matrix(np.ones(3), np.ones(2)), RuntimeError,
         "addition: incompatible matrix dimensions: 3x2 and 2x2"),
        (lambda: lo.flat_index([0], [1, 2]), ValueError,
         "Number of indices must match number of dimensions."),
        (lambda: lo.flat_index([3], [3]), IndexError, "Tensor index out of range for its dimension."),
    ],
)
def test_library_errors_reach_python_with_their_kind_and_text(call, kind, message):
    with pytest.raises(kind, match="^" + re.escape(message) + "$"):
        call()


def _misaligned(a):
    """The values of `a` in a writable array that starts one byte past an aligned address."""
    a = np.ascontiguousarray(a)
    raw = np.zeros(a.nbytes + 16, dtype=np.uint8)
    start = (-raw.ctypes.data) % 16 + 1
    out = np.frombuffer(raw.data, dtype=a.dtype, count=a.size, offset=start).reshape(a.shape)
    out[...] = a
    assert out.ctypes.data % 8 == 1 and out.flags.writeable
    return out


def folded(values, groups):
    totals, started = np.zeros((2, values.shape[1])), np.zeros(2, dtype=np.uint8)
    _engine.fold_rows(values, groups, totals, started)
    return totals


def test_arrays_at_any_byte_offset_give_the_same_results():
    # Arrays can sit at any byte (a buffer sliced at an odd byte, an array unpickled from inside
    # a message); they are read without misaligned access, with the same results.
    codes = np.array([[1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
    tensor, times = np.array([1.0, 2, 2, 1, 5, 5, 5, 5]), np.array([0.0, 1.0, 4.0])
    lookup = np.array([[0, 0], [1, 1], [0, 0]], dtype=np.int32)
    weights = np.array([0.25, 0.5, 1.0])

    def calls(m):
        return [
            lo.accumulate_stanza(m(codes), 2, 0, False, True),
            lo.connection_matrix(m(codes[0]), m(codes[2]), 0.5),
            lo.apply_tensor_unit(m(tensor), [2, 2, 2], [], [1], [], m(lookup), [1, 2], m(codes),
                                 m(times), True, True),
            lo.apply_tensor_unit(m(tensor), [2, 2, 2], [], [1], [], m(lookup.astype(float)),
                                 [1, 2], m(codes), m(times)),
            lo.accumulate_unit(m(codes), [2], lambda d: m(weights)),
            _engine.batch_networks(m(tensor), [2, 2, 2], [1], m(lookup), m(codes),
                                   m(np.array([2, 0, 1])), m(times), m(np.array([0, 1, 3])),
                                   m(np.array([0, -1, 0], dtype=np.int32)), 1,
                                   carried=m(np.array([1], dtype=np.uint8))),
            folded(m(codes), m(np.array([1, 0, 1]))),
        ]

    for got, expected in zip(calls(_misaligned), calls(lambda a: a)):
        if isinstance(expected, dict):
            assert list(got) == list(expected)
            for key in expected:
                np.testing.assert_array_equal(got[key], expected[key], err_msg=key)
        else:
            np.testing.assert_array_equal(got, expected)

    rows = np.empty((2, 6))
    with pytest.raises(ValueError, match="rows_out must be aligned"):
        _engine.batch_networks(tensor, [2, 2, 2], [1], lookup, codes, np.arange(3), times,
                               np.array([0, 3]), np.array([0, -1, 0], dtype=np.int32), 1,
                               rows_out=_misaligned(rows))
    with pytest.raises(ValueError, match="totals must be aligned"):
        _engine.fold_rows(codes, np.zeros(3, dtype=np.int64), _misaligned(np.zeros((1, 2))),
                          np.zeros(1, dtype=np.uint8))
