"""Weight models, the fold, row finalisation and aggregation, self-connections, weight_rows."""

import re

import numpy as np
import pytest

import _liborvek as lo
from reference import fold, sequential_sum

LINE = np.arange(1.0, 10.0)  # one directed row, p = 3: M(a, b) = LINE[a + 3 b]
FOLD = np.array([6.0, 10.0, 14.0])  # (0,1) = 2 + 4, (0,2) = 3 + 7, (1,2) = 6 + 8
FOLD_DIAG = np.array([1.0, 6.0, 5.0, 10.0, 14.0, 9.0])
WEIGHTS = ["binary", "product", "sqrt", "log1p"]
UNKNOWN = "Unknown weight model '{}'; expected one of 'binary', 'product', 'sqrt', 'log1p'."
NOT_SQUARE = "row_conn must have n_codes^2 columns"
NEGATIVE = "n_codes must not be negative"

# Every function that takes `weight`, called on a row_conn / rows array with n_codes 3.
WEIGHTED = {
    "finalize_row_connections": lambda a, **kw: lo.finalize_row_connections(a, 3, **kw),
    "aggregate_row_connections": lambda a, **kw: lo.aggregate_row_connections(a, 3, **kw),
    "finalize_self_connections": lambda a, **kw: lo.finalize_self_connections(a, 3, **kw),
    "aggregate_self_connections": lambda a, **kw: lo.aggregate_self_connections(a, 3, **kw),
    "weight_rows": lambda a, **kw: lo.weight_rows(a, **kw),
}
WITH_N_CODES = [
    lo.finalize_row_connections,
    lo.aggregate_row_connections,
    lo.finalize_self_connections,
    lo.aggregate_self_connections,
]


def close(actual, expected):
    """Equal up to the last bit that numpy's sqrt/log1p may round differently from libm's."""
    np.testing.assert_allclose(actual, expected, rtol=1e-15, atol=0)


def exact(pattern):
    return "^" + re.escape(pattern) + "$"


@pytest.fixture
def random_rows():
    """40 directed rows over 5 codes: mostly counts, some fractions, zeros, negatives, a NaN."""
    rng = np.random.default_rng(7)
    rows = rng.integers(0, 4, size=(40, 25)) * rng.random((40, 25))
    rows[rng.random((40, 25)) < 0.3] = 0.0
    rows[3, 6] = -0.5
    rows[5, 12] = np.nan
    return rows


# --- weight names -------------------------------------------------------------------------

@pytest.mark.parametrize(
    "weight, expected",
    [
        ("binary", np.ones(3)), ("BINARY", np.ones(3)), (True, np.ones(3)),
        ("product", FOLD), ("PRODUCT", FOLD), ("Product", FOLD), (False, FOLD),
        ("sqrt", np.sqrt(FOLD)), ("SQRT", np.sqrt(FOLD)),
        ("log1p", np.log1p(FOLD)), ("LOG1P", np.log1p(FOLD)), ("Log1P", np.log1p(FOLD)),
        ("log", np.log1p(FOLD)), ("LOG", np.log1p(FOLD)),
    ],
)
def test_weight_names_and_flags(weight, expected):
    close(lo.finalize_row_connections(LINE[None], 3, weight=weight), expected[None])


@pytest.mark.parametrize("name", WEIGHTED)
@pytest.mark.parametrize("weight", ["", " binary", "binary ", "Foo", "logg", "bin ary"])
def test_unknown_weight_name_is_quoted_as_given(name, weight):
    with pytest.raises(ValueError, match=exact(UNKNOWN.format(weight))):
        WEIGHTED[name](LINE[None], weight=weight)


@pytest.mark.parametrize("name", WEIGHTED)
@pytest.mark.parametrize("weight", [1, 0, None, 1.0, b"binary", np.bool_(True)])
def test_weight_of_other_types_is_refused(name, weight):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        WEIGHTED[name](LINE[None], weight=weight)


@pytest.mark.parametrize("name", WEIGHTED)
def test_bools_are_binary_and_product(name, random_rows):
    rows = random_rows[:, :9]
    call = WEIGHTED[name]
    for ordered in (False, True):
        np.testing.assert_array_equal(call(rows, ordered=ordered, weight=True),
                                      call(rows, ordered=ordered, weight="binary"))
        np.testing.assert_array_equal(call(rows, ordered=ordered, weight=False),
                                      call(rows, ordered=ordered, weight="product"))


