#include "psd_scaling.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "errors.hpp"
#include "jacobi.hpp"
#include "psd.hpp"
#include "psd_order2.hpp"
#include "scratch.hpp"
#include "small_dense.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

constexpr const char* kLabel = "PSD NT scaling";
constexpr const char* kInputsMessage = "PSD NT scaling requires strictly positive definite inputs";
constexpr const char* kMatricesMessage = "PSD NT scaling requires strictly positive definite matrices";

/// Whether every one of `count` entries is finite.
bool all_finite(const double* x, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!std::isfinite(x[i])) {
            return false;
        }
    }
    return true;
}

/// Whether every entry of the operator of W is certain to be finite: W's are,
/// and each is small enough that a sum of two products of them is.
bool operator_certainly_finite(const double* w, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n * n; ++i) {
        if (!(std::fabs(w[i]) < 0x1p510)) {  // NaN fails too
            return false;
        }
    }
    return true;
}

/// Raises "<label> requires strictly positive definite matrices" at an eigenvalue ≤ 0.
struct RequirePositive {
    const char* label;
    void operator()(double lambda) const {
        if (lambda <= 0.0) {
            fail(std::string(label) + " requires strictly positive definite matrices");
        }
    }
};

/// Raises the order-2 message unless both eigenvalues are positive.
void require_positive_pair(double l1, double l2) {
    if (l1 <= 0.0 || l2 <= 0.0) {
        fail(kInputsMessage);
    }
}

}  // namespace

void psd_matrix_power(const double* m, std::uint64_t n, double exponent, const char* label, double* out) {
    ScratchBuffer<> work(2 * n * n + jacobi_scratch_size(n));
    double* a = work.data();
    double* v = a + n * n;
    std::memcpy(a, m, n * n * sizeof(double));
    jacobi_eigen(a, v, n, v + n * n);
    power_from_eigen(a, v, n, exponent, out, RequirePositive{label});
}

void psd_nt_w(const double* s, const double* z, std::uint64_t n, double* w) {
    const std::uint64_t nn = n * n;
    ScratchBuffer<> work(7 * nn + jacobi_scratch_size(n));
    double* a = work.data();  // S, then its eigenvalues
    double* v = a + nn;
    double* p = v + nn;  // S^½
    double* q = p + nn;  // S^−½
    double* zm = q + nn;
    double* t = zm + nn;
    double* u = t + nn;
    double* search = u + nn;
    psd_smat(s, n, a);
    psd_smat(z, n, zm);
    // One decomposition of S serves both powers: the decomposition is
    // deterministic, so this equals decomposing S once per exponent.
    jacobi_eigen(a, v, n, search);
    power_from_eigen(a, v, n, 0.5, p, RequirePositive{kLabel});
    power_from_eigen(a, v, n, -0.5, q, RequirePositive{kLabel});
    multiply(p, zm, n, t);  // T = P·Z
    multiply(t, p, n, u);   // U = T·P, not symmetrised
    double* r = zm;         // Z is no longer needed
    psd_matrix_power(u, n, 0.5, kLabel, r);
    multiply(q, r, n, t);  // X = Q·R
    multiply(t, q, n, w);  // W = X·Q
}

namespace {

/// Every entry of H from W, rows and columns walked in svec order.
void operator_from_w(const double* w, std::uint64_t n, double* h) {
    const std::uint64_t m = n * (n + 1) / 2;
    std::uint64_t a = 0;
    for (std::uint64_t p = 0; p < n; ++p) {
        for (std::uint64_t q = 0; q <= p; ++q, ++a) {
            double* row = h + a * m;
            std::uint64_t b = 0;
            for (std::uint64_t r = 0; r < n; ++r) {
                for (std::uint64_t u = 0; u <= r; ++u, ++b) {
                    row[b] = psd_operator_entry(w, n, p, q, r, u);
                }
            }
        }
    }
}

}  // namespace

void psd_scaling_operator(const double* s, const double* z, std::uint64_t n, double* h) {
    ScratchBuffer<> w(n * n);
    psd_nt_w(s, z, n, w.data());
    operator_from_w(w.data(), n, h);
    // A non-finite entry from finite inputs (W beyond the doubles, as from a
    // pair the decomposition's absolute threshold cannot tell apart) is refused.
    const std::uint64_t m = n * (n + 1) / 2;
    if (!all_finite(h, m * m) && all_finite(s, m) && all_finite(z, m)) {
        fail(kMatricesMessage);
    }
}

