// Decayed unit accumulation: one unit's network, every earlier line weighted by a decay
// function the caller supplies.
//
// The decay callbacks may run arbitrary caller code (in the Python binding: the caller's
// callable), so everything here is exception-neutral: locals only, no catch, and whatever the
// callback throws leaves through this code untouched.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "liborvek/accumulate/accumulate.hpp"
#include "liborvek/detail/checks.hpp"
#include "liborvek/detail/fold.hpp"

namespace orvek {

namespace {

// The bounds and size errors callers see are those of the matrix operations this computation
// is defined by (row access, element selection, scaling each column of the window).
[[noreturn]] void throw_row_out_of_bounds() {
  throw std::out_of_range("Mat::row(): index out of bounds");
}

[[noreturn]] void throw_elem_out_of_bounds() {
  throw std::out_of_range("Mat::elem(): index out of bounds");
}

void require_weight_count(const arma::vec& weights, arma::uword expected) {
  if (weights.n_elem != expected) {
    throw std::logic_error("each_col(): incompatible size; expected " + std::to_string(expected) +
                           "x1, got " + std::to_string(weights.n_elem) + "x1");
  }
}

// accumulate_unit_with_rows asks the callback about a row at or past the end of the context
// before refusing it, handing it the index list 0 .. row. That list is only built while it
// stays of the size a real row of a context could need: at most twice the lines of this context,
// or 65536 entries for a small one. A row further out is refused before anything is built; its
// list alone (2^31 entries are 16 GiB, twice over once copied for the callback) could exhaust
// the memory and have the process killed instead of raising an error.
bool offered_before_refusal(std::int64_t row, std::int64_t lines) {
  return row < lines + std::max<std::int64_t>(lines, 65536);
}

// GCC's loop vectoriser would take the loop over lines below and pair two lines per step,
// gathering their codes with shuffles: half the speed of pairing neighbouring codes of one
// line, which its straight-line vectoriser does once the loop vectoriser keeps out. Other
// compilers pair the codes by themselves.
#if defined(__GNUC__) && !defined(__clang__)
#define ORVEK_VECTORISE_ACROSS_CODES __attribute__((optimize("no-tree-loop-vectorize")))
#else
#define ORVEK_VECTORISE_ACROSS_CODES
#endif

// g[b] = sum over k = 0 .. count-1 of lines_k[b] * w[k], for the B codes at `lines` (line k
// starting p values after line k-1), added in k order starting from 0.0. With B fixed at
// compile time the loop over codes unrolls completely, the B running sums stay in registers
// across all lines, and every product and sum is rounded exactly as written.
template <arma::uword B>
ORVEK_VECTORISE_ACROSS_CODES void weighted_block(const double* lines, arma::uword p,
                                                 const double* w, arma::uword count, double* g) {
  double sum[B] = {};
  for (arma::uword k = 0; k < count; ++k) {
    const double* line = lines + k * p;
    const double wk = w[k];
    for (arma::uword b = 0; b < B; ++b) sum[b] += line[b] * wk;
  }
  for (arma::uword b = 0; b < B; ++b) g[b] = sum[b];
}

#undef ORVEK_VECTORISE_ACROSS_CODES

template <std::size_t... B>
void weighted_block_of(arma::uword width, const double* lines, arma::uword p, const double* w,
                       arma::uword count, double* g, std::index_sequence<B...>) {
  // Calls weighted_block<width> for width in 1 .. sizeof...(B).
  ((width == B + 1 ? weighted_block<B + 1>(lines, p, w, count, g) : void()), ...);
}

// Column sums of lines 0 .. count-1 of a line-by-line matrix (p codes per line), line k scaled
// by w[k]: each code's sum is formed in line order, exactly as a line-by-line loop would, but
// up to 16 codes go through all lines in one pass with their sums held in registers.
void weighted_column_sums(const double* lines, arma::uword p, const double* w,
                          arma::uword count, double* g) {
  constexpr arma::uword widest = 16;
  for (arma::uword c = 0; c < p; c += widest) {
    const arma::uword width = std::min(widest, p - c);
    weighted_block_of(width, lines + c, p, w, count, g + c, std::make_index_sequence<widest>());
  }
}

// Shared per-call state: the accumulator and the two work vectors, allocated once.
class unit_accumulator {
 public:
  explicit unit_accumulator(const arma::mat& codes)
      : codes_(codes),
        p_(codes.n_rows),
        width_(detail::directed_width(codes.n_rows, "number of codes")),
        total_(width_, arma::fill::zeros),
        ground_(p_, arma::fill::none),
        contribution_(width_, arma::fill::none) {}

