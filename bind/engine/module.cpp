// liborvek._engine: the native entry points of the liborvek package that the public module
// _liborvek does not offer. Built from the same numeric core and the same argument conversions.
//
// batch_networks computes every unit of a batch of conversations in one call, and folds each
// unit's conversations into its totals as it goes; stanza_networks does the same for the stanza
// windows, summing each line's row as it is made. Calling accumulate_unit_networks once per
// unit would check and scan each conversation again for every unit, and adding the
// conversations up in Python would cost as much again and hold every (unit, conversation) sum
// at once; fold_rows is that addition for the sums that meet only in the package (from other
// batches, other workers, other windows). number_strings numbers a text column's rows from its
// Arrow buffers without the interpreter lock, which pandas' factorize holds for part of its
// work, so the pieces of a table's factor columns are numbered side by side on threads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include "liborvek/network/network.hpp"
#include "liborvek/detail/checks.hpp"
#include "liborvek/table/strings.hpp"

#include "bind/common/convert.hpp"

namespace vesk::bind::engine {

namespace nb = nanobind;
using namespace nb::literals;
using namespace vesk::bind::py;

// Index arrays are taken exactly as the package makes them (the arguments are marked
// noconvert), never as a cast of another dtype that could wrap or truncate: line units as
// int32, line numbers and groups as int64.
template <typename Scalar>
using exact_vector = nb::ndarray<const Scalar, nb::shape<-1>, nb::c_contig, nb::device::cpu>;
using units_arg = exact_vector<std::int32_t>;
using indices_arg = exact_vector<std::int64_t>;
// Flags, one byte each: uint8 or bool.
using flags_arg = std::variant<exact_vector<std::uint8_t>, exact_vector<bool>>;
using started_arg =
    std::variant<nb::ndarray<std::uint8_t, nb::shape<-1>, nb::c_contig, nb::device::cpu>,
                 nb::ndarray<bool, nb::shape<-1>, nb::c_contig, nb::device::cpu>>;
// Memory the caller wants written: exactly a writable, C-ordered float64 array (an implicit
// conversion would write into a temporary copy).
using out_matrix_arg = nb::ndarray<double, nb::shape<-1, -1>, nb::c_contig, nb::device::cpu>;

constexpr const char* module_doc =
    "liborvek._engine: batches of conversations in one call, and the numbering of a table's text\n"
    "columns (private to the liborvek package).";

constexpr const char* batch_networks_doc =
    "The networks of every unit of a batch of conversations in one call.\n"
    "\n"
    "tensor, dims, dims_receiver, ordered, weight, misses and diagonal are those of\n"
    "_liborvek.accumulate_unit_networks. codes (N x p) holds the batch's lines in any order;\n"
    "rows (int64) lists, in line order, the row of codes of each of the batch's n lines.\n"
    "times (n) and context_lookup (n x F) are in line order. starts (int64, one entry per\n"
    "conversation and one more) cuts the lines into conversations: conversation c is lines\n"
    "starts[c] .. starts[c+1]-1, starting at 0 and ending at n. line_units (int32, n) names\n"
    "the unit (0 .. n_units-1) whose response line each line is, or -1 for a line that is\n"
    "ground only.\n"
    "\n"
    "Each conversation is accumulated as accumulate_unit_networks accumulates it, every unit\n"
    "summing its response lines in line order. A unit's sums of each conversation are then\n"
    "folded into its totals as fold_rows folds, conversations in the order given: the first\n"
    "writes, each later one adds. clamp_directed=True clamps each line's directed values to 1\n"
    "under 'binary' before they are summed, as 'binary' does undirected.\n"
    "\n"
    "Returns a dict: connection_counts (n_units x width), self_connection_counts (n_units x p)\n"
    "and, with misses, miss_counts and self_miss_counts: the totals, zeros for a unit without\n"
    "response lines. Units flagged in carried (uint8 or bool, n_units; None: none) are not\n"
    "folded: their totals are zeros, and each of their sums of one conversation is a row of\n"
    "the pair_ entry of the table (pair_connection_counts, ...), one row per conversation and\n"
    "carried unit with response lines in it, by conversation, then unit ascending (no rows\n"
    "when nothing is carried). rows_out (writable C-ordered float64, response lines x width)\n"
    "receives each response line's connection row, raw (folded when unordered, never\n"
    "weighted), in line order.\n"
    "The dict also holds part_units (int32, the unit of each pair_ row) and pairs (the\n"
    "number of (conversation, unit) pairs summed, carried or not).\n"
    "\n"
    "totals (a list of writable C-ordered float64 arrays, one per table in the order above,\n"
    "each n_units x its width) and started (a writable uint8 or bool array, n_units) fold the\n"
    "units that are not carried into those totals in place, as fold_rows folds: where\n"
    "started is 0 the unit's first sum writes and sets it, elsewhere it adds. The dict then\n"
    "holds no totals. Only the rows of units with response lines that are not carried are\n"
    "written, so calls on disjoint units may share the totals.";

constexpr const char* stanza_networks_doc =
    "The stanza networks of every unit of a batch of conversations in one call.\n"
    "\n"
    "codes, rows, starts, line_units, n_units and carried are those of batch_networks;\n"
    "window_back, window_forward and ordered those of _liborvek.accumulate_stanza. Each\n"
    "conversation's response lines take their rows of accumulate_stanza (binary=True under\n"
    "'binary'; 'sqrt' and 'log1p' applied to each row as weight_rows applies them; 'product'\n"
    "raw), which each unit sums in line order; the sums are folded across conversations as\n"
    "batch_networks folds them. The rows are summed as they are made, never all held.\n"
    "\n"
    "Returns a dict: connection_counts (n_units x width) and pair_connection_counts, as\n"
    "batch_networks returns them. rows_out (writable C-ordered float64, response lines x\n"
    "width) receives each response line's weighted row, in line order. block: values of a row\n"
    "made at a time (0: the default; a few make the rows cross many piece boundaries, for\n"
    "tests). Results that cannot fit in the machine's memory raise MemoryError saying how large\n"
    "they would be. part_units and pairs as batch_networks gives them.";

// Worked example: values [[1, 2], [3, 4], [5, 6]] with groups [1, 0, 1] and started [0, 0]. Row 0
// overwrites totals[1] with [1, 2], row 1 overwrites totals[0] with [3, 4], and row 2 adds to give
// totals[1] = [6, 8]; started ends as [1, 1]. Because the first row of a group overwrites, totals
// need not be zeroed beforehand, but started must be.
constexpr const char* fold_rows_doc =
    "Adds rows into per-group totals in place, in row order.\n"
    "\n"
    "For each row r of values (k x w) in turn, with g = groups[r] (int64, 0 .. n-1): when\n"
    "started[g] is 0, totals[g] = values[r] and started[g] = 1; otherwise totals[g] +=\n"
    "values[r]. totals (n x w) is a writable C-ordered float64 array, started (n) a writable\n"
    "uint8 or bool array. Every group is checked before anything is written.";

// Worked example: codes [[1, 0], [2, 0], [0, 3]] with line_units [0, 0, 1] gives [[2, 0], [0, 1]].
// The value 2 counts once, since lines are counted and not values added up.
constexpr const char* unit_code_counts_doc =
    "Per unit and code, the number of the unit's lines that hold the code (a value other than\n"
    "0): an n_units x p array. line_units (int32, one entry per line of codes) names the unit\n"
    "(0 .. n_units-1) whose response line each line is, or -1.";

// Worked example: a first chunk holding "b", "a" and a second holding "b", "" give codes [0, 1, 0,
// 2] and first [0, 1, 3]. The row numbers in first run on across the chunk boundary, and an empty
// string is a value like any other.
constexpr const char* number_strings_doc =
    "Numbers the rows of an Arrow string or large_string column without nulls, in first-seen\n"
    "order, from its buffers.\n"
    "\n"
    "offsets: per chunk, its offsets (int32 for string, int64 for large_string; rows + 1\n"
    "entries, from the chunk's own offset on); data: per chunk, its data bytes (uint8). The\n"
    "chunks are one column, rows counted across them. Rows are equal when their bytes are.\n"
    "Returns (codes, first): codes (int32 when the rows fit in 32 bits, else int64) numbers\n"
    "each row, the first distinct value 0; first (int64) is, per code, the first row holding\n"
    "it. Offsets that decrease or point past their data raise ValueError.";

// The element type is named by the caller and must be as wide as the array's own, because the
// length is taken over as a count of elements. The result reads the array's memory in place, and
// so must not outlive the argument, except when view_of has to copy a misaligned buffer or meets
// an empty array.
template <typename Scalar, typename Array>
arma::Col<Scalar> vector_of(const Array& array) {
  // The cast lets a bool array be read as uint8 bytes and is otherwise a change between integer
  // types of one width. It converts no values, so a Scalar of another size would read past the end
  // or mix neighbouring elements.
  return view_of<arma::Col<Scalar>>(reinterpret_cast<const Scalar*>(array.data()),
                                    array.shape(0));
}

// The carried flags, uint8 or bool, as bytes.
arma::Col<std::uint8_t> flags_of(const flags_arg& flags) {
  // Both alternatives of the variant are read as uint8, which gives std::visit the single return
  // type it needs and spares the callers a second case for bool.
  return std::visit([](const auto& a) { return vector_of<std::uint8_t>(a); }, flags);
}

// The views of a batch's arguments, for the whole call (the arguments live as long), and the
// batch they make. Each view is initialised in place from the argument, never moved or copied.
struct BatchViews {
  // Fills the const members straight from the functions that make the views. The arguments are
  // only borrowed: this object keeps no reference to the Python arrays, so the caller's frame must
  // hold them for as long as the views are used.
  BatchViews(const f64_matrix& codes, const indices_arg& rows, const indices_arg& starts,
             const units_arg& line_units, const std::optional<flags_arg>& carried)
      : lines(lines_view(codes)), line_rows(vector_of<std::int64_t>(rows)),
        line_starts(vector_of<std::int64_t>(starts)),
        units(vector_of<std::int32_t>(line_units)) {
    // Without an argument the optional stays empty, which batch() turns into a null pointer. With
    // one, the temporary view is moved into the optional; a moved Armadillo view still points at
    // the external memory, so the flags are not duplicated by this step.
    if (carried) carried_units = flags_of(*carried);
  }
  // batch() hands out a pointer to a member of this very object, so a copy would leave earlier
  // batches tied to the original. Deleting the copy operations also keeps the compiler from
  // supplying move operations.
  BatchViews(const BatchViews&) = delete;
  BatchViews& operator=(const BatchViews&) = delete;

