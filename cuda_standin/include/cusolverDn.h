// CPU stand-in for the cuSOLVER dense calls that the device units make.
#pragma once

#include <cublas_v2.h>

enum cusolverStatus_t : int {
    CUSOLVER_STATUS_SUCCESS = 0,
    CUSOLVER_STATUS_NOT_INITIALIZED = 1,
    CUSOLVER_STATUS_ALLOC_FAILED = 2,
    CUSOLVER_STATUS_INVALID_VALUE = 3,
    CUSOLVER_STATUS_EXECUTION_FAILED = 6,
    CUSOLVER_STATUS_INTERNAL_ERROR = 7,
};

enum cusolverEigMode_t : int { CUSOLVER_EIG_MODE_NOVECTOR = 0, CUSOLVER_EIG_MODE_VECTOR = 1 };

struct cusolverDnContext;
using cusolverDnHandle_t = cusolverDnContext*;

cusolverStatus_t cusolverDnCreate(cusolverDnHandle_t* handle);
cusolverStatus_t cusolverDnDestroy(cusolverDnHandle_t handle);
cusolverStatus_t cusolverDnSetStream(cusolverDnHandle_t handle, cudaStream_t stream);

/// Workspace (in doubles) of cusolverDnDsyevd for an n × n matrix.
cusolverStatus_t cusolverDnDsyevd_bufferSize(cusolverDnHandle_t handle, cusolverEigMode_t jobz, cublasFillMode_t uplo,
                                             int n, const double* A, int lda, const double* W, int* lwork);

/// Eigen-decomposition of the symmetric column-major A (triangle `uplo`):
/// eigenvalues ascending in W, eigenvectors in the columns of A, status in *devInfo.
cusolverStatus_t cusolverDnDsyevd(cusolverDnHandle_t handle, cusolverEigMode_t jobz, cublasFillMode_t uplo, int n,
                                  double* A, int lda, double* W, double* work, int lwork, int* devInfo);

/// Cholesky factors of `batchSize` column-major n × n matrices whose device
/// addresses Aarray (itself device memory) holds: the triangle `uplo` of each
/// becomes its factor, the other triangle is not touched; infoArray[j] is 0,
/// or the order of the first leading minor of matrix j that is not positive.
cusolverStatus_t cusolverDnDpotrfBatched(cusolverDnHandle_t handle, cublasFillMode_t uplo, int n, double* Aarray[],
                                         int lda, int* infoArray, int batchSize);

/// Workspace (in doubles) of cusolverDnDgesvd for an m × n matrix.
cusolverStatus_t cusolverDnDgesvd_bufferSize(cusolverDnHandle_t handle, int m, int n, int* lwork);

/// Singular value decomposition A = U·diag(S)·VT of the column-major m × n A
/// (m ≥ n), singular values descending; A is destroyed. Status in *info.
cusolverStatus_t cusolverDnDgesvd(cusolverDnHandle_t handle, signed char jobu, signed char jobvt, int m, int n,
                                  double* A, int lda, double* S, double* U, int ldu, double* VT, int ldvt,
                                  double* work, int lwork, double* rwork, int* info);
