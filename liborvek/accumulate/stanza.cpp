// Stanza windows: one connection row per line from a moving window of neighbouring lines.
//
// Every window sum is the difference of two prefix sums (sums of lines 0 .. k-1), so a window
// costs the same whatever its length and an unbounded window on a long matrix stays linear.
// Because the first and last window lines never move backwards as the focal line advances,
// the prefix sums are not stored: four cursors (at the first window line, at the focal line,
// just past it and just past the last window line) each carry their own running prefix sum
// forward. The work space is a few vectors of p values, allocated once.
//
// Accuracy: a window sum taken as the difference of two long prefix sums would lose the digits
// that the prefix sums carry beyond their own precision (a large value early in the matrix
// would blur every later window). The prefix sums are therefore kept compensated, as a long
// double (64-bit significand) plus a long double holding the rounding error of every addition.
// For whole-number data the prefix sums are exact, so every window sum is exactly the sum
// of its lines, identical to adding them one by one, as long as the running sums of absolute
// values stay below 2^64 and the window sum itself is a double-exact integer (below 2^53).
// Fractional data agree with line-by-line sums up to rounding, except that a difference of
// prefix sums cannot resolve values more than about 2^64 below the rounding error that the
// prefix sums have gathered before the window (a line of 1e-121 after lines of order 1 and
// 1e-85 reads as 0). Short windows, the usual ones and the defaults among them, are therefore
// summed line by line straight from the codes: their sums are exactly those of the lines, and
// the prefix sums only serve windows longer than `direct_lines`, whose line-by-line cost would
// grow with the window.
// Infinite and NaN entries are not added into the running sums (an infinity would
// poison every later window); they are counted instead, and a window holding any of them gets
// exactly the sum a line-by-line addition would give: NaN for a NaN or for infinities of both
// signs, otherwise the infinity.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "liborvek/accumulate/accumulate.hpp"
#include "liborvek/detail/checks.hpp"

namespace orvek {

namespace {

constexpr std::int32_t unbounded = std::numeric_limits<std::int32_t>::max();

// Windows of at most this many lines are summed line by line rather than from prefix sums.
constexpr std::int64_t direct_lines = 16;

// Running prefix sum of lines 0 .. k-1 of a line-by-line code matrix, split into its finite
// part (compensated) and the counts of its non-finite entries, per code.
class prefix_cursor {
 public:
  explicit prefix_cursor(const arma::mat& codes)
      : codes_(codes),
        p_(codes.n_rows),
        finite_(p_, 0.0L),
        error_(p_, 0.0L),
        nan_(p_, 0),
        pos_inf_(p_, 0),
        neg_inf_(p_, 0) {}

  // Moves the cursor forward to k (never backwards), adding lines position() .. k-1.
  void advance_to(std::int64_t k) {
    for (; k_ < k; ++k_) {
      const double* line = detail::column(codes_, static_cast<arma::uword>(k_));
      for (arma::uword c = 0; c < p_; ++c) {
        const double x = line[c];
        if (std::isfinite(x)) {
          // Knuth's two-sum: the rounding error of hi + x, exactly, into the compensation.
          const long double hi = finite_[c];
          const long double sum = hi + x;
          const long double x_part = sum - hi;
          error_[c] += (hi - (sum - x_part)) + (x - x_part);
          finite_[c] = sum;
        } else if (std::isnan(x)) {
          ++nan_[c];
        } else if (x > 0) {
          ++pos_inf_[c];
        } else {
          ++neg_inf_[c];
        }
      }
    }
  }

  // Sum of the lines from `from`'s position up to this cursor's position, written to out[0..p).
  void window_sum_since(const prefix_cursor& from, double* out) const {
    for (arma::uword c = 0; c < p_; ++c) {
      const std::int64_t nans = nan_[c] - from.nan_[c];
      const std::int64_t pos = pos_inf_[c] - from.pos_inf_[c];
      const std::int64_t neg = neg_inf_[c] - from.neg_inf_[c];
      if (nans == 0 && pos == 0 && neg == 0) {
        out[c] = static_cast<double>((finite_[c] - from.finite_[c]) +
                                     (error_[c] - from.error_[c]));
      } else if (nans > 0 || (pos > 0 && neg > 0)) {
        out[c] = std::numeric_limits<double>::quiet_NaN();
      } else {
        out[c] = pos > 0 ? std::numeric_limits<double>::infinity()
                         : -std::numeric_limits<double>::infinity();
      }
    }
  }

