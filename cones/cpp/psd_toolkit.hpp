// The PSD toolkit's dense routines, shared by the host code and the
// per-thread device kernels: Cholesky factors, a one-sided Jacobi SVD, a
// cyclic Jacobi eigen-decomposition that stops at a threshold relative to
// the entries it rotates, and the operations of one block built from them.
// Matrices are n × n row-major; every routine works in the caller's scratch.
//
// The NT scaling point W (W·S·W = Z) is formed from S = L_s·L_sᵀ and
// Z = L_z·L_zᵀ and the SVD L_sᵀ·L_z = V·Λ·Uᵀ, as W = R·Rᵀ with
// R = L_z·U·Λ^−½ (and W⁻¹ = R'·R'ᵀ, R' = L_s·V·Λ^−½): no matrix square root
// and no inverse, so W stays accurate where S and Z are ill-conditioned.
#pragma once

#include <cmath>
#include <cstdint>

#include "host_device.hpp"
#include "small_dense.hpp"
#include "svec.hpp"
#include "toolkit.hpp"

namespace velmora::bexa::cones::cpp {

inline constexpr double kPsdEpsilon = 2.220446049250313e-16;

/// Scratch doubles one block's operation needs.
CONES_HOST_DEVICE inline std::uint64_t psd_toolkit_scratch(std::uint64_t n) { return 9 * n * n + 2 * n; }

/// svec of the symmetric matrix x (its lower triangle).
CONES_HOST_DEVICE inline void svec_pack(const double* x, std::uint64_t n, double* svec) {
    std::uint64_t k = 0;
    for (std::uint64_t p = 0; p < n; ++p) {
        for (std::uint64_t q = 0; q < p; ++q, ++k) {
            svec[k] = x[p * n + q] * kSqrt2;
        }
        svec[k++] = x[p * n + p];
    }
}

/// The power of two f with f·max|x_k| in [0.5, 1) over m entries (1 when all are 0).
CONES_HOST_DEVICE inline double psd_scale_of(const double* x, std::uint64_t m) {
    double largest = 0.0;
    for (std::uint64_t k = 0; k < m; ++k) {
        largest = fmax(largest, fabs(x[k]));
    }
    if (!(largest > 0.0) || !(largest <= 1.7976931348623157e308)) {
        return 1.0;
    }
    int exponent = 0;
    frexp(largest, &exponent);
    return ldexp(1.0, -exponent);
}

/// The matrix of f·svec.
CONES_HOST_DEVICE inline void psd_unpack_scaled(const double* svec, std::uint64_t n, double f, double* x) {
    svec_unpack(svec, n, x);
    for (std::uint64_t k = 0; k < n * n; ++k) {
        x[k] *= f;
    }
}

/// Whether every one of m entries is finite.
CONES_HOST_DEVICE inline bool all_finite(const double* x, std::uint64_t m) {
    double zero = 0.0;
    for (std::uint64_t k = 0; k < m; ++k) {
        zero += x[k] * 0.0;
    }
    return zero == 0.0;
}

/// The lower Cholesky factor L of a (upper part zeroed); false when a pivot
/// is not strictly positive (a is not positive definite, or not finite).
CONES_HOST_DEVICE inline bool cholesky(const double* a, std::uint64_t n, double* l) {
    for (std::uint64_t i = 0; i < n * n; ++i) {
        l[i] = 0.0;
    }
    for (std::uint64_t j = 0; j < n; ++j) {
        double d = a[j * n + j];
        for (std::uint64_t k = 0; k < j; ++k) {
            d -= l[j * n + k] * l[j * n + k];
        }
        if (!(d > 0.0) || !(d <= 1.7976931348623157e308)) {
            return false;
        }
        const double root = sqrt(d);
        l[j * n + j] = root;
        for (std::uint64_t i = j + 1; i < n; ++i) {
            double x = a[i * n + j];
            for (std::uint64_t k = 0; k < j; ++k) {
                x -= l[i * n + k] * l[j * n + k];
            }
            l[i * n + j] = x / root;
        }
    }
    return true;
}

/// x ← L⁻¹·x for the lower triangular L, by forward substitution on each column.
CONES_HOST_DEVICE inline void lower_solve(const double* l, std::uint64_t n, double* x) {
    for (std::uint64_t col = 0; col < n; ++col) {
        for (std::uint64_t i = 0; i < n; ++i) {
            double v = x[i * n + col];
            for (std::uint64_t k = 0; k < i; ++k) {
                v -= l[i * n + k] * x[k * n + col];
            }
            x[i * n + col] = v / l[i * n + i];
        }
    }
}

/// out = xᵀ·y.
CONES_HOST_DEVICE inline void multiply_transposed_left(const double* x, const double* y, std::uint64_t n,
                                                       double* out) {
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (std::uint64_t k = 0; k < n; ++k) {
                sum += x[k * n + i] * y[k * n + j];
            }
            out[i * n + j] = sum;
        }
    }
}

