"""The units as points: their normalised vectors centred on the mean and projected onto a few
dimensions (``project``), and the result (``Projection``), with the codes as nodes in the same
space (see ``nodes``).

The dimensions are the centred data's singular vectors; or, with two groups, the unit vector
between the groups' means; or, with k groups, the k - 1 directions in which the groups' means
differ; in both group cases followed by the singular vectors of what those axes leave; or axes
given by the caller.
"""

from __future__ import annotations

from collections.abc import Hashable
from functools import cached_property
from typing import Any, Literal, TypeAlias

import numpy as np
import pandas as pd

from liborvek._base.errors import InputError, InputKeyError, InputTypeError, Term
from liborvek._base.keys import plain
from liborvek._base.schema import DIRECTED, UNDIRECTED
from liborvek._base.pairs import shown
from liborvek._base.protocols import NetworkTables
from liborvek._base.html import summary_html
from liborvek._base.text import (NORMALIZE_WORDS, explained_words, group_name, plural,
                                 unit_caption, units_words)
from liborvek.analysis.nodes import (centroid_points, code_shares, fit_nodes, fit_table,
                                     midpoints)
from liborvek.analysis.tables import (BoolArray, FloatArray, Normalize, group_levels,
                                      normalised, unit_labels, unit_table, warn_zero_units)

# A singular vector's sign makes its largest-magnitude loading positive; loadings within this
# of the largest count as tied with it, and the first of them decides (SVD rounding is far
# below it, so the choice does not flip between machines or windows).
SIGN_TIE = 1e-12
# k group means span k - 1 dimensions unless the smallest singular value of their centred
# matrix is below this share of the largest: rounding leaves about 1e-16 of it where the means
# are collinear, and an axis fitted there would be noise.
COLLINEAR = 1e-10
# Given loadings are orthonormal when every entry of L'L is within this of the identity's.
ORTHONORMAL = 1e-8

