// The stanza networks of every unit of a batch of conversations (stanza_networks).
//
// Every response line's stanza row is made (StanzaRows) and added to its unit's sum of the
// conversation at once, a piece of whole columns at a time, so that what the work holds is the
// results and one piece of one row: a conversation of thousands of lines with thousands of
// codes has gigabytes of rows but networks of megabytes. The rows, their weight and their
// order of addition are those of accumulate_stanza's rows summed per unit in line order and
// folded across conversations (fold_row), so every result is the same to the bit.
//
// Where a unit's sum of a conversation goes: a carried unit's straight into its pair; a unit's
// first conversation in the batch straight into its totals (the fold's first part is written as
// it is); only a unit that returns from an earlier conversation sums into working memory, which
// is then added to its totals, as the fold adds a later part.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "liborvek/accumulate/accumulate.hpp"
#include "liborvek/detail/checks.hpp"
#include "liborvek/network/batch.hpp"
#include "liborvek/network/network.hpp"

namespace orvek {

namespace {

using pipeline::allocate_results;
using pipeline::allocate_scratch;
using pipeline::BatchLines;
using pipeline::ConversationCodes;
using pipeline::read_batch_lines;
using pipeline::require_rows_out;

// Values of a row written at a time: pieces of about 32 KiB stay in the cache between being
// written and being added.
constexpr arma::uword default_block = 4096;

// The pieces a row is written in: runs of whole columns of at least `block` values (the last
// one shorter), as column boundaries, first 0 and last columns(). A row no longer than a piece
// is one piece.
std::vector<arma::uword> pieces_of(const StanzaRows& rows, arma::uword block) {
  std::vector<arma::uword> bounds{0};
  const arma::uword columns = rows.columns();
  for (arma::uword j = 1; j <= columns; ++j) {
    if (j == columns || rows.column_start(j) - rows.column_start(bounds.back()) >= block) {
      bounds.push_back(j);
    }
  }
  if (bounds.size() == 1) bounds.push_back(columns);  // no columns: one empty piece
  return bounds;
}

}  // namespace

NetworkResults stanza_networks(const StanzaNetworksArgs& args) {
  const ConversationBatch& batch = args.batch;
  const BatchLines at = read_batch_lines(batch, nullptr);
  StanzaRows::check_window(args.window_back);
  const arma::uword width = StanzaRows::width_for(batch.codes.n_rows, args.ordered);
  require_rows_out(args.rows_out, at, width);

  const auto units_count = static_cast<arma::uword>(batch.n_units);
  const std::vector<network_table> tables{network_table::connections};
  PerTable<arma::uword> widths;
  widths[network_table::connections] = width;
  NetworkResults out;
  allocate_results(out, tables, widths, units_count, at.pairs, at.returning * width);
  out.tables = tables;
  out.part_units.resize(at.pairs);
  arma::mat& totals = out.sums[network_table::connections];
  arma::mat& parts = out.parts[network_table::connections];
  arma::mat returning;  // the sums of the units that return, one column each
  allocate_scratch(returning, width, at.returning);

  // The binary clamp is the stanza's own, as accumulate_stanza applies it; sqrt and log1p weigh
  // each row as weight_rows does; product leaves it raw.
  const weight_model model = args.model;
  const bool binary = model == weight_model::binary;
  const bool weighs = model == weight_model::sqrt || model == weight_model::log1p;
  const arma::uword block = args.block > 0 ? args.block : default_block;
  arma::vec piece;  // a piece of a row, when the rows are not kept

  constexpr arma::uword never = std::numeric_limits<arma::uword>::max();
  std::vector<arma::uword> seen_in(units_count, never);  // the last conversation with lines
  std::vector<std::uint8_t> started(units_count, 0);     // totals written
  std::vector<double*> sum_of(units_count, nullptr);     // where the unit's sum goes
  std::vector<std::uint8_t> first(units_count, 0);       // its next line is its first here
  std::vector<std::int32_t> present;                     // the units of the conversation
  std::vector<std::int32_t> folded;                      // those summed apart, then folded
  arma::uword pair = 0;
  arma::uword response = 0;  // response lines before, in batch order
  ConversationCodes conversation_codes(batch.codes, at);

  for (arma::uword c = 0; c < at.conversations(); ++c) {
    const arma::uword s = at.starts[c];
    const arma::uword lines = at.starts[c + 1] - s;
    present.clear();
    for (arma::uword i = s; i < s + lines; ++i) {
      const std::int32_t u = at.units[i];
      if (u < 0 || seen_in[static_cast<std::size_t>(u)] == c) continue;
      seen_in[static_cast<std::size_t>(u)] = c;
      present.push_back(u);
    }
    if (present.empty()) continue;

    // Pairs by conversation, then unit ascending.
    std::sort(present.begin(), present.end());
    out.pairs += present.size();
    folded.clear();
    for (const std::int32_t u : present) {
      const auto k = static_cast<std::size_t>(u);
      first[k] = 1;
      if (at.is_carried(u)) {
        out.part_units[pair] = u;
        sum_of[k] = detail::column(parts, pair++);
      } else if (started[k] == 0) {
        sum_of[k] = detail::column(totals, k);
        started[k] = 1;
      } else {
        sum_of[k] = detail::column(returning, folded.size());
        folded.push_back(u);
      }
    }

    const arma::mat codes = conversation_codes.of(c);
    StanzaRows rows(codes, args.window_back, args.window_forward, binary, args.ordered);
    const std::vector<arma::uword> bounds = pieces_of(rows, block);
    if (args.rows_out.data == nullptr && piece.n_elem == 0) {
      arma::uword longest = 0;
      for (std::size_t b = 1; b < bounds.size(); ++b) {
        longest = std::max(longest, rows.column_start(bounds[b]) -
                                        rows.column_start(bounds[b - 1]));
      }
      piece.set_size(longest);
    }
    for (arma::uword i = 0; i < lines; ++i) {
      const std::int32_t u = at.units[s + i];
      if (u < 0) continue;
      const auto k = static_cast<std::size_t>(u);
      rows.go_to(static_cast<std::int64_t>(i));
      double* kept = args.rows_out.data != nullptr ? args.rows_out.data + response * width
                                                   : nullptr;
      ++response;
      for (std::size_t b = 1; b < bounds.size(); ++b) {
        const arma::uword from = rows.column_start(bounds[b - 1]);
        const arma::uword count = rows.column_start(bounds[b]) - from;
        double* values = kept != nullptr ? kept + from : piece.memptr();
        rows.write(bounds[b - 1], bounds[b], values);
        if (weighs) apply_weight_model(values, count, model, args.ordered);
        fold_row(values, count, sum_of[k] + from, first[k] != 0);
      }
      first[k] = 0;
    }
    // The returning units' sums of this conversation, added to their totals.
    for (std::size_t j = 0; j < folded.size(); ++j) {
      fold_row(detail::column(returning, j), width,
               detail::column(totals, static_cast<arma::uword>(folded[j])), false);
    }
  }
  return out;
}

}  // namespace orvek
