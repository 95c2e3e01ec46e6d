// The exponential cone's host loops in lanes (host_kernels.cpp compiles them
// once per instruction set): a logarithm built from + − × ÷ and bit
// operations, so that it rounds alike at every vector width, the test that
// a triple is surely inside the cone without a logarithm, and the barrier
// gradient through that logarithm. Triples these cannot settle go back to the
// exact scalar code of exp_toolkit.hpp.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "double_double.hpp"

namespace velmora::bexa::cones::cpp {

/// log(q) for a positive, finite, normal q, within one unit in the last place:
/// q = 2^k·m with m in [√2/2, √2), f = m − 1, s = f/(2 + f) and
/// log(1 + f) = 2·atanh(s) by its odd series in s, summed as the classic
/// reduction does (the series' tail R in s², k·log 2 in two parts).
__attribute__((always_inline)) inline double exp_lane_log(double q) {
    constexpr double kLn2Hi = 6.93147180369123816490e-01;  // log 2 to 32 bits: k·kLn2Hi is exact
    constexpr double kLn2Lo = 1.90821492927058770002e-10;
    constexpr double kLg1 = 6.666666666666735130e-01, kLg2 = 3.999999999940941908e-01;
    constexpr double kLg3 = 2.857142874366239149e-01, kLg4 = 2.222219843214978396e-01;
    constexpr double kLg5 = 1.818357216161805012e-01, kLg6 = 1.531383769920937332e-01;
    constexpr double kLg7 = 1.479819860511658591e-01;
    std::uint64_t bits;
    std::memcpy(&bits, &q, sizeof bits);
    // The biased exponent of q/m: one more than q's where its fraction is at least √2.
    const std::uint64_t e = (bits + (0x3ff0000000000000ull - 0x3fe6a09e667f3bcdull)) >> 52;
    const std::uint64_t m_bits = bits - (e << 52) + (0x3ffull << 52);
    const std::uint64_t k_bits = 0x4330000000000000ull | e;  // 2^52 + e
    double m, k;
    std::memcpy(&m, &m_bits, sizeof m);
    std::memcpy(&k, &k_bits, sizeof k);
    k -= 4503599627371519.0;  // − (2^52 + 1023): the unbiased exponent, exactly
    const double f = m - 1.0;
    const double s = f / (2.0 + f);
    const double z = s * s;
    const double w = z * z;
    const double r = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7))) + w * (kLg2 + w * (kLg4 + w * kLg6));
    const double half_f2 = 0.5 * f * f;
    return k * kLn2Hi - ((half_f2 - (s * (half_f2 + r) + k * kLn2Lo)) - f);
}

/// Whether the triple t is surely strictly inside K (Dual = false) or K*
/// (Dual = true) as exp_inside / exp_dual_inside decide it, without a
/// logarithm. With a lower bound B of log a (2(a − 1)/(a + 1) for a ≥ 1,
/// (a − 1/a)/2 below 1; both meet log a to second order at 1), p·B(c/p) is
/// 2p(c − p)/(c + p) for c ≥ p and (c − p)(c + p)/(2c) below, one quotient:
/// ψ = y·log(z/y) − x ≥ y·B(z/y) − x, and ψ* = v + p·(1 + log(w/p)) ≥
/// v + p + p·B(w/p), p = −u. The bound must clear what rounds in it and in ψ
/// (ψ*): 1e-14 of its terms, 1e-12·p above the error of log z − log y where
/// z/y is not a normal double, and 1e-300 above underflow in the bound. False
/// decides nothing (and overflow in the bound gives false).
template <bool Dual>
__attribute__((always_inline)) inline bool exp_lane_surely_inside(const double* t) {
    const double a = t[0];
    const double b = t[1];
    const double c = t[2];
    const bool finite = a * 0.0 + b * 0.0 + c * 0.0 == 0.0;
    const double p = Dual ? -a : b;     // y, or p = −u
    const double lead = Dual ? b + p : -a;  // −x, or v + p
    const bool above = c >= p;
    const double numerator = above ? 2.0 * p * (c - p) : 0.5 * (c - p) * (c + p);
    const double term = numerator / (above ? c + p : c);  // p·B(c/p)
    const double margin = 1e-14 * (std::fabs(lead) + p + std::fabs(term)) + 1e-12 * p + 1e-300;
    return finite & (p > 0.0) & (c > 0.0) & (lead + term > margin);
}

/// The barrier gradient of triple s as exp_barrier_gradient writes it, with
/// r = log(z/y) from exp_lane_log; returns false, leaving g to the exact code,
/// where that code takes another path (z/y not a positive normal double, or
/// ψ below |x|/16, where it is formed in double-double).
__attribute__((always_inline)) inline bool exp_lane_gradient(const double* s, double* g) {
    constexpr double kSmallestNormal = 2.2250738585072014e-308;
    constexpr double kLargest = 1.7976931348623157e308;
    const double x = s[0];
    const double y = s[1];
    const double z = s[2];
    const double q = z / y;
    const bool normal = (q > kSmallestNormal) & (q < kLargest);
    const double r = exp_lane_log(q);  // meaningless where q is not normal, and left to the exact code there
    const double psi = y * r - x;
    g[0] = 1.0 / psi;
    g[1] = -(r - 1.0) / psi - 1.0 / y;
    g[2] = -(y + psi) / (z * psi);
    return normal & !(std::fabs(psi) < 0.0625 * std::fabs(x));
}

/// log(1 + d) for d > −1 from exp_lane_log: log(u), u = fl(1 + d), corrected
/// by the rounding of u, (d − (u − 1))/u.
__attribute__((always_inline)) inline double exp_lane_log1p(double d) {
    const double u = 1.0 + d;
    return exp_lane_log(u) + (d - (u - 1.0)) / u;
}

