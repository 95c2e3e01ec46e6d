// The batched product that the second-order and PSD "cublas" methods share.
#pragma once

#include <cstdint>

#include <cublas_v2.h>

namespace velmora::bexa::cones::cpp {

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
