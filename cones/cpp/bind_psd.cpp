// PsdConeCpp and the svec conversion functions: binding of the PSD cone.
#include <cstring>

#include "cone_methods.hpp"
#include "toolkit_methods.hpp"
#include "registration.hpp"
#include "psd.hpp"
#include "psd_scaling.hpp"
#include "scratch.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

/// Python PsdConeCpp: one symmetric matrix of order `dim` in svec form of `rows` entries.
struct BoundPsdConeCpp {
    // Matrix order; at least 1 for any record built through __init__.
    std::uint64_t dim;
    // svec length dim·(dim + 1)/2, computed once in __init__ so methods need not recompute it;
    // e.g. dim 3 gives 6.
    std::uint64_t rows;
};

// Method table for the PSD cone, with the same member set as the other tables plus custom, cuBLAS
// and default-method scaling entries, which only PSD and SOC define. Sizes follow two units: rows
// where svec vectors or the svec operator are involved, and the order dim where a routine takes
// the matrix order, as the device size, toolkit size and barrier degree do.
struct PsdOps : ToolkitEntryPoints<&psd_toolkit, &psd_toolkit_scalar, &psd_toolkit_cuda,
                                   &psd_toolkit_scalar_cuda, &psd_symmetric_fill_cuda, PsdSymmetricFillBlock> {
    using Cone = BoundPsdConeCpp;
    static std::uint64_t dim(const Cone& c) { return c.dim; }
    // Unlike the other cones, rows differs from dim here: dim 3 means 6-entry svec vectors.
    static std::uint64_t rows(const Cone& c) { return c.rows; }
    // The last text adds the CUDA order limits of NT scaling (128, and 32 for the custom method),
    // a note the other three tables leave empty.
    static constexpr ConeDocs docs{
        "The cone of positive semidefinite symmetric matrices of order `dim` ≥ 1, held in svec form (lower"
        " triangle row by row, off-diagonal entries times √2, so that svec inner products are trace inner"
        " products): `rows` = dim·(dim + 1)/2.",
        "the projection onto the cone (negative eigenvalues cut to 0; on CUDA arrays order 2 only, else"
        " RuntimeError \"CUDA PSD projection currently supports dim=2\")",
        "The Frobenius norm of the negative part, sqrt(Σ λ² over the eigenvalues λ < 0) (on CUDA arrays order 2"
        " only)",
        "violation ≤ atol (on CUDA arrays order 2 only)",
        "the svec-space operator of X ↦ W·X·W, with W the NT scaling point, the positive definite solution of"
        " W·S·W = Z for the matrices S and Z of s and z",
        "S and Z must be positive definite, else RuntimeError \"PSD NT scaling requires strictly positive"
        " definite matrices\" (the batch forms' closed forms for orders 1 and 2: \"... definite inputs\").",
        "S and Z must be positive definite, else RuntimeError \"PSD NT scaling requires strictly positive"
        " definite matrices\".",
        " On CUDA arrays orders up to 128 are supported (the custom method up to 32), else RuntimeError"
        " \"CUDA PSD NT scaling currently supports dim <= 128\"."};

    // The routines receive the order dim, not rows; the svec length follows from it.
    static void project_host(const Cone& c, const double* in, double* out) { psd_project(in, out, c.dim); }
    static void project_device(const Cone& c, const double* in, double* out, int device, std::uint64_t stream) {
        psd_project_cuda(in, out, c.dim, device, stream);
    }
    static double violation_host(const Cone& c, const double* in) { return psd_violation(in, c.dim); }
    static double violation_device(const Cone& c, const double* in, int device) {
        return psd_violation_cuda(in, c.dim, device);
    }
    static bool contains_host(const Cone& c, const double* in, double atol) {
        // Host containment is derived from the violation rather than from a separate routine:
        // contained when violation ≤ atol. A NaN violation makes the comparison false, so such
        // input counts as not contained.
        return atol >= psd_violation(in, c.dim);
    }
    static bool contains_device(const Cone& c, const double* in, double atol, int device) {
        return psd_contains_cuda(in, c.dim, atol, device);
    }

    // The scaling operator acts on svec space, so it is rows × rows, not dim × dim: dim 3 gives a
    // 6 × 6 = 36-entry list. The vector starts value-initialised to zeros. No input check runs
    // here; positive definiteness is left to psd_scaling_operator, per the docstring's error.
    static std::vector<double> scaling_list(const Cone& c, const double* s, const double* z) {
        std::vector<double> h(checked_mul(c.rows, c.rows, "PSD NT scaling size"));
        psd_scaling_operator(s, z, c.dim, h.data());
        return h;
    }
    // Same rows × rows operator, written into a DenseBlock and wrapped as a square array of order
    // rows.
    static OwnedArrayResult scaling_array(const Cone& c, const double* s, const double* z) {
        DenseBlock block = allocate_dense(checked_mul(c.rows, c.rows, "PSD NT scaling size"), "PSD NT scaling");
        psd_scaling_operator(s, z, c.dim, block.get());
        return wrap_square(std::move(block), c.rows);
    }
    static void scaling_batch_host(const Cone& c, const double* s, const double* z, double* out,
                                   std::uint64_t batch) {
        // Per the docstring, the batch form uses closed forms for orders 1 and 2, whose error text
        // ends in "inputs" rather than "matrices".
        psd_nt_scaling_batch(s, z, out, c.dim, batch);
    }
    static void scaling_batch_device(const Cone& c, const double* s, const double* z, double* out,
                                     std::uint64_t batch, int device, std::uint64_t stream) {
        psd_nt_scaling_cuda(s, z, out, c.dim, batch, device, stream);
    }
    // The custom and cuBLAS variants sit beside the default CUDA entry; bind_device_method_choice
    // in bind_psd_cone is instantiated with them.
    static void scaling_batch_custom_device(const Cone& c, const double* s, const double* z, double* out,
                                            std::uint64_t batch, int device, std::uint64_t stream) {
        psd_nt_scaling_custom_cuda(s, z, out, c.dim, batch, device, stream);
    }
    static void scaling_batch_cublas_device(const Cone& c, const double* s, const double* z, double* out,
                                            std::uint64_t batch, int device, std::uint64_t stream) {
        psd_nt_scaling_cublas_cuda(s, z, out, c.dim, batch, device, stream);
    }
    // The default ScalingMethod depends only on dim and batch, through
    // psd_nt_scaling_default_method.
    static ScalingMethod default_method(const Cone& c, std::uint64_t batch) {
        return psd_nt_scaling_default_method(c.dim, batch);
    }

    // The fill block carries dim as well as s and z, unlike the nonnegative and zero blocks, which
    // hold only the two pointers.
    static PsdFillBlock fill_block(const Cone& c, const double* s, const double* z) { return {s, z, c.dim}; }
    // The device size is the order dim, not the svec length rows.
    static std::uint64_t device_size(const Cone& c) { return c.dim; }
    static constexpr auto hmatrix_csr_cuda = &psd_hmatrix_csr_cuda;
    static constexpr auto hmatrix_coo_cuda = &psd_hmatrix_coo_cuda;

    static constexpr ToolkitDocs toolkit_docs{
        "PSD cone",
        "F(S) = −log det S, of degree ν = dim: ∇F(S) = −svec(S⁻¹) and ∇²F(S) the svec operator of"
        " X ↦ S⁻¹·X·S⁻¹",
        "the matrix of svec(s) positive definite, that is its Cholesky factorisation succeeds",
        "svec(W), W the positive definite solution of W·S·W = Z, formed from Cholesky factors S = L_s·L_sᵀ,"
        " Z = L_z·L_zᵀ and the SVD L_sᵀ·L_z = V·Λ·Uᵀ as W = R·Rᵀ with R = L_z·U·Λ^−½, so that it stays"
        " accurate where S and Z are ill-conditioned",
        "the svec operator of X ↦ W·X·W, W as for scaling_point_into (H⁻¹: of X ↦ W⁻¹·X·W⁻¹)",
        "svec((U·V + V·U)/2); lam∘x = r is the Lyapunov equation (L·X + X·L)/2 = R, solved in the eigenbasis"
        " of L",
        "1/max(0, −λ_min(L⁻¹·dS·L⁻ᵀ)) with S = L·Lᵀ, λ_min from a Jacobi decomposition that keeps its relative"
        " accuracy"};
    static std::uint64_t toolkit_size(const Cone& c) { return c.dim; }
    // ν equals the order: dim 3 gives ν = 3, while rows is 6.
    static std::uint64_t barrier_degree(const Cone& c) { return c.dim; }
    static constexpr const char* batch_projection_note =
        " On CUDA arrays every order: closed forms for orders 1 and 2, one thread per cone up to order 32 (the"
        " host's decomposition), cuSOLVER's eigensolver and one cuBLAS strided-batched product above (a cone the"
        " solver fails on, as one with a non-finite entry may be, gets NaN); results equal the host's to rounding.";
    // Self-duality is why the dual projection entries reuse the batch projection.
    static constexpr const char* dual_projection = "the PSD cone is self-dual: the projection of project_into";
    static void project_batch_host(const Cone& c, const double* in, double* out, std::uint64_t batch);
    static void project_batch_device(const Cone& c, const double* in, double* out, std::uint64_t batch, int device,
                                     std::uint64_t stream);
    static constexpr auto project_dual_host = &project_batch_host;
    static constexpr auto project_dual_device = &project_batch_device;
};

