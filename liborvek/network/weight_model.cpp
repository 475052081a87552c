// Weight models and the fold from directed rows to undirected code pairs.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

#include "liborvek/detail/checks.hpp"
#include "liborvek/network/network.hpp"

namespace orvek {

weight_model parse_weight_model(const std::string& name) {
  // Byte-wise lower-casing of A-Z only (what tolower does in the C locale): UTF-8 text is left
  // alone, and nothing is trimmed, so " binary" stays unknown.
  std::string lower = name;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "binary") return weight_model::binary;
  if (lower == "product") return weight_model::product;
  if (lower == "sqrt") return weight_model::sqrt;
  if (lower == "log1p" || lower == "log") return weight_model::log1p;
  throw std::invalid_argument("Unknown weight model '" + name +
                              "'; expected one of 'binary', 'product', 'sqrt', 'log1p'.");
}

weight_model resolve_weight_model(const std::variant<bool, std::string>& weight) {
  if (const bool* flag = std::get_if<bool>(&weight)) {
    return *flag ? weight_model::binary : weight_model::product;
  }
  return parse_weight_model(std::get<std::string>(weight));
}

void apply_weight_model(double* values, arma::uword n, weight_model model, bool ordered) {
  switch (model) {
    case weight_model::binary:
      if (ordered) return;  // directed counts stay raw
      // Always storing (a select, not a branch) lets the loop vectorise; NaN > 0 is false, so
      // NaN, zeros and negatives keep their value.
      for (arma::uword k = 0; k < n; ++k) {
        const double v = values[k];
        values[k] = v > 0.0 ? 1.0 : v;
      }
      return;
    case weight_model::product:
      return;
    case weight_model::sqrt:
      for (arma::uword k = 0; k < n; ++k) values[k] = std::sqrt(values[k]);
      return;
    case weight_model::log1p:
      for (arma::uword k = 0; k < n; ++k) values[k] = std::log1p(values[k]);
      return;
  }
}

namespace {

// The order p of the p x p matrix a directed row of n values stands for: the nearest integer
// to sqrt(n) (never halfway for an integer n, so the rounding direction does not matter).
std::int64_t fold_order(arma::uword n) {
  return std::llround(std::sqrt(static_cast<double>(n)));
}

}  // namespace

arma::uword fold_length(arma::uword n, bool diagonal) {
  const std::int64_t p = fold_order(n);
  // No pair exists for p < 2, so a fold without the diagonal is then simply empty.
  return static_cast<arma::uword>(diagonal ? p * (p + 1) / 2 : detail::choose_two(p));
}

void fold_directed_row_into(const double* row, arma::uword n, bool diagonal, double* out) {
  const std::int64_t p = fold_order(n);
  if (static_cast<arma::uword>(p * p) <= n) {
    // The usual case, n == p^2 (a longer row loses its tail): read the row as the column-major
    // p x p matrix M in place. Pair (i, j), i < j, is M(i, j) + M(j, i); self-pair M(j, j).
    for (std::int64_t j = 0; j < p; ++j) {
      const double* col_j = row + j * p;  // M(., j)
      const double* row_j = row + j;      // M(j, .), stride p
      for (std::int64_t i = 0; i < j; ++i) *out++ = col_j[i] + row_j[i * p];
      if (diagonal) *out++ = col_j[j];
    }
    return;
  }
  // A row shorter than p^2 reads as if padded with zeros to p^2 values.
  const auto at = [&](std::int64_t a, std::int64_t b) -> double {
    const std::int64_t k = a + b * p;
    return static_cast<arma::uword>(k) < n ? row[k] : 0.0;
  };
  for (std::int64_t j = 0; j < p; ++j) {
    for (std::int64_t i = 0; i < j; ++i) *out++ = at(i, j) + at(j, i);
    if (diagonal) *out++ = at(j, j);
  }
}

arma::vec fold_directed_row(const double* row, arma::uword n, bool diagonal) {
  arma::vec out(fold_length(n, diagonal), arma::fill::none);
  fold_directed_row_into(row, n, diagonal, out.memptr());
  return out;
}

std::int64_t network_width(std::int32_t n_codes, bool ordered, bool diagonal) {
  if (n_codes < 0) throw std::invalid_argument("n_codes must not be negative");
  const std::int64_t p = n_codes;
  const std::int64_t width = ordered ? p * p : (diagonal ? p * (p + 1) / 2 : detail::choose_two(p));
  // The width is a 32-bit count (and p^2 must be one too, for the directed rows it reads).
  if (p * p > detail::int32_max) {
    throw std::length_error("n_codes " + std::to_string(p) +
                            " is too large: n_codes^2 exceeds the 32-bit limit of 2147483647");
  }
  return width;
}

}  // namespace orvek
