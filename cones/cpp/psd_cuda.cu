// Device PSD operations and the cuBLAS / cuSOLVER library paths.
#include <cublas_v2.h>
#include <cusolverDn.h>

#include "device_api.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

/// Process-wide library handles, created on first use and never destroyed.
struct PsdLibraryHandles {
    cublasHandle_t blas = nullptr;
    cusolverDnHandle_t solver = nullptr;
};

}  // namespace

/// Creates the cuBLAS and cuSOLVER handles once; both libraries are load-time
/// requirements of the module.
bool psd_library_handles_ready() {
    static PsdLibraryHandles handles;
    if (handles.blas == nullptr && cublasCreate(&handles.blas) != CUBLAS_STATUS_SUCCESS) {
        handles.blas = nullptr;
        return false;
    }
    if (handles.solver == nullptr && cusolverDnCreate(&handles.solver) != CUSOLVER_STATUS_SUCCESS) {
        handles.solver = nullptr;
        return false;
    }
    return true;
}

}  // namespace velmora::bexa::cones::cpp
