// Host arithmetic of the PSD cone in svec form: conversions, projection and
// violation. svec packs the lower triangle row by row, entry (p, q), q ≤ p, at
// p(p+1)/2 + q, off-diagonal entries times sqrt(2), so that svec inner products
// equal trace inner products.
#pragma once

#include <cstdint>

namespace velmora::bexa::cones::cpp {

/// The double nearest to sqrt(2); packing multiplies by it, unpacking divides.
inline constexpr double kSqrt2 = 1.4142135623730951;

/// Dense n × n symmetric matrix from an svec vector of n(n+1)/2 entries.
void psd_smat(const double* svec, std::uint64_t n, double* matrix);

/// svec vector from the lower triangle (diagonal included) of a dense n × n matrix.
void psd_svec(const double* matrix, std::uint64_t n, double* svec);

/// Euclidean projection of an svec vector onto the cone (output may alias input).
void psd_project(const double* input, double* output, std::uint64_t n);

/// Frobenius norm of the negative part: sqrt(Σ λ² over eigenvalues λ < 0).
double psd_violation(const double* input, std::uint64_t n);

}  // namespace velmora::bexa::cones::cpp
