"""After the networks: normalised unit vectors, their projection, group means and tests.

Every number here is meant to be checked by hand, so each step is a plain, documented
operation on the units x columns table:

* normalising: each unit's vector divided by its Euclidean length (``"length"``), by its
  number of lines (``"lines"``), or left raw (``None``);
* centring on the mean over the units;
* the dimensions: the centred data's singular vectors, or, with two groups, the unit vector
  between the groups' means followed by the singular vectors of what that axis leaves;
* the tests: Welch's t, Cohen's d, Mann-Whitney U and a permutation test on the mean
  difference, which refits a group axis on every permutation so that it is not circular.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Hashable, Sequence
from functools import lru_cache
from typing import TYPE_CHECKING, Any, Literal, TypeAlias

import numpy as np
import pandas as pd

from ._keys import plain
from ._pairs import layout_pairs, pair_matrix, shown
from ._permutations import IntArray, permutation_p
from ._report import projection_summary

if TYPE_CHECKING:
    from ._networks import Networks

Normalize: TypeAlias = Literal["length", "lines"] | None
Adjust: TypeAlias = Literal["holm", "fdr"] | None
FloatArray: TypeAlias = np.ndarray[Any, np.dtype[np.float64]]
BoolArray: TypeAlias = np.ndarray[Any, np.dtype[np.bool_]]

# Tables with one row per unit, and among them those whose columns are code pairs.
UNIT_TABLES = ("connections", "self_connections", "misses", "self_misses", "code_counts")
PAIR_TABLES = ("connections", "misses")

# The largest number of splits an exact permutation test enumerates.
MAX_EXACT = 2_000_000

# A singular vector's sign makes its largest-magnitude loading positive; loadings within this
# of the largest count as tied with it, and the first of them decides (SVD rounding is far
# below it, so the choice does not flip between machines or windows).
SIGN_TIE = 1e-12


# ---------------------------------------------------------------------------------------------
# Tables, normalisation and unit labels
# ---------------------------------------------------------------------------------------------


def unit_table(nets: Networks, table: str, pairs: bool = False) -> pd.DataFrame:
    """One of the networks' per-unit tables by name (``pairs``: only the code-pair ones)."""
    allowed = PAIR_TABLES if pairs else UNIT_TABLES
    if table not in allowed:
        raise ValueError(f"table {table!r}: expected one of {shown(allowed)}")
    frame: pd.DataFrame | None = getattr(nets, table)
    if frame is None:
        window = nets.settings.get("window", {}).get("kind", "this window")
        raise ValueError(f"table {table!r}: {window} produces none for these networks")
    return frame


def normalised(frame: pd.DataFrame, normalize: Normalize, n_lines: pd.Series | None
               ) -> tuple[FloatArray, BoolArray]:
    """The units' vectors as float64 rows, normalised, and which of them are all zeros."""
    try:
        values = frame.to_numpy(dtype=np.float64, copy=True)
    except (TypeError, ValueError) as error:
        raise ValueError(f"the table's columns must be numbers: {error}") from None
    bad = ~np.isfinite(values)
    if bad.any():
        row, column = np.argwhere(bad)[0]
        raise ValueError(f"unit {plain(frame.index[row])!r}, column "
                         f"{plain(frame.columns[column])!r}: value {values[row, column]} is "
                         "not a finite number")
    if normalize == "length":
        lengths = np.linalg.norm(values, axis=1)
        some = lengths > 0
        values[some] /= lengths[some, None]
    elif normalize == "lines":
        if n_lines is None:
            raise ValueError("normalize='lines' needs each unit's number of lines: give a "
                             "Networks, not a frame")
        lines = n_lines.reindex(frame.index).to_numpy(dtype=np.float64)
        if not (lines > 0).all():
            raise ValueError("normalize='lines': some units have no line count")
        values /= lines[:, None]
    elif normalize is not None:
        raise ValueError(f"normalize {normalize!r}: expected 'length', 'lines' or None")
    return values, ~values.any(axis=1)


