// Self-connections: the p diagonal values (ground i with response i) of each directed row,
// weighted per line and summed over the lines.
#include <cstdint>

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
  if (row_conn.n_rows != p * p) detail::throw_not_directed_rows();
}

}  // namespace

arma::mat finalize_self_connections(const arma::mat& row_conn, std::int32_t n_codes,
                                    bool ordered, weight_model model) {
  const arma::uword p = checked_codes(n_codes);
  require_square_width(row_conn, p);  // also without lines
  const std::int32_t n = detail::checked_rows(row_conn.n_cols);
  arma::mat result(p, static_cast<arma::uword>(n), arma::fill::none);  // all written below
  for (std::int32_t i = 0; i < n; ++i) {
    double* out = detail::column(result, i);
    self_connections_of(detail::column(row_conn, i), p, out);
    apply_weight_model(out, p, model, ordered);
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

  // Column sums of finalize_self_connections, in line order, without holding the lines.
  arma::vec total(p, arma::fill::none);
  arma::vec self(p, arma::fill::none);
  for (std::int32_t i = 0; i < n; ++i) {
    self_connections_of(detail::column(row_conn, i), p, self.memptr());
    add_weighted_line(self.memptr(), p, model, ordered, i == 0, total.memptr());
  }
  return total;
}

}  // namespace orvek
