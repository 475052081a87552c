"""NumPy implementations of liborvek's heavy computations, the baselines of the benchmark.

Each function takes the arguments of the `_liborvek` function of the same name and returns the
same values, written as a capable researcher would write them with NumPy alone: whole-array
operations, no Python loop per line where NumPy can avoid one, results allocated once.

- Stanza windows come from cumulative sums. The undirected row of a focal line is
  pairs(e + f + l) - pairs(e) - pairs(l), with e, f and l the code sums of the earlier window
  lines, the focal line and the later window lines: every pair that touches the focal line, or
  joins an earlier line with a later one, and nothing else.
- The tensor accumulation finds, when the times up to the last response row are sorted, each
  response row's candidate ground lines with `searchsorted` (the widest window that can apply
  to that row bounds them) and tests only those exactly; otherwise it tests every earlier line.
  Like the module, it first checks the factor levels of every line that any response row would
  look up, whether or not the line falls inside a window.
- The decayed unit accumulation calls the decay function once per unit row, as the module does,
  and forms the summed connection matrix with two matrix products at the end.
- The fold from directed rows to code pairs is one gather through index arrays.

Values agree with the module exactly for whole-number data (and for any data whose sums are
exact, such as halves); otherwise up to rounding, since sums may be taken in another order.
"""

from __future__ import annotations

import functools
import math

import numpy as np

UNBOUNDED = 2147483647


# ---------------------------------------------------------------------------------------------
# Layout helpers
# ---------------------------------------------------------------------------------------------


@functools.lru_cache(maxsize=None)
def _pair_index(p: int):
    """Code indices (a, b), a < b, in pair order: by b, then by a."""
    b, a = np.tril_indices(p, -1)  # (row, col) with row > col, by row then col
    return a, b


@functools.lru_cache(maxsize=None)
def _fold_index(p: int, diagonal: bool):
    """Index arrays of the fold of a directed row (p*p values, ground code fastest).

    Returns (width, off_pos, off_ab, off_ba, diag_pos, diag_src): output column off_pos[k]
    gets row[off_ab[k]] + row[off_ba[k]], output column diag_pos[k] gets row[diag_src[k]].
    """
    a, b = _pair_index(p)
    if diagonal:
        off_pos = b * (b + 1) // 2 + a
        diag = np.arange(p)
        diag_pos = diag * (diag + 3) // 2
        diag_src = diag * (p + 1)
        width = p * (p + 1) // 2
    else:
        off_pos = b * (b - 1) // 2 + a
        diag_pos = diag_src = np.zeros(0, dtype=np.int64)
        width = p * (p - 1) // 2
    return width, off_pos, a + p * b, b + p * a, diag_pos, diag_src


_BLOCK = 128  # lines per block: a block's gathers and temporaries stay in cache


def fold_rows(rows: np.ndarray, p: int, diagonal: bool, model: str = "product",
              summed: bool = False) -> np.ndarray:
    """Folds directed rows (n x p*p) to code pairs, pair (i, j) getting M(i, j) + M(j, i), and
    weighs each folded line with `model` (unordered). Returns n x W, or with `summed` the sum
    over the lines (W values)."""
    width, off_pos, ab, ba, diag_pos, diag_src = _fold_index(p, diagonal)
    n = rows.shape[0]
    # Counts are normally never negative: binary is then a plain "> 0" written as 1.0 / 0.0.
    clamp_all = model == "binary" and n > 0 and rows.min() >= 0  # False when a NaN is present
    result = np.zeros(width) if summed else np.empty((n, width))
    block = np.empty((min(n, _BLOCK), width)) if summed else None
    other = np.empty((min(n, _BLOCK), len(ab)))
    first = ab
    if diagonal:
        first = np.empty(width, dtype=np.intp)
        first[off_pos] = ab
        first[diag_pos] = diag_src
    for lo in range(0, n, _BLOCK):
        r = rows[lo : lo + _BLOCK]
        k = r.shape[0]
        o = block[:k] if summed else result[lo : lo + k]
        np.take(r, first, axis=1, out=o)
        np.take(r, ba, axis=1, out=other[:k])
        if diagonal:
            o[:, off_pos] += other[:k]  # self-pairs are not doubled
        else:
            o += other[:k]
        _weigh(o, model, False, clamp_all)
        if summed:
            result += o.sum(axis=0)
    return result


