// The checks and the memory the two batch computations share.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "liborvek/detail/checks.hpp"
#include "liborvek/network/batch.hpp"

namespace orvek::pipeline {

// Turns a batch's index arrays into checked copies and sizes, and gives the two batch computations
// their memory. read_batch_lines must come first: it fills the BatchLines whose offsets, column
// numbers and units are then used as indices without another test. ConversationCodes follows those
// offsets to hand out one conversation's columns, and require_rows_out compares the caller's row
// buffer with the response lines counted there. The pair count from the same pass sizes the
// carried results in allocate_results. Bad input ends in std::invalid_argument, memory that cannot
// be had in detail::memory_error.
std::int32_t checked_unit(std::int32_t u, std::int32_t n_units, arma::uword line) {
  // With n_units 3 the accepted values are -1, 0, 1 and 2; with n_units 0 only -1 passes, so every
  // line is then ground.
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

// The note lands inside the parentheses, after the wanted count: 4 times for 5 lines read "times
// must have one entry per line (5, the length of rows), got 4".
void require_length(arma::uword got, arma::uword wanted, const char* what, const char* note) {
  if (got != wanted) {
    throw std::invalid_argument(std::string(what) + " (" + text(wanted) + note + "), got " +
                                text(got));
  }
}

BatchLines read_batch_lines(const ConversationBatch& batch, const TensorWindows* windows) {
  const arma::mat& codes = batch.codes;
  const arma::Col<std::int64_t>& rows = batch.rows;
  const arma::Col<std::int64_t>& starts = batch.starts;
  const arma::Col<std::int32_t>& line_units = batch.line_units;
  const std::int32_t n_units = batch.n_units;
  const arma::Col<std::uint8_t>* carried = batch.carried;
  // Has to precede the cast to units_count below: a negative count would turn into a huge unsigned
  // one and size the per-unit vectors.
  require_units(n_units);
  const arma::uword n = rows.n_elem;
  constexpr const char* lines_note = ", the length of rows";
  if (windows != nullptr) {
    require_length(windows->times.n_elem, n, "times must have one entry per line", lines_note);
    // Without factors the lookup is never read, so its number of lines does not matter.
    if (windows->context_lookup.n_rows > 0) {
      require_length(windows->context_lookup.n_cols, n,
                     "context_lookup must have one row per line", lines_note);
    }
  }
  require_length(line_units.n_elem, n, "line_units must have one entry per line", lines_note);
  const auto units_count = static_cast<arma::uword>(n_units);
  if (carried != nullptr) {
    require_length(carried->n_elem, units_count, "carried must have one entry per unit",
                   ", n_units");
  }
  // conversations() is the size of starts minus one, which would wrap for an empty array.
  if (starts.n_elem == 0) {
    throw std::invalid_argument("starts must have one entry per conversation and one more (at "
                                "least [0]), got none");
  }

  BatchLines at;
  at.starts.resize(starts.n_elem);
  // Starting at 0, never decreasing and ending at n together split the lines into conversations
  // without gap or overlap. With n = 5, starts [0, 3, 3, 5] gives conversations of 3, 0 and 2
  // lines; [0] alone is valid only when n is 0.
  for (arma::uword c = 0; c < starts.n_elem; ++c) {
    const std::int64_t s = detail::read_once(starts.memptr() + c);
    if (c == 0 && s != 0) {
      throw std::invalid_argument("starts must begin at 0, got " + std::to_string(s));
    }
    // Compared with the copy kept from the previous step, not with the caller's memory read again.
    // As the first start is 0, this also rules out negative values before the cast to unsigned.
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

  // A row of codes, as the caller counts them, is a column of the p x rows matrix here, hence
  // n_cols as the bound. With no columns, any line at all is refused.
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
  // A null carried leaves the copy empty, which is_carried reads as no unit carried; otherwise any
  // nonzero flag is stored as 1.
  if (carried != nullptr) {
    at.carried.resize(units_count);
    for (arma::uword u = 0; u < units_count; ++u) {
      at.carried[u] = detail::read_once(carried->memptr() + u) != 0 ? 1 : 0;
    }
  }

  // What the work needs to hold: the longest conversation, the pairs, the units that return.
  constexpr arma::uword never = std::numeric_limits<arma::uword>::max();
  // Per unit, the last conversation in which it had a response line. Take units [0, 1, 0] and [1,
  // -1] as two conversations: responses is 4, and with nothing carried returning is 1, for unit 1
  // in the second. Were unit 1 carried, pairs would be 2 and returning 0.
  std::vector<arma::uword> seen_in(units_count, never);
  for (arma::uword c = 0; c < at.conversations(); ++c) {
    const arma::uword s = at.starts[c];
    const arma::uword e = at.starts[c + 1];
    at.longest = std::max(at.longest, e - s);
    arma::uword returning = 0;
    for (arma::uword i = s; i < e; ++i) {
      const std::int32_t u = at.units[i];
      if (u < 0) continue;
      ++at.responses;
      arma::uword& seen = seen_in[static_cast<std::size_t>(u)];
      // Further lines of a unit in the same conversation count as responses, but add neither a
      // pair nor a return.
      if (seen == c) continue;
      if (at.is_carried(u)) {
        ++at.pairs;
      } else if (seen != never) {
        ++returning;
      }
      seen = c;
    }
    at.returning = std::max(at.returning, returning);
  }
  // The accumulation numbers the lines of a conversation with 32-bit integers.
  detail::require_int32(static_cast<std::int64_t>(at.longest),
                        "number of lines of a conversation");
  return at;
}

void require_rows_out(const RowsOut& rows_out, const BatchLines& at, arma::uword width) {
  // Null data means no rows are wanted, and the sizes beside it are then ignored.
  if (rows_out.data != nullptr && (rows_out.rows != at.responses || rows_out.width != width)) {
    throw std::invalid_argument(
        "rows_out must have one row per response line and one column per network value (" +
        text(at.responses) + "x" + text(width) + "), got " + text(rows_out.rows) + "x" +
        text(rows_out.width));
  }
}

arma::mat ConversationCodes::of(arma::uword c) {
  const arma::uword s = at_.starts[c];
  const arma::uword lines = at_.starts[c + 1] - s;
  const arma::uword p = codes_.n_rows;
  // Must return before at_.rows[s] is read: for an empty last conversation s equals the number of
  // lines, one past the end.
  if (lines == 0) return arma::mat(p, 0);
  const arma::uword first_row = at_.rows[s];
  bool consecutive = true;
  for (arma::uword i = 1; consecutive && i < lines; ++i) {
    // Columns 4, 5, 6 are read in place; 4, 6, 5 or 4, 4, 5 are gathered, so order and repeats are
    // kept.
    consecutive = at_.rows[s + i] == first_row + i;
  }
  if (consecutive) return columns_of(codes_, first_row, lines);
  // Sized for the longest conversation the first time gathering is needed, so later calls find it
  // large enough and do not allocate again.
  if (gathered_.n_cols < lines) gathered_.set_size(p, at_.longest);
  for (arma::uword i = 0; i < lines && p > 0; ++i) {
    std::memcpy(detail::column(gathered_, i), detail::column(codes_, at_.rows[s + i]),
                p * sizeof(double));
  }
  // Only the first `lines` columns are shown; those beyond may hold codes of an earlier, longer
  // conversation.
  return columns_of(gathered_, 0, lines);
}

namespace {

// "<size> (<values> values for each of <units> units and <pairs> carried sums[, and <scratch>
// values of working memory])": what a batch's results would take.
std::string results_text(long double bytes, arma::uword n_units, arma::uword pairs,
                         arma::uword row_values, arma::uword scratch) {
  return detail::bytes_text(static_cast<double>(bytes)) + " (" + text(row_values) +
         " values for each of " + text(n_units) + " units and " + text(pairs) +
         " carried sums" +
         (scratch > 0 ? ", and " + text(scratch) + " values of working memory" : "") + ")";
}

}  // namespace

void allocate_results(NetworkResults& out, const std::vector<network_table>& tables,
                      const PerTable<arma::uword>& width, arma::uword n_units, arma::uword pairs,
                      arma::uword scratch) {
  // Counted in long double: a count of values that would wrap 64 bits still compares as large.
  arma::uword row_values = 0;
  // Scratch is only counted here, so that the check covers the peak; allocate_scratch allocates it
  // separately.
  long double values = static_cast<long double>(scratch);
  for (const network_table t : tables) {
    row_values += width[t];
    // Two tables of width 10 with 100 units and 5 pairs need 2 * 10 * 105 = 2100 values, 16800
    // bytes, shown as "16.4 KiB".
    values += static_cast<long double>(width[t]) * (static_cast<long double>(n_units) + pairs);
  }
  const long double bytes = values * sizeof(double);
  const std::uint64_t memory = detail::physical_memory();
  // When the system does not tell its memory (0), this check is skipped and only a failed
  // allocation below is reported.
  if (memory > 0 && bytes > static_cast<long double>(memory)) {
    throw detail::memory_error("the results would take " +
                               results_text(bytes, n_units, pairs, row_values, scratch) +
                               ", more than this machine's memory (" +
                               detail::bytes_text(static_cast<double>(memory)) + ")");
  }
  try {
    for (const network_table t : tables) {
      // The zeros are what a unit without response lines keeps as its totals. n_units is 0 when
      // the totals are the caller's own.
      out.sums[t].zeros(width[t], n_units);
      out.parts[t].set_size(width[t], pairs);  // every column written by the computation
    }
  } catch (const std::bad_alloc&) {
    throw detail::memory_error("the results would take " +
                               results_text(bytes, n_units, pairs, row_values, scratch) +
                               ", and that much memory could not be allocated");
  }
}

void allocate_scratch(arma::mat& scratch, arma::uword width, arma::uword columns) {
  try {
    // The values are left unset, so each column must be written before it is read.
    scratch.set_size(width, columns);
  } catch (const std::bad_alloc&) {
    // Width is made a double before multiplying, so a product too large for the integer type does
    // not wrap in the message.
    throw detail::memory_error(
        "the working memory would take " +
        detail::bytes_text(static_cast<double>(width) * columns * sizeof(double)) + " (" +
        text(columns) + " sums of " + text(width) + " values), and that much memory could not "
        "be allocated");
  }
}

}  // namespace orvek::pipeline
