// Device paths of the exponential cone.
#include "device_api.hpp"

namespace velmora::bexa::cones::cpp {

void exp_nt_scaling_cuda(const double*, const double*, double*, std::uint64_t, std::uint64_t, int, std::uint64_t) {
    device_path_pending("exponential scaling");
}

}  // namespace velmora::bexa::cones::cpp
