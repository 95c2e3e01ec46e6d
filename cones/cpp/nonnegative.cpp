#include "nonnegative.hpp"

#include <atomic>
#include <cmath>

#include "errors.hpp"
#include "host_kernels.hpp"
#include "parallel.hpp"
#include "vector_ops.hpp"

namespace velmora::bexa::cones::cpp {

// Runs in place too (x == output), so neither pointer is restrict.
void nonnegative_project(const double* x, double* output, std::uint64_t n) {
    if (n > kParallelEntries) {
#pragma omp parallel for simd schedule(static)
        for (std::uint64_t i = 0; i < n; ++i) {
            output[i] = x[i] > 0.0 ? x[i] : 0.0;
        }
    } else {
#pragma omp simd
        for (std::uint64_t i = 0; i < n; ++i) {
            output[i] = x[i] > 0.0 ? x[i] : 0.0;
        }
    }
}

double nonnegative_violation(const double* x, std::uint64_t n) {
    return std::sqrt(sum_negative_squares(x, n, n > kParallelEntries));
}

bool nonnegative_contains(const double* x, std::uint64_t n, double atol) {
    // Scans in chunks so that the comparisons vectorise and the scan stops
    // soon after an entry below -atol is found.
    constexpr std::uint64_t chunk = 1024;
    if (n > kParallelEntries) {
        std::atomic<bool> found{false};
#pragma omp parallel for schedule(static)
        for (std::uint64_t start = 0; start < n; start += chunk) {
            if (found.load(std::memory_order_relaxed)) {
                continue;
            }
            const std::uint64_t stop = (n - start < chunk) ? n : start + chunk;
            if (any_below(x, start, stop, -atol)) {
                found.store(true, std::memory_order_relaxed);
            }
        }
        return !found.load();
    }
    for (std::uint64_t start = 0; start < n; start += chunk) {
        const std::uint64_t stop = (n - start < chunk) ? n : start + chunk;
        if (any_below(x, start, stop, -atol)) {
            return false;
        }
    }
    return true;
}

void nonnegative_check_scaling_inputs(const double* s, const double* z, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        if (z[i] <= 0.0 || s[i] <= 0.0) {
            fail("nonnegative NT scaling requires strictly positive interior inputs");
        }
    }
}

void NonnegativeFillBlock::refuse_inputs() {
    fail("nonnegative sparse H fill requires strictly positive inputs");
}

void nonnegative_scaling_batch(const double* s, const double* z, double* output, std::uint64_t dim,
                               std::uint64_t batch) {
    write_diagonal_batch(output, dim, batch, [=](std::uint64_t r) { return z[r] / s[r]; });
}

void nonnegative_scaling_zeroed(const double* s, const double* z, double* output, std::uint64_t dim) {
    write_diagonal_of_zeroed(output, dim, [=](std::uint64_t j) { return z[j] / s[j]; });
}

}  // namespace velmora::bexa::cones::cpp