  // The carried flags go in by address, so the batch must not be used after this object is gone.
  // Both callers meet this by keeping the views as a local of the same lambda that runs the
  // computation. A null pointer stands for no carried units, which is distinct from an array of
  // zeros only in how it is passed.
  orvek::ConversationBatch batch(int n_units) const {
    return {lines, line_rows, line_starts, units, n_units,
            carried_units ? &*carried_units : nullptr};
  }

  // Row r of the N x p codes array is column r here, so one line's codes lie next to each other in
  // memory. The const matters: view_of casts the constness of the caller's buffer away, and a
  // const member is what stops the matrix from being written through.
  const arma::mat lines;
  const arma::Col<std::int64_t> line_rows;
  // One entry longer than the number of conversations. A conversation's length is the difference
  // of two neighbours: [0, 3, 5] gives lengths 3 and 2.
  const arma::Col<std::int64_t> line_starts;
  const arma::Col<std::int32_t> units;
  // Not const like the others, because the constructor's body fills it after the member
  // initialisers have run.
  std::optional<arma::Col<std::uint8_t>> carried_units;
};

// A vector as a NumPy array that owns it (moved to the heap, never copied).
template <typename Scalar>
nb::ndarray<nb::numpy, Scalar, nb::ndim<1>> ndarray_owning(std::vector<Scalar>&& values) {
  // Moving a vector hands over its buffer, so the values stay where the computation wrote them and
  // only the small vector object is new on the heap.
  auto held = std::make_unique<std::vector<Scalar>>(std::move(values));
  std::vector<Scalar>* owned = held.get();
  // The capsule's deleter frees the vector once the last array using it is gone. Until the capsule
  // exists, held still owns the vector, so an exception here frees it once. Releasing earlier
  // would leak it on such an exception, and not releasing at all would delete it twice.
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<Scalar>*>(p); });
  held.release();
  const std::size_t shape[1] = {owned->size()};
  return {owned->data(), 1, shape, owner};
}

