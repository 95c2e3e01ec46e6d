// The exponential cone's toolkit, per triple, shared by the host code and the
// device kernels: the barrier and its conjugate, the Dahl–Andersen primal-dual
// scaling, step lengths to the boundaries of K and K*, and the exact
// projection. Order (x, y, z): K = cl{y > 0, y·exp(x/y) ≤ z};
// K* = cl{u < 0, −u·exp(v/u) ≤ e·w}.
#pragma once

#include <cmath>
#include <cstdint>

#include "double_double.hpp"
#include "host_device.hpp"
#include "toolkit.hpp"

namespace velmora::bexa::cones::cpp {

inline constexpr double kExpLargest = 1.7976931348623157e308;

/// Below this the Dahl–Andersen update loses more digits to μμ̃ − 1 than the
/// dual scaling misses the secant equations by: about ε^⅔ (measured: the
/// update's secant residual grows like ε/(μμ̃ − 1), the fallback's like
/// √(μμ̃ − 1)).
inline constexpr double kExpFallback = 3.7e-11;

CONES_HOST_DEVICE inline bool exp_finite(const double* t) {
    return t[0] * 0.0 == 0.0 && t[1] * 0.0 == 0.0 && t[2] * 0.0 == 0.0;
}

/// log(z/y) for y, z > 0, through the quotient where it is a normal double.
CONES_HOST_DEVICE inline double exp_log_ratio(double z, double y) {
    const double q = z / y;
    return q > 2.2250738585072014e-308 && q < kExpLargest ? log(q) : log(z) - log(y);
}

/// ψ(s) = y·log(z/y) − x of a triple with y, z > 0, and r = log(z/y).
struct ExpPsi {
    double psi, r;
};

/// Whether q is a positive normal double (its log in double-double is defined).
CONES_HOST_DEVICE inline bool exp_normal(double q) {
    return q > 2.2250738585072014e-308 && q < kExpLargest;
}

/// ψ is formed in double-double where y·r and x cancel to below 1/16 of |x|
/// (near the boundary of K), so that it keeps its digits there.
CONES_HOST_DEVICE inline ExpPsi exp_psi(const double* s) {
    const double r = exp_log_ratio(s[2], s[1]);
    const double psi = s[1] * r - s[0];
    if (!(fabs(psi) < 0.0625 * fabs(s[0])) || !exp_normal(s[2] / s[1])) {
        return {psi, r};
    }
    const Dd exact_r = dd_log(dd_quotient(s[2], s[1]));
    const Dd sum = dd_add(dd_mul(Dd{s[1], 0.0}, exact_r), Dd{-s[0], 0.0});
    return {sum.hi + sum.lo, exact_r.hi};
}

/// Strictly inside K: finite, y > 0, z > 0 and ψ > 0, ψ as exp_psi forms it.
/// Its sign is read off the plain ψ where that exceeds what can round in it
/// (y·r to ε·(y + |y·r|), log z − log y to 2e-13 where z/y is not normal,
/// and values near the underflow threshold); only nearer to the boundary is ψ
/// formed in double-double.
CONES_HOST_DEVICE inline bool exp_inside(const double* s) {
    if (!(exp_finite(s) && s[1] > 0.0 && s[2] > 0.0)) {
        return false;
    }
    const double psi = s[1] * exp_log_ratio(s[2], s[1]) - s[0];
    if (fabs(psi) > 1e-14 * (fabs(s[0]) + fabs(psi)) + 1e-12 * s[1] + 1e-300) {
        return psi > 0.0;
    }
    return exp_psi(s).psi > 0.0;
}

/// ψ*(z) = v + p·(1 + log(w/p)), p = −u, of a dual triple (u, v, w) with
/// u < 0, w > 0: K* holds the closure of ψ* ≥ 0.
CONES_HOST_DEVICE inline double exp_dual_psi(const double* z) {
    const double p = -z[0];
    return z[1] + p * (1.0 + exp_log_ratio(z[2], p));
}

/// Strictly inside K*: finite, u < 0, w > 0 and ψ* > 0.
CONES_HOST_DEVICE inline bool exp_dual_inside(const double* z) {
    return exp_finite(z) && z[0] < 0.0 && z[2] > 0.0 && exp_dual_psi(z) > 0.0;
}

/// The status of input k: not finite, or not strictly inside (K, or K* for a dual input).
CONES_HOST_DEVICE inline unsigned exp_status(unsigned k, const double* t, bool interior, bool dual) {
    if (!exp_finite(t)) {
        return status_not_finite(k);
    }
    if (interior && !(dual ? exp_dual_inside(t) : exp_inside(t))) {
        return status_not_interior(k);
    }
    return 0;
}

// --- the barrier F = −log ψ − log y − log z (ν = 3) --------------------------------------------------

CONES_HOST_DEVICE inline double exp_barrier_value(const double* s) {
    return -log(exp_psi(s).psi) - log(s[1]) - log(s[2]);
}

/// ∇F = (1/ψ, −(r − 1)/ψ − 1/y, −(y + ψ)/(z·ψ)).
CONES_HOST_DEVICE inline void exp_barrier_gradient(const double* s, double* g) {
    const ExpPsi p = exp_psi(s);
    g[0] = 1.0 / p.psi;
    g[1] = -(p.r - 1.0) / p.psi - 1.0 / s[1];
    g[2] = -(s[1] + p.psi) / (s[2] * p.psi);
}

/// ∇²F = g·gᵀ/ψ² + (1/ψ)·[[0,0,0],[0,1/y,−1/z],[0,−1/z,y/z²]] + diag(0, 1/y², 1/z²),
/// g = ∇ψ = (−1, r − 1, y/z); row-major 3 × 3 into h.
CONES_HOST_DEVICE inline void exp_barrier_hessian(const double* s, double* h) {
    const ExpPsi p = exp_psi(s);
    const double y = s[1];
    const double z = s[2];
    const double g[3] = {-1.0 / p.psi, (p.r - 1.0) / p.psi, (y / z) / p.psi};  // ∇ψ/ψ
    const double inv = 1.0 / p.psi;
    const double extra[9] = {0.0, 0.0, 0.0, 0.0, inv / y + 1.0 / (y * y), -inv / z, 0.0, -inv / z,
                             inv * (y / z) / z + 1.0 / (z * z)};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            h[3 * i + j] = g[i] * g[j] + extra[3 * i + j];
        }
    }
}

