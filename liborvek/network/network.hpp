// Network aggregation: everything that turns directed per-line rows into networks.
//
// Per-line matrices follow the layout of accumulate.hpp: a W x n arma::mat whose column i is
// line i (the memory of the caller's row-major n x W array).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "liborvek/detail/armadillo.hpp"

#include "liborvek/accumulate/accumulate.hpp"
#include "liborvek/detail/arithmetic.hpp"
#include "liborvek/detail/fold.hpp"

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
/// The one check of a number of codes against the 32-bit widths: raises std::invalid_argument
/// "<name> must not be negative" and std::length_error "<name> <p> is too large: <name>^2
/// exceeds the 32-bit limit of 2147483647" (detail::directed_width).
arma::uword network_width(std::int64_t n_codes, bool ordered, bool diagonal,
                          const char* name = "n_codes");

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

/// The tables of a network computation, in the order callers receive them: connections,
/// self-connections, and (with misses) missed connections and missed self-connections. The
/// connection tables are network_width values wide, the self tables p.
enum class network_table : int { connections, self_connections, misses, self_misses };
inline constexpr std::size_t network_tables = 4;
inline constexpr std::array<network_table, network_tables> all_network_tables = {
    network_table::connections, network_table::self_connections, network_table::misses,
    network_table::self_misses};

/// One T per network table, looked up by the table.
template <typename T>
struct PerTable {
  std::array<T, network_tables> of{};
  T& operator[](network_table t) { return of[static_cast<std::size_t>(t)]; }
  const T& operator[](network_table t) const { return of[static_cast<std::size_t>(t)]; }
};

/// Results of accumulate_unit_networks and the batch functions: per table, its sums (one
/// column per unit) and its parts (one column per response line, or per pair of a conversation
/// and a carried unit, as each function says). `tables` lists the tables the caller receives,
/// in order: connections and self-connections, and the miss tables when misses were asked for
/// and a network row has at least one value (stanza networks: connections alone). Tables not
/// computed stay empty.
struct NetworkResults {
  PerTable<arma::mat> sums;
  PerTable<arma::mat> parts;
  std::vector<network_table> tables;
  /// The batch functions only: the unit of each part column, and the number of (conversation,
  /// unit with response lines in it) pairs the batch summed, carried or not.
  std::vector<std::int32_t> part_units;
  arma::uword pairs = 0;
};

/// One unit's networks end to end: directed tensor accumulation, then fold, per-line weight,
/// sums and self-connections, for hits and (with misses) missed co-occurrences. Sums are one
/// column (W x 1, p x 1); parts are the per-line rows, raw (folded when unordered, never
/// weighted), one column per entry of unit_rows.
NetworkResults accumulate_unit_networks(const arma::vec& tensor, const std::vector<int>& dims,
                                        const std::vector<int>& dims_receiver,
                                        const arma::Mat<std::int32_t>& context_lookup,
                                        const std::vector<int>& unit_rows, const arma::mat& codes,
                                        const arma::vec& times, bool ordered, weight_model model,
                                        bool misses, bool diagonal);

/// One step of the fold of partial sums into a total, n values: the first part written, each
/// later one added, in the order the parts come (weighted_sum_step without a weight). A unit's
/// network is its per-conversation sums folded in conversation order; every such fold in the
/// library is this one.
inline void fold_row(const double* part, arma::uword n, double* total, bool first) {
  with_weighted_sum_step_of<weight_model::product>(first, [&](auto step) {
    for (arma::uword k = 0; k < n; ++k) step(total[k], part[k]);
  });
}

/// Caller memory written in place: `rows` rows of `width` values each, row after row (a
/// row-major rows x width array). Null data: not given.
struct RowsOut {
  double* data = nullptr;
  arma::uword rows = 0;
  arma::uword width = 0;
};

/// fold_row for each row of `values` (W x k, column r = row r) in order, into row groups[r] of
/// `totals` (n x W): first when started[groups[r]] is 0, which it then sets to 1. `started`
/// has `n_started` entries. Each group is read once, and all are checked before anything is
/// written: std::invalid_argument for a groups or started of the wrong length, totals of the
/// wrong width, or a group outside 0 .. n-1.
void fold_rows(const arma::mat& values, const arma::Col<std::int64_t>& groups,
               const RowsOut& totals, std::uint8_t* started, arma::uword n_started);

/// A batch of conversations as the package hands it over: its lines, where each conversation
/// starts, and whose response line each line is.
///
/// `codes` is p x N (the batch's lines in any order); the batch's n lines, in line order, are
/// columns rows[0 .. n-1] of it, and conversation c is lines starts[c] .. starts[c+1]-1
/// (starts: 0 first, non-decreasing, n last). line_units holds, per line, the unit whose
/// response line it is (0 .. n_units-1) or -1 for a line that is ground only. Units flagged in
/// `carried` (n_units entries; null: none) are carried: their sums of each conversation are
/// returned as parts instead of being folded into their totals.
struct ConversationBatch {
  const arma::mat& codes;
  const arma::Col<std::int64_t>& rows;
  const arma::Col<std::int64_t>& starts;
  const arma::Col<std::int32_t>& line_units;
  std::int32_t n_units;
  const arma::Col<std::uint8_t>* carried;
};

