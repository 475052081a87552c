// The tensor model (weights and time windows looked up per combination of context factors)
// and the tensor accumulation of one unit's hits and misses.
//
// For every response row r of the unit, every earlier line i whose time plus the pair window
// exceeds the time of r is weighted into a ground vector; the directed (or undirected)
// connection matrix of that ground vector and line r is one result column, and the miss matrix
// (ground code present, response code absent) is written beside it.
//
// Tensor layout: column-major (first axis fastest) with one axis per factor column of the
// lookup, in column order, and a last "quantity" axis whose position 0 holds weights and
// position 1 windows. Receiver axes take their level from the response line, every other axis
// from the ground line. `dims` == (2) is the factor-free default model: (weight, window).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "liborvek/accumulate/accumulate.hpp"
#include "liborvek/detail/checks.hpp"

namespace orvek {

namespace {

constexpr const char* index_out_of_range = "Tensor index out of range for its dimension.";
constexpr const char* index_overflow = "Tensor linear index exceeds the 32-bit limit of 2147483647.";

// Only a tensor longer than 2^31 can hold a linear index that does not fit in 32 bits. The
// lookups raise the overflow error on this, and the window bound is not taken from such a
// tensor, so both ask this one question.
bool indices_may_overflow(const arma::vec& tensor) {
  return tensor.n_elem > static_cast<arma::uword>(detail::int32_max) + 1;
}

struct TensorShape {
  bool default_mode;
  std::int64_t factors;  // F, the number of factor columns of the lookup
  arma::uword lines;     // n, the number of lines of the code matrix
};

// The input checks, in the order callers rely on when several inputs are wrong. Nothing is
// allocated here, and nothing is allocated by the caller before they pass.
TensorShape validate_tensor_inputs(const arma::vec& tensor, const std::vector<int>& dims,
                                   const std::vector<int>& dims_receiver,
                                   const arma::Mat<std::int32_t>& context_lookup,
                                   const std::vector<int>& unit_rows, const arma::mat& codes,
                                   const arma::vec& times) {
  const arma::uword n = codes.n_cols;
  const std::int64_t factors = static_cast<std::int64_t>(context_lookup.n_rows);

  // Every dimension is checked before the length: a zero dimension is the more useful report.
  // The product saturates just above the tensor length, so an absurd shape can neither wrap
  // nor accidentally equal the length.
  constexpr arma::uword largest = std::numeric_limits<std::int64_t>::max() - 1;
  const std::int64_t cap = static_cast<std::int64_t>(std::min(tensor.n_elem, largest)) + 1;
  std::int64_t product = 1;
  for (const int d : dims) {
    if (d <= 0) throw std::invalid_argument("tensor dims must be positive");
    product = product > cap / d ? cap : std::min<std::int64_t>(product * d, cap);
  }
  if (product != static_cast<std::int64_t>(tensor.n_elem)) {
    throw std::invalid_argument("tensor length does not match the product of dims");
  }

  const bool default_mode = dims.size() == 1 && dims[0] == 2;
  if (!default_mode && static_cast<std::int64_t>(dims.size()) != factors + 1) {
    throw std::invalid_argument("dims must have one entry per context column plus one");
  }

  // Without factors the lookup is never read, so its row count does not matter.
  if (times.n_elem < n || (factors > 0 && context_lookup.n_cols < n)) {
    throw std::invalid_argument("times and context_lookup must cover every code row");
  }

  for (const int r : unit_rows) {
    if (r < 0 || static_cast<arma::uword>(r) >= n) {
      throw std::out_of_range("unit row index out of range");
    }
  }

  // Axis F is the quantity axis; naming it as a receiver is accepted and has no effect.
  for (const int a : dims_receiver) {
    if (a < 0 || a > factors) throw std::out_of_range("receiver dimension out of range");
  }

  return {default_mode, factors, n};
}

// The factor-free model: one weight and one window for every pair, nothing to check.
class DefaultModel {
 public:
  DefaultModel(const arma::vec& tensor, bool times_sorted)
      : weight_(tensor.memptr()[0]),
        window_(tensor.memptr()[1]),
        skip_lines_(times_sorted && std::isfinite(window_)) {}

  struct pair_index {};

  void start_response(std::int32_t) {}
  pair_index pair(std::int32_t) const { return {}; }
  double pair_window(pair_index) const { return window_; }
  double pair_weight(pair_index) const { return weight_; }
  double response_weight() const { return weight_; }

