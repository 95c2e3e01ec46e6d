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
    cones::import_numpy_api();

    m.def("has_cuda", [] { return cones::cuda_available(); });
    m.def("cuda_runtime_version", [] { return std::string("cuda-runtime-13"); });
    m.def("has_host_blas", [] { return false; });
    m.def("has_cublas", [] { return true; });
    m.def("has_cusolver", [] { return true; });
    m.def("host_blas_backend", [] { return std::string("none"); });

    cones::bind_zero_cone(m);
    cones::bind_nonnegative_cone(m);
    cones::bind_second_order_cone(m);
    cones::bind_psd_cone(m);
    cones::bind_exponential_cone(m);
    cones::bind_psd_functions(m);
}
