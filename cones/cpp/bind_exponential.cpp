// ExponentialConeCpp: binding of the exponential cone's record and method table.
#include "cone_methods.hpp"
#include "registration.hpp"
#include "exponential.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

/// Python ExponentialConeCpp: `blocks` three-dimensional exponential cones end to end.
struct BoundExponentialConeCpp {
    std::uint64_t blocks;
};

struct ExponentialOps {
    using Cone = BoundExponentialConeCpp;
    static std::uint64_t dim(const Cone&) { return 3; }
    static std::uint64_t rows(const Cone& c) { return 3 * c.blocks; }  // checked at construction
    static constexpr ConeDocs docs{
        "`blocks` exponential cones laid end to end: each triple (x, y, z) lies in the closure of"
        " {y > 0, y·exp(x/y) ≤ z}, which adds the face {x ≤ 0, y = 0, z ≥ 0}. `dim` is 3, `rows` = 3·`blocks`.",
        "a per-triple repair (not the Euclidean projection): with y > 0 only z is raised, to y·exp(x/y) when it"
        " lies below; otherwise the triple goes to the face as (min(x, 0), 0, max(z, 0))",
        "sqrt(Σ v²) over the triples, v = max(y·exp(x/y) − z, 0) when y > 0, else the distance"
        " sqrt(max(x, 0)² + y² + min(z, 0)²) to the face",
        "for every triple, y·exp(x/y) ≤ z + atol when y > atol, else x ≤ atol, |y| ≤ atol and z ≥ −atol",
        "block diagonal, per triple the symmetric rank-2 update of the identity"
        " M = I + (d·sᵀ + s·dᵀ)/‖s‖² − (s·d)·s·sᵀ/‖s‖⁴ with d = z − s, which maps the triple of s to that of z",
        "every triple of s and of z must lie strictly inside the primal cone (y > 0 and z > y·exp(x/y)): z is"
        " tested against the primal cone too, not its dual; else RuntimeError \"exponential scaling requires"
        " strictly interior cone vectors\" (nothing is written).",
        "every triple of s and z must pass a test that also accepts the face (y > 0 and z > y·exp(x/y), or"
        " x < 0, y = 0 and z ≥ 0), else RuntimeError \"exponential sparse H fill requires strictly interior"
        " inputs\".",
        ""};

    static void project_host(const Cone& c, const double* in, double* out) { exp_project(in, out, c.blocks); }
    static void project_device(const Cone& c, const double* in, double* out, int device, std::uint64_t stream) {
        exp_project_cuda(in, out, c.blocks, device, stream);
    }
    static double violation_host(const Cone& c, const double* in) { return exp_violation(in, c.blocks); }
    static double violation_device(const Cone& c, const double* in, int device) {
        return exp_violation_cuda(in, c.blocks, device);
    }
    static bool contains_host(const Cone& c, const double* in, double atol) {
        return exp_contains(in, c.blocks, atol);
    }
    static bool contains_device(const Cone& c, const double* in, double atol, int device) {
        return exp_contains_cuda(in, c.blocks, atol, device);
    }

    static std::vector<double> scaling_list(const Cone& c, const double* s, const double* z) {
        exp_check_scaling_inputs(s, z, c.blocks, 1);
        std::vector<double> matrix(checked_mul(rows(c), rows(c), "exponential scaling size"), 0.0);
        exp_scaling_batch(s, z, matrix.data(), c.blocks, 1, true);
        return matrix;
    }
    static OwnedArrayResult scaling_array(const Cone& c, const double* s, const double* z) {
        exp_check_scaling_inputs(s, z, c.blocks, 1);
        DenseBlock block =
            allocate_dense(checked_mul(rows(c), rows(c), "exponential scaling size"), "exponential scaling");
        exp_scaling_batch(s, z, block.get(), c.blocks, 1, true);
        return wrap_square(std::move(block), rows(c));
    }
    static void scaling_batch_host(const Cone& c, const double* s, const double* z, double* out,
                                   std::uint64_t batch) {
        exp_check_scaling_inputs(s, z, c.blocks, batch);
        exp_scaling_batch(s, z, out, c.blocks, batch, false);
    }
    static void scaling_batch_device(const Cone& c, const double* s, const double* z, double* out,
                                     std::uint64_t batch, int device, std::uint64_t stream) {
        exp_nt_scaling_cuda(s, z, out, c.blocks, batch, device, stream);
    }

    static ExpFillBlock fill_block(const Cone& c, const double* s, const double* z) { return {s, z, c.blocks}; }
    static std::uint64_t device_size(const Cone& c) { return c.blocks; }
    static constexpr auto hmatrix_csr_cuda = &exp_hmatrix_csr_cuda;
    static constexpr auto hmatrix_coo_cuda = &exp_hmatrix_coo_cuda;
};

}  // namespace

void bind_exponential_cone(nb::module_& m) {
    nb::class_<BoundExponentialConeCpp> cls(m, "ExponentialConeCpp", ExponentialOps::docs.cone);
    cls.def(
        "__init__",
        [](BoundExponentialConeCpp* self, std::uint64_t blocks) {
            if (blocks == 0) {
                fail("exponential cone block count must be positive");
            }
            checked_mul(blocks, 3, "exponential cone row count");
            new (self) BoundExponentialConeCpp{blocks};
        },
        nb::arg("blocks") = 1,
        "ExponentialConeCpp(blocks=1): `blocks` exponential cones; RuntimeError \"exponential cone block count must be "
        "positive\" for 0.");
    bind_cone_methods<ExponentialOps>(cls);
    bind_hmatrix_methods<ExponentialOps>(cls);
}

}  // namespace velmora::bexa::cones::cpp
