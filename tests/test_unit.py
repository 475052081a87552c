"""accumulate_unit and accumulate_unit_with_rows: decayed unit networks and the decay callback."""

import re

import numpy as np
import pytest

import _liborvek as lo
from reference import Recorder, fold, ones

CODES = np.array([[1.0, 1.0, 0.0], [0.0, 1.0, 1.0], [1.0, 0.0, 1.0]])


def half_life(d):
    return 0.5 ** d


def by_distance(decay):
    """The row form of a distance-based decay, for accumulate_unit_with_rows."""
    return lambda u, k: decay(np.asarray(u - k, dtype=float))


@pytest.mark.parametrize(
    "rows, decay, ordered, expected",
    [
        ([2], ones, True, [1, 2, 1.5, 0, 0, 0, 1.5, 2, 1]),
        ([2], ones, False, [2, 3, 2]),
        ([2], half_life, True, [0.25, 0.75, 1, 0, 0, 0, 0.75, 0.75, 0.5]),
        ([2], half_life, False, [0.75, 1.75, 0.75]),
        ([0, 2], ones, True, [1, 2, 1.5, 0, 0, 0, 1.5, 2, 1]),  # row 0 is skipped
        ([0, 2], ones, False, [2, 3, 2]),
        ([2, 2], ones, False, [4, 6, 4]),  # a repeat counts once per occurrence
        ([0, 0], ones, False, [0, 0, 0]),
        ([], ones, True, [0] * 9),
    ],
)
def test_accumulate_unit_worked_examples(rows, decay, ordered, expected):
    np.testing.assert_allclose(lo.accumulate_unit(CODES, rows, decay, ordered), expected,
                               rtol=1e-15)


@pytest.mark.parametrize(
    "rows, decay, ordered, networks, row_networks",
    [
        ([0, 2], ones, True, [1, 2.5, 1.5, 0.5, 0, 0, 1.5, 2, 1],
         [[0, 0.5, 0, 0.5, 0, 0, 0, 0, 0], [1, 2, 1.5, 0, 0, 0, 1.5, 2, 1]]),
        ([0, 2], ones, False, [3, 3, 2],
         [[0, 0.5, 0, 0.5, 0, 0, 0, 0, 0], [1, 2, 1.5, 0, 0, 0, 1.5, 2, 1]]),
        ([2], half_life, True, [0.25, 0.75, 1, 0, 0, 0, 0.75, 0.75, 0.5],
         [[0.25, 0.75, 1, 0, 0, 0, 0.75, 0.75, 0.5]]),
        ([2, 2], ones, False, [4, 6, 4], [[1, 2, 1.5, 0, 0, 0, 1.5, 2, 1]] * 2),
        ([], ones, False, [0, 0, 0], np.zeros((0, 9))),
    ],
)
def test_accumulate_unit_with_rows_worked_examples(rows, decay, ordered, networks, row_networks):
    out = lo.accumulate_unit_with_rows(CODES, rows, by_distance(decay), ordered)
    assert list(out) == ["networks", "row_networks"]
    np.testing.assert_allclose(out["networks"], networks, rtol=1e-15)
    assert out["row_networks"].shape == np.shape(row_networks)
    np.testing.assert_allclose(out["row_networks"], row_networks, rtol=1e-15)


def test_defaults_and_keywords():
    assert lo.accumulate_unit(codes=CODES, unit_rows=[2], decay_fn=ones).shape == (3,)
    out = lo.accumulate_unit_with_rows(decay_fn=lambda u, k: np.ones(len(k)), unit_rows=[2],
                                       codes=CODES)
    np.testing.assert_array_equal(out["networks"], [2, 3, 2])


def test_distance_callback_arguments():
    rec = Recorder()
    lo.accumulate_unit(CODES, [2, 0, 1, 2], rec)
    assert [len(c) for c in rec.calls] == [1, 1, 1]  # one positional argument, row 0 skipped
    kept = [c[0] for c in rec.calls]
    for d, expected in zip(kept, [[2, 1, 0], [1, 0], [2, 1, 0]]):
        assert type(d) is np.ndarray and d.dtype == np.float64 and d.ndim == 1
        np.testing.assert_array_equal(d, expected)  # still intact after the call returned
    assert not np.shares_memory(kept[0], kept[2])
    kept[0][:] = -1  # the callable owns what it was given
    np.testing.assert_array_equal(kept[2], [2, 1, 0])


