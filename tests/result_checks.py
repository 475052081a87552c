"""Checks shared by the tests of functions that read several input arrays in place."""

import numpy as np


def same_values_elsewhere(a, layout):
    """`a` itself ("c"), or its values in other memory: Fortran order ("fortran"), a strided
    slice ("sliced"), or another dtype that holds them exactly ("dtype")."""
    a = np.asarray(a)
    if layout == "c":
        return a
    if layout == "fortran":
        return np.asfortranarray(a)
    if layout == "sliced":
        wide = np.zeros(a.shape[:-1] + (2 * a.shape[-1],), dtype=a.dtype)
        wide[..., ::2] = a
        return wide[..., ::2]
    return a.astype(np.float32 if a.dtype == np.float64 else np.int64)


def assert_inputs_untouched_and_results_fresh(results, given, before, originals):
    """Inputs keep their values; each result is a fresh C-ordered float64 array that shares no
    memory with any input (as given or as the original) or with another result."""
    for key, value in given.items():
        np.testing.assert_array_equal(value, before[key], err_msg=key)
    results = list(results.values())
    for k, result in enumerate(results):
        assert result.flags.c_contiguous and result.flags.writeable and result.dtype == np.float64
        for other in list(given.values()) + list(originals.values()) + results[k + 1:]:
            assert not np.shares_memory(result, other)
