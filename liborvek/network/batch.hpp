// What the two batch computations (batch_networks.cpp, stanza_networks.cpp) share: the batch's
// index arrays read once and checked, the codes of one conversation, and the allocation of the
// results. Internal to network/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "liborvek/detail/armadillo.hpp"

#include "liborvek/detail/checks.hpp"
#include "liborvek/network/network.hpp"

namespace orvek::pipeline {

inline std::string text(arma::uword value) { return std::to_string(value); }

/// "<what> (<wanted><note>), got <got>" (std::invalid_argument) when got is not wanted.
void require_length(arma::uword got, arma::uword wanted, const char* what,
                    const char* note = "");

/// n_units 0 or more (std::invalid_argument).
void require_units(std::int32_t n_units);

/// A unit of line_units, checked: -1 (ground only) or 0 .. n_units-1 (std::invalid_argument).
std::int32_t checked_unit(std::int32_t u, std::int32_t n_units, arma::uword line);

/// A batch's index arrays, each value read once and checked; these copies are all that is used
/// afterwards, so a value another thread writes meanwhile is never used unchecked.
struct BatchLines {
  std::vector<arma::uword> rows;      // per line, its column of codes
  std::vector<arma::uword> starts;    // per conversation its first line; the number of lines last
  std::vector<std::int32_t> units;    // per line, its unit or -1
  std::vector<std::uint8_t> carried;  // per unit, 1 when carried (empty: none is)
  arma::uword responses = 0;          // response lines
  arma::uword longest = 0;            // lines of the longest conversation
  arma::uword pairs = 0;              // (conversation, carried unit) pairs
  // The most units of one conversation, not carried, that had response lines in an earlier
  // conversation of the batch: the sums a conversation must hold apart from their totals.
  arma::uword returning = 0;

  arma::uword conversations() const { return starts.size() - 1; }
  bool is_carried(std::int32_t u) const {
    return !carried.empty() && carried[static_cast<std::size_t>(u)] != 0;
  }
};

/// Reads and checks the batch's index arrays (and, given the tensor windows, the lengths of
/// their per-line arrays), in the order the error messages are documented.
BatchLines read_batch_lines(const ConversationBatch& batch, const TensorWindows* windows);

/// The rows_out check of both batch functions: m x width, m the response lines.
void require_rows_out(const RowsOut& rows_out, const BatchLines& at, arma::uword width);

/// The codes of one conversation at a time, as a p x lines matrix: its columns of `codes` read
/// in place when they are one run of consecutive columns, otherwise gathered into memory
/// allocated once (for the longest conversation).
class ConversationCodes {
 public:
  ConversationCodes(const arma::mat& codes, const BatchLines& at) : codes_(codes), at_(at) {}
  /// Conversation c's codes; valid until the next call.
  arma::mat of(arma::uword c);

 private:
  const arma::mat& codes_;
  const BatchLines& at_;
  arma::mat gathered_;
};

/// `count` columns of m from column `first` on, read in place (an empty matrix when there is
/// nothing to read: the external-memory constructor wants real memory).
template <typename eT>
arma::Mat<eT> columns_of(const arma::Mat<eT>& m, arma::uword first, arma::uword count) {
  if (m.n_rows == 0 || count == 0) return arma::Mat<eT>(m.n_rows, count);
  return arma::Mat<eT>(const_cast<eT*>(detail::column(m, first)), m.n_rows, count, false, true);
}

/// Allocates a batch's results, per table in `tables` (width[t] values a row): the sums, zeros,
/// one column per unit, and the parts, one column per carried pair (each to be written in full),
/// after checking that they and `scratch` values of working memory fit in the machine's memory.
/// Results that do not fit raise detail::memory_error (std::bad_alloc) saying how large they
/// would be, before anything large is allocated; so does an allocation that fails.
void allocate_results(NetworkResults& out, const std::vector<network_table>& tables,
                      const PerTable<arma::uword>& width, arma::uword n_units, arma::uword pairs,
                      arma::uword scratch);

/// Working memory of `columns` columns of `width` values, counted in allocate_results' check
/// beforehand: an allocation that fails raises detail::memory_error saying how large it was.
void allocate_scratch(arma::mat& scratch, arma::uword width, arma::uword columns);

}  // namespace orvek::pipeline