def warn_zero_units(units: pd.Index, zero: BoolArray) -> None:
    if zero.any():
        listed = units[zero]
        warnings.warn(
            f"{len(listed)} unit(s) with an all-zero vector stay at zero (the origin before "
            f"centring): {shown(listed)}", UserWarning, stacklevel=3)


def _described(by: object) -> str:
    if isinstance(by, pd.Series):
        return "by (a Series" + (f" named {plain(by.name)!r})" if by.name is not None else ")")
    return f"{plain(by)!r}"


def unit_labels(units: pd.Index, attributes: pd.DataFrame | None, by: object,
                what: str = "by") -> pd.Series:
    """Each unit's label from ``by``: a unit key level or a ``keep`` column by name, or a
    Series aligned with the units (by index)."""
    if isinstance(by, pd.Series):
        if by.index.equals(units):
            values = by.to_numpy()
        else:
            if not by.index.is_unique:
                raise ValueError(f"{what}: the Series' index repeats units")
            missing = units.difference(by.index)
            if len(missing):
                raise KeyError(f"{what}: the Series has no value for the unit(s) "
                               f"{shown(missing)}")
            values = by.reindex(units).to_numpy()
        return pd.Series(values, index=units, name=by.name if by.name is not None else what)
    if not isinstance(by, Hashable) or isinstance(by, tuple):
        raise TypeError(f"{what} must be a unit key level or keep column name, or a Series "
                        f"aligned with the units; got {type(by).__name__}")
    names = [name for name in units.names if name is not None]
    columns = list(attributes.columns) if attributes is not None else []
    in_levels, in_columns = by in names, by in columns
    if in_levels and in_columns:
        raise ValueError(f"{what} {plain(by)!r} names both a unit key level and a keep "
                         "column; give a Series to say which")
    if in_levels:
        return pd.Series(units.get_level_values(list(units.names).index(by)), index=units,
                         name=by)
    if in_columns:
        assert attributes is not None
        column = attributes[by]
        if not column.index.equals(units):
            column = column.reindex(units)
        return pd.Series(column.to_numpy(), index=units, name=by)
    raise KeyError(f"{what} {plain(by)!r} is neither a unit key level ({shown(names) or 'none'}) "
                   f"nor a keep column ({shown(columns) or 'none'})")


def levels(labels: pd.Series) -> list[Any]:
    """The labels' distinct values (missing ones left out), sorted where they sort."""
    found = list(pd.unique(labels.dropna()))
    try:
        return sorted(found)
    except TypeError:
        return found


def two_groups(labels: pd.Series, groups: object, by: object, what: str = "by"
               ) -> tuple[Any, Any]:
    """The two groups to compare: ``groups`` checked against the labels, or the two levels of a
    two-level ``by`` in sorted order."""
    found = levels(labels)
    text = f"{what} {_described(by)}" if not isinstance(by, pd.Series) else _described(by)
    if len(found) < 2:
        raise ValueError(f"{text} has {len(found)} level(s) ({shown(found) or 'none'}): two "
                         "groups are needed")
    if groups is None:
        if len(found) == 2:
            return found[0], found[1]
        raise ValueError(f"{text} has {len(found)} levels ({shown(found)}): name the two to "
                         "compare with groups=(a, b)")
    if isinstance(groups, (str, bytes)) or not isinstance(groups, Sequence) or len(groups) != 2:
        raise ValueError(f"groups {groups!r}: expected two values (a, b)")
    a, b = groups
    if a == b:
        raise ValueError(f"groups {groups!r}: the two groups are the same value")
    for group in (a, b):
        if not (labels == group).any():
            raise ValueError(f"group {plain(group)!r} has no unit: the values of {text} are "
                             f"{shown(found)}")
    return a, b


# ---------------------------------------------------------------------------------------------
# Projection
# ---------------------------------------------------------------------------------------------


