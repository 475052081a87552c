"""Pair labels ("A & B", "A -> B") read back into codes and code positions.

The analysis, the graphs and the pictures take plain Series of pair labels (a unit, a group
mean, a difference), so they rebuild the code structure from the labels; where a ``Networks``
is at hand they check its columns against the pair order its codes, direction and diagonal
imply, so that a table in another column order can never be read with the wrong pairs.
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

from liborvek._base.errors import InputError
from liborvek._base.keys import plain
from liborvek._base.schema import DIRECTED, UNDIRECTED, pair_labels, split_label

@dataclass(frozen=True)
class PairCodes:
    """Each label's two code positions (ground and response when directed)."""

    labels: tuple[str, ...]
    codes: tuple[str, ...]
    directed: bool
    first: np.ndarray[Any, np.dtype[np.intp]]
    second: np.ndarray[Any, np.dtype[np.intp]]


def finite_numbers(values: pd.Series, what: str) -> np.ndarray[Any, Any]:
    """The values of a Series indexed by labels as float64, refused unless every one is a
    finite number; the message names ``what`` and the first label at fault."""
    try:
        numbers = values.to_numpy(dtype=np.float64)
    except (TypeError, ValueError):
        raise InputError(f"{what} must be numbers") from None
    if not np.isfinite(numbers).all():
        label = values.index[int(np.flatnonzero(~np.isfinite(numbers))[0])]
        raise InputError(f"{what}: the value of {plain(label)!r} is not a finite number")
    return numbers


def shown(values: Iterable[object], limit: int = 6) -> str:
    """Values for a message, the first few of them."""
    listed = list(values)
    text = ", ".join(repr(plain(v)) for v in listed[:limit])
    return text + (", ..." if len(listed) > limit else "")


def parse_pairs(labels: Iterable[object], codes: Sequence[str] | None = None) -> PairCodes:
    """The code structure of pair labels. With ``codes``, each label must be one of the pairs of
    these codes (which also reads codes whose names hold a separator); without, each label is
    split at its separator and the codes are taken in order of first appearance, which for the
    library's column order is the code order."""
    labels = tuple(labels)
    if not labels:
        raise InputError("no pair labels: the values are empty")
    for label in labels:
        if not isinstance(label, str):
            raise InputError(f"pair label {label!r} is not a string such as 'A & B' or 'A -> B'")
    text_labels: tuple[str, ...] = tuple(str(label) for label in labels)
    directed = any(DIRECTED in label for label in text_labels)
    separator = DIRECTED if directed else UNDIRECTED
    if directed:
        loose = next((label for label in text_labels if DIRECTED not in label), None)
        if loose is not None:
            raise InputError(f"pair label {loose!r} is undirected among directed labels "
                             "('A -> B'): the values mix directed and undirected pairs")
    if codes is not None:
        known = list(dict.fromkeys(str(code) for code in codes))
        lookup = {f"{c}{separator}{d}": (i, j) for i, c in enumerate(known)
                  for j, d in enumerate(known)}
        positions = []
        for label in text_labels:
            if label not in lookup:
                raise InputError(f"pair label {label!r} is not a pair of the codes "
                                 f"{shown(known)}")
            positions.append(lookup[label])
        found = tuple(known)
    else:
        index: dict[str, int] = {}
        positions = []
        for label in text_labels:
            try:
                first_code, second_code, _ = split_label(label)
            except InputError:
                first_code = second_code = ""
            if not first_code or not second_code or separator in first_code + second_code:
                raise InputError(f"pair label {label!r} does not name two codes joined by "
                                 f"{separator!r} (a code name holding the separator is read "
                                 "when the codes are given, as node values indexed by code)")
            positions.append((index.setdefault(first_code, len(index)),
                              index.setdefault(second_code, len(index))))
        found = tuple(index)
    first = np.array([pos[0] for pos in positions], dtype=np.intp)
    second = np.array([pos[1] for pos in positions], dtype=np.intp)
    if not directed:
        # An unordered pair is one pair whichever way round it is written.
        low, high = np.minimum(first, second), np.maximum(first, second)
    else:
        low, high = first, second
    keys = low * len(found) + high
    unique, counts = np.unique(keys, return_counts=True)
    if (counts > 1).any():
        twice = [label for label, key in zip(text_labels, keys) if key in set(unique[counts > 1])]
        raise InputError(f"the pair labels name one pair more than once: {shown(twice)}")
    return PairCodes(text_labels, found, directed, first, second)


def table_pairs(codes: Sequence[str], directed: bool, diagonal: bool,
                 columns: Iterable[object]) -> PairCodes:
    """The pairs of a table's columns, checked against the library's pair order for these
    codes, direction and diagonal (a table whose columns were reordered or relabelled is
    refused rather than read with the wrong pairs)."""
    expected = pair_labels(codes, directed, diagonal)
    found = list(columns)
    if found != expected:
        kind = "directed" if directed else "undirected" + (" with diagonal" if diagonal else "")
        differ = next((k for k, (x, y) in enumerate(zip(found, expected)) if x != y),
                      min(len(found), len(expected)))
        got = repr(found[differ]) if differ < len(found) else "missing"
        wanted = repr(expected[differ]) if differ < len(expected) else "no column"
        raise InputError(f"the table's columns are not the {kind} pair order of the codes "
                         f"{shown(codes)}: column {differ} is {got}, expected {wanted}")
    return parse_pairs(expected, codes)


def pair_matrix(values: Sequence[float] | np.ndarray[Any, Any], pairs: PairCodes) -> np.ndarray[Any, Any]:
    """codes x codes: directed, rows are the ground codes and columns the response codes;
    undirected, symmetric, with the self-pairs on the diagonal where the labels have them
    (0 elsewhere)."""
    p = len(pairs.codes)
    matrix = np.zeros((p, p))
    numbers = np.asarray(values, dtype=np.float64)
    matrix[pairs.first, pairs.second] = numbers
    if not pairs.directed:
        matrix[pairs.second, pairs.first] = numbers
    return matrix


def is_self_pair(label: object) -> bool:
    """Whether a pair label joins a code to itself ("A & A", "A -> A")."""
    try:
        first, second, _ = split_label(str(label))
    except ValueError:
        return False
    return first == second