def test_weight_is_resolved_before_the_arrays_are_looked_at():
    # A wrong width or a negative n_codes would fail too; the weight name is reported first.
    for call in (lambda: lo.finalize_row_connections(np.ones((2, 8)), 3, True, "nope"),
                 lambda: lo.aggregate_self_connections(np.ones((2, 8)), -3, weight="nope")):
        with pytest.raises(ValueError, match=exact(UNKNOWN.format("nope"))):
            call()


# --- finalize / aggregate worked examples -------------------------------------------------

@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, np.ones(3)),
        ({"weight": "product"}, FOLD),
        ({"weight": "sqrt"}, np.sqrt(FOLD)),
        ({"weight": "log1p"}, np.log1p(FOLD)),
        ({"weight": "product", "diagonal": True}, FOLD_DIAG),
        ({"weight": "binary", "diagonal": True}, np.ones(6)),
        ({"weight": "sqrt", "diagonal": True}, np.sqrt(FOLD_DIAG)),
        ({"ordered": True}, LINE),
        ({"ordered": True, "weight": "product"}, LINE),
        ({"ordered": True, "weight": "sqrt"}, np.sqrt(LINE)),
        ({"ordered": True, "weight": "log1p", "diagonal": True}, np.log1p(LINE)),
        ({"ordered": True, "diagonal": True}, LINE),
    ],
)
def test_finalize_worked_row(kwargs, expected):
    close(lo.finalize_row_connections(LINE[None], 3, **kwargs), expected[None])
    close(lo.aggregate_row_connections(LINE[None], 3, **kwargs), expected)


def test_binary_aggregate_counts_the_lines_with_a_positive_pair():
    # p = 2, pair (0, 1) = b + c: lines 1 and 3 positive, line 2 zero, line 4 negative.
    rows = np.array([[0.0, 0.2, 0.0, 0.0], [5.0, 0.0, 0.0, 5.0], [0.0, 3.0, 4.0, 0.0],
                     [0.0, -1.0, 0.0, 0.0]])
    np.testing.assert_array_equal(lo.aggregate_row_connections(rows, 2), [1.0 + 1.0 - 1.0])
    np.testing.assert_array_equal(lo.aggregate_row_connections(rows, 2, weight="product"),
                                  [0.2 + 7.0 - 1.0])


@pytest.mark.parametrize(
    "row, n_codes, diagonal, expected",
    [
        ([1.0, 2.0, 3.0, 4.0], 2, False, [5.0]),
        ([1.0, 2.0, 3.0, 4.0], 2, True, [1.0, 5.0, 4.0]),
        ([7.0], 1, True, [7.0]),
        ([7.0], 1, False, []),  # no pair for one code
        ([], 0, True, []),
        ([], 0, False, []),
    ],
)
def test_small_folds(row, n_codes, diagonal, expected):
    out = lo.finalize_row_connections(np.array([row]).reshape(1, -1), n_codes, False, "product",
                                      diagonal)
    np.testing.assert_array_equal(out, np.array(expected).reshape(1, -1))


@pytest.mark.parametrize("p", [2, 5, 9])
@pytest.mark.parametrize("diagonal", [False, True])
def test_fold_matches_the_pair_order(p, diagonal):
    rows = np.random.default_rng(p).random((4, p * p))
    out = lo.finalize_row_connections(rows, p, False, "product", diagonal)
    np.testing.assert_array_equal(out, [fold(r, diagonal) for r in rows])


@pytest.mark.parametrize("width", [0, 8, 9, 16])
@pytest.mark.parametrize("ordered, diagonal, w", [(True, False, 9), (True, True, 9),
                                                  (False, False, 3), (False, True, 6)])
def test_no_lines_gives_an_empty_result_for_any_width(width, ordered, diagonal, w):
    rows = np.zeros((0, width))
    assert lo.finalize_row_connections(rows, 3, ordered, "binary", diagonal).shape == (0, w)
    np.testing.assert_array_equal(
        lo.aggregate_row_connections(rows, 3, ordered, "binary", diagonal), np.zeros(w))


@pytest.mark.parametrize(
    "width, ordered, diagonal, sizes",
    [
        (8, True, False, "1x9 and 1x8"),
        (10, True, True, "1x9 and 1x10"),
        (16, False, False, "1x3 and 1x6"),  # the fold takes p = 4 from the width
        (16, False, True, "1x6 and 1x10"),
        (4, False, False, "1x3 and 1x1"),
        (3, False, True, "1x6 and 1x3"),
    ],
)
@pytest.mark.parametrize("n_lines", [1, 3])
def test_wrong_width_fails_at_the_copy(width, ordered, diagonal, sizes, n_lines):
    rows = np.ones((n_lines, width))
    message = exact("copy into submatrix: incompatible matrix dimensions: " + sizes)
    for call in (lo.finalize_row_connections, lo.aggregate_row_connections):
        with pytest.raises(RuntimeError, match=message):
            call(rows, 3, ordered, "binary", diagonal)


