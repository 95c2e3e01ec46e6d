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

// The constant tables of the functions below: static on the host (one copy,
// which vector lanes can gather from), local on the device.
#if defined(__CUDA_ARCH__)
#define CONES_DD_TABLE constexpr
#else
#define CONES_DD_TABLE static constexpr
#endif

CONES_HOST_DEVICE inline Dd dd_two_sum(double a, double b) {
    const double s = a + b;
    const double v = s - a;
    return {s, (a - (s - v)) + (b - v)};
}

/// The exact error a·b − p of p = fl(a·b) by Dekker's product of Veltkamp
/// halves: exact where |a|, |b| lie in [2^-400, 2^400] (no overflow in the
/// split, an error above the underflow threshold).
CONES_HOST_DEVICE inline double dd_dekker_error(double a, double b, double p) {
    constexpr double kSplit = 134217729.0;  // 2^27 + 1
    const double ca = kSplit * a;
    const double a_hi = ca - (ca - a);
    const double a_lo = a - a_hi;
    const double cb = kSplit * b;
    const double b_hi = cb - (cb - b);
    const double b_lo = b - b_hi;
    return ((a_hi * b_hi - p) + a_hi * b_lo + a_lo * b_hi) + a_lo * b_lo;
}

/// How the double-double functions below take a product's error and a first
/// logarithm. DdLibrary: one fused multiply-add on the device; on the host,
/// whose baseline instruction set has none (fma is a library call there),
/// Dekker's product wherever that is exact too, so both give the same bits;
/// the library's log. (The host's vector lanes bring their own, exp_lanes.hpp.)
struct DdLibrary {
    CONES_HOST_DEVICE static double product_error(double a, double b, double p) {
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
        return dd_dekker_error(a, b, p);
#endif
    }
    CONES_HOST_DEVICE static double log(double x) { return ::log(x); }
};

template <class P>
CONES_HOST_DEVICE inline Dd dd_two_prod_by(double a, double b) {
    const double p = a * b;
    return {p, P::product_error(a, b, p)};
}

CONES_HOST_DEVICE inline Dd dd_two_prod(double a, double b) { return dd_two_prod_by<DdLibrary>(a, b); }

CONES_HOST_DEVICE inline Dd dd_add(Dd a, Dd b) {
    const Dd s = dd_two_sum(a.hi, b.hi);
    return dd_two_sum(s.hi, s.lo + a.lo + b.lo);
}

template <class P>
CONES_HOST_DEVICE inline Dd dd_mul_by(Dd a, Dd b) {
    const Dd p = dd_two_prod_by<P>(a.hi, b.hi);
    return dd_two_sum(p.hi, p.lo + a.hi * b.lo + a.lo * b.hi);
}

CONES_HOST_DEVICE inline Dd dd_mul(Dd a, Dd b) { return dd_mul_by<DdLibrary>(a, b); }

/// a/b for doubles, as a double-double.
template <class P>
CONES_HOST_DEVICE inline Dd dd_quotient_by(double a, double b) {
    const double q = a / b;
    // a − q·b is a double (the remainder of a correctly rounded quotient).
    const double p = q * b;
    return {q, ((a - p) - P::product_error(q, b, p)) / b};
}

CONES_HOST_DEVICE inline Dd dd_quotient(double a, double b) { return dd_quotient_by<DdLibrary>(a, b); }

/// ⟨a, b⟩ of two triples, compensated (as if in twice the precision, then rounded).
CONES_HOST_DEVICE inline double dd_dot3(const double* a, const double* b) {
    Dd sum = dd_two_prod(a[0], b[0]);
    for (int i = 1; i < 3; ++i) {
        sum = dd_add(sum, dd_two_prod(a[i], b[i]));
    }
    return sum.hi + sum.lo;
}

/// Horner's rule from coefficient N down to 0, unrolled (so that vector lanes
/// see straight-line code): ((e·r + c_N)·r + …)·r + c_0.
template <class P, int N>
CONES_HOST_DEVICE inline Dd dd_horner(Dd e, Dd r, const double (*coefficients)[2]) {
    if constexpr (N < 0) {
        return e;
    } else {
        const Dd next = dd_add(dd_mul_by<P>(e, r), Dd{coefficients[N][0], coefficients[N][1]});
        return dd_horner<P, N - 1>(next, r, coefficients);
    }
}

