// Co-occurrence accumulation: everything that reads a code matrix.
//
// Layout conventions of the whole library
// ---------------------------------------
// * A code matrix is held line by line: an arma::mat with p rows (codes) and n columns
//   (lines), column i being line i. That is exactly the memory of the caller's row-major
//   n x p array, so the binding can hand the caller's buffer over without a copy, and the
//   codes of one line are contiguous.
// * Per-line results are returned the same way: a W x n matrix whose column i is the result
//   row of line i, i.e. the memory of the row-major n x W array the caller receives.
// * Directed rows (p^2 values) hold a p x p connection matrix column by column: the value for
//   ground code i and response code j sits at i + p*j.
// * Undirected rows hold one value per code pair (i, j), i < j, ordered by j then i, pair
//   (i, j) at j(j-1)/2 + i; with the diagonal, pairs i <= j at j(j+1)/2 + i.
//
// All computations take their inputs read-only, return fresh matrices, keep no state and
// report failures with standard exceptions (std::invalid_argument, std::out_of_range,
// std::logic_error and kin) carrying fixed messages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "liborvek/detail/armadillo.hpp"

namespace orvek {

// ---------------------------------------------------------------------------------------
// Connection primitives: the connection matrix (connection.cpp), per-line pair products
// (pair_products.cpp), backward window sums (window_sums.cpp), the tensor index
// (tensor_index.cpp)
// ---------------------------------------------------------------------------------------

/// Connection matrix of one ground/response pair: p x p, element (i, j) for ground code i and
/// response code j. Directed: (w/2) R[i] R[j] off the diagonal plus G[i] R[j]. Undirected:
/// w R[i] R[j] + G[i] R[j] + R[i] G[j]. Vectors of different lengths raise the matrix
/// library's "addition: incompatible matrix dimensions" logic error.
arma::mat connection_matrix(const arma::rowvec& ground, const arma::rowvec& response,
                            bool ordered, double response_weight);

/// Directed connection matrix of ground[0..p) and response[0..p), written flattened in the
/// directed layout into out[0..p*p). Same arithmetic as connection_matrix(..., true, w).
void directed_connection(const double* ground, const double* response, arma::uword p,
                         double response_weight, double* out);

/// Columns first .. end-1 of the directed connection matrix (response codes first .. end-1),
/// written to out[0 .. (end - first) p): a piece of directed_connection's result, with the same
/// arithmetic; with binary, every value through the binary clamp (detail/arithmetic.hpp).
void directed_connection_columns(const double* ground, const double* response, arma::uword p,
                                 double response_weight, arma::uword first, arma::uword end,
                                 bool binary, double* out);

/// Undirected counterpart of directed_connection (symmetric matrix, directed layout).
void undirected_connection(const double* ground, const double* response, arma::uword p,
                           double response_weight, double* out);

/// Per-line products of all unordered code pairs; choose_two(p) x n (column i = line i).
/// With binary, every positive entry becomes 1.0. At most 46341 codes.
arma::mat row_connections(const arma::mat& codes, bool binary);

/// Backward moving sums: column k = sum of lines max(0, k - s + 1) .. k (s <= 0: line k).
arma::mat rolling_window_sum(const arma::mat& codes, std::int32_t window_size);

/// Column-major linear index of a tensor cell, with range checks. Raises
/// std::invalid_argument "Number of indices must match number of dimensions." and
/// std::out_of_range "Tensor index out of range for its dimension."; a linear index that does
/// not fit in 32 bits raises std::overflow_error.
std::int32_t flat_index(const std::vector<int>& indices, const std::vector<int>& dims);

// ---------------------------------------------------------------------------------------
// Stanza windows
// ---------------------------------------------------------------------------------------

/// One connection row per line from a moving window of neighbouring lines. Unordered:
/// choose_two(p) x n; ordered: p^2 x n (focal line as response, earlier window lines as
/// ground). 2147483647 stands for an unbounded window.
arma::mat accumulate_stanza(const arma::mat& codes, std::int32_t window_back,
                            std::int32_t window_forward, bool binary, bool ordered);

/// The rows of accumulate_stanza made one line at a time, for a caller that uses each row as it
/// comes instead of holding the rows of all lines (a long conversation with many codes has far
/// more of them than the networks they add up to). Lines are visited in increasing order, any
/// of them skipped; the running sums of the long windows (compensated, see stanza.cpp) are
/// carried from one line to the next, so every row is, bit for bit, the row accumulate_stanza
/// gives the line. A row is columns() columns of values, column j from column_start(j) on:
/// unordered, the pairs (a, j) for a < j (column 0 is empty); ordered, the ground codes of
/// response code j. write() writes any run of whole columns, so that a long row can be taken
/// in pieces that stay in the cache.
class StanzaRows {
 public:
  /// Checks as accumulate_stanza does, in its order: window_back, then the 32-bit limits of
  /// the number of lines and of the row width.
  StanzaRows(const arma::mat& codes, std::int32_t window_back, std::int32_t window_forward,
             bool binary, bool ordered);
  ~StanzaRows();
  StanzaRows(const StanzaRows&) = delete;
  StanzaRows& operator=(const StanzaRows&) = delete;