/// out = x·xᵀ, exactly symmetric.
CONES_HOST_DEVICE inline void gram_of_rows(const double* x, std::uint64_t n, double* out) {
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = 0; j <= i; ++j) {
            double sum = 0.0;
            for (std::uint64_t k = 0; k < n; ++k) {
                sum += x[i * n + k] * x[j * n + k];
            }
            out[i * n + j] = sum;
            out[j * n + i] = sum;
        }
    }
}

/// The rotation (c, s) that a Jacobi step takes for a pair with diagonal
/// entries (app, aqq) and coupling apq: t = sign(θ)/(|θ| + √(θ² + 1)),
/// θ = (aqq − app)/(2·apq).
CONES_HOST_DEVICE inline void jacobi_rotation(double app, double aqq, double apq, double* c, double* s, double* t) {
    const double theta = (aqq - app) / (2.0 * apq);
    const double magnitude = fabs(theta);
    const double tangent = magnitude > 1e150 ? 0.5 / magnitude : 1.0 / (magnitude + sqrt(theta * theta + 1.0));
    *t = theta < 0.0 ? -tangent : tangent;
    *c = 1.0 / sqrt(*t * *t + 1.0);
    *s = *t * *c;
}

/// Cyclic sweeps over the pairs (p, q), p < q, in row order: rotate(p, q)
/// returns whether it rotated; the sweeps stop after one without a rotation,
/// or after 80.
template <class Rotate>
CONES_HOST_DEVICE inline void cyclic_sweeps(std::uint64_t n, Rotate rotate) {
    for (int sweep = 0; sweep < 80; ++sweep) {
        bool rotated = false;
        for (std::uint64_t p = 0; p + 1 < n; ++p) {
            for (std::uint64_t q = p + 1; q < n; ++q) {
                rotated = rotate(p, q) || rotated;
            }
        }
        if (!rotated) {
            return;
        }
    }
}

/// One-sided Jacobi: rotates the columns of g until each pair is orthogonal
/// to working precision; `v` (identity first) accumulates the rotations, so
/// that g_in·v = g_out and the column norms of g_out are the singular values.
CONES_HOST_DEVICE inline void one_sided_jacobi(double* g, double* v, std::uint64_t n) {
    set_identity(v, n);
    cyclic_sweeps(n, [g, v, n](std::uint64_t p, std::uint64_t q) {
        double alpha = 0.0, beta = 0.0, gamma = 0.0;
        for (std::uint64_t i = 0; i < n; ++i) {
            const double x = g[i * n + p];
            const double y = g[i * n + q];
            alpha += x * x;
            beta += y * y;
            gamma += x * y;
        }
        if (!(fabs(gamma) > kPsdEpsilon * sqrt(alpha) * sqrt(beta))) {
            return false;
        }
        double c, s, t;
        jacobi_rotation(alpha, beta, gamma, &c, &s, &t);
        rotate_pair(g + p, g + q, n, n, c, s);  // columns p and q
        rotate_pair(v + p, v + q, n, n, c, s);
        return true;
    });
}

