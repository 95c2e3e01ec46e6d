// Device PSD operations: svec conversions, order-2 projection, violation and
// membership, and the batched NT scaling operator (closed forms for orders 1
// and 2; the general construction for larger orders).
#include <string>
#include <vector>

#include <cublas_v2.h>
#include <cusolverDn.h>

#include "device_api.hpp"
#include "device_blas.cuh"
#include "device_runtime.cuh"
#include "errors.hpp"
#include "psd_order2.hpp"
#include "psd_scaling.hpp"
#include "small_dense.hpp"
#include "svec.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

/// Threads per block of the PSD kernels.
constexpr unsigned kPsdThreads = 128;

unsigned psd_grid(std::uint64_t count) { return grid_blocks(count, kPsdThreads); }

// --- conversions -----------------------------------------------------------------------------------

__global__ void psd_smat_kernel(const double* svec, double* out, unsigned long long n, unsigned long long batch) {
    const std::uint64_t t = global_index();
    if (t >= n * n * batch) {
        return;
    }
    const std::uint64_t m = n * (n + 1) / 2;
    const std::uint64_t b = t / (n * n);
    const std::uint64_t e = t % (n * n);
    const std::uint64_t i = e / n;
    const std::uint64_t j = e % n;
    const std::uint64_t hi = i > j ? i : j;
    const std::uint64_t lo = i > j ? j : i;
    const double v = svec[b * m + hi * (hi + 1) / 2 + lo];
    out[t] = i == j ? v : v / kSqrt2;
}

__global__ void psd_svec_kernel(const double* matrix, double* out, unsigned long long n, unsigned long long batch) {
    const std::uint64_t m = n * (n + 1) / 2;
    const std::uint64_t t = global_index();
    if (t >= m * batch) {
        return;
    }
    const std::uint64_t b = t / m;
    std::uint64_t p, q;
    svec_pair(t % m, n, &p, &q);
    const double v = matrix[(b * n + p) * n + q];
    out[t] = p == q ? v : v * kSqrt2;
}

// --- orders 1 and 2: projection, violation and the closed-form scaling ---------------------------

/// Eigenvalues of the 2 × 2 block [x0, x1/√2; x1/√2, x2].
struct Eigen2 {
    double b, lambda_max, lambda_min;
};

__device__ __forceinline__ Eigen2 eigen2(const double* x) {
    const double b = x[1] / kSqrt2;
    const double mu = (x[0] + x[2]) * 0.5;
    const double d = x[0] - x[2];
    const double r = sqrt(d * (d * 0.25) + b * b);
    return {b, r + mu, mu - r};
}

/// The order-2 projection of one svec triple (input read before output is written).
__device__ void psd2_project_one(const double* input, double* output) {
    const double x0 = input[0];
    const double x1 = input[1];
    const double x2 = input[2];
    const Eigen2 e = eigen2(input);
    if (e.lambda_min >= 0.0) {
        output[0] = x0;
        output[1] = x1;
        output[2] = x2;
        return;
    }
    if (e.lambda_max <= 0.0) {
        output[0] = 0.0;
        output[1] = 0.0;
        output[2] = 0.0;
        return;
    }
    // Unit eigenvector of λmax, with a fixed choice when the block is diagonal.
    double y0;
    double y1;
    const double gap = e.lambda_max - x0;
    if (fabs(e.b) > 1e-14 || fabs(gap) > 1e-14) {
        const double norm = sqrt(gap * gap + e.b * e.b);
        y0 = e.b / norm;
        y1 = gap / norm;
    } else {
        y0 = x2 > x0 ? 0.0 : 1.0;
        y1 = x2 > x0 ? 1.0 : 0.0;
    }
    output[0] = e.lambda_max * y0 * y0;
    output[1] = kSqrt2 * e.lambda_max * y0 * y1;
    output[2] = e.lambda_max * y1 * y1;
}

__global__ void psd2_project_kernel(const double* input, double* output) { psd2_project_one(input, output); }

__global__ void psd2_violation_kernel(const double* input, double* result) {
    const Eigen2 e = eigen2(input);
    const double a = fmin(e.lambda_max, 0.0);
    const double c = fmin(e.lambda_min, 0.0);
    result[0] = sqrt(a * a + c * c);
}

