// One unit's networks end to end: the tensor accumulation, always directed, followed by the
// per-line fold, weighting, sums and self-connections for hits and misses.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "liborvek/detail/checks.hpp"
#include "liborvek/network/network.hpp"

namespace orvek {

namespace {

// Column sums, in line order, of every line of `lines` weighted by the model: exactly what
// aggregate_row_connections sums once its lines are folded. The first line's weighted values
// start the sum and every later one is added, as there.
arma::vec weighted_line_sums(const arma::mat& lines, weight_model model, bool ordered) {
  const arma::uword width = lines.n_rows;
  const arma::uword n = lines.n_cols;
  arma::vec total(width, arma::fill::zeros);
  if (n == 0) return total;

  double* sum = total.memptr();
  const double* first = detail::column(lines, 0);
  std::copy(first, first + width, sum);
  apply_weight_model(sum, width, model, ordered);
  const bool unchanged =
      model == weight_model::product || (model == weight_model::binary && ordered);
  if (unchanged) {
    for (arma::uword i = 1; i < n; ++i) {
      const double* line = detail::column(lines, i);
      for (arma::uword k = 0; k < width; ++k) sum[k] += line[k];
    }
    return total;
  }
  arma::vec scratch(width, arma::fill::none);
  double* values = scratch.memptr();
  for (arma::uword i = 1; i < n; ++i) {
    const double* line = detail::column(lines, i);
    std::copy(line, line + width, values);
    apply_weight_model(values, width, model, ordered);
    for (arma::uword k = 0; k < width; ++k) sum[k] += values[k];
  }
  return total;
}

// The four networks made from one set of raw directed per-line rows, which are consumed. The
// per-line matrices stay raw (folded when unordered, never weighted); the summed vectors are
// weighted per line. Every line is folded once: the folded raw rows are the per-line result,
// and the weighted sums are taken from them. Directed rows are their own per-line result, so
// they are handed over rather than copied.
void networks_from_rows(arma::mat&& rows, std::int32_t p, bool ordered, weight_model model,
                        bool diagonal, arma::vec& counts, arma::mat& row_counts,
                        arma::vec& self_counts, arma::mat& row_self_counts) {
  self_counts = aggregate_self_connections(rows, p, ordered, model);
  row_self_counts = finalize_self_connections(rows, p, true, weight_model::product);
  if (ordered) {
    row_counts = std::move(rows);
  } else {
    row_counts = finalize_row_connections(rows, p, false, weight_model::product, diagonal);
    rows.reset();
  }
  counts = weighted_line_sums(row_counts, model, ordered);
}

}  // namespace

UnitNetworkResults accumulate_unit_networks(const arma::vec& tensor, const std::vector<int>& dims,
                                            const std::vector<int>& dims_receiver,
                                            const arma::Mat<std::int32_t>& context_lookup,
                                            const std::vector<int>& unit_rows,
                                            const arma::mat& codes, const arma::vec& times,
                                            bool ordered, weight_model model, bool misses,
                                            bool diagonal) {
  TensorUnitCounts counts = apply_tensor_unit(tensor, dims, dims_receiver, context_lookup,
                                              unit_rows, codes, times, true, misses);
  // The accumulation has already refused a p whose p^2 does not fit in 32 bits.
  const auto p = static_cast<std::int32_t>(codes.n_rows);

  UnitNetworkResults result;
  networks_from_rows(std::move(counts.row_connection_counts), p, ordered, model, diagonal,
                     result.connection_counts, result.row_connection_counts,
                     result.self_connection_counts, result.row_self_connection_counts);
  if (misses) {
    networks_from_rows(std::move(counts.row_miss_counts), p, ordered, model, diagonal,
                       result.miss_counts, result.row_miss_counts, result.self_miss_counts,
                       result.row_self_miss_counts);
    result.has_misses = result.miss_counts.n_elem > 0;
  }
  return result;
}

}  // namespace orvek