def test_row_callback_arguments():
    rec = Recorder()
    lo.accumulate_unit_with_rows(CODES, [2, 0, 2], rec)
    assert [c[0] for c in rec.calls] == [2, 0, 2]
    assert all(type(c[0]) is int for c in rec.calls)
    kept = [c[1] for c in rec.calls]
    for k, expected in zip(kept, [[0, 1, 2], [0], [0, 1, 2]]):
        assert type(k) is np.ndarray and k.dtype == np.int64 and k.ndim == 1
        np.testing.assert_array_equal(k, expected)
    assert not np.shares_memory(kept[0], kept[2])


def test_callable_may_modify_and_return_its_own_argument():
    def in_place(d):
        d[:] = 1.0
        return d

    np.testing.assert_array_equal(lo.accumulate_unit(CODES, [2, 2], in_place), [4, 6, 4])
    out = lo.accumulate_unit_with_rows(CODES, [2], lambda u, k: np.multiply(k, 0, out=k) + 1)
    np.testing.assert_array_equal(out["networks"], [2, 3, 2])


@pytest.mark.parametrize("with_rows", [False, True])
def test_an_answer_buffer_the_callable_reuses_is_read_before_the_next_call(with_rows):
    # Row 1's answer overwrites the start of row 2's answer in the shared buffer.
    buffer = np.empty(3)

    def reuse(d):
        buffer[:len(d)] = 0.5 ** d
        return buffer[:len(d)]

    rows = [2, 1, 2]
    if with_rows:
        got = lo.accumulate_unit_with_rows(CODES, rows, lambda u, k: reuse(u - k))
        want = lo.accumulate_unit_with_rows(CODES, rows, lambda u, k: 0.5 ** (u - k))
        np.testing.assert_array_equal(got["row_networks"], want["row_networks"])
        np.testing.assert_array_equal(got["networks"], want["networks"])
    else:
        np.testing.assert_array_equal(lo.accumulate_unit(CODES, rows, reuse, True),
                                      lo.accumulate_unit(CODES, rows, half_life, True))


@pytest.mark.parametrize("p", [1, 3, 16, 17, 35])
def test_ground_is_summed_line_by_line_in_order(p):
    # Values of very different magnitudes: any other order of additions rounds differently.
    rng = np.random.default_rng(p)
    n = 40
    u = n - 1
    codes = rng.normal(size=(n, p)) * 10.0 ** rng.integers(-8, 17, size=(n, p))
    codes[u] = 0.0
    codes[u, 0] = 1.0  # response code 0 alone: its column of the directed row is the ground
    w = rng.normal(size=u + 1) * 10.0 ** rng.integers(-3, 4, size=u + 1)
    g = np.zeros(p)
    for k in range(u + 1):
        g = g + codes[k] * w[k]
    g = g - codes[u] * w[u]
    np.testing.assert_array_equal(lo.accumulate_unit(codes, [u], lambda d: w.copy(), True)[:p], g)
    out = lo.accumulate_unit_with_rows(codes, [u], lambda r, k: w.copy(), True)
    np.testing.assert_array_equal(out["row_networks"][0, :p], g)


class Boom(Exception):
    pass


def test_exception_from_the_callable_propagates_unchanged():
    raised = Boom("decay failed")

    def fail(*args):
        raise raised

    for call in (lambda: lo.accumulate_unit(CODES, [2], fail),
                 lambda: lo.accumulate_unit_with_rows(CODES, [0], fail)):
        with pytest.raises(Boom) as info:
            call()
        assert info.value is raised


def test_not_callable_fails_at_the_first_processed_row():
    # never called: nothing to complain about
    np.testing.assert_array_equal(lo.accumulate_unit(CODES, [0], 5), [0, 0, 0])
    for call in (lambda: lo.accumulate_unit(CODES, [0, 1], 5),
                 lambda: lo.accumulate_unit_with_rows(CODES, [0], "decay")):
        with pytest.raises(TypeError, match="not callable"):
            call()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        lo.accumulate_unit(CODES, [1], None)


