// Stanza windows: one connection row per line from a moving window of neighbouring lines.
//
// A window of up to `direct_lines` lines (the usual ones, the defaults among them) is summed
// line by line straight from the codes. A longer window is the difference of two prefix sums
// (sums of lines 0 .. k-1), so it costs the same whatever its length and an unbounded window
// on a long matrix stays linear. Because the first and last window lines never move backwards
// as the focal line advances, the prefix sums are not stored: four cursors (at the first window
// line, at the focal line, just past it and just past the last window line) each carry their
// own running prefix sum forward, and only the ones a long window needs are moved. The work
// space is a few vectors of p values, allocated once. StanzaRows holds that state from one
// line to the next and writes a line's row on request, in pieces of whole columns if asked:
// accumulate_stanza writes every line's row into its result, and a caller that only sums the
// rows (the package's networks) never holds more than a piece of one.
//
// Accuracy: a window sum taken as the difference of two long prefix sums would lose the digits
// that the prefix sums carry beyond their own precision (a large value early in the matrix
// would blur every later window). The prefix sums are therefore kept compensated, as a double
// plus a double collecting the exact rounding error of every addition (about 106 bits in all).
// For whole-number data the prefix sums are exact, so every window sum is exactly the sum of
// its lines, identical to adding them one by one, as long as the window sum itself is a
// double-exact integer (below 2^53) and the accumulated rounding errors stay below 2^53.
// Fractional data agree with line-by-line sums up to rounding, except that a difference of
// prefix sums cannot resolve values far below the rounding error that the prefix sums have
// gathered before the window (a line of 1e-121 after lines of order 1 and 1e-85 reads as 0):
// that is why short windows are summed line by line, exactly as the lines add up, and the
// prefix sums only serve windows whose line-by-line cost would grow with their length.
// Infinite and NaN entries are not added into the running sums (an infinity would poison
// every later window); they are counted instead, and a window holding any of them gets
// exactly the sum a line-by-line addition would give: NaN for a NaN or for infinities of both
// signs, otherwise the infinity.
//
// Speed: the line sums, the running sums of a line, the window differences and the pair
// products are plain loops over the codes that the compiler vectorises; the binary step is a
// select, not a branch, and is applied to each output row while it is still in cache.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "liborvek/accumulate/accumulate.hpp"
#include "liborvek/detail/arithmetic.hpp"
#include "liborvek/detail/checks.hpp"

namespace orvek {

namespace {

constexpr std::int32_t unbounded = std::numeric_limits<std::int32_t>::max();

// Windows of at most this many lines are summed line by line rather than from prefix sums.
constexpr std::int64_t direct_lines = 16;

// True when no entry of x[0..p) is infinite or NaN: their exponent bits are all ones, and
// adding one to the exponent field then carries into the sign bit. Branch-free, so it
// vectorises.
inline bool all_finite(const double* x, arma::uword p) {
  constexpr std::uint64_t exponent = 0x7FF0000000000000ULL;
  constexpr std::uint64_t exponent_one = 0x0010000000000000ULL;
  std::uint64_t seen = 0;
  for (arma::uword c = 0; c < p; ++c) {
    std::uint64_t bits;
    std::memcpy(&bits, x + c, sizeof bits);
    seen |= (bits & exponent) + exponent_one;
  }
  return (seen >> 63) == 0;
}

// Running prefix sum of lines 0 .. k-1 of a line-by-line code matrix, split into its finite
// part (compensated) and the counts of its non-finite entries, per code.
class prefix_cursor {
 public:
  explicit prefix_cursor(const arma::mat& codes)
      : codes_(codes),
        p_(codes.n_rows),
        sum_(p_, 0.0),
        error_(p_, 0.0),
        nan_(p_, 0),
        pos_inf_(p_, 0),
        neg_inf_(p_, 0) {}

  // Moves the cursor forward to k (never backwards), adding lines position() .. k-1.
  void advance_to(std::int64_t k) {
    double* sum = sum_.data();
    double* error = error_.data();
    for (; k_ < k; ++k_) {
      const double* line = detail::column(codes_, static_cast<arma::uword>(k_));
      if (all_finite(line, p_)) {
        for (arma::uword c = 0; c < p_; ++c) add(sum[c], error[c], line[c]);
        continue;
      }
      for (arma::uword c = 0; c < p_; ++c) {
        const double x = line[c];
        if (std::isfinite(x)) {
          add(sum[c], error[c], x);
          continue;
        }
        ++non_finite_;
        if (std::isnan(x)) {
          ++nan_[c];
        } else if (x > 0) {
          ++pos_inf_[c];
        } else {
          ++neg_inf_[c];
        }
      }
    }
  }

