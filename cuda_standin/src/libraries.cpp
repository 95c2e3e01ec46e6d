// cuBLAS and cuSOLVER stand-ins: the strided-batched GEMM, the symmetric
// eigensolver, the batched Cholesky factorisation and the SVD (LAPACK's dsyevd,
// dpotrf and dgesvd), with the libraries' column-major semantics.
// A handle belongs to the device current at its creation; its work is queued
// on the stream bound to it, like a kernel the library launches there.
#include <algorithm>
#include <vector>

#include <cublas_v2.h>
#include <cusolverDn.h>

#include "state.hpp"

extern "C" void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
                        double* work, const int* lwork, int* iwork, const int* liwork, int* info);
extern "C" void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
extern "C" void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
                        double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work,
                        const int* lwork, int* info);

struct cublasContext {
    int device = 0;
    cudaStream_t stream = nullptr;
    cublasPointerMode_t mode = CUBLAS_POINTER_MODE_HOST;
};

struct cusolverDnContext {
    int device = 0;
    cudaStream_t stream = nullptr;
};

namespace {

template <class Status>
Status fault(const char* name) {
    return static_cast<Status>(cuda_standin::library_fault(name));
}

/// Creates a library handle on the current device unless a fault is armed for `name`.
template <class Status, class Context>
Status create_handle(Context** handle, const char* name) {
    if (const auto status = fault<Status>(name)) {
        return status;
    }
    *handle = new Context();
    (*handle)->device = cuda_standin::current_device();
    cuda_standin::state().handles_created.fetch_add(1);
    return static_cast<Status>(0);
}

/// Queues a library call's work on the handle's stream. A handle of another
/// device than the current one, a device with a sticky error or a stream that
/// work on this device cannot use make the call fail with `failed`; memory of
/// another device makes the queued work fail as an illegal address.
template <class Status, class Context>
Status submit_library_work(const Context* handle, const void* const* pointers, std::size_t count,
                           cuda_standin::Work work, Status failed) {
    const int device = cuda_standin::current_device();
    CUstream_st* stream = nullptr;
    if (handle->device != device || cuda_standin::device_status() != cudaSuccess ||
        cuda_standin::resolve_stream(handle->stream, device, &stream) != cudaSuccess) {
        return failed;
    }
    if (cuda_standin::any_foreign(pointers, count, device)) {
        work = [] { return cudaErrorIllegalAddress; };
    }
    return cuda_standin::submit(stream, std::move(work)) == cudaSuccess ? static_cast<Status>(0) : failed;
}

/// Binds a handle to a stream unless a fault is armed for `name`.
template <class Status, class Context>
Status bind_stream(Context* handle, cudaStream_t stream, const char* name) {
    if (const auto status = fault<Status>(name)) {
        return status;
    }
    handle->stream = stream;
    return static_cast<Status>(0);
}

/// op(X)(r, c) of a column-major matrix with leading dimension ld.
inline double element(const double* x, int ld, cublasOperation_t op, long long r, long long c) {
    return op == CUBLAS_OP_N ? x[c * ld + r] : x[r * ld + c];
}

}  // namespace

cublasStatus_t cublasCreate(cublasHandle_t* handle) { return create_handle<cublasStatus_t>(handle, "cublasCreate"); }

