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
      for (arma::uword k = 0; k < n; ++k) {
        if (values[k] > 0.0) values[k] = 1.0;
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

arma::vec fold_directed_row(const double* row, arma::uword n, bool diagonal) {
  const std::int64_t p = std::llround(std::sqrt(static_cast<double>(n)));
  // Read as a column-major p x p matrix; a row shorter than p^2 reads as zero-padded.
  const auto at = [&](std::int64_t a, std::int64_t b) -> double {
    const std::int64_t k = a + b * p;
    return static_cast<arma::uword>(k) < n ? row[k] : 0.0;
  };
  if (!diagonal) {
    arma::vec out(static_cast<arma::uword>(p < 2 ? 0 : detail::choose_two(p)), arma::fill::none);
    double* o = out.memptr();
    for (std::int64_t j = 1; j < p; ++j) {
      for (std::int64_t i = 0; i < j; ++i) *o++ = at(i, j) + at(j, i);
    }
    return out;
  }
  arma::vec out(static_cast<arma::uword>(p * (p + 1) / 2), arma::fill::none);
  double* o = out.memptr();
  for (std::int64_t j = 0; j < p; ++j) {
    for (std::int64_t i = 0; i < j; ++i) *o++ = at(i, j) + at(j, i);
    *o++ = at(j, j);
  }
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
