// Units' networks end to end: the tensor accumulation, always directed, followed by the per-line
// fold, weighting, sums and self-connections for hits and misses.
//
// One unit (accumulate_unit_networks) and every unit of a batch of conversations
// (batch_networks) are the same computation: every response line's directed row depends only
// on the context, never on the unit it belongs to, so the lines of all the units of a
// conversation are accumulated in one pass and each unit's sums are then taken over its own
// lines, in line order. Across conversations a unit's sums are folded in conversation order.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "liborvek/detail/checks.hpp"
#include "liborvek/network/network.hpp"

namespace orvek {

namespace {

constexpr std::array<network_table, network_tables> all_tables = {
    connections, self_connections, misses, self_misses};

bool is_self_table(network_table t) { return t == self_connections || t == self_misses; }

// The tables computed: all four with misses, the first two without.
std::vector<network_table> tables_of(bool misses) {
  return misses ? std::vector<network_table>(all_tables.begin(), all_tables.end())
                : std::vector<network_table>{connections, self_connections};
}

// Where the results of one accumulation go, per table: its running sum (the table's width of
// values), and the raw per-line rows, row i at i times the width (null where a table's rows are
// not kept).
struct SinkTargets {
  std::array<double*, network_tables> sums{};
  std::array<double*, network_tables> rows{};
};

// Receives the tensor accumulation's directed rows line by line and turns each into its results
// at once: the raw per-line rows (folded when unordered, never weighted), the raw
// self-connections (the diagonal), and the weighted sums, in the order the lines come: the
// first line of a sum writes its weighted values, every later one adds them (exactly what
// aggregate_row_connections and aggregate_self_connections sum). No matrix of all the lines'
// directed rows is ever held. `weigh_ordered` is the ordered flag the weight model sees: false
// clamps directed counts under "binary" as it clamps undirected ones.
//
// Subclasses say where the results go (targets(), restart()), in start(): once the
// accumulation's checks have passed, so that nothing is allocated for inputs that are refused.
class UnitNetworkSink : public TensorLineSink {
 public:
  UnitNetworkSink(bool ordered, weight_model model, bool weigh_ordered, bool diagonal,
                  bool misses)
      : ordered_(ordered), model_(model), weigh_ordered_(weigh_ordered), diagonal_(diagonal),
        misses_(misses) {}

  void start(arma::uword p, arma::uword) override {
    p_ = p;
    width_ = network_width(static_cast<std::int64_t>(p), ordered_, diagonal_, "number of codes");
    directed_hits_.set_size(p * p);
    directed_misses_.set_size(p * p);
    self_.set_size(p);
  }

  // A directed per-line row is its own per-line result: written in place when it is kept.
  double* hits_row(arma::uword k) override {
    double* row = line_row(connections, k);
    return ordered_ && row != nullptr ? row : directed_hits_.memptr();
  }
  double* miss_row(arma::uword k) override {
    double* row = line_row(misses, k);
    return ordered_ && row != nullptr ? row : directed_misses_.memptr();
  }

  void line_done(arma::uword k) override {
    const bool first = first_;
    first_ = false;
    take(hits_row(k), line_row(connections, k), self_row(self_connections, k),
         targets_.sums[connections], targets_.sums[self_connections], first);
    if (misses_) {
      take(miss_row(k), line_row(misses, k), self_row(self_misses, k), targets_.sums[misses],
           targets_.sums[self_misses], first);
    }
  }

  arma::uword width(network_table t) const { return is_self_table(t) ? p_ : width_; }
  bool with_misses() const { return misses_; }

 protected:
  // Where the sums and the per-line rows go; response line k's rows go to row row_of[k] of
  // `rows` (row k when row_of is null).
  void targets(const SinkTargets& targets, const arma::uword* row_of) {
    targets_ = targets;
    row_of_ = row_of;
  }
  // The next line starts new sums: it writes them rather than adds to them.
  void restart() { first_ = true; }

 private:
  double* line_row(network_table t, arma::uword k) const {
    double* rows = targets_.rows[t];
    if (rows == nullptr) return nullptr;
    return rows + (row_of_ != nullptr ? row_of_[k] : k) * width(t);
  }
  double* self_row(network_table t, arma::uword k) {
    double* row = line_row(t, k);
    return row != nullptr ? row : self_.memptr();
  }

