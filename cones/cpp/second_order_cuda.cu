// Device paths of the second-order cone.
#include "device_api.hpp"

namespace velmora::bexa::cones::cpp {

void soc_nt_scaling_cuda(const double*, const double*, double*, std::uint64_t, std::uint64_t, int, std::uint64_t) {
    device_path_pending("SOC NT scaling");
}
void soc_nt_scaling_custom_cuda(const double*, const double*, double*, std::uint64_t, std::uint64_t, int,
                                std::uint64_t) {
    device_path_pending("SOC NT scaling");
}
void soc_nt_scaling_cublas_cuda(const double*, const double*, double*, std::uint64_t, std::uint64_t, int,
                                std::uint64_t) {
    device_path_pending("SOC cuBLAS NT scaling");
}

}  // namespace velmora::bexa::cones::cpp
