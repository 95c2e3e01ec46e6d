/*
 * Computes sums of squares of a per-entry term (the entry itself, its negative part, or x − f·x)
 * over contiguous double buffers, and tests ranges for an entry above or below a limit. Each sum
 * runs an SSE2 loop over blocks of eight entries when available and passes the remaining entries
 * to sum_range; in parallel mode OpenMP threads each sum the range from thread_share and a
 * reduction adds the results. Clearing and copying are split into chunks by split_entries.
 */
#include "vector_ops.hpp"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace velmora::bexa::cones::cpp {

namespace {

/// What each entry contributes before it is squared.
enum class Term { value, negative_part, scaled_difference };

/// v of one entry: x, min(x, 0) (a NaN gives 0), or x − f·x.
template <Term T>
inline double term_of(double x, double f) {
    // Used for the scalar tail; each branch matches the lane operation in transform, so an entry
    // gives the same value on either path.
    if constexpr (T == Term::negative_part) {
        // NaN < 0.0 is false, so a NaN gives 0.0, as _mm_min_pd does when it returns its second
        // operand for a NaN.
        return x < 0.0 ? x : 0.0;
    } else if constexpr (T == Term::scaled_difference) {
        // Computed as x − f·x rather than (1 − f)·x, which rounds differently, and written the
        // same way in the SIMD lane.
        return x - f * x;
    } else {
        return x;
    }
}

/// Σ over [first, last) of v², with eight partial sums (four SSE2 pairs)
/// combined in a fixed order, so that the adds do not wait on one another.
template <Term T>
double sum_squares_range(const double* __restrict__ x, std::uint64_t first, std::uint64_t last, double f) {
    // After the SSE2 loop, i is the first entry of the leftover; for first = 0 and last = 21 the
    // loop covers 0..15 and sum_range adds 16..20. Without SSE2, head stays 0.0 and sum_range
    // covers the whole range.
    std::uint64_t i = first;
    double head = 0.0;
#if defined(__SSE2__)
    // _mm_min_pd(v, 0) is v < 0 ? v : 0 in each lane: exactly the negative part.
    const __m128d zero = _mm_setzero_pd();
    const __m128d factor = _mm_set1_pd(f);
    auto transform = [&](__m128d v) {
        if constexpr (T == Term::negative_part) {
            return _mm_min_pd(v, zero);
        } else if constexpr (T == Term::scaled_difference) {
            return _mm_sub_pd(v, _mm_mul_pd(factor, v));
        } else {
            return v;
        }
    };
    // Four two-lane accumulators hold the eight partial sums.
    __m128d p0 = zero, p1 = zero, p2 = zero, p3 = zero;
    for (; i + 8 <= last; i += 8) {
        // A kilobyte ahead: keeps two cores' streams at the memory's pace (a
        // prefetch past the end of the array is harmless).
        _mm_prefetch(reinterpret_cast<const char*>(x + i + 128), _MM_HINT_T0);
        const __m128d v0 = transform(_mm_loadu_pd(x + i));
        const __m128d v1 = transform(_mm_loadu_pd(x + i + 2));
        const __m128d v2 = transform(_mm_loadu_pd(x + i + 4));
        const __m128d v3 = transform(_mm_loadu_pd(x + i + 6));
        p0 = _mm_add_pd(p0, _mm_mul_pd(v0, v0));
        p1 = _mm_add_pd(p1, _mm_mul_pd(v1, v1));
        p2 = _mm_add_pd(p2, _mm_mul_pd(v2, v2));
        p3 = _mm_add_pd(p3, _mm_mul_pd(v3, v3));
    }
    // Adds the pairs in a fixed tree order and then the low lane to the high lane, so a given
    // range always gives the same bits.
    const __m128d total = _mm_add_pd(_mm_add_pd(p0, p1), _mm_add_pd(p2, p3));
    head = _mm_cvtsd_f64(total) + _mm_cvtsd_f64(_mm_unpackhi_pd(total, total));
#endif
    // The lambda captures x and f by value.
    return head + sum_range(i, last, [=](std::uint64_t k) {
               const double v = term_of<T>(x[k], f);
               return v * v;
           });
}

template <Term T>
double sum_squares_over(const double* x, std::uint64_t n, bool parallel, double f = 0.0) {
    if (!parallel) {
        // The serial path sums the whole range in one call, [0, n).
        return sum_squares_range<T>(x, 0, n, f);
    }
    double sum = 0.0;
#pragma omp parallel reduction(+ : sum)
    {
        // OpenMP does not fix the order in which the reduction adds the per-thread sums, so the
        // result can differ in its last bits from the serial one.
        const ThreadShare share = thread_share(n);
        sum += sum_squares_range<T>(x, share.first, share.last, f);
    }
    return sum;
}

}  // namespace