  // Moves forward to k like advance_to, taking over the sums of `ahead` when it stands exactly
  // at k: copying them is cheaper than adding the lines in between again.
  void advance_to(std::int64_t k, const prefix_cursor& ahead) {
    if (ahead.k_ == k && k_ < k) {
      catch_up_with(ahead);
    } else {
      advance_to(k);
    }
  }

  // Sum of the lines from `from`'s position up to this cursor's position, written to out[0..p).
  void window_sum_since(const prefix_cursor& from, double* out) const {
    const double* sum = sum_.data();
    const double* error = error_.data();
    const double* from_sum = from.sum_.data();
    const double* from_error = from.error_.data();
    for (arma::uword c = 0; c < p_; ++c) {
      out[c] = (sum[c] - from_sum[c]) + (error[c] - from_error[c]);
    }
    // The counts only grow, so equal totals mean no non-finite entry in the window at all.
    if (non_finite_ == from.non_finite_) return;
    for (arma::uword c = 0; c < p_; ++c) {
      const std::int64_t nans = nan_[c] - from.nan_[c];
      const std::int64_t pos = pos_inf_[c] - from.pos_inf_[c];
      const std::int64_t neg = neg_inf_[c] - from.neg_inf_[c];
      if (nans > 0 || (pos > 0 && neg > 0)) {
        out[c] = std::numeric_limits<double>::quiet_NaN();
      } else if (pos > 0) {
        out[c] = std::numeric_limits<double>::infinity();
      } else if (neg > 0) {
        out[c] = -std::numeric_limits<double>::infinity();
      }
    }
  }

 private:
  // Knuth's two-sum: the rounding error of sum + x, exactly, into the compensation.
  static void add(double& sum, double& error, double x) {
    const double total = sum + x;
    const double x_part = total - sum;
    error += (sum - (total - x_part)) + (x - x_part);
    sum = total;
  }

  void catch_up_with(const prefix_cursor& other) {
    // Element loops rather than std::copy: a few dozen values, not worth a library call.
    for (arma::uword c = 0; c < p_; ++c) sum_[c] = other.sum_[c];
    for (arma::uword c = 0; c < p_; ++c) error_[c] = other.error_[c];
    // A cursor behind `other` with the same total of non-finite entries has the same counts.
    if (non_finite_ != other.non_finite_) {
      nan_ = other.nan_;
      pos_inf_ = other.pos_inf_;
      neg_inf_ = other.neg_inf_;
      non_finite_ = other.non_finite_;
    }
    k_ = other.k_;
  }

