// Registrar of accumulate_unit_networks.
#include <string>
#include <variant>
#include <vector>

#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include "liborvek/network/network.hpp"

#include "bind/common/convert.hpp"
#include "docstrings.hpp"
#include "registrars.hpp"

namespace vesk::bind::py {

using namespace nb::literals;

// Takes the same leading arguments in the same order as apply_tensor_unit, so the sender and mode
// lists are accepted but left unnamed and unread. The defaults differ: here ordered is False and
// misses is True, there it is the other way round.
void def_accumulate_unit_networks(nb::module_& m) {
  m.def(
      "accumulate_unit_networks",
      [](const f64_vector& tensor, const int_list& dims,
         const int_list& /*dims_sender*/, const int_list& dims_receiver,
         const int_list& /*dims_mode*/, const i32_matrix& context_lookup,
         const int_list& unit_rows, const f64_matrix& codes, const f64_vector& times,
         bool ordered, const std::variant<bool, std::string>& weight, bool misses,
         bool diagonal) {
        // The weight is resolved before anything else, so a bad name is reported first.
        const orvek::weight_model model = orvek::resolve_weight_model(weight);
        // Runs before the unlocked computation, as in apply_tensor_unit, so a lookup it refuses
        // starts no accumulation.
        require_whole_levels(context_lookup);
        // The views are temporaries over the argument arrays and last until the accumulation
        // returns, so nothing in r may depend on them afterwards.
        orvek::NetworkResults r = without_gil([&] {
          return orvek::accumulate_unit_networks(
              vector_view(tensor), dims, dims_receiver, lookup_view(context_lookup), unit_rows,
              lines_view(codes), vector_view(times), ordered, model, misses, diagonal);
        });
        // Building the dict creates Python objects, so it waits until the GIL is held again.
        return network_dict(std::move(r), "row_", true);
      },
      "tensor"_a, "dims"_a, "dims_sender"_a, "dims_receiver"_a, "dims_mode"_a,
      "context_lookup"_a, "unit_rows"_a, "codes"_a, "times"_a, "ordered"_a = false,
      "weight"_a = "binary", "misses"_a = true, "diagonal"_a = false,
      doc::accumulate_unit_networks);
}

}  // namespace vesk::bind::py