cublasStatus_t cublasDestroy(cublasHandle_t handle) {
    delete handle;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSetStream(cublasHandle_t handle, cudaStream_t stream) {
    return bind_stream<cublasStatus_t>(handle, stream, "cublasSetStream");
}

cublasStatus_t cublasSetPointerMode(cublasHandle_t handle, cublasPointerMode_t mode) {
    if (const auto status = fault<cublasStatus_t>("cublasSetPointerMode")) {
        return status;
    }
    handle->mode = mode;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasDgemmStridedBatched(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                                         int m, int n, int k, const double* alpha, const double* A, int lda,
                                         long long strideA, const double* B, int ldb, long long strideB,
                                         const double* beta, double* C, int ldc, long long strideC, int batch) {
    if (const auto status = fault<cublasStatus_t>("cublasDgemmStridedBatched")) {
        return status;
    }
    if (handle == nullptr) {
        return CUBLAS_STATUS_NOT_INITIALIZED;
    }
    if (m < 0 || n < 0 || k < 0 || batch < 0 || ldc < std::max(1, m)) {
        return CUBLAS_STATUS_INVALID_VALUE;
    }
    // Host scalars are read during the call; device scalars when the work runs.
    const bool host_scalars = handle->mode == CUBLAS_POINTER_MODE_HOST;
    const double alpha_value = host_scalars ? *alpha : 0.0;
    const double beta_value = host_scalars ? *beta : 0.0;
    auto work = [=] {
        const double a = host_scalars ? alpha_value : *alpha;
        const double b = host_scalars ? beta_value : *beta;
        for (int i = 0; i < batch; ++i) {
            const double* ai = A + i * strideA;
            const double* bi = B + i * strideB;
            double* ci = C + i * strideC;
            for (long long c = 0; c < n; ++c) {
                for (long long r = 0; r < m; ++r) {
                    double sum = 0.0;
                    for (long long p = 0; p < k; ++p) {
                        sum += element(ai, lda, transa, r, p) * element(bi, ldb, transb, p, c);
                    }
                    // beta = 0 overwrites C without reading it, as the library does.
                    ci[c * ldc + r] = b == 0.0 ? a * sum : a * sum + b * ci[c * ldc + r];
                }
            }
        }
        return cudaSuccess;
    };
    const void* pointers[] = {A, B, C, host_scalars ? nullptr : alpha, host_scalars ? nullptr : beta};
    return submit_library_work(handle, pointers, 5, work, CUBLAS_STATUS_EXECUTION_FAILED);
}

cusolverStatus_t cusolverDnCreate(cusolverDnHandle_t* handle) {
    return create_handle<cusolverStatus_t>(handle, "cusolverDnCreate");
}

cusolverStatus_t cusolverDnDestroy(cusolverDnHandle_t handle) {
    delete handle;
    return CUSOLVER_STATUS_SUCCESS;
}

cusolverStatus_t cusolverDnSetStream(cusolverDnHandle_t handle, cudaStream_t stream) {
    return bind_stream<cusolverStatus_t>(handle, stream, "cusolverDnSetStream");
}

namespace {

/// Workspace sizes that LAPACK's dsyevd reports for order n.
void dsyevd_sizes(char jobz, int n, int* lwork, int* liwork) {
    const char uplo = 'U';
    double work = 0.0;
    int iwork = 0;
    const int query = -1;
    int info = 0;
    const int lda = std::max(1, n);
    double a = 0.0;
    double w = 0.0;
    dsyevd_(&jobz, &uplo, &n, &a, &lda, &w, &work, &query, &iwork, &query, &info);
    *lwork = std::max(1, static_cast<int>(work));
    *liwork = std::max(1, iwork);
}

}  // namespace

cusolverStatus_t cusolverDnDsyevd_bufferSize(cusolverDnHandle_t handle, cusolverEigMode_t jobz, cublasFillMode_t,
                                             int n, const double*, int lda, const double*, int* lwork) {
    if (const auto status = fault<cusolverStatus_t>("cusolverDnDsyevd_bufferSize")) {
        return status;
    }
    if (handle == nullptr) {
        return CUSOLVER_STATUS_NOT_INITIALIZED;
    }
    if (n < 0 || lda < std::max(1, n)) {
        return CUSOLVER_STATUS_INVALID_VALUE;
    }
    int liwork = 0;
    dsyevd_sizes(jobz == CUSOLVER_EIG_MODE_VECTOR ? 'V' : 'N', n, lwork, &liwork);
    return CUSOLVER_STATUS_SUCCESS;
}

cusolverStatus_t cusolverDnDsyevd(cusolverDnHandle_t handle, cusolverEigMode_t jobz, cublasFillMode_t uplo, int n,
                                  double* A, int lda, double* W, double* work, int lwork, int* devInfo) {
    if (const auto status = fault<cusolverStatus_t>("cusolverDnDsyevd")) {
        return status;
    }
    if (handle == nullptr) {
        return CUSOLVER_STATUS_NOT_INITIALIZED;
    }
    if (n < 0 || lda < std::max(1, n) || (uplo != CUBLAS_FILL_MODE_LOWER && uplo != CUBLAS_FILL_MODE_UPPER)) {
        return CUSOLVER_STATUS_INVALID_VALUE;
    }
    const char job = jobz == CUSOLVER_EIG_MODE_VECTOR ? 'V' : 'N';
    const char triangle = uplo == CUBLAS_FILL_MODE_UPPER ? 'U' : 'L';
    int needed = 0;
    int liwork = 0;
    dsyevd_sizes(job, n, &needed, &liwork);
    if (lwork < needed) {
        return CUSOLVER_STATUS_INVALID_VALUE;
    }
    cuda_standin::State& s = cuda_standin::state();
    const std::int64_t countdown = s.solver_info_countdown.load();
    const int forced_info = countdown > 0 && s.solver_info_countdown.fetch_sub(1) == 1 ? s.solver_info.load() : 0;
    // The matrix, eigenvalues and status are device memory: read and written when the work runs.
    auto solve = [=] {
        // LAPACK also wants an integer workspace, which the device API keeps internal.
        std::vector<int> iwork(static_cast<std::size_t>(liwork));
        int size = n;
        int leading = lda;
        int length = lwork;
        int integers = liwork;
        dsyevd_(&job, &triangle, &size, A, &leading, W, work, &length, iwork.data(), &integers, devInfo);
        if (forced_info != 0) {
            *devInfo = forced_info;
        }
        return cudaSuccess;
    };
    const void* pointers[] = {A, W, work, devInfo};
    return submit_library_work(handle, pointers, 4, solve, CUSOLVER_STATUS_EXECUTION_FAILED);
}

cusolverStatus_t cusolverDnDpotrfBatched(cusolverDnHandle_t handle, cublasFillMode_t uplo, int n, double* Aarray[],
                                         int lda, int* infoArray, int batchSize) {
    if (const auto status = fault<cusolverStatus_t>("cusolverDnDpotrfBatched")) {
        return status;
    }
    if (handle == nullptr) {
        return CUSOLVER_STATUS_NOT_INITIALIZED;
    }
    if (n < 0 || batchSize < 0 || lda < std::max(1, n) ||
        (uplo != CUBLAS_FILL_MODE_LOWER && uplo != CUBLAS_FILL_MODE_UPPER)) {
        return CUSOLVER_STATUS_INVALID_VALUE;
    }
    const char triangle = uplo == CUBLAS_FILL_MODE_UPPER ? 'U' : 'L';
    const int device = cuda_standin::current_device();
    // The addresses are device memory too: read when the work runs, each
    // matrix faulting like any argument when it belongs to another device.
    auto factor = [=] {
        for (int j = 0; j < batchSize; ++j) {
            double* a = Aarray[j];
            const void* matrix[] = {a};
            if (cuda_standin::any_foreign(matrix, 1, device)) {
                return cudaErrorIllegalAddress;
            }
            int size = n;
            int leading = lda;
            dpotrf_(&triangle, &size, a, &leading, &infoArray[j]);
        }
        return cudaSuccess;
    };
    const void* pointers[] = {Aarray, infoArray};
    return submit_library_work(handle, pointers, 2, factor, CUSOLVER_STATUS_EXECUTION_FAILED);
}

namespace {

/// Workspace size that LAPACK's dgesvd reports for jobs 'A', 'A' and m × n.
int dgesvd_size(int m, int n) {
    const char job = 'A';
    const int query = -1;
    int info = 0;
    double work = 0.0;
    double a = 0.0;
    const int lead = std::max(1, m);
    const int lead_vt = std::max(1, n);
    dgesvd_(&job, &job, &m, &n, &a, &lead, &a, &a, &lead, &a, &lead_vt, &work, &query, &info);
    return std::max(1, static_cast<int>(work));
}

}  // namespace

cusolverStatus_t cusolverDnDgesvd_bufferSize(cusolverDnHandle_t handle, int m, int n, int* lwork) {
    if (const auto status = fault<cusolverStatus_t>("cusolverDnDgesvd_bufferSize")) {
        return status;
    }
    if (handle == nullptr) {
        return CUSOLVER_STATUS_NOT_INITIALIZED;
    }
    if (m < n || n < 0) {
        return CUSOLVER_STATUS_INVALID_VALUE;
    }
    *lwork = dgesvd_size(m, n);
    return CUSOLVER_STATUS_SUCCESS;
}

cusolverStatus_t cusolverDnDgesvd(cusolverDnHandle_t handle, signed char jobu, signed char jobvt, int m, int n,
                                  double* A, int lda, double* S, double* U, int ldu, double* VT, int ldvt,
                                  double* work, int lwork, double*, int* info) {
    if (const auto status = fault<cusolverStatus_t>("cusolverDnDgesvd")) {
        return status;
    }
    if (handle == nullptr) {
        return CUSOLVER_STATUS_NOT_INITIALIZED;
    }
    // The device library computes full or no singular vectors of a tall or square matrix.
    if (m < n || n < 0 || lda < std::max(1, m) || (jobu != 'A' && jobu != 'N') || (jobvt != 'A' && jobvt != 'N') ||
        (jobu == 'A' && ldu < std::max(1, m)) || (jobvt == 'A' && ldvt < std::max(1, n)) ||
        lwork < dgesvd_size(m, n)) {
        return CUSOLVER_STATUS_INVALID_VALUE;
    }
    const char left = static_cast<char>(jobu);
    const char right = static_cast<char>(jobvt);
    auto decompose = [=] {
        int rows = m;
        int cols = n;
        int lead = lda;
        int lead_u = ldu;
        int lead_vt = ldvt;
        int length = lwork;
        dgesvd_(&left, &right, &rows, &cols, A, &lead, S, U, &lead_u, VT, &lead_vt, work, &length, info);
        return cudaSuccess;
    };
    const void* pointers[] = {A, S, jobu == 'A' ? U : nullptr, jobvt == 'A' ? VT : nullptr, work, info};
    return submit_library_work(handle, pointers, 6, decompose, CUSOLVER_STATUS_EXECUTION_FAILED);
}