  const arma::mat& codes_;
  arma::uword p_;
  std::int64_t k_ = 0;
  std::int64_t non_finite_ = 0;   // non-finite entries added, over all codes
  std::vector<double> sum_;       // running sum of the finite entries
  std::vector<double> error_;     // accumulated rounding error of sum_
  std::vector<std::int64_t> nan_;
  std::vector<std::int64_t> pos_inf_;
  std::vector<std::int64_t> neg_inf_;
};

// Adds lines [from, to) one by one to out[0..p).
void add_lines(const arma::mat& codes, std::int64_t from, std::int64_t to, double* out) {
  const arma::uword p = codes.n_rows;
  for (std::int64_t k = from; k < to; ++k) {
    const double* line = detail::column(codes, static_cast<arma::uword>(k));
    for (arma::uword c = 0; c < p; ++c) out[c] += line[c];
  }
}

// Sum of lines [from, to) added one by one, starting from zero, into out[0..p).
void sum_lines(const arma::mat& codes, std::int64_t from, std::int64_t to, double* out) {
  const arma::uword p = codes.n_rows;
  std::fill(out, out + p, 0.0);
  add_lines(codes, from, to, out);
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

// Columns [first, end) of the unordered row of a focal line, column b holding the pairs (a, b),
// a < b: pair (a, b) gets s[a] s[b] - e[a] e[b] - l[a] l[b], then the binary step if asked
// for, written from out on. A missing earlier or later part is a zero vector, and subtracting
// its zero products would change nothing, so those rows skip the products (and do not read the
// vector).
template <bool Earlier, bool Later, bool Binary>
void pair_row(const double* __restrict s, const double* __restrict e,
              const double* __restrict l, std::int64_t first, std::int64_t end,
              double* __restrict out) {
  double* __restrict pair = out;
  for (std::int64_t b = first; b < end; ++b) {
    const double sb = s[b];
    const double eb = Earlier ? e[b] : 0.0;
    const double lb = Later ? l[b] : 0.0;
    for (std::int64_t a = 0; a < b; ++a) {
      double r = s[a] * sb;
      if (Earlier) r -= e[a] * eb;
      if (Later) r -= l[a] * lb;
      pair[a] = Binary ? detail::binary_clamp(r) : r;
    }
    pair += b;
  }
}

template <bool Binary>
void pair_row(bool earlier, bool later, const double* s, const double* e, const double* l,
              std::int64_t first, std::int64_t end, double* out) {
  if (earlier && later) {
    pair_row<true, true, Binary>(s, e, l, first, end, out);
  } else if (earlier) {
    pair_row<true, false, Binary>(s, e, l, first, end, out);
  } else if (later) {
    pair_row<false, true, Binary>(s, e, l, first, end, out);
  } else {
    pair_row<false, false, Binary>(s, e, l, first, end, out);
  }
}

// The state carried from line to line: four running prefix sums, for the windows too long to
// be summed line by line (at the first window line, at the focal line, just past it and just
// past the last window line), and the current line's window sums. Its two steps are inline
// functions of this file, not members of StanzaRows: StanzaRows' members are visible outside
// the library's object files and so, in a position-independent build, may be replaced at link
// time, which keeps the compiler from inlining them anywhere. accumulate_stanza runs the steps
// straight on a window of its own, as one loop over the lines that keeps the mode and the
// window's vectors in registers; calling StanzaRows' members twice per line made its unordered
// rows a fifth slower. StanzaRows wraps the same steps for callers that take a line at a time.
struct stanza_window {
  stanza_window(const arma::mat& codes, std::int32_t n, std::int32_t window_back,
                std::int32_t window_forward, bool binary, bool ordered)
      : codes(codes), n(n), p(codes.n_rows), back(window_back), forward(window_forward),
        binary(binary), ordered(ordered), at_start(codes), at_focal(codes), past_focal(codes),
        past_end(codes), earlier(codes.n_rows, arma::fill::zeros),
        whole(codes.n_rows, arma::fill::zeros), later(codes.n_rows, arma::fill::zeros) {}

  const arma::mat& codes;
  std::int32_t n;
  arma::uword p;
  std::int32_t back;
  std::int32_t forward;
  bool binary;
  bool ordered;
  prefix_cursor at_start;
  prefix_cursor at_focal;
  prefix_cursor past_focal;
  prefix_cursor past_end;
  arma::vec earlier;  // e: window lines before the focal line
  arma::vec whole;    // e + f + l: the whole window (unordered)
  arma::vec later;    // l: window lines after the focal line (unordered)
  std::int64_t line = -1;
  bool has_earlier = false;
  bool has_later = false;
};

// The sums of line i's window (lines are visited in increasing order).
[[gnu::always_inline]] inline void go_to_line(stanza_window& at, std::int64_t i) {
  const arma::mat& codes = at.codes;
  const arma::uword pu = at.p;
  double* e = at.earlier.memptr();
  double* s = at.whole.memptr();
  double* l = at.later.memptr();
  at.line = i;

  const std::int64_t start = window_start(i, at.back);
  at.has_earlier = start < i;

  // e, the lines start .. i-1. The focal cursor takes over where the one past the focal line
  // stood for an earlier focal line, when that one was moved.
  const bool earlier_direct = i - start <= direct_lines;
  if (!at.has_earlier) {
    std::fill(e, e + pu, 0.0);
  } else if (earlier_direct) {
    sum_lines(codes, start, i, e);
  } else {
    at.at_start.advance_to(start);
    at.at_focal.advance_to(i, at.past_focal);
    at.at_focal.window_sum_since(at.at_start, e);
  }
  // Ordered: earlier window lines are the ground, the focal line is the response.
  if (at.ordered) return;

  // s, the lines start .. end. Summed line by line it goes on from e, whose additions are its
  // first ones; a long one ending at the focal line needs no cursor past the end.
  const std::int64_t end = window_end(i, at.n, at.forward);
  at.has_later = end > i;
  if (end + 1 - start <= direct_lines) {
    if (at.has_earlier) {
      std::copy(e, e + pu, s);
      add_lines(codes, i, end + 1, s);
    } else {
      sum_lines(codes, start, end + 1, s);
    }
  } else {
    at.at_start.advance_to(start);
    if (at.has_later) {
      at.past_end.advance_to(end + 1);
      at.past_end.window_sum_since(at.at_start, s);
    } else {
      at.past_focal.advance_to(end + 1);
      at.past_focal.window_sum_since(at.at_start, s);
    }
  }

  // l, the lines i+1 .. end.
  if (!at.has_later) {
    // not read
  } else if (end - i <= direct_lines) {
    sum_lines(codes, i + 1, end + 1, l);
  } else {
    at.past_focal.advance_to(i + 1);
    at.past_end.advance_to(end + 1);
    at.past_end.window_sum_since(at.past_focal, l);
  }
}

// Columns first .. end-1 of the current line's row, written from out on.
[[gnu::always_inline]] inline void write_columns(const stanza_window& at, arma::uword first,
                                                 arma::uword end, double* out) {
  if (at.ordered) {
    const double* response = detail::column(at.codes, static_cast<arma::uword>(at.line));
    directed_connection_columns(at.earlier.memptr(), response, at.p, 1.0, first, end, at.binary,
                                out);
    return;
  }
  // r = pairs(e + f + l) - pairs(e) - pairs(l): every pair that involves the focal line, and the
  // pairs joining an earlier with a later line.
  const auto b_first = static_cast<std::int64_t>(first);
  const auto b_end = static_cast<std::int64_t>(end);
  if (at.binary) {
    pair_row<true>(at.has_earlier, at.has_later, at.whole.memptr(), at.earlier.memptr(),
                   at.later.memptr(), b_first, b_end, out);
  } else {
    pair_row<false>(at.has_earlier, at.has_later, at.whole.memptr(), at.earlier.memptr(),
                    at.later.memptr(), b_first, b_end, out);
  }
}

// The checks of StanzaRows' constructor, in its order: window_back, then the 32-bit limits of
// the number of lines and of the row width. Returns the number of lines; `width` gets the row
// width.
std::int32_t checked_stanza(const arma::mat& codes, std::int32_t window_back, bool ordered,
                            arma::uword& width) {
  StanzaRows::check_window(window_back);
  const std::int32_t n = detail::checked_rows(codes.n_cols);
  width = StanzaRows::width_for(codes.n_rows, ordered);
  return n;
}

}  // namespace

struct StanzaRows::Lines : stanza_window {
  using stanza_window::stanza_window;
};

void StanzaRows::check_window(std::int32_t window_back) {
  if (window_back < 0) {
    throw std::invalid_argument("window_back must be 0 or more (2147483647 for an unbounded "
                                "window), got " + std::to_string(window_back));
  }
}

arma::uword StanzaRows::width_for(arma::uword codes, bool ordered) {
  const std::int64_t p = static_cast<std::int64_t>(codes);
  detail::require_int32(p, "number of codes");
  if (ordered) {
    detail::directed_width(codes, "number of codes");
  } else {
    // No directed row is held: the limit is that of the pair products instead.
    detail::require_int32(p * (p - 1), "codes * (codes - 1)");
  }
  return static_cast<arma::uword>(ordered ? p * p : detail::choose_two(p));
}

StanzaRows::StanzaRows(const arma::mat& codes, std::int32_t window_back,
                       std::int32_t window_forward, bool binary, bool ordered) {
  const std::int32_t n = checked_stanza(codes, window_back, ordered, width_);
  p_ = codes.n_rows;
  lines_ = std::make_unique<Lines>(codes, n, window_back, window_forward, binary, ordered);
}

StanzaRows::~StanzaRows() = default;

arma::uword StanzaRows::column_start(arma::uword column) const {
  // column 0: 0 times the wrapped -1
  return lines_->ordered ? column * p_ : column * (column - 1) / 2;
}

void StanzaRows::go_to(std::int64_t i) { go_to_line(*lines_, i); }

void StanzaRows::write(arma::uword first, arma::uword end, double* out) const {
  write_columns(*lines_, first, end, out);
}

arma::mat accumulate_stanza(const arma::mat& codes, std::int32_t window_back,
                            std::int32_t window_forward, bool binary, bool ordered) {
  arma::uword width = 0;
  const std::int32_t n = checked_stanza(codes, window_back, ordered, width);
  // Every column is written in full below.
  arma::mat result(width, static_cast<arma::uword>(n), arma::fill::none);
  detail::prefer_huge_pages(result);
  stanza_window rows(codes, n, window_back, window_forward, binary, ordered);
  const arma::uword columns = rows.p;
  for (std::int32_t i = 0; i < n; ++i) {
    go_to_line(rows, i);
    write_columns(rows, 0, columns, detail::column(result, static_cast<arma::uword>(i)));
  }
  return result;
}

}  // namespace orvek