// --- the conjugate barrier ------------------------------------------------------------------------------

/// δ > 0 with δ + log(1 + δ) = t (t > 0): q = 1 + δ is the Wright omega
/// function ω(1 + t). δ is solved for directly, so that small t keeps its
/// digits: a series below t = 1, ζ − log ζ above, then two steps of
/// Fritsch, Shafer and Crowley.
CONES_HOST_DEVICE inline double exp_wright_delta(double t) {
    double d = t < 1.0 ? t * (0.5 + t * (1.0 / 16.0 - t / 192.0)) : t - log(1.0 + t);
    for (int step = 0; step < 2; ++step) {
        const double w = 1.0 + d;
        const double r = t - d - log1p(d);
        const double a = 1.0 + w;
        const double c = a * (a + 2.0 * r / 3.0);
        d += w * (r / a) * ((c - r / 2.0) / (c - r));
    }
    return d;
}

/// log(1 + δ) − δ without cancellation: a series for small δ.
CONES_HOST_DEVICE inline double exp_log1p_minus(double d) {
    if (fabs(d) < 0.01) {  // −δ²/2 + δ³/3 − …, to δ⁹ (relative error below 1e-18)
        double term = 0.0;
        for (int k = 9; k >= 2; --k) {
            term = (k % 2 == 0 ? -1.0 : 1.0) / k + d * term;
        }
        return d * d * term;
    }
    return log1p(d) - d;
}

/// s̃ = −∇F*(z) for z = (u, v, w) in int K*, with the quantities it is made
/// of: p = −u, L = log(w/p), t = ζ − 1 = 1 + v/p + L and δ = ω(ζ) − 1:
/// y = 1/(p·δ), z = (1 + δ)/(w·δ), x = (3 − v/u − 2(1 + δ))/(p·δ), whose
/// numerator 1 + v/p − 2δ = log(1 + δ) − δ − L is formed so that it keeps
/// its digits near the dual boundary. t is formed in double-double where its
/// terms cancel to below 1/16 of their size.
struct ExpConjugate {
    double s[3];
    double p, l, delta;
};

CONES_HOST_DEVICE inline ExpConjugate exp_conjugate(const double* z) {
    const double p = -z[0];
    double l = exp_log_ratio(z[2], p);
    double t = 1.0 + z[1] / p + l;
    if (fabs(t) < 0.0625 * (1.0 + fabs(z[1] / p) + fabs(l)) && exp_normal(z[2] / p)) {
        const Dd exact_l = dd_log(dd_quotient(z[2], p));
        const Dd sum = dd_add(dd_add(Dd{1.0, 0.0}, dd_quotient(z[1], p)), exact_l);
        t = sum.hi + sum.lo;
        l = exact_l.hi;
    }
    const double delta = exp_wright_delta(t);
    const double pd = p * delta;
    return {{(exp_log1p_minus(delta) - l) / pd, 1.0 / pd, (1.0 + delta) / (z[2] * delta)}, p, l, delta};
}

