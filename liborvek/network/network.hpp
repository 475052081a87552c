// Network aggregation: everything that turns directed per-line rows into networks.
//
// Per-line matrices follow the layout of accumulate.hpp: a W x n arma::mat whose column i is
// line i (the memory of the caller's row-major n x W array).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <armadillo>

#include "liborvek/accumulate/accumulate.hpp"

namespace orvek {

/// How the connection count of one line becomes the weight it contributes to a network.
enum class weight_model { binary, product, sqrt, log1p };

/// Case-insensitive name ("binary", "product", "sqrt", "log1p", alias "log") to model.
/// Raises std::invalid_argument "Unknown weight model '<name>'; expected one of 'binary',
/// 'product', 'sqrt', 'log1p'." for anything else.
weight_model parse_weight_model(const std::string& name);

/// The `weight` argument: true is binary, false is product, a string goes to
/// parse_weight_model.
weight_model resolve_weight_model(const std::variant<bool, std::string>& weight);

/// Applies the model element by element, in place. binary clamps positive values to 1.0 only
/// when unordered; product never changes anything; sqrt and log1p always transform.
void apply_weight_model(double* values, arma::uword n, weight_model model, bool ordered);

/// Folds one directed row (p^2 values, p = round(sqrt(n))) to undirected code pairs:
/// pair (i, j) gets M(i, j) + M(j, i), a self-pair (i, i) gets M(i, i). Without the diagonal
/// and p < 2 there are no pairs and the result is empty.
arma::vec fold_directed_row(const double* row, arma::uword n, bool diagonal);

/// Number of values fold_directed_row yields for a directed row of n values: choose_two(p)
/// without the diagonal, p(p+1)/2 with it, p = round(sqrt(n)).
arma::uword fold_length(arma::uword n, bool diagonal);

/// fold_directed_row without the allocation: writes fold_length(n, diagonal) values to out,
/// which must not overlap row. For per-line loops that fold straight into their output.
void fold_directed_row_into(const double* row, arma::uword n, bool diagonal, double* out);

/// Output width: p^2 ordered, choose_two(p) unordered, p(p+1)/2 unordered with the diagonal.
std::int64_t network_width(std::int32_t n_codes, bool ordered, bool diagonal);

/// Each line folded (unordered) and weighted; W x n.
arma::mat finalize_row_connections(const arma::mat& row_conn, std::int32_t n_codes, bool ordered,
                                   weight_model model, bool diagonal);

/// finalize_row_connections summed over the lines; W values (zeros when there are no lines).
arma::vec aggregate_row_connections(const arma::mat& row_conn, std::int32_t n_codes,
                                    bool ordered, weight_model model, bool diagonal);

/// The weight model alone, applied to a copy of already-finalised rows.
arma::mat weight_rows(const arma::mat& rows, bool ordered, weight_model model);

/// Each line's p self-connections (ground i with response i), weighted; p x n.
arma::mat finalize_self_connections(const arma::mat& row_conn, std::int32_t n_codes,
                                    bool ordered, weight_model model);

/// finalize_self_connections summed over the lines; p values.
arma::vec aggregate_self_connections(const arma::mat& row_conn, std::int32_t n_codes,
                                     bool ordered, weight_model model);

/// The eight results of accumulate_unit_networks. Per-line matrices are W x m (or p x m).
struct UnitNetworkResults {
  arma::vec connection_counts;
  arma::mat row_connection_counts;
  arma::vec self_connection_counts;
  arma::mat row_self_connection_counts;
  bool has_misses = false;  ///< misses were asked for and the miss vector is not empty
  arma::vec miss_counts;
  arma::mat row_miss_counts;
  arma::vec self_miss_counts;
  arma::mat row_self_miss_counts;
};

/// One unit's networks end to end: directed tensor accumulation, then fold, per-line weight,
/// sums and self-connections, for hits and (with misses) missed co-occurrences.
UnitNetworkResults accumulate_unit_networks(const arma::vec& tensor, const std::vector<int>& dims,
                                            const std::vector<int>& dims_receiver,
                                            const arma::Mat<std::int32_t>& context_lookup,
                                            const std::vector<int>& unit_rows,
                                            const arma::mat& codes, const arma::vec& times,
                                            bool ordered, weight_model model, bool misses,
                                            bool diagonal);

/// The networks of all units of one conversation. Summed results hold one column per unit
/// (W x n_units, p x n_units); per-line matrices one column per response line, in line order.
struct ConversationNetworkResults {
  arma::mat connection_counts;
  arma::mat row_connection_counts;
  arma::mat self_connection_counts;
  arma::mat row_self_connection_counts;
  bool has_misses = false;  ///< misses were asked for and a network row has at least one value
  arma::mat miss_counts;
  arma::mat row_miss_counts;
  arma::mat self_miss_counts;
  arma::mat row_self_miss_counts;
};

/// Caller memory for the per-line connection rows: `rows` lines of `width` values each,
/// line after line (a row-major lines x width array). Null: the rows are allocated.
struct LineRowsOut {
  double* data = nullptr;
  arma::uword lines = 0;
  arma::uword width = 0;
};

/// accumulate_unit_networks for every unit of a conversation in one pass. line_units holds, for
/// each line of `codes`, the unit whose response line it is (0 .. n_units-1) or -1 for a line
/// that is ground only. Column u of each summed result equals, bit for bit, the vector
/// accumulate_unit_networks returns for the lines of unit u in ascending order (zeros for a unit
/// without lines). With clamp_directed, "binary" clamps every line's directed values to 1 before
/// they are summed, as it does undirected. Without all_line_rows only row_connection_counts is
/// kept of the per-line matrices (the others stay empty). With rows_out, the per-line connection
/// rows are written there (its shape must be m x width, m the response lines) and
/// row_connection_counts stays empty. Raises std::invalid_argument for a
/// negative n_units or a line_units of the wrong length or with a value outside
/// -1 .. n_units-1, then whatever accumulate_unit_networks raises.
ConversationNetworkResults conversation_networks(
    const arma::vec& tensor, const std::vector<int>& dims, const std::vector<int>& dims_receiver,
    const arma::Mat<std::int32_t>& context_lookup, const arma::Col<std::int32_t>& line_units,
    std::int32_t n_units, const arma::mat& codes, const arma::vec& times, bool ordered,
    weight_model model, bool misses, bool diagonal, bool clamp_directed, bool all_line_rows,
    const LineRowsOut& rows_out = {});

/// Per unit and code, the number of the unit's lines that hold the code (a value other than
/// 0; NaN counts as held): p x n_units. line_units as for conversation_networks, whose errors it
/// raises for a line_units of the wrong length or with a value outside -1 .. n_units-1.
arma::mat unit_code_counts(const arma::mat& codes, const arma::Col<std::int32_t>& line_units,
                           std::int32_t n_units);

}  // namespace orvek