def network_width(p: int, ordered: bool, diagonal: bool) -> int:
    if ordered:
        return p * p
    return p * (p + 1) // 2 if diagonal else p * (p - 1) // 2


# ---------------------------------------------------------------------------------------------
# Weight models
# ---------------------------------------------------------------------------------------------

_MODELS = {"binary": "binary", "product": "product", "sqrt": "sqrt", "log1p": "log1p",
           "log": "log1p"}


def resolve_weight_model(weight) -> str:
    if isinstance(weight, bool):
        return "binary" if weight else "product"
    # Only ASCII letters change case, as in the module.
    lowered = "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in weight)
    try:
        return _MODELS[lowered]
    except KeyError:
        raise ValueError(f"Unknown weight model '{weight}'; expected one of 'binary', "
                         "'product', 'sqrt', 'log1p'.") from None


def _weigh(values: np.ndarray, model: str, ordered: bool, clamp_all: bool = False) -> None:
    """Applies the model in place; `clamp_all` says that no value is negative or NaN."""
    if model == "binary":
        if ordered:
            return  # raw counts
        if clamp_all:
            np.greater(values, 0.0, out=values, casting="unsafe")
        else:
            np.copyto(values, 1.0, where=values > 0)  # zeros, negatives and NaN stay
    else:
        with np.errstate(all="ignore"):  # NaN and -inf outside the domains, as in the module
            if model == "sqrt":
                np.sqrt(values, out=values)
            elif model == "log1p":
                np.log1p(values, out=values)


def apply_weight_model(values: np.ndarray, model: str, ordered: bool) -> np.ndarray:
    """Applies the model in place and returns `values`."""
    _weigh(values, model, ordered)
    return values


# ---------------------------------------------------------------------------------------------
# Stanza windows
# ---------------------------------------------------------------------------------------------



def _window_bounds(n: int, window_back: int, window_forward: int):
    i = np.arange(n, dtype=np.int64)
    if window_back == UNBOUNDED:
        start = np.zeros(n, dtype=np.int64)
    elif window_back <= 0:
        start = i.copy()
    else:
        start = np.maximum(i - window_back + 1, 0)
    if window_forward <= 0:
        end = i.copy()
    elif window_forward == UNBOUNDED:
        end = np.full(n, n - 1, dtype=np.int64)
    else:
        end = np.minimum(i + window_forward, n - 1)
    return start, end


