"""accumulate_unit_networks: one unit's networks end to end."""

import re

import numpy as np
import pytest

import _liborvek as lo
from result_checks import assert_inputs_untouched_and_results_fresh, same_values_elsewhere

S2 = np.sqrt(2.0)
HIT_KEYS = ["connection_counts", "row_connection_counts", "self_connection_counts",
            "row_self_connection_counts"]
MISS_KEYS = ["miss_counts", "row_miss_counts", "self_miss_counts", "row_self_miss_counts"]


def unit(**overrides):
    """The three-line default-mode unit whose raw rows are known: hits (1, .5, 1.5, 0) and
    (0, 0, 2, 1), misses (0, 0, 0, 0) and (2, 1, 0, 0)."""
    args = dict(
        tensor=np.array([1.0, 5.0]), dims=[2], dims_sender=[], dims_receiver=[], dims_mode=[],
        context_lookup=np.zeros((3, 0), dtype=np.int32), unit_rows=[1, 2],
        codes=np.array([[1.0, 0.0], [1.0, 1.0], [0.0, 1.0]]), times=np.array([0.0, 1.0, 4.0]))
    args.update(overrides)
    return lo.accumulate_unit_networks(**args)


DEFAULTS = {
    "connection_counts": [2], "row_connection_counts": [[2], [2]],
    "self_connection_counts": [1, 1], "row_self_connection_counts": [[1, 0], [0, 1]],
    "miss_counts": [1], "row_miss_counts": [[0], [1]],
    "self_miss_counts": [1, 0], "row_self_miss_counts": [[0, 0], [2, 0]],
}


@pytest.mark.parametrize(
    "options, changed",
    [
        ({}, {}),
        ({"weight": True}, {}),
        ({"diagonal": True}, {
            "connection_counts": [1, 2, 1], "row_connection_counts": [[1, 2, 0], [0, 2, 1]],
            "miss_counts": [1, 1, 0], "row_miss_counts": [[0, 0, 0], [2, 1, 0]]}),
        ({"ordered": True, "weight": "product"}, {
            "connection_counts": [1, 0.5, 3.5, 1],
            "row_connection_counts": [[1, 0.5, 1.5, 0], [0, 0, 2, 1]],
            "self_connection_counts": [1, 1],
            "miss_counts": [2, 1, 0, 0], "row_miss_counts": [[0, 0, 0, 0], [2, 1, 0, 0]],
            "self_miss_counts": [2, 0]}),
        ({"ordered": True}, {
            "connection_counts": [1, 0.5, 3.5, 1],
            "row_connection_counts": [[1, 0.5, 1.5, 0], [0, 0, 2, 1]],
            "miss_counts": [2, 1, 0, 0], "row_miss_counts": [[0, 0, 0, 0], [2, 1, 0, 0]],
            "self_miss_counts": [2, 0]}),
        ({"weight": "sqrt"}, {"connection_counts": [2 * S2], "self_miss_counts": [S2, 0]}),
        ({"weight": "product"}, {"connection_counts": [4], "miss_counts": [1],
                                 "self_miss_counts": [2, 0]}),
        ({"weight": False}, {"connection_counts": [4], "miss_counts": [1],
                             "self_miss_counts": [2, 0]}),
    ],
)
def test_worked_unit(options, changed):
    result = unit(**options)
    assert list(result) == HIT_KEYS + MISS_KEYS
    expected = {**DEFAULTS, **changed}
    for key in result:
        assert result[key].dtype == np.float64
        np.testing.assert_allclose(result[key], expected[key], rtol=0, atol=1e-15, err_msg=key)


def test_misses_false_gives_only_the_hit_keys():
    result = unit(misses=False)
    assert list(result) == HIT_KEYS
    np.testing.assert_array_equal(result["connection_counts"], [2])


@pytest.mark.parametrize(
    "options, width",
    [({}, 1), ({"diagonal": True}, 3), ({"ordered": True}, 4)],
)
def test_empty_unit_rows(options, width):
    result = unit(unit_rows=[], **options)
    assert list(result) == HIT_KEYS + MISS_KEYS
    for prefix in ("connection", "miss"):
        np.testing.assert_array_equal(result[f"{prefix}_counts"], np.zeros(width))
        assert result[f"row_{prefix}_counts"].shape == (0, width)
        np.testing.assert_array_equal(result[f"self_{prefix}_counts"], np.zeros(2))
        assert result[f"row_self_{prefix}_counts"].shape == (0, 2)


