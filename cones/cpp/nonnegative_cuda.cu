// Device paths of the nonnegative cone.
#include <stdexcept>

#include "device_api.hpp"

namespace velmora::bexa::cones::cpp {

namespace {
[[noreturn]] void not_built() { throw std::runtime_error("nonnegative cone device kernels are not built yet"); }
}  // namespace

void nonnegative_project_cuda(const double*, double*, std::uint64_t, int, std::uint64_t) { not_built(); }
double nonnegative_violation_cuda(const double*, std::uint64_t, int) { not_built(); }
bool nonnegative_contains_cuda(const double*, std::uint64_t, double, int) { not_built(); }
void nonnegative_nt_scaling_cuda(const double*, const double*, double*, std::uint64_t, std::uint64_t, int, std::uint64_t) {
    not_built();
}

}  // namespace velmora::bexa::cones::cpp