  // One directed row into its per-line results and the sums. Unordered, `row` receives the raw
  // folded values (nullptr: not kept, and the row is folded straight into the sum); ordered, a
  // kept row is already in place. `self` receives the raw diagonal.
  void take(const double* directed, double* row, double* self, double* sum, double* self_sum,
            bool first) {
    if (ordered_) {
      // A kept directed row was written in its per-line place already (hits_row, miss_row).
      add_weighted_line(directed, width_, model_, weigh_ordered_, first, sum);
    } else if (row != nullptr) {
      fold_directed_row_into(directed, p_, diagonal_, row);
      add_weighted_line(row, width_, model_, false, first, sum);
    } else {
      add_weighted_fold(directed, p_, diagonal_, model_, first, sum);
    }
    self_connections_of(directed, p_, self);
    add_weighted_line(self, p_, model_, weigh_ordered_, first, self_sum);
  }

  bool ordered_;
  weight_model model_;
  bool weigh_ordered_;
  bool diagonal_;
  bool misses_;
  SinkTargets targets_;
  const arma::uword* row_of_ = nullptr;
  bool first_ = true;
  arma::uword p_ = 0;
  arma::uword width_ = 0;
  arma::vec directed_hits_;
  arma::vec directed_misses_;
  arma::vec self_;
};

// accumulate_unit_networks' sink: one sum over all the lines, every per-line table kept, all of
// it allocated once the accumulation's checks have passed.
class OneUnitSink final : public UnitNetworkSink {
 public:
  OneUnitSink(NetworkResults& out, bool ordered, weight_model model, bool diagonal, bool misses)
      : UnitNetworkSink(ordered, model, ordered, diagonal, misses), out_(out) {}

  void start(arma::uword p, arma::uword m) override {
    UnitNetworkSink::start(p, m);
    SinkTargets to;
    for (const network_table t : tables_of(with_misses())) {
      out_.sums[t].zeros(width(t), 1);
      out_.parts[t].set_size(width(t), m);  // every column written by the accumulation
      to.sums[t] = out_.sums[t].memptr();
      to.rows[t] = out_.parts[t].memptr();
    }
    out_.has_misses = with_misses() && width(connections) > 0;
    targets(to, nullptr);
    restart();
  }

 private:
  NetworkResults& out_;
};

std::string text(arma::uword value) { return std::to_string(value); }

// A unit of line_units, checked: -1 (ground only) or 0 .. n_units-1.
std::int32_t checked_unit(std::int32_t u, std::int32_t n_units, arma::uword line) {
  if (u < -1 || u >= n_units) {
    throw std::invalid_argument("line_units must hold -1 (ground only) or a unit from 0 to "
                                "n_units - 1 (" + std::to_string(n_units - 1) +
                                "), but line " + text(line) + " holds " + std::to_string(u));
  }
  return u;
}

void require_units(std::int32_t n_units) {
  if (n_units < 0) {
    throw std::invalid_argument("n_units must not be negative, got " + std::to_string(n_units));
  }
}

// "<what> (<wanted><note>), got <got>" when got is not wanted.
void require_length(arma::uword got, arma::uword wanted, const char* what,
                    const char* note = "") {
  if (got != wanted) {
    throw std::invalid_argument(std::string(what) + " (" + text(wanted) + note + "), got " +
                                text(got));
  }
}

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

// `count` columns of m from column `first` on, read in place (an empty matrix when there is
// nothing to read: the external-memory constructor wants real memory).
template <typename eT>
arma::Mat<eT> columns_of(const arma::Mat<eT>& m, arma::uword first, arma::uword count) {
  if (m.n_rows == 0 || count == 0) return arma::Mat<eT>(m.n_rows, count);
  return arma::Mat<eT>(const_cast<eT*>(detail::column(m, first)), m.n_rows, count, false, true);
}

// A batch's index arrays, each value read once and checked; these copies are all that is used
// afterwards, so a value another thread writes meanwhile is never used unchecked.
struct BatchLines {
  std::vector<arma::uword> rows;      // per line, its column of codes
  std::vector<arma::uword> starts;    // per conversation its first line; the number of lines last
  std::vector<std::int32_t> units;    // per line, its unit or -1
  std::vector<std::uint8_t> carried;  // per unit, 1 when carried (empty: none is)
  arma::uword responses = 0;          // response lines
  arma::uword longest = 0;            // lines of the longest conversation
  arma::uword pairs = 0;              // (conversation, carried unit) pairs

