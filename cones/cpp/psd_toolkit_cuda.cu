// Device PSD toolkit: one thread per block of the batch, running the host's
// routines (psd_toolkit.hpp) in scratch of its own in global memory; above
// order 32 the scaling point and the symmetric blocks take cuSOLVER's batched
// Cholesky factorisation and its SVD instead.
#include <string>

#include <cusolverDn.h>

#include "device_api.hpp"
#include "device_blas.cuh"
#include "device_runtime.cuh"
#include "errors.hpp"
#include "psd_toolkit.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

/// Threads per block of the per-thread kernels.
constexpr unsigned kToolkitThreads = 64;

/// Thread t: the output of block t, its inputs untested.
__global__ void psd_toolkit_kernel(int op, const double* a, const double* b, const double* c, double* out,
                                   double* work, unsigned long long n, unsigned long long batch) {
    const std::uint64_t t = global_index();
    if (t >= batch) {
        return;
    }
    const std::uint64_t m = n * (n + 1) / 2;
    const ToolkitOp which = static_cast<ToolkitOp>(op);
    const std::uint64_t block = toolkit_writes_matrix(which) ? m * m : m;
    psd_toolkit_block(which, a + t * m, b != nullptr ? b + t * m : nullptr, c != nullptr ? c + t * m : nullptr,
                      out + t * block, n, work + t * psd_toolkit_scratch(n));
}

/// Thread t: the (value, status) pair of block t.
__global__ void psd_toolkit_scalar_kernel(int op, const double* a, const double* b, double* pairs, double* work,
                                          unsigned long long n, unsigned long long batch) {
    const std::uint64_t t = global_index();
    if (t >= batch) {
        return;
    }
    const std::uint64_t m = n * (n + 1) / 2;
    double* mine = work + t * 2 * n * n;
    unsigned status = 0;
    const double value = op == static_cast<int>(ToolkitScalar::barrier_value)
                             ? psd_barrier_value(a + t * m, n, mine, &status)
                             : psd_step_length(a + t * m, b + t * m, n, mine, &status);
    pairs[2 * t] = value;
    pairs[2 * t + 1] = static_cast<double>(status);
}

// --- above order 32: cuSOLVER's Cholesky factors and SVD --------------------------------------------
// S and Z of each block, scaled by powers of two, are factorised in place by
// the batched Cholesky (their lower triangles, column-major, which for a
// symmetric row-major matrix is the same buffer); G = L_sᵀ·L_z is decomposed
// by the SVD, G = V·Λ·Uᵀ (the library's U is V here, its VT is Uᵀ); then
// W = c·R·Rᵀ with R = L_z·U·Λ^−½ (W⁻¹ from R' = L_s·V·Λ^−½), as on the host.

/// Blocks above this order take the library path for their W.
constexpr std::uint64_t kLocalOrder = 32;

/// L(k, i) of a factor left by the batched Cholesky (column-major lower).
__device__ __forceinline__ double lower_entry(const double* l, std::uint64_t n, std::uint64_t k, std::uint64_t i) {
    return l[i * n + k];
}

/// Thread t: the factors f_s, f_z of block t, its scaled matrices, and their
/// addresses for the batched factorisation.
__global__ void psd_pair_prepare_kernel(const double* s, const double* z, double* sm, double* zm, double* factors,
                                        double** addresses, unsigned long long n, unsigned long long batch) {
    const std::uint64_t t = global_index();
    if (t >= batch) {
        return;
    }
    const std::uint64_t m = n * (n + 1) / 2;
    const double fs = psd_scale_of(s + t * m, m);
    const double fz = psd_scale_of(z + t * m, m);
    psd_unpack_scaled(s + t * m, n, fs, sm + t * n * n);
    psd_unpack_scaled(z + t * m, n, fz, zm + t * n * n);
    factors[2 * t] = fs;
    factors[2 * t + 1] = fz;
    addresses[t] = sm + t * n * n;
    addresses[batch + t] = zm + t * n * n;
}

/// Entry (i, j) of G = L_sᵀ·L_z of each block, column-major for the SVD.
__global__ void psd_pair_gram_kernel(const double* sm, const double* zm, double* g, unsigned long long n,
                                     unsigned long long batch) {
    const std::uint64_t e = global_index();
    if (e >= n * n * batch) {
        return;
    }
    const std::uint64_t t = e / (n * n);
    const std::uint64_t i = e % (n * n) % n;
    const std::uint64_t j = e % (n * n) / n;
    const double* ls = sm + t * n * n;
    const double* lz = zm + t * n * n;
    double sum = 0.0;
    for (std::uint64_t k = i > j ? i : j; k < n; ++k) {
        sum += lower_entry(ls, n, k, i) * lower_entry(lz, n, k, j);
    }
    g[e] = sum;
}

