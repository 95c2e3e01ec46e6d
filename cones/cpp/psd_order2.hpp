// The closed forms of the order-2 PSD scaling, shared by the host and the
// device kernel: 2 × 2 matrix powers through their eigenvalues, and the 3 × 3
// svec-space operator of W = S^−½·(S^½·Z·S^½)^½·S^−½.
#pragma once

#include <cmath>

#include "host_device.hpp"
#include "svec.hpp"

namespace velmora::bexa::cones::cpp {

/// A symmetric 2 × 2 matrix (a, b; b, c).
struct Sym2 {
    double a, b, c;
};

/// A full 2 × 2 matrix, row-major (m00, m01, m10, m11).
struct Mat2 {
    double m00, m01, m10, m11;
};

CONES_HOST_DEVICE inline Mat2 full2(const Sym2& s) { return {s.a, s.b, s.b, s.c}; }

CONES_HOST_DEVICE inline Mat2 mul2(const Mat2& x, const Mat2& y) {
    return {x.m00 * y.m00 + x.m01 * y.m10, x.m00 * y.m01 + x.m01 * y.m11, x.m10 * y.m00 + x.m11 * y.m10,
            x.m10 * y.m01 + x.m11 * y.m11};
}

/// M^e through the closed-form eigenvalues l1 ≥ l2 of M; check(l1, l2) sees
/// them before their powers are taken.
template <class Check>
CONES_HOST_DEVICE inline Sym2 power2(const Sym2& m, double e, Check check) {
    const double r = sqrt((m.a - m.c) * 0.25 * (m.a - m.c) + m.b * m.b);
    const double mu = (m.a + m.c) * 0.5;
    const double l1 = mu + r;
    const double l2 = mu - r;
    check(l1, l2);
    const double f1 = pow(l1, e);
    const double f2 = pow(l2, e);
    if (r <= 1e-14) {
        return {f1, 0.0, f1};
    }
    const double g = (f1 - f2) / (l1 - l2);
    const double h = (f2 * l1 - f1 * l2) / (l1 - l2);
    return {g * m.a + h, g * m.b, g * m.c + h};
}

/// The 3 × 3 operator H (row-major) of one order-2 pair of svec vectors s, z;
/// `check` sees the eigenvalues of every matrix whose power is taken.
template <class Check>
CONES_HOST_DEVICE inline void psd2_operator(const double* s, const double* z, double* h, Check check) {
    const Sym2 sm{s[0], s[1] / kSqrt2, s[2]};
    const Sym2 zm{z[0], z[1] / kSqrt2, z[2]};
    const Mat2 p = full2(power2(sm, 0.5, check));
    const Mat2 q = full2(power2(sm, -0.5, check));
    const Mat2 u = mul2(mul2(p, full2(zm)), p);
    const Mat2 r = full2(power2(Sym2{u.m00, (u.m01 + u.m10) * 0.5, u.m11}, 0.5, check));
    const Mat2 g = mul2(mul2(q, r), q);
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

}  // namespace velmora::bexa::cones::cpp
