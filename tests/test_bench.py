"""The NumPy baselines of the benchmark give the module's results (correctness only, no timing).

The benchmark's ratios mean something only while its NumPy code computes exactly what the
module computes, so each baseline is held against the module on small inputs that reach its
separate paths: sorted and unsorted times, windows that include nothing or everything, lookup
errors, the fold with and without the diagonal, every weight model.
"""

import importlib.util
import sys
from pathlib import Path

import numpy as np
import pytest

import _liborvek as lo

BENCH = Path(__file__).resolve().parents[1] / "bench"
sys.path.insert(0, str(BENCH))  # run.py imports numpy_impl from its own folder
import numpy_impl as ni  # noqa: E402

_spec = importlib.util.spec_from_file_location("bench_run", BENCH / "run.py")
bench = sys.modules["bench_run"] = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(bench)

U = 2147483647


def needs(name):
    return pytest.mark.skipif(not hasattr(lo, name), reason=f"{name} is not registered")


def assert_same(module_result, numpy_result, exact=True):
    why = bench.same(module_result, numpy_result, exact)
    assert why is None, why


@pytest.fixture
def small_codes():
    rng = np.random.default_rng(7)
    return rng.integers(0, 3, (13, 4)).astype(np.float64)


# ---------------------------------------------------------------------------------------------
# Stanza windows
# ---------------------------------------------------------------------------------------------


@needs("accumulate_stanza")
@pytest.mark.parametrize("ordered", [False, True])
@pytest.mark.parametrize("binary", [False, True])
@pytest.mark.parametrize("back, forward",
                         [(0, 0), (1, 0), (3, 2), (4, 0), (U, 0), (2, U), (U, U), (20, 30)])
def test_stanza(small_codes, back, forward, binary, ordered):
    assert_same(lo.accumulate_stanza(small_codes, back, forward, binary, ordered),
                ni.accumulate_stanza(small_codes, back, forward, binary, ordered))


@needs("accumulate_stanza")
@pytest.mark.parametrize("ordered", [False, True])
def test_stanza_long_matrix_and_fractions(ordered):
    # More lines than one block of the baseline, and values whose sums are not exact.
    rng = np.random.default_rng(8)
    codes = rng.random((300, 5)) * (rng.random((300, 5)) < 0.4)
    for back, forward in [(4, 0), (U, 3)]:
        assert_same(lo.accumulate_stanza(codes, back, forward, False, ordered),
                    ni.accumulate_stanza(codes, back, forward, False, ordered), exact=False)


@needs("accumulate_stanza")
@pytest.mark.parametrize("shape", [(0, 3), (5, 1), (1, 4)])
def test_stanza_degenerate_shapes(shape):
    codes = np.ones(shape)
    for ordered in (False, True):
        assert_same(lo.accumulate_stanza(codes, 3, 1, True, ordered),
                    ni.accumulate_stanza(codes, 3, 1, True, ordered))


# ---------------------------------------------------------------------------------------------
# Tensor accumulation and the unit pipeline
# ---------------------------------------------------------------------------------------------