/// An integer-valued v with |v| < 2^51 as a two's-complement integer: the low
/// bits of v + 1.5·2^52.
CONES_HOST_DEVICE inline unsigned long long dd_integer_bits(double v) {
    const double shifted = v + 6755399441055744.0;
    unsigned long long bits;
    memcpy(&bits, &shifted, sizeof bits);
    return bits - 0x4338000000000000ull;
}

/// 2^e for |e| ≤ 1022 (e as a two's-complement integer), from its bits.
CONES_HOST_DEVICE inline double dd_power_of_two_bits(unsigned long long e) {
    const unsigned long long bits = (e + 1023) << 52;
    double v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

/// exp(a) for |a| ≤ 700 to about 1e-30 relative: a = (64m + j)·(log 2)/64 + r
/// with |r| ≤ (log 2)/128, exp(a) = 2^m · 2^(j/64) · exp(r), exp(r) − 1 by its
/// Taylor series to r¹¹ (the next term is below 2e-36) by Horner's rule.
/// The table holds 2^(j/64) and the coefficients 1/n! as double-doubles
/// (rounded from 60 digits).
template <class P>
CONES_HOST_DEVICE inline Dd dd_exp_by(double a) {
    CONES_DD_TABLE double kTwoToJ64[64][2] = {
        {1.0, 0.0},
        {1.0108892860517005, -1.5234778603368577e-17},
        {1.0218971486541166, 5.109225028973444e-17},
        {1.0330248790212284, 7.600838874027088e-18},
        {1.0442737824274138, 8.551889705537965e-17},
        {1.0556451783605572, 1.759325738772092e-18},
        {1.0671404006768237, -7.899853966841582e-17},
        {1.0787607977571199, -6.656660436056593e-17},
        {1.0905077326652577, -3.046782079812471e-17},
        {1.102382583307841, 5.2660368715706944e-17},
        {1.1143867425958924, 1.0410278456845571e-16},
        {1.1265216186082418, 5.165856758795457e-17},
        {1.1387886347566916, 8.912812676025408e-17},
        {1.1511892299529827, 3.250710218863827e-17},
        {1.1637248587775775, 3.8292048369240935e-17},
        {1.1763969916502812, 5.554203254218079e-17},
        {1.189207115002721, 3.982015231465646e-17},
        {1.202156731452703, 6.644981499252301e-17},
        {1.215247359980469, -7.712630692681488e-17},
        {1.22848053610687, -1.89878163130253e-17},
        {1.241857812073484, 4.658027591836937e-17},
        {1.255380757024691, -6.7113898212968784e-18},
        {1.2690509571917332, 2.667932131342186e-18},
        {1.2828700160787783, 1.713594918243561e-17},
        {1.2968395546510096, 2.5382502794888315e-17},
        {1.3109612115247644, -7.181536135519454e-17},
        {1.3252366431597413, -2.8587312100388614e-17},
        {1.339667524053303, 8.927282594831732e-17},
        {1.3542555469368927, 7.70094837980299e-17},
        {1.3690024229745905, 9.593797919118849e-17},
        {1.383909881963832, -6.770511658794786e-17},
        {1.3989796725383112, -9.614213209051323e-17},
        {1.4142135623730951, -9.667293313452913e-17},
        {1.42961333839197, -1.2031642489053655e-17},
        {1.4451808069770467, -3.0237581349939873e-17},
        {1.460917794180647, -5.600377186075216e-17},
        {1.4768261459394993, -3.483994556892796e-17},
        {1.4929077282912648, 1.4192920154284036e-17},
        {1.5091644275934228, -1.016455327754295e-16},
        {1.5255981507445384, -1.1024941712342561e-16},
        {1.5422108254079407, 7.949834809697621e-17},
        {1.559004400237837, 3.7812070533575275e-17},
        {1.5759808451078865, -1.0136916471278304e-17},
        {1.593142151342267, -1.0094406542311964e-16},
        {1.6104903319492543, 2.4707192569797888e-17},
        {1.6280274218573478, -6.712955084707084e-17},
        {1.645755478153965, -1.0125679913674773e-16},
        {1.6636765803267364, 5.8909926967131e-17},
        {1.681792830507429, 8.199010020581497e-17},
        {1.7001063537185235, -8.0237193703977e-18},
        {1.718619298122478, -1.851380418263111e-17},
        {1.7373338352737062, 3.164389299292957e-17},
        {1.7562521603732995, 2.960140695448873e-17},
        {1.7753764925265212, 6.429731796556572e-17},
        {1.7947090750031072, 1.8227458427912087e-17},
        {1.8142521755003989, -9.969531538920349e-17},
        {1.8340080864093424, 3.283107224245627e-17},
        {1.8539791250833855, 9.761887490727594e-17},
        {1.8741676341103, -6.122763413004143e-17},
        {1.8945759815869656, 3.4034035352165297e-17},
        {1.9152065613971474, -1.0619946056195963e-16},
        {1.9360617934922943, 1.0332385960676326e-16},
        {1.9571441241754002, 8.960767791036668e-17},
        {1.978456026387951, 4.0388753109278167e-17},
    };
    CONES_DD_TABLE double kInverseFactorial[10][2] = {
        {0.5, 0.0},
        {0.16666666666666666, 9.25185853854297e-18},
        {0.041666666666666664, 2.3129646346357427e-18},
        {0.008333333333333333, 1.1564823173178714e-19},
        {0.001388888888888889, -5.300543954373577e-20},
        {0.0001984126984126984, 1.7209558293420705e-22},
        {2.48015873015873e-05, 2.1511947866775882e-23},
        {2.7557319223985893e-06, -1.858393274046472e-22},
        {2.755731922398589e-07, 2.3767714622250297e-23},
        {2.505210838544172e-08, -1.448814070935912e-24},
    };
    // (log 2)/64 in two parts; k·kStepHi is exact for |k| < 2^21.
    constexpr double kStepHi = 6.93147180559945286227e-01 / 64.0;
    constexpr double kStepLo = 2.31904681384629955842e-17 / 64.0;
    constexpr double kRound = 6755399441055744.0;  // 1.5·2^52: adding and subtracting it rounds to an integer
    const double k = (a / kStepHi + kRound) - kRound;
    const Dd kl = dd_two_prod_by<P>(k, kStepHi);
    const Dd r = dd_add(dd_two_sum(a, -kl.hi), Dd{-kl.lo, -k * kStepLo});
    const Dd series = dd_horner<P, 8>(Dd{kInverseFactorial[9][0], kInverseFactorial[9][1]}, r, kInverseFactorial);
    const Dd e = dd_mul_by<P>(dd_add(dd_mul_by<P>(series, r), Dd{1.0, 0.0}), r);  // exp(r) − 1
    // k = 64·n + j with j in [0, 63]: n = round((k − 31.5)/64) (no ties), all in doubles; the
    // integers come out of the bits of v + 1.5·2^52, whose low bits hold v (no conversion
    // instructions, which vector lanes of doubles may lack).
    const double n = ((k - 31.5) / 64.0 + kRound) - kRound;
    const double half = (0.5 * n + kRound) - kRound;
    const double j = k - 64.0 * n;
    const Dd t = {kTwoToJ64[dd_integer_bits(j)][0], kTwoToJ64[dd_integer_bits(j)][1]};
    const Dd scaled = dd_add(t, dd_mul_by<P>(t, e));
    // × 2^n in two exact halves (each a normal power of two), rounding once as ldexp does.
    const double first = dd_power_of_two_bits(dd_integer_bits(half));
    const double second = dd_power_of_two_bits(dd_integer_bits(n - half));
    return {scaled.hi * first * second, scaled.lo * first * second};
}

CONES_HOST_DEVICE inline Dd dd_exp(double a) { return dd_exp_by<DdLibrary>(a); }

/// log(q) of a positive normal double-double q to about 1e-30 relative: one
/// Newton step from a first logarithm l (the library's), log q = l + (q − eˡ)/eˡ.
template <class P>
CONES_HOST_DEVICE inline Dd dd_log_by(Dd q) {
    const double l = P::log(q.hi);
    const Dd e = dd_exp_by<P>(l);
    const Dd d = dd_add(q, Dd{-e.hi, -e.lo});
    return dd_two_sum(l, (d.hi + d.lo) / e.hi);
}

CONES_HOST_DEVICE inline Dd dd_log(Dd q) { return dd_log_by<DdLibrary>(q); }

}  // namespace velmora::bexa::cones::cpp
