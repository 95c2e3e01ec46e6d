// Device scaling matrices of the second-order cone: the "custom" column kernel
// and the "cublas" method (dense factors, then two strided-batched products).
#include <cublas_v2.h>

#include "device_api.hpp"
#include "device_blas.cuh"
#include "device_runtime.cuh"
#include "second_order.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

/// Bytes of dynamic shared memory of both kernels: 256 doubles for block sums.
constexpr std::size_t kScratchBytes = kThreads * sizeof(double);

/// Scalars of one pair (s, z), shared by the threads of a block: ν = ‖s̄‖²,
/// a = s^½ and c = s^−½ (head, scale of s̄), γ = Σ c̄_i·z_i, w = P(c)·z
/// (w₀, μ = ‖w̄‖²) and b = w^½ (head, scale of w̄), with the top, beta and
/// two_head of P(c) and P(b).
struct SocFactors {
    double nu, a_head, a_scale, c_head, c_scale, c_top, c_beta, c_two_head;
    double gamma, w0, mu, b_head, b_scale, b_top, b_beta, b_two_head;
};

/// Sum over the block of one value per thread, by the tree on `scratch`;
/// every thread returns the sum.
__device__ double block_sum(double* scratch, double value) {
    block_tree_sum(scratch, value);
    const double sum = scratch[0];
    __syncthreads();  // every thread has read the sum before scratch is reused
    return sum;
}

/// w̄_i of w = P(c)·z, recomputed wherever it is needed.
__device__ __forceinline__ double w_bar(const SocFactors& f, const double* s, const double* z, std::uint64_t i) {
    const double c_bar = f.c_scale * s[i];
    return fma(f.gamma, 2.0 * c_bar, fma(f.c_two_head * c_bar, z[0], f.c_beta * z[i]));
}

/// (pow(λ₁, e) + pow(λ₂, e))/2 and (pow(λ₁, e) − pow(λ₂, e))/2/ρ (0 when ρ = 0):
/// head and tail scale of the spectral power with spectral values head ± ρ.
__device__ void spectral_power(double head, double rho, double e, double* power_head, double* power_scale) {
    const double p1 = pow(head + rho, e);
    const double p2 = pow(head - rho, e);
    *power_head = (p1 + p2) * 0.5;
    *power_scale = rho > 0.0 ? ((p1 - p2) * 0.5) / rho : 0.0;
}

/// Steps shared by both kernels: ν, a, c, γ, μ and b of pair (s, z), into the
/// block-shared `f`.
__device__ void soc_factors(const double* s, const double* z, std::uint64_t n, double* scratch, SocFactors& f) {
    const unsigned t = threadIdx.x;
    double acc = 0.0;
    for (std::uint64_t i = t + 1; i < n; i += blockDim.x) {
        acc = fma(s[i], s[i], acc);
    }
    const double nu = block_sum(scratch, acc);
    if (t == 0) {
        f.nu = nu;
        const double rho = sqrt(nu);
        spectral_power(s[0], rho, 0.5, &f.a_head, &f.a_scale);
        spectral_power(s[0], rho, -0.5, &f.c_head, &f.c_scale);
        f.c_top = nu * (f.c_scale * f.c_scale) + f.c_head * f.c_head;
        f.c_beta = f.c_head * f.c_head - nu * (f.c_scale * f.c_scale);
        f.c_two_head = f.c_head + f.c_head;
    }
    __syncthreads();
    acc = 0.0;
    for (std::uint64_t i = t + 1; i < n; i += blockDim.x) {
        acc = fma(f.c_scale * s[i], z[i], acc);
    }
    const double gamma = block_sum(scratch, acc);
    if (t == 0) {
        f.gamma = gamma;
        f.w0 = fma(f.c_top, z[0], gamma * f.c_two_head);
    }
    __syncthreads();
    acc = 0.0;
    for (std::uint64_t i = t + 1; i < n; i += blockDim.x) {
        const double w = w_bar(f, s, z, i);
        acc = fma(w, w, acc);
    }
    const double mu = block_sum(scratch, acc);
    if (t == 0) {
        f.mu = mu;
        spectral_power(f.w0, sqrt(mu), 0.5, &f.b_head, &f.b_scale);
        f.b_top = mu * (f.b_scale * f.b_scale) + f.b_head * f.b_head;
        f.b_beta = f.b_head * f.b_head - mu * (f.b_scale * f.b_scale);
        f.b_two_head = f.b_head + f.b_head;
    }
    __syncthreads();
}