/// Entry (i, j) of R = L_z·U·Λ^−½ (inverse: R' = L_s·V·Λ^−½), row-major; NaN
/// when a factorisation or the SVD of its block failed.
__global__ void psd_pair_factor_kernel(const double* sm, const double* zm, const double* ug, const double* vt,
                                       const double* sigma, const int* info, double* r, unsigned long long n,
                                       unsigned long long batch, int inverse) {
    const std::uint64_t e = global_index();
    if (e >= n * n * batch) {
        return;
    }
    const std::uint64_t t = e / (n * n);
    const std::uint64_t i = e % (n * n) / n;
    const std::uint64_t j = e % (n * n) % n;
    if (info[t] != 0 || info[batch + t] != 0 || info[2 * batch + t] != 0) {
        r[e] = NAN;
        return;
    }
    const double* l = (inverse != 0 ? sm : zm) + t * n * n;
    const double* ugt = ug + t * n * n;
    const double* vtt = vt + t * n * n;
    double sum = 0.0;
    for (std::uint64_t k = 0; k <= i; ++k) {
        // U(k, j) = VT(j, k); V(k, j) = the library's U(k, j), both column-major.
        const double factor = inverse != 0 ? ugt[j * n + k] : vtt[k * n + j];
        sum += lower_entry(l, n, i, k) * factor;
    }
    r[e] = sum / sqrt(sigma[t * n + j]);
}

/// Entry (i, j) of W = c·R·Rᵀ (inverse: W⁻¹ = R'·R'ᵀ/c), c = √(f_s/f_z).
__global__ void psd_pair_w_kernel(const double* r, const double* factors, double* w, unsigned long long n,
                                  unsigned long long batch, int inverse) {
    const std::uint64_t e = global_index();
    if (e >= n * n * batch) {
        return;
    }
    const std::uint64_t t = e / (n * n);
    const std::uint64_t i = e % (n * n) / n;
    const std::uint64_t j = e % (n * n) % n;
    const double* rt = r + t * n * n;
    double sum = 0.0;
    for (std::uint64_t k = 0; k < n; ++k) {
        sum += rt[i * n + k] * rt[j * n + k];
    }
    const double c = sqrt(factors[2 * t] / factors[2 * t + 1]);
    w[e] = inverse != 0 ? sum / c : sum * c;
}

/// Entry e of the outputs from W: svec(W) (scaling point), or the svec
/// operator of X ↦ W·X·W (the symmetric blocks).
__global__ void psd_pair_output_kernel(const double* w, double* out, unsigned long long n, unsigned long long batch,
                                       int block) {
    const std::uint64_t m = n * (n + 1) / 2;
    const std::uint64_t per = block != 0 ? m * m : m;
    const std::uint64_t e = global_index();
    if (e >= per * batch) {
        return;
    }
    const std::uint64_t t = e / per;
    const double* wt = w + t * n * n;
    std::uint64_t p, q;
    if (block == 0) {
        svec_pair(e % per, n, &p, &q);
        out[e] = p == q ? wt[p * n + q] : wt[p * n + q] * kSqrt2;
        return;
    }
    std::uint64_t r, u;
    svec_pair(e % per / m, n, &p, &q);
    svec_pair(e % per % m, n, &r, &u);
    out[e] = psd_congruence_entry(wt, n, p, q, r, u);
}

void check_solver(int status, const char* call) {
    if (status != 0) {
        fail(std::string(call) + " failed");
    }
}

