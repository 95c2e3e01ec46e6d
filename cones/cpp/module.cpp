// Module initialisation of _cpp_cuda: docstring, capability queries, the five
// cone classes and the PSD conversion functions, registered in that order.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "registration.hpp"
#include "device_api.hpp"
#include "numpy_api.hpp"

namespace nb = nanobind;
namespace cones = velmora::bexa::cones::cpp;

NB_MODULE(_cpp_cuda, m) {
    m.doc() = "nanobind C++/CUDA cone classes for velmora.bexa.cones.cpp";
    // The NumPy table is loaded before any binding is added, so numpy_direct_view finds
    // PyArray_API set. A failed load raises, and the module import fails.
    cones::import_numpy_api();

    // Only has_cuda asks anything at run time; every other query below returns a value fixed in
    // this file.
    m.def("has_cuda", [] { return cones::cuda_available(); },
          "True when the CUDA runtime reports at least one device; asked afresh on every call, never raises.");
    m.def("cuda_runtime_version", [] { return std::string("cuda-runtime-13"); },
          "The CUDA runtime major version the module is built against, \"cuda-runtime-13\"; asks no driver.");
    m.def("has_host_blas", [] { return false; }, "False: the host code uses no BLAS.");
    m.def("has_cublas", [] { return true; }, "True: the device code links cuBLAS (a load-time requirement).");
    m.def("has_cusolver", [] { return true; },
          "True: the device code links cuSOLVER (a load-time requirement).");
    m.def("host_blas_backend", [] { return std::string("none"); }, "\"none\": the host code links no BLAS.");

    // Each bind_* call adds its classes or functions to m.
    cones::bind_zero_cone(m);
    cones::bind_nonnegative_cone(m);
    cones::bind_second_order_cone(m);
    cones::bind_psd_cone(m);
    cones::bind_exponential_cone(m);
    cones::bind_psd_functions(m);
}