// One column's chunks, one offsets type for all of them.
template <typename Offset>
using chunk_offsets = std::vector<exact_vector<Offset>>;
using chunks_offsets_arg = std::variant<chunk_offsets<std::int32_t>, chunk_offsets<std::int64_t>>;
using chunks_data_arg = std::vector<exact_vector<std::uint8_t>>;

// Runs the numbering for one pair of types, the width of the offsets and the width of the codes.
// rows must be the sum of the chunks' rows, which number_strings_of has worked out.
template <typename Offset, typename Code>
nb::tuple numbered_strings(const std::vector<orvek::StringChunk<Offset>>& chunks,
                           std::size_t rows) {
  // Sized in full before the call, because number_strings receives only a pointer to the codes and
  // no length: a count that is too small would let it write past the end.
  std::vector<Code> codes(rows);
  // Only the numbering runs without the interpreter lock. It is back in hand when the capsules,
  // arrays and tuple are made below, which need it.
  std::vector<std::int64_t> first =
      without_gil([&] { return orvek::number_strings(chunks, codes.data()); });
  return nb::make_tuple(ndarray_owning(std::move(codes)), ndarray_owning(std::move(first)));
}

// Turns the arrays into plain pointers and lengths and picks the width of the codes. The chunks
// own nothing, so the offsets and data arguments must stay alive until the numbering has returned.
template <typename Offset>
nb::tuple number_strings_of(const chunk_offsets<Offset>& offsets, const chunks_data_arg& data) {
  // Has to come before the loop, which indexes data with the positions of offsets.
  if (offsets.size() != data.size()) {
    throw std::invalid_argument("offsets and data must hold one array per chunk, got " +
                                std::to_string(offsets.size()) + " and " +
                                std::to_string(data.size()));
  }
  std::vector<orvek::StringChunk<Offset>> chunks(offsets.size());
  std::size_t rows = 0;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    // A chunk without rows still has one offset. An array with none would make the unsigned
    // shape(0) - 1 below wrap round to the largest size_t and be taken for a huge row count.
    if (offsets[k].shape(0) == 0) {
      throw std::invalid_argument("the offsets of chunk " + std::to_string(k) +
                                  " must hold one entry more than its rows");
    }
    // The offsets are read through a typed pointer, without the aligned copy that view_of falls
    // back on, so a misaligned array is refused. The data arrays need no such test, as single
    // bytes fit any address.
    if (!aligned<Offset>(offsets[k].data())) {
      throw std::invalid_argument("the offsets of chunk " + std::to_string(k) +
                                  " must be aligned to their type");
    }
    // Offsets [0, 3, 3, 7] make three rows, of 3, 0 and 4 bytes: four entries less one. The length
    // of the data goes along so that offsets can be held against it.
    chunks[k] = {offsets[k].data(), offsets[k].shape(0) - 1, data[k].data(), data[k].shape(0)};
    rows += chunks[k].rows;
  }
  // Codes start at 0 and there are at most as many distinct values as rows, so the largest
  // possible code is rows - 1, which fits in 32 bits here. The choice rests on the row count,
  // known before the numbering, and not on the number of distinct values, known only after it. A
  // column without rows takes this branch as well.
  if (rows <= static_cast<std::size_t>(orvek::detail::int32_max)) {
    return numbered_strings<Offset, std::int32_t>(chunks, rows);
  }
  return numbered_strings<Offset, std::int64_t>(chunks, rows);
}

