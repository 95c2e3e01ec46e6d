// The host Jacobi decomposition as it stood before its kernels were
// vectorised, kept to time the current one against it in the same run. Same
// pivots, same arithmetic, same results.
#include "jacobi_before.hpp"

#include <cmath>
#include <cstring>

namespace jacobi_before {

namespace {

constexpr double kPivotThreshold = 1e-12;

void set_identity(double* v, std::uint64_t n) {
    std::memset(v, 0, n * n * sizeof(double));
    for (std::uint64_t i = 0; i < n; ++i) {
        v[i * n + i] = 1.0;
    }
}

/// (x_k, y_k) ← (x_k·c − y_k·s, y_k·c + x_k·s) for n entries `stride` apart.
inline void rotate_pair(double* __restrict__ x, double* __restrict__ y, std::uint64_t stride, std::uint64_t n, double c,
                        double s) {
    for (std::uint64_t k = 0; k < n * stride; k += stride) {
        const double xk = x[k];
        const double yk = y[k];
        x[k] = xk * c - yk * s;
        y[k] = yk * c + xk * s;
    }
}

/// Applies the rotation of pivot (p, q) to rows p, q of a, then columns p, q
/// of a and of V, which is held transposed (row k of vt is column k of V) so
/// that its update runs over contiguous memory.
inline void rotate(double* __restrict__ a, double* __restrict__ vt, std::uint64_t n, std::uint64_t p,
                   std::uint64_t q) {
    const double theta = std::atan2(2.0 * a[p * n + q], a[q * n + q] - a[p * n + p]);
    const double c = std::cos(theta / 2.0);
    const double s = std::sin(theta / 2.0);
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

void jacobi_eigen_tracked(double* a, double* v, std::uint64_t n, double* scratch, Observer observer,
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
        if (m < kPivotThreshold) {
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

/// The rotation loop around a pivot search: `search(&p, &q)` returns the
/// largest strict-upper magnitude and sets its first position.
template <class Search>
void jacobi_with_search(double* a, double* v, std::uint64_t n, Observer observer, void* context,
                        Search search) {
    set_identity(v, n);
    if (n < 2) {
        return;
    }
    const std::uint64_t limit = 32 * n * n;
    for (std::uint64_t rotation = 0; rotation < limit; ++rotation) {
        std::uint64_t p = 0;
        std::uint64_t q = 1;
        if (search(&p, &q) < kPivotThreshold) {
            break;
        }
        if (observer != nullptr) {
            observer(context, p, q);
        }
        rotate(a, v, n, p, q);
    }
    transpose_in_place(v, n);
}

/// The full-scan decomposition for small orders, its search without
/// data-dependent branches: the running maximum and the position holding it
/// are selected, not branched on, so that the first of equal magnitudes still
/// wins (strictly larger replaces) and a NaN is never taken.
void jacobi_small(double* a, double* v, std::uint64_t n, Observer observer, void* context) {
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

void jacobi_eigen_full_scan(double* a, double* v, std::uint64_t n, Observer observer, void* context) {
    jacobi_with_search(a, v, n, observer, context, [=](std::uint64_t* p, std::uint64_t* q) {
        double m = 0.0;
        for (std::uint64_t i = 0; i + 1 < n; ++i) {
            for (std::uint64_t j = i + 1; j < n; ++j) {
                const double x = std::fabs(a[i * n + j]);
                if (x > m) {
                    m = x;
                    *p = i;
                    *q = j;
                }
            }
        }
        return m;
    });
}

void jacobi_eigen(double* a, double* v, std::uint64_t n, double* scratch, Observer observer,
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

}  // namespace jacobi_before
