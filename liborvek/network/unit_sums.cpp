// Sums per unit that the package makes outside the batch computations: rows folded into
// per-group totals (fold_rows, for sums that meet only in the package: from other batches,
// workers or windows) and the number of each unit's lines that hold each code.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "liborvek/detail/checks.hpp"
#include "liborvek/network/batch.hpp"
#include "liborvek/network/network.hpp"

namespace orvek {

namespace {

using pipeline::checked_unit;
using pipeline::require_length;
using pipeline::require_units;
using pipeline::text;

// The response lines of a conversation and their units, from line_units (one entry per line:
// a unit 0 .. n_units-1, or -1 for a line that is ground only). Each entry is read once,
// checked, and the checked copy is all that is used afterwards.
void response_lines(const arma::Col<std::int32_t>& line_units, std::int32_t n_units,
                    arma::uword lines, std::vector<int>& rows, std::vector<std::int32_t>& unit) {
  require_units(n_units);
  require_length(line_units.n_elem, lines, "line_units must have one entry per line of codes");
  for (arma::uword i = 0; i < lines; ++i) {
    const std::int32_t u = checked_unit(detail::read_once(line_units.memptr() + i), n_units, i);
    if (u >= 0) {
      rows.push_back(static_cast<int>(i));
      unit.push_back(u);
    }
  }
}

}  // namespace

void fold_rows(const arma::mat& values, const arma::Col<std::int64_t>& groups,
               const RowsOut& totals, std::uint8_t* started, arma::uword n_started) {
  const arma::uword k = values.n_cols;
  const arma::uword w = values.n_rows;
  require_length(groups.n_elem, k, "groups must have one entry per row of values");
  require_length(totals.width, w, "totals must have one column per column of values");
  require_length(n_started, totals.rows, "started must have one entry per row of totals");
  std::vector<arma::uword> group(k);
  const auto n = static_cast<std::int64_t>(totals.rows);
  for (arma::uword r = 0; r < k; ++r) {
    const std::int64_t g = detail::read_once(groups.memptr() + r);
    if (g < 0 || g >= n) {
      throw std::invalid_argument("groups must hold rows of totals, from 0 to " +
                                  std::to_string(n - 1) + ", but groups[" + text(r) + "] holds " +
                                  std::to_string(g));
    }
    group[r] = static_cast<arma::uword>(g);
  }
  for (arma::uword r = 0; r < k; ++r) {
    const arma::uword g = group[r];
    fold_row(detail::column(values, r), w, totals.data + g * w, started[g] == 0);
    started[g] = 1;
  }
}

arma::mat unit_code_counts(const arma::mat& codes, const arma::Col<std::int32_t>& line_units,
                           std::int32_t n_units) {
  std::vector<int> rows;
  std::vector<std::int32_t> unit;
  response_lines(line_units, n_units, codes.n_cols, rows, unit);
  const arma::uword p = codes.n_rows;
  arma::mat counts(p, static_cast<arma::uword>(n_units), arma::fill::zeros);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const double* line = detail::column(codes, static_cast<arma::uword>(rows[k]));
    double* count = detail::column(counts, static_cast<arma::uword>(unit[k]));
    for (arma::uword c = 0; c < p; ++c) count[c] += line[c] != 0.0 ? 1.0 : 0.0;
  }
  return counts;
}

}  // namespace orvek
