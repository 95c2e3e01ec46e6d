// Device paths of the nonnegative cone.
#include "device_api.hpp"

namespace velmora::bexa::cones::cpp {

void nonnegative_project_cuda(const double*, double*, std::uint64_t, int, std::uint64_t) {
    device_path_pending("nonnegative cone projection");
}
double nonnegative_violation_cuda(const double*, std::uint64_t, int) { device_path_pending("nonnegative cone violation"); }
bool nonnegative_contains_cuda(const double*, std::uint64_t, double, int) { device_path_pending("nonnegative cone membership"); }
void nonnegative_nt_scaling_cuda(const double*, const double*, double*, std::uint64_t, std::uint64_t, int, std::uint64_t) {
    device_path_pending("nonnegative cone NT scaling");
}

}  // namespace velmora::bexa::cones::cpp