  // The one window every pair reads bounds them all; lines have no levels to check.
  bool skips_lines() const { return skip_lines_; }
  double window_bound() const { return window_; }
  void check_ground_lines(std::int32_t) const {}

 private:
  double weight_;
  double window_;
  bool skip_lines_;
};

// The factor model. Every lookup fails exactly where the column-major index of the whole index
// vector would: a position outside its axis raises the out-of-range error, and a linear index
// beyond 32 bits the overflow error, after the range checks. Instead of rebuilding that index
// per pair, the contribution of the ground line's non-receiver axes (its ground base) is
// computed once per line, or marked out of range, and the response line's part once per
// response row; the pair index is then one addition.
//
// When the accumulation skips the lines that cannot be in a window (`skip_lines`), only the
// first line with a level out of range is located up front, and the ground base of a line is
// computed when the line is read: the cost stays with the lines actually read.
class FactorModel {
 public:
  FactorModel(const arma::vec& tensor, const std::vector<int>& dims,
              const std::vector<int>& dims_receiver,
              const arma::Mat<std::int32_t>& context_lookup, std::int32_t ground_lines,
              bool times_sorted, const double* known_window_bound)
      : tensor_(tensor.memptr()),
        dims_(dims),
        lookup_(context_lookup),
        factors_(static_cast<arma::uword>(dims.size() - 1)),
        stride_(dims.size()),
        may_overflow_(indices_may_overflow(tensor)) {
    // Strides are partial products of the shape, bounded by the tensor length: no overflow.
    std::int64_t stride = 1;
    for (std::size_t k = 0; k < dims.size(); ++k) {
      stride_[k] = stride;
      stride *= dims[k];
    }
    quantity_stride_ = stride_[factors_];

    std::vector<char> receiver(factors_, 0);
    for (const int a : dims_receiver) {
      if (static_cast<arma::uword>(a) < factors_) receiver[a] = 1;
    }
    for (arma::uword a = 0; a < factors_; ++a) {
      (receiver[a] ? receiver_axes_ : ground_axes_).push_back(a);
    }

    // The largest window any pair can read; a caller that accumulates many contexts with one
    // tensor computes it once and hands it in.
    window_bound_ = known_window_bound != nullptr ? *known_window_bound
                                                  : tensor_window_bound(tensor, dims);
    skip_lines_ = times_sorted && std::isfinite(window_bound_);

    // Lines after the last response row are never ground lines, so they are never looked at.
    if (skip_lines_) {
      first_invalid_ = first_invalid_line(ground_lines);
    } else {
      ground_base_.resize(static_cast<std::size_t>(ground_lines));
      for (std::int32_t i = 0; i < ground_lines; ++i) {
        ground_base_[static_cast<std::size_t>(i)] = base_of_line(i);
      }
    }
  }

  // The linear index of a pair's weight; its window sits one quantity stride further.
  using pair_index = std::int64_t;

  // The window at the response index: its value is not used, but it checks every level of the
  // response line and the quantity axis before any pair of this row is looked at. The levels
  // are read once into response_levels_, and everything below uses that copy.
  void start_response(std::int32_t r) {
    const std::int32_t* level =
        factors_ > 0 ? detail::column(lookup_, static_cast<arma::uword>(r)) : nullptr;
    std::int64_t base = 0;
    for (arma::uword a = 0; a < factors_; ++a) {
      const std::int32_t v = detail::read_once(level + a);
      if (v < 0 || v >= dims_[a]) throw std::out_of_range(index_out_of_range);
      response_levels_[a] = v;
      base += std::int64_t{v} * stride_[a];
    }
    if (dims_[factors_] <= 1) throw std::out_of_range(index_out_of_range);
    check_fits(base + quantity_stride_);
    response_base_ = base;

    std::int64_t receiver_part = 0;
    for (const arma::uword a : receiver_axes_) {
      receiver_part += std::int64_t{response_levels_[a]} * stride_[a];
    }
    receiver_part_ = receiver_part;
  }

  // The checked index of the pair (ground line i, the current response row): every position
  // inside its axis and the window's linear index within 32 bits, or the errors a per-lookup
  // column-major index would raise.
  pair_index pair(std::int32_t i) const {
    const std::int64_t base = ground_base(i);
    if (base == out_of_range_) throw std::out_of_range(index_out_of_range);
    const std::int64_t index = base + receiver_part_;
    check_fits(index + quantity_stride_);
    return index;
  }

