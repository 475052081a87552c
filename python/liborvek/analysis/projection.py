"""The units as points: their normalised vectors centred on the mean and projected onto a few
dimensions (``project``), and the result (``Projection``).

The dimensions are the centred data's singular vectors or, with two groups, the unit vector
between the groups' means followed by the singular vectors of what that axis leaves.
"""

from __future__ import annotations

from collections.abc import Hashable
from typing import Any

import numpy as np
import pandas as pd

from liborvek._base.errors import InputError, InputKeyError, InputTypeError, Term
from liborvek._base.keys import plain
from liborvek._base.schema import DIRECTED, UNDIRECTED
from liborvek._base.pairs import shown
from liborvek._base.protocols import NetworkTables
from liborvek._base.html import summary_html
from liborvek._base.text import NORMALIZE_WORDS, group_name, plural, unit_label
from liborvek.analysis.tables import (FloatArray, Normalize, normalised, two_groups,
                                      unit_labels, unit_table, warn_zero_units)

# A singular vector's sign makes its largest-magnitude loading positive; loadings within this
# of the largest count as tied with it, and the first of them decides (SVD rounding is far
# below it, so the choice does not flip between machines or windows).
SIGN_TIE = 1e-12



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
    """Units as points on a few dimensions of their normalised vectors.

    :func:`project` makes it; the parameters below are its attributes.

    Parameters
    ----------
    points : pandas.DataFrame
        Units x ``dim1..dimK``, indexed like the networks' tables.
    loadings : pandas.DataFrame
        Columns x dims, orthonormal columns (the dimensions as vectors).
    center : pandas.Series
        The mean normalised vector the points are centred on.
    explained : pandas.Series
        Each dimension's share of the total variance of the centred, normalised data (its
        points' sum of squares over the data's).
    zero_units : pandas.Index
        The units whose vector is all zeros (they stay zeros).
    normalize : {"length", "lines", None}
        How the vectors were normalised.
    table : str
        The networks' table projected.
    by : hashable or None
        The groups' name (a column, or the Series' name), if fitted with ``by``.
    groups : (a, b) or None
        The two groups of a group axis, else None.
    labels : pandas.Series or None
        Each unit's group, for the tests that refit the group axis.
    values : numpy.ndarray
        The normalised vectors.
    attributes : pandas.DataFrame or None
        The networks' ``keep`` columns, for the names given to :func:`compare`.

    See Also
    --------
    project : Makes it.
    compare : Tests its groups.
    plot_points : Draws it.

    Examples
    --------
    >>> import numpy as np
    >>> import pandas as pd
    >>> import liborvek as lv
    >>> rng = np.random.default_rng(1)
    >>> lines = pd.DataFrame({"team": np.repeat(["t1", "t2", "t3", "t4"], 30),
    ...                       "speaker": rng.choice(["x", "y", "z"], 120)})
    >>> lines["condition"] = np.where(lines["team"] < "t3", "guided", "open")
    >>> lines[["A", "B", "C"]] = (rng.random((120, 3)) < 0.4).astype(int)
    >>> nets = lv.unit_networks(lines, codes=["A", "B", "C"], units=["team", "speaker"],
    ...                         conversations="team", window=lv.Stanza(3), keep="condition")
    >>> projection = lv.project(nets, by="condition", groups=("guided", "open"))
    >>> projection
    <Projection: 12 units, 3 columns of 'connections', normalize='length', dim1 from 'open' to 'guided'; explained: dim1 37.8%, dim2 60.0%>
    >>> projection.points.round(3).head(3)
                   dim1   dim2
    team speaker
    t1   x        0.255  0.046
         y       -0.064  0.055
         z       -0.083  0.059
    >>> projection.loadings.round(3)
            dim1   dim2
    A & B  0.444 -0.571
    A & C -0.615  0.368
    B & C  0.652  0.734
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

    def transform(self, other: NetworkTables | pd.DataFrame) -> pd.DataFrame:
        """Project other units through the same normalisation, centre and loadings.

        Parameters
        ----------
        other : Networks or pandas.DataFrame
            Networks (their table of the projection's name), or a units x columns frame
            holding the loadings' columns in any order (``normalize="lines"`` needs Networks).

        Returns
        -------
        pandas.DataFrame
            Units x dims.

        Raises
        ------
        KeyError
            If the data lack columns of the projection.

        Examples
        --------
        >>> import numpy as np
        >>> import pandas as pd
        >>> import liborvek as lv
        >>> rng = np.random.default_rng(1)
        >>> lines = pd.DataFrame({"team": np.repeat(["t1", "t2", "t3", "t4"], 30),
        ...                       "speaker": rng.choice(["x", "y", "z"], 120)})
        >>> lines["condition"] = np.where(lines["team"] < "t3", "guided", "open")
        >>> lines[["A", "B", "C"]] = (rng.random((120, 3)) < 0.4).astype(int)
        >>> nets = lv.unit_networks(lines, codes=["A", "B", "C"], units=["team", "speaker"],
        ...                         conversations="team", window=lv.Stanza(3), keep="condition")
        >>> projection = lv.project(nets, by="condition", groups=("guided", "open"))
        >>> bool(np.allclose(projection.transform(nets), projection.points))
        True
        >>> projection.transform(nets.connections.iloc[:2]).round(3)
                       dim1   dim2
        team speaker
        t1   x        0.255  0.046
             y       -0.064  0.055
        """
        if isinstance(other, pd.DataFrame):
            frame, n_lines = other, None
        else:
            frame, n_lines = unit_table(other, self.table), other.n_lines
        columns = self.loadings.index
        if not frame.columns.equals(columns):
            frame = frame.rename(columns=_mirrored(columns, frame.columns))
        missing = columns.difference(frame.columns, sort=False)
        if len(missing):
            raise InputKeyError(f"the data lack the projection's column(s) {shown(missing)}")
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


def _mirrored(columns: pd.Index, given: pd.Index) -> dict[str, str]:
    """The columns of ``given`` that name one of the undirected pairs of ``columns`` with its
    codes the other way round ("C & A" for "A & C"), each to the label it stands for. A pair
    of codes is one pair whichever way round it is written; directed labels ("A -> C") keep
    their direction, and a label of codes whose names hold the separator is matched at each
    place it could be split."""
    labels = [label for label in columns if isinstance(label, str)]
    if any(DIRECTED in label for label in labels):
        return {}
    present, own = set(given), set(labels)
    renamed: dict[str, str] = {}
    for label in labels:
        if label in present:
            continue
        start = label.find(UNDIRECTED)
        while start > 0:
            first, second = label[:start], label[start + len(UNDIRECTED):]
            other = f"{second}{UNDIRECTED}{first}"
            if second and other in present and other not in own and other not in renamed:
                renamed[other] = label
                break
            start = label.find(UNDIRECTED, start + 1)
    return renamed


def _check_dims(n_dims: object, limit: int) -> int:
    if isinstance(n_dims, bool) or not isinstance(n_dims, (int, np.integer)):
        raise InputTypeError(Term("n_dims"), f" must be an integer, got {type(n_dims).__name__}")
    if not 1 <= n_dims <= limit:
        # n centred vectors span at most n - 1 dimensions: one more would have no variance,
        # and its axis (and the sign rule on it) would be rounding noise.
        raise InputError(Term("n_dims"), f" {int(n_dims)}: expected 1 to {limit} for these "
                         "data (n units centred on their mean vary in at most n - 1 "
                         "dimensions, and in no more than the number of pairs)")
    return int(n_dims)


def project(nets: NetworkTables, *, by: object = None, groups: tuple[Any, Any] | None = None,
            normalize: Normalize = "length", n_dims: int = 2, table: str = "connections"
            ) -> Projection:
    """Project the units' normalised vectors onto a few dimensions.

    The vectors (``table``, one row per unit) are normalised and centred on their mean over
    the units (``center``). Without ``by`` the dimensions are the centred data's singular
    vectors, by variance. With ``by``, ``dim1`` is the unit vector along mean(a) - mean(b),
    pointing to a; the further dimensions are the singular vectors of the data with its dim1
    component removed. A singular dimension's sign makes its largest-magnitude loading
    positive (the first on a tie), so the axes do not flip between runs.

    Parameters
    ----------
    nets : Networks
        The networks.
    by : str or pandas.Series, optional
        The groups of a group axis: a unit key level, a ``keep`` column, or a Series aligned
        with the units.
    groups : (a, b), optional
        The two groups of ``by``; optional when ``by`` has two levels, which are then taken in
        sorted order.
    normalize : {"length", "lines", None}, default "length"
        Each unit's vector divided by its Euclidean length, by its number of lines, or kept
        raw. A unit whose vector is all zeros stays zeros, is listed in ``zero_units`` and
        gives a warning.
    n_dims : int, default 2
        The number of dimensions.
    table : str, default "connections"
        The networks' table projected.

    Returns
    -------
    Projection
        The points, loadings, centre and shares of the variance.

    Raises
    ------
    KeyError
        If ``by`` is neither a unit key level nor a ``keep`` column.
    ValueError
        If ``groups`` are not two levels of ``by``, ``n_dims`` does not fit, or ``table`` or
        ``normalize`` is not one the networks have.

    See Also
    --------
    compare : Tests the groups on each dimension.
    plot_points : Draws the points.

    Examples
    --------
    >>> import numpy as np
    >>> import pandas as pd
    >>> import liborvek as lv
    >>> rng = np.random.default_rng(1)
    >>> lines = pd.DataFrame({"team": np.repeat(["t1", "t2", "t3", "t4"], 30),
    ...                       "speaker": rng.choice(["x", "y", "z"], 120)})
    >>> lines["condition"] = np.where(lines["team"] < "t3", "guided", "open")
    >>> lines[["A", "B", "C"]] = (rng.random((120, 3)) < 0.4).astype(int)
    >>> nets = lv.unit_networks(lines, codes=["A", "B", "C"], units=["team", "speaker"],
    ...                         conversations="team", window=lv.Stanza(3), keep="condition")
    >>> projection = lv.project(nets, by="condition", groups=("guided", "open"))
    >>> projection.explained.round(3)
    dim1    0.378
    dim2    0.600
    Name: explained, dtype: float64
    >>> projection.points.groupby(nets.attributes["condition"])["dim1"].mean().round(3)
    condition
    guided    0.051
    open     -0.051
    Name: dim1, dtype: float64
    >>> lv.project(nets, n_dims=2)
    <Projection: 12 units, 3 columns of 'connections', normalize='length', singular dimensions; explained: dim1 76.7%, dim2 22.0%>
    """
    frame = unit_table(nets, table)
    units = frame.index
    values, zero = normalised(frame, normalize, nets.n_lines)
    warn_zero_units(units, zero)
    n, m = values.shape
    if n < 2:
        raise InputError(f"a projection needs at least two units; the networks have {n}")
    if groups is not None and by is None:
        raise InputError("groups are given without by: name the unit labels they are "
                         "values of")
    center = values.mean(axis=0)
    centred = values - center
    total = float(np.einsum("ij,ij->", centred, centred))
    if total == 0:
        raise InputError("every unit has the same normalised vector: there is no variance "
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
            raise InputError(f"groups {plain(pair[0])!r} and {plain(pair[1])!r} have the same "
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


def projection_facts(projection: Projection) -> list[tuple[str, str]]:
    """The key facts of a projection: units, columns, normalisation, dimensions, axes, groups."""
    index = projection.points.index
    keys = ", ".join(str(name) for name in index.names if name is not None)
    shares = ", ".join(f"{name} {share:.1%}" for name, share in projection.explained.items())
    items = [
        ("units", f"{len(index):,}" + (f" (by {keys})" if keys else "")),
        ("columns", f"{plural(len(projection.loadings), 'column')} of {projection.table}"),
        ("normalize", f"{projection.normalize or 'none'}: "
                      f"{NORMALIZE_WORDS.get(projection.normalize, '')}, centred on the mean"),
        ("dimensions", f"{shares} of the variance"),
    ]
    if projection.groups is not None:
        a, b = (group_name(group) for group in projection.groups)
        labels = projection._labels
        sizes = ({} if labels is None else
                 {g: int((labels == g).sum()) for g in projection.groups})
        by = f" of '{projection.by}'" if projection.by is not None else ""
        items.append(("axes", f"dim1 from the mean of {b} to the mean of {a}{by}; the further "
                              "dimensions by the variance dim1 leaves"))
        items.append(("groups", ", ".join(
            f"{group_name(g)}: {plural(sizes[g], 'unit')}" if g in sizes else group_name(g)
            for g in projection.groups)))
    else:
        items.append(("axes", "the singular dimensions of the centred data, by variance"))
    if len(projection.zero_units):
        items.append(("all-zero units", ", ".join(unit_label(u, list(index.names))
                                                  for u in projection.zero_units)))
    return items


def projection_summary(projection: Projection, *, rows: int = 5) -> str:
    """The notebook summary of a projection: its facts and the first rows of points."""
    points = projection.points
    return summary_html(
        "liborvek Projection", projection_facts(projection), points, rows=rows,
        caption=f"points: the first {min(rows, len(points))} of "
                f"{plural(len(points), 'unit')}")