void psd2_nt_scaling(const double* s, const double* z, double* h) { psd2_operator(s, z, h, &require_positive_pair); }

void psd_nt_scaling_batch(const double* s, const double* z, double* output, std::uint64_t n, std::uint64_t batch) {
    if (batch == 0) {
        return;
    }
    // A block with a non-finite entry from finite inputs is refused like one
    // that fails its test, before it is written.
    if (n == 1) {
        std::memset(output, 0, batch * sizeof(double));
        for (std::uint64_t t = 0; t < batch; ++t) {
            if (s[t] <= 0.0 || z[t] <= 0.0) {
                fail(kInputsMessage);
            }
            const double h = z[t] / s[t];
            if (!std::isfinite(h) && std::isfinite(s[t]) && std::isfinite(z[t])) {
                fail(kInputsMessage);
            }
            output[t] = h;
        }
        return;
    }
    if (n == 2) {
        for (std::uint64_t t = 0; t < batch; ++t) {
            double h[9];
            psd2_nt_scaling(s + 3 * t, z + 3 * t, h);
            if (!all_finite(h, 9) && all_finite(s + 3 * t, 3) && all_finite(z + 3 * t, 3)) {
                fail(kInputsMessage);
            }
            std::memcpy(output + 9 * t, h, sizeof h);
        }
        return;
    }
    const std::uint64_t m = n * (n + 1) / 2;
    ScratchBuffer<> w(n * n);
    for (std::uint64_t t = 0; t < batch; ++t) {
        // W may fail; the entries that follow cannot, so block t is written
        // only once it is certain to complete.
        psd_nt_w(s + m * t, z + m * t, n, w.data());
        if (operator_certainly_finite(w.data(), n)) {
            operator_from_w(w.data(), n, output + m * m * t);
            continue;
        }
        ScratchBuffer<> block(m * m);
        operator_from_w(w.data(), n, block.data());
        if (!all_finite(block.data(), m * m) && all_finite(s + m * t, m) && all_finite(z + m * t, m)) {
            fail(kMatricesMessage);
        }
        std::memcpy(output + m * m * t, block.data(), m * m * sizeof(double));
    }
}

void svec_positions(std::uint64_t n, std::vector<std::uint64_t>& row_of, std::vector<std::uint64_t>& column_of) {
    const std::uint64_t m = n * (n + 1) / 2;
    row_of.resize(m);
    column_of.resize(m);
    std::uint64_t k = 0;
    for (std::uint64_t p = 0; p < n; ++p) {
        for (std::uint64_t q = 0; q <= p; ++q, ++k) {
            row_of[k] = p;
            column_of[k] = q;
        }
    }
}

PsdFillBlock::PsdFillBlock(const double* s, const double* z, std::uint64_t n) : n_(n), w_(n * n) {
    psd_nt_w(s, z, n, w_.data());
    const std::uint64_t m = n * (n + 1) / 2;
    if (!operator_certainly_finite(w_.data(), n) && all_finite(s, m) && all_finite(z, m)) {
        // The entries are formed as the walk reaches them: any of them may be
        // needed, so each is tested before anything is written.
        for (std::uint64_t p = 0; p < n; ++p) {
            for (std::uint64_t q = 0; q <= p; ++q) {
                for (std::uint64_t r = 0; r < n; ++r) {
                    for (std::uint64_t u = 0; u <= r; ++u) {
                        if (!std::isfinite(psd_operator_entry(w_.data(), n, p, q, r, u))) {
                            fail(kMatricesMessage);
                        }
                    }
                }
            }
        }
    }
    svec_positions(n, row_of_, column_of_);
}

ScalingMethod psd_nt_scaling_default_method(std::uint64_t n, std::uint64_t batch) {
    if (n <= 2) {
        return ScalingMethod::analytic;
    }
    if (n <= 32) {
        if (batch >= 16 || (n >= 8 && batch >= 1)) {
            return ScalingMethod::cublas;
        }
        return ScalingMethod::custom;
    }
    if (n <= 128) {
        return batch >= 1 ? ScalingMethod::cublas : ScalingMethod::custom;
    }
    return ScalingMethod::custom;
}

}  // namespace velmora::bexa::cones::cpp
