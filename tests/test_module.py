"""The module front: import, doc strings, signatures, registration order, argument passing."""

import re

import numpy as np
import pytest

import _liborvek as lo
from api_reference import DOCS, MODULE_DOC, SIGNATURES

ORDER = list(SIGNATURES)
REGISTERED = [name for name in ORDER if hasattr(lo, name)]


def test_module_doc_and_abi3_file():
    assert lo.__doc__ == MODULE_DOC
    # CMake falls back to a version-specific build when the stable-ABI component is missing.
    assert lo.__file__.endswith(".abi3.so")


def test_public_names_are_the_documented_functions_in_order():
    public = [name for name in vars(lo) if not name.startswith("_")]
    assert public == REGISTERED


@pytest.mark.parametrize("name", REGISTERED)
def test_signature_line_and_doc_string(name):
    params, result = SIGNATURES[name]
    doc = getattr(lo, name).__doc__
    assert doc.splitlines()[0] == f"{name}({params}) -> {result}"
    assert doc.endswith("\n\n" + DOCS[name])


def test_every_parameter_can_be_passed_by_keyword():
    codes = np.array([[1.0, 1.0, 0.0], [0.0, 1.0, 1.0]])
    np.testing.assert_array_equal(
        lo.row_connections(codes=codes, binary=False), lo.row_connections(codes, False))
    np.testing.assert_array_equal(
        lo.rolling_window_sum(window_size=2, codes=codes), lo.rolling_window_sum(codes, 2))
    assert lo.flat_index(dims=[3, 4], indices=[1, 2]) == 7
    g, r = np.array([1.0, 0.0]), np.array([1.0, 1.0])
    np.testing.assert_array_equal(
        lo.connection_matrix(ordered=False, response_weight=2.0, response=r, ground=g),
        lo.connection_matrix(g, r, 2.0, False))


def test_connection_matrix_defaults_to_directed_weight_one():
    g, r = np.array([1.0, 0.0, 1.0]), np.array([0.0, 1.0, 1.0])
    np.testing.assert_array_equal(lo.connection_matrix(g, r), lo.connection_matrix(g, r, 1.0, True))


@pytest.mark.parametrize(
    "call",
    [
        lambda: lo.row_connections(),
        lambda: lo.row_connections(np.ones((1, 2)), True, 3),
        lambda: lo.row_connections(np.ones((1, 2)), bogus=True),
        lambda: lo.row_connections(None),
        lambda: lo.row_connections(np.ones((1, 2)), None),
        lambda: lo.rolling_window_sum(np.ones((1, 2)), None),
        lambda: lo.flat_index(None, [1]),
        lambda: lo.connection_matrix(np.ones(2), np.ones(2), None),
    ],
)
def test_bad_calls_raise_incompatible_arguments(call):
    with pytest.raises(TypeError, match=re.escape("incompatible function arguments")):
        call()


def test_nothing_is_printed(capfd):
    lo.row_connections(np.ones((3, 4)))
    with pytest.raises(RuntimeError):
        lo.connection_matrix(np.ones(3), np.ones(2))
    with pytest.raises(IndexError):
        lo.flat_index([5], [3])
    out, err = capfd.readouterr()
    assert out == "" and err == ""


def test_all_fourteen_functions_are_offered():
    assert REGISTERED == ORDER and len(ORDER) == 14
