// Host arithmetic of the zero cone {0}: the cone of a problem's equality rows.
#pragma once

#include <cstdint>

#include <vector>

#include "host_kernels.hpp"
#include "toolkit.hpp"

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

/// Block rule of the sparse fill: the identity. Its input test: every s_k and
/// z_k exactly 0.0 (a NaN is not).
struct ZeroFillBlock {
    const double* s;
    const double* z;
    double operator()(std::uint64_t i, std::uint64_t j) const { return i == j ? 1.0 : 0.0; }
    /// The block is diagonal: its entry (i, i), and the values of `count` rows
    /// that store one entry each.
    static double diagonal(std::uint64_t) { return 1.0; }
    static void diagonal_values(std::uint64_t, std::uint64_t count, const std::int64_t* column, double* out,
                                std::uint64_t first_column) {
        host_kernels().diagonal_values(nullptr, nullptr, column, out, count, first_column);
    }
    /// The input test over entries [first, last), and the failure of the test.
    bool inputs_pass(std::uint64_t first, std::uint64_t last) const;
    [[noreturn]] static void refuse_inputs();
};

// --- toolkit -------------------------------------------------------------------------------------

/// The zero cone has no barrier (degree 0) and no scaling point: after its
/// inputs are found finite, the barrier oracles and the symmetric blocks
/// write zeros; the scaling point, scaled point, scaling application and
/// Jordan operations are refused ("<method> is not defined for the zero cone").
void zero_toolkit(ToolkitOp op, const ToolkitArgs& args);

/// barrier_value 0.0; step_length alpha_max when ds is all zeros, else 0.0;
/// dual_step_length alpha_max (the dual cone is the whole space).
double zero_toolkit_scalar(ToolkitScalar op, const ToolkitArgs& args);

/// Block of the symmetric sparse fill: all zeros, for finite s and z.
class ZeroSymmetricFillBlock {
public:
    ZeroSymmetricFillBlock(const double* s, const double* z, std::uint64_t n, bool inverse, const char* method);
    double operator()(std::uint64_t, std::uint64_t) const { return 0.0; }
};

}  // namespace velmora::bexa::cones::cpp
