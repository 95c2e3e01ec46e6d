// Double-double arithmetic (an unevaluated sum hi + lo) for the few places
// where the exponential cone's functions cancel: ψ = y·log(z/y) − x near the
// boundary, ζ − 1 near the dual boundary, and ⟨s, z⟩ near complementarity.
// Host and device alike; every step is an error-free transformation or a
// correctly rounded operation, so the results do not depend on the compiler.
#pragma once

#include <cmath>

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

CONES_HOST_DEVICE inline Dd dd_two_prod(double a, double b) {
    const double p = a * b;
    return {p, fma(a, b, -p)};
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
    return {q, fma(-q, b, a) / b};
}

/// ⟨a, b⟩ of two triples, compensated (as if in twice the precision, then rounded).
CONES_HOST_DEVICE inline double dd_dot3(const double* a, const double* b) {
    Dd sum = dd_two_prod(a[0], b[0]);
    for (int i = 1; i < 3; ++i) {
        sum = dd_add(sum, dd_two_prod(a[i], b[i]));
    }
    return sum.hi + sum.lo;
}

/// exp(a) for |a| ≤ 700 to about 1e-30 relative: a = k·ln 2 + r, exp(r/512) − 1
/// by its Taylor series, squared up nine times as e ← e·(2 + e).
CONES_HOST_DEVICE inline Dd dd_exp(double a) {
    constexpr double ln2_hi = 6.93147180559945286227e-01;
    constexpr double ln2_lo = 2.31904681384629955842e-17;
    const double k = nearbyint(a / ln2_hi);
    const Dd kl = dd_two_prod(k, ln2_hi);
    Dd r = dd_add(dd_two_sum(a, -kl.hi), Dd{-kl.lo, -k * ln2_lo});
    r.hi = ldexp(r.hi, -9), r.lo = ldexp(r.lo, -9);
    // e = r + r²/2! + … + r⁹/9!, |r| < 7e-4: the next term is below 1e-35.
    Dd term = r;
    Dd e = r;
    for (int n = 2; n <= 9; ++n) {
        term = dd_mul(term, r);
        term = {term.hi / n, (fma(-(term.hi / n), static_cast<double>(n), term.hi) + term.lo) / n};
        e = dd_add(e, term);
    }
    for (int i = 0; i < 9; ++i) {
        e = dd_mul(e, dd_add(e, Dd{2.0, 0.0}));
    }
    const Dd one_plus = dd_add(e, Dd{1.0, 0.0});
    const int exponent = static_cast<int>(k);
    return {ldexp(one_plus.hi, exponent), ldexp(one_plus.lo, exponent)};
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