/// Cyclic Jacobi on the symmetric a: a pair is rotated only while its
/// coupling exceeds ε·√|app·aqq| and ε² of the matrix's norm, so the
/// eigenvalues keep their relative accuracy at any scale. On return the
/// diagonal holds the eigenvalues; `v` (when not null) the eigenvectors in
/// its columns.
CONES_HOST_DEVICE inline void cyclic_jacobi(double* a, double* v, std::uint64_t n) {
    double norm = 0.0;
    for (std::uint64_t i = 0; i < n * n; ++i) {
        norm += a[i] * a[i];
    }
    const double floor = kPsdEpsilon * kPsdEpsilon * sqrt(norm);
    if (v != nullptr) {
        set_identity(v, n);
    }
    cyclic_sweeps(n, [a, v, n, floor](std::uint64_t p, std::uint64_t q) {
        const double apq = a[p * n + q];
        const double app = a[p * n + p];
        const double aqq = a[q * n + q];
        if (!(fabs(apq) > kPsdEpsilon * sqrt(fabs(app)) * sqrt(fabs(aqq))) || !(fabs(apq) > floor)) {
            return false;
        }
        double c, s, t;
        jacobi_rotation(app, aqq, apq, &c, &s, &t);
        rotate_pair(a + p, a + q, n, n, c, s);          // columns p and q
        rotate_pair(a + p * n, a + q * n, 1, n, c, s);  // rows p and q
        a[p * n + p] = app - t * apq;
        a[q * n + q] = aqq + t * apq;
        a[p * n + q] = 0.0;
        a[q * n + p] = 0.0;
        if (v != nullptr) {
            rotate_pair(v + p, v + q, n, n, c, s);
        }
        return true;
    });
}

/// The entry (a, b) of the svec-space operator of X ↦ M·X·M (M symmetric),
/// rows a ↔ (p, q) and columns b ↔ (r, u).
CONES_HOST_DEVICE inline double psd_congruence_entry(const double* m, std::uint64_t n, std::uint64_t p,
                                                     std::uint64_t q, std::uint64_t r, std::uint64_t u) {
    const double x = r == u ? m[p * n + r] * m[q * n + r]
                            : (m[p * n + r] * m[q * n + u] + m[p * n + u] * m[q * n + r]) / kSqrt2;
    return p == q ? x : x * kSqrt2;
}

/// Writes the dense operator of X ↦ M·X·M (rows × rows, rows = n(n+1)/2).
CONES_HOST_DEVICE inline void psd_congruence_matrix(const double* m, std::uint64_t n, double* out) {
    const std::uint64_t rows = n * (n + 1) / 2;
    std::uint64_t a = 0;
    for (std::uint64_t p = 0; p < n; ++p) {
        for (std::uint64_t q = 0; q <= p; ++q, ++a) {
            std::uint64_t b = 0;
            for (std::uint64_t r = 0; r < n; ++r) {
                for (std::uint64_t u = 0; u <= r; ++u, ++b) {
                    out[a * rows + b] = psd_congruence_entry(m, n, p, q, r, u);
                }
            }
        }
    }
}

/// out = M·X·M for symmetric M and X (work: n² doubles), exactly symmetric.
CONES_HOST_DEVICE inline void psd_congruence(const double* m, const double* x, std::uint64_t n, double* work,
                                             double* out) {
    for (std::uint64_t i = 0; i < n; ++i) {  // work = M·X
        for (std::uint64_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (std::uint64_t k = 0; k < n; ++k) {
                sum += m[i * n + k] * x[k * n + j];
            }
            work[i * n + j] = sum;
        }
    }
    for (std::uint64_t i = 0; i < n; ++i) {  // out = work·M, the lower triangle mirrored
        for (std::uint64_t j = 0; j <= i; ++j) {
            double sum = 0.0;
            for (std::uint64_t k = 0; k < n; ++k) {
                sum += work[i * n + k] * m[k * n + j];
            }
            out[i * n + j] = sum;
            out[j * n + i] = sum;
        }
    }
}

/// The factors of one pair (s, z) in `work` (5n² doubles): W = R·Rᵀ and
/// W⁻¹ = R'·R'ᵀ; false when S or Z is not positive definite. R and R' are
/// those of the pair scaled by powers of two, f_s·S and f_z·Z; W of the
/// unscaled pair is √(f_s/f_z)·R·Rᵀ, returned in *w_scale.
struct PsdPairFactors {
    double* r;        ///< R = L_z·U·Λ^−½
    double* r_prime;  ///< R' = L_s·V·Λ^−½
    double w_scale;
};