/// The order-2 violation, on stream 0, after the device has finished.
double psd2_device_violation(const double* input) {
    DeviceBuffer result(sizeof(double), "cudaMalloc");
    launch_kernel("psd2_violation_kernel", &psd2_violation_kernel, dim3(1), dim3(1), 0, as_stream(0), input,
                  result.get());
    double value = 0.0;
    check_cuda(cudaMemcpy(&value, result.get(), sizeof(double), cudaMemcpyDeviceToHost), "cudaMemcpy");
    result.release("cudaFree");
    check_cuda(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
    return value;
}

__global__ void psd1_nt_scaling_kernel(const double* s, const double* z, double* out, unsigned long long batch) {
    const std::uint64_t t = global_index();
    if (t < batch) {
        out[t] = z[t] / s[t];
    }
}

/// The device kernels test no eigenvalue: a non-positive one flows into pow
/// and gives NaN or infinity.
struct Unchecked {
    __device__ void operator()(double) const {}
    __device__ void operator()(double, double) const {}
};

__global__ void psd2_nt_scaling_kernel(const double* s, const double* z, double* out, unsigned long long batch) {
    const std::uint64_t t = global_index();
    if (t < batch) {
        psd2_operator(s + 3 * t, z + 3 * t, out + 9 * t, Unchecked{});
    }
}

// --- the general scaling, one thread per block (orders up to 32) -------------------------------------

/// Largest order of the per-thread kernels: their matrices are local 32 × 32 arrays.
constexpr std::uint64_t kLocalOrder = 32;
constexpr std::uint64_t kLocalEntries = kLocalOrder * kLocalOrder;

/// The host's decomposition with a full scan for every pivot (the same pivots
/// as the host's searches), per thread: a turns into its eigenvalues, v into
/// the eigenvectors in its columns.
__device__ void device_jacobi(double* a, double* v, std::uint64_t n) {
    jacobi_full_scan(a, v, n, [](std::uint64_t, std::uint64_t) {});
}

/// Thread t: W of block t, computed as the host's psd_nt_w and then made
/// exactly symmetric, W(i, j) = (Y(i, j) + Y(j, i))·0.5.
__global__ void psd_general_w_kernel(const double* s, const double* z, double* w, unsigned long long n,
                                     unsigned long long batch) {
    const std::uint64_t t = global_index();
    if (t >= batch) {
        return;
    }
    // Eleven local matrices: S, Z, A, V, P, Q, T, U, R, X, Y.
    double sm[kLocalEntries], zm[kLocalEntries], a[kLocalEntries], v[kLocalEntries];
    double p[kLocalEntries], q[kLocalEntries], tm[kLocalEntries], u[kLocalEntries];
    double r[kLocalEntries], x[kLocalEntries], y[kLocalEntries];
    const std::uint64_t m = n * (n + 1) / 2;
    svec_unpack(s + t * m, n, sm);
    svec_unpack(z + t * m, n, zm);
    for (std::uint64_t i = 0; i < n * n; ++i) {
        a[i] = sm[i];
    }
    device_jacobi(a, v, n);
    power_from_eigen(a, v, n, 0.5, p, Unchecked{});
    for (std::uint64_t i = 0; i < n * n; ++i) {
        a[i] = sm[i];
    }
    device_jacobi(a, v, n);
    power_from_eigen(a, v, n, -0.5, q, Unchecked{});
    multiply(p, zm, n, tm);
    multiply(tm, p, n, u);
    device_jacobi(u, v, n);  // U itself becomes the eigenvalue matrix: it is not needed afterwards
    power_from_eigen(u, v, n, 0.5, r, Unchecked{});
    multiply(q, r, n, x);
    multiply(x, q, n, y);
    double* out = w + t * n * n;
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = 0; j < n; ++j) {
            out[i * n + j] = (y[i * n + j] + y[j * n + i]) * 0.5;
        }
    }
}