// The host batch goes through project_cones_host rather than one flat run as in the orthant,
// because each matrix's eigenvalue cut couples all of its entries.
void PsdOps::project_batch_host(const Cone& c, const double* in, double* out, std::uint64_t batch) {
    project_cones_host<PsdOps>(c, in, out, batch);
}

// One CUDA call for the whole batch; per batch_projection_note, the device path chooses closed
// forms, one thread per cone or the cuSOLVER route by order.
void PsdOps::project_batch_device(const Cone& c, const double* in, double* out, std::uint64_t batch, int device,
                                  std::uint64_t stream) {
    psd_project_batch_cuda(in, out, c.dim, batch, device, stream);
}

/// svec length n(n+1)/2 expected of argument `name`.
std::uint64_t svec_length(std::uint64_t n, const char* name) {
    // Builds the label "<name> expected length" and returns n(n+1)/2 through checked_triangle;
    // e.g. n 4 gives 10.
    return checked_triangle(n, std::string(name) + " expected length");
}

}  // namespace

// Registers PsdConeCpp with a custom __init__, since rows must be derived from dim and order 0
// refused.
void bind_psd_cone(nb::module_& m) {
    nb::class_<BoundPsdConeCpp> cls(m, "PsdConeCpp", PsdOps::docs.cone);
    cls.def(
        "__init__",
        [](BoundPsdConeCpp* self, std::uint64_t dim) {
            // Refusing order 0 here means every record has dim ≥ 1 and rows ≥ 1.
            if (dim == 0) {
                fail("PSD cone dim must be positive");
            }
            // rows is computed before the placement new, so the record is constructed only once
            // both values are known.
            const std::uint64_t rows = checked_triangle(dim, "PSD cone svec length");
            // nanobind's "__init__" form hands over raw storage, so the record is built in place.
            new (self) BoundPsdConeCpp{dim, rows};
        },
        nb::arg("dim"),
        "PsdConeCpp(dim): the PSD cone of order `dim`; RuntimeError \"PSD cone dim must be positive\" for 0.");
    bind_cone_methods<PsdOps>(cls);
    // The text passed here is the error message for cuBLAS scaling on arrays that are not CUDA
    // arrays.
    bind_device_method_choice<PsdOps>(cls, "PSD cuBLAS NT scaling requires CUDA arrays");
    bind_hmatrix_methods<PsdOps>(cls);
    bind_toolkit_methods<PsdOps>(cls);
    bind_projection_methods<PsdOps>(cls);
}

