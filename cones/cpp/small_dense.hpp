// Small dense routines of the PSD code, shared by the host and the per-thread
// device kernels: the pieces of the Jacobi eigen-decomposition, matrix
// functions from a decomposition, and products. Matrices are n × n row-major.
#pragma once

#include <cmath>
#include <cstdint>

#include "host_device.hpp"

namespace velmora::bexa::cones::cpp {

/// Rotations stop once the largest off-diagonal magnitude is below this.
inline constexpr double kJacobiThreshold = 1e-12;

CONES_HOST_DEVICE inline void set_identity(double* v, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n * n; ++i) {
        v[i] = 0.0;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        v[i * n + i] = 1.0;
    }
}

/// v ← vᵀ.
CONES_HOST_DEVICE inline void transpose_in_place(double* v, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = i + 1; j < n; ++j) {
            const double x = v[i * n + j];
            v[i * n + j] = v[j * n + i];
            v[j * n + i] = x;
        }
    }
}

/// c = cos(θ/2) and s = sin(θ/2) of the rotation of pivot (p, q), with
/// θ = atan2(2·a(p, q), a(q, q) − a(p, p)).
CONES_HOST_DEVICE inline void jacobi_angles(const double* a, std::uint64_t n, std::uint64_t p, std::uint64_t q,
                                            double* c, double* s) {
    const double theta = atan2(2.0 * a[p * n + q], a[q * n + q] - a[p * n + p]);
    *c = cos(theta / 2.0);
    *s = sin(theta / 2.0);
}

/// (x_k, y_k) ← (x_k·c − y_k·s, y_k·c + x_k·s) for `count` entries `stride` apart.
CONES_HOST_DEVICE inline void rotate_pair(double* __restrict__ x, double* __restrict__ y, std::uint64_t stride,
                                          std::uint64_t count, double c, double s) {
    for (std::uint64_t k = 0; k < count * stride; k += stride) {
        const double xk = x[k];
        const double yk = y[k];
        x[k] = xk * c - yk * s;
        y[k] = yk * c + xk * s;
    }
}

/// The largest |a(i, j)| of the strict upper triangle, the first in row-major
/// order among equal ones (strictly larger replaces, starting from magnitude 0
/// at (p, q) as given), and its position.
CONES_HOST_DEVICE inline double full_scan_pivot(const double* a, std::uint64_t n, std::uint64_t* p,
                                                std::uint64_t* q) {
    double m = 0.0;
    for (std::uint64_t i = 0; i + 1 < n; ++i) {
        for (std::uint64_t j = i + 1; j < n; ++j) {
            const double x = fabs(a[i * n + j]);
            if (x > m) {
                m = x;
                *p = i;
                *q = j;
            }
        }
    }
    return m;
}

/// The rotation loop of classical Jacobi: search(&p, &q) returns the largest
/// off-diagonal magnitude and sets its position, starting from (0, 1); below
/// kJacobiThreshold, or after 32·n² rotations, the loop stops. Each rotation
/// takes rows p, q of a, then columns p, q of a and of V, which starts as the
/// identity and is held in v by columns, or by rows (row k of v is column k of
/// V) when `v_rows` is set. observe(p, q) sees every pivot; rotate_rows(x, y,
/// n, c, s) rotates two contiguous rows as rotate_pair does. On return a holds
/// the eigenvalues on its diagonal.
template <class Search, class Observe, class RotateRows>
CONES_HOST_DEVICE inline void jacobi_rotations(double* a, double* v, std::uint64_t n, bool v_rows, Search search,
                                               Observe observe, RotateRows rotate_rows) {
    set_identity(v, n);
    if (n < 2) {
        return;
    }
    const std::uint64_t limit = 32 * n * n;
    for (std::uint64_t rotation = 0; rotation < limit; ++rotation) {
        std::uint64_t p = 0;
        std::uint64_t q = 1;
        if (search(&p, &q) < kJacobiThreshold) {
            return;
        }
        observe(p, q);
        double c = 0.0;
        double s = 0.0;
        jacobi_angles(a, n, p, q, &c, &s);
        rotate_rows(a + p * n, a + q * n, n, c, s);  // rows p and q
        rotate_pair(a + p, a + q, n, n, c, s);       // columns p and q
        if (v_rows) {
            rotate_rows(v + p * n, v + q * n, n, c, s);
        } else {
            rotate_pair(v + p, v + q, n, n, c, s);
        }
    }
}

/// Classical Jacobi with a full scan for every pivot, V by columns: the
/// straightforward form, which the device runs and the host's faster searches
/// and kernels are held equal to.
template <class Observe>
CONES_HOST_DEVICE inline void jacobi_full_scan(double* a, double* v, std::uint64_t n, Observe observe) {
    jacobi_rotations(
        a, v, n, false, [a, n](std::uint64_t* p, std::uint64_t* q) { return full_scan_pivot(a, n, p, q); }, observe,
        [](double* x, double* y, std::uint64_t count, double c, double s) { rotate_pair(x, y, 1, count, c, s); });
}

/// out = Σ_k pow(λ_k, e)·v_k·v_kᵀ from zero, k in index order, each term added
/// entry by entry as (pow(λ_k, e)·V(i, k))·V(j, k). λ_k is the diagonal of the
/// decomposed `lambda`; check(λ_k) sees each before its power is taken.
template <class Check>
CONES_HOST_DEVICE inline void power_from_eigen(const double* lambda, const double* v, std::uint64_t n, double e,
                                               double* out, Check check) {
    for (std::uint64_t i = 0; i < n * n; ++i) {
        out[i] = 0.0;
    }
    for (std::uint64_t k = 0; k < n; ++k) {
        const double l = lambda[k * n + k];
        check(l);
        const double f = pow(l, e);
        for (std::uint64_t i = 0; i < n; ++i) {
            const double fi = f * v[i * n + k];
            for (std::uint64_t j = 0; j < n; ++j) {
                out[i * n + j] += fi * v[j * n + k];
            }
        }
    }
}

/// out = x·y, each entry summed in increasing k.
CONES_HOST_DEVICE inline void multiply(const double* x, const double* y, std::uint64_t n, double* out) {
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

}  // namespace velmora::bexa::cones::cpp