CONES_HOST_DEVICE inline void exp_conjugate_point(const double* z, double* s) {
    const ExpConjugate c = exp_conjugate(z);
    s[0] = c.s[0], s[1] = c.s[1], s[2] = c.s[2];
}

// --- small dense helpers ------------------------------------------------------------------------------

CONES_HOST_DEVICE inline double exp_dot(const double* a, const double* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

CONES_HOST_DEVICE inline void exp_multiply(const double* h, const double* x, double* y) {
    for (int i = 0; i < 3; ++i) {
        y[i] = h[3 * i] * x[0] + h[3 * i + 1] * x[1] + h[3 * i + 2] * x[2];
    }
}

// --- the Dahl–Andersen scaling --------------------------------------------------------------------------

CONES_HOST_DEVICE inline void exp_cross(const double* a, const double* b, double* c) {
    c[0] = a[1] * b[2] - a[2] * b[1];
    c[1] = a[2] * b[0] - a[0] * b[2];
    c[2] = a[0] * b[1] - a[1] * b[0];
}

/// Σₖ vₖ·vₖᵀ·scaleₖ of three vectors, row-major 3 × 3 into h.
CONES_HOST_DEVICE inline void exp_rank_ones(const double* a, const double* b, const double* c, double scale,
                                            double* h) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            h[3 * i + j] = scale * (a[i] * a[j] + b[i] * b[j] + c[i] * c[j]);
        }
    }
}

/// The Cholesky factor V (lower triangular, G = V·Vᵀ) of G = ∇²F(s), in closed
/// form: G = q·qᵀ + M with q = ∇ψ/ψ and M the (y, z) block, whose own factor
/// has l₁₁² = (ψ + y)/(ψ·y²), l₂₁ = −1/(ψ·z·l₁₁), l₂₂² = (2y + ψ)/((y + ψ)·z²)
/// (the Schur complement taken exactly). Quadratic forms ‖Vᵀv‖² are sums of
/// squares and G⁻¹ = V⁻ᵀ·V⁻¹ needs no pivots: both keep their digits where the
/// entries of G differ by many orders near the boundary.
struct ExpHessianFactor {
    double q0, q1, q2, l11, l21, l22;
};

CONES_HOST_DEVICE inline ExpHessianFactor exp_hessian_factor(const double* s) {
    const ExpPsi p = exp_psi(s);
    const double y = s[1];
    const double z = s[2];
    const double l11 = sqrt((p.psi + y) / p.psi) / y;
    return {-1.0 / p.psi, (p.r - 1.0) / p.psi, (y / z) / p.psi, l11, -1.0 / (p.psi * z * l11),
            sqrt((2.0 * y + p.psi) / (y + p.psi)) / z};
}

/// scale·G (inverse = false) or scale·G⁻¹ (inverse = true), row-major into h.
CONES_HOST_DEVICE inline void exp_hessian_from_factor(const ExpHessianFactor& f, double scale, bool inverse,
                                                      double* h) {
    // Columns of V (G = Σ vₖ·vₖᵀ), or rows of V⁻¹ (G⁻¹ = Σ rₖ·rₖᵀ) by forward substitution.
    double c0[3], c1[3], c2[3];
    if (!inverse) {
        c0[0] = f.q0, c0[1] = f.q1, c0[2] = f.q2;
        c1[0] = 0.0, c1[1] = f.l11, c1[2] = f.l21;
        c2[0] = 0.0, c2[1] = 0.0, c2[2] = f.l22;
    } else {
        const double i00 = 1.0 / f.q0;
        const double i11 = 1.0 / f.l11;
        const double i22 = 1.0 / f.l22;
        const double i10 = -f.q1 * i00 * i11;
        const double i21 = -f.l21 * i11 * i22;
        const double i20 = -(f.q2 * i00 + f.l21 * i10) * i22;
        c0[0] = i00, c0[1] = 0.0, c0[2] = 0.0;
        c1[0] = i10, c1[1] = i11, c1[2] = 0.0;
        c2[0] = i20, c2[1] = i21, c2[2] = i22;
    }
    exp_rank_ones(c0, c1, c2, scale, h);
}

