"""accumulate_stanza: connection rows from moving windows of neighbouring lines."""

import re

import numpy as np
import pytest

import _liborvek as lo
from reference import stanza_from_window_sums, stanza_reference

BIG = 2**31 - 1
TWO = np.array([[1.0, 1.0, 0.0], [0.0, 1.0, 1.0]])


@pytest.mark.parametrize(
    "binary, ordered, expected",
    [
        (False, False, [[1, 0, 0], [1, 1, 2]]),
        (True, False, [[1, 0, 0], [1, 1, 1]]),
        (False, True, [[0, 0.5, 0, 0.5, 0, 0, 0, 0, 0], [0, 0, 0, 1, 1, 0.5, 1, 1.5, 0]]),
        (True, True, [[0, 1, 0, 1, 0, 0, 0, 0, 0], [0, 0, 0, 1, 1, 1, 1, 1, 0]]),
    ],
)
def test_worked_examples(binary, ordered, expected):
    np.testing.assert_array_equal(lo.accumulate_stanza(TWO, 2, 0, binary, ordered), expected)


def test_defaults_are_the_binary_pair_products_of_each_line():
    codes = np.random.default_rng(1).integers(0, 3, size=(30, 5)).astype(float)
    np.testing.assert_array_equal(lo.accumulate_stanza(codes), lo.row_connections(codes, True))
    np.testing.assert_array_equal(lo.accumulate_stanza(codes),
                                  lo.accumulate_stanza(codes, 1, 0, True, False))


def test_earlier_lines_are_subtracted_in_full_when_the_window_runs_ahead():
    # Focal line 3 with window_back 3, window_forward 2: lines 1 .. 4. Only the pairs joining
    # an earlier line (1, 2) with the later line 4 count: 4 - 1 - 1.
    codes = np.array([[1.0, 1.0], [1.0, 0.0], [0.0, 1.0], [0.0, 0.0], [1.0, 1.0]])
    out = lo.accumulate_stanza(codes, 3, 2, False, False)
    assert out[3, 0] == 2.0
    np.testing.assert_array_equal(out, stanza_reference(codes, 3, 2, False, False))


WINDOWS = [(1, 0), (0, 0), (2, 0), (3, 2), (5, 1), (0, 3), (1, -4), (100, 100), (BIG, 0),
           (0, BIG), (BIG, BIG), (7, BIG), (BIG, 2)]


# 0/1 codes: every sum is exact, so the results must be too; fractional codes: up to rounding.
DATA = {
    "0/1": (lambda seed: (np.random.default_rng(seed).random((45, 6)) < 0.4).astype(float),
            (False, True), dict(rtol=0, atol=0)),
    "fractional": (lambda seed: np.random.default_rng(seed).normal(size=(40, 5)) * 3.0,
                   (False,), dict(rtol=1e-12, atol=1e-10)),
}


@pytest.mark.parametrize("back, forward", WINDOWS)
@pytest.mark.parametrize("ordered", [False, True])
@pytest.mark.parametrize("data", DATA)
def test_matches_reference(data, back, forward, ordered):
    make, binaries, tolerance = DATA[data]
    codes = make([back, forward + 10])
    for binary in binaries:
        np.testing.assert_allclose(lo.accumulate_stanza(codes, back, forward, binary, ordered),
                                   stanza_reference(codes, back, forward, binary, ordered),
                                   **tolerance)


@pytest.mark.parametrize("ordered", [False, True])
def test_whole_numbers_stay_exact_over_long_windows(ordered):
    # Large counts over an unbounded window: the window sums must not drift. (Below 10^5 per
    # cell, every window sum and product stays a double-exact whole number.)
    codes = np.random.default_rng(2).integers(0, 10**5, size=(300, 4)).astype(float)
    for back, forward in ((BIG, BIG), (50, 20)):
        np.testing.assert_array_equal(lo.accumulate_stanza(codes, back, forward, False, ordered),
                                      stanza_reference(codes, back, forward, False, ordered))