/// One operator entry per thread, from W of its block.
__global__ void psd_general_operator_from_w_kernel(const double* w, double* out, unsigned long long n,
                                                   unsigned long long batch) {
    const std::uint64_t m = n * (n + 1) / 2;
    const std::uint64_t t = global_index();
    if (t >= m * m * batch) {
        return;
    }
    const std::uint64_t b = t / (m * m);
    const std::uint64_t e = t % (m * m);
    std::uint64_t p, q, r, u;
    svec_pair(e / m, n, &p, &q);
    svec_pair(e % m, n, &r, &u);
    const double* wb = w + b * n * n;
    const double x = r == u ? wb[p * n + r] * wb[q * n + r]
                            : (wb[p * n + r] * wb[q * n + u] + wb[p * n + u] * wb[q * n + r]) / kSqrt2;
    out[t] = p == q ? x : x * kSqrt2;
}

// --- batched projections ------------------------------------------------------------------------

/// Thread t: cone t of order 1, max(x, 0) keeping a NaN (the host's rule).
__global__ void psd1_project_batch_kernel(const double* input, double* output, unsigned long long batch) {
    const std::uint64_t t = global_index();
    if (t < batch) {
        const double x = input[t];
        output[t] = x < 0.0 ? 0.0 : x;
    }
}

/// Thread t: cone t of order 2 in closed form, each quantity in the form that
/// does not cancel: r = hypot((x0 − x2)/2, b), and the eigenvector of λmax from
/// λmax − x2 = r + h or λmax − x0 = r − h, whichever adds terms of one sign.
__global__ void psd2_project_batch_kernel(const double* input, double* output, unsigned long long batch) {
    const std::uint64_t t = global_index();
    if (t >= batch) {
        return;
    }
    const double x0 = input[3 * t];
    const double x1 = input[3 * t + 1];
    const double x2 = input[3 * t + 2];
    const double b = x1 / kSqrt2;
    const double h = (x0 - x2) * 0.5;
    const double r = hypot(h, b);
    const double mu = (x0 + x2) * 0.5;
    const double lambda_max = mu + r;
    double* out = output + 3 * t;
    if (mu - r >= 0.0) {
        out[0] = x0, out[1] = x1, out[2] = x2;
        return;
    }
    if (!(lambda_max > 0.0)) {
        out[0] = lambda_max == lambda_max ? 0.0 : lambda_max;  // NaN stays NaN
        out[1] = out[0], out[2] = out[0];
        return;
    }
    double v0 = h >= 0.0 ? r + h : b;
    double v1 = h >= 0.0 ? b : r - h;
    const double norm = hypot(v0, v1);
    v0 = norm > 0.0 ? v0 / norm : 1.0;
    v1 = norm > 0.0 ? v1 / norm : 0.0;
    out[0] = lambda_max * v0 * v0;
    out[1] = kSqrt2 * lambda_max * v0 * v1;
    out[2] = lambda_max * v1 * v1;
}

/// Thread t: cone t of order 3 … 32 as the host projects it: the decomposition
/// with the host's pivots, then svec of Σ_k max(λ_k, 0)·v_k·v_kᵀ with the
/// terms of each entry added in index order.
__global__ void psd_project_local_kernel(const double* input, double* output, unsigned long long n,
                                         unsigned long long batch) {
    const std::uint64_t t = global_index();
    if (t >= batch) {
        return;
    }
    double a[kLocalEntries], v[kLocalEntries];
    const std::uint64_t m = n * (n + 1) / 2;
    svec_unpack(input + t * m, n, a);
    device_jacobi(a, v, n);
    double* out = output + t * m;
    std::uint64_t k = 0;
    for (std::uint64_t p = 0; p < n; ++p) {
        for (std::uint64_t q = 0; q <= p; ++q, ++k) {
            double sum = 0.0;
            for (std::uint64_t e = 0; e < n; ++e) {
                const double lambda = a[e * n + e] < 0.0 ? 0.0 : a[e * n + e];
                sum += lambda * v[p * n + e] * v[q * n + e];
            }
            out[k] = p == q ? sum : sum * kSqrt2;
        }
    }
}

/// Column e of every solver eigenvector matrix times max(λ_e, 0) (thread per entry).
__global__ void psd_scale_eigenvectors_kernel(const double* vectors, const double* values, double* scaled,
                                              unsigned long long n, unsigned long long batch) {
    const std::uint64_t t = global_index();
    if (t >= n * n * batch) {
        return;
    }
    const std::uint64_t b = t / (n * n);
    const double lambda = values[b * n + (t % (n * n)) / n];  // column-major: entry t lies in column (t mod n²)/n
    scaled[t] = (lambda < 0.0 ? 0.0 : lambda) * vectors[t];
}

