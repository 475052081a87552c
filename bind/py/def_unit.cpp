// Registrars of accumulate_unit and accumulate_unit_with_rows, and the bridge that turns the
// caller's decay callable into the library's plain callbacks.
//
// Python code runs in the middle of these computations, so they work on private copies of the
// codes: the callable may change the caller's array, call back into this module, or keep the
// arrays it is handed, and none of that can reach the accumulation.
//
// Nothing here catches exceptions: a Python error raised by the callable travels through the
// library as nb::python_error and is restored unchanged at the function boundary.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <nanobind/stl/vector.h>

#include "liborvek/accumulate/accumulate.hpp"

#include "bind/common/convert.hpp"
#include "docstrings.hpp"
#include "registrars.hpp"

namespace vesk::bind::py {

using namespace nb::literals;

namespace {

// A new 1-D NumPy array owning a fresh copy of `data`: nothing in the library refers to it
// afterwards, so the callable is free to keep or modify what it receives.
template <typename Out, typename In>
nb::object fresh_array(const In* data, std::size_t n) {
  std::unique_ptr<Out[]> buffer(new Out[n == 0 ? 1 : n]);
  for (std::size_t k = 0; k < n; ++k) buffer[k] = static_cast<Out>(data[k]);
  nb::capsule owner(buffer.get(), [](void* p) noexcept { delete[] static_cast<Out*>(p); });
  Out* memory = buffer.release();
  const std::size_t shape[1] = {n};
  return nb::cast(nb::ndarray<nb::numpy, Out, nb::ndim<1>>(memory, 1, shape, owner));
}

// The callable's answer, converted like a 1-D float64 array argument (other dtypes and orders
// are converted, other ranks refused). A refused object raises the binding layer's cast error,
// or the Python error the conversion left pending.
//
// The weights are read in place: the accumulation is done with them before the callable runs
// again, and no Python code runs in between, so nothing can change them while they are read.
// `held` keeps the array (or the converted temporary) alive until the next answer replaces it.
arma::vec weights_from(const nb::object& returned, f64_vector& held) {
  held = nb::cast<f64_vector>(returned);
  return vector_view(held);
}

}  // namespace

void def_accumulate_unit(nb::module_& m) {
  m.def(
      "accumulate_unit",
      [](const f64_matrix& codes, const int_list& unit_rows, nb::object decay_fn,
         bool ordered) {
        const arma::mat lines = matrix_from_ndarray(codes);
        f64_vector held;
        const orvek::distance_decay decay = [&decay_fn, &held](const arma::vec& distances) {
          nb::object arg = fresh_array<double>(distances.memptr(), distances.n_elem);
          return weights_from(decay_fn(arg), held);
        };
        return ndarray_from_vector(orvek::accumulate_unit(lines, unit_rows, decay, ordered));
      },
      "codes"_a, "unit_rows"_a, "decay_fn"_a, "ordered"_a = false, doc::accumulate_unit);
}

void def_accumulate_unit_with_rows(nb::module_& m) {
  m.def(
      "accumulate_unit_with_rows",
      [](const f64_matrix& codes, const int_list& unit_rows, nb::object decay_fn,
         bool ordered) {
        const arma::mat lines = matrix_from_ndarray(codes);
        f64_vector held;
        const orvek::row_decay decay = [&decay_fn, &held](std::int32_t unit_row,
                                                          const arma::uvec& ground_rows) {
          // The indices are never negative, so the unsigned values carry over unchanged.
          nb::object arg = fresh_array<std::int64_t>(ground_rows.memptr(), ground_rows.n_elem);
          return weights_from(decay_fn(nb::int_(unit_row), arg), held);
        };
        orvek::UnitNetworks result =
            orvek::accumulate_unit_with_rows(lines, unit_rows, decay, ordered);
        nb::dict out;
        out["networks"] = ndarray_from_vector(std::move(result.networks));
        out["row_networks"] = ndarray_from_lines(std::move(result.row_networks));
        return out;
      },
      "codes"_a, "unit_rows"_a, "decay_fn"_a, "ordered"_a = false,
      doc::accumulate_unit_with_rows);
}

}  // namespace vesk::bind::py
