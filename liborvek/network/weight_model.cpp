// Weight models, the weighted sums of lines and folds, and the width of a network row.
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
  if (acting_model(model, ordered) == weight_model::product) return;  // nothing changes
  with_weighted_sum_step(model, ordered, true, [&](auto step) {
    for (arma::uword k = 0; k < n; ++k) step(values[k], values[k]);
  });
}

void add_weighted_line(const double* values, arma::uword n, weight_model model, bool ordered,
                       bool first, double* sum) {
  with_weighted_sum_step(model, ordered, first, [&](auto step) {
    for (arma::uword k = 0; k < n; ++k) step(sum[k], values[k]);
  });
}

void add_weighted_fold(const double* row, arma::uword p, bool diagonal, weight_model model,
                       bool first, double* sum) {
  // The fold exists only unordered, so the model weighs as it does undirected values.
  with_weighted_sum_step(model, false, first, [&](auto step) {
    detail::fold_directed_row_with(row, p, diagonal, sum, step);
  });
}

arma::uword network_width(std::int64_t n_codes, bool ordered, bool diagonal, const char* name) {
  if (n_codes < 0) throw std::invalid_argument(std::string(name) + " must not be negative");
  // Every network row is read from or folded out of a directed row of p^2 values.
  const arma::uword directed = detail::directed_width(static_cast<std::uint64_t>(n_codes), name);
  return ordered ? directed : detail::fold_width(static_cast<arma::uword>(n_codes), diagonal);
}

}  // namespace orvek
