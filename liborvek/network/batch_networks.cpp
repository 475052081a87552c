// The networks of every unit of a batch of conversations (batch_networks): each conversation's
// response lines accumulated in one pass, grouped by unit, and each unit's sums folded into its
// totals (or kept as a carried pair) as its group ends.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "liborvek/detail/checks.hpp"
#include "liborvek/network/batch.hpp"
#include "liborvek/network/network.hpp"
#include "liborvek/network/unit_sink.hpp"

namespace orvek {

namespace {

using pipeline::allocate_results;
using pipeline::BatchLines;
using pipeline::columns_of;
using pipeline::ConversationCodes;
using pipeline::is_self_table;
using pipeline::read_batch_lines;
using pipeline::require_rows_out;
using pipeline::SinkTargets;
using pipeline::table;
using pipeline::tables_of;
using pipeline::UnitNetworkSink;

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
    to.rows[table::connections] = rows_out_;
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
  PerTable<arma::vec> sums_;
  const std::vector<arma::uword>* ends_ = nullptr;
  const std::vector<std::int32_t>* units_ = nullptr;
  const std::vector<arma::uword>* row_of_ = nullptr;
  arma::uword group_ = 0;
  arma::uword pair_ = 0;
};

// The caller's totals, checked before anything is written: one per table computed, each
// n_units rows of the table's width, and one flag per unit.
void require_fold_into(const FoldInto& into, const std::vector<network_table>& tables,
                       const PerTable<arma::uword>& widths, arma::uword n_units) {
  pipeline::require_length(into.n_started, n_units, "started must have one entry per unit",
                           ", n_units");
  for (const network_table t : tables) {
    const RowsOut& total = into.totals[t];
    if (total.data == nullptr || total.rows != n_units || total.width != widths[t]) {
      throw std::invalid_argument(
          "totals must hold one array per table computed, each n_units x the table's width (" +
          pipeline::text(n_units) + "x" + pipeline::text(widths[t]) + "), got " +
          (total.data == nullptr ? std::string("none")
                                 : pipeline::text(total.rows) + "x" + pipeline::text(total.width)) +
          " for table " + pipeline::text(static_cast<arma::uword>(t)));
    }
  }
}

}  // namespace

NetworkResults batch_networks(const BatchNetworksArgs& args) {
  const ConversationBatch& batch = args.batch;
  const TensorWindows& windows = args.windows;
  const NetworkOptions& options = args.options;
  const BatchLines at = read_batch_lines(batch, &windows);
  const std::int64_t factors = static_cast<std::int64_t>(windows.context_lookup.n_rows);
  // A tensor no response line reads is not held against the caller (a batch without response
  // lines has no window to look up, as an empty table has no factor levels).
  if (at.responses > 0) {
    check_tensor_model(windows.tensor, windows.dims, windows.dims_receiver, factors);
  }
  // The tensor is the same for every conversation: its window bound is read from it once, not
  // once per conversation (a speaker x speaker tensor has tens of thousands of windows).
  const double window_bound = at.responses > 0 ? tensor_window_bound(windows.tensor, windows.dims)
                                               : std::numeric_limits<double>::infinity();
  const arma::uword p = batch.codes.n_rows;
  const arma::uword width = network_width(static_cast<std::int64_t>(p), options.ordered,
                                          options.diagonal, "number of codes");
  require_rows_out(args.rows_out, at, width);

  // The totals (unless the caller's are folded into), and the pairs of the carried units.
  const auto units_count = static_cast<arma::uword>(batch.n_units);
  const std::vector<network_table> tables = tables_of(options.misses);
  PerTable<arma::uword> widths;
  for (const network_table t : tables) widths[t] = is_self_table(t) ? p : width;
  const FoldInto* into = args.into;
  if (into != nullptr) require_fold_into(*into, tables, widths, units_count);
  NetworkResults out;
  allocate_results(out, tables, widths, into != nullptr ? 0 : units_count, at.pairs, 0);
  out.part_units.resize(at.pairs);
  out.tables = tables_of(options.misses && width > 0);
  BatchSink sink(out, tables, at, args.rows_out.data, options.ordered, options.model,
                 options.ordered && !options.clamp_directed, options.diagonal, options.misses,
                 units_count, into);
  ConversationCodes conversation_codes(batch.codes, at);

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

    // Views of the caller's memory are initialised in place, never moved or copied.
    const arma::mat lines_codes = conversation_codes.of(c);
    const arma::vec lines_times(const_cast<double*>(windows.times.memptr() + s), lines, false, true);
    const arma::Mat<std::int32_t> lines_lookup =
        factors > 0 ? columns_of(windows.context_lookup, s, lines) : arma::Mat<std::int32_t>();
    // Each response line's directed row depends on its context alone, never on the lines
    // accumulated before it, so the grouped order changes no value.
    accumulate_tensor_lines(windows.tensor, windows.dims, windows.dims_receiver, lines_lookup,
                            response_rows, lines_codes, lines_times, true, options.misses, sink,
                            &window_bound);
  }
  return out;
}

}  // namespace orvek