  double pair_window(pair_index index) const { return tensor_[index + quantity_stride_]; }
  double pair_weight(pair_index index) const { return tensor_[index]; }

  double response_weight() const { return tensor_[response_base_]; }

  // Whether the accumulation may skip lines: times sorted and a finite bound of every window.
  bool skips_lines() const { return skip_lines_; }
  double window_bound() const { return window_bound_; }

  // For a response row that skips lines: the range error reading every earlier line would
  // raise. All those errors carry the same message, so the first invalid line decides.
  void check_ground_lines(std::int32_t r) const {
    if (first_invalid_ < r) throw std::out_of_range(index_out_of_range);
  }

 private:
  static constexpr std::int64_t out_of_range_ = -1;

  // The ground base of line i: the offset of its non-receiver levels, or out_of_range_. Each
  // level is read once, so the level checked is the level used.
  std::int64_t base_of_line(std::int32_t i) const {
    const std::int32_t* level = detail::column(lookup_, static_cast<arma::uword>(i));
    std::int64_t base = 0;
    for (const arma::uword a : ground_axes_) {
      const std::int32_t v = detail::read_once(level + a);
      if (v < 0 || v >= dims_[a]) return out_of_range_;
      base += std::int64_t{v} * stride_[a];
    }
    return base;
  }

  std::int64_t ground_base(std::int32_t i) const {
    return skip_lines_ ? base_of_line(i) : ground_base_[static_cast<std::size_t>(i)];
  }

  // The first of lines 0 .. lines-1 with a ground level outside its axis (`lines` if none).
  // The levels are compared unsigned against the largest level of their axis, so a negative
  // level fails too; receiver axes are not read from ground lines and pass whatever they hold.
  // Lines go through in chunks whose levels form one flat run, compared without branches.
  std::int32_t first_invalid_line(std::int32_t lines) const {
    if (factors_ == 0 || lines == 0) return lines;
    constexpr std::int32_t chunk = 64;
    const arma::uword run = factors_ * chunk;
    std::vector<std::uint32_t> largest(run, std::numeric_limits<std::uint32_t>::max());
    for (arma::uword j = 0; j < run; ++j) {
      const arma::uword a = j % factors_;
      if (std::find(ground_axes_.begin(), ground_axes_.end(), a) != ground_axes_.end()) {
        largest[j] = static_cast<std::uint32_t>(dims_[a] - 1);
      }
    }
    const auto* levels = reinterpret_cast<const std::uint32_t*>(lookup_.memptr());
    for (std::int32_t start = 0; start < lines; start += chunk) {
      const std::int32_t count = std::min(chunk, lines - start);
      const std::uint32_t* x = levels + static_cast<arma::uword>(start) * factors_;
      const arma::uword n = static_cast<arma::uword>(count) * factors_;
      std::uint32_t bad = 0;  // an unsigned flag (not bool) lets the comparisons vectorise
      for (arma::uword j = 0; j < n; ++j) bad |= static_cast<std::uint32_t>(x[j] > largest[j]);
      // The chunk is read again line by line to find the line. Another thread may have written
      // the levels in between, so the search stays inside the chunk, and a chunk that reads
      // valid the second time is simply passed.
      if (bad != 0) {
        for (std::int32_t i = start; i < start + count; ++i) {
          if (base_of_line(i) == out_of_range_) return i;
        }
      }
    }
    return lines;
  }

  void check_fits(std::int64_t index) const {
    if (may_overflow_ && index > detail::int32_max) throw std::overflow_error(index_overflow);
  }

