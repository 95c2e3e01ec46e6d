// The second-order toolkit's formulas, shared by the host code and the device
// kernels. Every operation runs in three steps, so that one cone can be done
// by one thread or by many: sums over the tail entries (SocSums), a few
// scalars of the cone from its heads and sums (soc_scalars), then each output
// entry from those scalars and the entries it reads (soc_entry,
// soc_matrix_entry). Points are normalised by their determinant's square
// root, formed as √(x₀ − ‖x̄‖)·√(x₀ + ‖x̄‖), never as a difference of squares.
#pragma once

#include <cmath>
#include <cstdint>

#include "host_device.hpp"
#include "toolkit.hpp"

namespace velmora::bexa::cones::cpp {

/// Inputs whose largest magnitude lies outside [2^-200, 2^200] are scaled by a
/// power of two into [0.5, 1) before their products are summed, so that no
/// sum, determinant or product of two of them overflows or underflows.
CONES_HOST_DEVICE inline double soc_scale_factor(double largest) {
    if ((largest > 0x1p-200 && largest < 0x1p200) || !(largest > 0.0) || !(largest <= 1.7976931348623157e308)) {
        return 1.0;  // in range, zero or not finite: left as it is
    }
    int exponent = 0;
    frexp(largest, &exponent);
    return ldexp(1.0, -exponent);
}

/// The larger of a and b (b when either is NaN; the sums' x_i·0 terms catch
/// NaN): a comparison, which compiles inline where fmax may be a library call.
CONES_HOST_DEVICE inline double soc_larger(double a, double b) { return a > b ? a : b; }

/// b_i counts as (b₀/a₀)·a_i when they differ by at most this, relative to b_i.
inline constexpr double kProportionalTolerance = 4.0 * 2.220446049250313e-16;

/// Sums over the tail entries (i ≥ 1) of up to three vectors a, b, c of one
/// cone, each entry scaled by its vector's factor.
struct SocSums {
    double aa = 0.0, bb = 0.0, cc = 0.0, ab = 0.0, ac = 0.0, bc = 0.0;
    double fa = 1.0, fb = 1.0, fc = 1.0;              ///< the powers of two the entries were scaled by
    double ma = 0.0, mb = 0.0, mc = 0.0;              ///< the largest tail magnitudes, unscaled
    double zero_a = 0.0, zero_b = 0.0, zero_c = 0.0;  ///< Σ x_i·0: NaN when some tail entry is not finite
    bool proportional = true;                          ///< every b_i within rounding of (b₀/a₀)·a_i
};

/// Adds tail entries first, first + stride, … below last of K vectors into t;
/// with `ratio_test`, also whether each b_i equals ratio·a_i within rounding.
template <int K>
CONES_HOST_DEVICE inline void soc_accumulate(SocSums& t, const double* a, const double* b, const double* c,
                                             std::uint64_t first, std::uint64_t last, std::uint64_t stride,
                                             bool ratio_test, double ratio) {
    for (std::uint64_t i = first; i < last; i += stride) {
        const double x = a[i] * t.fa;
        t.aa += x * x;
        t.ma = soc_larger(t.ma, fabs(a[i]));
        t.zero_a += a[i] * 0.0;
        if (K >= 2) {
            const double y = b[i] * t.fb;
            t.bb += y * y;
            t.ab += x * y;
            t.mb = soc_larger(t.mb, fabs(b[i]));
            t.zero_b += b[i] * 0.0;
            if (ratio_test && fabs(b[i] - ratio * a[i]) > kProportionalTolerance * fabs(b[i])) {
                t.proportional = false;
            }
        }
        if (K >= 3) {
            const double w = c[i] * t.fc;
            t.cc += w * w;
            t.ac += x * w;
            t.bc += (b[i] * t.fb) * w;
            t.mc = soc_larger(t.mc, fabs(c[i]));
            t.zero_c += c[i] * 0.0;
        }
    }
}

/// Joins the sums of two ranges taken with the same factors.
CONES_HOST_DEVICE inline void soc_join(SocSums& into, const SocSums& part) {
    into.aa += part.aa;
    into.bb += part.bb;
    into.cc += part.cc;
    into.ab += part.ab;
    into.ac += part.ac;
    into.bc += part.bc;
    into.ma = soc_larger(into.ma, part.ma);
    into.mb = soc_larger(into.mb, part.mb);
    into.mc = soc_larger(into.mc, part.mc);
    into.zero_a += part.zero_a;
    into.zero_b += part.zero_b;
    into.zero_c += part.zero_c;
    into.proportional = into.proportional && part.proportional;
}

/// Sums taken unscaled: the factors each vector needs, heads included; false
/// when every factor is 1 (the sums stand), else the sums are to be taken
/// again with `scaled`'s factors.
CONES_HOST_DEVICE inline bool soc_needs_scaling(const SocSums& t, const double* a, const double* b, const double* c,
                                                SocSums* scaled) {
    *scaled = SocSums{};
    scaled->fa = soc_scale_factor(soc_larger(t.ma, fabs(a[0])));
    scaled->fb = b != nullptr ? soc_scale_factor(soc_larger(t.mb, fabs(b[0]))) : 1.0;
    scaled->fc = c != nullptr ? soc_scale_factor(soc_larger(t.mc, fabs(c[0]))) : 1.0;
    return scaled->fa != 1.0 || scaled->fb != 1.0 || scaled->fc != 1.0;
}

/// The sums of one cone of n entries, on one thread: unscaled first, and again
/// scaled where an input's magnitude asks for it.
template <int K>
CONES_HOST_DEVICE inline SocSums soc_sums(const double* a, const double* b, const double* c, std::uint64_t n,
                                          bool ratio_test) {
    const double ratio = ratio_test ? b[0] / a[0] : 0.0;
    SocSums t;
    soc_accumulate<K>(t, a, b, c, 1, n, 1, ratio_test, ratio);
    SocSums scaled;
    if (soc_needs_scaling(t, a, K >= 2 ? b : nullptr, K >= 3 ? c : nullptr, &scaled)) {
        soc_accumulate<K>(scaled, a, b, c, 1, n, 1, ratio_test, ratio);
        return scaled;
    }
    return t;
}

/// A square root and a choice, for one value or for a vector of lanes that
/// holds one cone each (the host kernels specialise it for their vectors).
template <class T>
struct LaneMath;

template <>
struct LaneMath<double> {
    CONES_HOST_DEVICE static double root(double x) { return sqrt(x); }
    CONES_HOST_DEVICE static double choose(bool condition, double a, double b) { return condition ? a : b; }
};

/// One point from its head, scaled tail sum and factor: ĥ = f·x₀, t̂ = ‖f·x̄‖
/// and root = √det(f·x) = √((ĥ − t̂)·(ĥ + t̂)) (NaN outside the cone). T is a
/// double, or a vector of lanes that holds one cone each.
template <class T>
struct SocPointOf {
    T head, tail, root;
};
using SocPoint = SocPointOf<double>;

template <class T>
CONES_HOST_DEVICE CONES_ALWAYS_INLINE SocPointOf<T> soc_point(T head, T sum, T f) {
    const T h = head * f;
    const T t = LaneMath<T>::root(sum);
    return {h, t, LaneMath<T>::root((h - t) * (h + t))};
}

/// Status bits of input k: not finite (its tail sum of x_i·0 or its head), or
/// not strictly inside (only tested when `interior` and finite).
CONES_HOST_DEVICE inline unsigned soc_input_status(unsigned k, double zero_sum, double head, const SocPoint& p,
                                                   bool interior) {
    if (!(zero_sum == 0.0) || !(head * 0.0 == 0.0)) {
        return status_not_finite(k);
    }
    if (interior && !(p.head > p.tail && p.root > 0.0)) {
        return status_not_interior(k);
    }
    return 0;
}

/// The scalars of one cone for one operation and its input status. Slots
/// 0-3 hold f_s, 1/√det ŝ, f_z, 1/√det ẑ for the operations of a pair, so
/// that s̄_i = (f_s·s_i)/√det ŝ and z̄_i likewise, and the heads the Jordan
/// operations read; 4-7 are the operation's own. An entry then reads only
/// its own index of the inputs, so an output may be one of them.
struct SocScalars {
    double k[8];
    unsigned status;
};

/// The NT quantities of a pair (s, z), normalised: s̄ = s/√det s and
/// z̄ = z/√det z, γ = √((1 + z̄ᵀs̄)/2), w̄ = (s̄ + J·z̄)/(2γ) and
/// η = (det s/det z)^¼; P(w) maps s to z for w = J·w̄/η. Reciprocals are
/// formed once, so that each cone takes few divisions and square roots.
template <class T>
struct SocPairOf {
    T inv_rs, inv_rz;  ///< 1/√det ŝ and 1/√det ẑ
    T s0, z0;          ///< s̄₀ and z̄₀
    T gamma, inv_2gamma, wbar0;
    T eta, inv_eta;
};
using SocPair = SocPairOf<double>;

template <class T>
CONES_HOST_DEVICE CONES_ALWAYS_INLINE SocPairOf<T> soc_pair(const SocPointOf<T>& ps, const SocPointOf<T>& pz,
                                                                   T fs, T fz, T sz) {
    SocPairOf<T> q;
    q.inv_rs = 1.0 / ps.root;
    q.inv_rz = 1.0 / pz.root;
    q.s0 = ps.head * q.inv_rs;
    q.z0 = pz.head * q.inv_rz;
    const T dot = (ps.head * pz.head + sz) * q.inv_rs * q.inv_rz;
    q.gamma = LaneMath<T>::root((1.0 + dot) * 0.5);
    q.inv_2gamma = 0.5 / q.gamma;
    q.wbar0 = (q.s0 + q.z0) * q.inv_2gamma;
    // η² = √det s/√det z = (√det ŝ/√det ẑ)·(f_z/f_s), the factors powers of two
    // whose quotient alone may overflow.
    q.eta = LaneMath<T>::root(ps.root * q.inv_rz) *
            LaneMath<T>::choose(fs == fz, fs * 0.0 + 1.0, LaneMath<T>::root(fz) / LaneMath<T>::root(fs));
    q.inv_eta = 1.0 / q.eta;
    return q;
}

/// Scalars of an operation of a pair (s, z) (x too for the scaling
/// application) from its points and NT quantities, and the input status.
CONES_HOST_DEVICE inline SocScalars soc_pair_scalars(ToolkitOp op, const SocPoint& pa, const SocPoint& pz,
                                                     const SocPair& q, const double* a, const double* b,
                                                     const double* c, const SocSums& t) {
    SocScalars r{};
    r.status = soc_input_status(0, t.zero_a, a[0], pa, true) | soc_input_status(1, t.zero_b, b[0], pz, true);
    if (c != nullptr) {
        r.status |= soc_input_status(2, t.zero_c, c[0], pa, false);
    }
    r.k[0] = t.fa;
    r.k[1] = q.inv_rs;
    r.k[2] = t.fb;
    r.k[3] = q.inv_rz;
    switch (op) {
        case ToolkitOp::scaling_point:  // w = J·w̄/η
            r.k[4] = q.wbar0 * q.inv_eta;
            r.k[5] = -q.inv_2gamma * q.inv_eta;
            break;
        case ToolkitOp::scaled_point: {  // λ = (det s·det z)^¼·(γ, ((γ + z̄₀)·s̄ + (γ + s̄₀)·z̄)/(s̄₀ + z̄₀ + 2γ))
            const double kappa = sqrt(pa.root / t.fa) * sqrt(pz.root / t.fb);
            const double d = kappa / (q.s0 + q.z0 + 2.0 * q.gamma);
            r.k[4] = kappa * q.gamma;
            r.k[5] = (q.gamma + q.z0) * d;
            r.k[6] = (q.gamma + q.s0) * d;
            break;
        }
        case ToolkitOp::scaling_apply:
        case ToolkitOp::scaling_apply_inverse: {
            // W = P(u)/η with u = (J·w̄)^½ = (√((w̄₀ + 1)/2), −w̄_i/√(2(w̄₀ + 1))), W⁻¹ = η·P(J·u);
            // x is taken scaled by its factor and the result unscaled.
            const double u0 = sqrt((q.wbar0 + 1.0) * 0.5);
            const double cu = 0.5 / u0;  // 1/√(2(w̄₀ + 1))
            const double x0 = c[0] * t.fc;
            const double wx = (t.ac * q.inv_rs - t.bc * q.inv_rz) * q.inv_2gamma;  // Σ w̄_i·x̂_i
            const bool forward = op == ToolkitOp::scaling_apply;
            const double ip = forward ? u0 * x0 - cu * wx : u0 * x0 + cu * wx;  // ⟨u, x̂⟩ or ⟨J·u, x̂⟩
            const double scale = forward ? q.inv_eta : q.eta;
            r.k[4] = (2.0 * ip * u0 - x0) * scale / t.fc;
            r.k[5] = scale;
            r.k[6] = (forward ? -2.0 : 2.0) * (ip * cu * q.inv_2gamma) * scale / t.fc;
            break;
        }
        case ToolkitOp::symmetric_scaling:  // H = η⁻²·(2·v·vᵀ − J), v = J·w̄
            r.k[4] = q.wbar0 * q.inv_eta;
            r.k[5] = -q.inv_2gamma * q.inv_eta;
            r.k[6] = q.inv_eta * q.inv_eta;
            break;
        case ToolkitOp::symmetric_scaling_inverse:  // H⁻¹ = η²·(2·w̄·w̄ᵀ − J)
            r.k[4] = q.wbar0 * q.eta;
            r.k[5] = q.eta * q.inv_2gamma;
            r.k[6] = q.eta * q.eta;
            break;
        default: break;
    }
    return r;
}

/// Scalars of operation `op` (not a step length) for one cone, from the heads
/// of its inputs and their sums.
CONES_HOST_DEVICE inline SocScalars soc_scalars(ToolkitOp op, const double* a, const double* b, const double* c,
                                                const SocSums& t) {
    SocScalars r{};
    const SocPoint pa = soc_point(a[0], t.aa, t.fa);
    switch (op) {
        case ToolkitOp::barrier_gradient:
        case ToolkitOp::barrier_hessian:
        case ToolkitOp::dual_barrier_gradient: {
            r.status = soc_input_status(0, t.zero_a, a[0], pa, true);
            const double det = (pa.head - pa.tail) * (pa.head + pa.tail);
            r.k[0] = t.fa;
            r.k[4] = t.fa / det;        // ∇F = −J·ŝ·f/det ŝ
            r.k[5] = t.fa * r.k[4];     // f²/det ŝ, the J term of ∇²F
            return r;
        }
        case ToolkitOp::jordan_product:
            r.status = soc_input_status(0, t.zero_a, a[0], pa, false) |
                       soc_input_status(1, t.zero_b, b[0], pa, false);
            r.k[0] = a[0];
            r.k[1] = b[0];
            r.k[4] = (a[0] * t.fa * (b[0] * t.fb) + t.ab) / t.fa / t.fb;  // uᵀv
            return r;
        case ToolkitOp::jordan_divide: {
            r.status = soc_input_status(0, t.zero_a, a[0], pa, true) |
                       soc_input_status(1, t.zero_b, b[0], pa, false);
            // x₀ = (λ₀·r₀ − λ̄ᵀr̄)/det λ; then x̄ = (r̄ − x₀·λ̄)/λ₀ entry by entry.
            const double det = (pa.head - pa.tail) * (pa.head + pa.tail);
            r.k[0] = a[0];
            r.k[4] = ((pa.head * (b[0] * t.fb) - t.ab) / det / t.fb) * t.fa;
            return r;
        }
        default: break;
    }
    // The operations of a pair (s, z), and x for the scaling application.
    const SocPoint pz = soc_point(b[0], t.bb, t.fb);
    return soc_pair_scalars(op, pa, pz, soc_pair(pa, pz, t.fa, t.fb, t.ab), a, b, c, t);
}

/// s̄_i − z̄_i from the pair slots (the tail of 2γ·w̄).
CONES_HOST_DEVICE inline double soc_pair_difference(const SocScalars& r, const double* a, const double* b,
                                                    std::uint64_t i) {
    return (a[i] * r.k[0]) * r.k[1] - (b[i] * r.k[2]) * r.k[3];
}

/// Entry i of a vector operation's output for one cone.
CONES_HOST_DEVICE inline double soc_entry(ToolkitOp op, const SocScalars& r, const double* a, const double* b,
                                          const double* c, std::uint64_t i) {
    switch (op) {
        case ToolkitOp::barrier_gradient:
        case ToolkitOp::dual_barrier_gradient: {
            const double scaled = (a[i] * r.k[0]) * r.k[4];
            return i == 0 ? -scaled : scaled;
        }
        case ToolkitOp::jordan_product: return i == 0 ? r.k[4] : r.k[0] * b[i] + r.k[1] * a[i];
        case ToolkitOp::jordan_divide: return i == 0 ? r.k[4] : (b[i] - r.k[4] * a[i]) / r.k[0];
        case ToolkitOp::scaling_point: return i == 0 ? r.k[4] : r.k[5] * soc_pair_difference(r, a, b, i);
        case ToolkitOp::scaled_point:
            return i == 0 ? r.k[4] : r.k[5] * ((a[i] * r.k[0]) * r.k[1]) + r.k[6] * ((b[i] * r.k[2]) * r.k[3]);
        case ToolkitOp::scaling_apply:
        case ToolkitOp::scaling_apply_inverse:
            return i == 0 ? r.k[4] : r.k[5] * c[i] + r.k[6] * soc_pair_difference(r, a, b, i);
        default: return 0.0;
    }
}

/// The factor p_i of a matrix operation, whose entry (i, j) is
/// 2·p_i·p_j − J_ij·soc_matrix_j(op, r): ∇²F = P(s⁻¹) = 2·(J·g)(J·g)ᵀ − J·f²/det ŝ
/// with g = s⁻¹ (p = J·g up to sign), and the symmetric blocks 2·v·vᵀ − J scaled.
CONES_HOST_DEVICE inline double soc_matrix_factor(ToolkitOp op, const SocScalars& r, const double* a, const double* b,
                                                  std::uint64_t i) {
    if (op == ToolkitOp::barrier_hessian) {
        const double g = (a[i] * r.k[0]) * r.k[4];
        return i == 0 ? g : -g;
    }
    return i == 0 ? r.k[4] : r.k[5] * soc_pair_difference(r, a, b, i);
}

/// The coefficient of J in a matrix operation's output.
CONES_HOST_DEVICE inline double soc_matrix_j(ToolkitOp op, const SocScalars& r) {
    return op == ToolkitOp::barrier_hessian ? r.k[5] : r.k[6];
}

/// Entry (i, j) of a matrix operation's output (row-major, n × n) for one cone.
CONES_HOST_DEVICE inline double soc_matrix_entry(ToolkitOp op, const SocScalars& r, const double* a, const double* b,
                                                 std::uint64_t i, std::uint64_t j) {
    const double jij = i != j ? 0.0 : (i == 0 ? 1.0 : -1.0);
    return 2.0 * soc_matrix_factor(op, r, a, b, i) * soc_matrix_factor(op, r, a, b, j) - jij * soc_matrix_j(op, r);
}

/// The barrier value −½·log det s of one cone (its status in *status).
CONES_HOST_DEVICE inline double soc_barrier_value(const double* a, const SocSums& t, unsigned* status) {
    const SocPoint p = soc_point(a[0], t.aa, t.fa);
    *status = soc_input_status(0, t.zero_a, a[0], p, true);
    return -0.5 * (log(p.head - p.tail) + log(p.head + p.tail)) + log(t.fa);
}

/// The largest α ≥ 0 with s + α·d in the cone (+∞ when d is in the cone), from
/// the sums of (s, d) taken with the ratio test: the roots of
/// det(s + α·d) = C + 2B·α + A·α², A = det d, B = sᵀJ·d, C = det s, in the
/// form that does not cancel. When d is a negative multiple of s (a double
/// root, where Δ is pure rounding) the step is s₀/(−d₀).
CONES_HOST_DEVICE inline double soc_step_length(const double* s, const double* d, const SocSums& t,
                                                unsigned* status) {
    const SocPoint ps = soc_point(s[0], t.aa, t.fa);
    const SocPoint pd = soc_point(d[0], t.bb, t.fb);
    *status = soc_input_status(0, t.zero_a, s[0], ps, true) | soc_input_status(1, t.zero_b, d[0], pd, false);
    if (pd.head >= pd.tail) {
        return INFINITY;  // d in the cone: no boundary ahead
    }
    if (t.proportional && d[0] < 0.0) {
        return s[0] / -d[0];
    }
    const double a = (pd.head - pd.tail) * (pd.head + pd.tail);
    const double b = ps.head * pd.head - t.ab;
    const double c = (ps.head - ps.tail) * (ps.head + ps.tail);
    const double root = sqrt(fmax(b * b - a * c, 0.0));
    const double scaled = b < 0.0 ? c / (root - b) : (b + root) / -a;
    if (!(scaled > 0.0)) {
        return 0.0;
    }
    return scaled / t.fa * t.fb;  // back from the step of (f_s·s, f_d·d)
}

}  // namespace velmora::bexa::cones::cpp