double sum_squares(const double* x, std::uint64_t n, bool parallel) {
    // f keeps its default of 0.0, which the value term ignores.
    return sum_squares_over<Term::value>(x, n, parallel);
}

double sum_negative_squares(const double* x, std::uint64_t n, bool parallel) {
    return sum_squares_over<Term::negative_part>(x, n, parallel);
}

double sum_scaled_difference_squares(const double* x, std::uint64_t n, double factor, bool parallel) {
    return sum_squares_over<Term::scaled_difference>(x, n, parallel, factor);
}

// The SSE2 loop does not stop early. It ORs the comparison masks over all blocks of four and tests
// them once at the end, so callers that want an early exit pass short ranges. A NaN limit makes
// every comparison false, and the function returns false.
bool any_abs_above(const double* __restrict__ x, std::uint64_t first, std::uint64_t last, double limit) {
    std::uint64_t i = first;
#if defined(__SSE2__)
    // Compare-and-accumulate masks: a NaN never compares greater, so it passes.
    const __m128d bound = _mm_set1_pd(limit);
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    __m128d found0 = _mm_setzero_pd();
    __m128d found1 = _mm_setzero_pd();
    for (; i + 4 <= last; i += 4) {
        found0 = _mm_or_pd(found0, _mm_cmpgt_pd(_mm_and_pd(_mm_loadu_pd(x + i), magnitude), bound));
        found1 = _mm_or_pd(found1, _mm_cmpgt_pd(_mm_and_pd(_mm_loadu_pd(x + i + 2), magnitude), bound));
    }
    // movemask collects the sign bit of each lane, which is set in every lane where the comparison
    // held.
    if (_mm_movemask_pd(_mm_or_pd(found0, found1)) != 0) {
        return true;
    }
#endif
    for (; i < last; ++i) {
        if (std::fabs(x[i]) > limit) {
            return true;
        }
    }
    return false;
}

// Same mask scheme as any_abs_above, with x_i < limit and no magnitude step; for first = 0 and
// last = 7 the SSE2 loop checks 0..3 and the scalar loop checks 4..6.
bool any_below(const double* __restrict__ x, std::uint64_t first, std::uint64_t last, double limit) {
    std::uint64_t i = first;
#if defined(__SSE2__)
    const __m128d bound = _mm_set1_pd(limit);
    __m128d found0 = _mm_setzero_pd();
    __m128d found1 = _mm_setzero_pd();
    for (; i + 4 <= last; i += 4) {
        found0 = _mm_or_pd(found0, _mm_cmplt_pd(_mm_loadu_pd(x + i), bound));
        found1 = _mm_or_pd(found1, _mm_cmplt_pd(_mm_loadu_pd(x + i + 2), bound));
    }
    if (_mm_movemask_pd(_mm_or_pd(found0, found1)) != 0) {
        return true;
    }
#endif
    for (; i < last; ++i) {
        if (x[i] < limit) {
            return true;
        }
    }
    return false;
}


void clear_entries(double* out, std::uint64_t n) {
    split_entries(n, [=](std::uint64_t first, std::uint64_t last) {
        // All-zero bytes are +0.0 in IEEE 754, so memset writes +0.0.
        std::memset(out + first, 0, (last - first) * sizeof(double));
    });
}

void copy_entries(const double* in, double* out, std::uint64_t n) {
    // Returns early on identical buffers, so nothing is copied.
    if (in == out) {
        return;
    }
    split_entries(n, [=](std::uint64_t first, std::uint64_t last) {
        std::memmove(out + first, in + first, (last - first) * sizeof(double));
    });
}

}  // namespace velmora::bexa::cones::cpp