@pytest.mark.parametrize("ordered", [False, True])
def test_a_huge_early_value_does_not_blur_later_windows(ordered):
    codes = np.random.default_rng(3).random((400, 3))
    codes[0] = [1e15 + 0.3, 7e14, 3e15]
    for back, forward in ((3, 2), (60, 5)):
        got = lo.accumulate_stanza(codes, back, forward, False, ordered)
        want = stanza_reference(codes, back, forward, False, ordered)
        # compare the lines whose windows no longer hold line 0
        np.testing.assert_allclose(got[back:], want[back:], rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("back, forward", [(1, 0), (0, 0), (3, 0), (2, 1)])
@pytest.mark.parametrize("ordered", [False, True])
def test_a_tiny_line_after_large_ones_keeps_its_own_pairs(back, forward, ordered):
    # The rounding error gathered over the first two lines (order 1e-85) dwarfs the third line,
    # so a window sum read off running totals would see that line as zero.
    tiny = 7.0932975e-121
    codes = np.array([[1.0395680e-85, tiny], [1.0, tiny], [tiny, tiny]])
    got = lo.accumulate_stanza(codes, back, forward, False, ordered)
    np.testing.assert_array_equal(got, stanza_reference(codes, back, forward, False, ordered))
    if not ordered and (back, forward) in ((1, 0), (0, 0)):
        np.testing.assert_array_equal(lo.accumulate_stanza(codes, back, forward),
                                      lo.row_connections(codes))
        assert got[2, 0] == tiny * tiny > 0


@pytest.mark.parametrize("ordered", [False, True])
def test_non_finite_values_only_reach_the_windows_holding_them(ordered):
    codes = (np.random.default_rng(4).random((20, 3)) < 0.5).astype(float)
    codes[5, 0] = np.nan
    codes[9, 1] = np.inf
    codes[10, 1] = -np.inf
    codes[14, 2] = np.inf
    for back, forward in ((3, 2), (BIG, 0), (1, 0)):
        out = lo.accumulate_stanza(codes, back, forward, False, ordered)
        np.testing.assert_array_equal(
            out, stanza_from_window_sums(codes, back, forward, False, ordered))
        if back != BIG:  # the last window holds none of them
            assert np.isfinite(out[-1]).all()


@pytest.mark.parametrize("back, forward", [(BIG, 0), (BIG, BIG), (30, 5), (20, 20), (3, BIG)])
@pytest.mark.parametrize("ordered", [False, True])
def test_one_infinity_far_back_in_long_windows(back, forward, ordered):
    # Only code 0 holds a non-finite value, so the pairs of the other codes stay finite and the
    # pairs with code 0 show whether each window sum saw it: inf - inf is NaN, inf - x is not.
    codes = (np.random.default_rng(14).random((45, 4)) < 0.6).astype(float)
    codes[2, 0] = np.inf
    np.testing.assert_array_equal(lo.accumulate_stanza(codes, back, forward, False, ordered),
                                  stanza_from_window_sums(codes, back, forward, False, ordered))


@pytest.mark.parametrize("ordered", [False, True])
def test_window_back_zero_is_window_back_one(ordered):
    codes = np.random.default_rng(8).integers(0, 3, size=(15, 4)).astype(float)
    np.testing.assert_array_equal(lo.accumulate_stanza(codes, 0, 2, False, ordered),
                                  lo.accumulate_stanza(codes, 1, 2, False, ordered))


def test_ordered_mode_ignores_window_forward():
    codes = np.random.default_rng(9).integers(0, 2, size=(15, 4)).astype(float)
    first = lo.accumulate_stanza(codes, 4, 0, False, True)
    for forward in (1, 5, BIG, -7):
        np.testing.assert_array_equal(lo.accumulate_stanza(codes, 4, forward, False, True), first)


def test_binary_step_leaves_zero_negative_and_nan_alone():
    codes = np.array([[-1.0, 2.0, np.nan]])
    np.testing.assert_array_equal(lo.accumulate_stanza(codes, 1, 0, True, False),
                                  [[-2.0, np.nan, np.nan]])
    codes = np.array([[-1.0, 2.0, 0.0]])
    np.testing.assert_array_equal(lo.accumulate_stanza(codes, 1, 0, True, False), [[-2.0, 0, 0]])


@pytest.mark.parametrize(
    "shape, ordered, expected",
    [((0, 4), False, (0, 6)), ((0, 4), True, (0, 16)), ((3, 1), False, (3, 0)),
     ((3, 1), True, (3, 1)), ((3, 0), False, (3, 0)), ((0, 0), True, (0, 0))],
)
def test_degenerate_shapes(shape, ordered, expected):
    assert lo.accumulate_stanza(np.ones(shape), 2, 1, True, ordered).shape == expected


@pytest.mark.parametrize("ordered", [False, True])
@pytest.mark.parametrize("back", [-1, -(2**31)])
def test_negative_window_back_is_refused(back, ordered):
    with pytest.raises(ValueError, match=re.escape("window_back must be 0 or more") + ".*" + str(back)):
        lo.accumulate_stanza(TWO, back, 0, True, ordered)


@pytest.mark.parametrize("p, ordered, ok", [(46341, False, True), (46342, False, False),
                                            (46340, True, True), (46341, True, False)])
def test_code_count_limits(p, ordered, ok):
    codes = np.zeros((0, p))
    if ok:
        assert lo.accumulate_stanza(codes, 2, 0, True, ordered).shape[0] == 0
    else:
        with pytest.raises(ValueError, match="32-bit"):
            lo.accumulate_stanza(codes, 2, 0, True, ordered)


def test_codes_in_other_layouts_give_the_same_result():
    codes = np.random.default_rng(6).integers(0, 2, size=(12, 4)).astype(float)
    readonly = codes.copy()
    readonly.flags.writeable = False
    wide = np.zeros((12, 8))
    wide[:, ::2] = codes
    expected = lo.accumulate_stanza(codes, 3, 2, False, False)
    for given in (np.asfortranarray(codes), readonly, wide[:, ::2], codes.astype(np.int8)):
        np.testing.assert_array_equal(lo.accumulate_stanza(given, 3, 2, False, False), expected)
