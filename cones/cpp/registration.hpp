// Registration functions of the binding layer, called by module initialisation
// in the order the classes appear in the module.
#pragma once

#include <nanobind/nanobind.h>

namespace velmora::bexa::cones::cpp {

void bind_zero_cone(nanobind::module_& m);
void bind_nonnegative_cone(nanobind::module_& m);
void bind_second_order_cone(nanobind::module_& m);
void bind_psd_cone(nanobind::module_& m);
void bind_exponential_cone(nanobind::module_& m);
void bind_psd_functions(nanobind::module_& m);

}  // namespace velmora::bexa::cones::cpp