/// H of one primal-dual pair (s in int K, z in int K*), row-major 3 × 3 into
/// h (its inverse with `inverse`); true when the pair took the dual scaling
/// H = ∇²F(s̃)/μ, exact on the central path, where the update is 0/0.
///
/// With w = s̃ − μ̃·s (G-orthogonal to s, G·w = t, ⟨w, G·w⟩ = ⟨s̃, t⟩), the
/// terms μ·(G − z̃·z̃ᵀ/3 − t·tᵀ/⟨s̃, t⟩) are μ·G restricted to the
/// G-orthogonal complement of s and w: μ·c·cᵀ/(cᵀG⁻¹c) with c = s × w, and
/// cᵀG⁻¹c = 3·⟨w, G·w⟩/det G, det G = (ψ + 2y)/(ψ³·y²·z²). So
/// H = a·aᵀ + b·bᵀ + d·dᵀ with a = z/√⟨s, z⟩, b = δz/√⟨δs, δz⟩,
/// d = c·√(μ·det G/(3⟨w, G·w⟩)): three positive terms, nothing cancels
/// between them near the boundary, where the terms of the update are many
/// orders larger than H. H⁻¹ = V⁻ᵀ·V⁻¹ for V = [a b d], whose rows are the
/// cross products b × d, d × a, a × b over det V.
CONES_HOST_DEVICE inline bool exp_da_scaling(const double* s, const double* z, double* h, bool inverse) {
    const double mu = dd_dot3(s, z) / 3.0;  // compensated: near complementarity ⟨s, z⟩ ≪ ‖s‖·‖z‖
    double zt[3];  // z̃ = −∇F(s)
    exp_barrier_gradient(s, zt);
    zt[0] = -zt[0], zt[1] = -zt[1], zt[2] = -zt[2];
    const ExpConjugate conj = exp_conjugate(z);
    const double* st = conj.s;  // s̃ = −∇F*(z)
    // μ̃ = ⟨s̃, z̃⟩/3 as a sum of positive terms: ⟨s̃, z̃⟩ = ∇ψ(s)·s̃/ψ + ỹ/y + z̃/z, where
    // ∇ψ(s)·s̃ = ψ(s̃) + ỹ·φ(r̃ − r) with φ(t) = eᵗ − 1 − t, ψ(s̃) = 1/p and r̃ = log(1 + δ) − L.
    const ExpPsi ps = exp_psi(s);
    const double gap = log1p(conj.delta) - conj.l - ps.r;
    const double phi = expm1(gap) - gap;
    const double qs = (1.0 / conj.p + st[1] * phi) / ps.psi;  // q·s̃, q = ∇ψ(s)/ψ (and q·s = 1)
    const double rest = st[1] / s[1] + st[2] / s[2];
    const double mut = (qs + rest) / 3.0;
    // ⟨w, G·w⟩ = ‖Vᵀw‖² for w = s̃ − μ̃·s, each entry of Vᵀw formed as Vᵀs̃ − μ̃·Vᵀs: where s̃ is far
    // from the central path the term μ̃·s dwarfs s̃, and w itself would lose the digits G weighs.
    const ExpHessianFactor g = exp_hessian_factor(s);
    const double vs[2] = {g.l11 * s[1] + g.l21 * s[2], g.l22 * s[2]};
    const double vst[3] = {qs, g.l11 * st[1] + g.l21 * st[2], g.l22 * st[2]};
    const double vw[3] = {(2.0 * qs - rest) / 3.0, vst[1] - mut * vs[0], vst[2] - mut * vs[1]};
    const double wgw = vw[0] * vw[0] + vw[1] * vw[1] + vw[2] * vw[2];  // ⟨s̃, t⟩
    const double sgs = vst[0] * vst[0] + vst[1] * vst[1] + vst[2] * vst[2];
    const double excess = fma(mu, mut, -1.0);
    if (excess > kExpFallback && wgw > kExpFallback * sgs) {
        const double psi = ps.psi;
        const double y = s[1];
        const double det_g = (psi + 2.0 * y) / (psi * psi * psi * y * y * s[2] * s[2]);
        const double ra = 1.0 / sqrt(3.0 * mu);
        const double rb = 1.0 / sqrt(3.0 * mu * excess);  // ⟨δs, δz⟩ = 3μ(μμ̃ − 1)
        const double rd = sqrt(mu * det_g / (3.0 * wgw));
        // c = s × w = ‖s‖·‖w⊥‖·n with n the unit normal of s and w⊥ (w less its part along s), formed
        // from orthonormal vectors: the plain cross product of s and a large w leaves c ⊥ s only to
        // ε·‖s‖·‖w‖, which H·s = z would carry.
        const double ns = sqrt(exp_dot(s, s));
        const double e1[3] = {s[0] / ns, s[1] / ns, s[2] / ns};
        const double along = exp_dot(e1, st);  // w⊥ = s̃⊥: the term μ̃·s of w lies along e1
        const double wp[3] = {st[0] - along * e1[0], st[1] - along * e1[1], st[2] - along * e1[2]};
        const double nw = sqrt(exp_dot(wp, wp));
        const double e2[3] = {wp[0] / nw, wp[1] / nw, wp[2] / nw};
        double c[3];
        exp_cross(e1, e2, c);
        const double c1 = exp_dot(c, e1);
        const double c2 = exp_dot(c, e2);
        for (int i = 0; i < 3; ++i) {
            c[i] = (c[i] - c1 * e1[i] - c2 * e2[i]) * (ns * nw);
        }
        const double a[3] = {z[0] * ra, z[1] * ra, z[2] * ra};
        // δz ⊥ s holds as ⟨z̃, s⟩ = 3, which rounding keeps only to ε·|x|/ψ near the boundary; its
        // part along s is removed, so that H·s = a·(aᵀs) = z to rounding.
        double b[3] = {(z[0] - mu * zt[0]) * rb, (z[1] - mu * zt[1]) * rb, (z[2] - mu * zt[2]) * rb};
        const double bs = exp_dot(b, e1);
        b[0] -= bs * e1[0], b[1] -= bs * e1[1], b[2] -= bs * e1[2];
        const double d[3] = {c[0] * rd, c[1] * rd, c[2] * rd};
        if (!inverse) {
            exp_rank_ones(a, b, d, 1.0, h);
            return false;
        }
        // In the orthonormal basis E = [e1 e2 n], V = [a b d] is lower triangular (b ⊥ e1, d ∥ n):
        // H⁻¹ = E·L⁻ᵀ·L⁻¹·Eᵀ by forward substitution, no cancellation between rank-one terms.
        const ExpHessianFactor l = {sqrt(3.0 * mu) / ns, exp_dot(a, e2), exp_dot(a, c) / (ns * nw), exp_dot(b, e2),
                                    exp_dot(b, c) / (ns * nw), ns * nw * rd};
        if (l.q0 > 0.0 && l.l11 != 0.0 && l.l22 > 0.0) {
            double m[9];
            exp_hessian_from_factor(l, 1.0, true, m);
            const double e3[3] = {c[0] / (ns * nw), c[1] / (ns * nw), c[2] / (ns * nw)};
            const double* basis[3] = {e1, e2, e3};
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    double sum = 0.0;
                    for (int p = 0; p < 3; ++p) {
                        for (int q = 0; q < 3; ++q) {
                            sum += basis[p][i] * m[3 * p + q] * basis[q][j];
                        }
                    }
                    h[3 * i + j] = sum;
                }
            }
            return false;
        }
    }
    // The dual scaling ∇²F(s̃)/μ, or its inverse μ·∇²F(s̃)⁻¹, from the factor of ∇²F(s̃).
    exp_hessian_from_factor(exp_hessian_factor(st), inverse ? mu : 1.0 / mu, inverse, h);
    return true;
}

