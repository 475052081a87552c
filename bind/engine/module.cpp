// liborvek._engine: the native entry points of the liborvek package that the public module
// _liborvek does not offer. Built from the same numeric core and the same argument conversions.
//
// conversation_networks computes every unit of a conversation in one call. Calling
// accumulate_unit_networks once per unit would check and scan the whole conversation again for
// every unit, which for many small units costs several times the work itself.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>

#include "liborvek/network/network.hpp"

#include "bind/common/convert.hpp"

namespace vesk::bind::engine {

namespace nb = nanobind;
using namespace nb::literals;
using namespace vesk::bind::py;

// The unit of each line: exactly an int32 array (the package makes it), never a cast of another
// dtype that could wrap.
using line_units_arg = nb::ndarray<const std::int32_t, nb::shape<-1>, nb::c_contig,
                                   nb::device::cpu>;
// Where the caller wants the per-line connection rows written: exactly a writable, C-ordered
// float64 array (an implicit conversion would write into a temporary copy).
using rows_out_arg = nb::ndarray<double, nb::shape<-1, -1>, nb::c_contig, nb::device::cpu>;

constexpr const char* module_doc =
    "liborvek._engine: whole conversations in one call (private to the liborvek package).";

constexpr const char* conversation_networks_doc =
    "The networks of every unit of one conversation in one call.\n"
    "\n"
    "tensor, dims, dims_receiver, context_lookup, codes, times, ordered, weight, misses and\n"
    "diagonal are those of _liborvek.accumulate_unit_networks. line_units (int32, one entry\n"
    "per line of codes) names the unit (0 .. n_units-1) whose response line each line is, or\n"
    "-1 for a line that is ground only.\n"
    "\n"
    "Returns the dict of accumulate_unit_networks with one row per unit in the summed entries\n"
    "(connection_counts: n_units x width, self_connection_counts: n_units x p, and the miss\n"
    "entries alike); row u equals, bit for bit, accumulate_unit_networks for the lines of unit u\n"
    "in ascending order. The row_* entries hold one row per response line, in line order.\n"
    "clamp_directed=True clamps each line's directed values to 1 under 'binary' before they are\n"
    "summed, as 'binary' does undirected. all_line_rows=False keeps row_connection_counts alone\n"
    "of the row_* entries, for callers that need no other per-line matrix. rows_out (a\n"
    "writable C-ordered float64 array, response lines x width) receives the per-line\n"
    "connection rows instead of a new row_connection_counts entry.";

constexpr const char* unit_code_counts_doc =
    "Per unit and code, the number of the unit's lines that hold the code (a value other than\n"
    "0): an n_units x p array. codes and line_units as for conversation_networks.";

// line_units as the core reads it: the caller's int32 array in place (or a byte copy).
arma::Col<std::int32_t> units_view(const line_units_arg& line_units) {
  return column_view<std::int32_t>(line_units.data(), line_units.shape(0));
}

void register_module(nb::module_& m) {
  m.doc() = module_doc;
  m.def(
      "conversation_networks",
      [](const f64_vector& tensor, const int_list& dims, const int_list& dims_receiver,
         const i32_matrix& context_lookup, const f64_matrix& codes, const f64_vector& times,
         const line_units_arg& line_units, int n_units, bool ordered, const weight_arg& weight,
         bool misses, bool diagonal, bool clamp_directed, bool all_line_rows,
         std::optional<rows_out_arg> rows_out) {
        orvek::LineRowsOut out_rows;
        if (rows_out) {
          // The rows are written as doubles, in place: the array must sit at a double boundary.
          if (!aligned<double>(rows_out->data())) {
            throw std::invalid_argument("rows_out must be aligned to 8 bytes (a NumPy array of "
                                        "its own, or a slice of one)");
          }
          out_rows = {rows_out->data(), rows_out->shape(0), rows_out->shape(1)};
        }
        const orvek::weight_model model = orvek::resolve_weight_model(weight);
        require_whole_levels(context_lookup);
        orvek::ConversationNetworkResults r = without_gil([&] {
          return orvek::conversation_networks(vector_view(tensor), dims, dims_receiver,
                                              lookup_view(context_lookup),
                                              units_view(line_units), n_units,
                                              lines_view(codes), vector_view(times), ordered,
                                              model, misses, diagonal, clamp_directed,
                                              all_line_rows, out_rows);
        });
        nb::dict out;
        out["connection_counts"] = ndarray_from_lines(std::move(r.connection_counts));
        if (!rows_out) {
          out["row_connection_counts"] = ndarray_from_lines(std::move(r.row_connection_counts));
        }
        out["self_connection_counts"] = ndarray_from_lines(std::move(r.self_connection_counts));
        if (all_line_rows) {
          out["row_self_connection_counts"] =
              ndarray_from_lines(std::move(r.row_self_connection_counts));
        }
        if (r.has_misses) {
          out["miss_counts"] = ndarray_from_lines(std::move(r.miss_counts));
          if (all_line_rows) out["row_miss_counts"] = ndarray_from_lines(std::move(r.row_miss_counts));
          out["self_miss_counts"] = ndarray_from_lines(std::move(r.self_miss_counts));
          if (all_line_rows) {
            out["row_self_miss_counts"] = ndarray_from_lines(std::move(r.row_self_miss_counts));
          }
        }
        return out;
      },
      "tensor"_a, "dims"_a, "dims_receiver"_a, "context_lookup"_a, "codes"_a, "times"_a,
      "line_units"_a.noconvert(), "n_units"_a, "ordered"_a = false, "weight"_a = "binary",
      "misses"_a = true, "diagonal"_a = false, "clamp_directed"_a = false,
      "all_line_rows"_a = true, "rows_out"_a.noconvert().none() = nb::none(),
      conversation_networks_doc);

  m.def(
      "unit_code_counts",
      [](const f64_matrix& codes, const line_units_arg& line_units, int n_units) {
        return ndarray_from_lines(without_gil([&] {
          return orvek::unit_code_counts(lines_view(codes), units_view(line_units), n_units);
        }));
      },
      "codes"_a, "line_units"_a.noconvert(), "n_units"_a, unit_code_counts_doc);
}

}  // namespace vesk::bind::engine

NB_MODULE(_engine, m) { vesk::bind::engine::register_module(m); }