  /// The constructor's checks that read no lines, for callers that check before allocating:
  /// window_back 0 or more (std::invalid_argument); the row width of `codes` codes within 32
  /// bits (std::length_error), returned.
  static void check_window(std::int32_t window_back);
  static arma::uword width_for(arma::uword codes, bool ordered);

  arma::uword width() const { return width_; }
  arma::uword columns() const { return p_; }
  arma::uword column_start(arma::uword column) const;

  /// Moves to line i (never back): the sums of its window.
  void go_to(std::int64_t i);
  /// Columns first .. end-1 of the current line's row, written from out on.
  void write(arma::uword first, arma::uword end, double* out) const;

 private:
  struct Lines;
  arma::uword p_ = 0;
  arma::uword width_ = 0;
  std::unique_ptr<Lines> lines_;
};

// ---------------------------------------------------------------------------------------
// Unit accumulation with decay
// ---------------------------------------------------------------------------------------

/// Distance form of the decay callback: distances (u, u-1, ..., 0) to weights.
using distance_decay = std::function<arma::vec(const arma::vec& distances)>;
/// Row form of the decay callback: the unit row and the ground row indices (0..u) to weights.
using row_decay = std::function<arma::vec(std::int32_t unit_row, const arma::uvec& ground_rows)>;

/// Result of accumulate_unit_with_rows.
struct UnitNetworks {
  arma::vec networks;      ///< p^2 (ordered) or choose_two(p) values
  arma::mat row_networks;  ///< p^2 x m, column j = directed contribution of unit_rows[j]
};

/// One unit's decayed network; unit row 0 is skipped.
arma::vec accumulate_unit(const arma::mat& codes, const std::vector<int>& unit_rows,
                          const distance_decay& decay, bool ordered);

/// One unit's decayed network with each unit row's own directed contribution.
UnitNetworks accumulate_unit_with_rows(const arma::mat& codes, const std::vector<int>& unit_rows,
                                       const row_decay& decay, bool ordered);

// ---------------------------------------------------------------------------------------
// Tensor model and tensor accumulation
// ---------------------------------------------------------------------------------------

/// Result record of the tensor accumulation. Per-line matrices are p^2 x m (column k = the
/// k-th entry of unit_rows), in the directed layout.
struct TensorUnitCounts {
  arma::vec connection_counts;      ///< p^2
  arma::mat row_connection_counts;  ///< p^2 x m
  arma::vec miss_counts;            ///< p^2, empty when misses were not asked for
  arma::mat row_miss_counts;        ///< p^2 x m, empty when misses were not asked for
};

/// Where the tensor accumulation puts each response row's results. It writes the directed
/// hits (p^2 values; the symmetric undirected matrix when not ordered) of the k-th entry of
/// unit_rows to hits_row(k) and, with misses, its directed miss matrix to miss_row(k), then
/// calls line_done(k); rows come in the order of unit_rows. start() comes first, once the
/// inputs have passed their checks, so a sink allocates nothing for inputs that are refused.
class TensorLineSink {
 public:
  virtual ~TensorLineSink() = default;
  virtual void start(arma::uword p, arma::uword m) = 0;  ///< p codes, m response rows
  virtual double* hits_row(arma::uword k) = 0;
  virtual double* miss_row(arma::uword k) = 0;
  virtual void line_done(arma::uword k) = 0;
};

/// The checks of the tensor model that do not depend on the lines: the tensor against dims, dims
/// against the `factors` columns of the lookup, and the receiver axes, with the messages of
/// apply_tensor_unit. For callers that run many accumulations with one model and want its
/// errors before the first.
void check_tensor_model(const arma::vec& tensor, const std::vector<int>& dims,
                        const std::vector<int>& dims_receiver, std::int64_t factors);

/// The largest window a factor tensor's pairs can read (infinity when it bounds nothing), by
/// which the accumulation skips lines that no window reaches. It reads the tensor's whole
/// window slice: a caller that accumulates many contexts with one checked tensor (a batch of
/// conversations) computes it once and passes it to each accumulate_tensor_lines.
double tensor_window_bound(const arma::vec& tensor, const std::vector<int>& dims);

/// The tensor accumulation itself: checks the inputs (in the order and with the messages of
/// apply_tensor_unit), then hands every response row's hits and misses to `sink`.
/// `window_bound`: tensor_window_bound(tensor, dims) when the caller has it (null: computed).
void accumulate_tensor_lines(const arma::vec& tensor, const std::vector<int>& dims,
                             const std::vector<int>& dims_receiver,
                             const arma::Mat<std::int32_t>& context_lookup,
                             const std::vector<int>& unit_rows, const arma::mat& codes,
                             const arma::vec& times, bool ordered, bool misses,
                             TensorLineSink& sink, const double* window_bound = nullptr);

/// Tensor accumulation of hits and (optionally) misses for one unit. `context_lookup` is held
/// line by line like the codes: F rows (factors) by at least n columns (lines).
TensorUnitCounts apply_tensor_unit(const arma::vec& tensor, const std::vector<int>& dims,
                                   const std::vector<int>& dims_receiver,
                                   const arma::Mat<std::int32_t>& context_lookup,
                                   const std::vector<int>& unit_rows, const arma::mat& codes,
                                   const arma::vec& times, bool ordered, bool misses);

}  // namespace orvek