Kind: TypeAlias = Literal["variance", "groups", "loadings"]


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
        Units x dims (``dim1..dimK``, or the columns of given loadings), indexed like the
        networks' tables.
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
    groups : tuple or None
        The fitted groups: (a, b) for a group axis, the k levels (sorted when not named) for
        k >= 3, else None.
    labels : pandas.Series or None
        Each unit's group, for the tests that refit the group axes.
    values : pandas.DataFrame
        The normalised vectors, units x columns.
    attributes : pandas.DataFrame or None
        The networks' ``keep`` columns, for the names given to :func:`compare`.
    codes : tuple of str
        The networks' codes, in order: the rows of ``nodes``.
    directed, diagonal : bool
        The networks' pair layout, which places the nodes.
    kind : {"variance", "groups", "loadings"}
        How the dimensions were chosen: by variance, between groups, or given.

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
                 by: Hashable | None, groups: tuple[Any, ...] | None, labels: pd.Series | None,
                 values: pd.DataFrame, attributes: pd.DataFrame | None,
                 codes: tuple[str, ...], directed: bool, diagonal: bool,
                 kind: Kind) -> None:
        self.points = points
        self.loadings = loadings
        self.center = center
        self.explained = explained
        self.zero_units = zero_units
        self.normalize: Normalize = normalize
        self.table = table
        self.kind: Kind = kind
        self.by = by
        self.groups = groups
        self.labels = labels
        self.values = values
        self.attributes = attributes
        self.codes = codes
        self.directed = directed
        self.diagonal = diagonal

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

    @cached_property
    def _shares(self) -> tuple[FloatArray, BoolArray]:
        edges = midpoints(self.table, self.values.columns, self.codes, self.directed,
                          self.diagonal)
        return code_shares(self.values, edges)

    @cached_property
    def nodes(self) -> pd.DataFrame:
        """The codes as points in this space: codes (in code order) x the projection's dims.

        A unit's centroid is the mean of its edges' midpoints weighted by its values in the
        projected table: the midpoint of "A & B" (or "A -> B") is (node A + node B) / 2, that
        of "A & A" (or a self-connection of A) is node A. The nodes are the positions that
        minimise the sum over the units whose vector is not all zeros of
        ``|centroid - point|²``, a linear least-squares problem; where it has many solutions (a
        code no unit holds, say), the one of least norm.

        Returns
        -------
        pandas.DataFrame
            Codes x dims.

        Raises
        ------
        ValueError
            (``InputError``) For a projection of a table that is not of code pairs
            (``self_misses``, ``code_counts``), or of values below 0.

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
        >>> projection.nodes.round(3)
               dim1   dim2
        code
        A    -1.865 -1.691
        B     2.642 -0.617
        C    -0.733  2.402
        """
        shares, zero = self._shares
        solution = fit_nodes(shares, zero, self.points.to_numpy(dtype=np.float64))
        return pd.DataFrame(solution, index=pd.Index(list(self.codes), name="code"),
                            columns=self.points.columns)

    @cached_property
    def centroids(self) -> pd.DataFrame:
        """Each unit's centroid at the nodes.

        The mean of the unit's edges' midpoints at the nodes, weighted by its values (see
        ``nodes``).

        Returns
        -------
        pandas.DataFrame
            Units x dims, like ``points``; NaN for a unit whose vector is all zeros.

        Raises
        ------
        ValueError
            (``InputError``) Where ``nodes`` does.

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
        >>> projection.centroids.round(3).head(3)
                       dim1   dim2
        team speaker
        t1   x        0.269  0.046
             y       -0.068  0.051
             z       -0.087  0.056
        """
        shares, zero = self._shares
        return pd.DataFrame(centroid_points(shares, zero, self.nodes.to_numpy()),
                            index=self.points.index, columns=self.points.columns)

    @cached_property
    def fit(self) -> pd.DataFrame:
        """How well the nodes place the units, per dim.

        The correlation of the centroids with the points over the units whose vector is not
        all zeros, by Pearson's r and by Spearman's rank correlation.

        Returns
        -------
        pandas.DataFrame
            One row per dim, with the columns ``pearson`` and ``spearman``.

        Raises
        ------
        ValueError
            (``InputError``) Where ``nodes`` does.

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
        >>> lv.project(nets, by="condition", groups=("guided", "open")).fit.round(3)
              pearson  spearman
        dim1    0.999       1.0
        dim2    0.999       1.0
        """
        _, zero = self._shares
        return fit_table(self.centroids.to_numpy(), self.points.to_numpy(dtype=np.float64),
                         zero, self.points.columns)

    def __repr__(self) -> str:
        return (f"<Projection: {len(self.points)} units, {len(self.loadings)} columns of "
                f"{self.table!r}, normalize={self.normalize!r}, {_axes_words(self)}; "
                f"explained: {explained_words(self.explained)}>")

    def _repr_html_(self) -> str:
        """A notebook's view: units, dimensions and their shares, the axes and groups, and the
        first rows of points."""
        return projection_summary(self)


def _axes_words(projection: Projection) -> str:
    groups = projection.groups
    if projection.kind == "loadings":
        return "given axes"
    if groups is None:
        return "singular dimensions"
    if len(groups) == 2:
        return f"dim1 from {plain(groups[1])!r} to {plain(groups[0])!r}"
    return (f"dim1..dim{len(groups) - 1} between the means of "
            f"{', '.join(repr(plain(g)) for g in groups)}")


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


def _check_dims(n_dims: object, limit: int, least: int = 1) -> int:
    if isinstance(n_dims, bool) or not isinstance(n_dims, (int, np.integer)):
        raise InputTypeError(Term("n_dims"), f" must be an integer, got {type(n_dims).__name__}")
    if least > 1 and n_dims < least:
        raise InputError(Term("n_dims"), f" {int(n_dims)}: {least + 1} groups have {least} dimensions "
                         f"between their means, so expected at least {least}")
    if not 1 <= n_dims <= limit:
        # n centred vectors span at most n - 1 dimensions: one more would have no variance,
        # and its axis (and the sign rule on it) would be rounding noise.
        raise InputError(Term("n_dims"), f" {int(n_dims)}: expected {least} to {limit} for "
                         "these data (n units centred on their mean vary in at most n - 1 "
                         "dimensions, and in no more than the number of pairs)")
    return int(n_dims)