def _sign_rule(loadings: FloatArray) -> FloatArray:
    """Each column's sign made such that its largest-magnitude entry (the first of those tied
    with it) is positive."""
    size = np.abs(loadings)
    for k in range(loadings.shape[1]):
        first = int(np.flatnonzero(size[:, k] >= size[:, k].max() - SIGN_TIE)[0])
        if loadings[first, k] < 0:
            loadings[:, k] = -loadings[:, k]
    return loadings


class Projection:
    """Units as points on a few dimensions of their normalised vectors (see ``project``).

    * ``points``: units x ``dim1..dimK``, indexed like the networks' tables;
    * ``loadings``: columns x dims, orthonormal columns (the dimensions as vectors);
    * ``center``: the mean normalised vector the points are centred on;
    * ``explained``: each dimension's share of the total variance of the centred, normalised
      data (its points' sum of squares over the data's);
    * ``zero_units``: the units whose vector is all zeros (they stay zeros);
    * ``normalize``, ``table``, ``by``, ``groups``: how it was fitted (``by``: the name, or
      the Series' name; ``groups``: (a, b) for a group axis, else None).
    """

    def __init__(self, *, points: pd.DataFrame, loadings: pd.DataFrame, center: pd.Series,
                 explained: pd.Series, zero_units: pd.Index, normalize: Normalize, table: str,
                 by: Hashable | None, groups: tuple[Any, Any] | None, labels: pd.Series | None,
                 values: FloatArray, attributes: pd.DataFrame | None) -> None:
        self.points = points
        self.loadings = loadings
        self.center = center
        self.explained = explained
        self.zero_units = zero_units
        self.normalize: Normalize = normalize
        self.table = table
        self.by = by
        self.groups = groups
        # Kept for tests that refit the group axis, and for names given to compare.
        self._labels = labels
        self._values = values
        self._attributes = attributes

    def transform(self, other: Networks | pd.DataFrame) -> pd.DataFrame:
        """Points of other units through the same normalisation, centre and loadings: a
        Networks (its table of the same name), or a units x columns frame holding the
        loadings' columns (any order; ``normalize="lines"`` needs a Networks)."""
        if isinstance(other, pd.DataFrame):
            frame, n_lines = other, None
        else:
            frame, n_lines = unit_table(other, self.table), other.n_lines
        columns = self.loadings.index
        missing = columns.difference(frame.columns, sort=False)
        if len(missing):
            raise KeyError(f"the data lack the projection's column(s) {shown(missing)}")
        if not frame.columns.equals(columns):
            frame = frame[columns]
        values, zero = normalised(frame, self.normalize, n_lines)
        warn_zero_units(frame.index, zero)
        points = (values - self.center.to_numpy()) @ self.loadings.to_numpy()
        return pd.DataFrame(points, index=frame.index, columns=self.loadings.columns)

    def __repr__(self) -> str:
        axis = (f"dim1 from {plain(self.groups[1])!r} to {plain(self.groups[0])!r}"
                if self.groups is not None else "singular dimensions")
        shares = ", ".join(f"{name} {share:.1%}" for name, share in self.explained.items())
        return (f"<Projection: {len(self.points)} units, {len(self.loadings)} columns of "
                f"{self.table!r}, normalize={self.normalize!r}, {axis}; explained: {shares}>")

    def _repr_html_(self) -> str:
        """A notebook's view: units, dimensions and their shares, the axes and groups, and the
        first rows of points."""
        return projection_summary(self)


def _check_dims(n_dims: object, limit: int) -> int:
    if isinstance(n_dims, bool) or not isinstance(n_dims, (int, np.integer)):
        raise TypeError(f"n_dims must be an integer, got {type(n_dims).__name__}")
    if not 1 <= n_dims <= limit:
        # n centred vectors span at most n - 1 dimensions: one more would have no variance,
        # and its axis (and the sign rule on it) would be rounding noise.
        raise ValueError(f"n_dims {int(n_dims)}: expected 1 to {limit} for these data (n units "
                         "centred on their mean vary in at most n - 1 dimensions, and in no "
                         "more than the number of pairs)")
    return int(n_dims)