/// Block (b, j): column j of H_b = P(a)·P(b)·P(c) for pair b, from the pair's
/// factors and a handful of block sums; no matrix is formed.
__global__ void soc_nt_scaling_columns_kernel(const double* s_all, const double* z_all, double* out,
                                              unsigned long long n) {
    __shared__ SocFactors f;
    __shared__ double temp2_head;
    double* scratch = dynamic_shared_doubles();
    const std::uint64_t b = blockIdx.x;
    const std::uint64_t j = blockIdx.y;
    const double* s = s_all + b * n;
    const double* z = z_all + b * n;
    soc_factors(s, z, n, scratch, f);

    // t = P(c)·e_j; kappa = Σ b̄_i·t̄_i.
    const unsigned t = threadIdx.x;
    const double c_bar_j = j == 0 ? 0.0 : f.c_scale * s[j];
    const double t0 = j == 0 ? f.c_top : f.c_two_head * c_bar_j;
    auto t_bar = [&](std::uint64_t i) {
        const double c_bar_i = f.c_scale * s[i];
        return j == 0 ? f.c_two_head * c_bar_i : c_bar_j * (2.0 * c_bar_i) + (i == j ? f.c_beta : 0.0);
    };
    double acc = 0.0;
    for (std::uint64_t i = t + 1; i < n; i += blockDim.x) {
        acc = fma(f.b_scale * w_bar(f, s, z, i), t_bar(i), acc);
    }
    const double kappa = block_sum(scratch, acc);
    if (t == 0) {
        temp2_head = fma(t0, f.b_top, kappa * f.b_two_head);
    }
    __syncthreads();
    const double r0 = temp2_head;

    // r = P(b)·t; eta = Σ ā_i·r̄_i.
    auto r_bar = [&](std::uint64_t i) {
        const double b_bar_i = f.b_scale * w_bar(f, s, z, i);
        return fma(kappa, 2.0 * b_bar_i, fma(t0, b_bar_i * f.b_two_head, t_bar(i) * f.b_beta));
    };
    acc = 0.0;
    for (std::uint64_t i = t + 1; i < n; i += blockDim.x) {
        acc = fma(f.a_scale * s[i], r_bar(i), acc);
    }
    const double eta = block_sum(scratch, acc);

    // Column j of P(a)·r.
    const double a_top = f.a_head * f.a_head + f.nu * (f.a_scale * f.a_scale);
    const double a_beta = f.a_head * f.a_head - f.nu * (f.a_scale * f.a_scale);
    const double a_two_head = f.a_head + f.a_head;
    double* h = out + b * n * n;
    for (std::uint64_t i = t; i < n; i += blockDim.x) {
        if (i == 0) {
            h[j] = fma(eta, a_two_head, a_top * r0);
        } else {
            const double a_bar_i = f.a_scale * s[i];
            h[i * n + j] = fma(eta, 2.0 * a_bar_i, fma(a_beta, r_bar(i), r0 * (a_two_head * a_bar_i)));
        }
    }
}

/// Entry (r, q) of the dense P(v) of a vector with head h and tail v̄ (v̄_i from
/// `tail`), top and beta given.
template <class Tail>
__device__ __forceinline__ double quad_entry(std::uint64_t r, std::uint64_t q, double top, double beta,
                                             double two_head, Tail tail) {
    if (r == 0 && q == 0) {
        return top;
    }
    if (r == 0) {
        return two_head * tail(q);
    }
    if (q == 0) {
        return two_head * tail(r);
    }
    return fma(2.0 * tail(r), tail(q), r == q ? beta : 0.0);
}