def size_message(expected, got):
    return "^" + re.escape(f"each_col(): incompatible size; expected {expected}x1, got {got}x1") + "$"


@pytest.mark.parametrize("with_rows", [False, True])
def test_wrong_number_of_weights(with_rows):
    codes = np.ones((5, 2))
    short = lambda *a: np.ones(len(a[-1]) - 1)  # noqa: E731
    long = lambda *a: np.ones(len(a[-1]) + 2)  # noqa: E731
    fn = lo.accumulate_unit_with_rows if with_rows else lo.accumulate_unit
    with pytest.raises(RuntimeError, match=size_message(4, 3)):
        fn(codes, [3], short)
    with pytest.raises(RuntimeError, match=size_message(5, 7)):
        fn(codes, [4], long)


@pytest.mark.parametrize(
    "answer",
    [
        lambda d: np.ones((len(d), 1)),  # 2-D, even with one column
        lambda d: [1.0] * len(d),  # no array protocol
        lambda d: None,
        lambda d: np.ones(len(d), dtype=np.complex128),
        lambda d: 1.0,
    ],
)
@pytest.mark.parametrize("with_rows", [False, True])
def test_unconvertible_answers_raise_runtime_error(answer, with_rows):
    with pytest.raises(RuntimeError):
        if with_rows:
            lo.accumulate_unit_with_rows(CODES, [2], lambda u, k: answer(k))
        else:
            lo.accumulate_unit(CODES, [2], answer)


@pytest.mark.parametrize(
    "answer",
    [
        lambda d: np.ones(len(d), dtype=np.int64),
        lambda d: np.ones(len(d), dtype=np.float32),
        lambda d: np.ones(len(d), dtype=bool),
        lambda d: np.ones(2 * len(d))[::2],  # strided
        lambda d: np.broadcast_to(1.0, d.shape),  # read-only
    ],
)
def test_answers_of_other_dtypes_and_layouts_are_converted(answer):
    np.testing.assert_array_equal(lo.accumulate_unit(CODES, [2], answer), [2, 3, 2])
    out = lo.accumulate_unit_with_rows(CODES, [2], lambda u, k: answer(k))
    np.testing.assert_array_equal(out["networks"], [2, 3, 2])


@pytest.mark.parametrize("last", [np.inf, -np.inf, np.nan])
def test_non_finite_last_weight_makes_everything_nan(last):
    def decay(d):
        w = np.ones(len(d))
        w[-1] = last
        return w

    for ordered in (False, True):
        assert np.isnan(lo.accumulate_unit(CODES, [1, 2], decay, ordered)).all()
        out = lo.accumulate_unit_with_rows(CODES, [2], by_distance(decay), ordered)
        assert np.isnan(out["networks"]).all() and np.isnan(out["row_networks"]).all()


def test_unit_row_bounds():
    rec = Recorder()
    for bad in (3, -1, 2**31 - 1, -(2**31)):
        with pytest.raises(IndexError, match=re.escape("Mat::row(): index out of bounds")):
            lo.accumulate_unit(CODES, [1, bad], rec)
    assert len(rec.calls) == 4  # only the valid row 1, each time; never the bad one

    rec = Recorder()
    with pytest.raises(IndexError, match=re.escape("Mat::elem(): index out of bounds")):
        lo.accumulate_unit_with_rows(CODES, [3], rec)
    assert rec.unit_rows == [3]  # asked first, then refused
    # the row check comes before the weight-count check
    with pytest.raises(IndexError, match=re.escape("Mat::elem(): index out of bounds")):
        lo.accumulate_unit_with_rows(CODES, [4], lambda u, k: np.ones(1))
    rec = Recorder()
    for bad in (-1, -(2**31)):
        with pytest.raises(IndexError, match=re.escape("Mat::elem(): index out of bounds")):
            lo.accumulate_unit_with_rows(CODES, [bad], rec)
    assert rec.calls == []  # a negative row has no index vector to offer


