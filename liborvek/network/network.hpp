// Network aggregation: everything that turns directed per-line rows into networks.
//
// Per-line matrices follow the layout of accumulate.hpp: a W x n arma::mat whose column i is
// line i (the memory of the caller's row-major n x W array).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <armadillo>

#include "liborvek/accumulate/accumulate.hpp"
#include "liborvek/detail/arithmetic.hpp"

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

/// The model as it acts on the values of one mode: binary clamps undirected values only and
/// leaves directed counts raw, exactly as product does.
constexpr weight_model acting_model(weight_model model, bool ordered) {
  return model == weight_model::binary && ordered ? weight_model::product : model;
}

/// The weight model of one value, for the model as it acts (acting_model): binary clamps
/// (detail::binary_clamp), product changes nothing, sqrt and log1p transform. Every weighting
/// of the library goes through this, so each model is written once.
template <weight_model Model>
inline double weigh(double value) {
  if constexpr (Model == weight_model::binary) {
    return detail::binary_clamp(value);
  } else if constexpr (Model == weight_model::sqrt) {
    return std::sqrt(value);
  } else if constexpr (Model == weight_model::log1p) {
    return std::log1p(value);
  } else {
    return value;
  }
}

/// Applies the model to a run of values of the given mode, in place.
void apply_weight_model(double* values, arma::uword n, weight_model model, bool ordered);

/// One step of the in-order sum of weighted lines, for one value: the first line writes its
/// weighted value, every later line adds it. Starting from the first line rather than from zeros
/// makes the sum of a single line that line exactly (a -0 stays -0), and taking the lines in
/// order makes a sum equal, bit for bit, to the column sums of the per-line results.
template <weight_model Model, bool First>
struct weighted_sum_step {
  void operator()(double& sum, double value) const {
    if constexpr (First) {
      sum = weigh<Model>(value);
    } else {
      sum += weigh<Model>(value);
    }
  }
};

/// Calls step_fn(step) with the weighted_sum_step of Model for a first (`first`) or a later line.
template <weight_model Model, typename StepFn>
inline void with_weighted_sum_step_of(bool first, StepFn&& step_fn) {
  if (first) {
    step_fn(weighted_sum_step<Model, true>{});
  } else {
    step_fn(weighted_sum_step<Model, false>{});
  }
}

/// Calls step_fn(step) with the weighted_sum_step of `model` acting on values of the given mode,
/// for a first (`first`) or a later line: one switch per call, and the per-value loop inside
/// step_fn compiled for each model.
template <typename StepFn>
inline void with_weighted_sum_step(weight_model model, bool ordered, bool first, StepFn&& step_fn) {
  switch (acting_model(model, ordered)) {
    case weight_model::binary:
      return with_weighted_sum_step_of<weight_model::binary>(first, step_fn);
    case weight_model::product:
      return with_weighted_sum_step_of<weight_model::product>(first, step_fn);
    case weight_model::sqrt:
      return with_weighted_sum_step_of<weight_model::sqrt>(first, step_fn);
    case weight_model::log1p:
      return with_weighted_sum_step_of<weight_model::log1p>(first, step_fn);
  }
}

/// The fold of a directed row of p^2 values, read in place as the column-major p x p matrix M,
/// to undirected code pairs in pair order: pair (i, j), i < j, gets M(i, j) + M(j, i); with the
/// diagonal, the self-pair (j, j) gets M(j, j), never doubled. Each value is handed to
/// store(slot, value) with its slot in out; without the diagonal and p < 2 there is no pair.
template <typename Store>
inline void fold_directed_row_with(const double* row, arma::uword p, bool diagonal, double* out,
                                   Store store) {
  for (arma::uword j = 0; j < p; ++j) {
    const double* col_j = row + j * p;  // M(., j)
    const double* row_j = row + j;      // M(j, .), stride p
    for (arma::uword i = 0; i < j; ++i) store(out[i], col_j[i] + row_j[i * p]);
    out += j;
    if (diagonal) store(*out++, col_j[j]);
  }
}

/// The fold of a directed row of p^2 values as a new vector (see fold_directed_row_with).
arma::vec fold_directed_row(const double* row, arma::uword p, bool diagonal);

/// The fold written to out (fold_width(p, diagonal) values, not overlapping row).
void fold_directed_row_into(const double* row, arma::uword p, bool diagonal, double* out);

/// Number of values the fold of a p x p directed row yields: choose_two(p) without the
/// diagonal, p(p+1)/2 with it.
inline arma::uword fold_width(arma::uword p, bool diagonal) {
  return diagonal ? p * (p + 1) / 2 : p * (p - 1) / 2;  // p = 0: 0 times the wrapped p - 1
}

/// In-order sum of weighted lines, one line: sum[0..n) = the weighted values (first line) or
/// sum += the weighted values (later lines).
void add_weighted_line(const double* values, arma::uword n, weight_model model, bool ordered,
                       bool first, double* sum);

/// The same for the fold of a directed row of p^2 values (weighted unordered): each pair's
/// folded value is weighted and written or added at once, without holding the folded row.
void add_weighted_fold(const double* row, arma::uword p, bool diagonal, weight_model model,
                       bool first, double* sum);

/// The p self-connections of a directed row (ground i with response i: M(i, i), at i + i p).
inline void self_connections_of(const double* row, arma::uword p, double* out) {
  const arma::uword step = p + 1;
  for (arma::uword j = 0; j < p; ++j) out[j] = row[j * step];
}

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
