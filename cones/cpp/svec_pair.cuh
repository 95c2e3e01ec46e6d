// The svec position rule on the device: position k of an order-n svec vector
// is the lower-triangle entry (p, q), q ≤ p, counted row by row.
#pragma once

#include <cstdint>

#include <cuda_runtime.h>

namespace velmora::bexa::cones::cpp {

/// (p, q) of position k, walking the rows.
__device__ __forceinline__ void svec_pair(std::uint64_t k, std::uint64_t n, std::uint64_t* p, std::uint64_t* q) {
    std::uint64_t row = 0;
    std::uint64_t start = 0;
    while (row < n && start + row + 1 <= k) {
        start += row + 1;
        ++row;
    }
    *p = row;
    *q = k - start;
}

}  // namespace velmora::bexa::cones::cpp