@pytest.mark.parametrize("width, n_codes", [(7, 3), (8, 3), (10, 3), (12, 3), (2, 1), (5, 2)])
@pytest.mark.parametrize("diagonal", [False, True])
def test_unordered_width_near_the_square_is_refused(width, n_codes, diagonal):
    # round(sqrt(width)) == n_codes, so the fold would silently pad or cut every line.
    rows = np.ones((2, width))
    for call in (lo.finalize_row_connections, lo.aggregate_row_connections):
        with pytest.raises(ValueError, match=exact(NOT_SQUARE)):
            call(rows, n_codes, False, "product", diagonal)


# --- self-connections ---------------------------------------------------------------------

ZERO_SELF = np.array([0.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0])


@pytest.mark.parametrize(
    "line, kwargs, expected",
    [
        (LINE, {}, [1.0, 1.0, 1.0]),
        (LINE, {"weight": "product"}, [1.0, 5.0, 9.0]),
        (LINE, {"ordered": True}, [1.0, 5.0, 9.0]),
        (LINE, {"weight": "sqrt"}, [1.0, np.sqrt(5.0), 3.0]),
        (LINE, {"weight": "log1p", "ordered": True}, np.log1p([1.0, 5.0, 9.0])),
        (ZERO_SELF, {}, [0.0, 1.0, 1.0]),
    ],
)
def test_finalize_self_worked_rows(line, kwargs, expected):
    close(lo.finalize_self_connections(line[None], 3, **kwargs), np.array(expected)[None])


@pytest.mark.parametrize(
    "aggregate, second_line, weight, expected",
    [
        (lo.aggregate_row_connections, LINE, "binary", [2.0, 2.0, 2.0]),
        (lo.aggregate_row_connections, LINE, "product", [12.0, 20.0, 28.0]),
        (lo.aggregate_self_connections, ZERO_SELF, "binary", [1.0, 2.0, 2.0]),
        (lo.aggregate_self_connections, ZERO_SELF, "product", [1.0, 10.0, 18.0]),
    ],
)
def test_aggregate_two_lines(aggregate, second_line, weight, expected):
    rows = np.vstack([LINE, second_line])
    np.testing.assert_array_equal(aggregate(rows, 3, weight=weight), expected)


def test_self_width_checks():
    for n_lines in (0, 2):
        with pytest.raises(ValueError, match=exact(NOT_SQUARE)):
            lo.finalize_self_connections(np.ones((n_lines, 8)), 3)
    with pytest.raises(ValueError, match=exact(NOT_SQUARE)):
        lo.aggregate_self_connections(np.ones((2, 8)), 3)
    # Without lines the aggregate reads nothing, so the width does not matter.
    np.testing.assert_array_equal(lo.aggregate_self_connections(np.ones((0, 8)), 3), np.zeros(3))
    assert lo.finalize_self_connections(np.ones((0, 9)), 3).shape == (0, 3)
    np.testing.assert_array_equal(lo.aggregate_self_connections(np.ones((0, 9)), 3), np.zeros(3))
    assert lo.finalize_self_connections(np.ones((2, 0)), 0).shape == (2, 0)


# --- n_codes limits -----------------------------------------------------------------------

@pytest.mark.parametrize("call", WITH_N_CODES)
@pytest.mark.parametrize("n_lines", [0, 2])
@pytest.mark.parametrize("ordered", [False, True])
def test_negative_n_codes_is_refused(call, n_lines, ordered):
    # Width 9 = (-3)^2 would pass a width check; the sign is checked first.
    with pytest.raises(ValueError, match=exact(NEGATIVE)):
        call(np.ones((n_lines, 9)), -3, ordered)


@pytest.mark.parametrize("call", WITH_N_CODES)
@pytest.mark.parametrize("n_lines", [0, 1])
def test_n_codes_whose_square_overflows_32_bits(call, n_lines):
    message = "n_codes 46341 is too large: n_codes^2 exceeds the 32-bit limit of 2147483647"
    with pytest.raises(ValueError, match=exact(message)):
        call(np.ones((n_lines, 9)), 46341)