CONES_HOST_DEVICE inline bool psd_pair_factors(const double* s, const double* z, std::uint64_t n, double* work,
                                               PsdPairFactors* out) {
    const std::uint64_t m = n * (n + 1) / 2;
    const std::uint64_t nn = n * n;
    double* ls = work;
    double* lz = work + nn;
    double* g = work + 2 * nn;
    double* u = work + 3 * nn;
    double* tmp = work + 4 * nn;
    const double fs = psd_scale_of(s, m);
    const double fz = psd_scale_of(z, m);
    psd_unpack_scaled(s, n, fs, tmp);
    const bool s_ok = cholesky(tmp, n, ls);
    psd_unpack_scaled(z, n, fz, tmp);
    const bool z_ok = cholesky(tmp, n, lz);
    if (!s_ok || !z_ok) {
        return false;
    }
    multiply_transposed_left(ls, lz, n, g);  // G = L_sᵀ·L_z = V·Λ·Uᵀ
    one_sided_jacobi(g, u, n);               // G·U = V·Λ
    // R = L_z·U·Λ^−½ into tmp; R' = L_s·(V·Λ)·Λ^−3/2 over L_s, row by row
    // through `row` (row i of L_s is read for row i alone).
    double* lambda = work + 5 * nn;  // n singular values, then one row
    double* row = lambda + n;
    for (std::uint64_t k = 0; k < n; ++k) {
        double sum = 0.0;
        for (std::uint64_t i = 0; i < n; ++i) {
            sum += g[i * n + k] * g[i * n + k];
        }
        lambda[k] = sqrt(sum);
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t k = 0; k < n; ++k) {
            double r = 0.0, rp = 0.0;
            for (std::uint64_t j = 0; j <= i; ++j) {
                r += lz[i * n + j] * u[j * n + k];
                rp += ls[i * n + j] * g[j * n + k];
            }
            tmp[i * n + k] = r / sqrt(lambda[k]);
            row[k] = rp / (lambda[k] * sqrt(lambda[k]));
        }
        for (std::uint64_t k = 0; k < n; ++k) {
            ls[i * n + k] = row[k];
        }
    }
    out->r = tmp;
    out->r_prime = ls;
    out->w_scale = sqrt(fs / fz);
    return true;
}

/// Status of one svec input: not finite, or (when `interior`) not positive
/// definite; the scaled matrix's Cholesky factor is left in `l` (n² doubles).
CONES_HOST_DEVICE inline unsigned psd_input_status(unsigned k, const double* x, std::uint64_t n, bool interior,
                                                   double* matrix, double* l) {
    const std::uint64_t m = n * (n + 1) / 2;
    if (!all_finite(x, m)) {
        return status_not_finite(k);
    }
    if (interior) {
        psd_unpack_scaled(x, n, psd_scale_of(x, m), matrix);
        if (!cholesky(matrix, n, l)) {
            return status_not_interior(k);
        }
    }
    return 0;
}

/// The status of one block's inputs for `op` (work: 2n² doubles).
CONES_HOST_DEVICE inline unsigned psd_block_status(ToolkitOp op, const double* a, const double* b, const double* c,
                                                   std::uint64_t n, double* work) {
    double* matrix = work;
    double* l = work + n * n;
    const bool a_interior = op != ToolkitOp::jordan_product;
    const bool b_interior = op != ToolkitOp::jordan_product && op != ToolkitOp::jordan_divide;
    unsigned status = psd_input_status(0, a, n, a_interior, matrix, l);
    if (toolkit_inputs(op) >= 2) {
        status |= psd_input_status(1, b, n, b_interior, matrix, l);
    }
    if (toolkit_inputs(op) >= 3) {
        status |= psd_input_status(2, c, n, false, matrix, l);
    }
    return status;
}

/// f·svec(x) into out.
CONES_HOST_DEVICE inline void svec_pack_scaled(const double* x, std::uint64_t n, double f, double* out) {
    svec_pack(x, n, out);
    for (std::uint64_t k = 0; k < n * (n + 1) / 2; ++k) {
        out[k] *= f;
    }
}

