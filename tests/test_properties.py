"""Properties that hold for every input: random shapes (zero rows, zero and one code) and random
values (NaN, infinities, negative, huge and tiny numbers), drawn by Hypothesis.

Two kinds of values are drawn. `any_float` is every double; it is used where the library and the
check perform the very same floating-point operations in the same order (pure products, pure
sums, one addition per pair, a function compared with itself), so results must agree bit for bit.
`small` values are small multiples of 1/4 with NaN, infinities and -0 mixed in; every product
and sum of them is exact, so identities that regroup additions also hold exactly.
"""

import math

import numpy as np
import pytest
from hypothesis import given, strategies as st
from hypothesis.extra import numpy as hnp

import _liborvek as lo
from reference import (directed, fold, line_sum, pairs, sequential_sum, stanza_from_window_sums,
                       stanza_reference, stanza_window)

# NaN and infinities are inputs here: NumPy's warnings about arithmetic on them are expected.
pytestmark = pytest.mark.filterwarnings("ignore:.*encountered in:RuntimeWarning")

BIG = 2**31 - 1
NAN, INF = float("nan"), float("inf")
WEIGHTS = ["binary", "product", "sqrt", "log1p"]

# ----------------------------------------------------------------------------------------------
# Strategies
# ----------------------------------------------------------------------------------------------

any_float = st.floats(allow_nan=True, allow_infinity=True)
small_finite = st.integers(-12, 12).map(lambda k: k / 4)
special = st.sampled_from([NAN, INF, -INF, -0.0])


@st.composite
def small_array(draw, shape):
    """Small exact values, with up to two cells replaced by NaN, an infinity or -0."""
    a = draw(hnp.arrays(np.float64, shape, elements=small_finite))
    if a.size:
        for _ in range(draw(st.integers(0, 2))):
            a.flat[draw(st.integers(0, a.size - 1))] = draw(special)
    return a


def shapes(max_rows=6, max_codes=4):
    return st.tuples(st.integers(0, max_rows), st.integers(0, max_codes))


def matrices(values="small", max_rows=6, max_codes=4):
    if values == "small":
        return shapes(max_rows, max_codes).flatmap(small_array)
    return shapes(max_rows, max_codes).flatmap(
        lambda s: hnp.arrays(np.float64, s, elements=values))


def directed_rows(values="small", max_rows=5, max_codes=4):
    """(row_conn, p): n x p^2 directed rows."""
    def build(np_):
        n, p = np_
        shape = (n, p * p)
        arrays = small_array(shape) if values == "small" else hnp.arrays(
            np.float64, shape, elements=values)
        return st.tuples(arrays, st.just(p))
    return st.tuples(st.integers(0, max_rows), st.integers(0, max_codes)).flatmap(build)


@st.composite
def decay_tables(draw):
    """Weights by distance (cycled), small exact values with the odd NaN or infinity."""
    table = draw(st.lists(st.one_of(small_finite, small_finite, special), min_size=1, max_size=4))
    return np.array(table)


def decay_from(table):
    def by_distance(d):
        return np.array([table[int(x) % len(table)] for x in d])
    return by_distance


@st.composite
def tensor_cases(draw, values="small"):
    """Valid inputs of apply_tensor_unit / accumulate_unit_networks: the default model or one or
    two factors, unsorted times with ties and the odd NaN, any unit rows in range."""
    codes = draw(matrices(values, max_rows=6, max_codes=3))
    n = codes.shape[0]
    times = draw(hnp.arrays(np.float64, n, elements=st.one_of(
        st.integers(0, 4).map(float), st.just(NAN))))
    unit_rows = draw(st.lists(st.integers(0, n - 1), max_size=5)) if n else []
    tensor_value = small_finite if values == "small" else any_float
    window = st.one_of(st.sampled_from([0.0, 0.5, 1.0, 2.0, 5.0, INF, NAN, -1.0]), tensor_value)
    factors = draw(st.integers(0, 2))
    if factors == 0 and draw(st.booleans()):
        tensor = np.array([draw(tensor_value), draw(window)])
        return dict(tensor=tensor, dims=[2], receivers=[],
                    lookup=np.zeros((n, draw(st.integers(0, 2))), dtype=np.int32),
                    unit_rows=unit_rows, codes=codes, times=times)
    sizes = [draw(st.integers(1, 3)) for _ in range(factors)]
    dims = sizes + [2]
    stride = int(np.prod(sizes))
    tensor = np.concatenate([
        draw(hnp.arrays(np.float64, stride, elements=tensor_value)),
        draw(hnp.arrays(np.float64, stride, elements=window))])
    lookup = np.array([[draw(st.integers(0, s - 1)) for s in sizes] for _ in range(n)],
                      dtype=np.int32).reshape(n, factors)
    receivers = draw(st.lists(st.integers(0, factors), max_size=2))
    return dict(tensor=tensor, dims=dims, receivers=receivers, lookup=lookup,
                unit_rows=unit_rows, codes=codes, times=times)


