// The svec convention, shared by the host code and the device kernels: the
// lower triangle row by row, entry (p, q), q ≤ p, at position p(p+1)/2 + q,
// off-diagonal entries times sqrt(2), so that svec inner products equal trace
// inner products.
#pragma once

#include <cstdint>

#include "host_device.hpp"

namespace velmora::bexa::cones::cpp {

/// The double nearest to sqrt(2); packing multiplies by it, unpacking divides.
inline constexpr double kSqrt2 = 1.4142135623730951;

/// (p, q) of svec position k of order n, walking the rows.
CONES_HOST_DEVICE inline void svec_pair(std::uint64_t k, std::uint64_t n, std::uint64_t* p, std::uint64_t* q) {
    std::uint64_t row = 0;
    std::uint64_t start = 0;
    while (row < n && start + row + 1 <= k) {
        start += row + 1;
        ++row;
    }
    *p = row;
    *q = k - start;
}

/// The dense symmetric n × n matrix (row-major) of an svec vector.
CONES_HOST_DEVICE inline void svec_unpack(const double* svec, std::uint64_t n, double* matrix) {
    std::uint64_t k = 0;
    for (std::uint64_t p = 0; p < n; ++p) {
        for (std::uint64_t q = 0; q < p; ++q, ++k) {
            const double x = svec[k] / kSqrt2;
            matrix[p * n + q] = x;
            matrix[q * n + p] = x;
        }
        matrix[p * n + p] = svec[k++];
    }
}

}  // namespace velmora::bexa::cones::cpp