/// S⁻¹ of the svec s, scaled as f·S⁻¹ is f⁻¹ times that of f·S: into `inv`
/// (work: 2n² doubles); false when S is not positive definite.
CONES_HOST_DEVICE inline bool psd_inverse(const double* s, std::uint64_t n, double* work, double* inv) {
    double* matrix = work;
    double* l = work + n * n;
    const double f = psd_scale_of(s, n * (n + 1) / 2);
    psd_unpack_scaled(s, n, f, matrix);
    if (!cholesky(matrix, n, l)) {
        return false;
    }
    set_identity(matrix, n);
    lower_solve(l, n, matrix);                      // L⁻¹
    multiply_transposed_left(matrix, matrix, n, inv);  // (f·S)⁻¹ = L⁻ᵀ·L⁻¹
    for (std::uint64_t k = 0; k < n * n; ++k) {
        inv[k] *= f;
    }
    return true;
}

/// The singular value decomposition R = P·Σ·Tᵀ of the pair's R: P·Σ in `ps`,
/// T in `t`, the singular values in `sigma`.
CONES_HOST_DEVICE inline void psd_svd_of(const double* r, std::uint64_t n, double* ps, double* t, double* sigma) {
    for (std::uint64_t k = 0; k < n * n; ++k) {
        ps[k] = r[k];
    }
    one_sided_jacobi(ps, t, n);
    for (std::uint64_t k = 0; k < n; ++k) {
        double sum = 0.0;
        for (std::uint64_t i = 0; i < n; ++i) {
            sum += ps[i * n + k] * ps[i * n + k];
        }
        sigma[k] = sqrt(sum);
    }
}

/// out = Σ_k f(σ_k)·p_k·p_kᵀ from P·Σ (columns p_k·σ_k).
template <class F>
CONES_HOST_DEVICE inline void psd_spectral_from_columns(const double* ps, const double* sigma, std::uint64_t n,
                                                        F f, double* out) {
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = 0; j <= i; ++j) {
            double sum = 0.0;
            for (std::uint64_t k = 0; k < n; ++k) {
                sum += (ps[i * n + k] / sigma[k]) * (ps[j * n + k] / sigma[k]) * f(sigma[k]);
            }
            out[i * n + j] = sum;
            out[j * n + i] = sum;
        }
    }
}

/// out = x·yᵀ.
CONES_HOST_DEVICE inline void multiply_transposed_right(const double* x, const double* y, std::uint64_t n,
                                                        double* out) {
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (std::uint64_t k = 0; k < n; ++k) {
                sum += x[i * n + k] * y[j * n + k];
            }
            out[i * n + j] = sum;
        }
    }
}

/// x with lam∘x = (L·X + X·L)/2 = R, the Lyapunov solution: in the
/// eigenbasis of L (L = Q·D·Qᵀ, skipped when L is diagonal),
/// X̃_ij = 2·R̃_ij/(d_i + d_j). `poison()` when L is not positive definite
/// (work: 5n² doubles).
template <class Poison>
CONES_HOST_DEVICE inline void psd_jordan_divide(const double* lam, const double* r, double* out, std::uint64_t n,
                                                double* work, Poison poison) {
    const std::uint64_t m = n * (n + 1) / 2;
    const std::uint64_t nn = n * n;
    double* l = work;
    double* q = work + nn;
    double* rt = work + 2 * nn;
    double* tmp = work + 3 * nn;
    const double fl = psd_scale_of(lam, m);
    const double fr = psd_scale_of(r, m);
    psd_unpack_scaled(lam, n, fl, l);
    if (!cholesky(l, n, tmp)) {
        return poison();
    }
    psd_unpack_scaled(r, n, fr, rt);
    bool diagonal = true;
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = 0; j < i; ++j) {
            diagonal = diagonal && l[i * n + j] == 0.0;
        }
    }
    if (!diagonal) {
        cyclic_jacobi(l, q, n);
        multiply_transposed_left(q, rt, n, tmp);  // Qᵀ·R
        multiply(tmp, q, n, rt);                  // R̃ = Qᵀ·R·Q
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = 0; j < n; ++j) {
            rt[i * n + j] = 2.0 * rt[i * n + j] / (l[i * n + i] + l[j * n + j]);
        }
    }
    if (!diagonal) {
        multiply(q, rt, n, tmp);                   // Q·X̃
        multiply_transposed_right(tmp, q, n, rt);  // X = Q·X̃·Qᵀ
    }
    for (std::uint64_t i = 0; i < n; ++i) {  // exactly symmetric before packing
        for (std::uint64_t j = 0; j < i; ++j) {
            rt[i * n + j] = (rt[i * n + j] + rt[j * n + i]) * 0.5;
        }
    }
    svec_pack_scaled(rt, n, fl / fr, out);
}