def accumulate_stanza(codes, window_back=1, window_forward=0, binary=True, ordered=False):
    codes = np.asarray(codes, dtype=np.float64)
    n, p = codes.shape
    if window_back < 0:
        raise ValueError("window_back must not be negative")
    if ordered:
        window_forward = 0
    # cum[i] = sum of lines 0 .. i-1, so the sum of lines s .. e is cum[e + 1] - cum[s].
    cum = np.zeros((n + 1, p))
    np.cumsum(codes, axis=0, out=cum[1:])
    start, end = _window_bounds(n, window_back, window_forward)
    has_earlier = window_back > 1  # else every window starts at its focal line
    has_later = window_forward > 0

    if ordered:
        # Line i, column c*p + a (ground code a, response code c):
        # R[c] * (G[a] + R[a]/2) off the diagonal and R[c] * G[c] on it, G being the sum of
        # the earlier window lines and R the focal line; one outer product per line.
        out = np.empty((n, p * p))
        diag = np.arange(p)
        for lo in range(0, n, _BLOCK):
            hi = min(lo + _BLOCK, n)
            resp = codes[lo:hi]
            ground = cum[lo:hi] - cum[start[lo:hi]] if has_earlier else np.zeros_like(resp)
            half = resp * 0.5
            half += ground
            block = out[lo:hi].reshape(hi - lo, p, p)
            np.multiply(resp[:, :, None], half[:, None, :], out=block)
            block[:, diag, diag] = resp * ground
        if binary:
            _weigh(out, "binary", False, clamp_all=bool(codes.min(initial=0.0) >= 0))
        return out

    a, b = _pair_index(p)
    out = np.empty((n, len(a)))
    scratch = np.empty((min(n, _BLOCK), len(a)))

    def subtract_pairs(block, sums):
        tmp = scratch[: block.shape[0]]
        np.take(sums, a, axis=1, out=tmp)
        tmp *= np.take(sums, b, axis=1)
        block -= tmp

    for lo in range(0, n, _BLOCK):
        hi = min(lo + _BLOCK, n)
        total = codes[lo:hi].copy()
        if has_earlier:
            earlier = cum[lo:hi] - cum[start[lo:hi]]
            total += earlier
        if has_later:
            later = cum[end[lo:hi] + 1] - cum[lo + 1 : hi + 1]
            total += later
        block = out[lo:hi]
        np.take(total, a, axis=1, out=block)
        block *= np.take(total, b, axis=1)
        if has_earlier:
            subtract_pairs(block, earlier)
        if has_later:
            subtract_pairs(block, later)
    if binary:
        _weigh(out, "binary", False, clamp_all=bool(codes.min(initial=0.0) >= 0))
    return out


# ---------------------------------------------------------------------------------------------
# Tensor model and tensor accumulation
# ---------------------------------------------------------------------------------------------

_TENSOR_OUT_OF_RANGE = "Tensor index out of range for its dimension."


def _validate_tensor(tensor, dims, dims_receiver, context_lookup, unit_rows, codes, times):
    """The module's checks, in its order. Returns (default_mode, F)."""
    n = codes.shape[0]
    F = context_lookup.shape[1]
    size = 1
    for d in dims:
        if d <= 0:
            raise ValueError("tensor dims must be positive")
        size *= d
    if size != tensor.shape[0]:
        raise ValueError("tensor length does not match the product of dims")
    default_mode = len(dims) == 1 and dims[0] == 2
    if not default_mode and len(dims) != F + 1:
        raise ValueError("dims must have one entry per context column plus one")
    if times.shape[0] < n or (F > 0 and context_lookup.shape[0] < n):
        raise ValueError("times and context_lookup must cover every code row")
    for r in unit_rows:
        if r < 0 or r >= n:
            raise IndexError("unit row index out of range")
    for a in dims_receiver:
        if a < 0 or a > F:
            raise IndexError("receiver dimension out of range")
    return default_mode, F


def _levels_in_range(levels: np.ndarray, sizes: np.ndarray) -> bool:
    """Whether every level (rows of `levels`, one column per axis) lies in 0 .. size-1."""
    if levels.size == 0:
        return True
    # Negative levels are huge as unsigned, so one comparison covers both ends.
    highest = levels.view(np.uint32).max(axis=0)
    return bool(np.all(highest < sizes))


_CANDIDATE_BUDGET = 1 << 22  # ground/response pairs tested per chunk in the full scan


def _tensor_counts(tensor, dims, dims_receiver, context_lookup, unit_rows, codes, times,
                   ordered, misses):
    """Returns (row_connection_counts, row_miss_counts or None), both m x p*p."""
    with np.errstate(all="ignore"):  # infinite and NaN times, windows and weights are valid
        return _tensor_counts_impl(tensor, dims, dims_receiver, context_lookup, unit_rows, codes,
                                   times, ordered, misses)


