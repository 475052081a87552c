// Units' networks end to end: the tensor accumulation, always directed, followed by the per-line
// fold, weighting, sums and self-connections for hits and misses.
//
// One unit (accumulate_unit_networks) and all units of a conversation at once
// (conversation_networks) are the same computation: every response line's directed row depends
// only on the context, never on the unit it belongs to, so the lines of every unit are
// accumulated in one pass and each unit's sums are then taken over its own lines, in line order.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "liborvek/detail/checks.hpp"
#include "liborvek/network/network.hpp"

namespace orvek {

namespace {

// Column u of the result is the sum, in line order, of the weighted lines k with
// unit[k] == u: the first such line's weighted values are written, every later one's added
// (exactly what aggregate_row_connections sums once its lines are folded). A unit with no line
// keeps zeros.
arma::mat unit_line_sums(const arma::mat& lines, const std::vector<std::int32_t>& unit,
                         arma::uword n_units, weight_model model, bool ordered) {
  const arma::uword width = lines.n_rows;
  arma::mat total(width, n_units, arma::fill::zeros);
  std::vector<char> started(n_units, 0);
  arma::vec scratch(width, arma::fill::none);
  double* values = scratch.memptr();
  for (arma::uword k = 0; k < lines.n_cols; ++k) {
    const auto u = static_cast<arma::uword>(unit[k]);
    const double* line = detail::column(lines, k);
    double* sum = detail::column(total, u);
    if (!started[u]) {
      std::copy(line, line + width, sum);
      apply_weight_model(sum, width, model, ordered);
      started[u] = 1;
      continue;
    }
    std::copy(line, line + width, values);
    apply_weight_model(values, width, model, ordered);
    for (arma::uword e = 0; e < width; ++e) sum[e] += values[e];
  }
  return total;
}

// The four networks made from one set of raw directed per-line rows, which are consumed. The
// per-line matrices stay raw (folded when unordered, never weighted); the summed ones are
// weighted per line. Every line is folded once: the folded raw rows are the per-line result,
// and the weighted sums are taken from them. Directed rows are their own per-line result, so
// they are handed over rather than copied. `weigh_ordered` is the ordered flag the weight model
// sees: false clamps directed counts under "binary" as it clamps undirected ones.
void networks_from_rows(arma::mat&& rows, std::int32_t p, const std::vector<std::int32_t>& unit,
                        arma::uword n_units, bool ordered, weight_model model, bool weigh_ordered,
                        bool diagonal, arma::mat& counts, arma::mat& row_counts,
                        arma::mat& self_counts, arma::mat& row_self_counts) {
  row_self_counts = finalize_self_connections(rows, p, true, weight_model::product);
  self_counts = unit_line_sums(row_self_counts, unit, n_units, model, weigh_ordered);
  if (ordered) {
    row_counts = std::move(rows);
  } else {
    row_counts = finalize_row_connections(rows, p, false, weight_model::product, diagonal);
    rows.reset();
  }
  counts = unit_line_sums(row_counts, unit, n_units, model, weigh_ordered);
}

ConversationNetworkResults networks_of_units(
    const arma::vec& tensor, const std::vector<int>& dims, const std::vector<int>& dims_receiver,
    const arma::Mat<std::int32_t>& context_lookup, const std::vector<int>& unit_rows,
    const std::vector<std::int32_t>& unit, arma::uword n_units, const arma::mat& codes,
    const arma::vec& times, bool ordered, weight_model model, bool misses, bool diagonal,
    bool clamp_directed) {
  TensorUnitCounts counts = apply_tensor_unit(tensor, dims, dims_receiver, context_lookup,
                                              unit_rows, codes, times, true, misses);
  // The accumulation has already refused a p whose p^2 does not fit in 32 bits.
  const auto p = static_cast<std::int32_t>(codes.n_rows);
  const bool weigh_ordered = ordered && !clamp_directed;

  ConversationNetworkResults result;
  networks_from_rows(std::move(counts.row_connection_counts), p, unit, n_units, ordered, model,
                     weigh_ordered, diagonal, result.connection_counts,
                     result.row_connection_counts, result.self_connection_counts,
                     result.row_self_connection_counts);
  if (misses) {
    networks_from_rows(std::move(counts.row_miss_counts), p, unit, n_units, ordered, model,
                       weigh_ordered, diagonal, result.miss_counts, result.row_miss_counts,
                       result.self_miss_counts, result.row_self_miss_counts);
    result.has_misses = result.miss_counts.n_rows > 0;
  }
  return result;
}

// Column 0 of a matrix as a vector (through detail::column: a matrix without rows has no
// memory to bind a column view to).
arma::vec first_column(const arma::mat& m) {
  arma::vec v(m.n_rows, arma::fill::none);
  const double* column = detail::column(m, 0);
  std::copy(column, column + m.n_rows, v.memptr());
  return v;
}

}  // namespace

UnitNetworkResults accumulate_unit_networks(const arma::vec& tensor, const std::vector<int>& dims,
                                            const std::vector<int>& dims_receiver,
                                            const arma::Mat<std::int32_t>& context_lookup,
                                            const std::vector<int>& unit_rows,
                                            const arma::mat& codes, const arma::vec& times,
                                            bool ordered, weight_model model, bool misses,
                                            bool diagonal) {
  const std::vector<std::int32_t> one_unit(unit_rows.size(), 0);
  ConversationNetworkResults all =
      networks_of_units(tensor, dims, dims_receiver, context_lookup, unit_rows, one_unit, 1,
                        codes, times, ordered, model, misses, diagonal, false);
  UnitNetworkResults result;
  result.connection_counts = first_column(all.connection_counts);
  result.row_connection_counts = std::move(all.row_connection_counts);
  result.self_connection_counts = first_column(all.self_connection_counts);
  result.row_self_connection_counts = std::move(all.row_self_connection_counts);
  if (misses) {
    result.miss_counts = first_column(all.miss_counts);
    result.row_miss_counts = std::move(all.row_miss_counts);
    result.self_miss_counts = first_column(all.self_miss_counts);
    result.row_self_miss_counts = std::move(all.row_self_miss_counts);
    result.has_misses = all.has_misses;
  }
  return result;
}

ConversationNetworkResults conversation_networks(
    const arma::vec& tensor, const std::vector<int>& dims, const std::vector<int>& dims_receiver,
    const arma::Mat<std::int32_t>& context_lookup, const arma::Col<std::int32_t>& line_units,
    std::int32_t n_units, const arma::mat& codes, const arma::vec& times, bool ordered,
    weight_model model, bool misses, bool diagonal, bool clamp_directed) {
  const arma::uword n = codes.n_cols;
  if (n_units < 0) {
    throw std::invalid_argument("n_units must not be negative, got " + std::to_string(n_units));
  }
  if (line_units.n_elem != n) {
    throw std::invalid_argument("line_units must have one entry per line of codes (" +
                                std::to_string(n) + "), got " +
                                std::to_string(line_units.n_elem));
  }
  // Each unit is read once, checked, and the checked copy is all that is used afterwards.
  std::vector<int> unit_rows;
  std::vector<std::int32_t> unit;
  for (arma::uword i = 0; i < n; ++i) {
    const std::int32_t u = detail::read_once(line_units.memptr() + i);
    if (u < -1 || u >= n_units) {
      throw std::invalid_argument("line_units must hold -1 (ground only) or a unit from 0 to "
                                  "n_units - 1 (" + std::to_string(n_units - 1) +
                                  "), but line " + std::to_string(i) + " holds " +
                                  std::to_string(u));
    }
    if (u >= 0) {
      unit_rows.push_back(static_cast<int>(i));
      unit.push_back(u);
    }
  }
  return networks_of_units(tensor, dims, dims_receiver, context_lookup, unit_rows, unit,
                           static_cast<arma::uword>(n_units), codes, times, ordered, model,
                           misses, diagonal, clamp_directed);
}

}  // namespace orvek
