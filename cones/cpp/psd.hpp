// Host arithmetic of the PSD cone in svec form (svec.hpp): conversions,
// projection and violation.
#pragma once

#include <cstdint>

#include "svec.hpp"

namespace velmora::bexa::cones::cpp {

/// Dense n × n symmetric matrix from an svec vector of n(n+1)/2 entries.
void psd_smat(const double* svec, std::uint64_t n, double* matrix);

/// svec vector from the lower triangle (diagonal included) of a dense n × n matrix.
void psd_svec(const double* matrix, std::uint64_t n, double* svec);

/// Euclidean projection of an svec vector onto the cone (output may alias input).
void psd_project(const double* input, double* output, std::uint64_t n);

/// Frobenius norm of the negative part: sqrt(Σ λ² over eigenvalues λ < 0).
double psd_violation(const double* input, std::uint64_t n);

}  // namespace velmora::bexa::cones::cpp
