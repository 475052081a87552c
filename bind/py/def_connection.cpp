// Registrar of connection_matrix.
#include "liborvek/accumulate/accumulate.hpp"

#include "bind/common/convert.hpp"
#include "docstrings.hpp"
#include "registrars.hpp"

namespace vesk::bind::py {

using namespace nb::literals;

void def_connection_matrix(nb::module_& m) {
  m.def(
      "connection_matrix",
      [](const f64_vector& ground, const f64_vector& response, double response_weight,
         bool ordered) {
        // The row-major copy of the (column-major) matrix is part of the work done unlocked.
        return ndarray_from_lines(without_gil([&] {
          return lines_from_matrix(orvek::connection_matrix(
              row_from_ndarray(ground), row_from_ndarray(response), ordered, response_weight));
        }));
      },
      "ground"_a, "response"_a, "response_weight"_a = 1.0, "ordered"_a = true,
      doc::connection_matrix);
}

}  // namespace vesk::bind::py
