// The module entry: doc string and the registration of the public functions, in order.
#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include "liborvek/accumulate/accumulate.hpp"

#include "bind/common/convert.hpp"
#include "docstrings.hpp"
#include "registrars.hpp"

namespace vesk::bind::py {

using namespace nb::literals;

// Eleven functions come from registrars and three short ones are bound in place. They are
// interleaved to keep the public order, so a new function belongs at its public position.
void register_module(nb::module_& m) {
  m.doc() = doc::module_doc;

  def_connection_matrix(m);
  def_accumulate_stanza(m);

  // Reads the caller's codes in place, which is possible because no Python callback runs during
  // the computation.
  m.def(
      "row_connections",
      [](const f64_matrix& codes, bool binary) {
        return ndarray_from_lines(
            without_gil([&] { return orvek::row_connections(lines_view(codes), binary); }));
      },
      "codes"_a, "binary"_a = true, doc::row_connections);

  m.def(
      "rolling_window_sum",
      [](const f64_matrix& codes, int window_size) {
        return ndarray_from_lines(without_gil(
            [&] { return orvek::rolling_window_sum(lines_view(codes), window_size); }));
      },
      "codes"_a, "window_size"_a = 1, doc::rolling_window_sum);

  // No array is involved: an int_list is a std::vector<int>, so both lists bind directly to the
  // library's parameters, and the result becomes a Python int.
  m.def(
      "flat_index",
      [](const int_list& indices, const int_list& dims) {
        return without_gil([&] { return orvek::flat_index(indices, dims); });
      },
      "indices"_a, "dims"_a, doc::flat_index);

  def_accumulate_unit(m);
  def_accumulate_unit_with_rows(m);
  def_apply_tensor_unit(m);
  def_aggregate_row_connections(m);
  def_finalize_row_connections(m);
  def_finalize_self_connections(m);
  def_aggregate_self_connections(m);
  def_accumulate_unit_networks(m);
  def_weight_rows(m);
}

}  // namespace vesk::bind::py

// The name here must equal the extension's import name, because Python looks up the init function
// by it.
NB_MODULE(_liborvek, m) { vesk::bind::py::register_module(m); }
