// Units' networks end to end: the tensor accumulation, always directed, followed by the per-line
// fold, weighting, sums and self-connections for hits and misses.
//
// One unit (accumulate_unit_networks) and all units of a conversation at once
// (conversation_networks) are the same computation: every response line's directed row depends
// only on the context, never on the unit it belongs to, so the lines of every unit are
// accumulated in one pass and each unit's sums are then taken over its own lines, in line order.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "liborvek/detail/checks.hpp"
#include "liborvek/network/network.hpp"

namespace orvek {

namespace {

// Receives the tensor accumulation's directed rows line by line and turns each into its results
// at once: the raw per-line rows (folded when unordered, never weighted), the raw
// self-connections (the diagonal), and each unit's weighted sums, in line order: the first
// line of a unit writes its weighted values, every later one adds them (exactly what
// aggregate_row_connections and aggregate_self_connections sum). No matrix of all the lines'
// directed rows is ever held. `weigh_ordered` is the ordered flag the weight model sees: false
// clamps directed counts under "binary" as it clamps undirected ones.
class UnitNetworkSink final : public TensorLineSink {
 public:
  UnitNetworkSink(ConversationNetworkResults& out, const std::vector<std::int32_t>& unit,
                  arma::uword n_units, bool ordered, weight_model model, bool weigh_ordered,
                  bool diagonal, bool misses, bool all_line_rows, const LineRowsOut& rows_out)
      : out_(out), unit_(unit), n_units_(n_units), ordered_(ordered), model_(model),
        weigh_ordered_(weigh_ordered), diagonal_(diagonal), misses_(misses),
        all_line_rows_(all_line_rows), rows_out_(rows_out) {}

  void start(arma::uword p, arma::uword m) override {
    p_ = p;
    // The accumulation has refused a p whose p^2 does not fit in 32 bits.
    width_ = static_cast<arma::uword>(
        network_width(static_cast<std::int32_t>(p), ordered_, diagonal_));
    started_.assign(n_units_, 0);
    directed_hits_.set_size(p * p);
    directed_misses_.set_size(p * p);
    self_.set_size(p);
    out_.connection_counts.zeros(width_, n_units_);
    out_.self_connection_counts.zeros(p, n_units_);
    if (rows_out_.data == nullptr) {
      out_.row_connection_counts.set_size(width_, m);  // every column written below
      rows_ = out_.row_connection_counts.memptr();
    } else {
      if (rows_out_.lines != m || rows_out_.width != width_) {
        throw std::invalid_argument(
            "rows_out must have one row per response line and one column per network value (" +
            std::to_string(m) + "x" + std::to_string(width_) + "), got " +
            std::to_string(rows_out_.lines) + "x" + std::to_string(rows_out_.width));
      }
      // The caller's row-major lines x width array: line k's row starts at k * width.
      rows_ = rows_out_.data;
    }
    if (all_line_rows_) out_.row_self_connection_counts.set_size(p, m);
    if (misses_) {
      out_.miss_counts.zeros(width_, n_units_);
      out_.self_miss_counts.zeros(p, n_units_);
      if (all_line_rows_) {
        out_.row_miss_counts.set_size(width_, m);
        out_.row_self_miss_counts.set_size(p, m);
      }
      out_.has_misses = width_ > 0;
    }
  }

  // A directed per-line row is its own per-line result: written in place when it is kept.
  double* hits_row(arma::uword k) override {
    return ordered_ ? row(k) : directed_hits_.memptr();
  }
  double* miss_row(arma::uword k) override {
    return ordered_ && all_line_rows_ ? detail::column(out_.row_miss_counts, k)
                                      : directed_misses_.memptr();
  }

  void line_done(arma::uword k) override {
    const auto u = static_cast<arma::uword>(unit_[k]);
    const bool first = !started_[u];
    started_[u] = 1;
    take(hits_row(k), row(k),
         all_line_rows_ ? detail::column(out_.row_self_connection_counts, k) : self_.memptr(),
         detail::column(out_.connection_counts, u), detail::column(out_.self_connection_counts, u),
         first);
    if (misses_) {
      take(miss_row(k),
           all_line_rows_ ? detail::column(out_.row_miss_counts, k) : nullptr,
           all_line_rows_ ? detail::column(out_.row_self_miss_counts, k) : self_.memptr(),
           detail::column(out_.miss_counts, u), detail::column(out_.self_miss_counts, u), first);
    }
  }

 private:
  double* row(arma::uword k) const { return rows_ + k * width_; }

  // One directed row into its per-line results and its unit's sums. Unordered, `row` receives
  // the raw folded values (nullptr: not kept, and the row is folded straight into the sum);
  // ordered, a kept row is already in place. `self` receives the raw diagonal.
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