def tensor_case(variant):
    """Small tensor inputs: 30 lines, 4 codes, two factors (3 and 2 levels), receiver axis 1."""
    rng = np.random.default_rng(11)
    n = 30
    codes = (rng.random((n, 4)) < 0.4).astype(np.float64)
    codes[3, 1] = 2.0
    lookup = np.column_stack([rng.integers(0, 3, n), rng.integers(0, 2, n)]).astype(np.int32)
    times = np.sort(rng.integers(0, 12, n)).astype(np.float64)  # ties
    weights = np.array([0.5, 1.0, 1.5, 2.0, 1.0, 0.5])
    windows = np.array([1.0, 3.0, 2.0, 4.0, 0.0, 5.0])
    dims, receiver = [3, 2, 2], [1]
    rows = [25, 4, 17, 0, 29, 17]
    if variant == "unsorted pair":
        times[10], times[11] = times[11] + 1.0, times[10]
    elif variant == "fractional times":
        # Most pairs get the widest window, so that lines just inside it are common.
        times = np.sort(rng.random(n) * 12.0)
        windows = np.array([2.5, 2.5, 1.0, 2.5, 2.5, 0.5])
        rows = list(range(1, n))
    elif variant == "early line with a late time":
        times[2] = 20.0  # in the window of every later response row
    elif variant == "nan time":
        times[8] = np.nan
    elif variant == "infinite and nan windows":
        windows[1], windows[3] = np.inf, np.nan
    elif variant == "no receiver":
        receiver = []
    elif variant == "quantity axis as receiver":
        receiver = [2, 1, 1]
    elif variant == "bad level after the unit":
        lookup[29, 0] = 3
        rows = [25, 4]
    elif variant == "empty unit":
        rows = []
    tensor = np.concatenate([weights, windows])
    if variant == "default mode":
        tensor, dims, receiver = np.array([1.5, 3.0]), [2], []
    return (tensor, dims, [], receiver, [], lookup, rows, codes, times)


TENSOR_VARIANTS = ["sorted", "fractional times", "unsorted pair", "early line with a late time",
                   "nan time", "infinite and nan windows", "no receiver",
                   "quantity axis as receiver", "bad level after the unit", "empty unit",
                   "default mode"]


@needs("apply_tensor_unit")
@pytest.mark.parametrize("ordered, misses", [(True, True), (False, True), (True, False)])
@pytest.mark.parametrize("variant", TENSOR_VARIANTS)
def test_tensor(variant, ordered, misses):
    args = tensor_case(variant)
    assert_same(lo.apply_tensor_unit(*args, ordered, misses),
                ni.apply_tensor_unit(*args, ordered, misses))


@needs("apply_tensor_unit")
@pytest.mark.parametrize("level", [3, -1])
@pytest.mark.parametrize("sorted_times", [True, False])
def test_tensor_bad_level_outside_every_window(level, sorted_times):
    # Line 1 is far outside the windows of the response rows, yet its level is looked up.
    tensor, dims, s, receiver, mode, lookup, _, codes, times = tensor_case("sorted")
    times = np.arange(30.0) * 10.0
    if not sorted_times:
        times[5], times[6] = times[6], times[5]
    lookup[1, 0] = level
    args = (tensor, dims, s, receiver, mode, lookup, [20, 25], codes, times)
    with pytest.raises(IndexError) as from_module:
        lo.apply_tensor_unit(*args, True, True)
    with pytest.raises(IndexError) as from_numpy:
        ni.apply_tensor_unit(*args, True, True)
    assert str(from_numpy.value) == str(from_module.value) == \
        "Tensor index out of range for its dimension."


@needs("accumulate_unit_networks")
@pytest.mark.parametrize("options, exact", [
    ({}, True),
    ({"diagonal": True}, True),
    ({"ordered": True, "weight": "product"}, True),
    ({"ordered": True}, True),
    ({"weight": "sqrt"}, False),
    ({"weight": "log1p", "diagonal": True}, False),
    ({"misses": False}, True),
])
@pytest.mark.parametrize("variant", ["sorted", "unsorted pair", "empty unit", "default mode"])
def test_unit_networks(variant, options, exact):
    args = tensor_case(variant)
    assert_same(lo.accumulate_unit_networks(*args, **options),
                ni.accumulate_unit_networks(*args, **options), exact)


# ---------------------------------------------------------------------------------------------
# Unit accumulation with decay
# ---------------------------------------------------------------------------------------------


@needs("accumulate_unit")
@pytest.mark.parametrize("ordered", [False, True])
@pytest.mark.parametrize("rows", [[12, 0, 5, 5, 1], [], [0]])
def test_decay(small_codes, rows, ordered):
    def decay(d):
        return 0.5**d

    assert_same(lo.accumulate_unit(small_codes, rows, decay, ordered),
                ni.accumulate_unit(small_codes, rows, decay, ordered), exact=False)