def project(nets: Networks, *, by: object = None, groups: tuple[Any, Any] | None = None,
            normalize: Normalize = "length", n_dims: int = 2, table: str = "connections"
            ) -> Projection:
    """Projects the units' normalised vectors (``table``, one row per unit) onto ``n_dims``
    dimensions.

    ``normalize``: ``"length"`` divides each unit's vector by its Euclidean length,
    ``"lines"`` by its number of lines, ``None`` keeps the raw values. A unit whose vector is
    all zeros stays zeros, is listed in ``zero_units`` and gives a warning. The vectors are
    centred on their mean over the units (``center``).

    Without ``by`` the dimensions are the centred data's singular vectors, by variance. With
    ``by`` (a unit key level, a ``keep`` column, or a Series aligned with the units) and
    ``groups=(a, b)`` (optional when ``by`` has two levels: they are then taken in sorted
    order), ``dim1`` is the unit vector along mean(a) - mean(b), pointing to a; the further
    dimensions are the singular vectors of the data with its dim1 component removed. A
    singular dimension's sign makes its largest-magnitude loading positive (the first on a
    tie).
    """
    frame = unit_table(nets, table)
    units = frame.index
    values, zero = normalised(frame, normalize, nets.n_lines)
    warn_zero_units(units, zero)
    n, m = values.shape
    if n < 2:
        raise ValueError(f"a projection needs at least two units; the networks have {n}")
    if groups is not None and by is None:
        raise ValueError("groups are given without by: name the unit labels they are "
                         "values of")
    center = values.mean(axis=0)
    centred = values - center
    total = float(np.einsum("ij,ij->", centred, centred))
    if total == 0:
        raise ValueError("every unit has the same normalised vector: there is no variance "
                         "to project")
    labels: pd.Series | None = None
    pair: tuple[Any, Any] | None = None
    if by is None:
        dims = _check_dims(n_dims, min(n - 1, m))
        _, _, vt = np.linalg.svd(centred, full_matrices=False)
        loadings = _sign_rule(np.ascontiguousarray(vt[:dims].T))
    else:
        labels = unit_labels(units, nets.attributes, by)
        pair = two_groups(labels, groups, by)
        in_a = (labels == pair[0]).to_numpy()
        in_b = (labels == pair[1]).to_numpy()
        gap = values[in_a].mean(axis=0) - values[in_b].mean(axis=0)
        length = float(np.linalg.norm(gap))
        if length == 0:
            raise ValueError(f"groups {plain(pair[0])!r} and {plain(pair[1])!r} have the same "
                             "mean vector: there is no axis between them")
        dims = _check_dims(n_dims, 1 + min(n - 2, m - 1))
        axis = gap / length
        loadings = axis[:, None]
        if dims > 1:
            # An orthonormal basis of the space orthogonal to the axis (the complete QR of the
            # axis), and the singular vectors of the data within it: exactly what removing the
            # axis' component leaves, and orthogonal to the axis whatever the rank.
            basis = np.linalg.qr(axis[:, None], mode="complete")[0][:, 1:]
            _, _, vt = np.linalg.svd(centred @ basis, full_matrices=False)
            further = _sign_rule(basis @ vt[:dims - 1].T)
            loadings = np.column_stack([axis, further])
    names = [f"dim{k + 1}" for k in range(loadings.shape[1])]
    points = centred @ loadings
    explained = np.einsum("ij,ij->j", points, points) / total
    return Projection(
        points=pd.DataFrame(points, index=units, columns=names),
        loadings=pd.DataFrame(loadings, index=frame.columns, columns=names),
        center=pd.Series(center, index=frame.columns, name="center"),
        explained=pd.Series(explained, index=names, name="explained"),
        zero_units=units[zero], normalize=normalize, table=table,
        by=None if labels is None else labels.name, groups=pair, labels=labels,
        values=values, attributes=nets.attributes)


