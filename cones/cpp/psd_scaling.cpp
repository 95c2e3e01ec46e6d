#include "psd_scaling.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "errors.hpp"
#include "jacobi.hpp"
#include "psd.hpp"
#include "scratch.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

constexpr const char* kLabel = "PSD NT scaling";
constexpr const char* kInputsMessage = "PSD NT scaling requires strictly positive definite inputs";

/// out = Σ_k pow(λ_k, exponent)·v_k·v_kᵀ from zero, k in index order, failing
/// at the first λ_k ≤ 0. `lambda` is the decomposed matrix (eigenvalues on its
/// diagonal).
void power_from_eigen(const double* lambda, const double* v, std::uint64_t n, double exponent, const char* label,
                      double* out) {
    std::memset(out, 0, n * n * sizeof(double));
    for (std::uint64_t k = 0; k < n; ++k) {
        const double l = lambda[k * n + k];
        if (l <= 0.0) {
            fail(std::string(label) + " requires strictly positive definite matrices");
        }
        const double f = std::pow(l, exponent);
        for (std::uint64_t i = 0; i < n; ++i) {
            const double fi = f * v[i * n + k];
            for (std::uint64_t j = 0; j < n; ++j) {
                out[i * n + j] += fi * v[j * n + k];
            }
        }
    }
}

/// out = x·y for n × n row-major matrices, each entry summed in increasing k.
void multiply(const double* x, const double* y, std::uint64_t n, double* out) {
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (std::uint64_t k = 0; k < n; ++k) {
                sum += x[i * n + k] * y[k * n + j];
            }
            out[i * n + j] = sum;
        }
    }
}

/// A symmetric 2 × 2 matrix (a, b; b, c).
struct Sym2 {
    double a, b, c;
};

/// F(M, e) = M^e through the closed-form eigenvalues of a 2 × 2 matrix.
Sym2 power2(const Sym2& m, double e) {
    const double r = std::sqrt((m.a - m.c) * 0.25 * (m.a - m.c) + m.b * m.b);
    const double mu = (m.a + m.c) * 0.5;
    const double l1 = mu + r;
    const double l2 = mu - r;
    if (l1 <= 0.0 || l2 <= 0.0) {
        fail(kInputsMessage);
    }
    const double f1 = std::pow(l1, e);
    const double f2 = std::pow(l2, e);
    if (r <= 1e-14) {
        return {f1, 0.0, f1};
    }
    const double g = (f1 - f2) / (l1 - l2);
    const double h = (f2 * l1 - f1 * l2) / (l1 - l2);
    return {g * m.a + h, g * m.b, g * m.c + h};
}

/// Full 2 × 2 product x·y, row-major (x00, x01, x10, x11).
struct Mat2 {
    double m00, m01, m10, m11;
};

Mat2 full(const Sym2& s) { return {s.a, s.b, s.b, s.c}; }

Mat2 operator*(const Mat2& x, const Mat2& y) {
    return {x.m00 * y.m00 + x.m01 * y.m10, x.m00 * y.m01 + x.m01 * y.m11, x.m10 * y.m00 + x.m11 * y.m10,
            x.m10 * y.m01 + x.m11 * y.m11};
}

Sym2 unpack2(const double* x) { return {x[0], x[1] / kSqrt2, x[2]}; }

}  // namespace

void psd_matrix_power(const double* m, std::uint64_t n, double exponent, const char* label, double* out) {
    ScratchBuffer<> work(2 * n * n + jacobi_scratch_size(n));
    double* a = work.data();
    double* v = a + n * n;
    std::memcpy(a, m, n * n * sizeof(double));
    jacobi_eigen(a, v, n, v + n * n);
    power_from_eigen(a, v, n, exponent, label, out);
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
    power_from_eigen(a, v, n, 0.5, kLabel, p);
    power_from_eigen(a, v, n, -0.5, kLabel, q);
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
}

void psd2_nt_scaling(const double* s, const double* z, double* h) {
    const Sym2 sm = unpack2(s);
    const Sym2 zm = unpack2(z);
    const Mat2 p = full(power2(sm, 0.5));
    const Mat2 q = full(power2(sm, -0.5));
    const Mat2 u = p * full(zm) * p;
    const Mat2 r = full(power2({u.m00, (u.m01 + u.m10) * 0.5, u.m11}, 0.5));
    const Mat2 g = q * r * q;
    const double g00 = g.m00;
    const double g11 = g.m11;
    const double g01 = (g.m01 + g.m10) * 0.5;
    h[0] = g00 * g00;
    h[1] = kSqrt2 * g00 * g01;
    h[2] = g01 * g01;
    h[3] = kSqrt2 * g00 * g01;
    h[4] = g00 * g11 + g01 * g01;
    h[5] = kSqrt2 * g01 * g11;
    h[6] = g01 * g01;
    h[7] = kSqrt2 * g01 * g11;
    h[8] = g11 * g11;
}

void psd_nt_scaling_batch(const double* s, const double* z, double* output, std::uint64_t n, std::uint64_t batch) {
    if (batch == 0) {
        return;
    }
    if (n == 1) {
        std::memset(output, 0, batch * sizeof(double));
        for (std::uint64_t t = 0; t < batch; ++t) {
            if (s[t] <= 0.0 || z[t] <= 0.0) {
                fail(kInputsMessage);
            }
            output[t] = z[t] / s[t];
        }
        return;
    }
    if (n == 2) {
        for (std::uint64_t t = 0; t < batch; ++t) {
            psd2_nt_scaling(s + 3 * t, z + 3 * t, output + 9 * t);
        }
        return;
    }
    const std::uint64_t m = n * (n + 1) / 2;
    ScratchBuffer<> w(n * n);
    for (std::uint64_t t = 0; t < batch; ++t) {
        // W may fail; the entries that follow cannot, so block t is written
        // only once it is certain to complete.
        psd_nt_w(s + m * t, z + m * t, n, w.data());
        operator_from_w(w.data(), n, output + m * m * t);
    }
}

PsdFillBlock::PsdFillBlock(const double* s, const double* z, std::uint64_t n) : n_(n), w_(n * n) {
    psd_nt_w(s, z, n, w_.data());
    const std::uint64_t m = n * (n + 1) / 2;
    row_of_.resize(m);
    column_of_.resize(m);
    std::uint64_t k = 0;
    for (std::uint64_t p = 0; p < n; ++p) {
        for (std::uint64_t q = 0; q <= p; ++q, ++k) {
            row_of_[k] = p;
            column_of_[k] = q;
        }
    }
}

const char* nt_scaling_default_method(std::uint64_t n, std::uint64_t batch) {
    if (n <= 2) {
        return "analytic";
    }
    if (n <= 32) {
        if (batch >= 16 || (n >= 8 && batch >= 1)) {
            return "cublas";
        }
        return "custom";
    }
    if (n <= 128) {
        return batch >= 1 ? "cublas" : "custom";
    }
    return "custom";
}

}  // namespace velmora::bexa::cones::cpp
