// Host arithmetic of the zero cone {0}: the cone of a problem's equality rows.
#pragma once

#include <cstdint>

#include "host_kernels.hpp"
#include <vector>

namespace velmora::bexa::cones::cpp {

/// Projection onto {0}: every output entry becomes +0.0.
void zero_project(double* output, std::uint64_t n);

/// Euclidean distance to {0}: ‖x‖₂.
double zero_violation(const double* x, std::uint64_t n);

/// |x_i| ≤ atol for every i; stops at the first entry outside.
bool zero_contains(const double* x, std::uint64_t n, double atol);

/// Refuses a pair unless ‖s‖₂ ≤ 1e-10 and ‖z‖₂ ≤ 1e-10 over all `count` entries.
void zero_check_scaling_inputs(const double* s, const double* z, std::uint64_t count);

/// `batch` dim × dim identity matrices end to end (inputs already checked).
void zero_scaling_batch(double* output, std::uint64_t dim, std::uint64_t batch);

/// Sparse fill: every s_k and then z_k must be exactly 0.0.
void zero_fill_check(const double* s, const double* z, std::uint64_t n);

/// Block rule of the sparse fill: the identity.
struct ZeroFillBlock {
    double operator()(std::uint64_t i, std::uint64_t j) const { return i == j ? 1.0 : 0.0; }
    /// The block is diagonal: its entry (i, i), and the values of rows that store one entry each.
    static double diagonal(std::uint64_t) { return 1.0; }
    static void diagonal_values(const std::int64_t* column, double* out, std::uint64_t count,
                                std::uint64_t first_column) {
        host_kernels().diagonal_values(nullptr, nullptr, column, out, count, first_column);
    }
};

}  // namespace velmora::bexa::cones::cpp