def mean(nets: Networks, by: object, *, normalize: Normalize = "length",
         table: str = "connections") -> pd.DataFrame:
    """Groups x columns: the mean of the units' normalised vectors in each group of ``by`` (a
    unit key level, a ``keep`` column, or a Series aligned with the units), groups in sorted
    order; units without a label are left out."""
    frame = unit_table(nets, table)
    values, zero = normalised(frame, normalize, nets.n_lines)
    warn_zero_units(frame.index, zero)
    labels = unit_labels(frame.index, nets.attributes, by)
    found = levels(labels)
    if not found:
        raise ValueError(f"by {_described(by)} has no value for any unit")
    rows = [values[(labels == level).to_numpy()].mean(axis=0) for level in found]
    index = pd.Index(found, name=labels.name)
    return pd.DataFrame(np.vstack(rows), index=index, columns=frame.columns)


# ---------------------------------------------------------------------------------------------
# Tests
# ---------------------------------------------------------------------------------------------


def _welch(xa: FloatArray, xb: FloatArray) -> dict[str, FloatArray]:
    from scipy import stats

    na, nb = len(xa), len(xb)
    mean_a, mean_b = xa.mean(axis=0), xb.mean(axis=0)
    var_a, var_b = xa.var(axis=0, ddof=1), xb.var(axis=0, ddof=1)
    share_a, share_b = var_a / na, var_b / nb
    difference = mean_a - mean_b
    with np.errstate(divide="ignore", invalid="ignore"):
        t = difference / np.sqrt(share_a + share_b)
        df = (share_a + share_b) ** 2 / (share_a ** 2 / (na - 1) + share_b ** 2 / (nb - 1))
        p = np.asarray(2 * stats.t.sf(np.abs(t), df), dtype=np.float64)
        pooled = np.sqrt(((na - 1) * var_a + (nb - 1) * var_b) / (na + nb - 2))
        cohen_d = difference / pooled
    # Without variance in either group the statistics are undefined, whatever the difference:
    # NaN rather than an infinite t and d beside a p that is not a number.
    constant = share_a + share_b == 0
    t, df, p, cohen_d = (np.where(constant, np.nan, value) for value in (t, df, p, cohen_d))
    return {"mean_a": mean_a, "mean_b": mean_b, "difference": difference, "t": t, "df": df,
            "p": p, "cohen_d": cohen_d}


@lru_cache(maxsize=64)
def _rank_sum_counts(n1: int, n2: int) -> tuple[int, ...]:
    """How many of the C(n1 + n2, n1) splits give each U = 0 .. n1*n2 (no ties): the
    coefficients of the Gaussian binomial [n1 + n2 choose n1] in q, built exactly in integers
    from [m + i choose i] = [m + i - 1 choose i - 1] (1 - q^(m+i)) / (1 - q^i)."""
    small, large = min(n1, n2), max(n1, n2)
    counts = np.array([1], dtype=object)
    for i in range(1, small + 1):
        # Times (1 - q^(large + i)) ...
        product = np.zeros(len(counts) + large + i, dtype=object)
        product[:len(counts)] += counts
        product[large + i:] -= counts
        # ... divided by (1 - q^i): each coefficient adds the one i places before it.
        for r in range(i):
            product[r::i] = np.cumsum(product[r::i])
        counts = product[:i * large + 1]
    return tuple(int(c) for c in counts)


