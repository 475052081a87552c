// Row finalisation and aggregation: directed per-line rows folded (unordered), weighted per
// line, and summed over the lines.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "liborvek/detail/checks.hpp"
#include "liborvek/network/network.hpp"

namespace orvek {

namespace {

// What every line of a row_conn turns into: `width` values, each line read from `line_width`
// directed values.
struct line_plan {
  arma::uword width;
  arma::uword line_width;
  bool ordered;
  bool diagonal;
  weight_model model;
};

// Checks the arguments of the row functions and returns the plan of the per-line work. The
// n_codes checks always run; the width of row_conn only matters once there is a line to read.
line_plan plan_lines(const arma::mat& row_conn, std::int32_t n_codes, bool ordered,
                     weight_model model, bool diagonal) {
  const auto width = static_cast<arma::uword>(network_width(n_codes, ordered, diagonal));
  const arma::uword w = row_conn.n_rows;
  const line_plan plan{width, w, ordered, diagonal, model};
  if (row_conn.n_cols == 0) return plan;

  const auto p = static_cast<arma::uword>(n_codes);
  if (ordered) {
    // Every line is copied as it is into its output row of p^2 values.
    if (w != width) detail::throw_size_mismatch("copy into submatrix", 1, width, 1, w);
    return plan;
  }
  // The fold takes its order from the width of the row. A width that rounds to n_codes without
  // being n_codes^2 would be padded with zeros or cut short, line after line, without a word:
  // refuse it as the self-connection functions do.
  if (static_cast<arma::uword>(std::llround(std::sqrt(static_cast<double>(w)))) == p &&
      w != p * p) {
    throw std::invalid_argument("row_conn must have n_codes^2 columns");
  }
  const arma::uword folded = fold_length(w, diagonal);
  if (folded != width) detail::throw_size_mismatch("copy into submatrix", 1, width, 1, folded);
  return plan;
}

// One line's finalised values: the line itself (ordered) or its fold, then the weight model.
// `out` holds plan.width values and does not overlap `line`.
inline void finalize_line(const line_plan& plan, const double* line, double* out) {
  if (plan.ordered) {
    std::copy(line, line + plan.width, out);
  } else {
    fold_directed_row_into(line, plan.line_width, plan.diagonal, out);
  }
  apply_weight_model(out, plan.width, plan.model, plan.ordered);
}

// The weight model of one value, as apply_weight_model computes it.
template <weight_model Model>
inline double weighed(double v, bool ordered) {
  if (Model == weight_model::binary) return ordered ? v : (v > 0.0 ? 1.0 : v);
  if (Model == weight_model::sqrt) return std::sqrt(v);
  if (Model == weight_model::log1p) return std::log1p(v);
  return v;
}

// Adds (or, for the first line, writes) the finalised values of every line to sum[0..width),
// in line order: each value is folded, weighted and added in one step, with exactly the
// arithmetic of finalize_line followed by the addition. Lines of exactly p'^2 values only
// (p' the fold order), which is what every checked unordered line with pairs holds.
template <weight_model Model>
void sum_finalized_lines(const line_plan& plan, const arma::mat& row_conn, std::int32_t n,
                         double* sum) {
  const arma::uword p = static_cast<arma::uword>(
      std::llround(std::sqrt(static_cast<double>(plan.line_width))));
  for (std::int32_t i = 0; i < n; ++i) {
    const double* line = detail::column(row_conn, i);
    double* out = sum;
    if (plan.ordered) {
      if (i == 0) {
        for (arma::uword k = 0; k < plan.width; ++k) out[k] = weighed<Model>(line[k], true);
      } else {
        for (arma::uword k = 0; k < plan.width; ++k) out[k] += weighed<Model>(line[k], true);
      }
      continue;
    }
    for (arma::uword j = 0; j < p; ++j) {
      const double* col_j = line + j * p;  // M(., j)
      const double* row_j = line + j;      // M(j, .), stride p
      if (i == 0) {
        for (arma::uword a = 0; a < j; ++a) {
          out[a] = weighed<Model>(col_j[a] + row_j[a * p], false);
        }
      } else {
        for (arma::uword a = 0; a < j; ++a) {
          out[a] += weighed<Model>(col_j[a] + row_j[a * p], false);
        }
      }
      out += j;
      if (plan.diagonal) {
        const double v = weighed<Model>(col_j[j], false);
        *out = i == 0 ? v : *out + v;
        ++out;
      }
    }
  }
}

}  // namespace

arma::mat finalize_row_connections(const arma::mat& row_conn, std::int32_t n_codes, bool ordered,
                                   weight_model model, bool diagonal) {
  const line_plan plan = plan_lines(row_conn, n_codes, ordered, model, diagonal);
  const std::int32_t n = detail::checked_rows(row_conn.n_cols);
  // Every value of every line is written below.
  arma::mat result(plan.width, static_cast<arma::uword>(n), arma::fill::none);
  for (std::int32_t i = 0; i < n; ++i) {
    finalize_line(plan, detail::column(row_conn, i), detail::column(result, i));
  }
  return result;
}

arma::vec aggregate_row_connections(const arma::mat& row_conn, std::int32_t n_codes,
                                    bool ordered, weight_model model, bool diagonal) {
  const line_plan plan = plan_lines(row_conn, n_codes, ordered, model, diagonal);
  const std::int32_t n = detail::checked_rows(row_conn.n_cols);
  if (n == 0) return arma::vec(plan.width, arma::fill::zeros);

  // The sum of the lines of finalize_row_connections, in line order, without holding them all:
  // the first line is finalised straight into the sum, every later one added value by value.
  // Same per-line values, same order of additions, so the result equals the column sums of
  // finalize_row_connections exactly.
  arma::vec total(plan.width, arma::fill::none);
  double* sum = total.memptr();
  const auto order = static_cast<arma::uword>(
      std::llround(std::sqrt(static_cast<double>(plan.line_width))));
  if (plan.ordered || order * order == plan.line_width) {
    switch (plan.model) {
      case weight_model::binary:
        sum_finalized_lines<weight_model::binary>(plan, row_conn, n, sum);
        break;
      case weight_model::product:
        sum_finalized_lines<weight_model::product>(plan, row_conn, n, sum);
        break;
      case weight_model::sqrt:
        sum_finalized_lines<weight_model::sqrt>(plan, row_conn, n, sum);
        break;
      case weight_model::log1p:
        sum_finalized_lines<weight_model::log1p>(plan, row_conn, n, sum);
        break;
    }
    return total;
  }
  // Lines of another length (folded as if padded or cut to p'^2 values): through a scratch row.
  finalize_line(plan, detail::column(row_conn, 0), sum);
  if (n > 1) {
    arma::vec scratch(plan.width, arma::fill::none);
    double* values = scratch.memptr();
    for (std::int32_t i = 1; i < n; ++i) {
      finalize_line(plan, detail::column(row_conn, i), values);
      for (arma::uword k = 0; k < plan.width; ++k) sum[k] += values[k];
    }
  }
  return total;
}

arma::mat weight_rows(const arma::mat& rows, bool ordered, weight_model model) {
  // The weight acts on every value alone, so the copy is weighted in one pass over its memory.
  arma::mat result(rows);
  apply_weight_model(result.memptr(), result.n_elem, model, ordered);
  return result;
}

}  // namespace orvek