  arma::uword conversations() const { return starts.size() - 1; }
  bool is_carried(std::int32_t u) const {
    return !carried.empty() && carried[static_cast<std::size_t>(u)] != 0;
  }
};

BatchLines read_batch_lines(const arma::mat& codes, const arma::Col<std::int64_t>& rows,
                            const arma::vec& times, const arma::Mat<std::int32_t>& context_lookup,
                            const arma::Col<std::int64_t>& starts,
                            const arma::Col<std::int32_t>& line_units, std::int32_t n_units,
                            const arma::Col<std::uint8_t>* carried) {
  require_units(n_units);
  const arma::uword n = rows.n_elem;
  constexpr const char* lines_note = ", the length of rows";
  require_length(times.n_elem, n, "times must have one entry per line", lines_note);
  // Without factors the lookup is never read, so its number of lines does not matter.
  if (context_lookup.n_rows > 0) {
    require_length(context_lookup.n_cols, n, "context_lookup must have one row per line",
                   lines_note);
  }
  require_length(line_units.n_elem, n, "line_units must have one entry per line", lines_note);
  const auto units_count = static_cast<arma::uword>(n_units);
  if (carried != nullptr) {
    require_length(carried->n_elem, units_count, "carried must have one entry per unit",
                   ", n_units");
  }
  if (starts.n_elem == 0) {
    throw std::invalid_argument("starts must have one entry per conversation and one more (at "
                                "least [0]), got none");
  }

  BatchLines at;
  at.starts.resize(starts.n_elem);
  for (arma::uword c = 0; c < starts.n_elem; ++c) {
    const std::int64_t s = detail::read_once(starts.memptr() + c);
    if (c == 0 && s != 0) {
      throw std::invalid_argument("starts must begin at 0, got " + std::to_string(s));
    }
    if (c > 0 && s < static_cast<std::int64_t>(at.starts[c - 1])) {
      throw std::invalid_argument("starts must not decrease, but starts[" + text(c) + "] = " +
                                  std::to_string(s) + " follows starts[" + text(c - 1) + "] = " +
                                  text(at.starts[c - 1]));
    }
    if (c + 1 == starts.n_elem && s != static_cast<std::int64_t>(n)) {
      throw std::invalid_argument("starts must end at the number of lines (" + text(n) +
                                  lines_note + "), got " + std::to_string(s));
    }
    at.starts[c] = static_cast<arma::uword>(s);
  }

  const std::int64_t n_codes_rows = static_cast<std::int64_t>(codes.n_cols);
  at.rows.resize(n);
  for (arma::uword i = 0; i < n; ++i) {
    const std::int64_t r = detail::read_once(rows.memptr() + i);
    if (r < 0 || r >= n_codes_rows) {
      throw std::invalid_argument("rows must hold rows of codes, from 0 to " +
                                  std::to_string(n_codes_rows - 1) + ", but line " + text(i) +
                                  " holds " + std::to_string(r));
    }
    at.rows[i] = static_cast<arma::uword>(r);
  }

  at.units.resize(n);
  for (arma::uword i = 0; i < n; ++i) {
    at.units[i] = checked_unit(detail::read_once(line_units.memptr() + i), n_units, i);
  }
  if (carried != nullptr) {
    at.carried.resize(units_count);
    for (arma::uword u = 0; u < units_count; ++u) {
      at.carried[u] = detail::read_once(carried->memptr() + u) != 0 ? 1 : 0;
    }
  }

  // What the work needs to hold: the longest conversation, the pairs.
  constexpr arma::uword never = std::numeric_limits<arma::uword>::max();
  std::vector<arma::uword> seen_in(units_count, never);
  for (arma::uword c = 0; c < at.conversations(); ++c) {
    const arma::uword s = at.starts[c];
    const arma::uword e = at.starts[c + 1];
    at.longest = std::max(at.longest, e - s);
    for (arma::uword i = s; i < e; ++i) {
      const std::int32_t u = at.units[i];
      if (u < 0) continue;
      ++at.responses;
      if (seen_in[static_cast<std::size_t>(u)] == c) continue;
      seen_in[static_cast<std::size_t>(u)] = c;
      if (at.is_carried(u)) ++at.pairs;
    }
  }
  // The accumulation numbers the lines of a conversation with 32-bit integers.
  detail::require_int32(static_cast<std::int64_t>(at.longest),
                        "number of lines of a conversation");
  return at;
}

// batch_networks' sink. The response lines of a conversation come grouped by unit, units in
// ascending order, each unit's lines in line order, so that a unit's sums of the conversation
// are one run of lines into one set of running sums (which stay in the cache, where sums of
// thousands of units taken in line order would not). At the end of each group the sums are
// folded into the unit's totals (fold_row), or, for a carried unit, become its pair. The totals
// are the results' own, or the caller's (FoldInto), written in place.
class BatchSink final : public UnitNetworkSink {
 public:
  BatchSink(NetworkResults& out, const std::vector<network_table>& tables, const BatchLines& at,
            double* rows_out, bool ordered, weight_model model, bool weigh_ordered,
            bool diagonal, bool misses, arma::uword n_units, const FoldInto* into)
      : UnitNetworkSink(ordered, model, weigh_ordered, diagonal, misses), out_(out),
        tables_(tables), at_(at), rows_out_(rows_out), into_(into),
        own_started_(into != nullptr ? 0 : n_units, 0),
        started_(into != nullptr ? into->started : own_started_.data()) {}

