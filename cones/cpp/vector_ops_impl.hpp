// Template bodies of vector_ops.hpp.
#pragma once

#include <cstring>

#include <omp.h>

#include "parallel.hpp"

namespace velmora::bexa::cones::cpp {

template <class Diagonal>
void write_diagonal_batch(double* out, std::uint64_t dim, std::uint64_t batch, Diagonal diagonal) {
    const std::uint64_t rows = batch * dim;
    // Clears one contiguous run of rows with a single memset, then sets their
    // diagonal entries; row r is row r % dim of matrix r / dim.
    auto fill_rows = [=](std::uint64_t first, std::uint64_t last) {
        if (first >= last) {
            return;
        }
        std::memset(out + first * dim, 0, (last - first) * dim * sizeof(double));
        for (std::uint64_t r = first; r < last; ++r) {
            const std::uint64_t j = r % dim;
            out[r * dim + j] = diagonal(r);
        }
    };
    if (rows > kParallelEntries) {
#pragma omp parallel
        {
            const auto threads = static_cast<std::uint64_t>(omp_get_num_threads());
            const auto t = static_cast<std::uint64_t>(omp_get_thread_num());
            fill_rows(rows * t / threads, rows * (t + 1) / threads);
        }
    } else {
        fill_rows(0, rows);
    }
}

template <class Diagonal>
void write_diagonal_of_zeroed(double* out, std::uint64_t dim, Diagonal diagonal) {
    if (dim > kParallelIdentityRows) {
#pragma omp parallel for schedule(static)
        for (std::uint64_t j = 0; j < dim; ++j) {
            out[j * dim + j] = diagonal(j);
        }
    } else {
        for (std::uint64_t j = 0; j < dim; ++j) {
            out[j * dim + j] = diagonal(j);
        }
    }
}

}  // namespace velmora::bexa::cones::cpp