/// s̃ = −∇F*(z) of the dual triple z as exp_conjugate_point forms it, to
/// rounding: its logarithms from exp_lane_log, both branches of each choice
/// formed (lanes need no branch), and fewer divisions, which bound the lanes'
/// speed: the series start and the Fritsch–Shafer–Crowley corrections by one
/// quotient each (their rounding is far below what the next step removes),
/// and 1/(p·δ) once. Returns false, leaving s to the exact code, where that
/// code forms t in double-double (t below 1/16 of its terms) or w/p is not a
/// positive normal double.
/// The conjugate point from p = −u, L = log(w/p) and t = ζ − 1 (exp_conjugate's
/// rest, in lanes): δ by exp_wright_delta's steps, then s̃.
__attribute__((always_inline)) inline void exp_lane_conjugate_from(const double* z, double p, double l, double t,
                                                                  double* s) {
    // exp_wright_delta
    const double series = t * (0.5 + t * (1.0 / 16.0 - t * (1.0 / 192.0)));
    const double large = t - exp_lane_log(1.0 + t);
    double d = t < 1.0 ? series : large;
    for (int step = 0; step < 2; ++step) {
        const double w = 1.0 + d;
        const double r = t - d - exp_lane_log1p(d);
        const double a = 1.0 + w;
        const double c = a * (a + r * (2.0 / 3.0));
        d += w * r * (c - 0.5 * r) / (a * (c - r));
    }
    // exp_log1p_minus
    double term = 0.0;
    for (int k = 9; k >= 2; --k) {
        term = (k % 2 == 0 ? -1.0 : 1.0) / k + d * term;
    }
    const double minus = std::fabs(d) < 0.01 ? d * d * term : exp_lane_log1p(d) - d;
    const double inverse_pd = 1.0 / (p * d);
    s[0] = (minus - l) * inverse_pd;
    s[1] = inverse_pd;
    s[2] = (1.0 + d) / (z[2] * d);
}

__attribute__((always_inline)) inline bool exp_lane_conjugate(const double* z, double* s) {
    constexpr double kSmallestNormal = 2.2250738585072014e-308;
    constexpr double kLargest = 1.7976931348623157e308;
    const double p = -z[0];
    const double ratio = z[2] / p;
    const bool normal = (ratio > kSmallestNormal) & (ratio < kLargest);
    const double l = exp_lane_log(ratio);
    const double vp = z[1] / p;
    const double t = 1.0 + vp + l;
    const bool plain = !(std::fabs(t) < 0.0625 * (1.0 + std::fabs(vp) + std::fabs(l)));
    exp_lane_conjugate_from(z, p, l, t, s);
    return normal & plain;
}

/// Double-double in the lanes (double_double.hpp's functions by this policy):
/// Dekker's product throughout, without the library fma the scalar code falls
/// back to (the caller keeps the operands in its exact range), and the first
/// logarithm from exp_lane_log.
struct DdLanes {
    static double product_error(double a, double b, double p) { return dd_dekker_error(a, b, p); }
    static double log(double x) { return exp_lane_log(x); }
};

/// The barrier gradient of triple s with ψ formed in double-double as
/// exp_psi does near the boundary, for the triples exp_lane_gradient leaves;
/// returns false, leaving g to the exact code, where y, z or z/y lies outside
/// [2^-300, 2^300] (Dekker's product would not be exact throughout).
__attribute__((always_inline)) inline bool exp_lane_gradient_near_boundary(const double* s, double* g) {
    constexpr double kLow = 0x1p-300;
    constexpr double kHigh = 0x1p300;
    const double x = s[0];
    const double y = s[1];
    const double z = s[2];
    const double q = z / y;
    const bool in_range = (y >= kLow) & (y <= kHigh) & (z >= kLow) & (z <= kHigh) & (q >= kLow) & (q <= kHigh);
    const Dd exact_r = dd_log_by<DdLanes>(dd_quotient_by<DdLanes>(z, y));
    const Dd sum = dd_add(dd_mul_by<DdLanes>(Dd{y, 0.0}, exact_r), Dd{-x, 0.0});
    const double psi = sum.hi + sum.lo;
    const double r = exact_r.hi;
    g[0] = 1.0 / psi;
    g[1] = -(r - 1.0) / psi - 1.0 / y;
    g[2] = -(y + psi) / (z * psi);
    return in_range;
}

/// The conjugate point of dual triple z with t formed in double-double as
/// exp_conjugate does near the dual boundary, for the triples
/// exp_lane_conjugate leaves; false, leaving s to the exact code, where p, w,
/// |v| or w/p lies outside [2^-300, 2^300] (v may be 0).
__attribute__((always_inline)) inline bool exp_lane_conjugate_near_boundary(const double* z, double* s) {
    constexpr double kLow = 0x1p-300;
    constexpr double kHigh = 0x1p300;
    const double p = -z[0];
    const double ratio = z[2] / p;
    const double v = std::fabs(z[1]);
    const bool in_range = (p >= kLow) & (p <= kHigh) & (z[2] >= kLow) & (z[2] <= kHigh) & (ratio >= kLow) &
                          (ratio <= kHigh) & (v <= kHigh) & ((v >= kLow) | (v == 0.0));
    const Dd exact_l = dd_log_by<DdLanes>(dd_quotient_by<DdLanes>(z[2], p));
    const Dd sum = dd_add(dd_add(Dd{1.0, 0.0}, dd_quotient_by<DdLanes>(z[1], p)), exact_l);
    exp_lane_conjugate_from(z, p, exact_l.hi, sum.hi + sum.lo, s);
    return in_range;
}

}  // namespace velmora::bexa::cones::cpp