CONES_HOST_DEVICE inline void exp_fill_nan(double* out, int count) {
    for (int k = 0; k < count; ++k) {
        out[k] = NAN;
    }
}

/// exp_da_scaling for inputs that were not tested (device arrays): a pair
/// outside int K × int K* gives a NaN block and no fallback.
CONES_HOST_DEVICE inline bool exp_da_scaling_unchecked(const double* s, const double* z, double* h, bool inverse) {
    if (!exp_inside(s) || !exp_dual_inside(z)) {
        exp_fill_nan(h, 9);
        return false;
    }
    return exp_da_scaling(s, z, h, inverse);
}

// --- step lengths ---------------------------------------------------------------------------------------

/// The boundary function along a ray, its slope and the rounding its value
/// may carry: for K, ψ(s + α·d) with y, z > 0 (at y = 0 its limit −x, at
/// z ≤ 0 with y > 0 −∞); for K*, ψ*(z + α·d) likewise with p = −u and w.
/// Concave in α where defined.
struct ExpRay {
    double value, slope, noise;
};

CONES_HOST_DEVICE inline ExpRay exp_ray(const double* s, const double* d, double alpha, bool dual) {
    constexpr double eps = 2.220446049250313e-16;
    const double a = s[0] + alpha * d[0];
    const double b = s[1] + alpha * d[1];
    const double c = s[2] + alpha * d[2];
    if (!dual) {  // (x, y, z) = (a, b, c); ∇ψ = (−1, r − 1, y/z)
        if (b <= 0.0) {
            return {b == 0.0 && c >= 0.0 ? -a : -INFINITY, -INFINITY, 0.0};
        }
        if (c <= 0.0) {
            return {-INFINITY, -INFINITY, 0.0};
        }
        const double r = exp_log_ratio(c, b);
        return {b * r - a, -d[0] + (r - 1.0) * d[1] + (b / c) * d[2], 8.0 * eps * (fabs(a) + b * (2.0 + fabs(r)))};
    }
    const double p = -a;  // (u, v, w) = (a, b, c); ∇ψ* = (−log(w/p), 1, p/w)
    if (p <= 0.0) {
        return {p == 0.0 && c >= 0.0 ? b : -INFINITY, -INFINITY, 0.0};
    }
    if (c <= 0.0) {
        return {-INFINITY, -INFINITY, 0.0};
    }
    const double l = exp_log_ratio(c, p);
    return {b + p * (1.0 + l), -l * d[0] + d[1] + (p / c) * d[2], 8.0 * eps * (fabs(b) + p * (2.0 + fabs(l)))};
}