def test_one_code_unordered_has_no_pairs_and_no_miss_keys():
    args = dict(codes=np.array([[1.0], [1.0], [0.0]]))
    result = unit(**args)
    assert list(result) == HIT_KEYS
    assert result["connection_counts"].shape == (0,)
    assert result["row_connection_counts"].shape == (2, 0)
    np.testing.assert_array_equal(result["row_self_connection_counts"], [[1], [0]])
    assert list(unit(diagonal=True, **args)) == HIT_KEYS + MISS_KEYS


def test_bad_weight_is_reported_before_bad_tensor_inputs():
    message = "Unknown weight model 'Nope'; expected one of 'binary', 'product', 'sqrt', 'log1p'."
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        unit(weight="Nope", dims=[3, 0, 2])
    with pytest.raises(ValueError, match="^tensor dims must be positive$"):
        unit(dims=[3, 0, 2])


def test_tensor_errors_surface_unchanged():
    with pytest.raises(IndexError, match="^unit row index out of range$"):
        unit(unit_rows=[3])


def test_pipeline_is_fold_weight_and_sum_of_the_directed_tensor_rows():
    rng = np.random.default_rng(11)
    n, p = 30, 4
    codes = (rng.random((n, p)) < 0.4).astype(float)
    lookup = rng.integers(0, 3, size=(n, 1)).astype(np.int32)
    tensor = rng.integers(1, 4, size=(3, 3, 2)).astype(float).ravel(order="F")
    common = dict(tensor=tensor, dims=[3, 3, 2], dims_sender=[0], dims_receiver=[1],
                  dims_mode=[], context_lookup=np.repeat(lookup, 2, axis=1), unit_rows=[3, 9, 17, 29, 9],
                  codes=codes, times=np.sort(rng.integers(0, 10, n)).astype(float))
    raw = lo.apply_tensor_unit(**common, ordered=True, misses=True)
    for weight in ("binary", "product", "sqrt", "log1p"):
        for ordered, diagonal in ((False, False), (False, True), (True, False)):
            result = lo.accumulate_unit_networks(**common, ordered=ordered, weight=weight,
                                                 diagonal=diagonal)
            for prefix, rows in (("connection", raw["row_connection_counts"]),
                                 ("miss", raw["row_miss_counts"])):
                np.testing.assert_array_equal(
                    result[f"{prefix}_counts"],
                    lo.aggregate_row_connections(rows, p, ordered, weight, diagonal))
                np.testing.assert_array_equal(
                    result[f"row_{prefix}_counts"],
                    lo.finalize_row_connections(rows, p, ordered, "product", diagonal))
                np.testing.assert_array_equal(
                    result[f"self_{prefix}_counts"],
                    lo.aggregate_self_connections(rows, p, ordered, weight))
                np.testing.assert_array_equal(
                    result[f"row_self_{prefix}_counts"], rows[:, :: p + 1])


@pytest.mark.parametrize("layout", ["c", "fortran", "sliced", "dtype"])
@pytest.mark.parametrize("ordered", [True, False])
def test_inputs_are_read_in_place_never_written_and_never_shared(layout, ordered):
    rng = np.random.default_rng(12)
    n, p = 60, 3
    arrays = dict(
        tensor=(rng.integers(1, 9, size=(2, 3, 2)) / 4.0).ravel(order="F"),
        context_lookup=np.column_stack([rng.integers(0, 2, n),
                                        rng.integers(0, 3, n)]).astype(np.int32),
        codes=rng.choice([0.0, 1.0, 0.5], size=(n, p)),
        times=np.sort(rng.integers(0, 20, size=n)).astype(float))

    given = {key: same_values_elsewhere(value, layout) for key, value in arrays.items()}
    before = {key: value.copy() for key, value in given.items()}
    lists = dict(dims=[2, 3, 2], dims_sender=[], dims_receiver=[1], dims_mode=[],
                 unit_rows=[59, 3, 40, 40, 0])
    got = lo.accumulate_unit_networks(**given, **lists, ordered=ordered)
    expected = lo.accumulate_unit_networks(**arrays, **lists, ordered=ordered)
    assert list(got) == HIT_KEYS + MISS_KEYS
    for key in got:
        np.testing.assert_array_equal(got[key], expected[key], err_msg=key)
    assert_inputs_untouched_and_results_fresh(got, given, before, arrays)