def tensor_args(case):
    return (case["tensor"], case["dims"], [], case["receivers"], [], case["lookup"],
            case["unit_rows"], case["codes"], case["times"])


# ----------------------------------------------------------------------------------------------
# Slow references and helpers
# ----------------------------------------------------------------------------------------------

def same(actual, expected, what=""):
    """Same shape and values; NaN equals NaN, -0 equals 0."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.shape == expected.shape, what
    np.testing.assert_array_equal(actual, expected, err_msg=what)


def apply_weight(values, weight, ordered):
    def one(x):
        if weight == "binary":
            return 1.0 if (x > 0 and not ordered) else x
        if weight == "product":
            return x
        if weight == "sqrt":
            return math.sqrt(x) if x >= 0 else NAN if not math.isnan(x) else x
        if x < -1:
            return NAN
        return -INF if x == -1 else math.log1p(x)
    return np.array([one(float(x)) for x in np.ravel(values)]).reshape(np.shape(values))


def outcome(call):
    """('ok', result) or ('error', type, message), to compare two calls that may both fail."""
    try:
        return ("ok", call())
    except (ValueError, IndexError, RuntimeError, OverflowError) as e:
        return ("error", type(e), str(e))


def results_of(result):
    """The arrays of a result (an array or a dict of arrays), in order."""
    if isinstance(result, dict):
        return list(result.items())
    if isinstance(result, np.ndarray):
        return [("", result)]
    return [("", np.asarray(result))]


def same_outcome(a, b):
    assert a[0] == b[0], (a, b)
    if a[0] == "error":
        assert a[1:] == b[1:]
        return
    ra, rb = results_of(a[1]), results_of(b[1])
    assert [k for k, _ in ra] == [k for k, _ in rb]
    for (key, x), (_, y) in zip(ra, rb):
        same(x, y, key)


# ----------------------------------------------------------------------------------------------
# Connection primitives
# ----------------------------------------------------------------------------------------------

@st.composite
def vector_pairs(draw, values="small"):
    p = draw(st.integers(0, 5))
    if values == "small":
        return draw(small_array(p)), draw(small_array(p))
    return (draw(hnp.arrays(np.float64, p, elements=values)),
            draw(hnp.arrays(np.float64, p, elements=values)))


@given(vector_pairs(), st.one_of(small_finite, special))
def test_undirected_connection_is_directed_plus_transpose_off_the_diagonal(gr, w):
    g, r = gr
    d = lo.connection_matrix(g, r, w, True)
    u = lo.connection_matrix(g, r, w, False)
    off = ~np.eye(len(g), dtype=bool)
    same(u[off], (d + d.T)[off])
    same(d.flatten(order="F"), directed(g, r, w))


@given(vector_pairs(st.floats(-1e100, 1e100, allow_subnormal=False) | special),
       st.floats(-1e100, 1e100, allow_subnormal=False) | special)
def test_undirected_connection_matches_up_to_rounding_for_any_magnitude(gr, w):
    g, r = gr
    d = lo.connection_matrix(g, r, w, True)
    u = lo.connection_matrix(g, r, w, False)
    off = ~np.eye(len(g), dtype=bool)
    terms = (np.abs(w * np.outer(r, r)) + np.abs(np.outer(g, r)) + np.abs(np.outer(r, g)))[off]
    got, expected = u[off], (d + d.T)[off]
    assert np.array_equal(np.isnan(got), np.isnan(expected))
    infinite = np.isinf(expected)
    assert np.array_equal(got[infinite], expected[infinite])
    finite = np.isfinite(expected)
    assert np.all(np.isfinite(got[finite]))
    bound = 8 * np.finfo(float).eps * terms + 1e-300
    assert np.all(np.abs(got - expected)[finite] <= bound[finite])


@given(matrices(any_float), st.booleans())
def test_row_connections_are_the_pair_products_of_each_line(codes, binary):
    expected = np.array([pairs([float(x) for x in line]) for line in codes]).reshape(
        len(codes), codes.shape[1] * (codes.shape[1] - 1) // 2)
    if binary:
        expected = np.where(expected > 0, 1.0, expected)
    same(lo.row_connections(codes, binary), expected)


@given(matrices(any_float), st.sampled_from([-(2**31), -1, 0, 1, 2, 3, 7, BIG]))
def test_rolling_window_sum_is_the_sum_of_its_window(codes, window):
    n, p = codes.shape
    expected = [line_sum(codes[max(0, k - window + 1) if window > 0 else k:k + 1], p)
                for k in range(n)]
    same(lo.rolling_window_sum(codes, window), np.array(expected).reshape(n, p))


@st.composite
def tensor_cells(draw):
    """(index, dimension): mostly inside small or huge dimensions, sometimes outside."""
    d = draw(st.one_of(st.integers(1, 4), st.integers(1, BIG), st.integers(-(2**31), 0)))
    i = draw(st.one_of(st.integers(0, max(d - 1, 0)), st.integers(-(2**31), BIG)))
    return i, d


@given(st.lists(tensor_cells(), max_size=6), st.booleans())
def test_flat_index_is_column_major_with_range_and_overflow_checks(cells, extra_dim):
    indices, dims = [i for i, _ in cells], [d for _, d in cells] + [1] * extra_dim
    linear, stride, error = 0, 1, None
    if len(indices) != len(dims):
        error = ValueError
    else:
        for i, d in cells:
            if d <= 0 or not 0 <= i < d:
                error = IndexError
                break
            linear += i * stride
            stride *= d
        if error is None and linear > BIG:
            error = OverflowError
    if error is None:
        assert lo.flat_index(indices, dims) == linear
    else:
        with pytest.raises(error):
            lo.flat_index(indices, dims)


# ----------------------------------------------------------------------------------------------
# Stanza windows
# ----------------------------------------------------------------------------------------------

WINDOW_BACK = st.sampled_from([0, 1, 2, 3, 5, BIG])
WINDOW_FORWARD = st.sampled_from([-(2**31), -1, 0, 1, 2, 5, BIG])


def stanza_expected(codes, back, forward, binary, ordered):
    """The model where the data are finite; with NaN or infinities, the arithmetic on the
    line-by-line window sums that decides what they become."""
    if np.isfinite(codes).all():
        return stanza_reference(codes, back, forward, binary, ordered)
    return stanza_from_window_sums(codes, back, forward, binary, ordered)


@given(matrices(), WINDOW_BACK, WINDOW_FORWARD, st.booleans(), st.booleans())
def test_stanza_matches_a_line_by_line_reference(codes, back, forward, binary, ordered):
    same(lo.accumulate_stanza(codes, back, forward, binary, ordered),
         stanza_expected(codes, back, forward, binary, ordered))


@given(st.tuples(st.integers(17, 60), st.integers(1, 3)).flatmap(small_array),
       st.sampled_from([0, 1, 17, 40, BIG]), st.sampled_from([0, 17, 40, BIG]), st.booleans())
def test_long_windows_match_the_line_by_line_reference(codes, back, forward, ordered):
    # Windows longer than a few lines are read off running totals rather than summed line by
    # line; on exact values the two must agree exactly, NaN and infinities included.
    same(lo.accumulate_stanza(codes, back, forward, False, ordered),
         stanza_expected(codes, back, forward, False, ordered))


def stanza_error_scale(codes, back, forward, ordered):
    """Per value, the same expression over absolute values: window sums of |codes| multiplied
    out. A value's rounding error (in the window sums and in the products and differences) is
    a small multiple of eps times this."""
    n, p = codes.shape
    a = np.abs(codes)
    rows = []
    for i in range(n):
        start, end = stanza_window(i, n, back, forward)
        if ordered:
            rows.append(directed(a[start:i].sum(axis=0), a[i]) * 2)
        else:
            rows.append(pairs(a[start:end + 1].sum(axis=0)))
    return np.array(rows).reshape(n, p * p if ordered else p * (p - 1) // 2)


@given(matrices(st.floats(-1e6, 1e6)), WINDOW_BACK, WINDOW_FORWARD, st.booleans())
def test_stanza_matches_the_reference_up_to_rounding_on_fractional_data(codes, back, forward,
                                                                        ordered):
    got = lo.accumulate_stanza(codes, back, forward, False, ordered)
    expected = stanza_reference(codes, back, forward, False, ordered)
    scale = stanza_error_scale(codes, back, forward, ordered)
    assert got.shape == expected.shape
    assert np.all(np.abs(got - expected) <= 64 * np.finfo(float).eps * scale + 1e-300)


# ----------------------------------------------------------------------------------------------
# Decayed unit accumulation
# ----------------------------------------------------------------------------------------------

@st.composite
def unit_cases(draw):
    codes = draw(matrices(max_rows=6, max_codes=3))
    n = codes.shape[0]
    rows = draw(st.lists(st.integers(0, n - 1), max_size=5)) if n else []
    return codes, rows, draw(decay_tables())


def unit_reference(codes, rows, table, with_rows):
    p = codes.shape[1]
    total, per_row = np.zeros(p * p), []
    for u in rows:
        if u == 0 and not with_rows:
            continue
        w = [float(table[(u - k) % len(table)]) for k in range(u + 1)]
        g = [0.0] * p
        for k in range(u + 1):
            g = [gc + float(x) * w[k] for gc, x in zip(g, codes[k])]
        g = [gc - float(x) * w[u] for gc, x in zip(g, codes[u])]
        contribution = directed(g, codes[u])
        total = total + contribution
        per_row.append(contribution)
    return total, np.array(per_row).reshape(len(per_row), p * p)


@given(unit_cases(), st.booleans())
def test_unit_accumulation_matches_a_direct_reference(case, ordered):
    codes, rows, table = case
    by_distance = decay_from(table)
    total, _ = unit_reference(codes, rows, table, with_rows=False)
    same(lo.accumulate_unit(codes, rows, by_distance, ordered), total if ordered else fold(total))

    total, per_row = unit_reference(codes, rows, table, with_rows=True)
    got = lo.accumulate_unit_with_rows(codes, rows, lambda u, k: by_distance(u - k), ordered)
    same(got["row_networks"], per_row)
    same(got["networks"], total if ordered else fold(total))
    # the summed network is the sum of the per-row networks, folded when unordered
    summed = sequential_sum(got["row_networks"], codes.shape[1] ** 2)
    same(got["networks"], summed if ordered else fold(summed))


# ----------------------------------------------------------------------------------------------
# Tensor accumulation and the unit pipeline
# ----------------------------------------------------------------------------------------------

@given(tensor_cases(any_float), st.booleans(), st.booleans(),
       st.sampled_from(WEIGHTS + [True, False]))
def test_unit_networks_are_the_folded_weighted_tensor_counts(case, misses, diagonal, weight):
    args = tensor_args(case)
    p = case["codes"].shape[1]
    raw = lo.apply_tensor_unit(*args, True, misses)
    # the per-line sums
    same(raw["connection_counts"], sequential_sum(raw["row_connection_counts"], p * p))
    if "miss_counts" in raw:
        same(raw["miss_counts"], sequential_sum(raw["row_miss_counts"], p * p))
    assert ("miss_counts" in raw) == (misses and p > 0)

    for ordered in (False, True):
        nets = lo.accumulate_unit_networks(*args, ordered, weight, misses, diagonal)
        width = p * p if ordered else p * (p + 1) // 2 if diagonal else p * (p - 1) // 2
        for kind in ("connection", "miss"):
            if kind == "miss" and not (misses and width > 0):
                assert "miss_counts" not in nets
                continue
            directed_rows_ = raw[f"row_{kind}_counts"]
            rows = nets[f"row_{kind}_counts"]
            if ordered:
                same(rows, directed_rows_)
            else:
                expected = [fold(r, diagonal) for r in directed_rows_]
                same(rows, np.array(expected).reshape(len(directed_rows_), width))
            weighted = lo.weight_rows(rows, ordered, weight)
            same(nets[f"{kind}_counts"], sequential_sum(weighted, rows.shape[1]))
            selfs = nets[f"row_self_{kind}_counts"]
            same(selfs, directed_rows_[:, [j * (p + 1) for j in range(p)]])
            same(nets[f"self_{kind}_counts"],
                 sequential_sum(lo.weight_rows(selfs, ordered, weight), p))


@given(tensor_cases("small"))
def test_undirected_tensor_counts_are_directed_plus_transpose_off_the_diagonal(case):
    args = tensor_args(case)
    p = case["codes"].shape[1]
    d = lo.apply_tensor_unit(*args, True, True)
    u = lo.apply_tensor_unit(*args, False, True)
    off = ~np.eye(p, dtype=bool)
    for drow, urow in zip(d["row_connection_counts"], u["row_connection_counts"]):
        dm, um = drow.reshape(p, p, order="F"), urow.reshape(p, p, order="F")
        same(um[off], (dm + dm.T)[off])
        same(um, um.T)
    if p:
        same(u["row_miss_counts"], d["row_miss_counts"])  # misses do not depend on `ordered`


# ----------------------------------------------------------------------------------------------
# Network aggregation
# ----------------------------------------------------------------------------------------------

@given(directed_rows(any_float), st.booleans(), st.booleans(),
       st.sampled_from(WEIGHTS + [True, False]))
def test_row_finalisation_fold_weight_and_sums(rp, ordered, diagonal, weight):
    row_conn, p = rp
    name = {True: "binary", False: "product"}.get(weight, weight)
    final = lo.finalize_row_connections(row_conn, p, ordered, weight, diagonal)
    raw = lo.finalize_row_connections(row_conn, p, ordered, "product", diagonal)
    width = p * p if ordered else (p * (p + 1) // 2 if diagonal else p * (p - 1) // 2)
    expected_raw = row_conn if ordered else np.array(
        [fold(r, diagonal) for r in row_conn]).reshape(len(row_conn), width)
    same(raw, expected_raw)
    same(final, apply_weight(expected_raw, name, ordered))
    same(lo.weight_rows(raw, ordered, weight), final)
    same(lo.aggregate_row_connections(row_conn, p, ordered, weight, diagonal),
         sequential_sum(final, width))

    selfs = lo.finalize_self_connections(row_conn, p, ordered, weight)
    same(selfs, apply_weight(row_conn[:, [j * (p + 1) for j in range(p)]], name, ordered))
    same(lo.aggregate_self_connections(row_conn, p, ordered, weight), sequential_sum(selfs, p))
    if not ordered:
        with_diagonal = lo.finalize_row_connections(row_conn, p, False, weight, True)
        same(selfs, with_diagonal[:, [j * (j + 3) // 2 for j in range(p)]])


@given(matrices(any_float, max_codes=6), st.booleans(), st.sampled_from(WEIGHTS))
def test_weight_rows_weighs_every_value_alone(rows, ordered, weight):
    same(lo.weight_rows(rows, ordered, weight), apply_weight(rows, weight, ordered))


# ----------------------------------------------------------------------------------------------
# Every function: other memory layouts give identical results; results never alias inputs;
# inputs are never written
# ----------------------------------------------------------------------------------------------

def layouts(a):
    """The same values C-ordered, Fortran-ordered, strided, as float32, and read-only."""
    wide = np.zeros(a.shape[:-1] + (2 * a.shape[-1] + 1,))
    wide[..., 1::2] = a
    readonly = a.copy()
    readonly.flags.writeable = False
    return [np.asfortranarray(a), wide[..., 1::2], a.astype(np.float32), readonly]


def every_function(codes, rows, table, row_conn, p):
    """Calls of every function that takes arrays, with `codes`, a row of it, or `row_conn` in
    the place of its code or row matrix."""
    times = np.arange(float(len(codes)))
    lookup = np.zeros((len(codes), 1), dtype=np.int32)
    tensor = np.array([1.0, 0.5, 3.0, 2.0])
    vector = codes[0] if len(codes) else np.zeros(0)
    by_distance = decay_from(table)
    return {
        "connection_matrix": lambda c, r: lo.connection_matrix(
            c[0] if len(c) else vector, c[-1] if len(c) else vector, 0.5, False),
        "accumulate_stanza": lambda c, r: lo.accumulate_stanza(c, 2, 1, False, False),
        "accumulate_stanza ordered": lambda c, r: lo.accumulate_stanza(c, 3, 0, False, True),
        "row_connections": lambda c, r: lo.row_connections(c, False),
        "rolling_window_sum": lambda c, r: lo.rolling_window_sum(c, 2),
        "accumulate_unit": lambda c, r: lo.accumulate_unit(c, rows, by_distance, True),
        "accumulate_unit_with_rows": lambda c, r: lo.accumulate_unit_with_rows(
            c, rows, lambda u, k: by_distance(u - k), False),
        "apply_tensor_unit": lambda c, r: lo.apply_tensor_unit(
            tensor, [2, 2], [], [0], [], lookup, rows, c, times, False, True),
        "aggregate_row_connections": lambda c, r: lo.aggregate_row_connections(r, p, False, "sqrt"),
        "finalize_row_connections": lambda c, r: lo.finalize_row_connections(
            r, p, False, "product", True),
        "finalize_self_connections": lambda c, r: lo.finalize_self_connections(r, p),
        "aggregate_self_connections": lambda c, r: lo.aggregate_self_connections(r, p, True),
        "accumulate_unit_networks": lambda c, r: lo.accumulate_unit_networks(
            tensor, [2, 2], [], [0], [], lookup, rows, c, times, False, "log1p"),
        "weight_rows": lambda c, r: lo.weight_rows(r),
    }


@st.composite
def layout_cases(draw):
    f32 = st.floats(width=32)
    codes = draw(shapes(5, 3).flatmap(lambda s: hnp.arrays(np.float64, s, elements=f32)))
    n = codes.shape[0]
    rows = draw(st.lists(st.integers(0, n - 1), max_size=4)) if n else []
    table = draw(st.lists(f32, min_size=1, max_size=3))
    p = draw(st.integers(0, 3))
    row_conn = draw(hnp.arrays(np.float64, (draw(st.integers(0, 4)), p * p), elements=f32))
    return codes, rows, table, row_conn, p


@given(layout_cases())
def test_layouts_give_identical_results_and_results_never_alias_inputs(case):
    codes, rows, table, row_conn, p = case
    calls = every_function(codes, rows, table, row_conn, p)
    originals = [codes.copy(), row_conn.copy()]
    for name, call in calls.items():
        expected = outcome(lambda: call(codes, row_conn))
        for c, r in zip(layouts(codes), layouts(row_conn)):
            before = [c.copy(), r.copy()]
            got = outcome(lambda: call(c, r))
            same_outcome(got, expected)
            if got[0] == "ok":
                for key, out in results_of(got[1]):
                    for given_array in (c, r, codes, row_conn):
                        assert not np.shares_memory(out, given_array), (name, key)
            same(c, before[0])
            same(r, before[1])
    same(codes, originals[0])
    same(row_conn, originals[1])


# ----------------------------------------------------------------------------------------------
# Any arguments at all: a result or a documented error, never a crash
# ----------------------------------------------------------------------------------------------

int32 = st.one_of(st.integers(-3, 8), st.integers(-(2**31), BIG), st.sampled_from([BIG, -(2**31)]))
# Counts beyond int32, floats, None and the like are refused by the conversion layer.
count = st.one_of(int32, int32, st.sampled_from([2**31, -(2**31) - 1, 2.0, None, "3", True]))
# n_codes from 3 to 46340 would size a legitimate result of up to 17 GB for an empty row_conn.
n_codes = st.one_of(st.integers(-(2**31), 2), st.integers(46341, BIG), st.sampled_from([1.5, None]))
int_list = st.one_of(st.lists(int32, max_size=5), st.sampled_from(["12", None, [1.5], 3]))
flag = st.sampled_from([True, False, True, False, 1, None])
weight = st.sampled_from(["binary", "PRODUCT", "sqrt", "log", "nope", "", True, False, 1, None])


def arrays(ndim, dtype=np.float64):
    shape = st.tuples(*[st.integers(0, 5)] * ndim)
    good = shape.flatmap(lambda s: hnp.arrays(dtype, s, elements=st.integers(-3, 3).map(dtype)
                                              if dtype != np.float64 else any_float))
    wrong = st.one_of(
        st.tuples(*[st.integers(0, 3)] * (3 - ndim)).map(np.ones),  # the other rank
        st.just(np.ones((2,) * ndim, dtype=np.complex128)),
        st.just([[1.0, 2.0]]), st.just(None))
    return st.one_of(good, good, good, wrong)


def answers(draw):
    """What a decay callback may answer for n ground lines: weights, or anything else."""
    kind = draw(st.sampled_from(["ones", "ones", "short", "2-D", "none", "raise", "int"]))

    def answer(n):
        if kind == "raise":
            raise Raised
        return {"ones": lambda: np.ones(n), "short": lambda: np.ones(max(n - 1, 0)),
                "2-D": lambda: np.ones((n, 1)), "none": lambda: None,
                "int": lambda: np.arange(n)}[kind]()
    return answer


class Raised(Exception):
    pass


def decay_argument(draw):
    answer = answers(draw)
    return draw(st.sampled_from([
        lambda d: answer(len(d)), lambda *a: answer(len(a[-1])), 7, None]))


FUZZ = {
    "connection_matrix": lambda d: (arrays(1), arrays(1), st.one_of(any_float, st.just("1")),
                                    flag),
    "accumulate_stanza": lambda d: (arrays(2), count, count, flag, flag),
    "row_connections": lambda d: (arrays(2), flag),
    "rolling_window_sum": lambda d: (arrays(2), count),
    "flat_index": lambda d: (int_list, int_list),
    "accumulate_unit": lambda d: (arrays(2), int_list, st.just(decay_argument(d)), flag),
    "accumulate_unit_with_rows": lambda d: (arrays(2), int_list, st.just(decay_argument(d)),
                                            flag),
    "apply_tensor_unit": lambda d: (arrays(1), int_list, int_list, int_list, int_list,
                                    arrays(2, np.int32), int_list, arrays(2), arrays(1),
                                    flag, flag),
    "aggregate_row_connections": lambda d: (arrays(2), n_codes, flag, weight, flag),
    "finalize_row_connections": lambda d: (arrays(2), n_codes, flag, weight, flag),
    "finalize_self_connections": lambda d: (arrays(2), n_codes, flag, weight),
    "aggregate_self_connections": lambda d: (arrays(2), n_codes, flag, weight),
    "accumulate_unit_networks": lambda d: (arrays(1), int_list, int_list, int_list, int_list,
                                           arrays(2, np.int32), int_list, arrays(2), arrays(1),
                                           flag, weight, flag, flag),
    "weight_rows": lambda d: (arrays(2), flag, weight),
}


@given(st.sampled_from(sorted(FUZZ)), st.data())
def test_any_arguments_give_a_result_or_a_documented_error(name, data):
    args = [data.draw(s) for s in FUZZ[name](data.draw)]
    try:
        result = getattr(lo, name)(*args)
    except (TypeError, ValueError, IndexError, RuntimeError, OverflowError, Raised):
        return
    if name == "flat_index":
        assert isinstance(result, int)
        return
    for _, out in results_of(result):
        assert out.dtype == np.float64 and out.flags.c_contiguous and out.flags.writeable
