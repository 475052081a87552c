"""Sizes beyond the library's 32-bit counts are refused with a clear error before anything is
allocated, never wrapped. Every input here costs next to nothing to build: arrays with no
columns or no rows hold no memory whatever their other extent."""

import re

import numpy as np
import pytest

import _liborvek as lo
from reference import Recorder

BIG = 2**31 - 1
ROW_LIMIT = "number of rows exceeds the 32-bit limit of 2147483647"
ELEM = "Mat::elem(): index out of bounds"
NO_FACTORS = np.zeros((0, 0), dtype=np.int32)
DEFAULT_TENSOR = np.array([1.0, 5.0])


def exact(message):
    return "^" + re.escape(message) + "$"


def tensor_call(function, codes, **overrides):
    args = dict(tensor=DEFAULT_TENSOR, dims=[2], dims_sender=[], dims_receiver=[], dims_mode=[],
                context_lookup=NO_FACTORS, unit_rows=[], codes=codes,
                times=np.zeros(codes.shape[0]))
    args.update(overrides)
    return function(**args)


# 2^31 lines of no codes: the row loops would count past the largest 32-bit integer.
MANY_LINES = np.zeros((2**31, 0))

LINE_LOOPS = {
    "row_connections": lambda a: lo.row_connections(a),
    "rolling_window_sum": lambda a: lo.rolling_window_sum(a, 3),
    "accumulate_stanza": lambda a: lo.accumulate_stanza(a, BIG, BIG),
    "accumulate_stanza ordered": lambda a: lo.accumulate_stanza(a, ordered=True),
    "accumulate_unit": lambda a: lo.accumulate_unit(a, [], len),
    "accumulate_unit_with_rows": lambda a: lo.accumulate_unit_with_rows(a, [], len),
    "finalize_row_connections": lambda a: lo.finalize_row_connections(a, 0, True),
    "aggregate_row_connections": lambda a: lo.aggregate_row_connections(a, 0, True),
    "finalize_self_connections": lambda a: lo.finalize_self_connections(a, 0),
    "aggregate_self_connections": lambda a: lo.aggregate_self_connections(a, 0),
}


@pytest.mark.parametrize("call", list(LINE_LOOPS.values()), ids=list(LINE_LOOPS))
def test_2_to_the_31_lines_are_refused(call):
    with pytest.raises(ValueError, match=exact(ROW_LIMIT)):
        call(MANY_LINES)


def test_weight_rows_has_no_line_count_to_overflow():
    # It weighs values, not lines: any shape is its own result.
    assert lo.weight_rows(MANY_LINES).shape == (2**31, 0)


# 50,000 codes and no lines: p^2 and p(p - 1) both pass 2^31.
MANY_CODES = np.zeros((0, 50_000))

CODE_COUNTS = {
    "row_connections": (lambda a: lo.row_connections(a), "at most 46341 codes"),
    "accumulate_stanza": (lambda a: lo.accumulate_stanza(a), "32-bit limit"),
    "accumulate_stanza ordered": (lambda a: lo.accumulate_stanza(a, ordered=True), "32-bit limit"),
    "accumulate_unit": (lambda a: lo.accumulate_unit(a, [], len), "32-bit limit"),
    "accumulate_unit_with_rows": (lambda a: lo.accumulate_unit_with_rows(a, [], len),
                                  "32-bit limit"),
    "apply_tensor_unit": (lambda a: tensor_call(lo.apply_tensor_unit, a), "32-bit limit"),
    "accumulate_unit_networks": (lambda a: tensor_call(lo.accumulate_unit_networks, a),
                                 "32-bit limit"),
}


@pytest.mark.parametrize("call, message", list(CODE_COUNTS.values()), ids=list(CODE_COUNTS))
def test_too_many_codes_are_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call(MANY_CODES)


@pytest.mark.parametrize("p", [46341, 65536, BIG])
@pytest.mark.parametrize("call", [lo.finalize_row_connections, lo.aggregate_row_connections,
                                  lo.finalize_self_connections, lo.aggregate_self_connections])
def test_n_codes_up_to_the_largest_int_are_refused_without_wrapping(call, p):
    # BIG^2 still fits in 64 bits: the check itself must not wrap either.
    with pytest.raises(ValueError, match=f"n_codes {p} is too large"):
        call(np.zeros((0, 0)), p)


def test_rolling_sums_have_no_code_limit():
    assert lo.rolling_window_sum(MANY_CODES, BIG).shape == (0, 50_000)


@pytest.mark.parametrize(
    "dims, lookup_columns",
    [([BIG] * 8, 0), ([BIG, BIG, 2], 2), ([65536, 32768, 2], 2), ([2**30, 4, 2], 2)],
)
def test_huge_tensor_shapes_do_not_wrap_into_a_matching_length(dims, lookup_columns):
    codes = np.zeros((1, 2))
    for function in (lo.apply_tensor_unit, lo.accumulate_unit_networks):
        with pytest.raises(ValueError, match="tensor length does not match the product of dims"):
            tensor_call(function, codes, dims=dims, unit_rows=[0],
                        context_lookup=np.zeros((1, lookup_columns), dtype=np.int32))


@pytest.mark.parametrize(
    "lines, asked_first, refused_at_once",
    [(3, [3, 4, 3 + 65535], [3 + 65536, BIG]), (100_000, [199_999], [200_000, BIG])],
)
def test_rows_far_past_the_context_are_refused_before_their_index_list_is_built(
        lines, asked_first, refused_at_once):
    # A row at or past the end is offered to the callback first, then refused. The index list
    # 0 .. row it is offered is only built while it is of the size of the context (twice the
    # lines, at least 65536 entries); a row further out is refused at once: its list alone
    # would take 16 GiB at 2^31 - 1.
    codes = np.zeros((lines, 0))
    for row in asked_first + refused_at_once:
        rec = Recorder()
        with pytest.raises(IndexError, match=exact(ELEM)):
            lo.accumulate_unit_with_rows(codes, [1, row], rec)
        assert rec.unit_rows == ([1, row] if row in asked_first else [1])