def _mann_whitney(xa: FloatArray, xb: FloatArray) -> dict[str, FloatArray]:
    """U of group a with mid-ranks for ties; two-sided p exact (from the distribution of U)
    when a group has at most 8 units and the column has no ties, else from the normal
    approximation with tie and continuity corrections (as SciPy's ``method="auto"``)."""
    from scipy import stats

    na, nb = len(xa), len(xb)
    both = np.vstack([xa, xb])
    ranks = stats.rankdata(both, axis=0)
    u = ranks[:na].sum(axis=0) - na * (na + 1) / 2
    p = np.empty(both.shape[1])
    n = na + nb
    for k in range(both.shape[1]):
        _, ties = np.unique(both[:, k], return_counts=True)
        larger = max(u[k], na * nb - u[k])
        if min(na, nb) <= 8 and (ties == 1).all():
            counts = _rank_sum_counts(na, nb)
            extreme = sum(counts[int(round(larger)):])
            p[k] = min(1.0, 2 * extreme / math.comb(n, na))
        else:
            tie_term = float((ties.astype(np.float64) ** 3 - ties).sum())
            sd = math.sqrt(na * nb / 12 * ((n + 1) - tie_term / (n * (n - 1))))
            centred = u[k] - na * nb / 2
            with np.errstate(divide="ignore", invalid="ignore"):
                z = (centred - 0.5 * np.sign(centred)) / sd
            # Every value tied: U says nothing, and the p-value is undefined (as SciPy's).
            p[k] = min(1.0, 2 * float(stats.norm.sf(abs(z)))) if sd > 0 else np.nan
    return {"u": u, "p_rank": p, "rank_biserial": 2 * u / (na * nb) - 1}


def adjusted(p: FloatArray, method: Adjust) -> FloatArray:
    """p-values adjusted over their rows: Holm's step-down or Benjamini-Hochberg's step-up
    (``"fdr"``); missing ones stay missing and do not count."""
    out = np.full(len(p), np.nan)
    known = np.flatnonzero(~np.isnan(p))
    m = len(known)
    if m == 0:
        return out
    order = known[np.argsort(p[known], kind="stable")]
    ranked = p[order]
    if method == "holm":
        steps = np.maximum.accumulate(ranked * (m - np.arange(m)))
    elif method == "fdr":
        steps = np.minimum.accumulate((ranked * m / np.arange(1, m + 1))[::-1])[::-1]
    else:
        raise ValueError(f"adjust {method!r}: expected 'holm', 'fdr' or None")
    out[order] = np.minimum(steps, 1.0)
    return out


def _permutation_count(permutations: object) -> int | str:
    if permutations == "exact":
        return "exact"
    if isinstance(permutations, bool) or not isinstance(permutations, (int, np.integer)) \
            or permutations < 1:
        raise ValueError(f"permutations {permutations!r}: expected 'exact', a positive number "
                         "of drawn permutations, or None")
    return int(permutations)


def _cluster_ids(labels: pd.Series, in_a: BoolArray, a: Any, b: Any, cluster: object
                 ) -> IntArray:
    """Each compared unit's cluster numbered from 0; a cluster must lie in one group."""
    if labels.isna().any():
        unit = labels.index[labels.isna().to_numpy()][0]
        raise ValueError(f"cluster {_described(cluster)}: unit {plain(unit)!r} has no cluster")
    ids, names = pd.factorize(labels, sort=False)
    seen_a = np.zeros(len(names), dtype=bool)
    seen_b = np.zeros(len(names), dtype=bool)
    seen_a[ids[in_a]] = True
    seen_b[ids[~in_a]] = True
    in_both = seen_a & seen_b
    if in_both.any():
        name = names[int(np.flatnonzero(in_both)[0])]
        raise ValueError(f"cluster {plain(name)!r} holds units of both groups "
                         f"({plain(a)!r} and {plain(b)!r}); whole clusters are permuted, so "
                         "each must lie in one group")
    return np.asarray(ids, dtype=np.int64)


