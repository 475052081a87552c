// Registrar of accumulate_stanza.
#include "liborvek/accumulate/accumulate.hpp"

#include "bind/common/convert.hpp"
#include "docstrings.hpp"
#include "registrars.hpp"

namespace vesk::bind::py {

using namespace nb::literals;

void def_accumulate_stanza(nb::module_& m) {
  m.def(
      "accumulate_stanza",
      [](const f64_matrix& codes, int window_back, int window_forward, bool binary,
         bool ordered) {
        // No Python code runs during the computation, so the codes are read in place.
        return ndarray_from_lines(without_gil([&] {
          return orvek::accumulate_stanza(lines_view(codes), window_back, window_forward, binary,
                                          ordered);
        }));
      },
      "codes"_a, "window_back"_a = 1, "window_forward"_a = 0, "binary"_a = true,
      "ordered"_a = false, doc::accumulate_stanza);
}

}  // namespace vesk::bind::py