 private:
  const arma::mat& codes_;
  arma::uword p_;
  std::int64_t k_ = 0;
  std::vector<long double> finite_;  // running sum of the finite entries
  std::vector<long double> error_;   // accumulated rounding error of finite_
  std::vector<std::int64_t> nan_;
  std::vector<std::int64_t> pos_inf_;
  std::vector<std::int64_t> neg_inf_;
};

// Sum of lines [from, to) into out[0..p): line by line when the range is short, otherwise as the
// difference of the two cursors, moved forward to `from` and `to`.
void window_sum(const arma::mat& codes, std::int64_t from, std::int64_t to, prefix_cursor& at_from,
                prefix_cursor& at_to, double* out) {
  const arma::uword p = codes.n_rows;
  if (to - from <= direct_lines) {
    std::fill(out, out + p, 0.0);
    for (std::int64_t k = from; k < to; ++k) {
      const double* line = detail::column(codes, static_cast<arma::uword>(k));
      for (arma::uword c = 0; c < p; ++c) out[c] += line[c];
    }
    return;
  }
  at_from.advance_to(from);
  at_to.advance_to(to);
  at_to.window_sum_since(at_from, out);
}

std::int64_t window_start(std::int64_t i, std::int32_t window_back) {
  if (window_back == 0) return i;
  if (window_back == unbounded) return 0;
  return std::max<std::int64_t>(i - window_back + 1, 0);
}

std::int64_t window_end(std::int64_t i, std::int64_t n, std::int32_t window_forward) {
  if (window_forward <= 0) return i;
  if (window_forward == unbounded) return n - 1;
  return std::min<std::int64_t>(i + window_forward, n - 1);  // 64-bit: cannot overflow
}

void binarize(double* values, arma::uword count) {
  for (arma::uword k = 0; k < count; ++k) {
    if (values[k] > 0.0) values[k] = 1.0;
  }
}

}  // namespace

arma::mat accumulate_stanza(const arma::mat& codes, std::int32_t window_back,
                            std::int32_t window_forward, bool binary, bool ordered) {
  if (window_back < 0) {
    throw std::invalid_argument("window_back must be 0 or more (2147483647 for an unbounded "
                                "window), got " + std::to_string(window_back));
  }
  const std::int32_t n = detail::checked_rows(codes.n_cols);
  const std::int64_t p = static_cast<std::int64_t>(codes.n_rows);
  detail::require_int32(p, "number of codes");
  if (ordered) {
    detail::require_int32(p * p, "number of directed code pairs (codes^2)");
  } else {
    detail::require_int32(p * (p - 1), "codes * (codes - 1)");
  }
  const arma::uword pu = codes.n_rows;
  const arma::uword width =
      static_cast<arma::uword>(ordered ? p * p : detail::choose_two(p));

  // Every column is written in full below.
  arma::mat result(width, static_cast<arma::uword>(n), arma::fill::none);

  prefix_cursor at_start(codes);
  prefix_cursor at_focal(codes);
  prefix_cursor past_focal(codes);
  prefix_cursor past_end(codes);
  arma::vec earlier(pu, arma::fill::zeros);  // e: window lines before the focal line
  arma::vec whole(pu, arma::fill::zeros);    // e + f + l: the whole window
  arma::vec later(pu, arma::fill::zeros);    // l: window lines after the focal line
  double* e = earlier.memptr();
  double* s = whole.memptr();
  double* l = later.memptr();

  for (std::int32_t i = 0; i < n; ++i) {
    // The cursors only ever move forward: start, i, i + 1 and end + 1 never decrease.
    const std::int64_t start = window_start(i, window_back);
    window_sum(codes, start, i, at_start, at_focal, e);
    double* out = detail::column(result, static_cast<arma::uword>(i));

    if (ordered) {
      // Earlier window lines are the ground, the focal line is the response.
      directed_connection(e, detail::column(codes, static_cast<arma::uword>(i)), pu, 1.0, out);
    } else {
      const std::int64_t end = window_end(i, n, window_forward);
      window_sum(codes, start, end + 1, at_start, past_end, s);
      window_sum(codes, std::int64_t{i} + 1, end + 1, past_focal, past_end, l);
      const bool has_earlier = start < i;
      const bool has_later = end > i;
      // r = pairs(e + f + l) - pairs(e) - pairs(l): every pair that involves the focal line,
      // and the pairs joining an earlier with a later line.
      for (std::int64_t b = 1; b < p; ++b) {
        double* pair = out + b * (b - 1) / 2;
        for (std::int64_t a = 0; a < b; ++a) {
          double r = s[a] * s[b];
          if (has_earlier) r -= e[a] * e[b];
          if (has_later) r -= l[a] * l[b];
          pair[a] = r;
        }
      }
    }
    if (binary) binarize(out, width);
  }
  return result;
}

}  // namespace orvek