  // The next conversation: group g is its lines ends[g-1] .. ends[g]-1 in the order given to the
  // accumulation, all of unit units[g]; line k's row goes to row row_of[k] of rows_out.
  void groups(const std::vector<arma::uword>& ends, const std::vector<std::int32_t>& units,
              const std::vector<arma::uword>& row_of) {
    ends_ = &ends;
    units_ = &units;
    row_of_ = &row_of;
  }

  void start(arma::uword p, arma::uword m) override {
    UnitNetworkSink::start(p, m);
    SinkTargets to;
    for (const network_table t : tables_) {
      sums_[t].set_size(width(t));  // written by each group's first line
      to.sums[t] = sums_[t].memptr();
    }
    to.rows[connections] = rows_out_;
    targets(to, row_of_->data());
    group_ = 0;
    restart();
    prefetch_totals();
  }

  void line_done(arma::uword k) override {
    UnitNetworkSink::line_done(k);
    if (k + 1 < (*ends_)[group_]) return;
    const std::int32_t u = (*units_)[group_++];
    restart();
    prefetch_totals();
    ++out_.pairs;
    if (at_.is_carried(u)) {
      for (const network_table t : tables_) {
        std::copy_n(sums_[t].memptr(), sums_[t].n_elem, detail::column(out_.parts[t], pair_));
      }
      out_.part_units[pair_] = u;
      ++pair_;
      return;
    }
    const auto unit = static_cast<arma::uword>(u);
    const bool first = started_[unit] == 0;
    started_[unit] = 1;
    for (const network_table t : tables_) {
      fold_row(sums_[t].memptr(), sums_[t].n_elem, total(t, unit), first);
    }
  }

 private:
  // The totals of the next group's unit, asked into the cache while its lines are accumulated.
  // A conversation folds into thousands of units' totals, more than the cache holds and too far
  // apart for the processor to foresee; waiting for them at each fold would cost about as much
  // as the additions themselves.
  void prefetch_totals() const {
    if (group_ >= units_->size()) return;
    const std::int32_t u = (*units_)[group_];
    if (at_.is_carried(u)) return;
    for (const network_table t : tables_) {
      const char* column = reinterpret_cast<const char*>(total(t, static_cast<arma::uword>(u)));
      const arma::uword bytes = width(t) * sizeof(double);
      for (arma::uword b = 0; b < bytes; b += 64) __builtin_prefetch(column + b, 1);
    }
  }

  double* total(network_table t, arma::uword unit) const {
    return into_ != nullptr ? into_->totals[t].data + unit * into_->totals[t].width
                            : detail::column(out_.sums[t], unit);
  }

