#include "jacobi.hpp"

#include <cmath>
#include <cstring>

#include "jacobi_kernels.hpp"
#include "small_dense.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

/// Applies the rotation of pivot (p, q) to rows p, q of a, then columns p, q
/// of a and of V, which is held transposed (row k of vt is column k of V) so
/// that its update runs over contiguous memory too.
inline void rotate(const JacobiKernels& kernels, double* __restrict__ a, double* __restrict__ vt, std::uint64_t n,
                   std::uint64_t p, std::uint64_t q) {
    double c = 0.0;
    double s = 0.0;
    jacobi_angles(a, n, p, q, &c, &s);
    kernels.rotate_rows(a + p * n, a + q * n, n, c, s);  // rows p and q
    rotate_pair(a + p, a + q, n, n, c, s);               // columns p and q
    kernels.rotate_rows(vt + p * n, vt + q * n, n, c, s);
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
inline void scan_row(const JacobiKernels& kernels, const double* a, std::uint64_t n, std::uint64_t i, double* best,
                     double* column) {
    const std::uint64_t none = n;
    const std::uint64_t at = kernels.largest(a + i * n + i + 1, nullptr, n - i - 1, none, &best[i]);
    column[i] = static_cast<double>(at == none ? i + 1 : i + 1 + at);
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
    const JacobiKernels& kernels = jacobi_kernels();
    double* best = scratch;
    double* column = scratch + n;
    for (std::uint64_t i = 0; i + 1 < n; ++i) {
        scan_row(kernels, a, n, i, best, column);
    }
    const std::uint64_t limit = 32 * n * n;
    for (std::uint64_t rotation = 0; rotation < limit; ++rotation) {
        // The first row whose maximum is the largest holds the pivot that a
        // row-major scan with strict comparisons would choose.
        double m = 0.0;
        const std::uint64_t first = kernels.largest(best, nullptr, n - 1, n, &m);
        const std::uint64_t p = first == n ? 0 : first;
        if (m < kJacobiThreshold) {
            break;
        }
        const auto q = static_cast<std::uint64_t>(column[p]);
        if (observer != nullptr) {
            observer(context, p, q);
        }
        rotate(kernels, a, v, n, p, q);
        // Rows p and q changed entirely; in every other row i < q only the
        // entries in columns p (when p > i) and q changed. Rows below q keep
        // their strict upper triangle.
        for (std::uint64_t i = 0; i < q; ++i) {
            if (i == p) {
                continue;
            }
            const auto c = static_cast<std::uint64_t>(column[i]);
            if (c == p || c == q) {
                scan_row(kernels, a, n, i, best, column);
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
        scan_row(kernels, a, n, p, best, column);
        if (q + 1 < n) {
            scan_row(kernels, a, n, q, best, column);
        }
    }
    transpose_in_place(v, n);
}

namespace {

/// Largest order of the full-scan search.
constexpr std::uint64_t kFullScanOrder = 32;

/// 1.0 on the strict upper triangle of an n × n matrix, 0.0 elsewhere: the
/// full scan runs over the whole matrix with the other entries masked out,
/// which keeps row-major order.
void upper_mask(std::uint64_t n, double* mask) {
    for (std::uint64_t k = 0; k < n * n; ++k) {
        mask[k] = k % n > k / n ? 1.0 : 0.0;
    }
}

/// The full-scan decomposition for small orders: the rotation loop with a
/// search over the masked matrix, V held by rows while it runs.
void jacobi_small(double* a, double* v, std::uint64_t n, JacobiPivotObserver observer, void* context) {
    double mask[kFullScanOrder * kFullScanOrder];
    upper_mask(n, mask);
    const JacobiKernels& kernels = jacobi_kernels();
    jacobi_rotations(
        a, v, n, true,
        [&](std::uint64_t* p, std::uint64_t* q) {
            double m = 0.0;
            const std::uint64_t at = kernels.largest(a, mask, n * n, 1, &m);  // (0, 1) to start
            *p = at / n;
            *q = at % n;
            return m;
        },
        [=](std::uint64_t p, std::uint64_t q) {
            if (observer != nullptr) {
                observer(context, p, q);
            }
        },
        [&](double* x, double* y, std::uint64_t count, double c, double s) { kernels.rotate_rows(x, y, count, c, s); });
    transpose_in_place(v, n);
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
    if (n <= kFullScanOrder) {
        jacobi_small(a, v, n, observer, context);
    } else {
        jacobi_eigen_tracked(a, v, n, scratch, observer, context);
    }
}

}  // namespace velmora::bexa::cones::cpp
