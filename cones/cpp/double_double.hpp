// Double-double arithmetic (an unevaluated sum hi + lo) for the few places
// where the exponential cone's functions cancel: ψ = y·log(z/y) − x near the
// boundary, ζ − 1 near the dual boundary, and ⟨s, z⟩ near complementarity.
// Host and device alike; every step is an error-free transformation or a
// correctly rounded operation, so the results do not depend on the compiler.
#pragma once

#include <cmath>
#include <cstring>

#include "host_device.hpp"

namespace velmora::bexa::cones::cpp {

struct Dd {
    double hi, lo;
};

CONES_HOST_DEVICE inline Dd dd_two_sum(double a, double b) {
    const double s = a + b;
    const double v = s - a;
    return {s, (a - (s - v)) + (b - v)};
}

/// The exact error a·b − p of p = fl(a·b): one fused multiply-add on the
/// device; on the host, whose baseline instruction set has none (fma is a
/// library call there), Dekker's product of Veltkamp halves wherever that is
/// exact too (|a|, |b| in [2^-400, 2^400]: no overflow in the split, an error
/// above the underflow threshold), so both give the same bits.
CONES_HOST_DEVICE inline double dd_product_error(double a, double b, double p) {
#if defined(__CUDA_ARCH__)
    return fma(a, b, -p);
#else
    constexpr double kLow = 0x1p-400;
    constexpr double kHigh = 0x1p400;
    const double fa = fabs(a);
    const double fb = fabs(b);
    if (!(fa >= kLow && fa <= kHigh && fb >= kLow && fb <= kHigh)) {
        return fma(a, b, -p);
    }
    constexpr double kSplit = 134217729.0;  // 2^27 + 1
    const double ca = kSplit * a;
    const double a_hi = ca - (ca - a);
    const double a_lo = a - a_hi;
    const double cb = kSplit * b;
    const double b_hi = cb - (cb - b);
    const double b_lo = b - b_hi;
    return ((a_hi * b_hi - p) + a_hi * b_lo + a_lo * b_hi) + a_lo * b_lo;
#endif
}

CONES_HOST_DEVICE inline Dd dd_two_prod(double a, double b) {
    const double p = a * b;
    return {p, dd_product_error(a, b, p)};
}

CONES_HOST_DEVICE inline Dd dd_add(Dd a, Dd b) {
    const Dd s = dd_two_sum(a.hi, b.hi);
    return dd_two_sum(s.hi, s.lo + a.lo + b.lo);
}

CONES_HOST_DEVICE inline Dd dd_mul(Dd a, Dd b) {
    const Dd p = dd_two_prod(a.hi, b.hi);
    return dd_two_sum(p.hi, p.lo + a.hi * b.lo + a.lo * b.hi);
}

/// a/b for doubles, as a double-double.
CONES_HOST_DEVICE inline Dd dd_quotient(double a, double b) {
    const double q = a / b;
    // a − q·b is a double (the remainder of a correctly rounded quotient).
    const double p = q * b;
    return {q, ((a - p) - dd_product_error(q, b, p)) / b};
}

/// ⟨a, b⟩ of two triples, compensated (as if in twice the precision, then rounded).
CONES_HOST_DEVICE inline double dd_dot3(const double* a, const double* b) {
    Dd sum = dd_two_prod(a[0], b[0]);
    for (int i = 1; i < 3; ++i) {
        sum = dd_add(sum, dd_two_prod(a[i], b[i]));
    }
    return sum.hi + sum.lo;
}

/// 2^e for |e| ≤ 1022, from its bits.
CONES_HOST_DEVICE inline double dd_power_of_two(int e) {
    const unsigned long long bits = static_cast<unsigned long long>(e + 1023) << 52;
    double v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

/// exp(a) for |a| ≤ 700 to about 1e-30 relative: a = k·ln 2 + r, exp(r/512) − 1
/// by its Taylor series, squared up nine times as e ← e·(2 + e).
CONES_HOST_DEVICE inline Dd dd_exp(double a) {
    constexpr double ln2_hi = 6.93147180559945286227e-01;
    constexpr double ln2_lo = 2.31904681384629955842e-17;
    constexpr double kRound = 6755399441055744.0;  // 1.5·2^52: adding and subtracting it rounds to an integer
    const double k = (a / ln2_hi + kRound) - kRound;
    const Dd kl = dd_two_prod(k, ln2_hi);
    Dd r = dd_add(dd_two_sum(a, -kl.hi), Dd{-kl.lo, -k * ln2_lo});
    r.hi *= 0x1p-9, r.lo *= 0x1p-9;
    // e = r·(1 + r·(1/2! + r·(1/3! + … + r/9!))) by Horner's rule, |r| < 7e-4: the
    // next term is below 1e-35. The coefficients are 1/n! as double-doubles.
    constexpr double kInverseFactorial[8][2] = {
        {0.5, 0.0},
        {0.16666666666666666, 9.25185853854297e-18},
        {0.041666666666666664, 2.3129646346357427e-18},
        {0.008333333333333333, 1.1564823173178714e-19},
        {0.001388888888888889, -5.300543954373577e-20},
        {0.0001984126984126984, 1.7209558293420705e-22},
        {2.48015873015873e-05, 2.1511947866775882e-23},
        {2.7557319223985893e-06, -1.858393274046472e-22},
    };
    Dd e = {kInverseFactorial[7][0], kInverseFactorial[7][1]};
    for (int n = 6; n >= 0; --n) {
        e = dd_add(dd_mul(e, r), Dd{kInverseFactorial[n][0], kInverseFactorial[n][1]});
    }
    e = dd_mul(dd_add(dd_mul(e, r), Dd{1.0, 0.0}), r);
    for (int i = 0; i < 9; ++i) {
        e = dd_mul(e, dd_add(e, Dd{2.0, 0.0}));
    }
    const Dd one_plus = dd_add(e, Dd{1.0, 0.0});
    // × 2^k in two exact halves (each a normal power of two), rounding once as ldexp does.
    const int half = static_cast<int>(k) / 2;
    const double first = dd_power_of_two(half);
    const double second = dd_power_of_two(static_cast<int>(k) - half);
    return {one_plus.hi * first * second, one_plus.lo * first * second};
}

/// log(q) of a positive normal double-double q to about 1e-30 relative: one
/// Newton step from the library's log, log q = l + (q − eˡ)/eˡ.
CONES_HOST_DEVICE inline Dd dd_log(Dd q) {
    const double l = log(q.hi);
    const Dd e = dd_exp(l);
    const Dd d = dd_add(q, Dd{-e.hi, -e.lo});
    return dd_two_sum(l, (d.hi + d.lo) / e.hi);
}

}  // namespace velmora::bexa::cones::cpp