/// Cone t whose decomposition failed (status ≠ 0) gets NaN in every entry.
__global__ void psd_poison_failed_kernel(const int* statuses, double* output, unsigned long long m,
                                         unsigned long long batch) {
    const std::uint64_t t = global_index();
    if (t < m * batch && statuses[t / m] != 0) {
        output[t] = NAN;
    }
}

// --- the "cublas" pipeline: library products and matrix functions -----------------------------------

/// A library status that is not 0 raises "<call> failed".
void check_library(int status, const char* call) {
    if (status != 0) {
        fail(std::string(call) + " failed");
    }
}

/// R_t = P_t·Q_t for row-major n × n matrices, on `stream`.
void psd_device_gemm_batched(const double* p, const double* q, double* r, std::uint64_t n, std::uint64_t batch,
                             cudaStream_t stream) {
    cublasHandle_t handle = device_blas_handle(BlasUser::psd, &check_library);
    check_library(cublasSetStream(handle, stream), "cublasSetStream");
    check_library(gemm_row_major_batched(handle, p, q, r, n, batch), "cublasDgemmStridedBatched");
}

/// Thread t < n²: entry t of Σ_k max(λ_k, 1e-300)^e·v_k·v_kᵀ, with v_k the
/// column-major eigenvector k of the solver (component i at k·n + i).
__global__ void psd_reconstruct_power_from_eigh_kernel(const double* vectors, const double* values, double* out,
                                                       unsigned long long n, double exponent) {
    const std::uint64_t t = global_index();
    if (t >= n * n) {
        return;
    }
    const std::uint64_t i = t / n;
    const std::uint64_t j = t % n;
    double sum = 0.0;
    for (std::uint64_t k = 0; k < n; ++k) {
        const double f = pow(fmax(values[k], 1e-300), exponent);
        sum = fma(f * vectors[k * n + i], vectors[k * n + j], sum);
    }
    out[i * n + j] = sum;
}

/// out_t = M_t^e for every t, through the solver's eigen-decomposition, one
/// matrix after another on the stream; one synchronisation at the end reads
/// the solver statuses.
void psd_device_matrix_power(const double* matrices, double* out, std::uint64_t n, std::uint64_t batch,
                             double exponent, cudaStream_t stream) {
    cusolverDnHandle_t handle = device_solver_handle(&check_library);
    check_library(cusolverDnSetStream(handle, stream), "cusolverDnSetStream");
    StreamBuffer work(n * n * sizeof(double), stream, "cudaMallocAsync");
    StreamBuffer values(n * sizeof(double), stream, "cudaMallocAsync");
    StreamBuffer statuses(batch * sizeof(int), stream, "cudaMallocAsync");
    int* status = reinterpret_cast<int*>(statuses.get());
    const int size = static_cast<int>(n);
    int lwork = 0;
    check_library(cusolverDnDsyevd_bufferSize(handle, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, size,
                                              work.get(), size, values.get(), &lwork),
                  "cusolverDnDsyevd_bufferSize");
    StreamBuffer workspace(static_cast<std::size_t>(lwork) * sizeof(double), stream, "cudaMallocAsync");
    for (std::uint64_t t = 0; t < batch; ++t) {
        check_cuda(cudaMemcpyAsync(work.get(), matrices + t * n * n, n * n * sizeof(double),
                                   cudaMemcpyDeviceToDevice, stream),
                   "cudaMemcpyAsync");
        // The upper fill of the solver's column-major view is the lower
        // triangle of the row-major matrix.
        check_library(cusolverDnDsyevd(handle, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, size, work.get(),
                                       size, values.get(), workspace.get(), lwork, status + t),
                      "cusolverDnDsyevd");
        launch_kernel("psd_reconstruct_power_from_eigh_kernel", &psd_reconstruct_power_from_eigh_kernel,
                      dim3(psd_grid(n * n)), dim3(kPsdThreads), 0, stream, work.get(), values.get(),
                      out + t * n * n, n, exponent);
    }
    std::vector<int> host_status(batch, 0);
    check_cuda(cudaMemcpyAsync(host_status.data(), status, batch * sizeof(int), cudaMemcpyDeviceToHost, stream),
               "cudaMemcpyAsync");
    check_cuda(cudaStreamSynchronize(stream), "cudaStreamSynchronize");
    for (int value : host_status) {
        if (value != 0) {
            fail("cusolverDnDsyevd reported nonzero devInfo");
        }
    }
    workspace.release("cudaFreeAsync");
    statuses.release("cudaFreeAsync");
    values.release("cudaFreeAsync");
    work.release("cudaFreeAsync");
}