/// The largest α in [0, limit] with s + α·d in the closed cone (K, or K* with
/// `dual`), s strictly inside: where the ray leaves the domain of the boundary
/// function (y or z, or p or w, reaching 0), or where that concave function
/// crosses 0. Newton steps from the right of the root (where a concave
/// function's steps stay right of it) inside a bracket, bisection where they
/// gain too little; it stops where the bracket closes or the function's value
/// is within the rounding its evaluation carries.
CONES_HOST_DEVICE inline double exp_step_length(const double* s, const double* d, double limit, bool dual) {
    const double first = dual ? -s[0] : s[1];  // the coordinate that must stay positive, with z or w
    const double first_rate = dual ? -d[0] : d[1];
    double hi = limit;
    if (first_rate < 0.0) {
        hi = fmin(hi, first / -first_rate);
    }
    if (d[2] < 0.0) {
        hi = fmin(hi, s[2] / -d[2]);
    }
    if (!(hi > 0.0)) {
        return 0.0;
    }
    if (exp_ray(s, d, hi, dual).value >= 0.0) {
        return hi;  // the whole ray up to there stays in the cone (concavity)
    }
    // Halving in log scale while the bracket spans many orders of magnitude
    // (alpha_max may be 1e300, where Newton's step cancels to nothing).
    const auto middle = [](double a, double b) {
        const double floor = fmax(a, 1e-300);
        return b > 1e6 * floor ? sqrt(floor) * sqrt(b) : 0.5 * (a + b);
    };
    double lo = 0.0;
    double alpha = hi;
    bool bisect = false;
    for (int iteration = 0; iteration < 300; ++iteration) {
        const ExpRay f = exp_ray(s, d, alpha, dual);
        if (f.value >= 0.0) {
            lo = alpha;
        } else {
            hi = alpha;
        }
        if (hi - lo <= 2.0 * 2.220446049250313e-16 * hi || fabs(f.value) <= f.noise) {
            return f.value >= 0.0 || fabs(f.value) <= f.noise ? alpha : lo;
        }
        const bool newton = !bisect && f.slope < 0.0 && f.value > -INFINITY;
        double next = newton ? alpha - f.value / f.slope : middle(lo, hi);
        if (!(next > lo && next < hi)) {
            next = middle(lo, hi);
        }
        bisect = newton && fabs(alpha - next) < 0.25 * (hi - lo);  // too little gained: halve next
        alpha = next;
    }
    return lo;
}

// --- the exact projection (Friberg) ------------------------------------------------------------------------

/// Whether v lies in the closed K, and in the polar cone K° = −K*.
CONES_HOST_DEVICE inline bool exp_in_closure(const double* v) {
    if (v[1] > 0.0) {
        return v[2] > 0.0 && v[0] / v[1] <= exp_log_ratio(v[2], v[1]);
    }
    return v[1] == 0.0 && v[0] <= 0.0 && v[2] >= 0.0;
}

CONES_HOST_DEVICE inline bool exp_in_polar(const double* v) {
    // −v ∈ K*: u = −x₀, v = −y₀, w = −z₀; u < 0 with −u·exp(v/u) ≤ e·w, or the face u = 0, v ≥ 0, w ≥ 0.
    const double u = -v[0];
    const double w = -v[2];
    if (u < 0.0) {
        return w > 0.0 && -v[1] + (-u) * (1.0 + exp_log_ratio(w, -u)) >= 0.0;
    }
    return u == 0.0 && -v[1] >= 0.0 && w >= 0.0;
}