def _tensor_counts_impl(tensor, dims, dims_receiver, context_lookup, unit_rows, codes, times,
                        ordered, misses):
    tensor = np.asarray(tensor, dtype=np.float64)
    context_lookup = np.asarray(context_lookup, dtype=np.int32)
    codes = np.asarray(codes, dtype=np.float64)
    times = np.asarray(times, dtype=np.float64)
    dims = [int(d) for d in dims]
    dims_receiver = [int(a) for a in dims_receiver]
    unit_rows = [int(r) for r in unit_rows]
    default_mode, F = _validate_tensor(tensor, dims, dims_receiver, context_lookup, unit_rows,
                                       codes, times)
    p = codes.shape[1]
    m = len(unit_rows)
    if m == 0:
        return np.zeros((0, p * p)), (np.zeros((0, p * p)) if misses else None)

    r = np.asarray(unit_rows, dtype=np.int64)
    last = int(r.max())
    t = times[: last + 1]
    t_resp = t[r]

    if default_mode:
        weight = float(tensor[0])
        window = float(tensor[1])
        resp_weight = np.full(m, weight)
        widest = np.full(m, window)
    else:
        sizes = np.asarray(dims[:F], dtype=np.int64)
        receivers = sorted({a for a in dims_receiver if a < F})
        givers = [f for f in range(F) if f not in receivers]
        # Every lookup of a response row reads its own levels on all axes (and the window
        # position of the quantity axis); every earlier line's levels are read on the axes it
        # gives. All of them must lie inside their axes, in or out of any window.
        resp_levels = context_lookup[r] if F else np.zeros((m, 0), dtype=np.int32)
        if dims[F] < 2 or not _levels_in_range(resp_levels, sizes):
            raise IndexError(_TENSOR_OUT_OF_RANGE)
        if givers and last > 0:
            # Negative levels are huge as unsigned: one maximum per axis covers both ends.
            earlier = context_lookup[:last].view(np.uint32)
            if any(earlier[:, f].max() >= sizes[f] for f in givers):
                raise IndexError(_TENSOR_OUT_OF_RANGE)
        strides = np.cumprod(np.concatenate(([1], sizes[:-1]))) if F else np.zeros(0, np.int64)
        cells = int(np.prod(sizes)) if F else 1
        resp_cell = resp_levels.astype(np.int64) @ strides  # all axes from the response row
        resp_part = resp_levels[:, receivers].astype(np.int64) @ strides[receivers]
        resp_weight = tensor[resp_cell]
        # The widest window that can apply to a response row: the window slab's maximum over
        # the axes the ground line gives (NaN windows take no line).
        slab = tensor[cells : 2 * cells].reshape(dims[:F][::-1]) if F else tensor[1:2]
        slab = np.where(np.isnan(slab), -np.inf, slab)
        if givers:
            slab = np.broadcast_to(
                slab.max(axis=tuple(F - 1 - f for f in givers), keepdims=True), slab.shape)
        widest = slab.reshape(-1)[resp_cell] if F else np.full(m, slab[0])

    # Candidate ground lines of row k: lo[k] .. r[k]-1.
    if last == 0 or np.all(t[1:] >= t[:-1]):  # sorted (NaN makes the test fail)
        # One step below t_r - widest keeps every line with t_i + v > t_r, whatever the
        # rounding of the subtraction; the exact test below decides.
        bound = np.nextafter(t_resp - widest, -np.inf)
        lo = np.minimum(np.searchsorted(t, bound, side="left"), r)
    else:
        lo = np.zeros(m, dtype=np.int64)

    ground = np.zeros((m, p))
    counts = r - lo
    k0 = 0
    while k0 < m:  # chunks of response rows, so that the full scan stays within memory
        total = np.cumsum(counts[k0:])
        k1 = k0 + max(1, int(np.searchsorted(total, _CANDIDATE_BUDGET, side="right")))
        c = counts[k0:k1]
        K = int(total[k1 - k0 - 1])
        if K:
            seg = np.repeat(np.arange(k1 - k0), c)  # row of each candidate, from k0
            line = np.arange(K, dtype=np.int64)
            line -= np.repeat(total[: k1 - k0] - c - lo[k0:k1], c)
            if default_mode:
                keep = t[line] + window > t_resp[k0:k1][seg]
                line, seg = line[keep], seg[keep]
                w = weight
            else:
                cell = resp_part[k0:k1][seg]
                for f in givers:
                    cell += context_lookup[line, f] * strides[f]
                keep = t[line] + tensor[cell + cells] > t_resp[k0:k1][seg]
                line, seg = line[keep], seg[keep]
                w = tensor[cell[keep]][:, None]
            if line.shape[0]:
                contrib = codes[line] * w
                kept = np.bincount(seg, minlength=k1 - k0)
                rows = np.flatnonzero(kept)
                starts = (np.cumsum(kept) - kept)[rows]
                ground[k0 + rows] = np.add.reduceat(contrib, starts, axis=0)
        k0 = k1

    resp = codes[r]
    # Row k, column c*p + a: ground code a, response code c.
    out = np.empty((m, p, p))
    np.multiply(resp[:, :, None], resp[:, None, :], out=out)  # b[c] b[a]
    if ordered:
        out[:, np.arange(p), np.arange(p)] = 0.0
        out *= (resp_weight * 0.5)[:, None, None]
        out += resp[:, :, None] * ground[:, None, :]
    else:
        out *= resp_weight[:, None, None]
        out += resp[:, :, None] * ground[:, None, :]  # g[a] b[c]
        out += ground[:, :, None] * resp[:, None, :]  # b[a] g[c]
    miss = None
    if misses:
        absent = (resp == 0).astype(np.float64)
        miss = (absent[:, :, None] * ground[:, None, :]).reshape(m, p * p)
    return out.reshape(m, p * p), miss