/// The windows of a factor tensor, as accumulate_unit_networks reads them: the tensor, its
/// shape and receiver axes, and per line (in line order) its time (n) and factor levels (F x n).
struct TensorWindows {
  const arma::vec& tensor;
  const std::vector<int>& dims;
  const std::vector<int>& dims_receiver;
  const arma::Mat<std::int32_t>& context_lookup;
  const arma::vec& times;
};

/// How the lines' rows become networks: as accumulate_unit_networks takes ordered, the weight
/// model, misses and diagonal; with clamp_directed, "binary" clamps directed values as it does
/// undirected.
struct NetworkOptions {
  bool ordered = false;
  weight_model model = weight_model::binary;
  bool misses = true;
  bool diagonal = false;
  bool clamp_directed = false;
};

/// Totals that batch_networks folds into in place, instead of totals of its own: per table it
/// computes, the caller's n_units x width array, and per unit a flag, 1 once the unit's totals
/// hold a sum. A unit's first fold writes where its flag is 0 and adds where it is 1, so that
/// calls over consecutive conversations, one after another, fold each unit in conversation
/// order exactly as one call over all of them does.
struct FoldInto {
  PerTable<RowsOut> totals;
  std::uint8_t* started = nullptr;
  arma::uword n_started = 0;
};

/// The arguments of batch_networks. With rows_out, each response line's raw connection row
/// (folded when unordered, never weighted) is written there, in line order (rows_out must be
/// m x W, m the response lines). With `into`, the units that are not carried are folded into
/// its totals in place, and the results hold no sums: each table's totals must be n_units rows
/// of the table's width, and n_started must be n_units (std::invalid_argument otherwise,
/// before anything is written). The call writes only the totals and flags of units with
/// response lines that it does not carry, so calls whose units are disjoint may run at the same
/// time on the same totals.
struct BatchNetworksArgs {
  ConversationBatch batch;
  TensorWindows windows;
  NetworkOptions options;
  RowsOut rows_out;
  const FoldInto* into = nullptr;
};

/// The networks of every unit of a batch of conversations, in one pass.
///
/// Each conversation is accumulated as accumulate_unit_networks accumulates its lines, every
/// unit summing its own response lines in line order. A unit's per-conversation sums are then
/// folded (fold_row) into its sums, conversations in the order given: its first conversation
/// writes, each later one adds. Carried units are not folded: their per-conversation sums are
/// the parts instead, one column per (conversation, carried unit with response lines in it), by
/// conversation, then unit ascending; part_units names the unit of each, and pairs counts every
/// (conversation, unit) pair summed, carried or not. Sums of carried units and of units without
/// lines are zeros.
///
/// Every index (rows, starts, line_units) is read once and checked before anything is
/// computed; std::invalid_argument names the argument and the position, then the checks of
/// the tensor model (check_tensor_model, when there is a response line to accumulate) and of
/// the number of codes (network_width) apply. Results too large for the machine's memory raise
/// std::bad_alloc saying how large they would be, before they are allocated. The lines' factor
/// levels are checked as each conversation is accumulated, so a level out of range in a later
/// conversation is reported after rows_out holds the rows of the conversations before it: on
/// an error, rows_out is to be discarded.
NetworkResults batch_networks(const BatchNetworksArgs& args);

/// The arguments of stanza_networks: the batch, the window as accumulate_stanza takes it, ordered
/// and the weight model. With rows_out, each response line's weighted row is written there, in
/// line order (m x W). `block`: values of a row written at a time before they are summed (0:
/// the default; a test sets a few to cross many block boundaries).
struct StanzaNetworksArgs {
  ConversationBatch batch;
  std::int32_t window_back = 1;
  std::int32_t window_forward = 0;
  bool ordered = false;
  weight_model model = weight_model::binary;
  RowsOut rows_out;
  arma::uword block = 0;
};

/// The stanza networks of every unit of a batch of conversations: per conversation, each
/// response line's row of accumulate_stanza (binary under "binary"; sqrt and log1p applied to
/// it), summed per unit in line order and folded across conversations as batch_networks folds,
/// carried units giving parts. Only the connections table is computed. The rows are made one
/// line at a time (StanzaRows) and summed in pieces as they are written, so the work holds the
/// results and a piece of one row, never a row per line. Checks as batch_networks (without the
/// tensor), then those of accumulate_stanza.
NetworkResults stanza_networks(const StanzaNetworksArgs& args);

/// Per unit and code, the number of the unit's lines that hold the code (a value other than
/// 0; NaN counts as held): p x n_units. line_units holds one entry per line of codes: the
/// line's unit 0 .. n_units-1, or -1. Raises std::invalid_argument for a negative n_units or a
/// line_units of the wrong length or with a value outside -1 .. n_units-1.
arma::mat unit_code_counts(const arma::mat& codes, const arma::Col<std::int32_t>& line_units,
                           std::int32_t n_units);

}  // namespace orvek
