// The library handles of the device code and the batched product that the
// second-order and PSD "cublas" methods share.
#pragma once

#include <cstdint>

#include <cublas_v2.h>
#include <cusolverDn.h>

namespace velmora::bexa::cones::cpp {

/// Raises for a library status that is not 0, with the caller's message form.
using LibraryCheck = void (*)(int status, const char* name);

/// The code that a cuBLAS handle serves: each has a handle of its own per device.
enum class BlasUser : int { second_order = 0, psd = 1 };

/// The handles exist once per device ordinal: for the device that use_device
/// selected last on this thread, the handle of `user`, created there on first
/// use (cuBLAS handles then set to host pointer mode) and never destroyed. A
/// failed creation is reported through `check` and leaves the handle empty, so
/// the next use tries again. A handle serves its own device only.
cublasHandle_t device_blas_handle(BlasUser user, LibraryCheck check);
cusolverDnHandle_t device_solver_handle(LibraryCheck check);

/// Out_b = X_b·Y_b for row-major n × n matrices laid end to end (stride n²),
/// as one strided-batched call with host scalars 1 and 0. cuBLAS reads the
/// row-major buffers as their transposes, so it is given Y, X: (Yᵀ·Xᵀ)ᵀ = X·Y.
/// Returns the library's status for the caller's own check.
inline cublasStatus_t gemm_row_major_batched(cublasHandle_t handle, const double* x, const double* y, double* out,
                                             std::uint64_t n, std::uint64_t batch) {
    const double alpha = 1.0;
    const double beta = 0.0;
    const int size = static_cast<int>(n);
    const long long stride = static_cast<long long>(n * n);
    return cublasDgemmStridedBatched(handle, CUBLAS_OP_N, CUBLAS_OP_N, size, size, size, &alpha, y, size, stride, x,
                                     size, stride, &beta, out, size, stride, static_cast<int>(batch));
}

}  // namespace velmora::bexa::cones::cpp
