// The inner loops of the host Jacobi decomposition in one variant per
// instruction set, chosen at run time from what the processor supports.
#pragma once

#include <cstdint>

namespace velmora::bexa::cones::cpp {

enum class JacobiIsa : int { sse2 = 0, avx2 = 1, avx512 = 2 };

struct JacobiKernels {
    JacobiIsa isa;
    /// (x_k, y_k) ← (x_k·c − y_k·s, y_k·c + x_k·s) for k < count, contiguous; x and y disjoint.
    void (*rotate_rows)(double* x, double* y, std::uint64_t count, double c, double s);
    /// The first k < count with the largest |x_k|·mask_k (mask: 1.0 or 0.0 per
    /// entry, or nullptr for all ones), taking only strictly larger values from
    /// magnitude 0, so that a NaN is never taken; `none` when nothing exceeds 0.
    /// The largest magnitude goes to *largest.
    std::uint64_t (*largest)(const double* x, const double* mask, std::uint64_t count, std::uint64_t none,
                             double* largest);
};

/// The variant in use: the widest the processor supports, unless one was selected.
const JacobiKernels& jacobi_kernels();

/// Makes `isa` the variant in use (for tests that hold every variant to the
/// reference); false, and no change, when the processor lacks it.
bool select_jacobi_isa(JacobiIsa isa);

}  // namespace velmora::bexa::cones::cpp
