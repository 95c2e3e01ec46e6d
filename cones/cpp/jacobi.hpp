// The symmetric eigen-decomposition of the host PSD code: classical Jacobi
// with largest-pivot selection.
#pragma once

#include <cstdint>

namespace velmora::bexa::cones::cpp {

/// Called with (p, q) before each rotation; for tests that follow the pivots.
using JacobiPivotObserver = void (*)(void* context, std::uint64_t p, std::uint64_t q);

/// Scratch of jacobi_eigen beyond A and V: 2n values.
inline std::uint64_t jacobi_scratch_size(std::uint64_t n) { return 2 * n; }

/// Decomposes the symmetric n × n row-major matrix held in `a` in place: on
/// return its diagonal holds the eigenvalues (unsorted) and column k of `v`
/// (n × n, overwritten) the eigenvector of a(k, k).
///
/// Each rotation takes the largest |a(i, j)| of the strict upper triangle,
/// the first in row-major order among equal ones, starting from magnitude 0
/// at (0, 1); it stops when that is below 1e-12 or after 32·n² rotations.
/// θ = atan2(2·a(p,q), a(q,q) − a(p,p)), c = cos(θ/2), s = sin(θ/2); rows p, q
/// of a, then columns p, q of a and of v, become (x·c − y·s, y·c + x·s).
///
/// Small orders search with a full scan, larger ones with the tracked search
/// below; both choose the same pivots. `scratch` holds jacobi_scratch_size(n)
/// doubles.
void jacobi_eigen(double* a, double* v, std::uint64_t n, double* scratch, JacobiPivotObserver observer = nullptr,
                  void* context = nullptr);

/// The decomposition whose search keeps each row's largest strict-upper
/// magnitude and its first column and refreshes only what a rotation changed,
/// so that it picks exactly the pivot of a full scan in O(n) per rotation.
void jacobi_eigen_tracked(double* a, double* v, std::uint64_t n, double* scratch,
                          JacobiPivotObserver observer = nullptr, void* context = nullptr);

/// The same decomposition with a plain O(n²) scan for every pivot.
void jacobi_eigen_full_scan(double* a, double* v, std::uint64_t n, JacobiPivotObserver observer = nullptr,
                            void* context = nullptr);

}  // namespace velmora::bexa::cones::cpp