def apply_tensor_unit(tensor, dims, dims_sender, dims_receiver, dims_mode, context_lookup,
                      unit_rows, codes, times, ordered=True, misses=False):
    rows, miss = _tensor_counts(tensor, dims, dims_receiver, context_lookup, unit_rows, codes,
                                times, ordered, misses)
    result = {"connection_counts": rows.sum(axis=0), "row_connection_counts": rows}
    if misses and rows.shape[1] > 0:
        result["miss_counts"] = miss.sum(axis=0)
        result["row_miss_counts"] = miss
    return result


# ---------------------------------------------------------------------------------------------
# Row finalisation, aggregation, self-connections
# ---------------------------------------------------------------------------------------------


def _finalize(row_conn, p, ordered, model, diagonal, summed=False):
    """Each line folded (unordered) and weighted: n x W; with `summed`, summed over the lines."""
    n, w = row_conn.shape
    width = network_width(p, ordered, diagonal)
    if n == 0:
        return np.zeros(width) if summed else np.zeros((0, width))
    if ordered:
        if w != width:
            raise RuntimeError(
                f"copy into submatrix: incompatible matrix dimensions: 1x{width} and 1x{w}")
        if model in ("binary", "product"):  # raw counts
            return row_conn.sum(axis=0) if summed else row_conn.copy()
        with np.errstate(all="ignore"):
            out = np.sqrt(row_conn) if model == "sqrt" else np.log1p(row_conn)
        return out.sum(axis=0) if summed else out
    q = round(math.sqrt(w))
    folded = network_width(q, False, diagonal)
    if folded != width:
        raise RuntimeError(
            f"copy into submatrix: incompatible matrix dimensions: 1x{width} and 1x{folded}")
    if q * q != w:
        raise ValueError("row_conn width is not a square")
    if summed and model == "product":
        # Raw counts: sum the lines first, then fold the one summed row.
        return fold_rows(row_conn.sum(axis=0)[None, :], p, diagonal)[0]
    return fold_rows(row_conn, p, diagonal, model, summed)


def _aggregate(row_conn, p, ordered, model, diagonal):
    return _finalize(row_conn, p, ordered, model, diagonal, summed=True)


def _self_rows(row_conn, p, ordered, model):
    if p * p != row_conn.shape[1]:
        raise ValueError("row_conn must have n_codes^2 columns")
    return apply_weight_model(row_conn[:, :: p + 1].copy(), model, ordered)


