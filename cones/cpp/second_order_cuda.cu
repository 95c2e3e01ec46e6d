// Device scaling matrices of the second-order cone: the "custom" column kernel
// and the "cublas" method (dense factors, then two strided-batched products);
// and the second-order toolkit.
#include <cublas_v2.h>

#include "device_api.hpp"
#include "device_blas.cuh"
#include "device_runtime.cuh"
#include "second_order.hpp"
#include "soc_norm.hpp"
#include "soc_toolkit.hpp"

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

/// The block's maximum of one value per thread (every thread returns it).
__device__ double block_max(double* scratch, double value) {
    block_tree_max(scratch, value);
    const double largest = scratch[0];
    __syncthreads();
    return largest;
}

/// Block b: pair b's plain tail sums tested (soc_norm.hpp); its s and z into
/// sc and zc, scaled by powers of four where a sum cannot hold its norm (else
/// as they are, exactly), and back[b] = f_s/f_z, which scales its block back:
/// H(f_s·s, f_z·z) = (f_z/f_s)·H(s, z).
__global__ void soc_nt_scaling_inputs_kernel(const double* s_all, const double* z_all, double* sc, double* zc,
                                             double* back, unsigned long long n) {
    double* scratch = dynamic_shared_doubles();
    const std::uint64_t b = blockIdx.x;
    const double* s = s_all + b * n;
    const double* z = z_all + b * n;
    const unsigned t = threadIdx.x;
    double ss = 0.0;
    double zz = 0.0;
    for (std::uint64_t i = t + 1; i < n; i += blockDim.x) {
        ss = fma(s[i], s[i], ss);
        zz = fma(z[i], z[i], zz);
    }
    ss = block_sum(scratch, ss);
    zz = block_sum(scratch, zz);
    double fs = 1.0;
    double fz = 1.0;
    if (soc_sum_suspect(ss) || soc_sum_suspect(zz)) {  // the same in every thread of the block
        double ms = 0.0;
        double mz = 0.0;
        for (std::uint64_t i = t + 1; i < n; i += blockDim.x) {
            ms = fmax(ms, fabs(s[i]));
            mz = fmax(mz, fabs(z[i]));
        }
        ms = block_max(scratch, ms);
        mz = block_max(scratch, mz);
        if (soc_sum_lost(ss, ms) || soc_sum_lost(zz, mz)) {
            fs = soc_power_of_four(fmax(ms, fabs(s[0])));
            fz = soc_power_of_four(fmax(mz, fabs(z[0])));
        }
    }
    for (std::uint64_t i = t; i < n; i += blockDim.x) {
        sc[b * n + i] = s[i] * fs;
        zc[b * n + i] = z[i] * fz;
    }
    if (t == 0) {
        back[b] = fs / fz;
    }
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
__global__ void soc_nt_scaling_columns_kernel(const double* s_all, const double* z_all, const double* back,
                                              double* out, unsigned long long n) {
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
    const double scale = back[b];
    for (std::uint64_t i = t; i < n; i += blockDim.x) {
        if (i == 0) {
            h[j] = fma(eta, a_two_head, a_top * r0) * scale;
        } else {
            const double a_bar_i = f.a_scale * s[i];
            h[i * n + j] = fma(eta, 2.0 * a_bar_i, fma(a_beta, r_bar(i), r0 * (a_two_head * a_bar_i))) * scale;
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
__global__ void soc_cublas_prepare_factors_kernel(const double* s_all, const double* z_all, const double* back,
                                                  double* pa, double* pb, double* pc, unsigned long long n) {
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
        pa[offset + e] = quad_entry(r, q, a_top, a_beta, f.a_head + f.a_head, a_tail) * back[b];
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
    const cudaStream_t s_stream = as_stream(stream);
    StreamBuffer scaled((2 * dim + 1) * batch * sizeof(double), s_stream, "cudaMallocAsync");
    double* sc = scaled.get();
    double* zc = sc + dim * batch;
    double* back = zc + dim * batch;
    launch_kernel("soc_nt_scaling_inputs_kernel", &soc_nt_scaling_inputs_kernel, dim3(grid_blocks(batch, 1)),
                  dim3(kThreads), kScratchBytes, s_stream, s, z, sc, zc, back, dim);
    // One block per (pair, column); a dim above the runtime's limit of the
    // second grid dimension makes the launch fail under the kernel's name.
    const unsigned columns = dim > 0xffffffffu ? 0xffffffffu : static_cast<unsigned>(dim);
    launch_kernel("soc_nt_scaling_columns_kernel", &soc_nt_scaling_columns_kernel,
                  dim3(grid_blocks(batch, 1), columns), dim3(kThreads), kScratchBytes, s_stream,
                  static_cast<const double*>(sc), static_cast<const double*>(zc), static_cast<const double*>(back),
                  output, dim);
    scaled.release("cudaFreeAsync");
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
    DeviceBuffer scaled((2 * dim + 1) * batch * sizeof(double), "cudaMalloc");
    double* sc = scaled.get();
    double* zc = sc + dim * batch;
    double* back = zc + dim * batch;
    const cudaStream_t s_stream = as_stream(stream);
    launch_kernel("soc_nt_scaling_inputs_kernel", &soc_nt_scaling_inputs_kernel, dim3(grid_blocks(batch, 1)),
                  dim3(kThreads), kScratchBytes, s_stream, s, z, sc, zc, back, dim);
    launch_kernel("soc_cublas_prepare_factors_kernel", &soc_cublas_prepare_factors_kernel, dim3(grid_blocks(batch, 1)),
                  dim3(kThreads), kScratchBytes, s_stream, static_cast<const double*>(sc),
                  static_cast<const double*>(zc), static_cast<const double*>(back), pa.get(), pb.get(), pc.get(), dim);
    soc_batched_matmul(pa.get(), pb.get(), product.get(), dim, batch, s_stream);
    soc_batched_matmul(product.get(), pc.get(), output, dim, batch, s_stream);
    // Released in this order; their statuses are not tested.
    cudaFree(scaled.detach());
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

// --- toolkit -----------------------------------------------------------------------------------------
// Cones up to kSocThreadDim entries take one thread each for their sums and
// scalars; larger ones are summed grid-wide, kSocChunk tail entries a block,
// and each cone's parts are then joined by one thread. The outputs are
// written one entry per thread from the cones' scalars.

namespace {

constexpr std::uint64_t kSocThreadDim = 64;
constexpr std::uint64_t kSocChunk = 4096;

/// What a cone's sums are finished into: the scalars of an array operation,
/// or the (value, status) pair of a float-returning one.
struct SocFinish {
    int op;      ///< a ToolkitOp, when scalar < 0
    int scalar;  ///< a ToolkitScalar, or −1
    SocScalars* scalars;
    double* pairs;
};

__device__ void soc_finish_cone(const SocFinish& f, const double* a, const double* b, const double* c,
                                const SocSums& t, std::uint64_t cone) {
    if (f.scalar < 0) {
        f.scalars[cone] = soc_scalars(static_cast<ToolkitOp>(f.op), a, b, c, t);
        return;
    }
    unsigned status = 0;
    const double value = f.scalar == static_cast<int>(ToolkitScalar::barrier_value)
                             ? soc_barrier_value(a, t, &status)
                             : soc_step_length(a, b, t, &status);
    f.pairs[2 * cone] = value;
    f.pairs[2 * cone + 1] = static_cast<double>(status);
}

/// Thread t: the sums of cone t on one thread, finished.
__global__ void soc_toolkit_thread_kernel(SocFinish f, int inputs, int ratio_test, const double* a, const double* b,
                                          const double* c, unsigned long long n, unsigned long long batch) {
    const std::uint64_t t = global_index();
    if (t >= batch) {
        return;
    }
    const double* at = a + t * n;
    const double* bt = b != nullptr ? b + t * n : nullptr;
    const double* ct = c != nullptr ? c + t * n : nullptr;
    const SocSums sums = inputs == 1   ? soc_sums<1>(at, bt, ct, n, false)
                         : inputs == 2 ? soc_sums<2>(at, bt, ct, n, ratio_test != 0)
                                       : soc_sums<3>(at, bt, ct, n, false);
    soc_finish_cone(f, at, bt, ct, sums, t);
}

/// The power of two that brings a chunk's largest magnitude into [0.5, 1).
__device__ double chunk_factor(double largest) {
    if (!(largest > 0.0) || !(largest <= 1.7976931348623157e308)) {
        return 1.0;
    }
    int exponent = 0;
    frexp(largest, &exponent);
    return ldexp(1.0, -exponent);
}

/// Block (cone, chunk): the sums of tail entries [1 + chunk·kSocChunk, …) of
/// one cone, taken with the chunk's own factors, into parts[block].
__global__ void soc_toolkit_parts_kernel(int inputs, int ratio_test, const double* a, const double* b,
                                         const double* c, SocSums* parts, unsigned long long n,
                                         unsigned long long chunks) {
    double* scratch = dynamic_shared_doubles();
    const std::uint64_t cone = blockIdx.x / chunks;
    const std::uint64_t chunk = blockIdx.x % chunks;
    const double* at = a + cone * n;
    const double* bt = inputs >= 2 ? b + cone * n : nullptr;
    const double* ct = inputs >= 3 ? c + cone * n : nullptr;
    const std::uint64_t first = 1 + chunk * kSocChunk;
    const std::uint64_t last = first + kSocChunk < n ? first + kSocChunk : n;
    // Pass 1: the chunk's largest magnitudes, unscaled.
    SocSums probe;
    const double ratio = ratio_test != 0 ? bt[0] / at[0] : 0.0;
    if (inputs == 1) {
        soc_accumulate<1>(probe, at, bt, ct, first + threadIdx.x, last, blockDim.x, false, 0.0);
    } else if (inputs == 2) {
        soc_accumulate<2>(probe, at, bt, ct, first + threadIdx.x, last, blockDim.x, ratio_test != 0, ratio);
    } else {
        soc_accumulate<3>(probe, at, bt, ct, first + threadIdx.x, last, blockDim.x, false, 0.0);
    }
    SocSums t;
    t.ma = block_max(scratch, probe.ma);
    t.mb = block_max(scratch, probe.mb);
    t.mc = block_max(scratch, probe.mc);
    t.zero_a = block_sum(scratch, probe.zero_a);
    t.zero_b = block_sum(scratch, probe.zero_b);
    t.zero_c = block_sum(scratch, probe.zero_c);
    t.proportional = block_max(scratch, probe.proportional ? 0.0 : 1.0) == 0.0;
    // Pass 2: the sums with the chunk's factors.
    SocSums scaled;
    scaled.fa = chunk_factor(t.ma);
    scaled.fb = chunk_factor(t.mb);
    scaled.fc = chunk_factor(t.mc);
    if (inputs == 1) {
        soc_accumulate<1>(scaled, at, bt, ct, first + threadIdx.x, last, blockDim.x, false, 0.0);
    } else if (inputs == 2) {
        soc_accumulate<2>(scaled, at, bt, ct, first + threadIdx.x, last, blockDim.x, false, 0.0);
    } else {
        soc_accumulate<3>(scaled, at, bt, ct, first + threadIdx.x, last, blockDim.x, false, 0.0);
    }
    t.aa = block_sum(scratch, scaled.aa);
    t.bb = block_sum(scratch, scaled.bb);
    t.cc = block_sum(scratch, scaled.cc);
    t.ab = block_sum(scratch, scaled.ab);
    t.ac = block_sum(scratch, scaled.ac);
    t.bc = block_sum(scratch, scaled.bc);
    if (threadIdx.x == 0) {
        t.fa = scaled.fa;
        t.fb = scaled.fb;
        t.fc = scaled.fc;
        parts[blockIdx.x] = t;
    }
}

/// Thread t: cone t's parts joined, with the factors a single pass over the
/// cone would choose (soc_needs_scaling), then finished.
__global__ void soc_toolkit_join_kernel(SocFinish f, int inputs, const double* a, const double* b, const double* c,
                                        const SocSums* parts, unsigned long long n, unsigned long long chunks,
                                        unsigned long long batch) {
    const std::uint64_t t = global_index();
    if (t >= batch) {
        return;
    }
    const double* at = a + t * n;
    const double* bt = inputs >= 2 ? b + t * n : nullptr;
    const double* ct = inputs >= 3 ? c + t * n : nullptr;
    const SocSums* own = parts + t * chunks;
    SocSums largest;
    for (std::uint64_t k = 0; k < chunks; ++k) {
        largest.ma = fmax(largest.ma, own[k].ma);
        largest.mb = fmax(largest.mb, own[k].mb);
        largest.mc = fmax(largest.mc, own[k].mc);
    }
    SocSums total;
    if (!soc_needs_scaling(largest, at, bt, ct, &total)) {
        total = SocSums{};
    }
    for (std::uint64_t k = 0; k < chunks; ++k) {
        const SocSums& p = own[k];
        const double ra = total.fa / p.fa;
        const double rb = total.fb / p.fb;
        const double rc = total.fc / p.fc;
        total.aa += p.aa * (ra * ra);
        total.bb += p.bb * (rb * rb);
        total.cc += p.cc * (rc * rc);
        total.ab += p.ab * (ra * rb);
        total.ac += p.ac * (ra * rc);
        total.bc += p.bc * (rb * rc);
        total.zero_a += p.zero_a;
        total.zero_b += p.zero_b;
        total.zero_c += p.zero_c;
        total.proportional = total.proportional && p.proportional;
    }
    total.ma = largest.ma;
    total.mb = largest.mb;
    total.mc = largest.mc;
    soc_finish_cone(f, at, bt, ct, total, t);
}

/// Entry i of the outputs of `batch` cones (vector operations).
__global__ void soc_toolkit_entries_kernel(int op, const double* a, const double* b, const double* c,
                                           const SocScalars* scalars, double* out, unsigned long long n,
                                           unsigned long long batch) {
    const std::uint64_t i = global_index();
    if (i >= n * batch) {
        return;
    }
    const std::uint64_t cone = i / n;
    const std::uint64_t base = cone * n;
    out[i] = soc_entry(static_cast<ToolkitOp>(op), scalars[cone], a + base, b != nullptr ? b + base : nullptr,
                       c != nullptr ? c + base : nullptr, i - base);
}

/// Entry i of the n × n blocks of `batch` cones (matrix operations).
__global__ void soc_toolkit_matrix_kernel(int op, const double* a, const double* b, const SocScalars* scalars,
                                          double* out, unsigned long long n, unsigned long long batch) {
    const std::uint64_t i = global_index();
    if (i >= n * n * batch) {
        return;
    }
    const std::uint64_t cone = i / (n * n);
    const std::uint64_t e = i % (n * n);
    out[i] = soc_matrix_entry(static_cast<ToolkitOp>(op), scalars[cone], a + cone * n,
                              b != nullptr ? b + cone * n : nullptr, e / n, e % n);
}

/// The sums of every cone of the batch, finished as `f` says, on `stream`.
void soc_device_cones(const SocFinish& f, unsigned inputs, bool ratio_test, const ToolkitArgs& args,
                      cudaStream_t stream) {
    const std::uint64_t n = args.size;
    if (n <= kSocThreadDim) {
        launch_kernel("soc_toolkit_thread_kernel", &soc_toolkit_thread_kernel, dim3(grid_blocks(args.batch)),
                      dim3(kThreads), 0, stream, f, static_cast<int>(inputs), ratio_test ? 1 : 0, args.a, args.b,
                      args.c, n, args.batch);
        return;
    }
    const std::uint64_t chunks = (n - 1 + kSocChunk - 1) / kSocChunk;
    StreamBuffer parts(static_cast<std::size_t>(chunks * args.batch) * sizeof(SocSums), stream, "cudaMallocAsync");
    SocSums* part = reinterpret_cast<SocSums*>(parts.get());
    launch_kernel("soc_toolkit_parts_kernel", &soc_toolkit_parts_kernel, dim3(grid_blocks(chunks * args.batch, 1)),
                  dim3(kThreads), kScratchBytes, stream, static_cast<int>(inputs), ratio_test ? 1 : 0, args.a,
                  args.b, args.c, part, n, chunks);
    launch_kernel("soc_toolkit_join_kernel", &soc_toolkit_join_kernel, dim3(grid_blocks(args.batch)),
                  dim3(kThreads), 0, stream, f, static_cast<int>(inputs), args.a, args.b, args.c,
                  static_cast<const SocSums*>(part), n, chunks, args.batch);
    parts.release("cudaFreeAsync");
}

}  // namespace

void soc_toolkit_cuda(ToolkitOp op, const ToolkitArgs& args, int device, std::uint64_t stream) {
    use_device(device);
    if (args.batch == 0) {
        return;  // an empty grid is no launch
    }
    const cudaStream_t s = as_stream(stream);
    const std::uint64_t n = args.size;
    StreamBuffer buffer(static_cast<std::size_t>(args.batch) * sizeof(SocScalars), s, "cudaMallocAsync");
    SocScalars* scalars = reinterpret_cast<SocScalars*>(buffer.get());
    soc_device_cones(SocFinish{static_cast<int>(op), -1, scalars, nullptr}, toolkit_inputs(op), false, args, s);
    if (toolkit_writes_matrix(op)) {
        launch_kernel("soc_toolkit_matrix_kernel", &soc_toolkit_matrix_kernel, dim3(grid_blocks(n * n * args.batch)),
                      dim3(kThreads), 0, s, static_cast<int>(op), args.a, args.b,
                      static_cast<const SocScalars*>(scalars), args.out, n, args.batch);
    } else {
        launch_kernel("soc_toolkit_entries_kernel", &soc_toolkit_entries_kernel, dim3(grid_blocks(n * args.batch)),
                      dim3(kThreads), 0, s, static_cast<int>(op), args.a, args.b, args.c,
                      static_cast<const SocScalars*>(scalars), args.out, n, args.batch);
    }
    buffer.release("cudaFreeAsync");
}

double soc_toolkit_scalar_cuda(ToolkitScalar op, const ToolkitArgs& args, int device, std::uint64_t stream) {
    use_device(device);
    const bool step = is_step(op);
    DeviceFold fold{step ? INFINITY : 0.0, 0u};
    if (args.batch != 0) {
        const cudaStream_t s = as_stream(stream);
        StreamBuffer pairs(static_cast<std::size_t>(args.batch) * 2 * sizeof(double), s, "cudaMallocAsync");
        soc_device_cones(SocFinish{0, static_cast<int>(op), nullptr, pairs.get()}, step ? 2 : 1, step, args, s);
        fold = device_fold_pairs(pairs.get(), args.batch, step, s);
        pairs.release("cudaFreeAsync");
    }
    return finish_toolkit_scalar(op, fold, args.alpha_max, "second-order");
}

}  // namespace velmora::bexa::cones::cpp
