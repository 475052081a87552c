// Row finalisation and aggregation: directed per-line rows folded (unordered), weighted per
// line, and summed over the lines.
#include <cmath>
#include <cstdint>

#include "liborvek/detail/checks.hpp"
#include "liborvek/network/network.hpp"

namespace orvek {

namespace {

// The output width of the row functions, once row_conn has passed the width check. The n_codes
// checks always run; the width of row_conn only matters once there is a line to read, and then
// it must be n_codes^2. A wrong width is reported as the row copy reports it: the output row
// (1 x W) against the line's result, which is the line itself when ordered and, unordered, a
// fold that would read its order p' = round(sqrt(w)) from the width. That p' serves only the
// message. A width with p' = n_codes (padded or cut to n_codes^2 line after line, without a
// word, if it were folded) is refused as the self-connection functions refuse it. For n_codes
// 0 or 1 without the diagonal the copy check passes any p' below 2, and nothing is read: no
// code pair exists.
arma::uword checked_width(const arma::mat& row_conn, std::int32_t n_codes, bool ordered,
                          bool diagonal) {
  const arma::uword width = network_width(n_codes, ordered, diagonal);
  const arma::uword w = row_conn.n_rows;
  const auto p = static_cast<arma::uword>(n_codes);
  if (row_conn.n_cols == 0 || w == p * p) return width;
  if (ordered) detail::throw_size_mismatch("copy into submatrix", 1, width, 1, w);
  const auto fold_order = static_cast<arma::uword>(std::llround(std::sqrt(static_cast<double>(w))));
  if (fold_order == p) detail::throw_not_directed_rows();
  const arma::uword folded = detail::fold_width(fold_order, diagonal);
  if (folded != width) detail::throw_size_mismatch("copy into submatrix", 1, width, 1, folded);
  return width;
}

// Line `line` finalised (folded when unordered, then weighted) and handed to step(slot, value)
// value by value, with its slot in out: written by a first step, added by a later one.
template <typename Step>
inline void finalize_line(const double* line, arma::uword p, arma::uword width, bool ordered,
                          bool diagonal, double* out, Step step) {
  if (ordered) {
    for (arma::uword k = 0; k < width; ++k) step(out[k], line[k]);
  } else {
    detail::fold_directed_row_with(line, p, diagonal, out, step);
  }
}

}  // namespace

arma::mat finalize_row_connections(const arma::mat& row_conn, std::int32_t n_codes, bool ordered,
                                   weight_model model, bool diagonal) {
  const arma::uword width = checked_width(row_conn, n_codes, ordered, diagonal);
  const auto p = static_cast<arma::uword>(n_codes);
  const std::int32_t n = detail::checked_rows(row_conn.n_cols);
  // Every value of every line is written below.
  arma::mat result(width, static_cast<arma::uword>(n), arma::fill::none);
  // Each line is the first and only line of its own column.
  with_weighted_sum_step(model, ordered, true, [&](auto step) {
    for (std::int32_t i = 0; i < n; ++i) {
      finalize_line(detail::column(row_conn, i), p, width, ordered, diagonal,
                    detail::column(result, i), step);
    }
  });
  return result;
}

arma::vec aggregate_row_connections(const arma::mat& row_conn, std::int32_t n_codes,
                                    bool ordered, weight_model model, bool diagonal) {
  const arma::uword width = checked_width(row_conn, n_codes, ordered, diagonal);
  const auto p = static_cast<arma::uword>(n_codes);
  const std::int32_t n = detail::checked_rows(row_conn.n_cols);
  if (n == 0) return arma::vec(width, arma::fill::zeros);

  // The lines of finalize_row_connections summed in line order without holding them: the same
  // per-line values and the same order of additions, so the result equals the column sums of
  // finalize_row_connections exactly. Each line's fold is its own call: with the loop over the
  // lines compiled around the fold instead, GCC 12 made the binary sum about 1.5 times slower.
  arma::vec total(width, arma::fill::none);
  double* sum = total.memptr();
  if (!ordered) {
    for (std::int32_t i = 0; i < n; ++i) {
      add_weighted_fold(detail::column(row_conn, i), p, diagonal, model, i == 0, sum);
    }
    return total;
  }
  with_weighted_sum_step(model, true, true, [&](auto first) {
    finalize_line(detail::column(row_conn, 0), p, width, true, diagonal, sum, first);
  });
  with_weighted_sum_step(model, true, false, [&](auto later) {
    for (std::int32_t i = 1; i < n; ++i) {
      finalize_line(detail::column(row_conn, i), p, width, true, diagonal, sum, later);
    }
  });
  return total;
}

arma::mat weight_rows(const arma::mat& rows, bool ordered, weight_model model) {
  // The weight acts on every value alone, so the copy is weighted in one pass over its memory.
  arma::mat result(rows);
  apply_weight_model(result.memptr(), result.n_elem, model, ordered);
  return result;
}

}  // namespace orvek