/// Thread t: Z, S^½ and S^−½ of block t, by two per-thread decompositions of S.
__global__ void psd_prepare_spd_kernel(const double* s, const double* z, double* zmat, double* sqrt_s,
                                       double* inv_sqrt_s, unsigned long long n, unsigned long long batch) {
    const std::uint64_t t = global_index();
    if (t >= batch) {
        return;
    }
    double sm[kLocalEntries], a[kLocalEntries], v[kLocalEntries];
    const std::uint64_t m = n * (n + 1) / 2;
    const std::uint64_t offset = t * n * n;
    svec_unpack(s + t * m, n, sm);
    svec_unpack(z + t * m, n, zmat + offset);
    for (std::uint64_t i = 0; i < n * n; ++i) {
        a[i] = sm[i];
    }
    device_jacobi(a, v, n);
    power_from_eigen(a, v, n, 0.5, sqrt_s + offset, Unchecked{});
    for (std::uint64_t i = 0; i < n * n; ++i) {
        a[i] = sm[i];
    }
    device_jacobi(a, v, n);
    power_from_eigen(a, v, n, -0.5, inv_sqrt_s + offset, Unchecked{});
}

/// Thread t: the square root of matrix t (not symmetrised first).
__global__ void psd_matrix_sqrt_kernel(const double* input, double* output, unsigned long long n,
                                       unsigned long long batch) {
    const std::uint64_t t = global_index();
    if (t >= batch) {
        return;
    }
    double a[kLocalEntries], v[kLocalEntries];
    for (std::uint64_t i = 0; i < n * n; ++i) {
        a[i] = input[t * n * n + i];
    }
    device_jacobi(a, v, n);
    power_from_eigen(a, v, n, 0.5, output + t * n * n, Unchecked{});
}

/// Averages each mirrored pair of W (thread of the upper entry does both).
__global__ void psd_symmetrize_kernel(double* w, unsigned long long n, unsigned long long batch) {
    const std::uint64_t t = global_index();
    if (t >= n * n * batch) {
        return;
    }
    const std::uint64_t e = t % (n * n);
    const std::uint64_t base = t - e;
    const std::uint64_t i = e / n;
    const std::uint64_t j = e % n;
    if (i >= j) {
        return;  // the diagonal stays as it is; the upper entry's thread does each pair
    }
    const double mean = (w[base + i * n + j] + w[base + j * n + i]) * 0.5;
    w[base + i * n + j] = mean;
    w[base + j * n + i] = mean;
}

