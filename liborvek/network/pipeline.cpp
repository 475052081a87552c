// One unit's networks end to end: the tensor accumulation, always directed, followed by the
// per-line fold, weighting, sums and self-connections for hits and misses.
#include <cstdint>

#include "liborvek/detail/checks.hpp"
#include "liborvek/network/network.hpp"

namespace orvek {

namespace {

// The four networks made from one set of raw directed per-line rows. The per-line matrices
// stay raw (folded when unordered, never weighted); the summed vectors are weighted per line.
void networks_from_rows(const arma::mat& rows, std::int32_t p, bool ordered, weight_model model,
                        bool diagonal, arma::vec& counts, arma::mat& row_counts,
                        arma::vec& self_counts, arma::mat& row_self_counts) {
  counts = aggregate_row_connections(rows, p, ordered, model, diagonal);
  row_counts = finalize_row_connections(rows, p, ordered, weight_model::product, diagonal);
  self_counts = aggregate_self_connections(rows, p, ordered, model);
  row_self_counts = finalize_self_connections(rows, p, true, weight_model::product);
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
  networks_from_rows(counts.row_connection_counts, p, ordered, model, diagonal,
                     result.connection_counts, result.row_connection_counts,
                     result.self_connection_counts, result.row_self_connection_counts);
  if (misses) {
    networks_from_rows(counts.row_miss_counts, p, ordered, model, diagonal, result.miss_counts,
                       result.row_miss_counts, result.self_miss_counts,
                       result.row_self_miss_counts);
    result.has_misses = result.miss_counts.n_elem > 0;
  }
  return result;
}

}  // namespace orvek