/// One block's output of `op` (svec, or the dense rows × rows operator),
/// computed without testing its inputs: a block that is not positive
/// definite where one is needed gives NaN entries. `work` holds
/// psd_toolkit_scratch(n) doubles.
CONES_HOST_DEVICE inline void psd_toolkit_block(ToolkitOp op, const double* a, const double* b, const double* c,
                                                double* out, std::uint64_t n, double* work) {
    const std::uint64_t m = n * (n + 1) / 2;
    const std::uint64_t nn = n * n;
    const bool matrix_out = toolkit_writes_matrix(op);
    auto poison = [&] {
        const std::uint64_t count = matrix_out ? m * m : m;
        for (std::uint64_t k = 0; k < count; ++k) {
            out[k] = NAN;
        }
    };
    double* extra = work + 5 * nn + 2 * n;  // 4n² beyond the pair factors
    switch (op) {
        case ToolkitOp::barrier_gradient:
        case ToolkitOp::dual_barrier_gradient:
        case ToolkitOp::barrier_hessian: {
            double* inv = extra;
            if (!psd_inverse(a, n, work, inv)) {
                return poison();
            }
            if (op == ToolkitOp::barrier_hessian) {
                return psd_congruence_matrix(inv, n, out);  // P(S⁻¹)
            }
            return svec_pack_scaled(inv, n, -1.0, out);
        }
        case ToolkitOp::jordan_product: {
            double* u = extra;
            double* v = extra + nn;
            double* p = extra + 2 * nn;
            svec_unpack(a, n, u);
            svec_unpack(b, n, v);
            for (std::uint64_t i = 0; i < n; ++i) {
                for (std::uint64_t j = 0; j <= i; ++j) {
                    double uv = 0.0, vu = 0.0;
                    for (std::uint64_t k = 0; k < n; ++k) {
                        uv += u[i * n + k] * v[k * n + j];
                        vu += v[i * n + k] * u[k * n + j];
                    }
                    p[i * n + j] = (uv + vu) * 0.5;
                }
            }
            return svec_pack(p, n, out);  // reads the lower triangle only
        }
        case ToolkitOp::jordan_divide: return psd_jordan_divide(a, b, out, n, work, poison);
        default: break;
    }
    PsdPairFactors f;
    if (!psd_pair_factors(a, b, n, work, &f)) {
        return poison();
    }
    double* w = extra;
    switch (op) {
        case ToolkitOp::scaling_point:
            gram_of_rows(f.r, n, w);
            return svec_pack_scaled(w, n, f.w_scale, out);
        case ToolkitOp::symmetric_scaling:
            gram_of_rows(f.r, n, w);
            for (std::uint64_t k = 0; k < nn; ++k) {
                w[k] *= f.w_scale;
            }
            return psd_congruence_matrix(w, n, out);
        case ToolkitOp::symmetric_scaling_inverse:
            gram_of_rows(f.r_prime, n, w);
            for (std::uint64_t k = 0; k < nn; ++k) {
                w[k] /= f.w_scale;
            }
            return psd_congruence_matrix(w, n, out);
        default: break;
    }
    // scaled point and scaling application: W^½ = √c·P·Σ·Pᵀ from R = P·Σ·Tᵀ.
    double* ps = work;  // L_s and L_z are no longer needed
    double* t = work + nn;
    double* sigma = work + 5 * nn + n;  // over the row scratch of the pair factors
    const double* lambda = work + 5 * nn;
    psd_svd_of(f.r, n, ps, t, sigma);
    if (op == ToolkitOp::scaled_point) {
        // λ = W^½·S·W^½ = Q·Λ·Qᵀ/√(f_s·f_z) with Q = P·Tᵀ orthogonal.
        double* q = extra;
        for (std::uint64_t i = 0; i < n; ++i) {
            for (std::uint64_t j = 0; j < n; ++j) {
                double sum = 0.0;
                for (std::uint64_t k = 0; k < n; ++k) {
                    sum += (ps[i * n + k] / sigma[k]) * t[j * n + k];
                }
                q[i * n + j] = sum;
            }
        }
        double* l = extra + nn;
        for (std::uint64_t i = 0; i < n; ++i) {
            for (std::uint64_t j = 0; j <= i; ++j) {
                double sum = 0.0;
                for (std::uint64_t k = 0; k < n; ++k) {
                    sum += q[i * n + k] * lambda[k] * q[j * n + k];
                }
                l[i * n + j] = sum;
            }
        }
        const double scale = f.w_scale / psd_scale_of(a, m);  // √(f_s/f_z)/f_s
        return svec_pack_scaled(l, n, scale, out);
    }
    // W^½·X·W^½ = c·Ŵ^½·X·Ŵ^½, or W^−½·X·W^−½ = Ŵ^−½·X·Ŵ^−½/c.
    const bool inverse = op == ToolkitOp::scaling_apply_inverse;
    double* root = extra;
    double* x = extra + nn;
    double* y = extra + 2 * nn;
    double* scratch = extra + 3 * nn;
    psd_spectral_from_columns(ps, sigma, n, [inverse](double v) { return inverse ? 1.0 / v : v; }, root);
    const double fx = psd_scale_of(c, m);
    psd_unpack_scaled(c, n, fx, x);
    psd_congruence(root, x, n, scratch, y);
    svec_pack_scaled(y, n, (inverse ? 1.0 / f.w_scale : f.w_scale) / fx, out);
}

