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
/// triangle, with the AVX2 or AVX-512 kernels; above it (and above
/// kScalarScanOrder on SSE2's two lanes) keeping each row's maximum up to date
/// costs less.
constexpr std::uint64_t kVectorScanOrder = 24;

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
    host_kernels().jacobi_tracked(a, v, n, scratch, observer, context);
}

void jacobi_eigen_full_scan(double* a, double* v, std::uint64_t n, JacobiPivotObserver observer, void* context) {
    jacobi_full_scan(a, v, n, observing(observer, context));
}

void jacobi_eigen(double* a, double* v, std::uint64_t n, double* scratch, JacobiPivotObserver observer,
                  void* context) {
    // For small orders the n(n−1)/2 comparisons of a full scan cost less than
    // keeping the row maxima up to date.
    if (n <= kScalarScanOrder) {
        jacobi_small(a, v, n, observer, context);
    } else if (n <= kVectorScanOrder && host_kernels().isa != HostIsa::sse2) {
        jacobi_masked(a, v, n, observer, context);
    } else {
        jacobi_eigen_tracked(a, v, n, scratch, observer, context);
    }
}

}  // namespace velmora::bexa::cones::cpp
