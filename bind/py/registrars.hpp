// Registrars: one per bound function with a wrapper of its own, called by the module's
// registration routine in the order the functions appear in the module.
#pragma once

#include <nanobind/nanobind.h>

namespace vesk::bind::py {

namespace nb = nanobind;

void def_connection_matrix(nb::module_& m);
void def_accumulate_stanza(nb::module_& m);
void def_accumulate_unit(nb::module_& m);
void def_accumulate_unit_with_rows(nb::module_& m);
void def_apply_tensor_unit(nb::module_& m);
void def_aggregate_row_connections(nb::module_& m);
void def_finalize_row_connections(nb::module_& m);
void def_finalize_self_connections(nb::module_& m);
void def_aggregate_self_connections(nb::module_& m);
void def_accumulate_unit_networks(nb::module_& m);
void def_weight_rows(nb::module_& m);

// Registers the fourteen functions in their public order.
void register_module(nb::module_& m);

}  // namespace vesk::bind::py
