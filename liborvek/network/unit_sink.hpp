// The sink that turns the tensor accumulation's directed rows into a unit's results as they
// come, shared by accumulate_unit_networks (unit_networks.cpp) and batch_networks
// (batch_networks.cpp). Internal to network/.
#pragma once

#include <cstdint>
#include <vector>

#include "liborvek/detail/armadillo.hpp"

#include "liborvek/accumulate/accumulate.hpp"
#include "liborvek/detail/fold.hpp"
#include "liborvek/network/network.hpp"

namespace orvek::pipeline {

using table = network_table;

inline bool is_self_table(network_table t) {
  return t == table::self_connections || t == table::self_misses;
}

// The tables computed: all four with misses, the first two without.
inline std::vector<network_table> tables_of(bool misses) {
  return misses ? std::vector<network_table>(all_network_tables.begin(), all_network_tables.end())
                : std::vector<network_table>{table::connections, table::self_connections};
}

// Where the results of one accumulation go, per table: its running sum (the table's width of
// values), and the raw per-line rows, row i at i times the width (null where a table's rows are
// not kept).
struct SinkTargets {
  PerTable<double*> sums;
  PerTable<double*> rows;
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
    double* row = line_row(table::connections, k);
    return ordered_ && row != nullptr ? row : directed_hits_.memptr();
  }
  double* miss_row(arma::uword k) override {
    double* row = line_row(table::misses, k);
    return ordered_ && row != nullptr ? row : directed_misses_.memptr();
  }

  void line_done(arma::uword k) override {
    const bool first = first_;
    first_ = false;
    take(hits_row(k), line_row(table::connections, k), self_row(table::self_connections, k),
         targets_.sums[table::connections], targets_.sums[table::self_connections], first);
    if (misses_) {
      take(miss_row(k), line_row(table::misses, k), self_row(table::self_misses, k),
           targets_.sums[table::misses], targets_.sums[table::self_misses], first);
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
      detail::fold_directed_row_into(directed, p_, diagonal_, row);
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

}  // namespace orvek::pipeline
