// Registrar of apply_tensor_unit.
#include <utility>
#include <vector>

#include <nanobind/stl/vector.h>

#include "liborvek/accumulate/accumulate.hpp"

#include "bind/common/convert.hpp"
#include "docstrings.hpp"
#include "registrars.hpp"

namespace vesk::bind::py {

using namespace nb::literals;

void def_apply_tensor_unit(nb::module_& m) {
  m.def(
      "apply_tensor_unit",
      [](const f64_vector& tensor, const int_list& dims,
         const int_list& /*dims_sender*/, const int_list& dims_receiver,
         const int_list& /*dims_mode*/, const i32_matrix& context_lookup,
         const int_list& unit_rows, const f64_matrix& codes, const f64_vector& times,
         bool ordered, bool misses) {
        require_whole_levels(context_lookup);
        // Sender and mode axes take the ground line's level like every non-receiver axis, so
        // the accumulation does not need their lists.
        orvek::TensorUnitCounts counts = without_gil([&] {
          return orvek::apply_tensor_unit(vector_view(tensor), dims, dims_receiver,
                                          lookup_view(context_lookup), unit_rows,
                                          lines_view(codes), vector_view(times), ordered, misses);
        });
        nb::dict result;
        result["connection_counts"] = nb::cast(ndarray_from_vector(std::move(counts.connection_counts)));
        result["row_connection_counts"] =
            nb::cast(ndarray_from_lines(std::move(counts.row_connection_counts)));
        // Misses asked for over an empty code set have nothing to report.
        if (misses && counts.miss_counts.n_elem > 0) {
          result["miss_counts"] = nb::cast(ndarray_from_vector(std::move(counts.miss_counts)));
          result["row_miss_counts"] = nb::cast(ndarray_from_lines(std::move(counts.row_miss_counts)));
        }
        return result;
      },
      "tensor"_a, "dims"_a, "dims_sender"_a, "dims_receiver"_a, "dims_mode"_a, "context_lookup"_a,
      "unit_rows"_a, "codes"_a, "times"_a, "ordered"_a = true, "misses"_a = false,
      doc::apply_tensor_unit);
}

}  // namespace vesk::bind::py
