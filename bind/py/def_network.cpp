// Registrars of the network functions: row finalisation and aggregation, self-connections and
// the weight model on finalised rows. Each resolves `weight` before touching the arrays, so an
// unknown name fails before any numeric work.
#include <string>
#include <variant>

#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include "liborvek/network/network.hpp"

#include "bind/common/convert.hpp"
#include "docstrings.hpp"
#include "registrars.hpp"

namespace vesk::bind::py {

using namespace nb::literals;

// Adds one function to the module. Each column of the view is one response row in the directed
// layout, so row_conn is expected to be n_codes^2 wide: 9 columns for 3 codes. The result is then
// 9 values when ordered, 3 when not, or 6 when not ordered but with the diagonal.
void def_aggregate_row_connections(nb::module_& m) {
  m.def(
      "aggregate_row_connections",
      [](const f64_matrix& row_conn, int n_codes, bool ordered, const weight_arg& weight,
         bool diagonal) {
        // A plain local that the lambda below captures by reference. That is sound because
        // without_gil hands back the result before this frame ends.
        const orvek::weight_model model = orvek::resolve_weight_model(weight);
        // The inner call finishes first and yields an Armadillo vector. Only then is the NumPy
        // array made, because creating Python objects needs the GIL.
        return ndarray_from_vector(without_gil([&] {
          return orvek::aggregate_row_connections(lines_view(row_conn), n_codes, ordered, model,
                                                  diagonal);
        }));
      },
      "row_conn"_a, "n_codes"_a, "ordered"_a = false, "weight"_a = "binary",
      "diagonal"_a = false, doc::aggregate_row_connections);
}

// Same steps as def_aggregate_row_connections but without the sum, so the result stays one column
// per response row. For 4 rows and 3 codes, unordered, the library's 3 x 4 matrix becomes a 4 x 3
// array on the same memory.
void def_finalize_row_connections(nb::module_& m) {
  m.def(
      "finalize_row_connections",
      [](const f64_matrix& row_conn, int n_codes, bool ordered, const weight_arg& weight,
         bool diagonal) {
        const orvek::weight_model model = orvek::resolve_weight_model(weight);
        return ndarray_from_lines(without_gil([&] {
          return orvek::finalize_row_connections(lines_view(row_conn), n_codes, ordered, model,
                                                 diagonal);
        }));
      },
      "row_conn"_a, "n_codes"_a, "ordered"_a = false, "weight"_a = "binary",
      "diagonal"_a = false, doc::finalize_row_connections);
}

// There is no diagonal argument because the diagonal is the whole result here. The ordered flag
// still matters, since the 'binary' weight clamps only unordered counts.
void def_finalize_self_connections(nb::module_& m) {
  m.def(
      "finalize_self_connections",
      [](const f64_matrix& row_conn, int n_codes, bool ordered, const weight_arg& weight) {
        const orvek::weight_model model = orvek::resolve_weight_model(weight);
        return ndarray_from_lines(without_gil([&] {
          return orvek::finalize_self_connections(lines_view(row_conn), n_codes, ordered, model);
        }));
      },
      "row_conn"_a, "n_codes"_a, "ordered"_a = false, "weight"_a = "binary",
      doc::finalize_self_connections);
}

void def_aggregate_self_connections(nb::module_& m) {
  m.def(
      "aggregate_self_connections",
      [](const f64_matrix& row_conn, int n_codes, bool ordered, const weight_arg& weight) {
        const orvek::weight_model model = orvek::resolve_weight_model(weight);
        return ndarray_from_vector(without_gil([&] {
          return orvek::aggregate_self_connections(lines_view(row_conn), n_codes, ordered, model);
        }));
      },
      "row_conn"_a, "n_codes"_a, "ordered"_a = false, "weight"_a = "binary",
      doc::aggregate_self_connections);
}

// Takes no n_codes: the rows are already finalised and keep their width. The caller must pass the
// ordered flag the rows were made with, as it steers the weight model.
void def_weight_rows(nb::module_& m) {
  m.def(
      "weight_rows",
      [](const f64_matrix& rows, bool ordered, const weight_arg& weight) {
        const orvek::weight_model model = orvek::resolve_weight_model(weight);
        return ndarray_from_lines(without_gil([&] {
          return orvek::weight_rows(lines_view(rows), ordered, model);
        }));
      },
      "rows"_a, "ordered"_a = false, "weight"_a = "binary", doc::weight_rows);
}

}  // namespace vesk::bind::py