/// a(ρ) and b(ρ) of the boundary rays through v, and h(ρ)·e^−|ρ| with
/// h = a·e^ρ − b·e^−ρ − z₀.
struct ExpRoot {
    double a, b, h, slope;  ///< slope: d(h·e^−|ρ|)/dρ
};

CONES_HOST_DEVICE inline ExpRoot exp_root_terms(const double* v, double rho) {
    const double den = rho * rho - rho + 1.0;
    const double a = ((rho - 1.0) * v[0] + v[1]) / den;
    const double b = (v[0] - rho * v[1]) / den;
    const double m = fabs(rho);
    const double up = exp(rho - m);
    const double down = exp(-rho - m);
    const double h = a * up - b * down - v[2] * exp(-m);
    // a' = (x₀ − a·(2ρ − 1))/den, b' = (−y₀ − b·(2ρ − 1))/den; h' = (a' + a)·e^ρ + (b − b')·e^−ρ.
    const double da = (v[0] - a * (2.0 * rho - 1.0)) / den;
    const double db = (-v[1] - b * (2.0 * rho - 1.0)) / den;
    const double sign = rho > 0.0 ? 1.0 : (rho < 0.0 ? -1.0 : 0.0);
    return {a, b, h, (da + a) * up + (b - db) * down - sign * h};
}

/// How far w (w₀ > 0) lies outside {w₀·exp(w₁/w₀ − shift) ≤ sign·w₂}, bounded
/// above by its distance to three points of the set: w with w₂ raised, w with
/// w₁ lowered, and the face point. Near the faces the function is steep, so
/// only a distance is what a rounding of w can reach.
CONES_HOST_DEVICE inline double exp_boundary_gap(const double* w, double shift, double sign) {
    const double top = sign * w[2];
    const double raise = w[0] * exp(fmin(w[1] / w[0] - shift, 709.0)) - top;
    const double lower = top > 0.0 ? w[1] - w[0] * (shift + exp_log_ratio(top, w[0])) : INFINITY;
    const double face = hypot(w[0], hypot(fmax(w[1], 0.0), fmin(top, 0.0)));
    return fmax(0.0, fmin(fmin(raise, lower), face));
}

/// KKT residual of a candidate p of Π_K(v): how far p is from K and
/// d = v − p from K°, and p from orthogonal to d, relative to ‖v‖.
CONES_HOST_DEVICE inline double exp_kkt_residual(const double* v, const double* p, double norm) {
    const double d[3] = {v[0] - p[0], v[1] - p[1], v[2] - p[2]};
    double residual = fabs(exp_dot(p, d)) / (norm * norm);
    if (p[1] > 0.0) {  // p ∈ K: y·exp(x/y) ≤ z, as (y, x, z) in the form above
        const double w[3] = {p[1], p[0], p[2]};
        residual = fmax(residual, exp_boundary_gap(w, 0.0, 1.0) / norm);
    } else {  // the face: y = 0, x ≤ 0, z ≥ 0
        residual = fmax(residual, (fmax(0.0, -p[1]) + fmax(0.0, p[0]) + fmax(0.0, -p[2])) / norm);
    }
    if (d[0] > 0.0) {  // −d ∈ K*: d₀·exp(d₁/d₀ − 1) ≤ −d₂
        residual = fmax(residual, exp_boundary_gap(d, 1.0, -1.0) / norm);
    } else {  // the face of K°: d₀ = 0, d₁ ≤ 0, d₂ ≤ 0
        residual = fmax(residual, (fmax(0.0, -d[0]) + fmax(0.0, d[1]) + fmax(0.0, d[2])) / norm);
    }
    return residual;
}

