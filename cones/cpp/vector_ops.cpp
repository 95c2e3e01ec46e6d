#include "vector_ops.hpp"

#include <cstring>

namespace velmora::bexa::cones::cpp {

double sum_squares(const double* __restrict__ x, std::uint64_t n) {
    double sum = 0.0;
    if (n > kParallelEntries) {
#pragma omp parallel for simd schedule(static) reduction(+ : sum)
        for (std::uint64_t i = 0; i < n; ++i) {
            sum += x[i] * x[i];
        }
    } else {
#pragma omp simd reduction(+ : sum)
        for (std::uint64_t i = 0; i < n; ++i) {
            sum += x[i] * x[i];
        }
    }
    return sum;
}

double sum_negative_squares(const double* __restrict__ x, std::uint64_t n) {
    double sum = 0.0;
    if (n > kParallelEntries) {
#pragma omp parallel for simd schedule(static) reduction(+ : sum)
        for (std::uint64_t i = 0; i < n; ++i) {
            const double v = x[i] < 0.0 ? x[i] : 0.0;
            sum += v * v;
        }
    } else {
#pragma omp simd reduction(+ : sum)
        for (std::uint64_t i = 0; i < n; ++i) {
            const double v = x[i] < 0.0 ? x[i] : 0.0;
            sum += v * v;
        }
    }
    return sum;
}

void clear_entries(double* out, std::uint64_t n) {
    if (n > kParallelEntries) {
#pragma omp parallel
        {
            const auto threads = static_cast<std::uint64_t>(omp_get_num_threads());
            const auto t = static_cast<std::uint64_t>(omp_get_thread_num());
            const std::uint64_t first = n * t / threads;
            const std::uint64_t last = n * (t + 1) / threads;
            std::memset(out + first, 0, (last - first) * sizeof(double));
        }
    } else if (n > 0) {
        std::memset(out, 0, n * sizeof(double));
    }
}

}  // namespace velmora::bexa::cones::cpp
