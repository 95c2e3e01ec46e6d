// Entry (p, q) of the exponential cone's 3 × 3 scaling block on the device,
// shared by the dense scaling kernel and the sparse fill.
#pragma once

#include <cstdint>

namespace velmora::bexa::cones::cpp {

/// I + (δσᵀ + σδᵀ)/‖σ‖² − (δ·σ)σσᵀ/‖σ‖⁴ at (p, q), δ = ζ − σ, the dot products
/// accumulated from 0 by fused multiply-adds and the terms added in this order.
__device__ __forceinline__ double exp_block_entry(const double* sigma, const double* zeta, std::uint64_t p,
                                                  std::uint64_t q) {
    double delta[3];
    double ss = 0.0;
    double ds = 0.0;
    for (int j = 0; j < 3; ++j) {
        delta[j] = zeta[j] - sigma[j];
        ss = fma(sigma[j], sigma[j], ss);
        ds = fma(delta[j], sigma[j], ds);
    }
    const double identity = p == q ? 1.0 : 0.0;
    return ((identity + (delta[p] * sigma[q]) / ss) + (sigma[p] * delta[q]) / ss) -
           ((ds * sigma[p]) * sigma[q]) / (ss * ss);
}

}  // namespace velmora::bexa::cones::cpp
