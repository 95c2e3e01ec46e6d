// SecondOrderConeCpp: binding of the second-order cone's record.
#include "binding.hpp"
#include "bindings.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

/// Python SecondOrderConeCpp: one Lorentz cone of dimension `dim` ≥ 1.
struct BoundSecondOrderConeCpp {
    std::uint64_t dim;
};

}  // namespace

void bind_second_order_cone(nb::module_& m) {
    nb::class_<BoundSecondOrderConeCpp>(m, "SecondOrderConeCpp")
        .def(
            "__init__",
            [](BoundSecondOrderConeCpp* self, std::uint64_t dim) {
                if (dim == 0) {
                    fail("second-order cone dim must be positive");
                }
                new (self) BoundSecondOrderConeCpp{dim};
            },
            nb::arg("dim"))
        .def_prop_ro("dim", [](const BoundSecondOrderConeCpp& c) { return c.dim; })
        .def_prop_ro("rows", [](const BoundSecondOrderConeCpp& c) { return c.dim; });
}

}  // namespace velmora::bexa::cones::cpp
