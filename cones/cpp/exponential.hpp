// Host arithmetic of `blocks` exponential cones laid end to end; the cone of
// one triple (x, y, z) is the closure of {y > 0, y·exp(x/y) ≤ z}.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora::bexa::cones::cpp {

/// y·exp(r) with r = x/y clamped to [−745, 709] (a NaN ratio passes through).
double exp_surface(double x, double y);

/// Per-triple repair into the cone (raises z onto the surface; not Euclidean).
void exp_project(const double* input, double* output, std::uint64_t blocks);

/// sqrt(Σ v²) of the per-triple violations v.
double exp_violation(const double* input, std::uint64_t blocks);

/// Every triple inside within atol (serial, stops at the first one outside).
bool exp_contains(const double* input, std::uint64_t blocks, double atol);

/// y > 0 and z > exp_surface(x, y), strictly.
bool exp_strictly_interior(const double* triple);

/// M = I + (s·dᵀ + d·sᵀ)/t − s·sᵀ·g/t² with d = z − s, t = s·s, g = s·d:
/// symmetric, M·s = z. Written row-major into m[9].
void exp_scaling_block(const double* s, const double* z, double* m);

/// Refuses a batch of vector pairs unless every triple of s and then of z is
/// strictly interior and every s triple has a finite positive s·s; nothing is
/// written before this passes.
void exp_check_scaling_inputs(const double* s, const double* z, std::uint64_t blocks, std::uint64_t batch);

/// Writes `batch` block-diagonal R × R matrices (R = 3·blocks): zeros, then
/// the 3 × 3 blocks. Inputs already checked.
void exp_scaling_batch(const double* s, const double* z, double* output, std::uint64_t blocks, std::uint64_t batch,
                       bool output_zeroed);

/// Block of the sparse fill: every triple of s, then of z, must pass the
/// face-inclusive test (y > 0 and z > y·exp(x/y) unclamped, or x < 0, y = 0,
/// z ≥ 0); then the 3 × 3 blocks are computed once, 9 values per triple.
class ExpFillBlock {
public:
    ExpFillBlock(const double* s, const double* z, std::uint64_t blocks);
    double operator()(std::uint64_t i, std::uint64_t j) const {
        const std::uint64_t k = i / 3;
        return k == j / 3 ? m_[9 * k + 3 * (i % 3) + j % 3] : 0.0;
    }

private:
    std::vector<double> m_;
};

}  // namespace velmora::bexa::cones::cpp
