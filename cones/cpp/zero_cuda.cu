// Device paths of the zero cone.
#include "device_api.hpp"

namespace velmora::bexa::cones::cpp {

void zero_project_cuda(const double*, double*, std::uint64_t, int, std::uint64_t) {
    device_path_pending("zero cone projection");
}
double zero_violation_cuda(const double*, std::uint64_t, int) { device_path_pending("zero cone violation"); }
bool zero_contains_cuda(const double*, std::uint64_t, double, int) { device_path_pending("zero cone membership"); }
void zero_nt_scaling_cuda(const double*, const double*, double*, std::uint64_t, std::uint64_t, int, std::uint64_t) {
    device_path_pending("zero cone NT scaling");
}

}  // namespace velmora::bexa::cones::cpp
