// Backward moving sums of the lines of a code matrix (rolling_window_sum).
#include <algorithm>
#include <cstdint>

#include "liborvek/accumulate/accumulate.hpp"
#include "liborvek/detail/checks.hpp"

namespace orvek {

arma::mat rolling_window_sum(const arma::mat& codes, std::int32_t window_size) {
  const arma::uword p = codes.n_rows;
  const std::int32_t n = detail::checked_rows(codes.n_cols);
  arma::mat result(p, static_cast<arma::uword>(n), arma::fill::zeros);
  std::int64_t previous_start = -1;
  for (std::int32_t k = 0; k < n; ++k) {
    const std::int64_t start =
        window_size > 0 ? std::max<std::int64_t>(0, std::int64_t{k} - window_size + 1) : k;
    double* out = detail::column(result, k);
    if (start == previous_start && k > 0) {
      // Same first row as the previous window: its sum is the running prefix of this one,
      // and adding line k to it is exactly the sequential sum of rows start .. k.
      const double* prev = detail::column(result, k - 1);
      const double* line = detail::column(codes, k);
      for (arma::uword c = 0; c < p; ++c) out[c] = prev[c] + line[c];
    } else {
      for (std::int64_t r = start; r <= k; ++r) {
        const double* line = detail::column(codes, static_cast<arma::uword>(r));
        for (arma::uword c = 0; c < p; ++c) out[c] += line[c];
      }
    }
    previous_start = start;
  }
  return result;
}

}  // namespace orvek
