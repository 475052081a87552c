"""apply_tensor_unit: the tensor model, its checks, and the accumulation of hits and misses."""

import re

import numpy as np
import pytest

import _liborvek as lo
from result_checks import assert_inputs_untouched_and_results_fresh, same_values_elsewhere

OUT_OF_RANGE = "Tensor index out of range for its dimension."

# Three lines, two codes, the default model (weight 1, window 5) unless a case says otherwise.
CODES = np.array([[1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
TIMES = np.array([0.0, 1.0, 4.0])
NO_FACTORS = np.zeros((3, 0), dtype=np.int32)
DEFAULT = np.array([1.0, 5.0])


def run(tensor=DEFAULT, dims=(2,), lookup=NO_FACTORS, unit_rows=(1, 2), codes=CODES, times=TIMES,
        receivers=(), ordered=True, misses=False):
    return lo.apply_tensor_unit(
        np.asarray(tensor, dtype=float), list(dims), [], list(receivers), [],
        np.asarray(lookup, dtype=np.int32), list(unit_rows), np.asarray(codes, dtype=float),
        np.asarray(times, dtype=float), ordered, misses)


def ground_of(row, p, c):
    """The ground vector seen through response code c of a directed row (b[c] = 1, c not ground)."""
    return np.asarray(row)[c * p:(c + 1) * p]


# ----------------------------------------------------------------------------------------------
# A slow reference written straight from the model's formulas, lookups included.
# ----------------------------------------------------------------------------------------------

def _flat_index(index, dims):
    linear, stride = 0, 1
    for k, d in zip(index, dims):
        if not 0 <= k < d:
            raise IndexError(OUT_OF_RANGE)
        linear += k * stride
        stride *= d
    return linear


def reference(tensor, dims, receivers, lookup, unit_rows, codes, times, ordered, misses):
    n, p = codes.shape
    default = list(dims) == [2]

    def look(index):
        return tensor[_flat_index(index, dims)]

    rows, miss_rows = [], []
    for r in unit_rows:
        response = [int(x) for x in lookup[r]] if not default else []
        if not default:
            look(response + [1])
        g = np.zeros(p)
        for i in range(r - 1, -1, -1):
            if default:
                v, w = tensor[1], tensor[0]
            else:
                pair = [int(x) for x in lookup[i]] + [1]
                for a in receivers:
                    pair[a] = (response + [1])[a]
                v = look(pair[:-1] + [1])
                w = look(pair[:-1] + [0]) if times[i] + v > times[r] else None
            if times[i] + v > times[r]:
                g = g + w * codes[i]
        wr = tensor[0] if default else look(response + [0])
        b = codes[r]
        H = np.zeros((p, p))
        for a in range(p):
            for c in range(p):
                if ordered:
                    H[a, c] = g[a] * b[c] + (0.5 * wr * b[a] * b[c] if a != c else 0.0)
                else:
                    H[a, c] = g[a] * b[c] + b[a] * g[c] + wr * b[a] * b[c]
        rows.append(H.flatten(order="F"))
        absent = (b == 0).astype(float)
        miss_rows.append(np.outer(g, absent).flatten(order="F"))
    rows = np.array(rows).reshape(len(unit_rows), p * p)
    out = {"connection_counts": rows.sum(axis=0), "row_connection_counts": rows}
    if misses and p > 0:
        miss_rows = np.array(miss_rows).reshape(len(unit_rows), p * p)
        out["miss_counts"] = miss_rows.sum(axis=0)
        out["row_miss_counts"] = miss_rows
    return out


def assert_results_equal(got, expected, exact=True):
    assert list(got) == list(expected)
    for key in expected:
        assert got[key].shape == expected[key].shape, key
        if exact:
            np.testing.assert_array_equal(got[key], expected[key], err_msg=key)
        else:
            np.testing.assert_allclose(got[key], expected[key], rtol=1e-12, atol=1e-12, err_msg=key)


# ----------------------------------------------------------------------------------------------
# Worked examples
# ----------------------------------------------------------------------------------------------

# The same two factor columns with levels 0, 1, 0; weight 1 where ground and response levels
# agree, 2 where they differ; window 5 everywhere.
SAME_FACTOR = dict(tensor=[1, 2, 2, 1, 5, 5, 5, 5], dims=(2, 2, 2),
                   lookup=[[0, 0], [1, 1], [0, 0]], receivers=(1,))


@pytest.mark.parametrize(
    "case, rows, misses",
    [
        (dict(), [[1, 0.5, 1.5, 0], [0, 0, 2, 1]], [[0, 0, 0, 0], [2, 1, 0, 0]]),
        (dict(ordered=False), [[3, 2, 2, 1], [0, 2, 2, 3]], [[0, 0, 0, 0], [2, 1, 0, 0]]),
        (SAME_FACTOR, [[2, 0.5, 2.5, 0], [0, 0, 3, 2]], [[0, 0, 0, 0], [3, 2, 0, 0]]),
    ],
    ids=["default", "unordered", "receiver-factor"],
)
def test_worked_examples(case, rows, misses):
    got = run(misses=True, **case)
    rows, misses = np.array(rows, dtype=float), np.array(misses, dtype=float)
    assert_results_equal(got, {
        "connection_counts": rows.sum(axis=0), "row_connection_counts": rows,
        "miss_counts": misses.sum(axis=0), "row_miss_counts": misses,
    })


def test_response_row_zero_has_no_ground():
    codes = np.array([[1.0, 1.0, 0.0], [1.0, 1.0, 1.0]])
    got = run(tensor=[2.0, 5.0], unit_rows=[0], codes=codes, times=[0.0, 0.0], misses=True,
              lookup=np.zeros((2, 0)))
    # Only half the response weight times the response's own pairs, off the diagonal.
    expected = np.zeros((3, 3))
    expected[0, 1] = expected[1, 0] = 1.0
    np.testing.assert_array_equal(got["row_connection_counts"][0], expected.flatten(order="F"))
    np.testing.assert_array_equal(got["row_miss_counts"], np.zeros((1, 9)))


@pytest.mark.parametrize("misses", [False, True])
def test_empty_unit(misses):
    got = run(unit_rows=[], misses=misses)
    assert list(got) == ["connection_counts", "row_connection_counts"] + (
        ["miss_counts", "row_miss_counts"] if misses else [])
    for key, value in got.items():
        np.testing.assert_array_equal(value, np.zeros((4,) if "row" not in key else (0, 4)))


def test_repeated_row_counts_twice():
    got = run(unit_rows=[2, 1, 2], misses=True)
    rows = got["row_connection_counts"]
    np.testing.assert_array_equal(rows[0], rows[2])
    np.testing.assert_array_equal(got["connection_counts"], 2 * rows[0] + rows[1])
    np.testing.assert_array_equal(got["miss_counts"], got["row_miss_counts"].sum(axis=0))


def test_miss_keys_only_when_asked_for_and_codes_exist():
    assert list(run()) == ["connection_counts", "row_connection_counts"]  # misses defaults to False
    got = run(codes=np.zeros((3, 0)), misses=True)
    assert list(got) == ["connection_counts", "row_connection_counts"]
    assert got["connection_counts"].shape == (0,) and got["row_connection_counts"].shape == (2, 0)


# Lines 0..4 each hold one code of their own; line 3 (time 1) is the response. Line 2 has the
# same time, line 1 a later one, line 0 an earlier one; line 4 comes after with the same time.
WINDOW_TIMES = [0.0, 2.0, 1.0, 1.0, 1.0]


@pytest.mark.parametrize(
    "window, times, ground",
    [
        (0.5, WINDOW_TIMES, [0, 1, 1, 0, 0]),   # an equal time is inside any positive window
        (0.0, WINDOW_TIMES, [0, 1, 0, 0, 0]),   # window 0: only the line with a later time
        (1.0, WINDOW_TIMES, [0, 1, 1, 0, 0]),   # 0 + 1 > 1 is false: the comparison is strict
        (1.5, WINDOW_TIMES, [1, 1, 1, 0, 0]),
        (1.5, [np.nan, 2.0, 1.0, 1.0, 1.0], [0, 1, 1, 0, 0]),   # NaN ground time: left out
        (1.5, [0.0, 2.0, 1.0, np.nan, 1.0], [0, 0, 0, 0, 0]),   # NaN response time: nothing
        (np.nan, WINDOW_TIMES, [0, 0, 0, 0, 0]),
        (np.inf, WINDOW_TIMES, [1, 1, 1, 0, 0]),
    ],
)
def test_time_window(window, times, ground):
    got = run(tensor=[1.0, window], lookup=np.zeros((5, 0)), unit_rows=[3], codes=np.eye(5),
              times=times)
    np.testing.assert_array_equal(ground_of(got["row_connection_counts"][0], 5, 3), ground)


def test_present_and_absent_response_cells_for_misses():
    # 0.5 is present; -0.0 is absent; NaN is not equal to 0, so it is not absent either.
    codes = np.array([[1.0, 2.0, 3.0], [0.5, -0.0, np.nan]])
    got = run(unit_rows=[1], codes=codes, times=[0.0, 0.0], lookup=np.zeros((2, 0)), misses=True)
    expected = np.zeros((3, 3))
    expected[:, 1] = [1.0, 2.0, 3.0]
    np.testing.assert_array_equal(got["row_miss_counts"][0], expected.flatten(order="F"))


def test_fractional_weights_and_windows_keep_their_precision():
    # Truncating to whole numbers would make the weight 0 and the window 2 (line 0 left out).
    codes = np.array([[1.0, 0.0], [1.0, 1.0]])
    got = run(tensor=[0.5, 2.5], unit_rows=[1], codes=codes, times=[0.0, 2.2],
              lookup=np.zeros((2, 0)))
    np.testing.assert_array_equal(got["row_connection_counts"][0], [0.5, 0.25, 0.75, 0.0])
    # One factor with every level 0 is the same model.
    factor = run(tensor=[0.5, 2.5], dims=(1, 2), unit_rows=[1], codes=codes, times=[0.0, 2.2],
                 lookup=[[0], [0]])
    assert_results_equal(factor, got)


def test_index_vector_positions():
    # Factors of sizes (2, 3), quantity axis 2, axis 1 taken from the response line. Ground line
    # 0 has levels (1, 2), response line 1 levels (0, 1): the pair weight is at 1 + 1*2 + 0*6 = 3,
    # the pair window at 1 + 1*2 + 1*6 = 9, the response weight at 0 + 1*2 + 0*6 = 2.
    dims = [2, 3, 2]
    assert [lo.flat_index(i, dims) for i in ([1, 1, 0], [1, 1, 1], [0, 1, 0])] == [3, 9, 2]
    tensor = np.arange(12.0)
    tensor[9] = 100.0  # the only window wide enough to reach back from time 50 to time 0
    got = run(tensor=tensor, dims=dims, lookup=[[1, 2], [0, 1]], receivers=[1], unit_rows=[1],
              codes=[[1.0, 0.0], [1.0, 1.0]], times=[0.0, 50.0])
    # g = (3, 0), w_r = 2: H(0,0) = 3, H(1,0) = w_r/2, H(0,1) = 3 + w_r/2, H(1,1) = 0.
    np.testing.assert_array_equal(got["row_connection_counts"][0], [3.0, 1.0, 4.0, 0.0])


@pytest.mark.parametrize("receivers", [[1], [1, 1], [1, 2], [2, 1]])
def test_duplicate_and_quantity_receivers_change_nothing(receivers):
    tensor = np.arange(1.0, 13.0)
    args = dict(tensor=tensor, dims=[2, 3, 2], lookup=[[1, 2], [0, 1], [1, 0]], unit_rows=[1, 2],
                codes=np.ones((3, 2)), times=[0.0, 0.0, 0.0], misses=True)
    assert_results_equal(run(receivers=receivers, **args), run(receivers=[1], **args))


# ----------------------------------------------------------------------------------------------
# Checks before any accumulation, in their order
# ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "case, error, message",
    [
        (dict(tensor=[], dims=(3, 0, 2)), ValueError, "tensor dims must be positive"),
        (dict(tensor=np.ones(5), dims=(3, 0, 2)), ValueError, "tensor dims must be positive"),
        (dict(tensor=[1.0], dims=(-1,)), ValueError, "tensor dims must be positive"),
        (dict(tensor=[1.0, 5.0, 0.0]), ValueError, "tensor length does not match the product of dims"),
        (dict(tensor=[1.0], dims=()), ValueError, "dims must have one entry per context column plus one"),
        (dict(tensor=np.ones(4), dims=(2, 2)), ValueError,
         "dims must have one entry per context column plus one"),
        (dict(tensor=np.ones(4), dims=(2, 2), lookup=np.zeros((3, 2))), ValueError,
         "dims must have one entry per context column plus one"),
        # dims mismatch is reported before short times and bad unit rows
        (dict(tensor=np.ones(4), dims=(2, 2), times=[0.0], unit_rows=[9]), ValueError,
         "dims must have one entry per context column plus one"),
        (dict(times=[0.0, 1.0]), ValueError, "times and context_lookup must cover every code row"),
        (dict(lookup=np.zeros((2, 1)), times=TIMES, unit_rows=[7]), ValueError,
         "times and context_lookup must cover every code row"),
        (dict(unit_rows=[1, 3]), IndexError, "unit row index out of range"),
        (dict(unit_rows=[-1], receivers=[5]), IndexError, "unit row index out of range"),
        (dict(unit_rows=[], receivers=[1]), IndexError, "receiver dimension out of range"),
        (dict(unit_rows=[], receivers=[0, -1]), IndexError, "receiver dimension out of range"),
        (dict(unit_rows=[], receivers=[2], lookup=np.zeros((3, 1)), tensor=np.ones(4), dims=(2, 2)),
         IndexError, "receiver dimension out of range"),
    ],
)
def test_input_checks(case, error, message):
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        run(**case)


@pytest.mark.parametrize(
    "case",
    [
        dict(lookup=np.zeros((1, 0))),              # no factor columns: its rows are not counted
        dict(times=[0.0, 1.0, 4.0, 9.0]),           # longer times
        dict(lookup=np.full((3, 3), 99)),           # default mode ignores the factor levels
        dict(lookup=np.zeros((3, 1)), receivers=[1], tensor=[1, 5], dims=(1, 2)),  # receiver F
    ],
)
def test_accepted_shapes_give_the_default_results(case):
    assert_results_equal(run(misses=True, **case), run(misses=True))


def _with_levels(lookup, function=lo.apply_tensor_unit, **changes):
    args = dict(tensor=np.array(SAME_FACTOR["tensor"], dtype=float), dims=[2, 2, 2],
                dims_sender=[], dims_receiver=[1], dims_mode=[], context_lookup=lookup,
                unit_rows=[1, 2], codes=CODES, times=TIMES)
    return function(**{**args, **changes})


# Levels read from a CSV file arrive as floats, ids as int64: both are fine as long as every
# value is a whole number that fits the 32-bit levels.
@pytest.mark.parametrize("dtype", [np.int8, np.uint16, np.int64, np.uint64, np.float16,
                                   np.float32, np.float64, bool])
def test_levels_of_any_integer_width_or_whole_floats(dtype):
    levels = np.array(SAME_FACTOR["lookup"])
    expected = _with_levels(levels.astype(np.int32))
    assert_results_equal(_with_levels(levels.astype(dtype)), expected)
    assert_results_equal(_with_levels(np.asfortranarray(levels.astype(dtype))), expected)


@pytest.mark.parametrize(
    "dtype, value, shown",
    [
        (float, 0.7, "0.7"),                          # would have been truncated to level 0
        (float, 1.5, "1.5"),
        (float, -0.5, "-0.5"),
        (np.float32, 0.25, "0.25"),
        (float, np.nan, "nan"),
        (float, -np.inf, "-inf"),
        (float, 2.0**31, "2147483648"),
        (np.int64, 2**32, "4294967296"),             # would have wrapped to level 0
        (np.int64, -(2**31) - 1, "-2147483649"),
        (np.uint64, 2**64 - 1, "18446744073709551615"),
    ],
)
def test_levels_that_are_not_whole_32_bit_numbers_are_refused(dtype, value, shown):
    levels = np.array(SAME_FACTOR["lookup"], dtype=dtype)
    levels[2, 1] = value
    message = ("context_lookup must hold whole numbers from -2147483648 to 2147483647 (factor "
               f"levels), but line 2, factor 1 holds {shown}")
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        _with_levels(levels)
    # Before anything else is looked at; in the pipeline only an unknown weight comes first.
    with pytest.raises(ValueError, match="^context_lookup"):
        _with_levels(levels, dims=[0], unit_rows=[7])
    with pytest.raises(ValueError, match="^context_lookup"):
        _with_levels(levels, lo.accumulate_unit_networks, dims=[0])
    with pytest.raises(ValueError, match="^Unknown weight model"):
        _with_levels(levels, lo.accumulate_unit_networks, weight="foo")


def test_too_many_codes_for_32_bit_rows_is_refused_before_allocating():
    # 46341 squared does not fit in 32 bits; the result would need 17 GB.
    with pytest.raises(ValueError, match="exceeds the 32-bit limit"):
        run(codes=np.zeros((0, 46341)), times=[], lookup=np.zeros((0, 0)), unit_rows=[])


# ----------------------------------------------------------------------------------------------
# Range errors raised while walking the lines
# ----------------------------------------------------------------------------------------------

# One factor of two levels; line 0 lies far outside every window.
FAR_TIMES = [-100.0, 0.0, 0.0, 0.0]


@pytest.mark.parametrize(
    "levels, unit_rows, dims, tensor, receivers, raises",
    [
        ([[2], [0], [0], [0]], [1], (2, 2), [1, 1, 1, 1], [], True),   # outside the window, still read
        ([[-1], [0], [0], [0]], [2], (2, 2), [1, 1, 1, 1], [], True),
        ([[0], [0], [0], [2]], [1, 2], (2, 2), [1, 1, 1, 1], [], False),  # after the last response row
        ([[0], [2], [0], [0]], [1], (2, 2), [1, 1, 1, 1], [], True),   # the response line itself
        ([[2], [0], [0], [0]], [0], (2, 2), [1, 1, 1, 1], [], True),   # ... even with no earlier line
        ([[0], [0], [5], [0]], [1, 3], (2, 2), [1, 1, 1, 1], [], True),  # after a finished row
        ([[5], [0], [0], [0]], [1], (2, 2), [1, 1, 1, 1], [0], False),  # receiver axis: r's level
        ([[0], [0], [0], [0]], [1], (2, 1), [1, 1], [], True),          # quantity axis of size 1
        ([[0], [0], [0], [0]], [], (2, 1), [1, 1], [], False),
        ([[7], [7], [-3], [7]], [1, 2, 3], (2,), [1, 5], [], False),   # default mode never checks
    ],
)
def test_lookup_range_errors(levels, unit_rows, dims, tensor, receivers, raises):
    call = lambda: run(tensor=tensor, dims=dims, lookup=levels, unit_rows=unit_rows,
                       codes=np.ones((4, 2)), times=FAR_TIMES, receivers=receivers)
    if raises:
        with pytest.raises(IndexError, match="^" + re.escape(OUT_OF_RANGE) + "$"):
            call()
    else:
        call()


# ----------------------------------------------------------------------------------------------
# The module against the reference on random models
# ----------------------------------------------------------------------------------------------

def _random_case(seed):
    rng = np.random.default_rng(seed)
    n, p = int(rng.integers(1, 9)), int(rng.integers(1, 5))
    codes = rng.choice([0.0, 1.0, 1.0, 0.5, 2.0], size=(n, p))
    times = rng.integers(0, 4, size=n).astype(float)  # unsorted, with ties
    if seed % 4 == 3:
        times[rng.integers(n)] = np.nan
    unit_rows = list(rng.integers(0, n, size=int(rng.integers(0, 6))))
    if seed % 3 == 0:  # default mode, factor levels that would be out of range
        factors = int(rng.integers(0, 3))
        lookup = rng.integers(-2, 9, size=(n, factors))
        return dict(tensor=np.array([rng.uniform(0, 2), rng.uniform(0, 3)]), dims=[2],
                    receivers=[], lookup=lookup, unit_rows=unit_rows, codes=codes, times=times)
    sizes = [int(s) for s in rng.integers(1, 4, size=int(rng.integers(0, 3)))]
    dims = sizes + [int(rng.integers(2, 4))]
    size = int(np.prod(dims))
    tensor = rng.uniform(0, 2, size=size)
    stride = int(np.prod(sizes))
    tensor[stride:2 * stride] = rng.uniform(0, 3, size=stride)  # windows
    lookup = np.column_stack([rng.integers(0, s, size=n) for s in sizes]) if sizes else np.zeros((n, 0))
    if seed % 5 in (1, 4) and sizes:
        column = int(rng.integers(len(sizes)))
        lookup[rng.integers(n), column] = sizes[column]  # out of range; read or not by chance
    receivers = list(rng.integers(0, len(sizes) + 1, size=int(rng.integers(0, 3))))
    return dict(tensor=tensor, dims=dims, receivers=receivers, lookup=lookup,
                unit_rows=unit_rows, codes=codes, times=times)


@pytest.mark.parametrize("ordered", [True, False])
@pytest.mark.parametrize("misses", [True, False])
@pytest.mark.parametrize("seed", range(30))
def test_against_reference(seed, ordered, misses):
    case = _random_case(seed)
    try:
        expected = reference(case["tensor"], case["dims"], case["receivers"],
                             np.asarray(case["lookup"], dtype=np.int32), case["unit_rows"],
                             case["codes"], case["times"], ordered, misses)
    except IndexError:
        with pytest.raises(IndexError, match="^" + re.escape(OUT_OF_RANGE) + "$"):
            run(ordered=ordered, misses=misses, **case)
        return
    assert_results_equal(run(ordered=ordered, misses=misses, **case), expected, exact=False)


# ----------------------------------------------------------------------------------------------
# Sorted times: only the lines that can fall in a window are read
# ----------------------------------------------------------------------------------------------

def _sorted_case(seed, n=120, p=3):
    """Sorted times with many ties; two factors, axis 1 taken from the response line. Factor 0
    has a third level that no line holds, so the windows at that level are read by no pair."""
    rng = np.random.default_rng([seed, 99])
    tensor = np.empty((3, 3, 2))
    tensor[..., 0] = rng.integers(1, 8, size=(3, 3)) / 4.0
    tensor[..., 1] = rng.uniform(0.0, 6.0, size=(3, 3))
    return dict(
        tensor=tensor, dims=[3, 3, 2], receivers=[1],
        lookup=np.column_stack([rng.integers(0, 2, n), rng.integers(0, 3, n)]),
        unit_rows=[0, n - 1, n - 1] + list(rng.integers(0, n, size=12)),
        codes=rng.choice([0.0, 1.0, 1.0, 0.5], size=(n, p)),
        times=np.sort(rng.integers(0, 40, size=n)).astype(float))


def _unread_windows(case, value):
    tensor = case["tensor"].copy()
    tensor[2, :, 1] = value
    return dict(case, tensor=tensor.ravel(order="F"))


def _reference_of(case, ordered=True, misses=True):
    with np.errstate(invalid="ignore"):  # inf - inf in the window tests, as in the library
        return reference(np.asarray(case["tensor"], dtype=float).ravel(order="F"), case["dims"],
                         case["receivers"], np.asarray(case["lookup"], dtype=np.int32),
                         case["unit_rows"], case["codes"], case["times"], ordered, misses)


@pytest.mark.parametrize("ordered", [True, False])
@pytest.mark.parametrize("seed", range(4))
def test_skipping_distant_lines_gives_exactly_the_full_walk(seed, ordered):
    case = _sorted_case(seed)
    # An infinite window anywhere in the tensor leaves no bound: every earlier line is read.
    full = run(ordered=ordered, misses=True, **_unread_windows(case, np.inf))
    assert_results_equal(full, _reference_of(_unread_windows(case, np.inf), ordered), exact=False)
    # A bound from the windows actually read, from a larger unread one, with NaN left out.
    for value in (0.0, 100.0, np.nan, -np.inf):
        assert_results_equal(run(ordered=ordered, misses=True, **_unread_windows(case, value)),
                             full)


@pytest.mark.parametrize("seed", range(3))
def test_default_mode_skips_lines_with_the_same_result(seed):
    case = _sorted_case(seed)
    weight, window = 0.75, 2.5
    default = run(tensor=[weight, window], dims=[2], lookup=np.zeros((120, 0)), receivers=[],
                  unit_rows=case["unit_rows"], codes=case["codes"], times=case["times"],
                  misses=True)
    # The same model with one factor whose only used level is 0; level 1 has an infinite
    # window that no pair reads, so every earlier line is read.
    full = run(tensor=[weight, 1.0, window, np.inf], dims=[2, 2], lookup=np.zeros((120, 1)),
               receivers=[], unit_rows=case["unit_rows"], codes=case["codes"],
               times=case["times"], misses=True)
    assert_results_equal(default, full)


def _times_variant(case, variant):
    times, tensor = case["times"].copy(), case["tensor"].copy()
    last = max(case["unit_rows"])
    if variant == "swapped pair":  # one pair out of order: every line is read
        k = int(np.flatnonzero(np.diff(times[:last + 1]) > 0)[len(times) // 4])
        times[k], times[k + 1] = times[k + 1], times[k]
    elif variant == "nan time":
        times[last // 2] = np.nan
    elif variant == "nan time after the last unit row":  # never read, so still sorted
        case = dict(case, unit_rows=[r for r in case["unit_rows"] if r < 100])
        times[110] = np.nan
    elif variant == "infinite times":
        times[:3], times[-5:] = -np.inf, np.inf
    elif variant == "nan windows":
        tensor[0, :, 1] = np.nan
    elif variant == "all windows nan":
        tensor[..., 1] = np.nan
    elif variant == "infinite window":
        tensor[1, 2, 1] = np.inf
    return dict(case, times=times, tensor=tensor)


@pytest.mark.parametrize("variant", ["sorted with ties", "swapped pair", "nan time",
                                     "nan time after the last unit row", "infinite times",
                                     "nan windows", "all windows nan", "infinite window"])
def test_time_orders_and_windows_against_reference(variant):
    case = _times_variant(_sorted_case(7), variant)
    expected = _reference_of(case)
    got = run(misses=True, **dict(case, tensor=case["tensor"].ravel(order="F")))
    assert_results_equal(got, expected, exact=False)
    if variant == "all windows nan":
        np.testing.assert_array_equal(got["miss_counts"], 0.0)


@pytest.mark.parametrize(
    "bad_line, unit_rows, raises",
    [
        (3, [150], True),       # far outside the window of line 150, still checked
        (149, [150], True),
        (3, [40, 150, 4], True),
        (3, [3], True),         # the response line itself
        (3, [2, 1], False),     # after the last unit row
        (151, [150], False),
        (3, [], False),
    ],
)
def test_range_errors_of_lines_outside_every_window(bad_line, unit_rows, raises):
    n = 200
    lookup = np.zeros((n, 2), dtype=np.int32)
    lookup[bad_line, 0] = 2  # axis 0 is read from ground lines
    lookup[:, 1] = 9         # axis 1 is taken from the response line: never read on ground lines
    lookup[unit_rows, 1] = 0
    call = lambda: run(tensor=np.ones(2 * 3 * 2), dims=[2, 3, 2], lookup=lookup, receivers=[1],
                       unit_rows=unit_rows, codes=np.ones((n, 2)), times=np.arange(n, dtype=float))
    if raises:
        with pytest.raises(IndexError, match="^" + re.escape(OUT_OF_RANGE) + "$"):
            call()
    else:
        call()


@pytest.mark.parametrize("layout", ["c", "fortran", "sliced", "dtype"])
@pytest.mark.parametrize("ordered", [True, False])
def test_inputs_are_read_in_place_never_written_and_never_shared(layout, ordered):
    case = _sorted_case(5)
    tensor = np.round(case["tensor"] * 4) / 4  # exact in float32 as well
    arrays = dict(tensor=tensor.ravel(order="F"),
                  context_lookup=np.asarray(case["lookup"], dtype=np.int32),
                  codes=case["codes"], times=case["times"])
    lists = dict(dims=case["dims"], dims_sender=[], dims_receiver=case["receivers"], dims_mode=[],
                 unit_rows=case["unit_rows"])
    given = {key: same_values_elsewhere(value, layout) for key, value in arrays.items()}
    before = {key: value.copy() for key, value in given.items()}
    got = lo.apply_tensor_unit(**given, **lists, ordered=ordered, misses=True)
    assert_results_equal(got, lo.apply_tensor_unit(**arrays, **lists, ordered=ordered, misses=True))
    assert_inputs_untouched_and_results_fresh(got, given, before, arrays)


def test_keywords_defaults_and_untouched_read_only_inputs():
    tensor, codes, times = DEFAULT.copy(), CODES.copy(), TIMES.copy()
    lookup = np.zeros((3, 1), dtype=np.int64)  # converted to int32
    for a in (tensor, codes, times, lookup):
        a.flags.writeable = False
    got = lo.apply_tensor_unit(times=times, codes=codes, unit_rows=[1, 2], context_lookup=lookup,
                               dims_mode=[0], dims_receiver=[], dims_sender=[0], dims=[2],
                               tensor=tensor)
    assert_results_equal(got, run())
    for given, original in ((tensor, DEFAULT), (codes, CODES), (times, TIMES)):
        np.testing.assert_array_equal(given, original)
    assert not np.shares_memory(got["row_connection_counts"], codes)