/// −log det S of one block (its status in *status; work: 2n² doubles).
CONES_HOST_DEVICE inline double psd_barrier_value(const double* s, std::uint64_t n, double* work, unsigned* status) {
    double* l = work + n * n;
    *status = psd_input_status(0, s, n, true, work, l);
    if (*status != 0) {
        return 0.0;
    }
    double sum = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
        sum += log(l[i * n + i]);
    }
    // log det S = 2·Σ log L_ii − n·log f for the factor L of f·S.
    return -2.0 * sum + static_cast<double>(n) * log(psd_scale_of(s, n * (n + 1) / 2));
}

/// The largest α ≥ 0 with S + α·D positive semidefinite (+∞ when D is):
/// 1/max(0, −λ_min(L⁻¹·D·L⁻ᵀ)) with S = L·Lᵀ (work: 2n² doubles).
CONES_HOST_DEVICE inline double psd_step_length(const double* s, const double* d, std::uint64_t n, double* work,
                                               unsigned* status) {
    const std::uint64_t m = n * (n + 1) / 2;
    double* x = work;
    double* l = work + n * n;
    *status = psd_input_status(0, s, n, true, x, l) | psd_input_status(1, d, n, false, x, l);
    if (*status != 0) {
        return 0.0;
    }
    const double fs = psd_scale_of(s, m);
    const double fd = psd_scale_of(d, m);
    psd_unpack_scaled(d, n, fd, x);
    lower_solve(l, n, x);  // L⁻¹·D
    transpose_in_place(x, n);
    lower_solve(l, n, x);  // L⁻¹·D·L⁻ᵀ
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = 0; j < i; ++j) {
            const double mean = (x[i * n + j] + x[j * n + i]) * 0.5;
            x[i * n + j] = mean;
            x[j * n + i] = mean;
        }
    }
    cyclic_jacobi(x, nullptr, n);
    double lowest = INFINITY;
    for (std::uint64_t i = 0; i < n; ++i) {
        lowest = fmin(lowest, x[i * n + i]);
    }
    if (lowest >= 0.0) {
        return INFINITY;
    }
    return (1.0 / -lowest) / fs * fd;  // back from the step of (f_s·S, f_d·D)
}

}  // namespace velmora::bexa::cones::cpp
