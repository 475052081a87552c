"""What callers read: the module doc string, and each function's signature line and doc string."""

M2 = "ndarray[dtype=float64, shape=(*, *), order='C', device='cpu']"
V1 = "ndarray[dtype=float64, shape=(*), order='C', device='cpu']"
I2 = "ndarray[dtype=int32, shape=(*, *), order='C', device='cpu']"
SEQ = "collections.abc.Sequence[int]"
R2 = "numpy.ndarray[dtype=float64, shape=(*, *)]"
R1 = "numpy.ndarray[dtype=float64, shape=(*)]"

MODULE_DOC = "_liborvek — nanobind bindings for liborvek (ORVEK / VOLA network accumulation)"

_TENSOR = f"tensor: {V1}, dims: {SEQ}, dims_sender: {SEQ}, dims_receiver: {SEQ}, dims_mode: {SEQ}, context_lookup: {I2}, unit_rows: {SEQ}, codes: {M2}, times: {V1}"

# name -> (parameters as shown, result as shown), in registration order
SIGNATURES = {
    "connection_matrix": (f"ground: {V1}, response: {V1}, response_weight: float = 1.0, ordered: bool = True", R2),
    "accumulate_stanza": (f"codes: {M2}, window_back: int = 1, window_forward: int = 0, binary: bool = True, ordered: bool = False", R2),
    "row_connections": (f"codes: {M2}, binary: bool = True", R2),
    "rolling_window_sum": (f"codes: {M2}, window_size: int = 1", R2),
    "flat_index": (f"indices: {SEQ}, dims: {SEQ}", "int"),
    "accumulate_unit": (f"codes: {M2}, unit_rows: {SEQ}, decay_fn: object, ordered: bool = False", R1),
    "accumulate_unit_with_rows": (f"codes: {M2}, unit_rows: {SEQ}, decay_fn: object, ordered: bool = False", "dict"),
    "apply_tensor_unit": (f"{_TENSOR}, ordered: bool = True, misses: bool = False", "dict"),
    "aggregate_row_connections": (f"row_conn: {M2}, n_codes: int, ordered: bool = False, weight: bool | str = 'binary', diagonal: bool = False", R1),
    "finalize_row_connections": (f"row_conn: {M2}, n_codes: int, ordered: bool = False, weight: bool | str = 'binary', diagonal: bool = False", R2),
    "finalize_self_connections": (f"row_conn: {M2}, n_codes: int, ordered: bool = False, weight: bool | str = 'binary'", R2),
    "aggregate_self_connections": (f"row_conn: {M2}, n_codes: int, ordered: bool = False, weight: bool | str = 'binary'", R1),
    "accumulate_unit_networks": (f"{_TENSOR}, ordered: bool = False, weight: bool | str = 'binary', misses: bool = True, diagonal: bool = False", "dict"),
    "weight_rows": (f"rows: {M2}, ordered: bool = False, weight: bool | str = 'binary'", R2),
}