/// W_t of every block by the "cublas" pipeline: per-thread matrix functions up
/// to order 32, the solver above; every product one strided-batched call.
void psd_device_w_cublas(const double* s, const double* z, double* w, std::uint64_t n, std::uint64_t batch,
                         cudaStream_t stream) {
    const std::uint64_t c = n * n * batch;
    const std::uint64_t slices = n <= kLocalOrder ? 6 : 7;
    StreamBuffer scratch(slices * c * sizeof(double), stream, "cudaMallocAsync");
    double* slice[7];
    for (std::uint64_t k = 0; k < slices; ++k) {
        slice[k] = scratch.get() + k * c;
    }
    if (n <= kLocalOrder) {
        launch_kernel("psd_prepare_spd_kernel", &psd_prepare_spd_kernel, dim3(psd_grid(batch)), dim3(kPsdThreads), 0,
                      stream, s, z, slice[0], slice[1], slice[2], n, batch);
        psd_device_gemm_batched(slice[1], slice[0], slice[3], n, batch, stream);  // T3 = S^½·Z
        psd_device_gemm_batched(slice[3], slice[1], slice[4], n, batch, stream);  // T4 = T3·S^½
        launch_kernel("psd_matrix_sqrt_kernel", &psd_matrix_sqrt_kernel, dim3(psd_grid(batch)), dim3(kPsdThreads), 0,
                      stream, slice[4], slice[5], n, batch);
        psd_device_gemm_batched(slice[2], slice[5], slice[3], n, batch, stream);  // T3 = S^−½·T5
        psd_device_gemm_batched(slice[3], slice[2], w, n, batch, stream);         // W = T3·S^−½
    } else {
        launch_kernel("psd_smat_kernel", &psd_smat_kernel, dim3(psd_grid(c)), dim3(kPsdThreads), 0, stream, s,
                      slice[0], n, batch);
        launch_kernel("psd_smat_kernel", &psd_smat_kernel, dim3(psd_grid(c)), dim3(kPsdThreads), 0, stream, z,
                      slice[1], n, batch);
        psd_device_matrix_power(slice[0], slice[2], n, batch, 0.5, stream);
        psd_device_matrix_power(slice[0], slice[3], n, batch, -0.5, stream);
        psd_device_gemm_batched(slice[2], slice[1], slice[4], n, batch, stream);
        psd_device_gemm_batched(slice[4], slice[2], slice[5], n, batch, stream);
        psd_device_matrix_power(slice[5], slice[6], n, batch, 0.5, stream);
        psd_device_gemm_batched(slice[3], slice[6], slice[4], n, batch, stream);
        psd_device_gemm_batched(slice[4], slice[3], w, n, batch, stream);
    }
    launch_kernel("psd_symmetrize_kernel", &psd_symmetrize_kernel, dim3(psd_grid(c)), dim3(kPsdThreads), 0, stream, w,
                  n, batch);
    scratch.release("cudaFreeAsync");
}

// --- dispatch between the methods ----------------------------------------------------------------

/// W of every block into `w`: by the "cublas" pipeline, or one thread per
/// block (orders up to 32, checked by the caller).
void write_w(const double* s, const double* z, double* w, std::uint64_t n, std::uint64_t batch,
             cudaStream_t stream, ScalingMethod method) {
    if (method == ScalingMethod::cublas) {
        psd_device_w_cublas(s, z, w, n, batch, stream);
    } else {
        launch_kernel("psd_general_w_kernel", &psd_general_w_kernel, dim3(grid_blocks(batch, 1)), dim3(1), 0, stream,
                      s, z, w, n, batch);
    }
}

/// "CUDA PSD NT scaling currently supports dim <= <limit>" above the limit.
void require_order_at_most(std::uint64_t n, std::uint64_t limit) {
    if (n > limit) {
        fail("CUDA PSD NT scaling currently supports dim <= " + std::to_string(limit));
    }
}

/// The dispatcher behind the three NT scaling entries.
void psd_device_nt_scaling(const double* s, const double* z, double* out, std::uint64_t n, std::uint64_t batch,
                           cudaStream_t stream, ScalingMethod method) {
    if (n == 1) {
        launch_kernel("psd1_nt_scaling_kernel", &psd1_nt_scaling_kernel, dim3(psd_grid(batch)), dim3(kPsdThreads), 0,
                      stream, s, z, out, batch);
        return;
    }
    if (n == 2) {
        launch_kernel("psd2_nt_scaling_kernel", &psd2_nt_scaling_kernel, dim3(psd_grid(batch)), dim3(kPsdThreads), 0,
                      stream, s, z, out, batch);
        return;
    }
    const std::uint64_t m = n * (n + 1) / 2;
    if (method != ScalingMethod::cublas) {
        require_order_at_most(n, kLocalOrder);  // before anything is allocated
    }
    StreamBuffer w(n * n * batch * sizeof(double), stream, "cudaMallocAsync");
    write_w(s, z, w.get(), n, batch, stream, method);
    launch_kernel("psd_general_operator_from_w_kernel", &psd_general_operator_from_w_kernel,
                  dim3(psd_grid(m * m * batch)), dim3(kPsdThreads), 0, stream, w.get(), out, n, batch);
    w.release("cudaFreeAsync");
}

