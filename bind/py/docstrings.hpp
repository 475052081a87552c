// The doc strings of the module and its functions, exactly as callers read them.
#pragma once

namespace vesk::bind::py::doc {

// Being inline constexpr, these pointers can be defined in a header that several sources include.
// The texts contain non-ASCII characters such as arrows and multiplication signs, and Python reads
// doc strings as UTF-8, so keep the file in that encoding.
inline constexpr const char* module_doc =
    "_liborvek — nanobind bindings for liborvek (ORVEK / VOLA network accumulation)";

// Both forms also add the response's own co-occurrences, scaled by response_weight. With ground
// (1, 0), response (1, 1) and weight 1, the directed element (0, 1) is 0.5 + 1 = 1.5 and (1, 0) is
// 0.5, while the undirected matrix has 2 at both places.
inline constexpr const char* connection_matrix =
    "Connection matrix for one ground+response event pair.\n"
    "ordered=True (directed):  ground→response cross-product\n"
    "ordered=False (undirected): symmetric outer-product";

// For 4 codes a row has 6 values unordered and 16 ordered. Unordered pair (1, 3) sits at 3*2/2 + 1
// = 4. A window of 2147483647 means unbounded.
inline constexpr const char* accumulate_stanza =
    "Stanza-window accumulation.\n"
    "ordered=False (default): upper-tri co-occurrences, returns (n_rows × choose_two(n_codes)).\n"
    "ordered=True: directed — focal row as response, prior window rows as ground,\n"
    "returns (n_rows × n_codes²). window_forward is ignored when ordered=True.";

// With binary, the default, positive products become 1: codes (2, 3, 0) give (1, 0, 0) instead of
// (6, 0, 0).
inline constexpr const char* row_connections =
    "Per-row upper-triangle co-occurrence.\n"
    "Each row is processed independently (no cross-row accumulation).\n"
    "Returns (n_rows × choose_two(n_codes)) matrix.";

// A column 1, 2, 3, 4 with window_size 2 gives 1, 3, 5, 7. A size of zero or less acts like 1 and
// returns the row itself.
inline constexpr const char* rolling_window_sum =
    "Rolling backward window sum of a raw code matrix.\n"
    "Row k = sum of rows [max(0, k - window_size + 1), k].\n"
    "Returns matrix of same shape as input.";

// The first index moves fastest: with dims (3, 4), a step along the second axis moves 3 cells. A
// wrong number of indices, an index outside its dimension and a result beyond 32 bits each raise
// an error.
inline constexpr const char* flat_index =
    "Linear index into a column-major multi-dimensional array (equivalent to sub2ind with Fortran/column-major ordering).";

// For unit row 3 the callable receives distances (3, 2, 1, 0), the last being the row itself, and
// its weights follow that order. Unit row 0 is skipped.
inline constexpr const char* accumulate_unit =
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
    "Returns ndarray 1-D — flat connection vector.";

// row_networks keeps the directed p^2 width even with ordered=False, while networks then shrinks
// to one value per code pair. For 3 codes that is 9 columns against 3 values.
inline constexpr const char* accumulate_unit_with_rows =
    "Ground/response accumulation returning per-row connection data (orvek model).\n"
    "\n"
    "decay_fn : callable(unit_row: int, ground_indices: ndarray int64 1-D) -> ndarray float64 1-D\n"
    "Returns a dict (UnitNetworks in orvek.liborvek) with .networks (1-D) and .row_networks (2-D).";

// dims_sender and dims_mode are accepted but not read: every axis outside dims_receiver takes its
// level from the ground line. With misses=True and no codes, the two miss entries are left out of
// the dict.
inline constexpr const char* apply_tensor_unit =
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
    "a simplified single-weight/window path (equivalent to orvek's default tensor).";

// Weighting before the sum changes the result: two rows with counts 4 and 9 for a pair give 2 + 3
// = 5 under 'sqrt', not the root of 13, and 2 under unordered 'binary'.
inline constexpr const char* aggregate_row_connections =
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
    "p(p+1)/2 (unordered with diagonal).";

// With diagonal=True the unordered rows have p(p+1)/2 columns, as in the aggregate: 6 for 3 codes.
inline constexpr const char* finalize_row_connections =
    "Per-row step of aggregate_row_connections (fold + weight model) without\n"
    "the sum; its rows sum to aggregate_row_connections.\n"
    "\n"
    "Returns a 2-D ndarray (n_response_rows x p^2 ordered, or x choose(p,2)).";

// In the directed layout i + p*j, the diagonal entry of code i sits at i*(p + 1), so for 3 codes
// the values come from positions 0, 4 and 8.
inline constexpr const char* finalize_self_connections =
    "Per-line self-connections: the diagonal (ground i x response i) of each\n"
    "directed row of apply_tensor_unit's row_connection_counts (or\n"
    "row_miss_counts, for self-misses), weighted per line as\n"
    "finalize_row_connections weights it.\n"
    "\n"
    "Returns a 2-D ndarray (n_response_rows x p).";

// The weights are applied line by line before adding, so the ordered and weight arguments must
// match those of the per-line call it is compared with.
inline constexpr const char* aggregate_self_connections =
    "finalize_self_connections summed over the lines.\n"
    "\n"
    "Returns a 1-D ndarray of length p.";

// The row counts are returned unweighted, so pass them to weight_rows to get per-line weighted
// values. With the diagonal, pair (i, j) sits at j(j+1)/2 + i: A & A at 0, A & B at 1, B & B at 2.
inline constexpr const char* accumulate_unit_networks =
    "One unit's networks end to end: apply_tensor_unit, then fold (unordered),\n"
    "per-line weight model, unit sum and the self-connection diagonal, for hits\n"
    "and (misses=True, default) missed co-occurrences.\n"
    "\n"
    "Returns a dict with connection_counts, row_connection_counts (raw; folded\n"
    "when unordered), self_connection_counts, row_self_connection_counts, and\n"
    "with misses miss_counts, row_miss_counts, self_miss_counts,\n"
    "row_self_miss_counts. diagonal=True (unordered only) also puts the\n"
    "self-connections into the connection / miss vectors: A & A, A & B, B & B, ...";

// Under 'binary' an unordered row (3, 0, 1) becomes (1, 0, 1), while with ordered=True it stays as
// it is.
inline constexpr const char* weight_rows =
    "Apply the weight model per line to already-finalised rows (folded when\n"
    "unordered), e.g. accumulate_unit_networks' raw row_connection_counts.\n"
    "\n"
    "Returns a 2-D ndarray of the same shape.";

}  // namespace vesk::bind::py::doc
