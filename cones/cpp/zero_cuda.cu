// Device paths of the zero cone.
#include <stdexcept>

#include "device_api.hpp"

namespace velmora::bexa::cones::cpp {

namespace {
[[noreturn]] void not_built() { throw std::runtime_error("zero cone device kernels are not built yet"); }
}  // namespace

void zero_project_cuda(const double*, double*, std::uint64_t, int, std::uint64_t) { not_built(); }
double zero_violation_cuda(const double*, std::uint64_t, int) { not_built(); }
bool zero_contains_cuda(const double*, std::uint64_t, double, int) { not_built(); }
void zero_nt_scaling_cuda(const double*, const double*, double*, std::uint64_t, std::uint64_t, int, std::uint64_t) {
    not_built();
}

}  // namespace velmora::bexa::cones::cpp
