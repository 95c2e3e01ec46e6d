// The nonnegative toolkit's formulas, entry by entry, shared by the host loops
// and the device kernels; an operation is chosen once per loop through
// toolkit_dispatch, not per entry.
#pragma once

#include <cmath>
#include <cstdint>

#include "host_device.hpp"
#include "toolkit.hpp"

namespace velmora::bexa::cones::cpp {

/// Entry i of a vector operation, or the diagonal entry i of a matrix one
/// (the block is diagonal). Square roots are taken apart, so that z/s or s·z
/// cannot overflow where the result does not.
template <ToolkitOp Op>
CONES_HOST_DEVICE inline double nonnegative_entry(const double* a, const double* b, const double* c,
                                                  std::uint64_t i) {
    if constexpr (Op == ToolkitOp::barrier_gradient || Op == ToolkitOp::dual_barrier_gradient) {
        return -1.0 / a[i];
    } else if constexpr (Op == ToolkitOp::barrier_hessian) {
        return (1.0 / a[i]) * (1.0 / a[i]);
    } else if constexpr (Op == ToolkitOp::scaling_point) {
        return sqrt(b[i]) / sqrt(a[i]);
    } else if constexpr (Op == ToolkitOp::scaled_point) {
        return sqrt(a[i]) * sqrt(b[i]);
    } else if constexpr (Op == ToolkitOp::scaling_apply) {
        return c[i] * (sqrt(b[i]) / sqrt(a[i]));
    } else if constexpr (Op == ToolkitOp::scaling_apply_inverse) {
        return c[i] * (sqrt(a[i]) / sqrt(b[i]));
    } else if constexpr (Op == ToolkitOp::symmetric_scaling) {
        return b[i] / a[i];  // the NT block diag(z/s)
    } else if constexpr (Op == ToolkitOp::symmetric_scaling_inverse) {
        return a[i] / b[i];
    } else if constexpr (Op == ToolkitOp::jordan_product) {
        return a[i] * b[i];
    } else {
        return b[i] / a[i];  // jordan_divide: r/lam
    }
}

/// The ratio test of one entry: s/(−d) where d < 0, else +∞.
CONES_HOST_DEVICE inline double nonnegative_step(double s, double d) { return d < 0.0 ? s / -d : INFINITY; }

/// The status bits of one entry of input k: not finite, or (when `interior`)
/// not strictly positive.
CONES_HOST_DEVICE inline unsigned entry_status(double x, unsigned k, bool interior) {
    if (!(x * 0.0 == 0.0)) {
        return status_not_finite(k);
    }
    return interior && !(x > 0.0) ? status_not_interior(k) : 0u;
}

}  // namespace velmora::bexa::cones::cpp