@pytest.mark.parametrize("ordered", [False, True])
def test_row_networks_sum_to_networks(ordered):
    rng = np.random.default_rng(11)
    codes = rng.integers(0, 3, size=(12, 4)).astype(float)
    rows = [5, 0, 11, 3, 5, 7]
    whole = lo.accumulate_unit_with_rows(codes, rows, lambda u, k: np.ones(len(k)), ordered)
    sums = whole["row_networks"].sum(axis=0)
    np.testing.assert_array_equal(whole["networks"], sums if ordered else fold(sums))

    decayed = lo.accumulate_unit_with_rows(codes, rows, lambda u, k: np.exp(-(u - k) / 3), ordered)
    sums = decayed["row_networks"].sum(axis=0)
    np.testing.assert_allclose(decayed["networks"], sums if ordered else fold(sums), rtol=1e-13)
    # and the same networks as accumulate_unit, apart from row 0
    plain = lo.accumulate_unit(codes, rows, lambda d: np.exp(-d / 3), ordered)
    row0 = decayed["row_networks"][1]
    np.testing.assert_allclose(plain, decayed["networks"] - (row0 if ordered else fold(row0)),
                               rtol=1e-13, atol=1e-15)


def test_matches_a_direct_weighted_sum():
    rng = np.random.default_rng(5)
    codes = rng.random((9, 4))
    rows = [8, 2, 5]
    expected = np.zeros((4, 4))
    for u in rows:
        w = 0.7 ** np.arange(u, -1, -1.0)
        g = (codes[:u] * w[:u, None]).sum(axis=0)
        r = codes[u]
        m = np.outer(g, r) + 0.5 * np.outer(r, r)
        np.fill_diagonal(m, g * r)
        expected += m
    got = lo.accumulate_unit(codes, rows, lambda d: 0.7 ** d, True)
    np.testing.assert_allclose(got, expected.flatten(order="F"), rtol=1e-13)


@pytest.mark.parametrize("p", [0, 1])
def test_fewer_than_two_codes(p):
    codes = np.ones((3, p))
    assert lo.accumulate_unit(codes, [2], ones, True).shape == (p * p,)
    assert lo.accumulate_unit(codes, [2], ones, False).shape == (0,)
    out = lo.accumulate_unit_with_rows(codes, [2, 1], lambda u, k: np.ones(len(k)), False)
    assert out["networks"].shape == (0,) and out["row_networks"].shape == (2, p * p)


def test_callable_may_call_the_module():
    inner = []

    def decay(d):
        inner.append(lo.accumulate_unit(CODES, [2], ones, True))
        return np.asarray(lo.rolling_window_sum(np.ones((len(d), 1)), 1)[:, 0])

    np.testing.assert_array_equal(lo.accumulate_unit(CODES, [2, 1], decay), [3, 4, 4])
    np.testing.assert_array_equal(inner[-1], [1, 2, 1.5, 0, 0, 0, 1.5, 2, 1])


@pytest.mark.parametrize("with_rows", [False, True])
def test_mutating_the_callers_codes_during_the_call_changes_nothing(with_rows):
    expected_codes = np.array([[1.0, 1.0, 0.0], [0.0, 1.0, 1.0], [1.0, 0.0, 1.0], [1.0, 1.0, 1.0]])
    rows = [3, 1, 2, 3]
    codes = expected_codes.copy()

    def vandal(*args):
        codes[:] = 7.0
        return np.ones(len(args[-1]))

    if with_rows:
        got = lo.accumulate_unit_with_rows(codes, rows, vandal, True)["networks"]
        want = lo.accumulate_unit_with_rows(expected_codes, rows, lambda u, k: np.ones(len(k)),
                                            True)["networks"]
    else:
        got = lo.accumulate_unit(codes, rows, vandal, True)
        want = lo.accumulate_unit(expected_codes, rows, ones, True)
    assert (codes == 7.0).all()
    np.testing.assert_array_equal(got, want)


def test_codes_in_other_layouts_give_the_same_network():
    readonly = CODES.copy()
    readonly.flags.writeable = False
    for codes in (np.asfortranarray(CODES), readonly, CODES.astype(np.int32)):
        np.testing.assert_array_equal(lo.accumulate_unit(codes, [2, 1], half_life, True),
                                      lo.accumulate_unit(CODES, [2, 1], half_life, True))
