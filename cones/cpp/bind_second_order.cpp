// SecondOrderConeCpp: binding of the second-order cone's record and method table.
#include "cone_methods.hpp"
#include "toolkit_methods.hpp"
#include "registration.hpp"
#include "second_order.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

/// Python SecondOrderConeCpp: one Lorentz cone of dimension `dim` ≥ 1.
struct BoundSecondOrderConeCpp {
    // Entry count, head plus tail; at least 1 for any record built through __init__.
    std::uint64_t dim;
};

// Method table for one Lorentz cone, with the same member set as PsdOps, including the custom,
// cuBLAS and default-method scaling entries. rows, device size and toolkit size all equal dim,
// while the barrier degree stays 1 whatever dim is.
struct SecondOrderOps : ToolkitEntryPoints<&soc_toolkit, &soc_toolkit_scalar, &soc_toolkit_cuda,
                                           &soc_toolkit_scalar_cuda, &soc_symmetric_fill_cuda, SocSymmetricFillBlock> {
    using Cone = BoundSecondOrderConeCpp;
    static std::uint64_t dim(const Cone& c) { return c.dim; }
    static std::uint64_t rows(const Cone& c) { return c.dim; }
    static constexpr ConeDocs docs{
        "One second-order (Lorentz) cone {x : x₀ ≥ ‖x̄‖₂} of dimension `dim` ≥ 1: vectors of `rows` = `dim`"
        " entries, the head x₀ first, the tail x̄ after it.",
        "the Euclidean projection onto the cone (on CUDA arrays the tail norm is first summed on the legacy"
        " default stream, and the call waits for it)",
        "The distance to the cone, ‖input − Π(input)‖₂",
        "x₀ ≥ ‖x̄‖₂ − atol",
        "P(s^½)·P(u)·P(s^−½) with u = (P(s^−½)·z)^½ and P the quadratic representation; it maps s to z but is in"
        " general neither symmetric nor the symmetric NT scaling P(w)⁻¹",
        "s and z must be strictly interior (x₀ > ‖x̄‖₂), else RuntimeError \"SOC NT scaling requires strictly"
        " interior cone vectors\"; in a batch the first failing block stops the loop, earlier blocks written.",
        "s and z must be strictly interior, else RuntimeError \"SOC sparse H fill requires strictly interior"
        " cone vectors\".",
        ""};

    static void project_host(const Cone& c, const double* in, double* out) { soc_project(in, out, c.dim); }
    static void project_device(const Cone& c, const double* in, double* out, int device, std::uint64_t stream) {
        soc_project_cuda(in, out, c.dim, device, stream);
    }
    static double violation_host(const Cone& c, const double* in) { return soc_violation(in, c.dim); }
    static double violation_device(const Cone& c, const double* in, int device) {
        return soc_violation_cuda(in, c.dim, device);
    }
    // Host and device containment each call their own routine, unlike PSD, which compares the
    // violation with atol.
    static bool contains_host(const Cone& c, const double* in, double atol) { return soc_contains(in, c.dim, atol); }
    static bool contains_device(const Cone& c, const double* in, double atol, int device) {
        return soc_contains_cuda(in, c.dim, atol, device);
    }

    // A dim × dim matrix, value-initialised to zeros before soc_scaling_matrix fills it; e.g. dim
    // 3 gives 9 entries. No interiority check runs in this table; per the docstring, the error
    // comes from the scaling routine.
    static std::vector<double> scaling_list(const Cone& c, const double* s, const double* z) {
        std::vector<double> matrix(checked_mul(c.dim, c.dim, "SOC NT scaling size"));
        soc_scaling_matrix(s, z, c.dim, matrix.data());
        return matrix;
    }
    static OwnedArrayResult scaling_array(const Cone& c, const double* s, const double* z) {
        DenseBlock block = allocate_dense(checked_mul(c.dim, c.dim, "SOC NT scaling size"), "SOC NT scaling");
        soc_scaling_matrix(s, z, c.dim, block.get());
        return wrap_square(std::move(block), c.dim);
    }
    // Per the docstring, the first non-interior block raises and earlier blocks stay written, so
    // out can be partly overwritten when the call fails.
    static void scaling_batch_host(const Cone& c, const double* s, const double* z, double* out,
                                   std::uint64_t batch) {
        soc_scaling_batch(s, z, out, c.dim, batch);
    }
    static void scaling_batch_device(const Cone& c, const double* s, const double* z, double* out,
                                     std::uint64_t batch, int device, std::uint64_t stream) {
        soc_nt_scaling_cuda(s, z, out, c.dim, batch, device, stream);
    }
    // The custom and cuBLAS device variants are the ones bind_device_method_choice in
    // bind_second_order_cone is instantiated with.
    static void scaling_batch_custom_device(const Cone& c, const double* s, const double* z, double* out,
                                            std::uint64_t batch, int device, std::uint64_t stream) {
        soc_nt_scaling_custom_cuda(s, z, out, c.dim, batch, device, stream);
    }
    static void scaling_batch_cublas_device(const Cone& c, const double* s, const double* z, double* out,
                                            std::uint64_t batch, int device, std::uint64_t stream) {
        soc_nt_scaling_cublas_cuda(s, z, out, c.dim, batch, device, stream);
    }
    // The default ScalingMethod depends only on dim and batch.
    static ScalingMethod default_method(const Cone& c, std::uint64_t batch) {
        return soc_nt_scaling_default_method(c.dim, batch);
    }

    // As with PSD, the fill block carries dim besides s and z.
    static SocFillBlock fill_block(const Cone& c, const double* s, const double* z) { return {s, z, c.dim}; }
    static std::uint64_t device_size(const Cone& c) { return c.dim; }
    static constexpr auto hmatrix_csr_cuda = &soc_hmatrix_csr_cuda;
    static constexpr auto hmatrix_coo_cuda = &soc_hmatrix_coo_cuda;
    static constexpr ToolkitDocs toolkit_docs{
        "second-order cone",
        "F(s) = −½·log(s₀² − ‖s̄‖²), of degree ν = 1 per cone: ∇F(s) = −s⁻¹ = −J·s/det s and ∇²F(s) = P(s⁻¹),"
        " with J = diag(1, −1, …, −1) and det s = s₀² − ‖s̄‖² formed as (s₀ − ‖s̄‖)·(s₀ + ‖s̄‖)",
        "s₀ > ‖s̄‖₂",
        "the Nesterov-Todd point w = J·w̄/η from the normalised s̄ = s/√det s and z̄ = z/√det z, with"
        " γ = √((1 + z̄ᵀs̄)/2), w̄ = (s̄ + J·z̄)/(2γ) and η = (det s/det z)^¼",
        "H = η⁻²·(2·v·vᵀ − J) with v = J·w̄, symmetric positive definite, and H⁻¹ = η²·(2·w̄·w̄ᵀ − J)",
        "u∘v = (uᵀv, u₀·v̄ + v₀·ū); lam∘x = r is solved in closed form",
        "the roots of det(s + α·ds) = 0 by the quadratic formula in the form that does not cancel, on s and ds"
        " scaled by powers of two (ds in the cone gives alpha_max; ds = −c·s gives s₀/(c·s₀))"};
    static std::uint64_t toolkit_size(const Cone& c) { return c.dim; }
    // Degree 1 per cone whatever dim is: a 5-entry cone adds 1 to ν, where a 5-entry orthant adds
    // 5.
    static std::uint64_t barrier_degree(const Cone&) { return 1; }
    static constexpr const char* batch_projection_note =
        " On CUDA arrays one thread per cone up to 64 entries, one block per cone above, on `stream` alone (the"
        " call does not wait); results equal the host's to rounding.";
    // Self-duality is why the dual projection entries reuse the batch projection.
    static constexpr const char* dual_projection = "the second-order cone is self-dual: the projection of project_into";
    static void project_batch_host(const Cone& c, const double* in, double* out, std::uint64_t batch);
    static void project_batch_device(const Cone& c, const double* in, double* out, std::uint64_t batch, int device,
                                     std::uint64_t stream);
    static constexpr auto project_dual_host = &project_batch_host;
    static constexpr auto project_dual_device = &project_batch_device;
};

