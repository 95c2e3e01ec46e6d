// Device paths of the exponential cone.
#include "device_api.hpp"

namespace velmora::bexa::cones::cpp {

void exp_project_cuda(const double*, double*, std::uint64_t, int, std::uint64_t) {
    device_path_pending("exponential cone repair");
}
double exp_violation_cuda(const double*, std::uint64_t, int) { device_path_pending("exponential cone violation"); }
bool exp_contains_cuda(const double*, std::uint64_t, double, int) {
    device_path_pending("exponential cone membership");
}
void exp_nt_scaling_cuda(const double*, const double*, double*, std::uint64_t, std::uint64_t, int, std::uint64_t) {
    device_path_pending("exponential scaling");
}

}  // namespace velmora::bexa::cones::cpp