def compare(data: Projection | pd.DataFrame, *, by: object, groups: tuple[Any, Any],
            cluster: object = None, permutations: int | Literal["exact"] | None = None,
            seed: int | None = 0, adjust: Adjust = "holm") -> pd.DataFrame:
    """Compares two groups of units on every column of ``data``: a Projection's dimensions
    (``by`` and ``cluster`` may then name a unit key level or a ``keep`` column), or a
    units x columns frame (``by`` and ``cluster``: Series aligned with its rows, or names of
    its index levels). Units in neither group are left out.

    One row per column: ``n_a, n_b, mean_a, mean_b, difference`` (a - b); Welch's ``t``,
    ``df`` and two-sided ``p``; ``cohen_d`` with the pooled standard deviation; the
    Mann-Whitney ``u`` of group a with its two-sided ``p_rank`` (exact without ties when a
    group has at most 8 units, else normal with tie and continuity corrections);
    ``rank_biserial`` = 2u/(n_a n_b) - 1; ``p_adjusted``: ``p`` adjusted over the rows by
    Holm (``"holm"``) or Benjamini-Hochberg (``"fdr"``), absent with ``adjust=None``.

    ``permutations`` adds ``p_permutation`` and ``permutations``: the statistic
    |mean_a - mean_b|, two-sided; ``"exact"`` counts the splits at least as extreme as the
    observed one (itself included) over all splits, a number N draws N splits with ``seed``
    and gives (k + 1)/(N + 1). With ``cluster``, whole clusters are permuted, keeping the
    number of clusters in each group. For a Projection fitted with ``by``, every split
    refits ``dim1`` through the split's group means (its statistic is then the length of the
    mean difference), so that the test is not circular; its groups must be the fitted ones.
    """
    if isinstance(data, Projection):
        frame, attributes, projection = data.points, data._attributes, data
    elif isinstance(data, pd.DataFrame):
        frame, attributes, projection = data, None, None
    else:
        raise TypeError(f"data must be a Projection or a DataFrame, got {type(data).__name__}")
    if adjust not in ("holm", "fdr", None):
        raise ValueError(f"adjust {adjust!r}: expected 'holm', 'fdr' or None")
    count = None if permutations is None else _permutation_count(permutations)
    units = frame.index
    labels = unit_labels(units, attributes, by)
    a, b = two_groups(labels, groups, by)
    in_a = (labels == a).to_numpy(dtype=bool)
    in_b = (labels == b).to_numpy(dtype=bool)
    selected = in_a | in_b
    try:
        values = frame.to_numpy(dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError("data: every column must hold numbers") from None
    bad = ~np.isfinite(values[selected])
    if bad.any():
        row, column = np.argwhere(bad)[0]
        raise ValueError(f"unit {plain(units[selected][row])!r}, column "
                         f"{plain(frame.columns[column])!r}: value "
                         f"{values[selected][row, column]} is not a finite number")
    for group, inside in ((a, in_a), (b, in_b)):
        if inside.sum() < 2:
            raise ValueError(f"group {plain(group)!r} has {int(inside.sum())} unit: the tests "
                             "need at least two in each group")
    xa, xb = values[in_a], values[in_b]
    result = pd.DataFrame(index=frame.columns)
    result["n_a"] = int(in_a.sum())
    result["n_b"] = int(in_b.sum())
    welch = _welch(xa, xb)
    ranks = _mann_whitney(xa, xb)
    for name in ("mean_a", "mean_b", "difference", "t", "df", "p", "cohen_d"):
        result[name] = welch[name]
    for name in ("u", "p_rank", "rank_biserial"):
        result[name] = ranks[name]
    if adjust is not None:
        result["p_adjusted"] = adjusted(welch["p"], adjust)
    if count is None:
        return result

    inside_a = in_a[selected]
    if cluster is None:
        clusters = np.arange(int(selected.sum()), dtype=np.int64)
    else:
        cluster_labels = unit_labels(units, attributes, cluster, "cluster")[selected]
        clusters = _cluster_ids(cluster_labels, inside_a, a, b, cluster)
    fitted = projection.groups if projection is not None else None
    refit_values: FloatArray | None = None
    if projection is not None and fitted is not None:
        assert projection._labels is not None
        fitted_a = (projection._labels == fitted[0]).to_numpy(dtype=bool)
        fitted_b = (projection._labels == fitted[1]).to_numpy(dtype=bool)
        if not (((in_a == fitted_a) & (in_b == fitted_b)).all()
                or ((in_a == fitted_b) & (in_b == fitted_a)).all()):
            raise ValueError(
                f"the projection's dim1 was fitted between the groups {plain(fitted[0])!r} "
                f"and {plain(fitted[1])!r} of {plain(projection.by)!r}; a permutation test "
                "refits it from the same groups only. To test other groups on fixed axes, "
                "compare projection.points")
        refit_values = projection._values[selected]
    parts, outputs, start = [], [], 0
    chosen = values[selected]
    for j, name in enumerate(frame.columns):
        part = refit_values if refit_values is not None and name == "dim1" \
            else chosen[:, j:j + 1]
        parts.append(part)
        outputs.append(slice(start, start + part.shape[1]))
        start += part.shape[1]
    if count == "exact":
        splits = math.comb(int(clusters.max()) + 1, int(len(np.unique(clusters[inside_a]))))
        if splits > MAX_EXACT:
            raise ValueError(f"permutations='exact': {splits:,} splits, more than the "
                             f"{MAX_EXACT:,} enumerated; draw some (permutations=10000)")
    p, total = permutation_p(np.column_stack(parts), outputs, inside_a, clusters, count, seed)
    result["p_permutation"] = p
    result["permutations"] = total
    return result


# ---------------------------------------------------------------------------------------------
# Reshaped tables
# ---------------------------------------------------------------------------------------------


def unit_position(index: pd.Index, unit: Hashable) -> int:
    """The row of one unit, by its whole key."""
    try:
        row = index.get_loc(unit)
    except (KeyError, TypeError):
        row = None
    if not isinstance(row, (int, np.integer)):
        listed = shown(index, 5)
        if index.nlevels > 1 and not (isinstance(unit, tuple) and len(unit) == index.nlevels):
            raise KeyError(f"no unit {plain(unit)!r}: the units are keyed by "
                           f"{list(index.names)}, so give a tuple of {index.nlevels} values, "
                           f"such as {plain(index[0])!r}" if len(index) else
                           f"no unit {plain(unit)!r}: the units are keyed by {list(index.names)}")
        raise KeyError(f"no unit {plain(unit)!r}; the units are {listed}")
    return int(row)


def unit_matrix(nets: Networks, unit: Hashable, table: str = "connections") -> pd.DataFrame:
    """codes x codes of one unit (see ``Networks.matrix``)."""
    frame = unit_table(nets, table, pairs=True)
    pairs = layout_pairs(nets.codes, nets.directed, nets.diagonal, frame.columns)
    row = frame.iloc[unit_position(frame.index, unit)].to_numpy(dtype=np.float64)
    codes = list(nets.codes)
    return pd.DataFrame(pair_matrix(row, pairs),
                        index=pd.Index(codes, name="ground" if nets.directed else "code"),
                        columns=pd.Index(codes, name="response" if nets.directed else "code"))


def long_table(nets: Networks, table: str = "connections") -> pd.DataFrame:
    """One row per unit and pair (see ``Networks.to_long``)."""
    frame = unit_table(nets, table, pairs=True)
    pairs = layout_pairs(nets.codes, nets.directed, nets.diagonal, frame.columns)
    n, width = frame.shape
    index = frame.index
    keys = index.repeat(width).to_frame(index=False)
    if index.nlevels == 1 and index.name is None:
        keys.columns = pd.Index(["unit"])
    codes = np.array(pairs.codes, dtype=object)
    keys["source"] = np.tile(codes[pairs.first], n)
    keys["target"] = np.tile(codes[pairs.second], n)
    keys["value"] = frame.to_numpy(dtype=np.float64).ravel()
    return keys