// The host batch goes cone by cone through project_cones_host, since each projection depends on
// its own cone's tail norm and cannot run over the flat batch.
void SecondOrderOps::project_batch_host(const Cone& c, const double* in, double* out, std::uint64_t batch) {
    project_cones_host<SecondOrderOps>(c, in, out, batch);
}

// One CUDA call for the batch; per batch_projection_note, one thread per cone up to 64 entries and
// one block per cone above, enqueued on stream without waiting.
void SecondOrderOps::project_batch_device(const Cone& c, const double* in, double* out, std::uint64_t batch,
                                          int device, std::uint64_t stream) {
    soc_project_batch_cuda(in, out, c.dim, batch, device, stream);
}

}  // namespace

// Registers SecondOrderConeCpp with a custom __init__ that refuses dim 0 and builds the record in
// place.
void bind_second_order_cone(nb::module_& m) {
    nb::class_<BoundSecondOrderConeCpp> cls(m, "SecondOrderConeCpp", SecondOrderOps::docs.cone);
    cls.def(
        "__init__",
        [](BoundSecondOrderConeCpp* self, std::uint64_t dim) {
            // Refusing dim 0 guarantees every record has a head entry x₀.
            if (dim == 0) {
                fail("second-order cone dim must be positive");
            }
            new (self) BoundSecondOrderConeCpp{dim};
        },
        nb::arg("dim"),
        "SecondOrderConeCpp(dim): one second-order cone of dimension `dim`; RuntimeError \"second-order cone dim must "
        "be positive\" for 0.");
    bind_cone_methods<SecondOrderOps>(cls);
    // The text passed here is the error message for cuBLAS scaling on arrays that are not CUDA
    // arrays.
    bind_device_method_choice<SecondOrderOps>(cls, "SOC cuBLAS NT scaling requires CUDA arrays");
    bind_hmatrix_methods<SecondOrderOps>(cls);
    bind_toolkit_methods<SecondOrderOps>(cls);
    bind_projection_methods<SecondOrderOps>(cls);
}

}  // namespace velmora::bexa::cones::cpp