/// Project, violation and membership on the device exist for order 2 only.
void require_order_two(std::uint64_t n, const char* message) {
    if (n != 2) {
        fail(message);
    }
}

}  // namespace

// --- entry points ---------------------------------------------------------------------------------

void psd_smat_cuda(const double* svec, double* output, std::uint64_t n, int device, std::uint64_t stream) {
    use_device(device);
    if (n == 0) {
        return;  // an empty grid is no launch
    }
    launch_kernel("psd_smat_kernel", &psd_smat_kernel, dim3(psd_grid(n * n)), dim3(kPsdThreads), 0, as_stream(stream),
                  svec, output, n, 1);
}

void psd_svec_cuda(const double* matrix, double* output, std::uint64_t n, int device, std::uint64_t stream) {
    use_device(device);
    if (n == 0) {
        return;
    }
    launch_kernel("psd_svec_kernel", &psd_svec_kernel, dim3(psd_grid(n * (n + 1) / 2)), dim3(kPsdThreads), 0,
                  as_stream(stream), matrix, output, n, 1);
}

void psd_project_cuda(const double* input, double* output, std::uint64_t n, int device, std::uint64_t stream) {
    require_order_two(n, "CUDA PSD projection currently supports dim=2");
    use_device(device);
    launch_kernel("psd2_project_kernel", &psd2_project_kernel, dim3(1), dim3(1), 0, as_stream(stream), input, output);
}

void psd_project_batch_cuda(const double* input, double* output, std::uint64_t n, std::uint64_t batch, int device,
                            std::uint64_t stream) {
    use_device(device);
    if (batch == 0) {
        return;
    }
    const cudaStream_t s = as_stream(stream);
    if (n == 1) {
        launch_kernel("psd1_project_batch_kernel", &psd1_project_batch_kernel, dim3(psd_grid(batch)),
                      dim3(kPsdThreads), 0, s, input, output, batch);
        return;
    }
    if (n == 2) {
        launch_kernel("psd2_project_batch_kernel", &psd2_project_batch_kernel, dim3(psd_grid(batch)),
                      dim3(kPsdThreads), 0, s, input, output, batch);
        return;
    }
    if (n <= kLocalOrder) {
        launch_kernel("psd_project_local_kernel", &psd_project_local_kernel, dim3(psd_grid(batch)), dim3(kPsdThreads),
                      0, s, input, output, n, batch);
        return;
    }
    // Above order 32: the solver's decomposition of each matrix, then V·diag(max(λ, 0))·Vᵀ of all of them
    // in one strided-batched product, packed back to svec. Nothing waits: a matrix the solver fails on
    // (its status is read on the device) gets NaN.
    const std::uint64_t m = n * (n + 1) / 2;
    StreamBuffer vectors(batch * n * n * sizeof(double), s, "cudaMallocAsync");
    StreamBuffer scaled(batch * n * n * sizeof(double), s, "cudaMallocAsync");
    StreamBuffer product(batch * n * n * sizeof(double), s, "cudaMallocAsync");
    StreamBuffer values(batch * n * sizeof(double), s, "cudaMallocAsync");
    StreamBuffer statuses(batch * sizeof(int), s, "cudaMallocAsync");
    int* status = reinterpret_cast<int*>(statuses.get());
    launch_kernel("psd_smat_kernel", &psd_smat_kernel, dim3(psd_grid(n * n * batch)), dim3(kPsdThreads), 0, s, input,
                  vectors.get(), n, batch);
    cusolverDnHandle_t handle = device_solver_handle(&check_library);
    check_library(cusolverDnSetStream(handle, s), "cusolverDnSetStream");
    const int size = static_cast<int>(n);
    int lwork = 0;
    check_library(cusolverDnDsyevd_bufferSize(handle, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, size,
                                              vectors.get(), size, values.get(), &lwork),
                  "cusolverDnDsyevd_bufferSize");
    StreamBuffer workspace(static_cast<std::size_t>(lwork) * sizeof(double), s, "cudaMallocAsync");
    for (std::uint64_t t = 0; t < batch; ++t) {
        check_library(cusolverDnDsyevd(handle, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, size,
                                       vectors.get() + t * n * n, size, values.get() + t * n, workspace.get(), lwork,
                                       status + t),
                      "cusolverDnDsyevd");
    }
    launch_kernel("psd_scale_eigenvectors_kernel", &psd_scale_eigenvectors_kernel, dim3(psd_grid(n * n * batch)),
                  dim3(kPsdThreads), 0, s, vectors.get(), values.get(), scaled.get(), n, batch);
    // Column-major X = (V·D)·Vᵀ; X is symmetric, so the row-major packing reads it as it is.
    cublasHandle_t blas = device_blas_handle(BlasUser::psd, &check_library);
    check_library(cublasSetStream(blas, s), "cublasSetStream");
    const double one = 1.0;
    const double zero = 0.0;
    const long long stride = static_cast<long long>(n * n);
    check_library(cublasDgemmStridedBatched(blas, CUBLAS_OP_N, CUBLAS_OP_T, size, size, size, &one, scaled.get(), size,
                                            stride, vectors.get(), size, stride, &zero, product.get(),
                                            size, stride, static_cast<int>(batch)),
                  "cublasDgemmStridedBatched");
    launch_kernel("psd_svec_kernel", &psd_svec_kernel, dim3(psd_grid(m * batch)), dim3(kPsdThreads), 0, s,
                  product.get(), output, n, batch);
    launch_kernel("psd_poison_failed_kernel", &psd_poison_failed_kernel, dim3(psd_grid(m * batch)), dim3(kPsdThreads),
                  0, s, status, output, m, batch);
    workspace.release("cudaFreeAsync");
    statuses.release("cudaFreeAsync");
    values.release("cudaFreeAsync");
    product.release("cudaFreeAsync");
    scaled.release("cudaFreeAsync");
    vectors.release("cudaFreeAsync");
}

