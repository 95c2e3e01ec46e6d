#include "jacobi.hpp"

#include <cmath>
#include <cstring>

#include "host_kernels.hpp"
#include "small_dense.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

/// The pivot observer as the rotation loops call it.
auto observing(JacobiPivotObserver observer, void* context) {
    return [=](std::uint64_t p, std::uint64_t q) {
        if (observer != nullptr) {
            observer(context, p, q);
        }
    };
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
/// magnitude 0 at column i + 1 and taking only strictly larger values. Rows
/// are short and the branch is predictable: a scalar scan costs least here.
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

/// After the rotation of pivot (p, q): rows p and q changed entirely; in
/// every other row i < q only the entries in columns p (when p > i) and q
/// changed. Rows below q keep their strict upper triangle.
void refresh_row_maxima(const double* a, std::uint64_t n, std::uint64_t p, std::uint64_t q, double* best,
                        double* column) {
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

}  // namespace

namespace {

/// The rotation loop with V held by rows while it runs, around `search`, with
/// contiguous rows rotated by `rotate_rows`.
template <class Search, class RotateRows>
void jacobi_by_rows(double* a, double* v, std::uint64_t n, JacobiPivotObserver observer, void* context,
                    Search search, RotateRows rotate_rows) {
    jacobi_rotations(a, v, n, true, search, observing(observer, context), rotate_rows);
    transpose_in_place(v, n);
}

/// Orders up to this one search their pivot by a scan without data-dependent
/// branches, inline: for so few entries a call to a vector kernel costs more.
constexpr std::uint64_t kScalarScanOrder = 8;

/// Orders up to this one scan the whole matrix, masked to its strict upper
/// triangle, with the vector kernels; above it keeping each row's maximum up
/// to date costs less.
constexpr std::uint64_t kVectorScanOrder = 32;

/// The branch-free scan: the running maximum and the position holding it are
/// selected, not branched on, so that the first of equal magnitudes still wins
/// (strictly larger replaces) and a NaN is never taken.
void jacobi_small(double* a, double* v, std::uint64_t n, JacobiPivotObserver observer, void* context) {
    jacobi_by_rows(
        a, v, n, observer, context,
        [=](std::uint64_t* p, std::uint64_t* q) {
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
        },
        [](double* x, double* y, std::uint64_t count, double c, double s) { rotate_pair(x, y, 1, count, c, s); });
}

/// The vector scan over the masked matrix (1.0 on the strict upper triangle,
/// 0.0 elsewhere), which keeps row-major order. Rows this short rotate
/// faster inline than through a call to the rotation kernel.
void jacobi_masked(double* a, double* v, std::uint64_t n, JacobiPivotObserver observer, void* context) {
    double mask[kVectorScanOrder * kVectorScanOrder];
    for (std::uint64_t k = 0; k < n * n; ++k) {
        mask[k] = k % n > k / n ? 1.0 : 0.0;
    }
    const HostKernels& kernels = host_kernels();
    jacobi_by_rows(
        a, v, n, observer, context,
        [&](std::uint64_t* p, std::uint64_t* q) {
            double m = 0.0;
            const std::uint64_t at = kernels.largest(a, mask, n * n, 1, &m);  // (0, 1) to start
            *p = at / n;
            *q = at % n;
            return m;
        },
        [](double* x, double* y, std::uint64_t count, double c, double s) { rotate_pair(x, y, 1, count, c, s); });
}

}  // namespace

void jacobi_eigen_tracked(double* a, double* v, std::uint64_t n, double* scratch, JacobiPivotObserver observer,
                          void* context) {
    // best[i], column[i]: largest strict-upper magnitude of row i and the first
    // column holding it (stored as a double, exact for any real n), brought up
    // to date for the last pivot (p, q) at each search.
    const HostKernels& kernels = host_kernels();
    double* best = scratch;
    double* column = scratch + n;
    bool started = false;
    std::uint64_t p = 0;
    std::uint64_t q = 0;
    jacobi_by_rows(
        a, v, n, observer, context,
        [&](std::uint64_t* pivot_p, std::uint64_t* pivot_q) {
            if (started) {
                refresh_row_maxima(a, n, p, q, best, column);
            } else {
                for (std::uint64_t i = 0; i + 1 < n; ++i) {
                    scan_row(a, n, i, best, column);
                }
                started = true;
            }
            // The first row whose maximum is the largest holds the pivot that a
            // row-major scan with strict comparisons would choose.
            double m = 0.0;
            const std::uint64_t first = kernels.largest(best, nullptr, n - 1, n, &m);
            p = first == n ? 0 : first;
            q = static_cast<std::uint64_t>(column[p]);
            *pivot_p = p;
            *pivot_q = q;
            return m;
        },
        kernels.rotate_rows);
}

void jacobi_eigen_full_scan(double* a, double* v, std::uint64_t n, JacobiPivotObserver observer, void* context) {
    jacobi_full_scan(a, v, n, observing(observer, context));
}

void jacobi_eigen(double* a, double* v, std::uint64_t n, double* scratch, JacobiPivotObserver observer,
                  void* context) {
    // Up to order 32 the n(n−1)/2 comparisons of a full scan cost less than
    // keeping the row maxima up to date.
    if (n <= kScalarScanOrder) {
        jacobi_small(a, v, n, observer, context);
    } else if (n <= kVectorScanOrder) {
        jacobi_masked(a, v, n, observer, context);
    } else {
        jacobi_eigen_tracked(a, v, n, scratch, observer, context);
    }
}

}  // namespace velmora::bexa::cones::cpp