  ConversationNetworkResults& out_;
  const std::vector<std::int32_t>& unit_;
  arma::uword n_units_;
  bool ordered_;
  weight_model model_;
  bool weigh_ordered_;
  bool diagonal_;
  bool misses_;
  bool all_line_rows_;
  LineRowsOut rows_out_;
  double* rows_ = nullptr;  // the per-line connection rows: out_'s, or the caller's memory
  arma::uword p_ = 0;
  arma::uword width_ = 0;
  std::vector<char> started_;
  arma::vec directed_hits_;
  arma::vec directed_misses_;
  arma::vec self_;
};

ConversationNetworkResults networks_of_units(
    const arma::vec& tensor, const std::vector<int>& dims, const std::vector<int>& dims_receiver,
    const arma::Mat<std::int32_t>& context_lookup, const std::vector<int>& unit_rows,
    const std::vector<std::int32_t>& unit, arma::uword n_units, const arma::mat& codes,
    const arma::vec& times, bool ordered, weight_model model, bool misses, bool diagonal,
    bool clamp_directed, bool all_line_rows, const LineRowsOut& rows_out) {
  ConversationNetworkResults result;
  UnitNetworkSink sink(result, unit, n_units, ordered, model, ordered && !clamp_directed,
                       diagonal, misses, all_line_rows, rows_out);
  // The accumulation always runs directed: an unordered network is the fold of the directed
  // counts.
  accumulate_tensor_lines(tensor, dims, dims_receiver, context_lookup, unit_rows, codes, times,
                          true, misses, sink);
  return result;
}

// The response lines of a conversation and their units, from line_units (one entry per line:
// a unit 0 .. n_units-1, or -1 for a line that is ground only). Each entry is read once,
// checked, and the checked copy is all that is used afterwards.
void response_lines(const arma::Col<std::int32_t>& line_units, std::int32_t n_units,
                    arma::uword lines, std::vector<int>& rows, std::vector<std::int32_t>& unit) {
  if (n_units < 0) {
    throw std::invalid_argument("n_units must not be negative, got " + std::to_string(n_units));
  }
  if (line_units.n_elem != lines) {
    throw std::invalid_argument("line_units must have one entry per line of codes (" +
                                std::to_string(lines) + "), got " +
                                std::to_string(line_units.n_elem));
  }
  for (arma::uword i = 0; i < lines; ++i) {
    const std::int32_t u = detail::read_once(line_units.memptr() + i);
    if (u < -1 || u >= n_units) {
      throw std::invalid_argument("line_units must hold -1 (ground only) or a unit from 0 to "
                                  "n_units - 1 (" + std::to_string(n_units - 1) +
                                  "), but line " + std::to_string(i) + " holds " +
                                  std::to_string(u));
    }
    if (u >= 0) {
      rows.push_back(static_cast<int>(i));
      unit.push_back(u);
    }
  }
}

// Column 0 of a matrix as a vector (through detail::column: a matrix without rows has no
// memory to bind a column view to).
arma::vec first_column(const arma::mat& m) {
  arma::vec v(m.n_rows, arma::fill::none);
  const double* column = detail::column(m, 0);
  std::copy(column, column + m.n_rows, v.memptr());
  return v;
}

}  // namespace

UnitNetworkResults accumulate_unit_networks(const arma::vec& tensor, const std::vector<int>& dims,
                                            const std::vector<int>& dims_receiver,
                                            const arma::Mat<std::int32_t>& context_lookup,
                                            const std::vector<int>& unit_rows,
                                            const arma::mat& codes, const arma::vec& times,
                                            bool ordered, weight_model model, bool misses,
                                            bool diagonal) {
  const std::vector<std::int32_t> one_unit(unit_rows.size(), 0);
  ConversationNetworkResults all =
      networks_of_units(tensor, dims, dims_receiver, context_lookup, unit_rows, one_unit, 1,
                        codes, times, ordered, model, misses, diagonal, false, true, {});
  UnitNetworkResults result;
  result.connection_counts = first_column(all.connection_counts);
  result.row_connection_counts = std::move(all.row_connection_counts);
  result.self_connection_counts = first_column(all.self_connection_counts);
  result.row_self_connection_counts = std::move(all.row_self_connection_counts);
  if (misses) {
    result.miss_counts = first_column(all.miss_counts);
    result.row_miss_counts = std::move(all.row_miss_counts);
    result.self_miss_counts = first_column(all.self_miss_counts);
    result.row_self_miss_counts = std::move(all.row_self_miss_counts);
    result.has_misses = all.has_misses;
  }
  return result;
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

ConversationNetworkResults conversation_networks(
    const arma::vec& tensor, const std::vector<int>& dims, const std::vector<int>& dims_receiver,
    const arma::Mat<std::int32_t>& context_lookup, const arma::Col<std::int32_t>& line_units,
    std::int32_t n_units, const arma::mat& codes, const arma::vec& times, bool ordered,
    weight_model model, bool misses, bool diagonal, bool clamp_directed, bool all_line_rows,
    const LineRowsOut& rows_out) {
  const arma::uword n = codes.n_cols;
  std::vector<int> unit_rows;
  std::vector<std::int32_t> unit;
  response_lines(line_units, n_units, n, unit_rows, unit);
  return networks_of_units(tensor, dims, dims_receiver, context_lookup, unit_rows, unit,
                           static_cast<arma::uword>(n_units), codes, times, ordered, model,
                           misses, diagonal, clamp_directed, all_line_rows, rows_out);
}

}  // namespace orvek
