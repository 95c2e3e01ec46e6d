// Host NT scaling of the PSD cone: W with W·S·W = Z and the svec-space
// operator H with H·svec(X) = svec(W·X·W), so that H·s = z.
#pragma once

#include <cstdint>
#include <vector>

#include "psd.hpp"
#include "scaling_method.hpp"
#include "toolkit.hpp"

namespace velmora::bexa::cones::cpp {

/// out = M^exponent for a symmetric positive definite n × n matrix (M is not
/// modified); raises "<label> requires strictly positive definite matrices"
/// at the first eigenvalue ≤ 0 in index order.
void psd_matrix_power(const double* m, std::uint64_t n, double exponent, const char* label, double* out);

/// W = S^−½·(S^½·Z·S^½)^½·S^−½ (n × n), not symmetrised.
void psd_nt_w(const double* s, const double* z, std::uint64_t n, double* w);

/// H(a, b) for rows a ↔ (p, q) and columns b ↔ (r, u), from W alone.
inline double psd_operator_entry(const double* w, std::uint64_t n, std::uint64_t p, std::uint64_t q,
                                 std::uint64_t r, std::uint64_t u) {
    const double x = r == u ? w[p * n + r] * w[q * n + r]
                            : (w[p * n + r] * w[q * n + u] + w[p * n + u] * w[q * n + r]) / kSqrt2;
    return p == q ? x : x * kSqrt2;
}

/// H (m × m, m = n(n+1)/2) of one pair through the general construction.
void psd_scaling_operator(const double* s, const double* z, std::uint64_t n, double* h);

/// The 3 × 3 H of an order-2 pair by its closed form; raises "PSD NT scaling
/// requires strictly positive definite inputs".
void psd2_nt_scaling(const double* s, const double* z, double* h);

/// `batch` operators end to end: closed forms for n = 1 and n = 2, the
/// general construction otherwise; a failing block stops the loop.
void psd_nt_scaling_batch(const double* s, const double* z, double* output, std::uint64_t n, std::uint64_t batch);

/// (p, q) of every svec position k of order n, in row_of[k] and column_of[k].
void svec_positions(std::uint64_t n, std::vector<std::uint64_t>& row_of, std::vector<std::uint64_t>& column_of);

/// Block of the sparse fill: W from the general construction, then each
/// stored entry H(i, j) evaluated from W on demand (H itself is never formed).
class PsdFillBlock {
public:
    PsdFillBlock(const double* s, const double* z, std::uint64_t n);
    double operator()(std::uint64_t i, std::uint64_t j) const {
        return psd_operator_entry(w_.data(), n_, row_of_[i], column_of_[i], row_of_[j], column_of_[j]);
    }

private:
    std::uint64_t n_;
    std::vector<double> w_;
    std::vector<std::uint64_t> row_of_;     ///< p of svec position k
    std::vector<std::uint64_t> column_of_;  ///< q of svec position k
};

/// The device method for order n and batch: the closed forms up to order 2,
/// the cuBLAS pipeline where its library calls pay off, else one thread per block.
ScalingMethod psd_nt_scaling_default_method(std::uint64_t n, std::uint64_t batch);

// --- toolkit (psd_toolkit.cpp) ---------------------------------------------------------------------

/// A toolkit operation over `batch` blocks of order args.size: every input
/// tested first (RuntimeError naming the method and the input; the symmetric
/// blocks before the first failing block stay written), then the outputs.
void psd_toolkit(ToolkitOp op, const ToolkitArgs& args);

/// barrier_value (the sum over the batch) or a step length (the minimum over
/// the batch and alpha_max), after every input passed its test.
double psd_toolkit_scalar(ToolkitScalar op, const ToolkitArgs& args);

/// Block of the symmetric sparse fill: the operator of X ↦ W·X·W (or of W⁻¹)
/// with W from the Cholesky and SVD route, each stored entry evaluated from W.
class PsdSymmetricFillBlock {
public:
    PsdSymmetricFillBlock(const double* s, const double* z, std::uint64_t n, bool inverse, const char* method);
    double operator()(std::uint64_t i, std::uint64_t j) const;

private:
    std::uint64_t n_;
    std::vector<double> w_;
    std::vector<std::uint64_t> row_of_;
    std::vector<std::uint64_t> column_of_;
};

}  // namespace velmora::bexa::cones::cpp