/// W (or W⁻¹) of every block by the library path, into the output of `op`.
void psd_pair_by_library(ToolkitOp op, const ToolkitArgs& args, cudaStream_t stream) {
    const std::uint64_t n = args.size;
    const std::uint64_t batch = args.batch;
    const std::uint64_t square = n * n * batch;
    const int inverse = op == ToolkitOp::symmetric_scaling_inverse ? 1 : 0;
    cusolverDnHandle_t handle = device_solver_handle(&check_solver);
    check_solver(cusolverDnSetStream(handle, stream), "cusolverDnSetStream");
    const int order = static_cast<int>(n);
    int lwork = 0;
    check_solver(cusolverDnDgesvd_bufferSize(handle, order, order, &lwork), "cusolverDnDgesvd_bufferSize");
    StreamBuffer matrices(toolkit_bytes(6 * square), stream, "cudaMallocAsync");  // S, Z, G, U, VT, then R
    StreamBuffer small(toolkit_bytes(batch * n + 2 * batch + n), stream, "cudaMallocAsync");  // Λ, factors, rwork
    StreamBuffer addresses(2 * batch * sizeof(double*), stream, "cudaMallocAsync");
    StreamBuffer statuses(3 * batch * sizeof(int), stream, "cudaMallocAsync");
    StreamBuffer workspace(toolkit_bytes(static_cast<std::uint64_t>(lwork)), stream, "cudaMallocAsync");
    double* sm = matrices.get();
    double* zm = sm + square;
    double* g = zm + square;
    double* ug = g + square;
    double* vt = ug + square;
    double* r = vt + square;
    double* sigma = small.get();
    double* factors = sigma + batch * n;
    double* rwork = factors + 2 * batch;
    double** address = reinterpret_cast<double**>(addresses.get());
    int* info = reinterpret_cast<int*>(statuses.get());
    launch_kernel("psd_pair_prepare_kernel", &psd_pair_prepare_kernel, dim3(grid_blocks(batch)), dim3(kThreads), 0,
                  stream, args.a, args.b, sm, zm, factors, address, n, batch);
    const int count = static_cast<int>(batch);
    check_solver(cusolverDnDpotrfBatched(handle, CUBLAS_FILL_MODE_LOWER, order, address, order, info, count),
                 "cusolverDnDpotrfBatched");
    check_solver(cusolverDnDpotrfBatched(handle, CUBLAS_FILL_MODE_LOWER, order, address + batch, order, info + batch,
                                         count),
                 "cusolverDnDpotrfBatched");
    launch_kernel("psd_pair_gram_kernel", &psd_pair_gram_kernel, dim3(grid_blocks(square)), dim3(kThreads), 0, stream,
                  sm, zm, g, n, batch);
    for (std::uint64_t t = 0; t < batch; ++t) {
        check_solver(cusolverDnDgesvd(handle, 'A', 'A', order, order, g + t * n * n, order, sigma + t * n,
                                      ug + t * n * n, order, vt + t * n * n, order, workspace.get(), lwork, rwork,
                                      info + 2 * batch + t),
                     "cusolverDnDgesvd");
    }
    launch_kernel("psd_pair_factor_kernel", &psd_pair_factor_kernel, dim3(grid_blocks(square)), dim3(kThreads), 0,
                  stream, static_cast<const double*>(sm), static_cast<const double*>(zm),
                  static_cast<const double*>(ug), static_cast<const double*>(vt), static_cast<const double*>(sigma),
                  static_cast<const int*>(info), r, n, batch, inverse);
    double* w = g;  // G was destroyed by the SVD
    launch_kernel("psd_pair_w_kernel", &psd_pair_w_kernel, dim3(grid_blocks(square)), dim3(kThreads), 0, stream,
                  static_cast<const double*>(r), static_cast<const double*>(factors), w, n, batch, inverse);
    const int block = op == ToolkitOp::scaling_point ? 0 : 1;
    const std::uint64_t m = n * (n + 1) / 2;
    launch_kernel("psd_pair_output_kernel", &psd_pair_output_kernel,
                  dim3(grid_blocks((block != 0 ? m * m : m) * batch)), dim3(kThreads), 0, stream,
                  static_cast<const double*>(w), args.out, n, batch, block);
    workspace.release("cudaFreeAsync");
    statuses.release("cudaFreeAsync");
    addresses.release("cudaFreeAsync");
    small.release("cudaFreeAsync");
    matrices.release("cudaFreeAsync");
}

}  // namespace

void psd_toolkit_cuda(ToolkitOp op, const ToolkitArgs& args, int device, std::uint64_t stream) {
    use_device(device);
    if (args.batch == 0) {
        return;  // an empty grid is no launch
    }
    const cudaStream_t s = as_stream(stream);
    if (args.size > kLocalOrder && (op == ToolkitOp::scaling_point || op == ToolkitOp::symmetric_scaling ||
                                    op == ToolkitOp::symmetric_scaling_inverse)) {
        psd_pair_by_library(op, args, s);
        return;
    }
    StreamBuffer work(toolkit_bytes(args.batch * psd_toolkit_scratch(args.size)), s, "cudaMallocAsync");
    launch_kernel("psd_toolkit_kernel", &psd_toolkit_kernel, dim3(grid_blocks(args.batch, kToolkitThreads)),
                  dim3(kToolkitThreads), 0, s, static_cast<int>(op), args.a, args.b, args.c, args.out, work.get(),
                  args.size, args.batch);
    work.release("cudaFreeAsync");
}

double psd_toolkit_scalar_cuda(ToolkitScalar op, const ToolkitArgs& args, int device, std::uint64_t stream) {
    use_device(device);
    const bool step = is_step(op);
    DeviceFold fold{step ? INFINITY : 0.0, 0u};
    if (args.batch != 0) {
        const cudaStream_t s = as_stream(stream);
        StreamBuffer pairs(toolkit_bytes(2 * args.batch), s, "cudaMallocAsync");
        StreamBuffer work(toolkit_bytes(args.batch * 2 * args.size * args.size), s, "cudaMallocAsync");
        launch_kernel("psd_toolkit_scalar_kernel", &psd_toolkit_scalar_kernel,
                      dim3(grid_blocks(args.batch, kToolkitThreads)), dim3(kToolkitThreads), 0, s,
                      static_cast<int>(op), args.a, args.b, pairs.get(), work.get(), args.size, args.batch);
        fold = device_fold_pairs(pairs.get(), args.batch, step, s);
        work.release("cudaFreeAsync");
        pairs.release("cudaFreeAsync");
    }
    return finish_toolkit_scalar(op, fold, args.alpha_max, "PSD");
}

}  // namespace velmora::bexa::cones::cpp
