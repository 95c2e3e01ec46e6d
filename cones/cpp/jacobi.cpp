#include "jacobi.hpp"

#include <cmath>
#include <cstring>

#include "small_dense.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

/// Applies the rotation of pivot (p, q) to rows p, q of a, then columns p, q
/// of a and of V, which is held transposed (row k of vt is column k of V) so
/// that its update runs over contiguous memory.
inline void rotate(double* __restrict__ a, double* __restrict__ vt, std::uint64_t n, std::uint64_t p,
                   std::uint64_t q) {
    double c = 0.0;
    double s = 0.0;
    jacobi_angles(a, n, p, q, &c, &s);
    rotate_pair(a + p * n, a + q * n, 1, n, c, s);  // rows p and q
    rotate_pair(a + p, a + q, n, n, c, s);          // columns p and q
    rotate_pair(vt + p * n, vt + q * n, 1, n, c, s);
}

void transpose_in_place(double* v, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = i + 1; j < n; ++j) {
            const double x = v[i * n + j];
            v[i * n + j] = v[j * n + i];
            v[j * n + i] = x;
        }
    }
}

/// Largest |a(i, j)| over j in (i, n) and its first column, scanning from
/// magnitude 0 at column i + 1 and taking only strictly larger values.
inline void scan_row(const double* a, std::uint64_t n, std::uint64_t i, double* best, double* column) {
    const double* row = a + i * n;
    double m = 0.0;
    std::uint64_t c = i + 1;
    for (std::uint64_t j = i + 1; j < n; ++j) {
        const double x = std::fabs(row[j]);
        if (x > m) {
            m = x;
            c = j;
        }
    }
    best[i] = m;
    column[i] = static_cast<double>(c);
}

}  // namespace

void jacobi_eigen_tracked(double* a, double* v, std::uint64_t n, double* scratch, JacobiPivotObserver observer,
                          void* context) {
    set_identity(v, n);
    if (n < 2) {
        return;
    }
    // best[i], column[i]: largest strict-upper magnitude of row i and the first
    // column holding it (stored as a double, exact for any real n).
    double* best = scratch;
    double* column = scratch + n;
    for (std::uint64_t i = 0; i + 1 < n; ++i) {
        scan_row(a, n, i, best, column);
    }
    const std::uint64_t limit = 32 * n * n;
    for (std::uint64_t rotation = 0; rotation < limit; ++rotation) {
        // The first row whose maximum is the largest holds the pivot that a
        // row-major scan with strict comparisons would choose.
        double m = 0.0;
        std::uint64_t p = 0;
        for (std::uint64_t i = 0; i + 1 < n; ++i) {
            if (best[i] > m) {
                m = best[i];
                p = i;
            }
        }
        if (m < kJacobiThreshold) {
            break;
        }
        const auto q = static_cast<std::uint64_t>(column[p]);
        if (observer != nullptr) {
            observer(context, p, q);
        }
        rotate(a, v, n, p, q);
        // Rows p and q changed entirely; in every other row i < q only the
        // entries in columns p (when p > i) and q changed. Rows below q keep
        // their strict upper triangle.
        for (std::uint64_t i = 0; i < q; ++i) {
            if (i == p) {
                continue;
            }
            const auto c = static_cast<std::uint64_t>(column[i]);
            if (c == p || c == q) {
                scan_row(a, n, i, best, column);
                continue;
            }
            const double* row = a + i * n;
            if (p > i) {
                const double x = std::fabs(row[p]);
                if (x > best[i] || (x == best[i] && p < static_cast<std::uint64_t>(column[i]))) {
                    best[i] = x;
                    column[i] = static_cast<double>(p);
                }
            }
            const double x = std::fabs(row[q]);
            if (x > best[i] || (x == best[i] && q < static_cast<std::uint64_t>(column[i]))) {
                best[i] = x;
                column[i] = static_cast<double>(q);
            }
        }
        scan_row(a, n, p, best, column);
        if (q + 1 < n) {
            scan_row(a, n, q, best, column);
        }
    }
    transpose_in_place(v, n);
}

namespace {

/// The rotation loop around a pivot search, V held by rows while it runs.
template <class Search>
void jacobi_with_search(double* a, double* v, std::uint64_t n, JacobiPivotObserver observer, void* context,
                        Search search) {
    jacobi_rotations(a, v, n, true, search, [=](std::uint64_t p, std::uint64_t q) {
        if (observer != nullptr) {
            observer(context, p, q);
        }
    });
    transpose_in_place(v, n);
}

/// The full-scan decomposition for small orders, its search without
/// data-dependent branches: the running maximum and the position holding it
/// are selected, not branched on, so that the first of equal magnitudes still
/// wins (strictly larger replaces) and a NaN is never taken.
void jacobi_small(double* a, double* v, std::uint64_t n, JacobiPivotObserver observer, void* context) {
    jacobi_with_search(a, v, n, observer, context, [=](std::uint64_t* p, std::uint64_t* q) {
        double m = 0.0;
        std::uint64_t best = 1;  // position p·n + q of the pivot, (0, 1) to start
        for (std::uint64_t i = 0; i + 1 < n; ++i) {
            for (std::uint64_t k = i * n + i + 1; k < i * n + n; ++k) {
                const double x = std::fabs(a[k]);
                const bool larger = x > m;
                m = larger ? x : m;
                best = larger ? k : best;
            }
        }
        *p = best / n;
        *q = best % n;
        return m;
    });
}

}  // namespace

void jacobi_eigen_full_scan(double* a, double* v, std::uint64_t n, JacobiPivotObserver observer, void* context) {
    jacobi_full_scan(a, v, n, [=](std::uint64_t p, std::uint64_t q) {
        if (observer != nullptr) {
            observer(context, p, q);
        }
    });
}

void jacobi_eigen(double* a, double* v, std::uint64_t n, double* scratch, JacobiPivotObserver observer,
                  void* context) {
    // Up to this order the n(n−1)/2 comparisons of a full scan cost less than
    // keeping the row maxima up to date.
    constexpr std::uint64_t full_scan_order = 12;
    if (n <= full_scan_order) {
        jacobi_small(a, v, n, observer, context);
    } else {
        jacobi_eigen_tracked(a, v, n, scratch, observer, context);
    }
}

}  // namespace velmora::bexa::cones::cpp