/// Block b: the dense factors P(a), P(b) and P(c) of pair b, row-major.
__global__ void soc_cublas_prepare_factors_kernel(const double* s_all, const double* z_all, double* pa, double* pb,
                                                  double* pc, unsigned long long n) {
    __shared__ SocFactors f;
    double* scratch = dynamic_shared_doubles();
    const std::uint64_t b = blockIdx.x;
    const double* s = s_all + b * n;
    const double* z = z_all + b * n;
    soc_factors(s, z, n, scratch, f);
    const double a_norm2 = f.a_scale * f.a_scale * f.nu;
    const double c_norm2 = f.c_scale * f.c_scale * f.nu;
    const double b_norm2 = f.b_scale * f.b_scale * f.mu;
    const double a_top = f.a_head * f.a_head + a_norm2, a_beta = f.a_head * f.a_head - a_norm2;
    const double c_top = f.c_head * f.c_head + c_norm2, c_beta = f.c_head * f.c_head - c_norm2;
    const double b_top = f.b_head * f.b_head + b_norm2, b_beta = f.b_head * f.b_head - b_norm2;
    auto a_tail = [&](std::uint64_t i) { return f.a_scale * s[i]; };
    auto c_tail = [&](std::uint64_t i) { return f.c_scale * s[i]; };
    auto b_tail = [&](std::uint64_t i) { return f.b_scale * w_bar(f, s, z, i); };
    const std::uint64_t offset = b * n * n;
    for (std::uint64_t e = threadIdx.x; e < n * n; e += blockDim.x) {
        const std::uint64_t r = e / n;
        const std::uint64_t q = e % n;
        pa[offset + e] = quad_entry(r, q, a_top, a_beta, f.a_head + f.a_head, a_tail);
        pb[offset + e] = quad_entry(r, q, b_top, b_beta, f.b_head + f.b_head, b_tail);
        pc[offset + e] = quad_entry(r, q, c_top, c_beta, f.c_head + f.c_head, c_tail);
    }
}

/// Out_b = X_b·Y_b for row-major n × n matrices, on `stream`.
void soc_batched_matmul(const double* x, const double* y, double* out, std::uint64_t n, std::uint64_t batch,
                        cudaStream_t stream) {
    cublasHandle_t handle = device_blas_handle(BlasUser::second_order, &check_cublas);
    check_cublas(cublasSetStream(handle, stream), "cublasSetStream");
    check_cublas(gemm_row_major_batched(handle, x, y, out, n, batch), "cublasDgemmStridedBatched");
}

}  // namespace

void soc_nt_scaling_custom_cuda(const double* s, const double* z, double* output, std::uint64_t dim,
                                std::uint64_t batch, int device, std::uint64_t stream) {
    use_device(device);
    if (batch == 0) {
        return;  // an empty grid is no launch
    }
    // One block per (pair, column); a dim above the runtime's limit of the
    // second grid dimension makes the launch fail under the kernel's name.
    const unsigned columns = dim > 0xffffffffu ? 0xffffffffu : static_cast<unsigned>(dim);
    launch_kernel("soc_nt_scaling_columns_kernel", &soc_nt_scaling_columns_kernel,
                  dim3(grid_blocks(batch, 1), columns), dim3(kThreads), kScratchBytes, as_stream(stream), s, z,
                  output, dim);
}

void soc_nt_scaling_cublas_cuda(const double* s, const double* z, double* output, std::uint64_t dim,
                                std::uint64_t batch, int device, std::uint64_t stream) {
    use_device(device);
    if (batch == 0) {
        return;
    }
    const std::size_t bytes = dim * dim * batch * sizeof(double);
    // Owned buffers: a failed allocation releases the ones already obtained.
    DeviceBuffer pa(bytes, "cudaMalloc");
    DeviceBuffer pb(bytes, "cudaMalloc");
    DeviceBuffer pc(bytes, "cudaMalloc");
    DeviceBuffer product(bytes, "cudaMalloc");
    const cudaStream_t s_stream = as_stream(stream);
    launch_kernel("soc_cublas_prepare_factors_kernel", &soc_cublas_prepare_factors_kernel, dim3(grid_blocks(batch, 1)),
                  dim3(kThreads), kScratchBytes, s_stream, s, z, pa.get(), pb.get(), pc.get(), dim);
    soc_batched_matmul(pa.get(), pb.get(), product.get(), dim, batch, s_stream);
    soc_batched_matmul(product.get(), pc.get(), output, dim, batch, s_stream);
    // Released in this order; their statuses are not tested.
    cudaFree(product.detach());
    cudaFree(pc.detach());
    cudaFree(pb.detach());
    cudaFree(pa.detach());
}

void soc_nt_scaling_cuda(const double* s, const double* z, double* output, std::uint64_t dim, std::uint64_t batch,
                         int device, std::uint64_t stream) {
    if (soc_nt_scaling_default_method(dim, batch) == ScalingMethod::cublas) {
        soc_nt_scaling_cublas_cuda(s, z, output, dim, batch, device, stream);
    } else {
        soc_nt_scaling_custom_cuda(s, z, output, dim, batch, device, stream);
    }
}

}  // namespace velmora::bexa::cones::cpp