@needs("accumulate_unit")
def test_decay_calls_back_once_per_row_with_the_same_distances(small_codes):
    seen = {"module": [], "numpy": []}

    def recorder(key):
        def decay(d):
            seen[key].append(d.tolist())
            return np.ones_like(d)
        return decay

    lo.accumulate_unit(small_codes, [3, 0, 7, 3], recorder("module"))
    ni.accumulate_unit(small_codes, [3, 0, 7, 3], recorder("numpy"))
    assert seen["numpy"] == seen["module"]


# ---------------------------------------------------------------------------------------------
# Row finalisation, aggregation, self-connections
# ---------------------------------------------------------------------------------------------


@pytest.fixture
def directed_rows():
    rng = np.random.default_rng(5)
    return rng.poisson(0.7, (300, 25)).astype(np.float64)  # 5 codes, more lines than a block


FINALISATION = ["finalize_row_connections", "aggregate_row_connections"]


@pytest.mark.parametrize("name", FINALISATION)
@pytest.mark.parametrize("weight", ["binary", "product", "sqrt", "log1p"])
@pytest.mark.parametrize("ordered, diagonal", [(False, False), (False, True), (True, False)])
@pytest.mark.parametrize("values", ["counts", "negative and nan", "no rows"])
def test_row_finalisation(directed_rows, name, weight, ordered, diagonal, values):
    if not hasattr(lo, name):
        pytest.skip(f"{name} is not registered")
    rows = directed_rows
    if values == "negative and nan":
        rows = rows - 0.5
        rows[3, 7] = np.nan
    elif values == "no rows":
        rows = rows[:0]
    exact = weight in ("binary", "product") and values != "negative and nan"
    assert_same(getattr(lo, name)(rows, 5, ordered, weight, diagonal),
                getattr(ni, name)(rows, 5, ordered, weight, diagonal), exact)


@pytest.mark.parametrize("name", ["finalize_self_connections", "aggregate_self_connections"])
@pytest.mark.parametrize("weight", ["binary", "product", "sqrt"])
@pytest.mark.parametrize("ordered", [False, True])
def test_self_connections(directed_rows, name, weight, ordered):
    if not hasattr(lo, name):
        pytest.skip(f"{name} is not registered")
    assert_same(getattr(lo, name)(directed_rows, 5, ordered, weight),
                getattr(ni, name)(directed_rows, 5, ordered, weight), weight != "sqrt")


@pytest.mark.parametrize("name", FINALISATION)
@pytest.mark.parametrize("width, ordered", [(8, True), (16, False)])
def test_row_finalisation_width_errors(name, width, ordered):
    if not hasattr(lo, name):
        pytest.skip(f"{name} is not registered")
    rows = np.ones((2, width))
    with pytest.raises(RuntimeError) as from_module:
        getattr(lo, name)(rows, 3, ordered)
    with pytest.raises(RuntimeError) as from_numpy:
        getattr(ni, name)(rows, 3, ordered)
    assert str(from_numpy.value) == str(from_module.value)


# ---------------------------------------------------------------------------------------------
# The benchmark's own workloads, at their quick sizes
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("workload", bench.WORKLOADS, ids=lambda w: w.name)
def test_quick_workloads_agree(workload):
    if not hasattr(lo, workload.needs):
        pytest.skip(f"{workload.needs} is not registered")
    state = workload.build(True)
    assert_same(workload.module(state), workload.numpy(state), workload.exact)


def test_package_workload_checks_agree_at_a_small_size():
    """The many-small-units benchmark compares the package with the hand loop on the same
    units in the same order; at a small size nothing may differ."""
    found = importlib.util.spec_from_file_location("bench_package", BENCH / "package.py")
    package = importlib.util.module_from_spec(found)
    found.loader.exec_module(package)
    data = package.make_table(1_200, 3, 20)
    assert package.check(data, package.prepared(data)) == []
