"""Slow references shared by the tests, written from the definitions one value at a time and
never from the library's own shortcuts, and the decay callback that records its calls."""

import numpy as np

UNBOUNDED = 2**31 - 1  # a window without bound, in either direction


# ----------------------------------------------------------------------------------------------
# Layouts and sums
# ----------------------------------------------------------------------------------------------

def sequential_sum(lines, width=None):
    """Column sums of per-line results in line order, the library's order: the first line, then
    each later line added to it. `width` zeros when there is no line."""
    if len(lines) == 0:
        return np.zeros(width)
    total = np.array(lines[0], dtype=float)
    for line in lines[1:]:
        total = total + line
    return total


def fold(row, diagonal=False):
    """The undirected pairs of a directed row of p^2 values (M(a, b) at a + b p, ground code a,
    response code b): pair (i, j), i < j, in the order (0,1), (0,2), (1,2), (0,3), ..., is
    M(i, j) + M(j, i); with the diagonal the self-pair (j, j), after the pairs (., j), is M(j, j)."""
    p = int(round(len(row) ** 0.5))
    assert p * p == len(row), "a directed row holds p^2 values"
    m = np.asarray(row, dtype=float).reshape(p, p, order="F")
    out = []
    for j in range(p):
        out += [m[i, j] + m[j, i] for i in range(j)]
        if diagonal:
            out.append(m[j, j])
    return np.array(out)


def line_sum(lines, p):
    """Column sums of `lines` (p codes each), added one line at a time from zero."""
    total = [0.0] * p
    for line in lines:
        total = [t + float(x) for t, x in zip(total, line)]
    return total


def pairs(v):
    """The pair products v[a] v[b], a < b, in the undirected pair order."""
    return [v[a] * v[b] for b in range(len(v)) for a in range(b)]


def directed(ground, response, weight=1.0):
    """Directed connection matrix of one ground and one response vector, flattened with the
    ground code fastest: (w/2) R_i R_j + G_i R_j off the diagonal, G_i R_i on it (the diagonal
    of R'R is zeroed, then still scaled)."""
    g, r = [float(x) for x in ground], [float(x) for x in response]
    p, half = len(r), weight * 0.5
    out = np.empty(p * p)
    for j in range(p):
        for i in range(p):
            s = 0.0 if i == j else r[i] * r[j]
            out[i + p * j] = s * half + g[i] * r[j]
    return out


# ----------------------------------------------------------------------------------------------
# Stanza windows
# ----------------------------------------------------------------------------------------------

def stanza_window(i, n, back, forward):
    """First and last line of focal line i's window: `back` lines up to and including line i
    (0 as 1), `forward` lines after it (0 or less: none); UNBOUNDED reaches the end."""
    start = i if back == 0 else 0 if back == UNBOUNDED else max(i - back + 1, 0)
    end = i if forward <= 0 else n - 1 if forward == UNBOUNDED else min(i + forward, n - 1)
    return start, end


def _binary(values):
    return np.array([1.0 if x > 0 else x for x in values], dtype=float)


def stanza_reference(codes, back, forward, binary, ordered):
    """accumulate_stanza from the model: each window's lines, and the pairs of lines that count.

    Unordered, a pair of lines (k, l) of focal line i's window counts when it involves line i
    (k = l = i included) or joins a line before i with a line after it; code pair (a, b), a < b,
    is the sum of codes[k, a] * codes[l, b] over the pairs that count. Ordered, every earlier
    line k of the window is ground for line i: ground code a and response code b get the sum of
    codes[k, a] * codes[i, b] over those lines, plus half of codes[i, a] * codes[i, b] when
    a != b (the focal line's own pairs).

    Exact wherever the products and their sums are (small whole numbers, halves, quarters). NaN
    and infinities have no pair-by-pair meaning: see stanza_from_window_sums."""
    codes = np.asarray(codes, dtype=float)
    n, p = codes.shape
    rows = []
    for i in range(n):
        start, end = stanza_window(i, n, back, forward)
        focal = codes[i]
        if ordered:
            earlier = codes[start:i]
            ground = (earlier[:, :, None] * focal[None, None, :]).sum(axis=0)  # line by line
            own = 0.5 * np.outer(focal, focal)
            np.fill_diagonal(own, 0.0)
            row = (ground + own).flatten(order="F")
        else:
            k = np.arange(start, end + 1)[:, None]
            l = k.T
            counts = ((k == i) | (l == i) | ((k < i) & (l > i)) | ((k > i) & (l < i)))
            window = codes[start:end + 1]
            pair_sums = window.T @ counts.astype(float) @ window  # (a, b): sum over (k, l)
            row = np.array([pair_sums[a, b] for b in range(p) for a in range(b)])
        rows.append(_binary(row) if binary else row)
    return np.array(rows, dtype=float).reshape(n, p * p if ordered else p * (p - 1) // 2)


def _window_sum(codes, first, last):
    return line_sum(codes[first:last + 1], codes.shape[1])


def stanza_from_window_sums(codes, back, forward, binary, ordered):
    """accumulate_stanza as its documented arithmetic on each window's line-by-line sums: the
    pair products of the whole window less those of its earlier and of its later lines
    (unordered), the directed matrix of the earlier lines' sum and the focal line (ordered).

    Only for NaN and infinities, which pairs of lines cannot account for (the window's inf - inf
    is NaN): it is what says that every window sum sees exactly the non-finite values of its own
    lines. On finite data stanza_reference checks the model itself."""
    codes = np.asarray(codes, dtype=float)
    n, p = codes.shape
    rows = []
    with np.errstate(invalid="ignore", over="ignore"):
        for i in range(n):
            start, end = stanza_window(i, n, back, forward)
            if ordered:
                row = list(directed(_window_sum(codes, start, i - 1), codes[i]))
            else:
                row = pairs(_window_sum(codes, start, end))
                if start < i:
                    row = [r - e for r, e in zip(row, pairs(_window_sum(codes, start, i - 1)))]
                if end > i:
                    row = [r - e for r, e in zip(row, pairs(_window_sum(codes, i + 1, end)))]
            rows.append(_binary(row) if binary else row)
    return np.array(rows, dtype=float).reshape(n, p * p if ordered else p * (p - 1) // 2)


# ----------------------------------------------------------------------------------------------
# Decay callbacks
# ----------------------------------------------------------------------------------------------

def ones(distances):
    return np.ones(len(distances))


class Recorder:
    """A decay callable that keeps every argument tuple it is handed (`calls`) and answers
    `answer(last argument)`: the distances, or the ground rows of the row form."""

    def __init__(self, answer=ones):
        self.answer = answer
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        return self.answer(args[-1])

    @property
    def unit_rows(self):
        """The unit row of each call of the row form, in call order."""
        return [args[0] for args in self.calls]
