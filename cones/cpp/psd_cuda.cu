// Device PSD operations and the cuBLAS / cuSOLVER library paths.
#include <stdexcept>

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

/// Creates the cuBLAS and cuSOLVER handles once; both libraries are load-time
/// requirements of the module.
[[maybe_unused]] PsdLibraryHandles& psd_library_handles() {
    static PsdLibraryHandles handles;
    if (handles.blas == nullptr && cublasCreate(&handles.blas) != CUBLAS_STATUS_SUCCESS) {
        handles.blas = nullptr;
        throw std::runtime_error("cublasCreate failed");
    }
    if (handles.solver == nullptr && cusolverDnCreate(&handles.solver) != CUSOLVER_STATUS_SUCCESS) {
        handles.solver = nullptr;
        throw std::runtime_error("cusolverDnCreate failed");
    }
    return handles;
}

/// Order-2 operations are the only PSD projections the device runs.
void require_order_two(std::uint64_t n, const char* message) {
    if (n != 2) {
        throw std::runtime_error(message);
    }
}

}  // namespace

void psd_project_cuda(const double*, double*, std::uint64_t n, int, std::uint64_t) {
    require_order_two(n, "CUDA PSD projection currently supports dim=2");
    device_path_pending("PSD projection");
}
double psd_violation_cuda(const double*, std::uint64_t n, int) {
    require_order_two(n, "CUDA PSD violation currently supports dim=2");
    device_path_pending("PSD violation");
}
bool psd_contains_cuda(const double*, std::uint64_t n, double, int) {
    require_order_two(n, "CUDA PSD membership currently supports dim=2");
    device_path_pending("PSD membership");
}
void psd_smat_cuda(const double*, double*, std::uint64_t, int, std::uint64_t) { device_path_pending("psd_smat"); }
void psd_svec_cuda(const double*, double*, std::uint64_t, int, std::uint64_t) { device_path_pending("psd_svec"); }
void psd_nt_scaling_cuda(const double*, const double*, double*, std::uint64_t, std::uint64_t, int, std::uint64_t) {
    device_path_pending("PSD NT scaling");
}
void psd_nt_scaling_custom_cuda(const double*, const double*, double*, std::uint64_t n, std::uint64_t, int,
                                std::uint64_t) {
    if (n > 32) {
        throw std::runtime_error("CUDA PSD custom NT scaling currently supports dim <= 32");
    }
    device_path_pending("PSD NT scaling");
}
void psd_nt_scaling_cublas_cuda(const double*, const double*, double*, std::uint64_t, std::uint64_t, int,
                                std::uint64_t) {
    device_path_pending("PSD cuBLAS NT scaling");
}

}  // namespace velmora::bexa::cones::cpp
