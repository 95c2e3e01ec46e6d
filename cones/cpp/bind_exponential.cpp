// ExponentialConeCpp: binding of the exponential cone's record (`blocks` triples).
#include "binding.hpp"
#include "bindings.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

/// Python ExponentialConeCpp: `blocks` three-dimensional exponential cones end to end.
struct BoundExponentialConeCpp {
    std::uint64_t blocks;
};

}  // namespace

void bind_exponential_cone(nb::module_& m) {
    nb::class_<BoundExponentialConeCpp>(m, "ExponentialConeCpp")
        .def(
            "__init__",
            [](BoundExponentialConeCpp* self, std::uint64_t blocks) {
                if (blocks == 0) {
                    fail("exponential cone block count must be positive");
                }
                checked_mul(blocks, 3, "exponential cone row count");
                new (self) BoundExponentialConeCpp{blocks};
            },
            nb::arg("blocks") = 1)
        .def_prop_ro("dim", [](const BoundExponentialConeCpp&) { return std::uint64_t{3}; })
        .def_prop_ro("rows", [](const BoundExponentialConeCpp& c) { return 3 * c.blocks; });
}

}  // namespace velmora::bexa::cones::cpp
