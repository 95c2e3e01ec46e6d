// PsdConeCpp: binding of the PSD cone's record (one n × n matrix in svec form).
#include "binding.hpp"
#include "bindings.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

/// Python PsdConeCpp: matrix order `dim` and its svec length n(n+1)/2.
struct BoundPsdConeCpp {
    std::uint64_t dim;
    std::uint64_t rows;
};

}  // namespace

void bind_psd_cone(nb::module_& m) {
    nb::class_<BoundPsdConeCpp>(m, "PsdConeCpp")
        .def(
            "__init__",
            [](BoundPsdConeCpp* self, std::uint64_t dim) {
                if (dim == 0) {
                    fail("PSD cone dim must be positive");
                }
                const std::uint64_t rows = checked_triangle(dim, "PSD cone svec length");
                new (self) BoundPsdConeCpp{dim, rows};
            },
            nb::arg("dim"))
        .def_prop_ro("dim", [](const BoundPsdConeCpp& c) { return c.dim; })
        .def_prop_ro("rows", [](const BoundPsdConeCpp& c) { return c.rows; });
}

void bind_psd_functions(nb::module_&) {}

}  // namespace velmora::bexa::cones::cpp
