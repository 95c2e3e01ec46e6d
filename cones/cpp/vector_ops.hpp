// Host loops shared by several cones: sums of squares, bulk clears and the
// writers of diagonal scaling blocks. All work on raw contiguous buffers.
#pragma once

#include <cstdint>

namespace velmora::bexa::cones::cpp {

/// Σ term(i) over [first, last) with eight partial sums in a fixed order.
template <class Term>
double sum_range(std::uint64_t first, std::uint64_t last, Term term);

/// Σ x_i² over n entries; an OpenMP sum when `parallel`.
double sum_squares(const double* x, std::uint64_t n, bool parallel);

/// Σ over x_i < 0 of x_i² (NaN contributes 0); an OpenMP sum when `parallel`.
double sum_negative_squares(const double* x, std::uint64_t n, bool parallel);

/// Σ (x_i − f·x_i)² over n entries; an OpenMP sum when `parallel`.
double sum_scaled_difference_squares(const double* x, std::uint64_t n, double factor, bool parallel);

/// Some |x_i| > limit for i in [first, last) (NaN entries never count).
bool any_abs_above(const double* x, std::uint64_t first, std::uint64_t last, double limit);

/// Some x_i < limit for i in [first, last) (NaN entries never count).
bool any_below(const double* x, std::uint64_t first, std::uint64_t last, double limit);

/// Sets n entries to +0.0 with bulk fills (split over threads above kParallelEntries).
void clear_entries(double* out, std::uint64_t n);

/// Copies n entries (split over threads above kParallelEntries); nothing when out == in.
void copy_entries(const double* in, double* out, std::uint64_t n);

/// Writes `batch` row-major dim × dim diagonal matrices end to end: zeros off the
/// diagonal, diag(b·dim + j) at (j, j) of matrix b. Parallel over rows when
/// batch·dim > kParallelEntries. The caller has checked batch·dim² for overflow.
template <class Diagonal>
void write_diagonal_batch(double* out, std::uint64_t dim, std::uint64_t batch, Diagonal diagonal);

/// Sets the diagonal of an already zeroed dim × dim matrix (parallel above
/// kParallelIdentityRows rows).
template <class Diagonal>
void write_diagonal_of_zeroed(double* out, std::uint64_t dim, Diagonal diagonal);

}  // namespace velmora::bexa::cones::cpp

#include "vector_ops_impl.hpp"