  NetworkResults& out_;
  const std::vector<network_table>& tables_;
  const BatchLines& at_;
  double* rows_out_;
  const FoldInto* into_;
  std::vector<std::uint8_t> own_started_;
  std::uint8_t* started_;  // per unit: its totals written (own_started_, or the caller's)
  std::array<arma::vec, network_tables> sums_;
  const std::vector<arma::uword>* ends_ = nullptr;
  const std::vector<std::int32_t>* units_ = nullptr;
  const std::vector<arma::uword>* row_of_ = nullptr;
  arma::uword group_ = 0;
  arma::uword pair_ = 0;
};

}  // namespace

NetworkResults accumulate_unit_networks(const arma::vec& tensor, const std::vector<int>& dims,
                                        const std::vector<int>& dims_receiver,
                                        const arma::Mat<std::int32_t>& context_lookup,
                                        const std::vector<int>& unit_rows, const arma::mat& codes,
                                        const arma::vec& times, bool ordered, weight_model model,
                                        bool misses, bool diagonal) {
  NetworkResults result;
  OneUnitSink sink(result, ordered, model, diagonal, misses);
  // The accumulation always runs directed: an unordered network is the fold of the directed
  // counts.
  accumulate_tensor_lines(tensor, dims, dims_receiver, context_lookup, unit_rows, codes, times,
                          true, misses, sink);
  return result;
}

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

NetworkResults batch_networks(const arma::vec& tensor, const std::vector<int>& dims,
                              const std::vector<int>& dims_receiver,
                              const arma::Mat<std::int32_t>& context_lookup,
                              const arma::mat& codes, const arma::Col<std::int64_t>& rows,
                              const arma::vec& times, const arma::Col<std::int64_t>& starts,
                              const arma::Col<std::int32_t>& line_units, std::int32_t n_units,
                              const arma::Col<std::uint8_t>* carried, bool ordered,
                              weight_model model, bool misses, bool diagonal,
                              bool clamp_directed, const RowsOut& rows_out,
                              const FoldInto* into) {
  const BatchLines at = read_batch_lines(codes, rows, times, context_lookup, starts, line_units,
                                         n_units, carried);
  const std::int64_t factors = static_cast<std::int64_t>(context_lookup.n_rows);
  // A tensor no response line reads is not held against the caller (a batch without response
  // lines has no window to look up, as an empty table has no factor levels).
  if (at.responses > 0) check_tensor_model(tensor, dims, dims_receiver, factors);
  // The tensor is the same for every conversation: its window bound is read from it once, not
  // once per conversation (a speaker x speaker tensor has tens of thousands of windows).
  const double window_bound =
      at.responses > 0 ? tensor_window_bound(tensor, dims) : std::numeric_limits<double>::infinity();
  const arma::uword p = codes.n_rows;
  const arma::uword width =
      network_width(static_cast<std::int64_t>(p), ordered, diagonal, "number of codes");
  if (rows_out.data != nullptr && (rows_out.rows != at.responses || rows_out.width != width)) {
    throw std::invalid_argument(
        "rows_out must have one row per response line and one column per network value (" +
        text(at.responses) + "x" + text(width) + "), got " + text(rows_out.rows) + "x" +
        text(rows_out.width));
  }

  // The totals (unless the caller's are folded into), and the pairs of the carried units.
  const auto units_count = static_cast<arma::uword>(n_units);
  const std::vector<network_table> tables = tables_of(misses);
  if (into != nullptr) {
    require_length(into->n_started, units_count, "started must have one entry per unit",
                   ", n_units");
    for (const network_table t : tables) {
      const RowsOut& total = into->totals[t];
      const arma::uword w = is_self_table(t) ? p : width;
      if (total.data == nullptr || total.rows != units_count || total.width != w) {
        throw std::invalid_argument(
            "totals must hold one array per table computed, each n_units x the table's width (" +
            text(units_count) + "x" + text(w) + "), got " +
            (total.data == nullptr ? std::string("none")
                                   : text(total.rows) + "x" + text(total.width)) +
            " for table " + text(static_cast<arma::uword>(t)));
      }
    }
  }
  NetworkResults out;
  for (const network_table t : tables) {
    const arma::uword w = is_self_table(t) ? p : width;
    if (into == nullptr) out.sums[t].zeros(w, units_count);
    out.parts[t].set_size(w, at.pairs);  // every column written by the sink
  }
  out.part_units.resize(at.pairs);
  out.has_misses = misses && width > 0;
  BatchSink sink(out, tables, at, rows_out.data, ordered, model, ordered && !clamp_directed,
                 diagonal, misses, units_count, into);

  // A conversation's lines are gathered from codes into `gathered`, unless they are one run of
  // consecutive rows, which is read in place.
  arma::mat gathered;
  constexpr arma::uword never = std::numeric_limits<arma::uword>::max();
  std::vector<arma::uword> seen_in(units_count, never);
  std::vector<std::uint32_t> slot_of(units_count, 0);
  std::vector<std::int32_t> slot_unit;  // per unit of the conversation, in order of appearance
  std::vector<arma::uword> count;       // its response lines
  std::vector<arma::uword> order;       // the units of the conversation, ascending
  std::vector<arma::uword> next;        // per unit, where its next line goes in the groups
  std::vector<arma::uword> ends;
  std::vector<std::int32_t> group_unit;
  std::vector<int> response_rows;       // the response lines, grouped
  std::vector<arma::uword> row_of;      // per grouped line, its response line in batch order
  arma::uword responses_before = 0;
  sink.groups(ends, group_unit, row_of);

  for (arma::uword c = 0; c < at.conversations(); ++c) {
    const arma::uword s = at.starts[c];
    const arma::uword lines = at.starts[c + 1] - s;
    slot_unit.clear();
    count.clear();
    for (arma::uword i = s; i < s + lines; ++i) {
      const std::int32_t u = at.units[i];
      if (u < 0) continue;
      const auto unit = static_cast<std::size_t>(u);
      if (seen_in[unit] != c) {
        seen_in[unit] = c;
        slot_of[unit] = static_cast<std::uint32_t>(slot_unit.size());
        slot_unit.push_back(u);
        count.push_back(0);
      }
      ++count[slot_of[unit]];
    }
    if (slot_unit.empty()) continue;

    // The response lines grouped by unit, units ascending, each unit's lines in line order.
    order.resize(slot_unit.size());
    for (arma::uword j = 0; j < order.size(); ++j) order[j] = j;
    std::sort(order.begin(), order.end(),
              [&](arma::uword a, arma::uword b) { return slot_unit[a] < slot_unit[b]; });
    next.resize(order.size());
    ends.resize(order.size());
    group_unit.resize(order.size());
    arma::uword end = 0;
    for (arma::uword g = 0; g < order.size(); ++g) {
      next[order[g]] = end;
      end += count[order[g]];
      ends[g] = end;
      group_unit[g] = slot_unit[order[g]];
    }
    response_rows.resize(end);
    row_of.resize(end);
    for (arma::uword i = 0; i < lines; ++i) {
      const std::int32_t u = at.units[s + i];
      if (u < 0) continue;
      const arma::uword k = next[slot_of[static_cast<std::size_t>(u)]]++;
      response_rows[k] = static_cast<int>(i);
      row_of[k] = responses_before++;
    }

    const arma::uword first_row = at.rows[s];
    bool consecutive = true;
    for (arma::uword i = 1; consecutive && i < lines; ++i) {
      consecutive = at.rows[s + i] == first_row + i;
    }
    const auto gather = [&] {
      if (gathered.n_cols < lines) gathered.set_size(p, at.longest);
      for (arma::uword i = 0; i < lines && p > 0; ++i) {
        std::memcpy(detail::column(gathered, i), detail::column(codes, at.rows[s + i]),
                    p * sizeof(double));
      }
      return columns_of(gathered, 0, lines);
    };
    // Views of the caller's memory are initialised in place, never moved or copied.
    const arma::mat lines_codes = consecutive ? columns_of(codes, first_row, lines) : gather();
    const arma::vec lines_times(const_cast<double*>(times.memptr() + s), lines, false, true);
    const arma::Mat<std::int32_t> lines_lookup =
        factors > 0 ? columns_of(context_lookup, s, lines) : arma::Mat<std::int32_t>();
    // Each response line's directed row depends on its context alone, never on the lines
    // accumulated before it, so the grouped order changes no value.
    accumulate_tensor_lines(tensor, dims, dims_receiver, lines_lookup, response_rows,
                            lines_codes, lines_times, true, misses, sink, &window_bound);
  }
  return out;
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