def _further(centred: FloatArray, axes: FloatArray, more: int) -> FloatArray:
    """The axes followed by ``more`` singular vectors of the data within the space orthogonal
    to them."""
    if more <= 0:
        return axes
    # An orthonormal basis of the space orthogonal to the axes (the complete QR of the axes),
    # and the singular vectors of the data within it: exactly what removing the axes'
    # components leaves, and orthogonal to them whatever the rank.
    basis = np.linalg.qr(axes, mode="complete")[0][:, axes.shape[1]:]
    _, _, vt = np.linalg.svd(centred @ basis, full_matrices=False)
    further = _sign_rule(basis @ vt[:more].T)
    return np.column_stack([axes, further])


def _group_axes(values: FloatArray, centred: FloatArray, labels: pd.Series,
                groups: tuple[Any, ...], n_dims: object) -> FloatArray:
    """k >= 3 groups: the right singular vectors of the groups' mean vectors less their
    unweighted mean, then the singular vectors of what they leave."""
    n, m = values.shape
    k = len(groups)
    means = np.vstack([values[(labels == g).to_numpy(dtype=bool)].mean(axis=0)
                       for g in groups])
    spread = means - means.mean(axis=0)
    _, s, vt = np.linalg.svd(spread, full_matrices=False)
    if len(s) < k - 1 or s[k - 2] <= COLLINEAR * s[0]:
        span = int((s > COLLINEAR * s[0]).sum()) if s[0] > 0 else 0
        raise InputError(f"the means of the groups {shown(groups)} span {span} "
                         f"dimension(s), fewer than the {k - 1} that {k} groups need (they "
                         "are collinear, or some are equal): there are no "
                         f"{k - 1} axes between them")
    dims = _check_dims(max(2, k - 1) if n_dims is None else n_dims,
                       (k - 1) + min(n - k, m - (k - 1)), least=k - 1)
    axes = _sign_rule(np.ascontiguousarray(vt[:k - 1].T))
    return _further(centred, axes, dims - (k - 1))


def _given_axes(loadings: object, columns: pd.Index, n_dims: object) -> pd.DataFrame:
    """The caller's loadings, checked (the table's columns, orthonormal) and in its column
    order."""
    if not isinstance(loadings, pd.DataFrame):
        raise InputTypeError(f"loadings must be a DataFrame (pairs x dims), got "
                             f"{type(loadings).__name__}")
    if loadings.shape[1] == 0:
        raise InputError("loadings: the frame has no columns (dims)")
    if not loadings.columns.is_unique:
        raise InputError(f"loadings: the dims {shown(loadings.columns)} repeat a name")
    if n_dims is not None and n_dims != loadings.shape[1]:
        raise InputError(f"n_dims {n_dims!r}: the loadings have {loadings.shape[1]} dims; "
                         "leave n_dims out")
    if not loadings.index.is_unique:
        raise InputError("loadings: the index repeats a pair")
    missing = columns.difference(loadings.index, sort=False)
    extra = loadings.index.difference(columns, sort=False)
    if len(missing) or len(extra):
        raise InputKeyError("loadings: the index must hold the table's columns; "
                            + (f"missing {shown(missing)}" if len(missing) else "")
                            + ("; " if len(missing) and len(extra) else "")
                            + (f"not columns of the table: {shown(extra)}" if len(extra)
                               else ""))
    try:
        matrix = loadings.reindex(columns).to_numpy(dtype=np.float64)
    except (TypeError, ValueError):
        raise InputError("loadings: every value must be a number") from None
    if not np.isfinite(matrix).all():
        raise InputError("loadings: every value must be a finite number")
    gram = matrix.T @ matrix
    off = np.abs(gram - np.eye(len(gram)))
    if off.max() > ORTHONORMAL:
        i, j = np.argwhere(off > ORTHONORMAL)[0]
        what = (f"column {plain(loadings.columns[i])!r} has length {np.sqrt(gram[i, i]):.6g}"
                if i == j else
                f"columns {plain(loadings.columns[i])!r} and {plain(loadings.columns[j])!r} "
                f"have dot product {gram[i, j]:.6g}")
        raise InputError(f"loadings: the columns must be orthonormal (unit length, each "
                         f"orthogonal to the others); {what}")
    return pd.DataFrame(matrix, index=columns, columns=loadings.columns)