// A batch function's dict: network_dict's, the unit of each pair row and the number of pairs;
// without the totals when they were the caller's.
nb::dict batch_dict(orvek::NetworkResults&& r, bool caller_totals) {
  // Taken out first, because r is handed to network_dict as an rvalue below and should not be read
  // after that.
  std::vector<std::int32_t> part_units = std::move(r.part_units);
  const arma::uword pairs = r.pairs;
  // The false keeps the totals two-dimensional even for a single unit: with n_units = 1,
  // connection_counts is a 1 x width array and not a vector.
  nb::dict out = network_dict(std::move(r), "pair_", false);
  if (caller_totals) {
    // These names must match the ones network_dict writes, or a table would stay in the dict. The
    // contains test covers the miss tables, which are there only when they were computed. The
    // pair_ entries are kept, since carried units are not folded into the caller's totals.
    for (const char* name : {"connection_counts", "self_connection_counts", "miss_counts",
                             "self_miss_counts"}) {
      if (out.contains(name)) nb::del(out[name]);
    }
  }
  out["part_units"] = ndarray_owning(std::move(part_units));
  out["pairs"] = pairs;
  return out;
}

// The caller's writable matrix, written in place: it must sit at a double boundary.
orvek::RowsOut rows_out_of(const out_matrix_arg& array, const char* name) {
  // view_of answers misalignment with a private copy, but that cannot work for memory to be
  // written: the results would land in the copy and the caller's array would stay unchanged. So
  // the array is refused instead, and name tells the caller which argument it was.
  if (!aligned<double>(array.data())) {
    throw std::invalid_argument(std::string(name) + " must be aligned to 8 bytes (a NumPy array "
                                "of its own, or a slice of one)");
  }
  // Carries a raw pointer and the two dimensions, with no hold on the array, so the argument must
  // outlive every use of the result.
  return {array.data(), array.shape(0), array.shape(1)};
}