/// Π_K(v) of one triple, by Friberg's cases: v in K; v in K° (0); x₀ ≤ 0 and
/// y₀ ≤ 0 ((x₀, 0, max(z₀, 0))); else both parts on boundary rays indexed by
/// one ρ, the root of h(ρ) = a·e^ρ − b·e^−ρ − z₀ in the bracket where a, b > 0.
/// Candidates are accepted by their KKT residual, not by distance. A triple
/// with a non-finite entry gives NaN.
CONES_HOST_DEVICE inline void exp_project_exact(const double* v, double* p) {
    if (!exp_finite(v)) {
        p[0] = p[1] = p[2] = NAN;
        return;
    }
    const double x0 = v[0];
    const double y0 = v[1];
    const double z0 = v[2];
    if (exp_in_closure(v)) {
        p[0] = x0, p[1] = y0, p[2] = z0;
        return;
    }
    if (exp_in_polar(v)) {
        p[0] = p[1] = p[2] = 0.0;
        return;
    }
    if (x0 <= 0.0 && y0 <= 0.0) {
        p[0] = x0, p[1] = 0.0, p[2] = fmax(z0, 0.0);
        return;
    }
    // The bracket where a, b > 0; an end at infinity is found by doubling.
    double lo, hi;
    if (x0 > 0.0) {
        lo = 1.0 - y0 / x0;
        hi = y0 > 0.0 ? x0 / y0 : INFINITY;
    } else {
        lo = -INFINITY;
        hi = x0 / y0;
    }
    if (hi == INFINITY) {
        double width = 1.0;
        hi = lo + width;
        while (exp_root_terms(v, hi).h < 0.0 && width < 1e300) {
            lo = hi;
            width *= 2.0;
            hi = lo + width;
        }
    } else if (lo == -INFINITY) {
        double width = 1.0;
        lo = hi - width;
        while (exp_root_terms(v, lo).h > 0.0 && width < 1e300) {
            hi = lo;
            width *= 2.0;
            lo = hi - width;
        }
    }
    // Safeguarded Newton on h·e^−|ρ| with its slope; bisection when a step leaves the bracket halves
    // asinh(ρ), so a bracket over many orders of magnitude (x₀ ≪ y₀) closes in few steps. It ends
    // when the bracket is a few units of ρ's last place wide, when a Newton step is below two of
    // them (Newton converges quadratically there: the next would not move ρ) or ends within two of
    // them past an end of the bracket (the root is at that end to rounding), or when no step can
    // move ρ any more.
    const auto middle = [](double a, double b) { return sinh(0.5 * (asinh(a) + asinh(b))); };
    double rho = middle(lo, hi);
    for (int iteration = 0; iteration < 200; ++iteration) {
        const ExpRoot terms = exp_root_terms(v, rho);
        const double f = terms.h;
        if (f == 0.0) {
            break;
        }
        if (f < 0.0) {
            lo = rho;
        } else {
            hi = rho;
        }
        const double unit = 2.220446049250313e-16 * fmax(1.0, fabs(rho));
        if (hi - lo <= 4.0 * unit) {
            break;
        }
        const bool newton = terms.slope > 0.0;
        double next = newton ? rho - f / terms.slope : middle(lo, hi);
        const bool inside = next > lo && next < hi;
        if (newton && inside && fabs(next - rho) <= 2.0 * unit) {
            rho = next;
            break;
        }
        if (newton && !inside && (next <= lo ? lo - next : next - hi) <= 2.0 * unit) {
            rho = next <= lo ? lo : hi;  // the root is within rounding of that end
            break;
        }
        if (!inside) {
            next = middle(lo, hi);
        }
        if (next == rho) {
            break;
        }
        rho = next;
    }
    const ExpRoot r = exp_root_terms(v, rho);
    // Candidates: p from a (its rays), p = v − d from b, and the face projection.
    double candidates[3][3];
    const double ea = rho <= 700.0 ? exp(rho) : INFINITY;
    candidates[0][0] = r.a * rho;
    candidates[0][1] = r.a;
    candidates[0][2] = rho <= 700.0 ? r.a * ea : z0 + r.b * exp(-rho);
    const double eb = -rho <= 700.0 ? exp(-rho) : INFINITY;
    const double dz = -rho <= 700.0 ? -r.b * eb : z0 - r.a * exp(rho);  // from h = 0
    candidates[1][0] = x0 - r.b;
    candidates[1][1] = y0 - r.b * (1.0 - rho);
    candidates[1][2] = z0 - dz;
    candidates[2][0] = fmin(x0, 0.0);
    candidates[2][1] = 0.0;
    candidates[2][2] = fmax(z0, 0.0);
    const double norm = sqrt(x0 * x0 + y0 * y0 + z0 * z0);
    int best = 0;
    double best_residual = INFINITY;
    for (int k = 0; k < 3; ++k) {
        if (!exp_finite(candidates[k])) {
            continue;
        }
        const double residual = exp_kkt_residual(v, candidates[k], norm);
        if (residual < best_residual) {
            best_residual = residual;
            best = k;
        }
    }
    p[0] = candidates[best][0], p[1] = candidates[best][1], p[2] = candidates[best][2];
}

}  // namespace velmora::bexa::cones::cpp
