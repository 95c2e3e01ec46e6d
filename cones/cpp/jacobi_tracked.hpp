// The rotation loop of the Jacobi decomposition with the tracked pivot search,
// which the host kernels compile once per instruction set around the loops of
// a `Lanes` policy. Each row keeps its largest strict-upper magnitude and the
// first column holding it; a rotation refreshes only what it changed.
#pragma once

#include <cmath>
#include <cstdint>

#include "jacobi.hpp"
#include "small_dense.hpp"

namespace velmora::bexa::cones::cpp {

/// What the loop asks of a `Lanes` policy (static functions):
/// - largest_from(x, from, count, &m): the first k in [from, count) with the
///   largest |x_k|, taking only strictly larger values from magnitude 0 (so
///   never a NaN), or `from` when nothing exceeds 0; m gets that magnitude.
///   SearchesFromLargest makes first_largest (from 0) and rescan(rows, i)
///   (row i's maximum from scratch) of it.
/// - rotate_rows(x, y, count, c, s): rotate_pair on contiguous rows.
/// - rotate_columns(a, n, p, q, c, s, rows, &m): columns p and q of every row;
///   for each row i < q, the maximum brought up to date from the two new
///   entries, or rescanned when it was in column p or q; then the next search:
///   first_largest over the row maxima, returned with m.
struct JacobiRowMaxima {
    const double* a;
    std::uint64_t n;
    double* best;    // largest |a(i, j)|, j > i
    double* column;  // its first column, held as a double (exact)

    /// Row i's rescan found its largest magnitude m first in column `at`.
    __attribute__((always_inline)) void rescanned(std::uint64_t i, std::uint64_t at, double m) const {
        best[i] = m;
        column[i] = static_cast<double>(at);
    }
};

/// A policy's first_largest and rescan, from its largest_from(x, from, count,
/// &m): the first k in [from, count) with the largest |x_k|, from when none
/// exceeds 0.
template <class Lanes>
struct SearchesFromLargest {
    static std::uint64_t first_largest(const double* x, std::uint64_t count, double* largest) {
        return Lanes::largest_from(x, 0, count, largest);
    }

    static void rescan(const JacobiRowMaxima& rows, std::uint64_t i) {
        double m = 0.0;
        const std::uint64_t column = Lanes::largest_from(rows.a + i * rows.n, i + 1, rows.n, &m);
        rows.rescanned(i, column, m);
    }
};

/// V is held by rows while the loop runs (row k of v is column k of V) and
/// transposed at the end, so that its rotation takes contiguous rows.
template <class Lanes>
__attribute__((always_inline)) inline void jacobi_tracked_loop(double* a, double* v, std::uint64_t n,
                                                               double* scratch, JacobiPivotObserver observer,
                                                               void* context) {
    set_identity(v, n);
    if (n < 2) {
        return;
    }
    const JacobiRowMaxima rows{a, n, scratch, scratch + n};
    for (std::uint64_t i = 0; i + 1 < n; ++i) {
        Lanes::rescan(rows, i);
    }
    const std::uint64_t limit = 32 * n * n;
    // The first row whose maximum is the largest holds the pivot that a
    // row-major scan with strict comparisons would choose.
    double m = 0.0;
    std::uint64_t p = Lanes::first_largest(rows.best, n - 1, &m);
    for (std::uint64_t rotation = 0; rotation < limit && !(m < kJacobiThreshold); ++rotation) {
        const auto q = static_cast<std::uint64_t>(rows.column[p]);
        if (observer != nullptr) {
            observer(context, p, q);
        }
        double c = 0.0;
        double s = 0.0;
        jacobi_angles(a, n, p, q, &c, &s);
        Lanes::rotate_rows(v + p * n, v + q * n, n, c, s);
        Lanes::rotate_rows(a + p * n, a + q * n, n, c, s);
        // Row q beyond the diagonal has its final values now (the column pass
        // changes only columns p and q); rescanned here, its search overlaps
        // that pass.
        if (q + 1 < n) {
            Lanes::rescan(rows, q);
        }
        // Row p's maximum sits in column q, so the column pass rescans it.
        p = Lanes::rotate_columns(a, n, p, q, c, s, rows, &m);
    }
    transpose_in_place(v, n);
}

/// After columns p and q of row i < q took their new values x_p, x_q, its
/// maximum brought up to date, the earlier column winning a tie; false when
/// the row must be rescanned instead. When the maximum b of a row other than p
/// was in column p or q, its other entries are at most b, and those equal to b
/// lie beyond the old column: the new maximum is in column p or q when |x_p| ≥
/// b (i < p), or |x_q| > b, or |x_q| = b with the old maximum in q; otherwise
/// only a rescan tells. Row p (whose maximum is in q) changed everywhere.
__attribute__((always_inline)) inline bool refresh_row(double* best, double* column, std::uint64_t i,
                                                       std::uint64_t p, std::uint64_t q, double xp, double xq) {
    const double dp = static_cast<double>(p);
    const double dq = static_cast<double>(q);
    const double mp = std::fabs(xp);
    const double mq = std::fabs(xq);
    double b = best[i];
    double c = column[i];
    if (c == dp || c == dq) {
        if (i == p) {
            return false;
        }
        if (i < p && mp >= b) {
            best[i] = mp >= mq ? mp : mq;
            column[i] = mp >= mq ? dp : dq;
            return true;
        }
        if (mq > b || (mq == b && c == dq)) {
            best[i] = mq;
            column[i] = dq;
            return true;
        }
        return false;
    }
    if (i < p && (mp > b || (mp == b && dp < c))) {
        b = mp;
        c = dp;
    }
    if (mq > b || (mq == b && dq < c)) {
        b = mq;
        c = dq;
    }
    best[i] = b;
    column[i] = c;
    return true;
}

/// The loops one entry at a time, with the row rotations left to the compiler
/// to vectorise at the variant's width.
struct ScalarJacobiLanes : SearchesFromLargest<ScalarJacobiLanes> {
    __attribute__((always_inline)) static std::uint64_t largest_from(const double* x, std::uint64_t from,
                                                                     std::uint64_t count, double* largest) {
        double m = 0.0;
        std::uint64_t first = from;
        for (std::uint64_t k = from; k < count; ++k) {
            const double v = std::fabs(x[k]);
            if (v > m) {
                m = v;
                first = k;
            }
        }
        *largest = m;
        return first;
    }

    __attribute__((always_inline)) static void rotate_rows(double* __restrict__ x, double* __restrict__ y,
                                                           std::uint64_t count, double c, double s) {
#pragma omp simd
        for (std::uint64_t k = 0; k < count; ++k) {
            const double xk = x[k];
            const double yk = y[k];
            x[k] = xk * c - yk * s;
            y[k] = yk * c + xk * s;
        }
    }

    __attribute__((always_inline)) static std::uint64_t rotate_columns(double* a, std::uint64_t n, std::uint64_t p,
                                                                       std::uint64_t q, double c, double s,
                                                                       const JacobiRowMaxima& rows, double* largest) {
        for (std::uint64_t i = 0; i < n; ++i) {
            double* row = a + i * n;
            const double x = row[p];
            const double y = row[q];
            row[p] = x * c - y * s;
            row[q] = y * c + x * s;
            if (i < q && !refresh_row(rows.best, rows.column, i, p, q, row[p], row[q])) {
                rescan(rows, i);
            }
        }
        return first_largest(rows.best, n - 1, largest);
    }
};

}  // namespace velmora::bexa::cones::cpp