def test_largest_n_codes_sizes_empty_results():
    assert lo.finalize_row_connections(np.zeros((0, 0)), 46340, True).shape == (0, 46340 ** 2)
    assert lo.finalize_row_connections(np.zeros((0, 5)), 46340).shape == (0, 46340 * 46339 // 2)
    assert lo.finalize_self_connections(np.zeros((0, 46340 ** 2)), 46340).shape == (0, 46340)


# --- exact identities on random data ------------------------------------------------------

@pytest.mark.parametrize("weight", WEIGHTS)
@pytest.mark.parametrize("ordered, diagonal", [(False, False), (False, True), (True, False)])
def test_row_identities(random_rows, weight, ordered, diagonal):
    before = random_rows.copy()
    rows = lo.finalize_row_connections(random_rows, 5, ordered, weight, diagonal)
    total = lo.aggregate_row_connections(random_rows, 5, ordered, weight, diagonal)
    np.testing.assert_array_equal(total, sequential_sum(rows, rows.shape[1]))
    raw = lo.finalize_row_connections(random_rows, 5, ordered, "product", diagonal)
    np.testing.assert_array_equal(lo.weight_rows(raw, ordered, weight), rows)
    np.testing.assert_array_equal(random_rows, before)


@pytest.mark.parametrize("weight", WEIGHTS)
@pytest.mark.parametrize("ordered", [False, True])
def test_self_identities(random_rows, weight, ordered):
    rows = lo.finalize_self_connections(random_rows, 5, ordered, weight)
    np.testing.assert_array_equal(rows, lo.weight_rows(random_rows[:, ::6], ordered, weight))
    np.testing.assert_array_equal(lo.aggregate_self_connections(random_rows, 5, ordered, weight),
                                  sequential_sum(rows, 5))


@pytest.mark.parametrize("weight", WEIGHTS)
def test_unordered_self_connections_are_the_diagonal_pairs_of_the_fold(random_rows, weight):
    pairs = lo.finalize_row_connections(random_rows, 5, False, weight, True)
    diagonal_pairs = [j * (j + 3) // 2 for j in range(5)]
    np.testing.assert_array_equal(lo.finalize_self_connections(random_rows, 5, False, weight),
                                  pairs[:, diagonal_pairs])


# --- weight models on unusual values ------------------------------------------------------

VALUES = np.array([[0.0, 0.5, 2.0, -1.0, np.nan, 4.0, 9.0, -2.0]])


@pytest.mark.parametrize(
    "ordered, weight, expected",
    [
        (False, "binary", [0.0, 1.0, 1.0, -1.0, np.nan, 1.0, 1.0, -2.0]),
        (True, "binary", VALUES[0]),
        (False, "product", VALUES[0]),
        (True, "product", VALUES[0]),
        (False, "sqrt", [0.0, np.sqrt(0.5), np.sqrt(2.0), np.nan, np.nan, 2.0, 3.0, np.nan]),
        (True, "log1p", [0.0, np.log1p(0.5), np.log1p(2.0), -np.inf, np.nan, np.log1p(4.0),
                         np.log1p(9.0), np.nan]),
    ],
)
def test_weight_rows_on_edge_values(ordered, weight, expected):
    close(lo.weight_rows(VALUES, ordered, weight), np.array(expected)[None])


def test_weight_rows_defaults_and_shapes():
    rows = np.array([[3.0, 0.0, -2.0], [0.25, 7.0, 0.0]])
    np.testing.assert_array_equal(lo.weight_rows(rows), [[1.0, 0.0, -2.0], [1.0, 1.0, 0.0]])
    copy = lo.weight_rows(rows, ordered=True)
    np.testing.assert_array_equal(copy, rows)
    copy[0, 0] = 99.0
    assert rows[0, 0] == 3.0
    for shape in [(0, 4), (3, 0), (0, 0)]:
        assert lo.weight_rows(np.zeros(shape), weight="sqrt").shape == shape


def test_nan_line_stays_nan_under_binary():
    line = LINE.copy()
    line[1] = np.nan  # pair (0, 1) = NaN + 4
    np.testing.assert_array_equal(lo.finalize_row_connections(line[None], 3),
                                  [[np.nan, 1.0, 1.0]])


# --- arguments ----------------------------------------------------------------------------

def test_keyword_arguments_and_read_only_input():
    rows = np.asfortranarray(np.vstack([LINE, ZERO_SELF]))
    rows.flags.writeable = False
    np.testing.assert_array_equal(
        lo.aggregate_row_connections(diagonal=True, weight="product", ordered=False, n_codes=3,
                                     row_conn=rows),
        2 * FOLD_DIAG - [1.0, 0.0, 0.0, 0.0, 0.0, 0.0])
    np.testing.assert_array_equal(
        lo.finalize_self_connections(weight="product", n_codes=3, row_conn=rows),
        [[1.0, 5.0, 9.0], [0.0, 5.0, 9.0]])
    np.testing.assert_array_equal(lo.weight_rows(rows=rows, weight=False), rows)
