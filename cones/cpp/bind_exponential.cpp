// ExponentialConeCpp: binding of the exponential cone's record and method table.
#include "cone_methods.hpp"
#include "toolkit_methods.hpp"
#include "registration.hpp"
#include "exponential.hpp"
#include "exponential_toolkit.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

/// Python ExponentialConeCpp: `blocks` three-dimensional exponential cones end to end.
struct BoundExponentialConeCpp {
    // Count of three-entry cones laid end to end. The constructor refuses 0 and any count whose
    // row total 3·blocks would overflow, so later multiplications by 3 need no check.
    std::uint64_t blocks;
};

// Static traits handed to the bind_* templates in bind_exponential_cone, which read the Cone type,
// the host and device hooks and the documentation strings from it; no instance is ever made.
struct ExponentialOps : ToolkitEntryPoints<&exp_toolkit, &exp_toolkit_scalar, &exp_toolkit_cuda,
                                           &exp_toolkit_scalar_cuda, &exp_symmetric_fill_cuda, ExpSymmetricFillBlock> {
    using Cone = BoundExponentialConeCpp;
    static std::uint64_t dim(const Cone&) { return 3; }
    // For example, blocks = 4 gives 12 rows, the length every single-cone array argument must
    // have.
    static std::uint64_t rows(const Cone& c) { return 3 * c.blocks; }  // checked at construction
    // ConeDocs is filled by position, so the strings must stay in the order of its fields; the
    // last one is deliberately empty.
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

    // The helper receives the block count, not the row count, and works triple by triple over
    // 3·blocks entries.
    static void project_host(const Cone& c, const double* in, double* out) { exp_project(in, out, c.blocks); }
    // The device ordinal and stream are passed through unchanged; whether the call waits on the
    // stream is up to exp_project_cuda.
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

    // Inputs are checked before the matrix is allocated, so a refused pair allocates and writes
    // nothing. The rows×rows matrix starts at zero, for example 36 entries for blocks = 2, and the
    // batch count is 1. The list and array forms pass true as the last flag, where the
    // caller-buffer batch form passes false.
    static std::vector<double> scaling_list(const Cone& c, const double* s, const double* z) {
        exp_check_scaling_inputs(s, z, c.blocks, 1);
        std::vector<double> matrix(checked_mul(rows(c), rows(c), "exponential scaling size"), 0.0);
        exp_scaling_batch(s, z, matrix.data(), c.blocks, 1, true);
        return matrix;
    }
    // Same check and fill as scaling_list, but into a dense block that wrap_square hands over as a
    // rows×rows array instead of copying into a list.
    static OwnedArrayResult scaling_array(const Cone& c, const double* s, const double* z) {
        exp_check_scaling_inputs(s, z, c.blocks, 1);
        DenseBlock block =
            allocate_dense(checked_mul(rows(c), rows(c), "exponential scaling size"), "exponential scaling");
        exp_scaling_batch(s, z, block.get(), c.blocks, 1, true);
        return wrap_square(std::move(block), rows(c));
    }
    // The check covers all `batch` pairs before anything is written into the caller's `out`.
    static void scaling_batch_host(const Cone& c, const double* s, const double* z, double* out,
                                   std::uint64_t batch) {
        exp_check_scaling_inputs(s, z, c.blocks, batch);
        exp_scaling_batch(s, z, out, c.blocks, batch, false);
    }
    // No host-side interiority check runs here; any refusal is left to the CUDA kernel.
    static void scaling_batch_device(const Cone& c, const double* s, const double* z, double* out,
                                     std::uint64_t batch, int device, std::uint64_t stream) {
        exp_nt_scaling_cuda(s, z, out, c.blocks, batch, device, stream);
    }

    // The fill block carries the block count, not rows, alongside the borrowed s and z pointers.
    static ExpFillBlock fill_block(const Cone& c, const double* s, const double* z) { return {s, z, c.blocks}; }
    // Device sizing is in triples, matching what the CUDA helpers take.
    static std::uint64_t device_size(const Cone& c) { return c.blocks; }
    static constexpr auto hmatrix_csr_cuda = &exp_hmatrix_csr_cuda;
    static constexpr auto hmatrix_coo_cuda = &exp_hmatrix_coo_cuda;

    // Filled by position like docs, so the order of strings must match the ToolkitDocs fields.
    static constexpr ToolkitDocs toolkit_docs{
        "exponential cone (for z and dz: the dual exponential cone)",
        "per triple F(s) = −log ψ − log y − log z with ψ = y·log(z/y) − x, of degree ν = 3 per triple:"
        " ∇F = (1/ψ, −(r − 1)/ψ − 1/y, −(y + ψ)/(z·ψ)) with r = log(z/y), ∇²F block diagonal",
        "s: y > 0, z > 0 and ψ > 0; z = (u, v, w) of the dual cone: u < 0, w > 0 and"
        " v + p·(1 + log(w/p)) > 0 with p = −u",
        "not defined: the exponential cone is not symmetric (RuntimeError \"scaling_point_into is defined for"
        " symmetric cones only\"; so are the scaled point, the scaling application and the Jordan operations)",
        "block diagonal, per triple the Dahl–Andersen primal-dual scaling H = μ·G + z·zᵀ/(3μ) +"
        " δz·δzᵀ/⟨δs, δz⟩ − μ·z̃·z̃ᵀ/3 − μ·t·tᵀ/⟨s̃, t⟩ with μ = ⟨s, z⟩/3, z̃ = −∇F(s), s̃ = −∇F*(z),"
        " μ̃ = ⟨s̃, z̃⟩/3, G = ∇²F(s), δs = s − μ·s̃, δz = z − μ·z̃, t = G·s̃ − μ̃·z̃: symmetric, H·s = z and"
        " H·s̃ = z̃; where μμ̃ − 1 or ⟨s̃, t⟩/(s̃ᵀG·s̃) is at most 3.7e-11 (about ε^⅔, near the central path where"
        " the update is 0/0), the dual scaling H = ∇²F(s̃)/μ instead, and those triples are counted; s must lie in"
        " K and z in the dual cone K*. On CUDA arrays the count waits for `stream`",
        "not defined: the exponential cone is not symmetric (RuntimeError \"<method> is defined for symmetric cones"
        " only\")",
        "the largest α at which the ray leaves the closed cone (K for step_length, K* for dual_step_length): where"
        " y or z (for K*: −u or w) reaches 0, or where the concave boundary function ψ (ψ*) along the ray"
        " crosses 0, found by Newton steps in a bracket, to 1e-12 relative where ψ is well conditioned",
        "−∇F*(z) = s̃ = (x, y, z) with ζ = 2 − v/u + log(−w/u), δ = ω(ζ) − 1 (Wright's omega): y = 1/((−u)·δ),"
        " z = (1 + δ)/(w·δ), x = (3 − v/u − 2(1 + δ))/((−u)·δ); z must lie in the dual cone K*"};
    static std::uint64_t toolkit_size(const Cone& c) { return c.blocks; }
    // Degree 3 per triple, for example ν = 6 for blocks = 2.
    static std::uint64_t barrier_degree(const Cone& c) { return 3 * c.blocks; }

    static constexpr const char* batch_projection_note = "";
    static constexpr const char* dual_projection =
        "per triple onto K* = cl{u < 0, −u·exp(v/u) ≤ e·w}, exactly, by Moreau: Π_K*(v) = v + Π_K(−v) with the"
        " exact projection of project_exact_into; a triple with a non-finite entry gives NaN";
    // A batch of cones is handled as one run of blocks·batch triples. With blocks = 2 and batch =
    // 5 that is 10 triples over 30 entries, using the same per-triple repair as project_host.
    static void project_batch_host(const Cone& c, const double* in, double* out, std::uint64_t batch) {
        exp_project(in, out, c.blocks * batch);
    }
    static void project_batch_device(const Cone& c, const double* in, double* out, std::uint64_t batch, int device,
                                     std::uint64_t stream) {
        exp_project_cuda(in, out, c.blocks * batch, device, stream);
    }
    // The host path has its own dual routine. The device path reuses the exact projection with its
    // flag set to true, where project_exact_into passes false.
    static void project_dual_host(const Cone& c, const double* in, double* out, std::uint64_t batch) {
        exp_project_dual_host(in, out, c.blocks * batch);
    }
    static void project_dual_device(const Cone& c, const double* in, double* out, std::uint64_t batch, int device,
                                    std::uint64_t stream) {
        exp_project_exact_cuda(in, out, c.blocks * batch, true, device, stream);
    }
};

}  // namespace