double psd_violation_cuda(const double* input, std::uint64_t n, int device) {
    require_order_two(n, "CUDA PSD violation currently supports dim=2");
    use_device(device);
    return psd2_device_violation(input);
}

bool psd_contains_cuda(const double* input, std::uint64_t n, double atol, int device) {
    require_order_two(n, "CUDA PSD membership currently supports dim=2");
    use_device(device);
    return atol >= psd2_device_violation(input);
}

void psd_nt_scaling_cuda(const double* s, const double* z, double* output, std::uint64_t n, std::uint64_t batch,
                         int device, std::uint64_t stream) {
    use_device(device);
    if (batch == 0) {
        return;
    }
    require_order_at_most(n, 128);
    psd_device_nt_scaling(s, z, output, n, batch, as_stream(stream), psd_nt_scaling_default_method(n, batch));
}

void psd_nt_scaling_custom_cuda(const double* s, const double* z, double* output, std::uint64_t n,
                                std::uint64_t batch, int device, std::uint64_t stream) {
    if (n > 32) {
        fail("CUDA PSD custom NT scaling currently supports dim <= 32");
    }
    use_device(device);
    if (batch == 0) {
        return;
    }
    psd_device_nt_scaling(s, z, output, n, batch, as_stream(stream), ScalingMethod::custom);
}

void psd_nt_scaling_cublas_cuda(const double* s, const double* z, double* output, std::uint64_t n,
                                std::uint64_t batch, int device, std::uint64_t stream) {
    use_device(device);
    if (batch == 0) {
        return;
    }
    require_order_at_most(n, 128);
    psd_device_nt_scaling(s, z, output, n, batch, as_stream(stream), ScalingMethod::cublas);
}

void psd_w_cuda(const double* s, const double* z, double* w, std::uint64_t n, std::uint64_t batch, int device,
                std::uint64_t stream) {
    use_device(device);
    if (batch == 0) {
        return;
    }
    require_order_at_most(n, 128);
    const ScalingMethod method = psd_nt_scaling_default_method(n, batch);
    if (n < 3) {
        fail("CUDA PSD W output is only used for dim >= 3");
    }
    if (method != ScalingMethod::cublas) {
        require_order_at_most(n, kLocalOrder);
    }
    write_w(s, z, w, n, batch, as_stream(stream), method);
}

}  // namespace velmora::bexa::cones::cpp
