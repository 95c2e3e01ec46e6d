#include "vector_ops.hpp"

#include <cstring>

namespace velmora::bexa::cones::cpp {

double sum_squares(const double* __restrict__ x, std::uint64_t n, bool parallel) {
    double sum = 0.0;
    if (parallel) {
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

double sum_negative_squares(const double* __restrict__ x, std::uint64_t n, bool parallel) {
    double sum = 0.0;
    if (parallel) {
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

namespace {

/// Runs body(first, last) over n entries: one contiguous share per OpenMP
/// thread above kParallelEntries, else once on the calling thread.
template <class Body>
void split_entries(std::uint64_t n, Body body) {
    if (n > kParallelEntries) {
#pragma omp parallel
        {
            const auto threads = static_cast<std::uint64_t>(omp_get_num_threads());
            const auto t = static_cast<std::uint64_t>(omp_get_thread_num());
            body(n * t / threads, n * (t + 1) / threads);
        }
    } else if (n > 0) {
        body(0, n);
    }
}

}  // namespace

void clear_entries(double* out, std::uint64_t n) {
    split_entries(n, [=](std::uint64_t first, std::uint64_t last) {
        std::memset(out + first, 0, (last - first) * sizeof(double));
    });
}

void copy_entries(const double* in, double* out, std::uint64_t n) {
    if (in == out) {
        return;
    }
    split_entries(n, [=](std::uint64_t first, std::uint64_t last) {
        std::memmove(out + first, in + first, (last - first) * sizeof(double));
    });
}

}  // namespace velmora::bexa::cones::cpp
