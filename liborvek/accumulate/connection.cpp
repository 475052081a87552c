// Connection primitives: the connection matrix of one ground/response pair, per-line pair
// products, backward window sums and the column-major tensor index.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "liborvek/accumulate/accumulate.hpp"
#include "liborvek/detail/arithmetic.hpp"
#include "liborvek/detail/checks.hpp"

namespace orvek {

void directed_connection(const double* ground, const double* response, arma::uword p,
                         double response_weight, double* out) {
  // C(i, j) = S(i, j) * (w * 0.5) + X(i, j) with S = R'R (diagonal zeroed) and X = G'R. The
  // zeroed diagonal still goes through the multiplication, so a NaN or infinite weight makes
  // the diagonal NaN exactly as the matrix form would.
  const double half = response_weight * 0.5;
  const double zero_diagonal = 0.0 * half;
  for (arma::uword j = 0; j < p; ++j) {
    const double rj = response[j];
    double* col = out + j * p;
    for (arma::uword i = 0; i < p; ++i) col[i] = (response[i] * rj) * half + ground[i] * rj;
    col[j] = zero_diagonal + ground[j] * rj;
  }
}

void undirected_connection(const double* ground, const double* response, arma::uword p,
                           double response_weight, double* out) {
  // C(i, j) = (S(i, j) * w + X(i, j)) + Y(i, j) with S = R'R, X = G'R and Y = R'G.
  for (arma::uword j = 0; j < p; ++j) {
    const double rj = response[j];
    const double gj = ground[j];
    double* col = out + j * p;
    for (arma::uword i = 0; i < p; ++i) {
      col[i] = ((response[i] * rj) * response_weight + ground[i] * rj) + response[i] * gj;
    }
  }
}

arma::mat connection_matrix(const arma::rowvec& ground, const arma::rowvec& response,
                            bool ordered, double response_weight) {
  const arma::uword p = ground.n_elem;
  const arma::uword q = response.n_elem;
  if (p != q) {
    // The matrix form adds X (p x q) and S (q x q); the operand order differs by mode.
    if (ordered) detail::throw_size_mismatch("addition", p, q, q, q);
    detail::throw_size_mismatch("addition", q, q, p, q);
  }
  arma::mat result(p, p, arma::fill::none);
  if (ordered) {
    directed_connection(ground.memptr(), response.memptr(), p, response_weight, result.memptr());
  } else {
    undirected_connection(ground.memptr(), response.memptr(), p, response_weight,
                          result.memptr());
  }
  return result;
}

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

std::int32_t flat_index(const std::vector<int>& indices, const std::vector<int>& dims) {
  if (dims.size() != indices.size()) {
    throw std::invalid_argument("Number of indices must match number of dimensions.");
  }
  // The linear index must fit in 32 bits. Once the stride passes that limit any further
  // non-zero index overflows, so the stride saturates there instead of growing without bound;
  // an overflow is reported only after every range check has passed, so the range errors keep
  // their order.
  constexpr std::int64_t limit = detail::int32_max;
  std::int64_t index = 0;
  std::int64_t stride = 1;
  bool overflow = false;
  for (std::size_t k = 0; k < indices.size(); ++k) {
    if (dims[k] <= 0 || indices[k] < 0 || indices[k] >= dims[k]) {
      throw std::out_of_range("Tensor index out of range for its dimension.");
    }
    index += std::int64_t{indices[k]} * stride;
    if (index > limit) {
      overflow = true;
      index = limit;
    }
    stride = std::min<std::int64_t>(stride * dims[k], limit + 1);
  }
  if (overflow) {
    throw std::overflow_error("Tensor linear index exceeds the 32-bit limit of 2147483647.");
  }
  return static_cast<std::int32_t>(index);
}

}  // namespace orvek
