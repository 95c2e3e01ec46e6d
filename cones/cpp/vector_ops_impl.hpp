// Template bodies of vector_ops.hpp.
#pragma once

#include <cstring>

#include "parallel.hpp"

namespace velmora::bexa::cones::cpp {

/// Σ term(i) over [first, last) with eight independent partial sums, so that
/// the adds do not wait on one another and vectorise without reassociation;
/// the partial sums are combined in a fixed order.
template <class Term>
double sum_range(std::uint64_t first, std::uint64_t last, Term term) {
    double p0 = 0.0, p1 = 0.0, p2 = 0.0, p3 = 0.0, p4 = 0.0, p5 = 0.0, p6 = 0.0, p7 = 0.0;
    std::uint64_t i = first;
    for (; i + 8 <= last; i += 8) {
        p0 += term(i);
        p1 += term(i + 1);
        p2 += term(i + 2);
        p3 += term(i + 3);
        p4 += term(i + 4);
        p5 += term(i + 5);
        p6 += term(i + 6);
        p7 += term(i + 7);
    }
    double tail = 0.0;
    for (; i < last; ++i) {
        tail += term(i);
    }
    return (((p0 + p1) + (p2 + p3)) + ((p4 + p5) + (p6 + p7))) + tail;
}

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
            const ThreadShare share = thread_share(rows);
            fill_rows(share.first, share.last);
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
