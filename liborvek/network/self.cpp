// Self-connections: the p diagonal values (ground i with response i) of each directed row,
// weighted per line and summed over the lines.
#include <cstdint>
#include <stdexcept>

#include "liborvek/detail/checks.hpp"
#include "liborvek/network/network.hpp"

namespace orvek {

namespace {

// The number of codes, checked: not negative, p^2 within 32 bits (network_width raises both).
arma::uword checked_codes(std::int32_t n_codes) {
  network_width(n_codes, true, false);
  return static_cast<arma::uword>(n_codes);
}

void require_square_width(const arma::mat& row_conn, arma::uword p) {
  if (row_conn.n_rows != p * p) {
    throw std::invalid_argument("row_conn must have n_codes^2 columns");
  }
}

// Line `line` (p^2 directed values) to its p weighted self-connections in `out`.
inline void self_line(const double* line, arma::uword p, bool ordered, weight_model model,
                      double* out) {
  const arma::uword step = p + 1;  // M(j, j) sits at j + j p
  for (arma::uword j = 0; j < p; ++j) out[j] = line[j * step];
  apply_weight_model(out, p, model, ordered);
}

}  // namespace

arma::mat finalize_self_connections(const arma::mat& row_conn, std::int32_t n_codes,
                                    bool ordered, weight_model model) {
  const arma::uword p = checked_codes(n_codes);
  require_square_width(row_conn, p);  // also without lines
  const std::int32_t n = detail::checked_rows(row_conn.n_cols);
  arma::mat result(p, static_cast<arma::uword>(n), arma::fill::none);  // all written below
  for (std::int32_t i = 0; i < n; ++i) {
    self_line(detail::column(row_conn, i), p, ordered, model, detail::column(result, i));
  }
  return result;
}

arma::vec aggregate_self_connections(const arma::mat& row_conn, std::int32_t n_codes,
                                     bool ordered, weight_model model) {
  const arma::uword p = checked_codes(n_codes);
  const std::int32_t n = detail::checked_rows(row_conn.n_cols);
  // Without lines there is nothing to read, so the width is not held against the caller.
  if (n == 0) return arma::vec(p, arma::fill::zeros);
  require_square_width(row_conn, p);

  // Column sums of finalize_self_connections in line order, exactly, without holding the lines:
  // the first line goes straight into the sum, later ones through a scratch row.
  arma::vec total(p, arma::fill::none);
  double* sum = total.memptr();
  self_line(detail::column(row_conn, 0), p, ordered, model, sum);
  if (n > 1) {
    arma::vec scratch(p, arma::fill::none);
    double* values = scratch.memptr();
    for (std::int32_t i = 1; i < n; ++i) {
      self_line(detail::column(row_conn, i), p, ordered, model, values);
      for (arma::uword j = 0; j < p; ++j) sum[j] += values[j];
    }
  }
  return total;
}

}  // namespace orvek