DOCS = {
    "connection_matrix": (
        "Connection matrix for one ground+response event pair.\n"
        "ordered=True (directed):  ground→response cross-product\n"
        "ordered=False (undirected): symmetric outer-product"
    ),
    "accumulate_stanza": (
        "Stanza-window accumulation.\n"
        "ordered=False (default): upper-tri co-occurrences, returns (n_rows × choose_two(n_codes)).\n"
        "ordered=True: directed — focal row as response, prior window rows as ground,\n"
        "returns (n_rows × n_codes²). window_forward is ignored when ordered=True."
    ),
    "row_connections": (
        "Per-row upper-triangle co-occurrence.\n"
        "Each row is processed independently (no cross-row accumulation).\n"
        "Returns (n_rows × choose_two(n_codes)) matrix."
    ),
    "rolling_window_sum": (
        "Rolling backward window sum of a raw code matrix.\n"
        "Row k = sum of rows [max(0, k - window_size + 1), k].\n"
        "Returns matrix of same shape as input."
    ),
    "flat_index": (
        "Linear index into a column-major multi-dimensional array (equivalent to sub2ind with Fortran/column-major ordering)."
    ),
    "accumulate_unit": (
        "Ground/response accumulation for one unit (orvek model).\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "codes     : ndarray (n_context_rows x n_codes)\n"
        "unit_rows : list[int]  0-based row indices belonging to this unit\n"
        "decay_fn  : callable(distances: ndarray 1-D) -> ndarray 1-D\n"
        "            Maps distance vector to weight vector.\n"
        "ordered   : bool  True = directed full matrix, False = undirected upper-tri\n"
        "\n"
        "Returns ndarray 1-D — flat connection vector."
    ),
    "accumulate_unit_with_rows": (
        "Ground/response accumulation returning per-row connection data (orvek model).\n"
        "\n"
        "decay_fn : callable(unit_row: int, ground_indices: ndarray int64 1-D) -> ndarray float64 1-D\n"
        "Returns a dict (UnitNetworks in orvek.liborvek) with .networks (1-D) and .row_networks (2-D)."
    ),
    "apply_tensor_unit": (
        "Tensor-based multi-modal accumulation for one unit (orvek model).\n"
        "\n"
        "tensor         : ndarray 1-D  flat column-major tensor of weights/windows\n"
        "dims           : list[int]    shape of the tensor\n"
        "dims_sender    : list[int]    tensor axis indices for sender factors\n"
        "dims_receiver  : list[int]    tensor axis indices for receiver factors\n"
        "dims_mode      : list[int]    tensor axis indices for mode factors\n"
        "context_lookup : ndarray int32 2-D  (n_rows x n_factors) factor indices\n"
        "unit_rows      : list[int]    0-based response-row indices for this unit\n"
        "codes          : ndarray 2-D  (n_rows x n_codes) code matrix\n"
        "times          : ndarray 1-D  timestamp per context row\n"
        "ordered        : bool         True = directed, False = undirected upper-tri\n"
        "misses         : bool         True = also return missed co-occurrences (ground i\n"
        "                              present, response j absent; directed p^2 rows)\n"
        "\n"
        "Returns a dict (TensorNetworks in orvek.liborvek) with .connection_counts (1-D) and .row_connection_counts (2-D);\n"
        "with misses=True also .miss_counts (1-D) and .row_miss_counts (2-D).\n"
        "\n"
        "Default mode: when dims=[2] and tensor has 2 elements [weight, window], uses\n"
        "a simplified single-weight/window path (equivalent to orvek's default tensor)."
    ),
    "aggregate_row_connections": (
        "Aggregate apply_tensor_unit's row_connection_counts into a unit vector,\n"
        "matching orvek's R aggregation (as.unordered + colSums.vola.matrix), with the\n"
        "weight model applied per row before the sum (= Pellam's weight.by).\n"
        "\n"
        "row_conn : ndarray 2-D  (n_response_rows x n_codes^2) per-row directed counts\n"
        "n_codes  : int          number of codes p\n"
        "ordered  : bool         True = directed p^2 rows; False = fold each row to choose(p,2)\n"
        "weight   : str | bool   'binary' (unordered: clamp to 1; ordered: raw counts),\n"
        "                        'product' (raw counts), 'sqrt', 'log1p' (alias 'log');\n"
        "                        a bool is the legacy binary flag (True = 'binary',\n"
        "                        False = 'product')\n"
        "\n"
        "diagonal : bool         unordered only: keep self-connections (A & A, A & B, B & B, ...)\n"
        "\n"
        "Returns a 1-D ndarray of length p^2 (ordered), choose(p,2) (unordered) or\n"
        "p(p+1)/2 (unordered with diagonal)."
    ),
    "finalize_row_connections": (
        "Per-row step of aggregate_row_connections (fold + weight model) without\n"
        "the sum; its rows sum to aggregate_row_connections.\n"
        "\n"
        "Returns a 2-D ndarray (n_response_rows x p^2 ordered, or x choose(p,2))."
    ),
    "finalize_self_connections": (
        "Per-line self-connections: the diagonal (ground i x response i) of each\n"
        "directed row of apply_tensor_unit's row_connection_counts (or\n"
        "row_miss_counts, for self-misses), weighted per line as\n"
        "finalize_row_connections weights it.\n"
        "\n"
        "Returns a 2-D ndarray (n_response_rows x p)."
    ),
    "aggregate_self_connections": (
        "finalize_self_connections summed over the lines.\n"
        "\n"
        "Returns a 1-D ndarray of length p."
    ),
    "accumulate_unit_networks": (
        "One unit's networks end to end: apply_tensor_unit, then fold (unordered),\n"
        "per-line weight model, unit sum and the self-connection diagonal, for hits\n"
        "and (misses=True, default) missed co-occurrences.\n"
        "\n"
        "Returns a dict with connection_counts, row_connection_counts (raw; folded\n"
        "when unordered), self_connection_counts, row_self_connection_counts, and\n"
        "with misses miss_counts, row_miss_counts, self_miss_counts,\n"
        "row_self_miss_counts. diagonal=True (unordered only) also puts the\n"
        "self-connections into the connection / miss vectors: A & A, A & B, B & B, ..."
    ),
    "weight_rows": (
        "Apply the weight model per line to already-finalised rows (folded when\n"
        "unordered), e.g. accumulate_unit_networks' raw row_connection_counts.\n"
        "\n"
        "Returns a 2-D ndarray of the same shape."
    ),
}