// Index arrays and arrays to be written are marked noconvert in the signatures below. For the
// first, a cast could change the values; for the second, a converted temporary would receive the
// writes and then be dropped. The float64 inputs may be converted, as they are only read.
void register_module(nb::module_& m) {
  m.doc() = module_doc;
  m.def(
      "batch_networks",
      [](const f64_vector& tensor, const int_list& dims, const int_list& dims_receiver,
         const i32_matrix& context_lookup, const f64_matrix& codes, const indices_arg& rows,
         const f64_vector& times, const indices_arg& starts, const units_arg& line_units,
         int n_units, const std::optional<flags_arg>& carried, bool ordered,
         const weight_arg& weight, bool misses, bool diagonal, bool clamp_directed,
         const std::optional<out_matrix_arg>& rows_out,
         const std::optional<std::vector<out_matrix_arg>>& totals,
         const std::optional<started_arg>& started) {
        const orvek::weight_model model = orvek::resolve_weight_model(weight);
        // Must run before lookup_view: when a level was refused, the caster accepted the argument
        // with an empty array, and only this call turns the recorded value into an error.
        require_whole_levels(context_lookup);
        const orvek::RowsOut out_rows = rows_out ? rows_out_of(*rows_out, "rows_out")
                                                 : orvek::RowsOut{};
        // One without the other has no meaning: the flags decide for each unit whether its first
        // sum overwrites the row in totals or adds to it.
        if (totals.has_value() != started.has_value()) {
          throw std::invalid_argument("totals and started are given together, or neither");
        }
        orvek::FoldInto into;
        if (totals) {
          // Without misses there are two tables, connections and self-connections, so a list that
          // also holds miss arrays is refused rather than partly ignored.
          const std::size_t tables = misses ? orvek::network_tables : 2;
          if (totals->size() != tables) {
            throw std::invalid_argument("totals must hold one array per table computed (" +
                                        std::to_string(tables) + "), got " +
                                        std::to_string(totals->size()));
          }
          // The position in the list decides which table an array receives, in the order of
          // all_network_tables. Each array passes the alignment test on its own, before anything
          // is computed.
          for (std::size_t t = 0; t < tables; ++t) {
            into.totals[orvek::all_network_tables[t]] = rows_out_of((*totals)[t], "totals");
          }
          // Points into the caller's own array, so the flags set during the fold are seen by later
          // calls that pass the same arrays. That is how totals build up over several batches.
          into.started = std::visit(
              [](const auto& a) { return reinterpret_cast<std::uint8_t*>(a.data()); }, *started);
          into.n_started = std::visit([](const auto& a) { return a.shape(0); }, *started);
        }
        // The views are built inside the lambda because they need no Python call, and as locals
        // they last until batch_networks has returned. Everything that can raise over the
        // arguments' form has been dealt with above, with the lock held.
        orvek::NetworkResults r = without_gil([&] {
          const BatchViews views(codes, rows, starts, line_units, carried);
          const arma::vec tensor_values = vector_view(tensor);
          const arma::Mat<std::int32_t> levels = lookup_view(context_lookup);
          const arma::vec line_times = vector_view(times);
          const orvek::BatchNetworksArgs args{
              views.batch(n_units),
              {tensor_values, dims, dims_receiver, levels, line_times},
              {ordered, model, misses, diagonal, clamp_directed},
              out_rows,
              totals ? &into : nullptr};
          return orvek::batch_networks(args);
        });
        // The second argument drops the totals from the dict when they were folded into the
        // caller's arrays.
        return batch_dict(std::move(r), totals.has_value());
      },
      "tensor"_a, "dims"_a, "dims_receiver"_a, "context_lookup"_a, "codes"_a,
      "rows"_a.noconvert(), "times"_a, "starts"_a.noconvert(), "line_units"_a.noconvert(),
      "n_units"_a, "carried"_a.noconvert().none() = nb::none(), "ordered"_a = false,
      "weight"_a = "binary", "misses"_a = true, "diagonal"_a = false,
      "clamp_directed"_a = false, "rows_out"_a.noconvert().none() = nb::none(),
      "totals"_a.noconvert().none() = nb::none(), "started"_a.noconvert().none() = nb::none(),
      batch_networks_doc);

  m.def(
      "stanza_networks",
      [](const f64_matrix& codes, const indices_arg& rows, const indices_arg& starts,
         const units_arg& line_units, int n_units, const std::optional<flags_arg>& carried,
         int window_back, int window_forward, bool ordered, const weight_arg& weight,
         const std::optional<out_matrix_arg>& rows_out, std::size_t block) {
        const orvek::weight_model model = orvek::resolve_weight_model(weight);
        const orvek::RowsOut out_rows = rows_out ? rows_out_of(*rows_out, "rows_out")
                                                 : orvek::RowsOut{};
        // Follows the same path as batch_networks, with the options set field by field after the
        // batch itself.
        orvek::NetworkResults r = without_gil([&] {
          const BatchViews views(codes, rows, starts, line_units, carried);
          orvek::StanzaNetworksArgs args{views.batch(n_units)};
          args.window_back = window_back;
          args.window_forward = window_forward;
          args.ordered = ordered;
          args.model = model;
          args.rows_out = out_rows;
          args.block = block;
          return orvek::stanza_networks(args);
        });
        // There is no totals argument here, so the sums are always returned in the dict.
        return batch_dict(std::move(r), false);
      },
      "codes"_a, "rows"_a.noconvert(), "starts"_a.noconvert(), "line_units"_a.noconvert(),
      "n_units"_a, "carried"_a.noconvert().none() = nb::none(), "window_back"_a = 1,
      "window_forward"_a = 0, "ordered"_a = false, "weight"_a = "binary",
      "rows_out"_a.noconvert().none() = nb::none(), "block"_a = 0, stanza_networks_doc);

  m.def(
      "fold_rows",
      [](const f64_matrix& values, const indices_arg& groups, const out_matrix_arg& totals,
         const started_arg& started) {
        const orvek::RowsOut into = rows_out_of(totals, "totals");
        // Flags are single bytes: a bool array's are 0 and 1, as its own writes leave them.
        auto* flags = std::visit(
            [](const auto& a) { return reinterpret_cast<std::uint8_t*>(a.data()); }, started);
        const arma::uword n_flags = std::visit([](const auto& a) { return a.shape(0); }, started);
        // Both views are temporaries of the call expression and so last until fold_rows returns.
        // The 0 is only a value for without_gil to pass back and is discarded; Python receives
        // None.
        without_gil([&] {
          orvek::fold_rows(lines_view(values), vector_of<std::int64_t>(groups), into, flags,
                           n_flags);
          return 0;
        });
      },
      "values"_a, "groups"_a.noconvert(), "totals"_a.noconvert(), "started"_a.noconvert(),
      fold_rows_doc);

  m.def(
      "number_strings",
      [](const chunks_offsets_arg& offsets, const chunks_data_arg& data) {
        // The variant settles one offset width for the whole column. A list mixing int32 and int64
        // chunks matches neither alternative, so nanobind refuses the call before this lambda
        // runs.
        return std::visit([&](const auto& o) { return number_strings_of(o, data); }, offsets);
      },
      "offsets"_a.noconvert(), "data"_a.noconvert(), number_strings_doc);

  m.def(
      "unit_code_counts",
      [](const f64_matrix& codes, const units_arg& line_units, int n_units) {
        // The inner call finishes and takes the lock back before ndarray_from_lines creates the
        // capsule and the array. The matrix comes back with one column per unit and is exposed as
        // one row per unit, without a copy.
        return ndarray_from_lines(without_gil([&] {
          return orvek::unit_code_counts(lines_view(codes), vector_of<std::int32_t>(line_units),
                                         n_units);
        }));
      },
      "codes"_a, "line_units"_a.noconvert(), "n_units"_a, unit_code_counts_doc);
}

}  // namespace vesk::bind::engine

// The name given here becomes part of the init function Python looks up on import, so it must
// match the name of the built extension file.
NB_MODULE(_engine, m) { vesk::bind::engine::register_module(m); }