// The constructor is defined first, then the four shared method groups, then the exponential-only
// exact projection.
void bind_exponential_cone(nb::module_& m) {
    nb::class_<BoundExponentialConeCpp> cls(m, "ExponentialConeCpp", ExponentialOps::docs.cone);
    cls.def(
        "__init__",
        [](BoundExponentialConeCpp* self, std::uint64_t blocks) {
            // Zero blocks would give an empty cone, so it is refused before any object is built.
            if (blocks == 0) {
                fail("exponential cone block count must be positive");
            }
            // The product is discarded: the call exists only to raise when 3·blocks overflows,
            // which lets rows() multiply unchecked later.
            checked_mul(blocks, 3, "exponential cone row count");
            // The object is constructed with placement new in the storage nanobind supplies for
            // self.
            new (self) BoundExponentialConeCpp{blocks};
        },
        nb::arg("blocks") = 1,
        "ExponentialConeCpp(blocks=1): `blocks` exponential cones; RuntimeError \"exponential cone block count must be "
        "positive\" for 0.");
    // Each group reads its hooks and docs from ExponentialOps, so a hook or string missing from
    // that struct breaks only the group that needs it.
    bind_cone_methods<ExponentialOps>(cls);
    bind_hmatrix_methods<ExponentialOps>(cls);
    bind_toolkit_methods<ExponentialOps>(cls);
    bind_projection_methods<ExponentialOps>(cls);
    cls.def(
        "project_exact_into",
        [](const BoundExponentialConeCpp& self, ReadArray input, WriteArray output, std::uint64_t stream) {
            const std::uint64_t rows = ExponentialOps::rows(self);
            // Both lengths are checked before any device check, keeping the fixed order of
            // refusals.
            const auto in = make_view_of_length(input, rows, "input");
            const auto out = make_view_of_length(output, rows, "output");
            require_same_output_device(in, out);
            // A CUDA call checks the runtime on every call and runs on the input's device ordinal,
            // which require_same_output_device has already matched to the output's.
            if (in.on_cuda()) {
                require_cuda_runtime();
                exp_project_exact_cuda(in.data, out.data, self.blocks, false, in.device_id, stream);
                return;
            }
            // The copy is filled only when input partially overlaps output. An input that is
            // exactly the output range is read in place, because the in-place flag is true.
            std::vector<double> copy;
            exp_project_exact_host(disjoint_from(in, out, true, copy), out.data, self.blocks);
        },
        nb::arg("input").noconvert(), nb::arg("output").noconvert(), nb::arg("stream") = 0,
        (std::string("Writes the Euclidean projection of every triple of `input` onto the exponential cone K into"
                     " `output` (each"
        " `rows` entries; `output` may be `input`), by Friberg's cases (v in K; v in the polar cone, giving 0;"
        " x ≤ 0 and y ≤ 0, giving (x, 0, max(z, 0)); else both parts on boundary rays found by one root), each"
        " candidate accepted by its optimality conditions. Raises nothing for values: a triple with a non-finite"
                     " entry gives NaN in its output triple.") +
         docs::kQueued + docs::kChecks)
            .c_str());
}

}  // namespace velmora::bexa::cones::cpp