  // Ground vector of unit row u (lines 0 .. u weighted by `weights`, which has u + 1 entries),
  // its connection with line u as the response, added to the total. Returns the directed
  // contribution of this row (valid until the next call).
  const arma::vec& add(arma::uword u, const arma::vec& weights) {
    double* g = ground_.memptr();
    // Column sums of all u + 1 weighted lines, and only then the weighted response line taken
    // back out: the weight for distance 0 is requested and cancelled, so a non-finite one
    // turns the whole ground vector into NaN rather than being silently ignored.
    const double* w = weights.memptr();
    weighted_column_sums(codes_.memptr(), p_, w, u + 1, g);
    const double* response = detail::column(codes_, u);
    const double wu = w[u];
    for (arma::uword c = 0; c < p_; ++c) g[c] -= response[c] * wu;

    directed_connection(g, response, p_, 1.0, contribution_.memptr());
    double* total = total_.memptr();
    const double* add = contribution_.memptr();
    for (arma::uword k = 0; k < width_; ++k) total[k] += add[k];
    return contribution_;
  }

  arma::uword width() const { return width_; }

  // The summed network: directed p^2 entries, or folded to the undirected code pairs.
  arma::vec result(bool ordered) const {
    if (ordered) return total_;
    arma::vec folded(detail::fold_width(p_, false), arma::fill::none);
    detail::fold_directed_row_into(total_.memptr(), p_, false, folded.memptr());
    return folded;
  }

 private:
  const arma::mat& codes_;
  arma::uword p_;
  arma::uword width_;
  arma::vec total_;
  arma::vec ground_;
  arma::vec contribution_;
};

}  // namespace

arma::vec accumulate_unit(const arma::mat& codes, const std::vector<int>& unit_rows,
                          const distance_decay& decay, bool ordered) {
  const std::int32_t n = detail::checked_rows(codes.n_cols);
  unit_accumulator acc(codes);

  // The distances of unit row u, (u, u-1, ..., 0), are the last u + 1 entries of the
  // distances of the farthest row: written once, then handed out as read-only views.
  int farthest = 0;
  for (const int row : unit_rows) {
    if (row > farthest && row < n) farthest = row;
  }
  const arma::uword span = static_cast<arma::uword>(farthest) + 1;
  arma::vec descending(span, arma::fill::none);
  double* d = descending.memptr();
  for (arma::uword k = 0; k < span; ++k) d[k] = static_cast<double>(span - 1 - k);

  for (const int row : unit_rows) {
    // Line 0 has no earlier lines: it contributes nothing here and the callback is not asked.
    if (row == 0) continue;
    if (row < 0 || row >= n) throw_row_out_of_bounds();
    const arma::uword u = static_cast<arma::uword>(row);

    const arma::vec distances(d + (span - 1 - u), u + 1, false, true);
    const arma::vec weights = decay(distances);
    require_weight_count(weights, u + 1);
    acc.add(u, weights);
  }
  return acc.result(ordered);
}

UnitNetworks accumulate_unit_with_rows(const arma::mat& codes, const std::vector<int>& unit_rows,
                                       const row_decay& decay, bool ordered) {
  const std::int32_t n = detail::checked_rows(codes.n_cols);
  unit_accumulator acc(codes);
  UnitNetworks out;
  out.row_networks.set_size(acc.width(), unit_rows.size());  // every column written below
  for (std::size_t j = 0; j < unit_rows.size(); ++j) {
    const int row = unit_rows[j];
    // A negative row has no index vector 0 .. row to offer the callback, so it fails before
    // the callback is asked, and so does a row far past the end; a row just past the end fails
    // only when its lines are read.
    if (row < 0 || !offered_before_refusal(row, n)) throw_elem_out_of_bounds();
    const arma::uword u = static_cast<arma::uword>(row);

    arma::uvec ground_rows(u + 1, arma::fill::none);
    arma::uword* k_out = ground_rows.memptr();
    for (arma::uword k = 0; k <= u; ++k) k_out[k] = k;

    const arma::vec weights = decay(row, ground_rows);
    if (row >= n) throw_elem_out_of_bounds();
    require_weight_count(weights, u + 1);
    const arma::vec& contribution = acc.add(u, weights);
    std::copy(contribution.begin(), contribution.end(), detail::column(out.row_networks, j));
  }
  out.networks = acc.result(ordered);
  return out;
}

}  // namespace orvek
