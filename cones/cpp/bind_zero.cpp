// ZeroConeCpp: binding of the zero cone's record and method table.
#include "cone_methods.hpp"
#include "toolkit_methods.hpp"
#include "registration.hpp"
#include "vector_ops.hpp"
#include "zero.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

/// Python ZeroConeCpp: one block of `dim` equality rows.
struct BoundZeroConeCpp {
    // Number of equality rows; 0 is allowed.
    std::uint64_t dim;

};

// Method table for the zero cone: projection writes zeros, the dual projection copies, NT scaling
// is the identity after an input check, and the barrier degree is 0.
struct ZeroOps : ToolkitEntryPoints<&zero_toolkit, &zero_toolkit_scalar, &zero_toolkit_cuda,
                                    &zero_toolkit_scalar_cuda, &zero_symmetric_fill_cuda, ZeroSymmetricFillBlock> {
    using Cone = BoundZeroConeCpp;
    static std::uint64_t dim(const BoundZeroConeCpp& c) { return c.dim; }
    static std::uint64_t rows(const BoundZeroConeCpp& c) { return c.dim; }
    static constexpr ConeDocs docs{
        "The zero cone {0} of dimension `dim` (equality constraints): vectors of `rows` = `dim` entries; `dim` 0"
        " is allowed.",
        "the projection onto {0} (all zeros)",
        "The distance to the cone, ‖input‖₂",
        "every |x_i| ≤ atol",
        "the identity, for s = z = 0",
        "‖s‖₂ and ‖z‖₂ (over the whole batch) must be at most 1e-10, else RuntimeError \"zero-cone NT scaling"
        " requires zero primal and dual vectors\".",
        "every entry of s and z must be exactly 0.0, else RuntimeError \"zero-cone sparse H fill requires zero"
        " primal and dual inputs\".",
        ""};

    // The input is never read: the projection onto {0} is zeros whatever it holds.
    static void project_host(const BoundZeroConeCpp& c, const double*, double* out) { zero_project(out, c.dim); }
    static void project_device(const BoundZeroConeCpp& c, const double* in, double* out, int device,
                               std::uint64_t stream) {
        zero_project_cuda(in, out, c.dim, device, stream);
    }
    static double violation_host(const BoundZeroConeCpp& c, const double* in) { return zero_violation(in, c.dim); }
    static double violation_device(const BoundZeroConeCpp& c, const double* in, int device) {
        return zero_violation_cuda(in, c.dim, device);
    }
    static bool contains_host(const BoundZeroConeCpp& c, const double* in, double atol) {
        return zero_contains(in, c.dim, atol);
    }
    static bool contains_device(const BoundZeroConeCpp& c, const double* in, double atol, int device) {
        return zero_contains_cuda(in, c.dim, atol, device);
    }

    // Checks s and z first, then returns the dim × dim identity; e.g. dim 2 gives 4 entries with
    // ones on the diagonal.
    static std::vector<double> scaling_list(const BoundZeroConeCpp& c, const double* s, const double* z) {
        zero_check_scaling_inputs(s, z, c.dim);
        return make_identity_list(c.dim);
    }
    // Same check, with the identity returned as a dim × dim array.
    static OwnedArrayResult scaling_array(const BoundZeroConeCpp& c, const double* s, const double* z) {
        zero_check_scaling_inputs(s, z, c.dim);
        return make_identity_array(c.dim);
    }
    static void scaling_batch_host(const BoundZeroConeCpp& c, const double* s, const double* z, double* out,
                                   std::uint64_t batch) {
        const std::uint64_t count = batch * c.dim;  // lengths already checked against the arrays
        // The check covers all batch·dim entries at once, so per the docstring the 1e-10 norm
        // bound applies to the whole batch, not to each block; e.g. dim 3 and batch 4 check 12
        // entries of s and of z.
        zero_check_scaling_inputs(s, z, count);
        // Writes batch identity blocks from dim alone; s and z are not passed on.
        zero_scaling_batch(out, c.dim, batch);
    }
    /// The device path makes no input test and never reads s or z.
    static void scaling_batch_device(const BoundZeroConeCpp& c, const double*, const double*, double* out,
                                     std::uint64_t batch, int device, std::uint64_t stream) {
        zero_nt_scaling_cuda(out, c.dim, batch, device, stream);
    }

    /// The walk runs the block's input test.
    static ZeroFillBlock fill_block(const Cone&, const double* s, const double* z) { return {s, z}; }
    static std::uint64_t device_size(const Cone& c) { return c.dim; }
    static constexpr auto hmatrix_csr_cuda = &zero_hmatrix_csr_cuda;
    static constexpr auto hmatrix_coo_cuda = &zero_hmatrix_coo_cuda;
    // The third text is nullptr where the other tables give an interior condition, since this cone
    // has no barrier.
    static constexpr ToolkitDocs toolkit_docs{
        "zero cone",
        "the zero cone has no barrier (ν = 0): for finite s its value is 0.0, its gradients and Hessian are zeros",
        nullptr,
        "not defined for the zero cone (RuntimeError \"scaling_point_into is not defined for the zero cone\"; so"
        " are the scaled point, the scaling application and the Jordan operations)",
        "all zeros in both orientations, for any finite s and z: an equality row has no scaling block, and its z"
        " is free",
        "not defined for the zero cone (RuntimeError \"<method> is not defined for the zero cone\")",
        "step_length gives alpha_max when ds is all zeros, else 0.0; dual_step_length gives alpha_max (the dual"
        " cone is the whole space)"};
    static std::uint64_t toolkit_size(const Cone& c) { return c.dim; }
    // ν = 0: the zero cone adds nothing to the barrier degree, however many rows it has.
    static std::uint64_t barrier_degree(const Cone&) { return 0; }
    static constexpr const char* batch_projection_note = "";
    static constexpr const char* dual_projection = "the dual of {0} is the whole space: a copy of `input`";
    // Writes dim·batch zeros over the flat batch without reading the input.
    static void project_batch_host(const Cone& c, const double*, double* out, std::uint64_t batch) {
        zero_project(out, c.dim * batch);
    }
    static void project_batch_device(const Cone& c, const double* in, double* out, std::uint64_t batch, int device,
                                     std::uint64_t stream) {
        zero_project_cuda(in, out, c.dim * batch, device, stream);
    }
    // The dual cone is the whole space, so the dual projection copies dim·batch entries; this is
    // the one table of the four whose dual projection differs from its projection.
    static void project_dual_host(const Cone& c, const double* in, double* out, std::uint64_t batch) {
        copy_entries(in, out, c.dim * batch);
    }
    // Device form of the same copy, enqueued on stream.
    static void project_dual_device(const Cone& c, const double* in, double* out, std::uint64_t batch, int device,
                                    std::uint64_t stream) {
        device_copy_cuda(in, out, c.dim * batch, device, stream);
    }};

}  // namespace

// Registers ZeroConeCpp; the plain constructor accepts any dim, 0 included, unlike PSD and SOC.
void bind_zero_cone(nb::module_& m) {
    nb::class_<BoundZeroConeCpp> cls(m, "ZeroConeCpp", ZeroOps::docs.cone);
    cls.def(nb::init<std::uint64_t>(), nb::arg("dim"),
            "ZeroConeCpp(dim): the zero cone of dimension `dim` (0 allowed).");
    bind_cone_methods<ZeroOps>(cls);
    bind_hmatrix_methods<ZeroOps>(cls);
    bind_toolkit_methods<ZeroOps>(cls);
    bind_projection_methods<ZeroOps>(cls);
}

}  // namespace velmora::bexa::cones::cpp