// Module-level converters between svec and dense form: the two allocating forms take host arrays
// only, while the _into forms also run on CUDA.
void bind_psd_functions(nb::module_& m) {
    using nb::arg;
    m.def(
        "psd_smat",
        [](ReadArray svec, std::uint64_t dim) {
            // The view requires dim·(dim + 1)/2 entries; e.g. dim 3 needs 6 and yields a 3 × 3
            // array.
            const auto in = make_dense_nt_input_view(svec, svec_length(dim, "svec"), "svec");
            DenseBlock block = allocate_dense(checked_mul(dim, dim, "PSD smat size"), "PSD smat");
            psd_smat(in.data, dim, block.get());
            return wrap_square(std::move(block), dim);
        },
        arg("svec").noconvert(), arg("dim"),
        "The symmetric dim × dim matrix of an svec vector (dim·(dim + 1)/2 entries, a host array), as a new"
        " (dim, dim) NumPy float64 array: off-diagonal entries divided by √2 and mirrored. RuntimeError for a wrong"
        " length or a CUDA array (\"svec must be a CPU vector for dense NT scaling\").");
    m.def(
        "psd_svec",
        [](ReadArray matrix, std::uint64_t dim) {
            // The input must hold dim² entries and the output has m = dim·(dim + 1)/2; e.g. dim 4
            // reads 16 and writes 10.
            const auto in = make_dense_nt_input_view(matrix, expected_length(dim, dim, "matrix"), "matrix");
            const std::uint64_t m = checked_triangle(dim, "PSD svec size");
            DenseBlock block = allocate_dense(m, "PSD svec");
            psd_svec(in.data, dim, block.get());
            return wrap_vector(std::move(block), m);
        },
        arg("matrix").noconvert(), arg("dim"),
        "The svec vector (new NumPy float64 array of dim·(dim + 1)/2 entries) of the lower triangle of a dense"
        " row-major dim × dim matrix (dim² entries, a host array): row by row, off-diagonal entries times √2; the"
        " upper triangle is not read. RuntimeError for a wrong length or a CUDA array.");
    m.def(
        "psd_smat_into",
        [](ReadArray svec, WriteArray output, std::uint64_t dim, std::uint64_t stream) {
            const auto in = make_view_of_length(svec, svec_length(dim, "svec"), "svec");
            const auto out = make_view_of_length(output, expected_length(dim, dim, "output"), "output");
            // Input and output must share a device, so the branch can be chosen from the input
            // alone.
            require_same_output_device(in, out);
            // The CUDA path returns right after enqueueing on stream; no scratch copy is made
            // there.
            if (in.on_cuda()) {
                require_cuda_runtime();
                psd_smat_cuda(in.data, out.data, dim, in.device_id, stream);
                return;
            }
            // Built in scratch first, so that an output overlapping the input is safe.
            ScratchBuffer<> dense(out.length);
            psd_smat(in.data, dim, dense.data());
            // The copy is skipped for dim 0, where the length is 0 and a buffer pointer may be
            // null.
            if (out.length != 0) {
                std::memcpy(out.data, dense.data(), out.length * sizeof(double));
            }
        },
        arg("svec").noconvert(), arg("output").noconvert(), arg("dim"), arg("stream") = 0,
        "Writes the symmetric dim × dim matrix of `svec` into `output` (dim² entries, row-major; on host arrays"
        " `output` may overlap `svec`). CUDA arrays (one device) run there, enqueued on `stream` without waiting."
        " RuntimeError for a wrong length or arrays on different devices.");
    m.def(
        "psd_svec_into",
        [](ReadArray matrix, WriteArray output, std::uint64_t dim, std::uint64_t stream) {
            const auto in = make_view_of_length(matrix, expected_length(dim, dim, "matrix"), "matrix");
            const auto out = make_view_of_length(output, svec_length(dim, "output"), "output");
            require_same_output_device(in, out);
            if (in.on_cuda()) {
                require_cuda_runtime();
                psd_svec_cuda(in.data, out.data, dim, in.device_id, stream);
                return;
            }
            // The input is copied into scratch before psd_svec runs, so an output overlapping the
            // matrix cannot overwrite entries still to be read; this mirrors psd_smat_into, which
            // buffers the output instead.
            ScratchBuffer<> dense(in.length);
            // Skipped for an empty matrix, where the pointers may be null.
            if (in.length != 0) {
                std::memcpy(dense.data(), in.data, in.length * sizeof(double));
            }
            psd_svec(dense.data(), dim, out.data);
        },
        arg("matrix").noconvert(), arg("output").noconvert(), arg("dim"), arg("stream") = 0,
        "Writes the svec vector of the lower triangle of `matrix` (dim² entries) into `output` (dim·(dim + 1)/2"
        " entries). CUDA arrays (one device) run there, enqueued on `stream` without waiting. RuntimeError for a"
        " wrong length or arrays on different devices.");
}

}  // namespace velmora::bexa::cones::cpp
