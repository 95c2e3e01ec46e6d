#include "zero.hpp"

#include <cmath>

#include "errors.hpp"
#include "parallel.hpp"
#include "vector_ops.hpp"

namespace velmora::bexa::cones::cpp {

void zero_project(double* output, std::uint64_t n) { clear_entries(output, n); }

double zero_violation(const double* x, std::uint64_t n) { return std::sqrt(sum_squares(x, n, n > kParallelEntries)); }

bool zero_contains(const double* x, std::uint64_t n, double atol) {
    // Chunks of 1024 keep the comparisons vectorised while still stopping soon
    // after the first entry with |x_i| > atol.
    constexpr std::uint64_t chunk = 1024;
    for (std::uint64_t start = 0; start < n; start += chunk) {
        if (any_abs_above(x, start, (n - start < chunk) ? n : start + chunk, atol)) {
            return false;
        }
    }
    return true;
}

void zero_check_scaling_inputs(const double* s, const double* z, std::uint64_t count) {
    constexpr double tolerance = 1e-10;
    const bool parallel = count > kParallelEntries;
    if (std::sqrt(sum_squares(s, count, parallel)) > tolerance ||
        std::sqrt(sum_squares(z, count, parallel)) > tolerance) {
        fail("zero-cone NT scaling requires zero primal and dual vectors");
    }
}

bool ZeroFillBlock::inputs_pass(std::uint64_t first, std::uint64_t last) const {
    std::uint64_t nonzero = 0;
#pragma omp simd reduction(| : nonzero)
    for (std::uint64_t k = first; k < last; ++k) {
        nonzero |= static_cast<std::uint64_t>(!(s[k] == 0.0) | !(z[k] == 0.0));
    }
    return nonzero == 0;
}

void ZeroFillBlock::refuse_inputs() {
    fail("zero-cone sparse H fill requires zero primal and dual inputs");
}

void zero_scaling_batch(double* output, std::uint64_t dim, std::uint64_t batch) {
    write_diagonal_batch(output, dim, batch, [](std::uint64_t) { return 1.0; });
}

}  // namespace velmora::bexa::cones::cpp
