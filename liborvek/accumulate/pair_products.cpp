// Per-line products of every unordered code pair (row_connections).
#include <cstdint>
#include <stdexcept>
#include <string>

#include "liborvek/accumulate/accumulate.hpp"
#include "liborvek/detail/arithmetic.hpp"
#include "liborvek/detail/checks.hpp"

namespace orvek {

arma::mat row_connections(const arma::mat& codes, bool binary) {
  const std::int64_t p = static_cast<std::int64_t>(codes.n_rows);
  // As for the unordered stanza, the pair products p(p - 1) are the 32-bit quantity: at most
  // 46341 codes.
  if (!detail::fits_int32(p) || !detail::fits_int32(p * (p - 1))) {
    throw std::length_error("row_connections supports at most 46341 codes, got " +
                            std::to_string(p));
  }
  const std::int32_t n = detail::checked_rows(codes.n_cols);
  const arma::uword pairs = static_cast<arma::uword>(detail::choose_two(p));
  arma::mat result(pairs, static_cast<arma::uword>(n), arma::fill::none);
  for (std::int32_t k = 0; k < n; ++k) {
    const double* x = detail::column(codes, k);
    double* out = detail::column(result, k);
    for (std::int64_t j = 1; j < p; ++j) {
      const double xj = x[j];
      double* pair_col = out + j * (j - 1) / 2;
      for (std::int64_t i = 0; i < j; ++i) pair_col[i] = x[i] * xj;
    }
    if (binary) detail::binary_clamp(out, pairs);
  }
  return result;
}

}  // namespace orvek