def project(nets: NetworkTables, *, by: object = None, groups: tuple[Any, ...] | None = None,
            normalize: Normalize = "length", n_dims: int | None = None,
            table: str = "connections", loadings: pd.DataFrame | None = None) -> Projection:
    """Project the units' normalised vectors onto a few dimensions.

    The vectors (``table``, one row per unit) are normalised and centred on their mean over
    the units (``center``).

    * Without ``by``, the dimensions are the centred data's singular vectors, by variance.
    * With ``by`` and two groups, ``dim1`` is the unit vector along mean(a) - mean(b),
      pointing to a.
    * With ``by`` and k >= 3 groups, dims 1 .. k-1 are the right singular vectors of the
      matrix whose rows are the groups' mean vectors less their unweighted mean, in order of
      singular value.
    * With groups, the further dimensions are the singular vectors of the data with the
      group axes' components removed.
    * With ``loadings``, the dimensions are the axes given.

    A singular dimension's sign makes its largest-magnitude loading positive (the first on a
    tie), so the axes do not flip between runs.

    Parameters
    ----------
    nets : Networks
        The networks.
    by : str or pandas.Series, optional
        The groups of the group axes: a unit key level, a ``keep`` column, or a Series
        aligned with the units.
    groups : sequence, optional
        The groups of ``by`` to fit, two or more, in the order given; by default every level
        of ``by``, in sorted order.
    normalize : {"length", "lines", None}, default "length"
        Each unit's vector divided by its Euclidean length, by its number of lines, or kept
        raw. A unit whose vector is all zeros stays zeros, is listed in ``zero_units`` and
        gives a warning.
    n_dims : int, optional
        The number of dimensions: by default 2, or max(2, k - 1) with k groups (fewer is
        refused); with ``loadings``, their number of columns.
    table : str, default "connections"
        The networks' table projected.
    loadings : pandas.DataFrame, optional
        Axes of your own: pairs (the table's columns, in any order) x dims, orthonormal
        columns (checked). The points, nodes, fit and tests then follow these axes.

    Returns
    -------
    Projection
        The points, loadings, centre and shares of the variance.

    Raises
    ------
    KeyError
        If ``by`` is neither a unit key level nor a ``keep`` column, or the loadings lack a
        column of the table.
    ValueError
        (``InputError``) If ``groups`` are not levels of ``by``, two group means coincide or
        k group means span fewer than k - 1 dimensions, ``n_dims`` does not fit, ``table`` or
        ``normalize`` is not one the networks have, the loadings are not orthonormal, or
        ``loadings`` come with ``by``.

    See Also
    --------
    compare : Tests the groups on each dimension.
    plot_points : Draws the points.
    Projection.nodes : The codes in the same space.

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

    Three groups fit two dimensions between their means:

    >>> lv.project(nets, by="team", groups=("t1", "t2", "t3"))
    <Projection: 12 units, 3 columns of 'connections', normalize='length', dim1..dim2 between the means of 't1', 't2', 't3'; explained: dim1 75.2%, dim2 21.1%>

    Axes of your own, such as a rotation of these:

    >>> turn = np.array([[0.6, -0.8], [0.8, 0.6]])
    >>> turned = pd.DataFrame(projection.loadings.to_numpy() @ turn,
    ...                       index=projection.loadings.index, columns=["turn1", "turn2"])
    >>> lv.project(nets, loadings=turned).points.round(3).head(2)
                   turn1  turn2
    team speaker
    t1   x        0.190 -0.177
         y        0.006  0.084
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
    if loadings is not None and by is not None:
        raise InputError("loadings are given with by: the loadings are the axes, and by "
                         "would fit others; give one of them")
    center = values.mean(axis=0)
    centred = values - center
    total = float(np.einsum("ij,ij->", centred, centred))
    if total == 0:
        raise InputError("every unit has the same normalised vector: there is no variance "
                         "to project")
    labels: pd.Series | None = None
    chosen: tuple[Any, ...] | None = None
    kind: Kind = "variance"
    names: list[Any] | None = None
    if loadings is not None:
        given = _given_axes(loadings, frame.columns, n_dims)
        axes, names, kind = given.to_numpy(), list(given.columns), "loadings"
    elif by is None:
        dims = _check_dims(2 if n_dims is None else n_dims, min(n - 1, m))
        _, _, vt = np.linalg.svd(centred, full_matrices=False)
        axes = _sign_rule(np.ascontiguousarray(vt[:dims].T))
    else:
        labels = unit_labels(units, nets.attributes, by)
        chosen = group_levels(labels, groups, by)
        kind = "groups"
        if len(chosen) == 2:
            axes = _two_group_axes(values, centred, labels, chosen, n_dims)
        else:
            axes = _group_axes(values, centred, labels, chosen, n_dims)
    if names is None:
        names = [f"dim{k + 1}" for k in range(axes.shape[1])]
    points = centred @ axes
    explained = np.einsum("ij,ij->j", points, points) / total
    return Projection(
        points=pd.DataFrame(points, index=units, columns=names),
        loadings=pd.DataFrame(axes, index=frame.columns, columns=names),
        center=pd.Series(center, index=frame.columns, name="center"),
        explained=pd.Series(explained, index=names, name="explained"),
        zero_units=units[zero], normalize=normalize, table=table,
        by=None if labels is None else labels.name, groups=chosen, labels=labels,
        values=pd.DataFrame(values, index=units, columns=frame.columns, copy=False),
        attributes=nets.attributes, codes=tuple(nets.codes), directed=bool(nets.directed),
        diagonal=bool(nets.diagonal), kind=kind)


def _two_group_axes(values: FloatArray, centred: FloatArray, labels: pd.Series,
                    pair: tuple[Any, ...], n_dims: object) -> FloatArray:
    """Two groups: dim1 from b's mean to a's, then the singular vectors of what it leaves."""
    n, m = values.shape
    in_a = (labels == pair[0]).to_numpy()
    in_b = (labels == pair[1]).to_numpy()
    gap = values[in_a].mean(axis=0) - values[in_b].mean(axis=0)
    length = float(np.linalg.norm(gap))
    if length == 0:
        raise InputError(f"groups {plain(pair[0])!r} and {plain(pair[1])!r} have the same "
                         "mean vector: there is no axis between them")
    dims = _check_dims(2 if n_dims is None else n_dims, 1 + min(n - 2, m - 1))
    axis = gap / length
    return _further(centred, axis[:, None], dims - 1)


def projection_facts(projection: Projection) -> list[tuple[str, str]]:
    """The key facts of a projection: units, columns, normalisation, dimensions, axes, groups."""
    index = projection.points.index
    items = [
        ("units", units_words(index)),
        ("columns", f"{plural(len(projection.loadings), 'column')} of {projection.table}"),
        ("normalize", f"{projection.normalize or 'none'}: "
                      f"{NORMALIZE_WORDS.get(projection.normalize, '')}, centred on the mean"),
        ("dimensions", f"{explained_words(projection.explained)} of the variance"),
    ]
    groups = projection.groups
    if groups is not None:
        labels = projection.labels
        sizes = {} if labels is None else {g: int((labels == g).sum()) for g in groups}
        by = f" of '{projection.by}'" if projection.by is not None else ""
        if len(groups) == 2:
            a, b = (group_name(group) for group in groups)
            axes = (f"dim1 from the mean of {b} to the mean of {a}{by}; the further "
                    "dimensions by the variance dim1 leaves")
        else:
            axes = (f"dim1 to dim{len(groups) - 1} between the means of the "
                    f"{len(groups)} groups{by}, by the variance of the means; the further "
                    "dimensions by the variance these leave")
        items.append(("axes", axes))
        items.append(("groups", ", ".join(
            f"{group_name(g)}: {plural(sizes[g], 'unit')}" if g in sizes else group_name(g)
            for g in groups)))
    elif projection.kind == "loadings":
        items.append(("axes", "given (loadings of your own)"))
    else:
        items.append(("axes", "the singular dimensions of the centred data, by variance"))
    if len(projection.zero_units):
        items.append(("all-zero units", ", ".join(unit_caption(u, list(index.names))
                                                    for u in projection.zero_units)))
    return items


def projection_summary(projection: Projection, *, rows: int = 5) -> str:
    """The notebook summary of a projection: its facts and the first rows of points."""
    points = projection.points
    return summary_html(
        "liborvek Projection", projection_facts(projection), points, rows=rows,
        caption=f"points: the first {min(rows, len(points))} of "
                f"{plural(len(points), 'unit')}")
