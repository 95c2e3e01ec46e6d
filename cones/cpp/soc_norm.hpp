// The second-order tail norm ‖x̄‖ where its plain sum of squares cannot hold
// it, shared by the host code and the device kernels. Every second-order
// routine keeps its plain sum as it is defined; only when that sum overflows
// to infinity, or falls below the normal range while some entry is not zero
// (so that a nonzero tail would read as 0, or lose its digits), is the norm
// formed again from entries scaled by a power of two, largest magnitude first
// as hypot does. Results in the normal range thus stay exactly as they were.
#pragma once

#include <cmath>
#include <cstdint>

#include "host_device.hpp"

namespace velmora::bexa::cones::cpp {

/// The smallest normal double.
inline constexpr double kSmallestNormal = 2.2250738585072014e-308;

/// Whether a plain sum of squares lost the norm of entries whose largest
/// magnitude is `largest`: it overflowed, or it is below the normal range
/// though an entry is not zero.
CONES_HOST_DEVICE inline bool soc_sum_lost(double sum, double largest) {
    return sum == INFINITY || (sum < kSmallestNormal && largest > 0.0);
}

/// Whether a plain sum may have lost the norm, before the largest magnitude is
/// known: the cheap test that guards the rare second pass.
CONES_HOST_DEVICE inline bool soc_sum_suspect(double sum) { return sum == INFINITY || sum < kSmallestNormal; }

/// The power of two f that brings `largest` into [1/2, 1) (1 when it is 0 or
/// not finite); for subnormal magnitudes, whose f would not be finite, 2^1020.
CONES_HOST_DEVICE inline double soc_power_of_two(double largest) {
    if (!(largest > 0.0) || !(largest <= 1.7976931348623157e308)) {
        return 1.0;
    }
    int exponent = 0;
    frexp(largest, &exponent);  // largest in [2^(e−1), 2^e)
    return ldexp(1.0, -exponent < 1020 ? -exponent : 1020);
}

/// The power of four f that brings `largest` into [1/4, 1) (likewise limited):
/// scaling by it is exact, and square roots scale by √f exactly.
CONES_HOST_DEVICE inline double soc_power_of_four(double largest) {
    if (!(largest > 0.0) || !(largest <= 1.7976931348623157e308)) {
        return 1.0;
    }
    int exponent = 0;
    frexp(largest, &exponent);
    const int even = -(exponent + (exponent % 2 != 0 ? 1 : 0));
    return ldexp(1.0, even < 1020 ? even : 1020);
}

/// The largest |x_i| over entries [first, last).
CONES_HOST_DEVICE inline double soc_largest(const double* x, std::uint64_t first, std::uint64_t last) {
    double largest = 0.0;
    for (std::uint64_t i = first; i < last; ++i) {
        const double v = fabs(x[i]);
        largest = v > largest ? v : largest;
    }
    return largest;
}

/// ‖x̄‖ over entries [first, last) formed with scaling: √(Σ (f·x_i)²)/f.
CONES_HOST_DEVICE inline double soc_scaled_norm(const double* x, std::uint64_t first, std::uint64_t last,
                                                double largest) {
    const double f = soc_power_of_two(largest);
    double sum = 0.0;
    for (std::uint64_t i = first; i < last; ++i) {
        const double v = x[i] * f;
        sum += v * v;
    }
    return sqrt(sum) / f;
}

/// The tail norm from its plain sum `sum` over entries [first, last): √sum
/// unless the sum lost the norm, then the scaled norm.
CONES_HOST_DEVICE inline double soc_norm_from_sum(double sum, const double* x, std::uint64_t first,
                                                  std::uint64_t last) {
    if (soc_sum_suspect(sum)) {
        const double largest = soc_largest(x, first, last);
        if (soc_sum_lost(sum, largest)) {
            return soc_scaled_norm(x, first, last, largest);
        }
    }
    return sqrt(sum);
}

}  // namespace velmora::bexa::cones::cpp
