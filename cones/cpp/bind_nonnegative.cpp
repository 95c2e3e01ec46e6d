// NonnegativeConeCpp: binding of the nonnegative cone's record and method table.
#include "cone_methods.hpp"
#include "toolkit_methods.hpp"
#include "registration.hpp"
#include "nonnegative.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

/// Python NonnegativeConeCpp: one block of `dim` inequality rows.
struct BoundNonnegativeConeCpp {
    // Entry count of the block, used as both the cone's dimension and its row count; 0 gives an
    // empty block.
    std::uint64_t dim;

};

// Static method table for the orthant: every bind_* call in bind_nonnegative_cone is instantiated
// with it, and the base supplies the toolkit, scalar, CUDA and symmetric-fill entry points named
// in its template arguments. Every member is static and works on the record and the pointers it is
// given, so the table holds no state of its own.
struct NonnegativeOps : ToolkitEntryPoints<&nonnegative_toolkit, &nonnegative_toolkit_scalar, &nonnegative_toolkit_cuda,
                                           &nonnegative_toolkit_scalar_cuda, &nonnegative_symmetric_fill_cuda, NonnegativeSymmetricFillBlock> {
    using Cone = BoundNonnegativeConeCpp;
    static std::uint64_t dim(const Cone& c) { return c.dim; }
    static std::uint64_t rows(const Cone& c) { return c.dim; }
    // Docstring texts the binders attach to the class and its methods; they carry the NaN and −0.0
    // rule of projection and the strict positivity rule of NT scaling and the sparse fill.
    static constexpr ConeDocs docs{
        "The nonnegative orthant of dimension `dim`: vectors of `rows` = `dim` entries; `dim` 0 is allowed.",
        "the projection onto the orthant, max(x_i, 0) (NaN and −0.0 become +0.0)",
        "The distance to the orthant, ‖min(input, 0)‖₂",
        "every x_i ≥ −atol",
        "diag(z/s), the Nesterov-Todd scaling",
        "every s_i and z_i must be strictly positive, else RuntimeError \"nonnegative NT scaling requires"
        " strictly positive interior inputs\" (nothing is written).",
        "every s_i and z_i must be strictly positive, else RuntimeError \"nonnegative sparse H fill requires"
        " strictly positive inputs\".",
        ""};

    // Projection is entry by entry, so one call over dim entries is the whole projection.
    static void project_host(const Cone& c, const double* in, double* out) { nonnegative_project(in, out, c.dim); }
    static void project_device(const Cone& c, const double* in, double* out, int device, std::uint64_t stream) {
        nonnegative_project_cuda(in, out, c.dim, device, stream);
    }
    static double violation_host(const Cone& c, const double* in) { return nonnegative_violation(in, c.dim); }
    static double violation_device(const Cone& c, const double* in, int device) {
        return nonnegative_violation_cuda(in, c.dim, device);
    }
    static bool contains_host(const Cone& c, const double* in, double atol) {
        return nonnegative_contains(in, c.dim, atol);
    }
    static bool contains_device(const Cone& c, const double* in, double atol, int device) {
        return nonnegative_contains_cuda(in, c.dim, atol, device);
    }

    // The positivity check runs before the matrix is allocated, so a bad input raises before any
    // work is done. The dim × dim buffer is zero-filled here and nonnegative_scaling_zeroed then
    // writes into it; e.g. dim 3 gives 9 entries, with diag(z/s) per the docstring.
    static std::vector<double> scaling_list(const Cone& c, const double* s, const double* z) {
        nonnegative_check_scaling_inputs(s, z, c.dim);
        std::vector<double> matrix(checked_mul(c.dim, c.dim, "nonnegative NT scaling size"), 0.0);
        nonnegative_scaling_zeroed(s, z, matrix.data(), c.dim);
        return matrix;
    }
    // Same check and layout as scaling_list, but written into a DenseBlock that wrap_square
    // returns as a dim × dim array.
    static OwnedArrayResult scaling_array(const Cone& c, const double* s, const double* z) {
        nonnegative_check_scaling_inputs(s, z, c.dim);
        DenseBlock block = allocate_dense(checked_mul(c.dim, c.dim, "nonnegative NT scaling size"),
                                          "nonnegative NT scaling");
        nonnegative_scaling_zeroed(s, z, block.get(), c.dim);
        return wrap_square(std::move(block), c.dim);
    }
    // The whole batch is checked as one flat run of batch·dim entries before
    // nonnegative_scaling_batch runs, so a failing entry in any block stops the call before output
    // is written; e.g. dim 2 and batch 3 check 6 entries of s and of z.
    static void scaling_batch_host(const Cone& c, const double* s, const double* z, double* out,
                                   std::uint64_t batch) {
        nonnegative_check_scaling_inputs(s, z, batch * c.dim);
        nonnegative_scaling_batch(s, z, out, c.dim, batch);
    }
    // The device form calls the CUDA routine directly, with no host-side positivity check first.
    static void scaling_batch_device(const Cone& c, const double* s, const double* z, double* out,
                                     std::uint64_t batch, int device, std::uint64_t stream) {
        nonnegative_nt_scaling_cuda(s, z, out, c.dim, batch, device, stream);
    }

    /// The walk runs the block's input test.
    static NonnegativeFillBlock fill_block(const Cone&, const double* s, const double* z) { return {s, z}; }
    static std::uint64_t device_size(const Cone& c) { return c.dim; }
    static constexpr auto hmatrix_csr_cuda = &nonnegative_hmatrix_csr_cuda;
    static constexpr auto hmatrix_coo_cuda = &nonnegative_hmatrix_coo_cuda;
    static constexpr ToolkitDocs toolkit_docs{
        "nonnegative cone",
        "F(s) = −Σ log s_i, of degree ν = dim: ∇F(s) = −1/s, ∇²F(s) = diag(1/s²)",
        "every entry > 0",
        "w = √(z/s), entry by entry",
        "H = diag(z/s), bitwise the block of nt_scaling_matrix_batch_into; H⁻¹ = diag(s/z)",
        "entry by entry: u∘v = (u_i·v_i), and lam∘x = r gives x = r/lam",
        "the ratio test, the minimum over ds_i < 0 of s_i/(−ds_i)"};
    static std::uint64_t toolkit_size(const Cone& c) { return c.dim; }
    // ν = dim, one log term per entry; a 5-entry orthant adds 5 to the degree.
    static std::uint64_t barrier_degree(const Cone& c) { return c.dim; }
    static constexpr const char* batch_projection_note = "";
    // Self-duality is why project_dual_host and project_dual_device below reuse the batch
    // projection.
    static constexpr const char* dual_projection = "the orthant is self-dual: the projection of project_into";
    // A batch is one contiguous run of dim·batch entries and projection is entry by entry, so the
    // batch projects as one flat vector; e.g. dim 4 and batch 5 project 20 entries in one call.
    static void project_batch_host(const Cone& c, const double* in, double* out, std::uint64_t batch) {
        nonnegative_project(in, out, c.dim * batch);
    }
    static void project_batch_device(const Cone& c, const double* in, double* out, std::uint64_t batch, int device,
                                     std::uint64_t stream) {
        nonnegative_project_cuda(in, out, c.dim * batch, device, stream);
    }
    // The orthant is its own dual, so the dual projection is the same function.
    static constexpr auto project_dual_host = &project_batch_host;
    static constexpr auto project_dual_device = &project_batch_device;};

}  // namespace

// Registers NonnegativeConeCpp; the plain constructor stores dim as given, 0 included, with no
// check.
void bind_nonnegative_cone(nb::module_& m) {
    nb::class_<BoundNonnegativeConeCpp> cls(m, "NonnegativeConeCpp", NonnegativeOps::docs.cone);
    cls.def(nb::init<std::uint64_t>(), nb::arg("dim"),
            "NonnegativeConeCpp(dim): the nonnegative orthant of dimension `dim` (0 allowed).");
    // Attaches the cone, H-matrix, toolkit and projection method groups; unlike PSD and SOC, no
    // device method choice is bound, since this table has no custom or cuBLAS scaling entry.
    bind_cone_methods<NonnegativeOps>(cls);
    bind_hmatrix_methods<NonnegativeOps>(cls);
    bind_toolkit_methods<NonnegativeOps>(cls);
    bind_projection_methods<NonnegativeOps>(cls);
}

}  // namespace velmora::bexa::cones::cpp