  const double* tensor_;
  const std::vector<int>& dims_;
  const arma::Mat<std::int32_t>& lookup_;
  arma::uword factors_;
  std::vector<std::int64_t> stride_;
  std::int64_t quantity_stride_ = 0;
  bool may_overflow_;
  std::vector<arma::uword> ground_axes_;
  std::vector<arma::uword> receiver_axes_;
  std::vector<std::int64_t> ground_base_;  // per line, when every line is read
  double window_bound_ = 0.0;
  bool skip_lines_ = false;
  std::int32_t first_invalid_ = 0;
  std::vector<std::int32_t> response_levels_ = std::vector<std::int32_t>(factors_);
  std::int64_t response_base_ = 0;
  std::int64_t receiver_part_ = 0;
};

// True when times[0 .. last] never decrease and hold no NaN (a NaN fails every comparison).
// Checked in blocks with no branch inside. A block's verdict is a double that a failing pair
// sets to 1: compilers turn that select into packed comparisons, which they do not for an
// integer flag fed by double comparisons.
bool times_sorted(const double* time, std::int32_t last) {
  if (last < 0) return true;
  if (std::isnan(time[0])) return false;
  constexpr std::int32_t block = 2048;
  for (std::int32_t start = 1; start <= last; start += block) {
    const std::int32_t end = std::min(last + 1, start + block);
    double unsorted = 0.0;
    for (std::int32_t i = start; i < end; ++i) unsorted = time[i - 1] <= time[i] ? unsorted : 1.0;
    if (unsorted != 0.0) return false;
  }
  return true;
}

// The first line i in [0, r) with times[i] + bound > times[r]. Over sorted times, and with
// floating addition monotonic, that test holds on a suffix of [0, r) and is necessary for any
// pair window up to `bound`: no line before the returned one can be in the window.
std::int32_t first_candidate(const double* time, std::int32_t r, double bound) {
  const double response_time = time[r];
  std::int32_t lo = 0;
  std::int32_t hi = r;
  while (lo < hi) {
    const std::int32_t mid = lo + (hi - lo) / 2;
    if (time[mid] + bound > response_time) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

template <typename Model>
void accumulate_unit_rows(Model& model, const std::vector<int>& unit_rows, const arma::mat& codes,
                          const arma::vec& times, bool ordered, bool misses,
                          TensorLineSink& sink) {
  const arma::uword p = codes.n_rows;
  const std::int32_t m = static_cast<std::int32_t>(unit_rows.size());
  const double* time = times.memptr();
  arma::vec ground_vector(p, arma::fill::none);
  double* ground = ground_vector.memptr();

  // When the times up to the last response row are sorted and the windows bounded, only the
  // lines near enough to a response row can fall in its window, and a binary search finds
  // where they start; otherwise every earlier line is tested.
  const bool skip = model.skips_lines();
  const double bound = model.window_bound();

  for (std::int32_t k = 0; k < m; ++k) {
    const std::int32_t r = unit_rows[static_cast<std::size_t>(k)];
    model.start_response(r);

    std::int32_t first = 0;
    if (skip) {
      model.check_ground_lines(r);
      first = first_candidate(time, r, bound);
    }

    // Earlier lines nearest first, each tested exactly; a NaN on either side of the comparison
    // leaves the line out. The lines skipped above cannot pass the test, so the ground lines
    // and the order in which they are added are those of the full walk.
    std::fill(ground, ground + p, 0.0);
    const double response_time = time[r];
    for (std::int32_t i = r - 1; i >= first; --i) {
      const auto pair = model.pair(i);
      if (time[i] + model.pair_window(pair) > response_time) {
        const double weight = model.pair_weight(pair);
        const double* line = detail::column(codes, static_cast<arma::uword>(i));
        for (arma::uword c = 0; c < p; ++c) ground[c] += weight * line[c];
      }
    }

    const auto row = static_cast<arma::uword>(k);
    const double* response = detail::column(codes, static_cast<arma::uword>(r));
    double* hits = sink.hits_row(row);
    if (ordered) {
      directed_connection(ground, response, p, model.response_weight(), hits);
    } else {
      undirected_connection(ground, response, p, model.response_weight(), hits);
    }

    if (misses) {
      // M(a, c) = g[a] * A[c] with A[c] = 1 where response code c is absent (0 or -0; NaN is
      // not absent). The product is formed even against 0 so a non-finite ground stays visible.
      double* missed = sink.miss_row(row);
      for (arma::uword c = 0; c < p; ++c) {
        const double absent = response[c] == 0.0 ? 1.0 : 0.0;
        double* col = missed + c * p;
        for (arma::uword a = 0; a < p; ++a) col[a] = ground[a] * absent;
      }
    }
    sink.line_done(row);
  }
}

// apply_tensor_unit's results: every row kept, and their sums in line order.
class CountsSink final : public TensorLineSink {
 public:
  CountsSink(TensorUnitCounts& out, bool misses) : out_(out), misses_(misses) {}

  void start(arma::uword p, arma::uword m) override {
    const arma::uword pp = p * p;
    out_.connection_counts.zeros(pp);
    // Every column is written in full by the accumulation.
    out_.row_connection_counts.set_size(pp, m);
    if (misses_) {
      out_.miss_counts.zeros(pp);
      out_.row_miss_counts.set_size(pp, m);
    }
  }

  double* hits_row(arma::uword k) override {
    return detail::column(out_.row_connection_counts, k);
  }
  double* miss_row(arma::uword k) override { return detail::column(out_.row_miss_counts, k); }

  void line_done(arma::uword k) override {
    add(detail::column(out_.row_connection_counts, k), out_.connection_counts);
    if (misses_) add(detail::column(out_.row_miss_counts, k), out_.miss_counts);
  }

 private:
  static void add(const double* row, arma::vec& total) {
    double* sum = total.memptr();
    for (arma::uword e = 0; e < total.n_elem; ++e) sum[e] += row[e];
  }

  TensorUnitCounts& out_;
  bool misses_;
};

}  // namespace

double tensor_window_bound(const arma::vec& tensor, const std::vector<int>& dims) {
  // The maximum over the window slice of the tensor (quantity position 1), NaN windows left
  // out since they admit no line. Without a window slice every response row fails before
  // reading a pair, and a tensor whose linear indices may overflow raises an error kind that
  // depends on which line is read first: neither gets a bound, so the accumulation reads
  // every line.
  if (dims.empty() || dims.back() < 2 || indices_may_overflow(tensor)) {
    return std::numeric_limits<double>::infinity();
  }
  std::int64_t quantity_stride = 1;
  for (std::size_t k = 0; k + 1 < dims.size(); ++k) quantity_stride *= dims[k];
  // All NaN (or all -inf) leaves -inf: no finite bound either, which is simply not used.
  double bound = -std::numeric_limits<double>::infinity();
  const double* window = tensor.memptr() + quantity_stride;
  for (std::int64_t k = 0; k < quantity_stride; ++k) {
    if (window[k] > bound) bound = window[k];  // false for NaN
  }
  return bound;
}

void check_tensor_model(const arma::vec& tensor, const std::vector<int>& dims,
                        const std::vector<int>& dims_receiver, std::int64_t factors) {
  // The checks of validate_tensor_inputs on a context without lines, which pass every check
  // that reads the lines.
  validate_tensor_inputs(tensor, dims, dims_receiver,
                         arma::Mat<std::int32_t>(static_cast<arma::uword>(factors), 0), {},
                         arma::mat(), arma::vec());
}

void accumulate_tensor_lines(const arma::vec& tensor, const std::vector<int>& dims,
                             const std::vector<int>& dims_receiver,
                             const arma::Mat<std::int32_t>& context_lookup,
                             const std::vector<int>& unit_rows, const arma::mat& codes,
                             const arma::vec& times, bool ordered, bool misses,
                             TensorLineSink& sink, const double* window_bound) {
  const TensorShape shape =
      validate_tensor_inputs(tensor, dims, dims_receiver, context_lookup, unit_rows, codes, times);

  // Result widths and row counts are 32-bit: refuse what would not fit before allocating.
  const arma::uword p = codes.n_rows;
  detail::directed_width(p, "number of codes");
  detail::require_int32(static_cast<std::int64_t>(std::min<std::size_t>(unit_rows.size(),
                                                                        std::size_t{1} << 32)),
                        "number of unit rows");
  sink.start(p, unit_rows.size());

  // Only times[0 .. last unit row] are ever read; their order decides whether lines that
  // cannot be in a window may be skipped.
  const std::int32_t last_row =
      unit_rows.empty() ? -1 : *std::max_element(unit_rows.begin(), unit_rows.end());
  const bool sorted = times_sorted(times.memptr(), last_row);
  if (shape.default_mode) {
    DefaultModel model(tensor, sorted);
    accumulate_unit_rows(model, unit_rows, codes, times, ordered, misses, sink);
  } else {
    // Lines from the last unit row on are never ground lines.
    const std::int32_t ground_lines = std::max(last_row, 0);
    FactorModel model(tensor, dims, dims_receiver, context_lookup, ground_lines, sorted,
                      window_bound);
    accumulate_unit_rows(model, unit_rows, codes, times, ordered, misses, sink);
  }
}

TensorUnitCounts apply_tensor_unit(const arma::vec& tensor, const std::vector<int>& dims,
                                   const std::vector<int>& dims_receiver,
                                   const arma::Mat<std::int32_t>& context_lookup,
                                   const std::vector<int>& unit_rows, const arma::mat& codes,
                                   const arma::vec& times, bool ordered, bool misses) {
  TensorUnitCounts out;
  CountsSink sink(out, misses);
  accumulate_tensor_lines(tensor, dims, dims_receiver, context_lookup, unit_rows, codes, times,
                          ordered, misses, sink);
  return out;
}

}  // namespace orvek