def _self_aggregate(row_conn, p, ordered, model):
    if row_conn.shape[0] == 0:
        return np.zeros(p)
    return _self_rows(row_conn, p, ordered, model).sum(axis=0)


def finalize_row_connections(row_conn, n_codes, ordered=False, weight="binary", diagonal=False):
    model = resolve_weight_model(weight)
    return _finalize(np.asarray(row_conn, dtype=np.float64), n_codes, ordered, model, diagonal)


def aggregate_row_connections(row_conn, n_codes, ordered=False, weight="binary", diagonal=False):
    model = resolve_weight_model(weight)
    return _aggregate(np.asarray(row_conn, dtype=np.float64), n_codes, ordered, model, diagonal)


def finalize_self_connections(row_conn, n_codes, ordered=False, weight="binary"):
    model = resolve_weight_model(weight)
    return _self_rows(np.asarray(row_conn, dtype=np.float64), n_codes, ordered, model)


def aggregate_self_connections(row_conn, n_codes, ordered=False, weight="binary"):
    model = resolve_weight_model(weight)
    return _self_aggregate(np.asarray(row_conn, dtype=np.float64), n_codes, ordered, model)


# ---------------------------------------------------------------------------------------------
# Unit networks pipeline
# ---------------------------------------------------------------------------------------------


def accumulate_unit_networks(tensor, dims, dims_sender, dims_receiver, dims_mode, context_lookup,
                             unit_rows, codes, times, ordered=False, weight="binary", misses=True,
                             diagonal=False):
    model = resolve_weight_model(weight)  # a bad name is reported before anything else
    hits, miss = _tensor_counts(tensor, dims, dims_receiver, context_lookup, unit_rows, codes,
                                times, True, misses)
    p = np.shape(codes)[1]

    def networks(rows):
        return (
            _aggregate(rows, p, ordered, model, diagonal),
            rows if ordered else _finalize(rows, p, False, "product", diagonal),
            _self_aggregate(rows, p, ordered, model),
            np.ascontiguousarray(rows[:, :: p + 1]),  # raw self-connections, a copy
        )

    result = dict(zip(("connection_counts", "row_connection_counts", "self_connection_counts",
                       "row_self_connection_counts"), networks(hits)))
    if misses:
        summed, *rest = networks(miss)
        if summed.shape[0] > 0:
            result.update(zip(("miss_counts", "row_miss_counts", "self_miss_counts",
                               "row_self_miss_counts"), (summed, *rest)))
    return result


# ---------------------------------------------------------------------------------------------
# Unit accumulation with decay
# ---------------------------------------------------------------------------------------------


def accumulate_unit(codes, unit_rows, decay_fn, ordered=False):
    codes = np.asarray(codes, dtype=np.float64)
    n, p = codes.shape
    processed = [int(u) for u in unit_rows if u != 0]
    ground = np.empty((len(processed), p))
    for k, u in enumerate(processed):
        if u < 0 or u >= n:
            raise IndexError("Mat::row(): index out of bounds")
        w = np.asarray(decay_fn(np.arange(u, -1, -1, dtype=np.float64)), dtype=np.float64)
        if w.ndim != 1:
            raise RuntimeError("the decay function must return a one-dimensional array")
        if w.shape[0] != u + 1:
            raise RuntimeError(
                f"each_col(): incompatible size; expected {u + 1}x1, got {w.shape[0]}x1")
        # All u + 1 weighted lines, less the response line's own (weighted) codes.
        ground[k] = w @ codes[: u + 1] - w[u] * codes[u]
    resp = codes[processed]
    # M(a, c) = sum over the rows of g[a] b[c], plus half the response's own pairs off the
    # diagonal.
    own = resp.T @ resp
    np.fill_diagonal(own, 0.0)
    M = ground.T @ resp + own * 0.5
    flat = M.reshape(-1, order="F")
    if ordered:
        return flat
    return fold_rows(flat[None, :], p, False)[0]
