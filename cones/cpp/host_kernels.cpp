// Inner loops of the host code, compiled once per instruction set (SSE2, AVX2,
// AVX-512) and chosen at run time. They change only how the defined
// arithmetic is executed: rotations and quotients are element-wise, so they
// round the same at any vector width; the searches and tests compare without
// arithmetic, so their result cannot depend on the width either; and the
// second-order columns keep every sum in its defined order, whichever lanes
// carry it.
#include "host_kernels.hpp"
#include "jacobi_tracked.hpp"
#include "double4.hpp"
#include "soc_columns.hpp"
#include "exp_lanes.hpp"

// Double4 passes only between always-inline functions (see double4.hpp); GCC
// gives its ABI note for the helpers that return one at the end of the file,
// so it is off for the whole file.
#pragma GCC diagnostic ignored "-Wpsabi"

// After the pragma: its lane templates are instantiated here with vector types.
#include "soc_toolkit.hpp"

// GCC 12's AVX-512 headers trip -Wuninitialized on their own undefined vectors.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <cstring>

// The instruction sets of the variants; AVX-512 code uses full-width vectors.
#define CONES_TARGET_AVX2 __attribute__((target("avx2")))
// prefer-vector-width=512 lets GCC use full 512-bit registers in the loops it vectorises itself,
// such as the omp simd bodies below, rather than narrower ones.
#define CONES_TARGET_AVX512 __attribute__((target("avx512f,prefer-vector-width=512")))

namespace velmora::bexa::cones::cpp {

namespace {

/// The search, one entry at a time.
__attribute__((always_inline)) inline std::uint64_t largest_scalar(const double* x, const double* mask,
                                                                   std::uint64_t count, std::uint64_t none,
                                                                   double* largest) {
    // m starts at 0.0, so only a strictly positive magnitude can win. When every entry is 0 (or
    // NaN), the search returns `none` and stores 0 as the largest.
    double m = 0.0;
    std::uint64_t first = none;
    for (std::uint64_t k = 0; k < count; ++k) {
        // A masked entry becomes 0 (or NaN from inf·0), which never wins.
        const double v = mask != nullptr ? std::fabs(x[k]) * mask[k] : std::fabs(x[k]);
        // Strict > keeps the first of equal magnitudes and never takes a NaN, since a NaN compares
        // false. Example: for x = {0, -3, 3}, k = 1 takes 3, k = 2 only ties, so the result is
        // position 1 with largest 3.
        if (v > m) {
            m = v;
            first = k;
        }
    }
    *largest = m;
    // `first` is still `none` here when nothing exceeded 0, including when count is 0.
    return first;
}

/// Loops of the diagonal sparse fills, written without branches so that each
/// variant vectorises them at its width.
__attribute__((always_inline)) inline bool any_not_positive_body(const double* s, const double* z,
                                                                 std::uint64_t count) {
    // Accumulated by OR rather than returned early, so the loop has no exit branch and vectorises.
    std::uint64_t outside = 0;
#pragma omp simd reduction(| : outside)
    for (std::uint64_t k = 0; k < count; ++k) {
        // Each comparison gives 0 or 1, and the OR of the two is cast. An entry that is NaN
        // compares false on both sides and sets no bit.
        outside |= static_cast<std::uint64_t>((s[k] <= 0.0) | (z[k] <= 0.0));
    }
    // True when some pair in the range has s ≤ 0 or z ≤ 0.
    return outside != 0;
}

// Reached through csr_rows_well_formed, which has already checked ptr[0] ≥ 0, ptr[rows] ≥ ptr[0]
// and ptr[rows] ≤ nnz for the share. `ptr` points at the share's first row.
__attribute__((always_inline)) inline bool csr_rows_nonnegative_body(const std::int64_t* ptr, std::uint64_t rows,
                                                                     const std::int64_t* indices, bool* one_per_row) {
    // Sign bits gathered by OR: a negative position, count or index sets the
    // top bit (once every position is nonnegative, a count cannot wrap);
    // count − 1 is zero only for a count of 1.
    std::uint64_t signs = 0;
    // Stays zero only when every row's count equals 1.
    std::uint64_t off_one = 0;
#pragma omp simd reduction(| : signs, off_one)
    for (std::uint64_t i = 0; i < rows; ++i) {
        // Cast to unsigned, so a negative end has its top bit set.
        const auto end = static_cast<std::uint64_t>(ptr[i + 1]);
        // A decreasing pair wraps to a huge count with the top bit set. Example: ptr {5, 2} gives
        // 2^64 − 3.
        const std::uint64_t count = end - static_cast<std::uint64_t>(ptr[i]);
        // Only bit 63 of `signs` is read at the end, so ORing whole values is enough.
        signs |= end | count;
        // Example: ptr {2, 3} gives count 1 and adds nothing, while ptr {2, 5} gives count 3 and
        // adds 2.
        off_one |= count - 1;
    }
    // The second loop covers exactly the stored entries of the share's rows, [ptr[0], ptr[rows]),
    // which the caller bounded by nnz.
    const auto first = static_cast<std::uint64_t>(ptr[0]);
    const auto last = static_cast<std::uint64_t>(ptr[rows]);
#pragma omp simd reduction(| : signs)
    // A negative column index sets bit 63 of `signs`.
    for (std::uint64_t k = first; k < last; ++k) {
        signs |= static_cast<std::uint64_t>(indices[k]);
    }
    *one_per_row = off_one == 0;
    // True when no end position, count or index was negative.
    return (signs >> 63) == 0;
}

// The per-share pass behind a staging block's stage_rows. s and z are the share's entries, ptr is
// its first row's indptr, indices its first stored entry, and first_column is row_offset + first,
// the column that row 0 of the share must hold.
__attribute__((always_inline)) inline unsigned nonnegative_fill_pass_body(
    const double* __restrict__ s, const double* __restrict__ z, const std::int64_t* __restrict__ ptr,
    const std::int64_t* __restrict__ indices, std::uint64_t count, std::uint64_t first_column,
    double* __restrict__ quotients) {
    // One loop, so that the loads and tests run in the shadow of the divisions.
    std::uint64_t outside = 0;
    // The caller has placed row k's single entry at indices[k]. That holds only while this stays
    // zero.
    std::uint64_t off_one = 0;
    std::uint64_t off_diagonal = 0;
#pragma omp simd reduction(| : outside, off_one, off_diagonal)
    for (std::uint64_t k = 0; k < count; ++k) {
        outside |= static_cast<std::uint64_t>((s[k] <= 0.0) | (z[k] <= 0.0));
        // Differences are taken in unsigned arithmetic. For a one-entry row, row_count − 1 is 0;
        // anything else, including a wrapped difference, leaves bits set.
        const std::uint64_t row_count = static_cast<std::uint64_t>(ptr[k + 1]) - static_cast<std::uint64_t>(ptr[k]);
        const auto column = static_cast<std::uint64_t>(indices[k]);
        // column >> 63 is 1 for a negative index, so a negative column also counts as not one
        // entry each.
        off_one |= (row_count - 1) | (column >> 63);
        // XOR is zero only when the column equals the diagonal column. Example: first_column 10, k
        // 2: column 12 gives 0, column 13 gives 1.
        off_diagonal |= column ^ (first_column + k);
        // Each quotient is formed whatever the tests find. csr_fill_staged copies them only after
        // every share returned no failure flag.
        quotients[k] = z[k] / s[k];
    }
    // The three flags are independent. kFillOffDiagonal alone still lets the caller write, but
    // through diagonal_values instead of a plain copy.
    return (outside != 0 ? kFillInputsFail : 0u) | (off_one != 0 ? kFillNotOneEach : 0u) |
           (off_diagonal != 0 ? kFillOffDiagonal : 0u);
}

// Three modes chosen by null pointers. Null z writes 1.0 on the diagonal, null s writes z[k], and
// otherwise z[k]/s[k]. Every stored entry off column first_column + k gets 0.0.
__attribute__((always_inline)) inline void diagonal_values_body(const double* __restrict__ z,
                                                                const double* __restrict__ s,
                                                                const std::int64_t* __restrict__ column,
                                                                double* __restrict__ out, std::uint64_t count,
                                                                std::uint64_t first_column) {
    // csr_fill_staged passes its staged quotients as z with s null, so it takes the second branch.
    if (z == nullptr) {
#pragma omp simd
        for (std::uint64_t k = 0; k < count; ++k) {
            out[k] = static_cast<std::uint64_t>(column[k]) == first_column + k ? 1.0 : 0.0;
        }
        return;
    }
    // Checked after z, so s alone being null selects the plain values.
    if (s == nullptr) {
#pragma omp simd
        for (std::uint64_t k = 0; k < count; ++k) {
            out[k] = static_cast<std::uint64_t>(column[k]) == first_column + k ? z[k] : 0.0;
        }
        return;
    }
#pragma omp simd
    for (std::uint64_t k = 0; k < count; ++k) {
        // The quotient is formed for every lane before the select, keeping the loop free of
        // branches.
        const double quotient = z[k] / s[k];
        out[k] = static_cast<std::uint64_t>(column[k]) == first_column + k ? quotient : 0.0;
    }
}

// Step to the boundary of the nonnegative orthant: the minimum of s[k]/(−d[k]) over entries with
// d[k] < 0. Example: s {2, 1}, d {−4, 1} gives ratios 0.5 and ∞, so the step is 0.5.
__attribute__((always_inline)) inline RatioPass ratio_pass_body(const double* __restrict__ s,
                                                                const double* __restrict__ d, std::uint64_t count) {
    // With no negative d, or count 0, the step stays infinite; an empty range returns {∞, 0, 0,
    // false}.
    double step = INFINITY;
    // zero_s and zero_d sum x·0.0. This is 0 while every entry is finite, and NaN as soon as one
    // is infinite or NaN, so the caller gets a finiteness test from the same pass.
    double zero_s = 0.0;
    double zero_d = 0.0;
    std::uint64_t outside = 0;
#pragma omp simd reduction(min : step) reduction(+ : zero_s, zero_d) reduction(| : outside)
    for (std::uint64_t k = 0; k < count; ++k) {
        zero_s += s[k] * 0.0;
        zero_d += d[k] * 0.0;
        // Negated, so an s that is NaN counts as outside, as well as s ≤ 0.
        outside |= static_cast<std::uint64_t>(!(s[k] > 0.0));
        // A d that is NaN fails d < 0 and gives ∞, so it never limits the step.
        const double ratio = d[k] < 0.0 ? s[k] / -d[k] : INFINITY;
        // The select form lets omp simd reduce by min. A NaN ratio (s NaN with d < 0) compares
        // false and leaves the step unchanged.
        step = ratio < step ? ratio : step;
    }
    // The caller must read `outside` and the zero sums to know whether `step` means anything.
    return {step, zero_s, zero_d, outside != 0};
}

/// soc_accumulate for K vectors with the sums in lanes (any order).
template <int K>
__attribute__((always_inline)) inline void soc_tail_sums_body(const double* __restrict__ a,
                                                              const double* __restrict__ b,
                                                              const double* __restrict__ c, std::uint64_t first,
                                                              std::uint64_t last, bool ratio_test, double ratio,
                                                              SocSums* t) {
    // The factors are read from *t. Each entry is multiplied by its factor before any product is
    // summed, while the maxima and zero sums use the raw entries.
    const double fa = t->fa;
    const double fb = t->fb;
    const double fc = t->fc;
    // Sums of this range only. Because the reduction may add in any lane order, they can differ
    // from a sequential sum by rounding.
    double aa = 0.0, bb = 0.0, cc = 0.0, ab = 0.0, ac = 0.0, bc = 0.0;
    double ma = 0.0, mb = 0.0, mc = 0.0, za = 0.0, zb = 0.0, zc = 0.0;
    // One bit per entry where b departs from ratio·a by more than kProportionalTolerance·|b|; only
    // set when ratio_test is on and K ≥ 2.
    std::uint64_t off = 0;
#pragma omp simd reduction(+ : aa, bb, cc, ab, ac, bc, za, zb, zc) reduction(max : ma, mb, mc) reduction(| : off)
    // Entries [first, last) of each vector.
    for (std::uint64_t i = first; i < last; ++i) {
        const double x = a[i] * fa;
        aa += x * x;
        // Select form so that omp simd can reduce by max. A NaN entry compares false and does not
        // raise the maximum.
        ma = std::fabs(a[i]) > ma ? std::fabs(a[i]) : ma;
        za += a[i] * 0.0;
        // K is a template constant, so these branches fold away. For K = 1, b and c are never read
        // and may be null.
        if (K >= 2) {
            const double y = b[i] * fb;
            bb += y * y;
            ab += x * y;
            mb = std::fabs(b[i]) > mb ? std::fabs(b[i]) : mb;
            zb += b[i] * 0.0;
            // Example: ratio 2, a 1, b 2 gives difference 0 and no bit. b 3 gives difference 1,
            // which sets a bit when 1 > kProportionalTolerance·3.
            off |= static_cast<std::uint64_t>(ratio_test &&
                                              std::fabs(b[i] - ratio * a[i]) > kProportionalTolerance * std::fabs(b[i]));
        }
        // For K = 3, bc reuses b[i]·fb because y is scoped to the K ≥ 2 block.
        if (K >= 3) {
            const double w = c[i] * fc;
            cc += w * w;
            ac += x * w;
            bc += (b[i] * fb) * w;
            mc = std::fabs(c[i]) > mc ? std::fabs(c[i]) : mc;
            zc += c[i] * 0.0;
        }
    }
    // The copy carries every field of *t that this loop does not compute. The new sums are then
    // written over it and merged into *t by soc_join.
    SocSums part = *t;
    part.aa = aa, part.bb = bb, part.cc = cc, part.ab = ab, part.ac = ac, part.bc = bc;
    part.ma = ma, part.mb = mb, part.mc = mc, part.zero_a = za, part.zero_b = zb, part.zero_c = zc;
    // True only when no entry of this range broke the ratio, and always true when ratio_test is
    // off.
    part.proportional = off == 0;
    // soc_join decides how this range's partial sums combine with those already in *t.
    soc_join(*t, part);
}

// --- second-order pair scalars in lanes ---------------------------------------------------------------

using Double2 = double __attribute__((vector_size(16)));
using Double8 = double __attribute__((vector_size(64)));

}  // namespace

// Square roots of whole vectors, exact per lane as the scalar one. Not
// always-inline: the lane templates they serve are also compiled on their own,
// without the instruction set; the flattened kernels below inline them.
template <>
struct LaneMath<Double2> {
    // The SSE2 square-root instruction rounds each lane exactly as std::sqrt does, so lane results
    // match the scalar path bitwise.
    static Double2 root(Double2 x) { return __builtin_ia32_sqrtpd(x); }
    template <class Mask>
    static Double2 choose(Mask m, Double2 a, Double2 b) {
        // GCC's vector ternary selects per lane: a where the mask lane is nonzero, b elsewhere.
        return m ? a : b;
    }
};

template <>
struct LaneMath<Double4> {
    // Marked avx2 so the 256-bit square root can be emitted; it is callable only on CPUs the
    // dispatcher has found to support AVX2.
    CONES_TARGET_AVX2 static Double4 root(Double4 x) { return __builtin_ia32_sqrtpd256(x); }
    template <class Mask>
    CONES_TARGET_AVX2 static Double4 choose(Mask m, Double4 a, Double4 b) {
        return m ? a : b;
    }
};

template <>
struct LaneMath<Double8> {
    // Double8 and __m512d have the same size, so reinterpret_cast passes the vector to the
    // intrinsic unchanged.
    CONES_TARGET_AVX512 static Double8 root(Double8 x) {
        return reinterpret_cast<Double8>(_mm512_sqrt_pd(reinterpret_cast<__m512d>(x)));
    }
    template <class Mask>
    CONES_TARGET_AVX512 static Double8 choose(Mask m, Double8 a, Double8 b) {
        return m ? a : b;
    }
};

namespace {

template <class V>
__attribute__((always_inline)) inline V lanes_at(const double* p) {
    V v;
    // memcpy accepts any alignment and avoids type-punning; compilers lower it to one unaligned
    // vector load.
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
__attribute__((always_inline)) inline void lanes_to(double* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

/// soc_point and soc_pair of `count` cones, sizeof(V)/8 at a time.
template <class V>
__attribute__((always_inline)) inline void soc_pair_lanes_body(SocPairChunk& c, std::uint64_t count) {
    // Lanes per vector: 2 for Double2, 4 for Double4, 8 for Double8.
    constexpr std::uint64_t lanes = sizeof(V) / sizeof(double);
    // Every step reads and writes a whole vector, even the last. Every array of the chunk must
    // therefore hold count rounded up to a multiple of `lanes`.
    for (std::uint64_t t = 0; t < count; t += lanes) {
        const V fs = lanes_at<V>(c.fs + t);
        const V fz = lanes_at<V>(c.fz + t);
        // The s and z points are formed from their own head, tail and factor inputs. Both are then
        // combined with c.sz by soc_pair.
        const SocPointOf<V> ps = soc_point(lanes_at<V>(c.s0 + t), lanes_at<V>(c.ss + t), fs);
        const SocPointOf<V> pz = soc_point(lanes_at<V>(c.z0 + t), lanes_at<V>(c.zz + t), fz);
        // soc_pair consumes both points, so it must follow the two soc_point calls.
        const SocPairOf<V> q = soc_pair(ps, pz, fs, fz, lanes_at<V>(c.sz + t));
        // Comma-separated stores, sequenced left to right. Each output array receives one vector
        // at offset t.
        lanes_to(c.s_head + t, ps.head), lanes_to(c.s_tail + t, ps.tail), lanes_to(c.s_root + t, ps.root);
        lanes_to(c.z_head + t, pz.head), lanes_to(c.z_tail + t, pz.tail), lanes_to(c.z_root + t, pz.root);
        lanes_to(c.inv_rs + t, q.inv_rs), lanes_to(c.inv_rz + t, q.inv_rz);
        lanes_to(c.s_bar0 + t, q.s0), lanes_to(c.z_bar0 + t, q.z0);
        lanes_to(c.gamma + t, q.gamma), lanes_to(c.inv_2gamma + t, q.inv_2gamma), lanes_to(c.wbar0 + t, q.wbar0);
        lanes_to(c.eta + t, q.eta), lanes_to(c.inv_eta + t, q.inv_eta);
    }
}

// Flattened, so that soc_point and soc_pair are inlined where their lanes run.
__attribute__((flatten)) void soc_pair_lanes_sse2(SocPairChunk& chunk, std::uint64_t count) {
    // No target attribute: SSE2 is part of the x86-64 baseline, so this variant runs on any CPU
    // this build runs on.
    soc_pair_lanes_body<Double2>(chunk, count);
}

// Callable only once the dispatcher has confirmed AVX2.
CONES_TARGET_AVX2 __attribute__((flatten)) void soc_pair_lanes_avx2(SocPairChunk& chunk, std::uint64_t count) {
    soc_pair_lanes_body<Double4>(chunk, count);
}

// Callable only once the dispatcher has confirmed AVX-512F.
CONES_TARGET_AVX512 __attribute__((flatten)) void soc_pair_lanes_avx512(SocPairChunk& chunk, std::uint64_t count) {
    soc_pair_lanes_body<Double8>(chunk, count);
}

// `dual` picks the lane test's template argument outside the loop, so each loop body has no branch
// on it. Triple k occupies t[3k..3k+2].
__attribute__((always_inline)) inline bool exp_surely_inside_body(const double* __restrict__ t, std::uint64_t count,
                                                                 bool dual, std::uint64_t* __restrict__ sure) {
    std::uint64_t unsure = 0;
    // The dual cone takes the true form of exp_lane_surely_inside, the primal cone the false form.
    if (dual) {
#pragma omp simd reduction(| : unsure)
        for (std::uint64_t k = 0; k < count; ++k) {
            const bool inside = exp_lane_surely_inside<true>(t + 3 * k);
            // sure[k] is 1 for a triple that passed the test and 0 for one the test could not
            // settle.
            sure[k] = static_cast<std::uint64_t>(inside);
            unsure |= static_cast<std::uint64_t>(!inside);
        }
    } else {
#pragma omp simd reduction(| : unsure)
        for (std::uint64_t k = 0; k < count; ++k) {
            const bool inside = exp_lane_surely_inside<false>(t + 3 * k);
            sure[k] = static_cast<std::uint64_t>(inside);
            unsure |= static_cast<std::uint64_t>(!inside);
        }
    }
    // True only when every triple passed, and true for count 0. When false, sure[] tells which
    // triples need further work.
    return unsure == 0;
}

/// A loop of one of the exponential lanes' triple functions (exp_lanes.hpp):
/// out of each triple of in, settled[k] whether it returned true.
template <bool (*Lane)(const double*, double*)>
__attribute__((always_inline)) inline bool exp_triples_body(const double* __restrict__ in, double* __restrict__ out,
                                                           std::uint64_t count, std::uint64_t* __restrict__ settled) {
    // Set when any triple's lane function returned false.
    std::uint64_t unsettled = 0;
#pragma omp simd reduction(| : unsettled)
    for (std::uint64_t k = 0; k < count; ++k) {
        // Each lane function reads three doubles from `in` and writes three to `out` for triple k.
        const bool done = Lane(in + 3 * k, out + 3 * k);
        settled[k] = static_cast<std::uint64_t>(done);
        unsettled |= static_cast<std::uint64_t>(!done);
    }
    // True when every triple settled, including for count 0. Otherwise settled[] marks those that
    // did not.
    return unsettled == 0;
}


// The kernels whose body is the same in every variant, compiled with the
// variant's instruction set: the rotations, the fill loops and the
// second-order column loops (four-column lanes where vectors are wide enough).
#define CONES_KERNEL_VARIANT(TARGET, ISA, LANES)                                                                      \
    TARGET void rotate_rows_##ISA(double* x, double* y, std::uint64_t count, double c, double s) {                     \
        ScalarJacobiLanes::rotate_rows(x, y, count, c, s);                                                             \
    }                                                                                                                  \
    TARGET bool any_not_positive_##ISA(const double* s, const double* z, std::uint64_t count) {                        \
        return any_not_positive_body(s, z, count);                                                                     \
    }                                                                                                                  \
    TARGET bool csr_rows_nonnegative_##ISA(const std::int64_t* ptr, std::uint64_t rows, const std::int64_t* indices,   \
                                           bool* one_per_row) {                                                        \
        return csr_rows_nonnegative_body(ptr, rows, indices, one_per_row);                                             \
    }                                                                                                                  \
    TARGET void diagonal_values_##ISA(const double* z, const double* s, const std::int64_t* column, double* out,       \
                                      std::uint64_t count, std::uint64_t first_column) {                               \
        diagonal_values_body(z, s, column, out, count, first_column);                                                  \
    }                                                                                                                  \
    TARGET unsigned nonnegative_fill_pass_##ISA(const double* s, const double* z, const std::int64_t* ptr,             \
                                                const std::int64_t* indices, std::uint64_t count,                     \
                                                std::uint64_t first_column, double* quotients) {                       \
        return nonnegative_fill_pass_body(s, z, ptr, indices, count, first_column, quotients);                         \
    }                                                                                                                  \
    TARGET void soc_scaling_panels_##ISA(const SocColumnOperators& ops, std::uint64_t first, std::uint64_t last,       \
                                         double* scratch, double* output) {                                            \
        soc_scaling_panels(ops, first, last, scratch, output);                                                         \
    }                                                                                                                  \
    TARGET void soc_scaling_fixed_##ISA(const SocColumnOperators& ops, double* output) {                               \
        soc_scaling_fixed<LANES>(ops, output);                                                                         \
    }                                                                                                                  \
    TARGET RatioPass ratio_pass_##ISA(const double* s, const double* d, std::uint64_t count) {                         \
        return ratio_pass_body(s, d, count);                                                                           \
    }                                                                                                                  \
    TARGET bool exp_surely_inside_##ISA(const double* t, std::uint64_t count, bool dual, std::uint64_t* sure) {        \
        return exp_surely_inside_body(t, count, dual, sure);                                                           \
    }                                                                                                                  \
    TARGET bool exp_gradients_##ISA(const double* s, double* g, std::uint64_t count, std::uint64_t* settled) {          \
        return exp_triples_body<exp_lane_gradient>(s, g, count, settled);                                              \
    }                                                                                                                  \
    TARGET bool exp_conjugates_##ISA(const double* z, double* s, std::uint64_t count, std::uint64_t* settled) {        \
        return exp_triples_body<exp_lane_conjugate>(z, s, count, settled);                                             \
    }                                                                                                                  \
    /* flatten: the double-double functions it calls become straight-line code in its lanes */                       \
    TARGET __attribute__((flatten)) bool exp_gradients_near_boundary_##ISA(const double* s, double* g,                \
                                                                          std::uint64_t count,                         \
                                                                          std::uint64_t* settled) {                    \
        return exp_triples_body<exp_lane_gradient_near_boundary>(s, g, count, settled);                                \
    }                                                                                                                  \
    TARGET __attribute__((flatten)) bool exp_conjugates_near_boundary_##ISA(const double* z, double* s,               \
                                                                           std::uint64_t count,                        \
                                                                           std::uint64_t* settled) {                   \
        return exp_triples_body<exp_lane_conjugate_near_boundary>(z, s, count, settled);                               \
    }                                                                                                                  \
    TARGET void soc_tail_sums_##ISA(int inputs, const double* a, const double* b, const double* c,                    \
                                    std::uint64_t first, std::uint64_t last, bool ratio_test, double ratio,           \
                                    SocSums* sums) {                                                                   \
        if (inputs == 1) {                                                                                             \
            soc_tail_sums_body<1>(a, b, c, first, last, ratio_test, ratio, sums);                                      \
        } else if (inputs == 2) {                                                                                      \
            soc_tail_sums_body<2>(a, b, c, first, last, ratio_test, ratio, sums);                                      \
        } else {                                                                                                       \
            soc_tail_sums_body<3>(a, b, c, first, last, ratio_test, ratio, sums);                                      \
        }                                                                                                              \
    }

// The SSE2 variant takes no target attribute and LANES false: the fixed second-order columns use
// four-column lanes only in the two wider variants.
CONES_KERNEL_VARIANT(, sse2, false)
CONES_KERNEL_VARIANT(CONES_TARGET_AVX2, avx2, true)
CONES_KERNEL_VARIANT(CONES_TARGET_AVX512, avx512, true)

#undef CONES_KERNEL_VARIANT
std::uint64_t largest_sse2(const double* x, const double* mask, std::uint64_t count, std::uint64_t none,
                           double* largest) {
    // The SSE2 search is the plain scan. Its position and value are what the two-pass searches
    // below must reproduce.
    return largest_scalar(x, mask, count, none, largest);
}

// The vector searches take two passes: the largest magnitude, by a maximum
// that passes over NaN (it returns its second operand when either is NaN), and
// then the first position holding exactly that value; none when it is 0. That
// is the position and value a strict scan from 0 finds.

/// |x_k|·mask_k for four entries from k.
CONES_TARGET_AVX2 __attribute__((always_inline)) inline __m256d magnitudes4(const double* x, const double* mask,
                                                                            std::uint64_t k) {
    // ANDNOT with −0.0 clears only the sign bit, giving |x| exactly.
    const __m256d v = _mm256_andnot_pd(_mm256_set1_pd(-0.0), _mm256_loadu_pd(x + k));
    // The masked product is the same multiplication as in the scalar scan, so equal inputs give
    // equal magnitudes.
    return mask != nullptr ? _mm256_mul_pd(v, _mm256_loadu_pd(mask + k)) : v;
}

CONES_TARGET_AVX2 std::uint64_t largest_avx2(const double* x, const double* mask, std::uint64_t count,
                                             std::uint64_t none, double* largest) {
    // Whole vectors cover [0, body), the scalar tail covers [body, count). Example: count 11 gives
    // body 8 and a tail of 8..10.
    const std::uint64_t body = count / 4 * 4;
    __m256d m0 = _mm256_setzero_pd();
    __m256d m1 = _mm256_setzero_pd();
    std::uint64_t k = 0;
    // Two accumulators take alternate vectors, so consecutive maxima do not wait on each other.
    for (; k + 8 <= body; k += 8) {
        // The new magnitudes come first. _mm256_max_pd returns its second operand when either is
        // NaN, so a NaN magnitude leaves m0 as it was.
        m0 = _mm256_max_pd(magnitudes4(x, mask, k), m0);
        m1 = _mm256_max_pd(magnitudes4(x, mask, k + 4), m1);
    }
    // A single leftover vector when body/4 is odd. Example: body 12 runs the pair loop over 0..7,
    // then this over 8..11.
    if (k < body) {
        m0 = _mm256_max_pd(magnitudes4(x, mask, k), m0);
    }
    // The lanes are spilled to memory to fold them with the same strict comparison as the tail.
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, _mm256_max_pd(m0, m1));
    double best = 0.0;
    // Strict > starting from 0.0, so lanes at 0 never raise `best`.
    for (double lane : lanes) {
        best = lane > best ? lane : best;
    }
    // The tail uses the scalar magnitudes, which equal the vector ones entry by entry.
    for (k = body; k < count; ++k) {
        const double v = mask != nullptr ? std::fabs(x[k]) * mask[k] : std::fabs(x[k]);
        best = v > best ? v : best;
    }
    *largest = best;
    // Only 0 reaches this branch, since no NaN can enter `best`. This matches the scalar scan,
    // which returns `none` with largest 0.
    if (!(best > 0.0)) {
        return none;
    }
    // Second pass: look for the first entry whose magnitude equals `best` exactly.
    const __m256d target = _mm256_set1_pd(best);
    // Vectors are scanned in order. The ordered equality never matches NaN, so the first vector
    // with a hit holds the first position.
    for (k = 0; k < body; k += 4) {
        const int hits = _mm256_movemask_pd(_mm256_cmp_pd(magnitudes4(x, mask, k), target, _CMP_EQ_OQ));
        if (hits != 0) {
            // movemask bit l is lane l, so ctz gives the lowest matching lane, that is the
            // smallest position in the vector.
            return k + static_cast<std::uint64_t>(__builtin_ctz(static_cast<unsigned>(hits)));
        }
    }
    // No bound needed: `best` came from an entry, and when it is not in [0, body) it is in the
    // tail.
    for (;; ++k) {  // in the tail, since the value is there
        const double v = mask != nullptr ? std::fabs(x[k]) * mask[k] : std::fabs(x[k]);
        if (v == best) {
            return k;
        }
    }
}

/// |x_k|·mask_k for the live entries of eight from k, 0.0 for the others.
CONES_TARGET_AVX512 __attribute__((always_inline)) inline __m512d magnitudes8(const double* x, const double* mask,
                                                                              std::uint64_t k, __mmask8 live) {
    // Dead lanes load 0.0 without touching memory. The AND with 0x7fff… clears the sign bit,
    // giving |x|.
    const __m512d v = _mm512_castsi512_pd(_mm512_and_si512(_mm512_castpd_si512(_mm512_maskz_loadu_pd(live, x + k)),
                                                           _mm512_set1_epi64(0x7fffffffffffffffLL)));
    // Multiplying by the masked-load zeros keeps dead lanes at 0.0, as long as the live x values
    // are finite.
    return mask != nullptr ? _mm512_mul_pd(v, _mm512_maskz_loadu_pd(live, mask + k)) : v;
}

CONES_TARGET_AVX512 std::uint64_t largest_avx512(const double* x, const double* mask, std::uint64_t count,
                                                 std::uint64_t none, double* largest) {
    // Lanes past the end load 0.0, which never wins.
    auto live = [count](std::uint64_t k) {
        // Example: count − k = 3 gives the mask 0b111. The expression is only evaluated for k <
        // count.
        return count - k >= 8 ? static_cast<__mmask8>(0xff) : static_cast<__mmask8>((1u << (count - k)) - 1);
    };
    __m512d m0 = _mm512_setzero_pd();
    __m512d m1 = _mm512_setzero_pd();
    std::uint64_t k = 0;
    // Full vectors in pairs, 16 entries per step, into the two accumulators.
    for (; k + 16 <= count; k += 16) {
        m0 = _mm512_max_pd(magnitudes8(x, mask, k, 0xff), m0);
        m1 = _mm512_max_pd(magnitudes8(x, mask, k + 8, 0xff), m1);
    }
    // At most two steps, each one masked vector. This also covers a count below 16.
    for (; k < count; k += 8) {
        m0 = _mm512_max_pd(magnitudes8(x, mask, k, live(k)), m0);
    }
    // The reduction takes the largest of all lanes. Dead and skipped lanes hold 0.0 and cannot
    // win.
    const double best = _mm512_reduce_max_pd(_mm512_max_pd(m0, m1));
    *largest = best;
    // Returns `none` with largest 0 when nothing is positive, as the scalar scan does.
    if (!(best > 0.0)) {
        return none;
    }
    const __m512d target = _mm512_set1_pd(best);
    // Unbounded: `best` is the magnitude of some live entry, so a hit occurs before k passes
    // count.
    for (k = 0;; k += 8) {
        const __mmask8 hits = _mm512_cmp_pd_mask(magnitudes8(x, mask, k, live(k)), target, _CMP_EQ_OQ);
        if (hits != 0) {
            // ctz of the 8-bit hit mask gives the lowest lane, the first position in this vector.
            return k + static_cast<std::uint64_t>(__builtin_ctz(hits));
        }
    }
}

/// The Jacobi loops on eight lanes. A search keeps, per lane, the largest
/// magnitude it has seen and where (strictly larger replaces, so a NaN never
/// enters), in two sets of lanes for alternate vectors; the answer is the
/// smallest position among the lanes holding the overall largest, which is
/// the first position a strict scan would keep.
struct Avx512JacobiLanes : SearchesFromLargest<Avx512JacobiLanes> {
    // Lanes below `left`, all eight from 8 up. Example: left 5 gives 0b11111.
    CONES_TARGET_AVX512 static __mmask8 live(std::uint64_t left) {
        return left >= 8 ? static_cast<__mmask8>(0xff) : static_cast<__mmask8>((1u << left) - 1);
    }

    /// The first k in [from, count) with the largest |x_k|, `from` when none
    /// exceeds 0.
    CONES_TARGET_AVX512 static std::uint64_t largest_from(const double* x, std::uint64_t from, std::uint64_t count,
                                                          double* largest) {
        // Lanes are compared with `start` as unsigned 64-bit positions to mask off the entries
        // before `from`.
        const __m512i start = _mm512_set1_epi64(static_cast<long long>(from));
        const __m512i eight = _mm512_set1_epi64(8);
        __m512d m0 = _mm512_setzero_pd();
        __m512d m1 = _mm512_setzero_pd();
        // A lane whose entries are all 0 or masked keeps `from`, so the final pick returns `from`
        // when no entry exceeds 0.
        __m512i at0 = start;  // a lane that takes nothing keeps `from`
        __m512i at1 = start;
        __m512i k0 = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
        // Vectors from the one holding `from`, the entries before it masked off.
        std::uint64_t k = from / 8 * 8;
        // k0 holds the positions of the first vector's lanes, and k1 those of the vector after it.
        k0 = _mm512_add_epi64(k0, _mm512_set1_epi64(static_cast<long long>(k)));
        // Two vectors per step; k0 moves by 16 through the end of the loop body.
        for (; k < count; k += 16) {
            const __m512i k1 = _mm512_add_epi64(k0, eight);
            // The first vector needs both tests: position below count, and not below from. Only
            // the first iteration can actually straddle `from`.
            const __mmask8 on0 = _mm512_mask_cmp_epu64_mask(live(count - k), k0, start, _MM_CMPINT_NLT);
            // The second vector starts at k + 8, past `from`, so it needs only the count mask; it
            // is empty when k + 8 ≥ count, and then no load happens.
            const __mmask8 on1 = k + 8 < count ? live(count - k - 8) : 0;
            const __m512d x0 = magnitudes8(x, nullptr, k, on0);
            const __m512d x1 = magnitudes8(x, nullptr, k + 8, on1);
            // Strictly greater and ordered. A tie or a NaN never replaces, so each lane keeps its
            // first position of its largest value.
            const __mmask8 larger0 = _mm512_cmp_pd_mask(x0, m0, _CMP_GT_OQ);
            const __mmask8 larger1 = _mm512_cmp_pd_mask(x1, m1, _CMP_GT_OQ);
            m0 = _mm512_mask_mov_pd(m0, larger0, x0);
            m1 = _mm512_mask_mov_pd(m1, larger1, x1);
            // Each lane's position moves with its maximum.
            at0 = _mm512_mask_mov_epi64(at0, larger0, k0);
            at1 = _mm512_mask_mov_epi64(at1, larger1, k1);
            // Next pair: k1 + 8 is k0 + 16.
            k0 = _mm512_add_epi64(k1, eight);
        }
        // When the largest is 0 every lane holds (0, from).
        const double m = _mm512_reduce_max_pd(_mm512_max_pd(m0, m1));
        *largest = m;
        const __m512d target = _mm512_set1_pd(m);
        // All ones as unsigned, larger than any position, so lanes not holding m drop out of the
        // minimum.
        const __m512i none = _mm512_set1_epi64(-1);
        // Within a lane the position is that lane's first of m. The minimum over all lanes holding
        // m is therefore the first position overall. Example: lanes with m at positions 12 and 5
        // give 5.
        return _mm512_reduce_min_epu64(
            _mm512_min_epu64(_mm512_mask_mov_epi64(none, _mm512_cmp_pd_mask(m0, target, _CMP_EQ_OQ), at0),
                             _mm512_mask_mov_epi64(none, _mm512_cmp_pd_mask(m1, target, _CMP_EQ_OQ), at1)));
    }

    // The row rotation is element-wise and uses the scalar loop, which rounds the same at every
    // width.
    CONES_TARGET_AVX512 static void rotate_rows(double* x, double* y, std::uint64_t count, double c, double s) {
        ScalarJacobiLanes::rotate_rows(x, y, count, c, s);
    }

    /// Eight rows at a time: columns p and q gathered, rotated and scattered
    /// back; the maxima of those rows below q brought up to date from the new
    /// entries or rescanned, and all eight folded into the next search.
    CONES_TARGET_AVX512 static std::uint64_t rotate_columns(double* a, std::uint64_t n, std::uint64_t p,
                                                            std::uint64_t q, double c, double s,
                                                            const JacobiRowMaxima& rows, double* largest) {
        // Rotates columns p and q of the row-major n×n matrix a: a[r][p] becomes c·x − s·y and
        // a[r][q] becomes c·y + s·x. It also keeps `rows` up to date, each row's largest magnitude
        // right of its diagonal and its column.
        const __m512d vc = _mm512_set1_pd(c);
        const __m512d vs = _mm512_set1_pd(s);
        const auto step = static_cast<long long>(n);
        // Element offsets of eight consecutive rows. The gather scale of 8 turns them into byte
        // offsets from a + p or a + q.
        __m512i offsets = _mm512_set_epi64(7 * step, 6 * step, 5 * step, 4 * step, 3 * step, 2 * step, step, 0);
        const __m512i advance = _mm512_set1_epi64(8 * step);
        __m512i row = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
        const __m512i eight = _mm512_set1_epi64(8);
        const __m512i vp = _mm512_set1_epi64(static_cast<long long>(p));
        const __m512i vq = _mm512_set1_epi64(static_cast<long long>(q));
        const __m512d dp = _mm512_set1_pd(static_cast<double>(p));
        const __m512d dq = _mm512_set1_pd(static_cast<double>(q));
        const __m512i magnitude = _mm512_set1_epi64(0x7fffffffffffffffLL);
        __m512d next_m = _mm512_setzero_pd();
        __m512i next_at = _mm512_setzero_si512();
        // Row r's recorded maximum covers columns r+1..n−1, so only rows with r < q can have
        // column q in range, and only rows with r < p can have column p.
        for (std::uint64_t i = 0; i < n; i += 8) {
            const __mmask8 on = live(n - i);
            // Masked gathers leave dead lanes at 0.0 and do not read past the last row.
            const __m512d x = _mm512_mask_i64gather_pd(_mm512_setzero_pd(), on, offsets, a + p, 8);
            const __m512d y = _mm512_mask_i64gather_pd(_mm512_setzero_pd(), on, offsets, a + q, 8);
            // The same two products and one subtraction or addition per lane as the scalar
            // rotation.
            const __m512d xp = _mm512_sub_pd(_mm512_mul_pd(x, vc), _mm512_mul_pd(y, vs));
            const __m512d xq = _mm512_add_pd(_mm512_mul_pd(y, vc), _mm512_mul_pd(x, vs));
            // Stored before the maxima are refreshed, so a row rescanned below sees its new
            // entries.
            _mm512_mask_i64scatter_pd(a + p, on, offsets, xp, 8);
            _mm512_mask_i64scatter_pd(a + q, on, offsets, xq, 8);
            // Row n−1 has no entry right of its diagonal, so it is left out of the search.
            const __mmask8 searched = live(n - 1 - i);
            __m512d b;
            // Vectors whose first row is at or past q hold no row whose range includes column q,
            // and their maxima stand.
            if (i < q) {
                const __mmask8 below_q = _mm512_mask_cmplt_epu64_mask(on, row, vq);
                const __mmask8 below_p = _mm512_mask_cmplt_epu64_mask(on, row, vp);
                // Maxima are read for every searched lane. Recorded columns are read only where
                // they may have changed.
                b = _mm512_maskz_loadu_pd(searched, rows.best + i);
                __m512d col = _mm512_maskz_loadu_pd(below_q, rows.column + i);
                // stale marks rows whose recorded maximum sat in column p or q, both just
                // rewritten. Columns are stored as doubles, exact for any index below 2^53.
                const __mmask8 stale = _mm512_mask_cmp_pd_mask(below_q, col, dp, _CMP_EQ_OQ) |
                                       _mm512_mask_cmp_pd_mask(below_q, col, dq, _CMP_EQ_OQ);
                // kept rows still have a valid maximum elsewhere; the new p and q entries only
                // compete with it.
                const __mmask8 kept = below_q & static_cast<__mmask8>(~stale);
                // The sign bit is cleared by an AND, giving the magnitudes of the new column
                // entries.
                const __m512d mp = _mm512_castsi512_pd(_mm512_and_si512(_mm512_castpd_si512(xp), magnitude));
                const __m512d mq = _mm512_castsi512_pd(_mm512_and_si512(_mm512_castpd_si512(xq), magnitude));
                // Rows whose maximum stayed elsewhere: the new entries compete with it.
                const __mmask8 take_p =
                    (kept & below_p) & (_mm512_cmp_pd_mask(mp, b, _CMP_GT_OQ) |
                                        (_mm512_cmp_pd_mask(mp, b, _CMP_EQ_OQ) & _mm512_cmp_pd_mask(dp, col, _CMP_LT_OQ)));
                // Rows whose maximum was in column p or q, where a new entry
                // still reaches it (refresh_row gives the reasons); never row
                // p, which the row rotation changed everywhere.
                const __mmask8 moved = _mm512_mask_cmpneq_epu64_mask(stale, row, vp);
                // For a stale row, any other entry is at most the old maximum b. A new p entry ≥ b
                // is therefore the row's largest, and column p lies left of q.
                const __mmask8 reach_p = (moved & below_p) & _mm512_cmp_pd_mask(mp, b, _CMP_GE_OQ);
                // When both new entries reach, the larger wins and p takes a tie, being further
                // left.
                const __mmask8 p_over_q = _mm512_cmp_pd_mask(mp, mq, _CMP_GE_OQ);
                // q reaches on a tie with b only when the old maximum was at q itself. No entry
                // left of q could then equal b, and p's new entry is below b.
                const __mmask8 reach_q = (moved & static_cast<__mmask8>(~reach_p)) &
                                         (_mm512_cmp_pd_mask(mq, b, _CMP_GT_OQ) |
                                          (_mm512_cmp_pd_mask(mq, b, _CMP_EQ_OQ) & _mm512_cmp_pd_mask(col, dq, _CMP_EQ_OQ)));
                // take_p and the p half of reach_p are applied first, so the q test below compares
                // against the updated b.
                const __mmask8 set_p = take_p | (reach_p & p_over_q);
                b = _mm512_mask_mov_pd(b, set_p, mp);
                col = _mm512_mask_mov_pd(col, set_p, dp);
                // For kept rows, q wins when strictly larger, or when equal with q left of the
                // recorded column, as a left-to-right scan would keep.
                const __mmask8 take_q =
                    (kept & (_mm512_cmp_pd_mask(mq, b, _CMP_GT_OQ) |
                             (_mm512_cmp_pd_mask(mq, b, _CMP_EQ_OQ) & _mm512_cmp_pd_mask(dq, col, _CMP_LT_OQ)))) |
                    (reach_p & static_cast<__mmask8>(~p_over_q)) | reach_q;
                b = _mm512_mask_mov_pd(b, take_q, mq);
                col = _mm512_mask_mov_pd(col, take_q, dq);
                // Stale rows that neither new entry reaches could have their maximum anywhere.
                // Example: a maximum of 5 at column p, with new magnitudes 2 at p and 1 at q.
                const unsigned rescanned = stale & static_cast<unsigned>(~(reach_p | reach_q));
                // One lane at a time, lowest set bit first.
                for (unsigned left = rescanned; left != 0; left &= left - 1) {
                    const auto lane = static_cast<unsigned>(__builtin_ctz(left));
                    double m = 0.0;
                    // The row is rescanned from its own diagonal onward.
                    const std::uint64_t at = largest_from(a + (i + lane) * n, i + lane + 1, n, &m);
                    b = _mm512_mask_mov_pd(b, static_cast<__mmask8>(1u << lane), _mm512_set1_pd(m));
                    col = _mm512_mask_mov_pd(col, static_cast<__mmask8>(1u << lane),
                                             _mm512_set1_pd(static_cast<double>(at)));
                }
                // Stored only for rows below q; the other lanes of `rows` stay as they were.
                _mm512_mask_storeu_pd(rows.best + i, below_q, b);
                _mm512_mask_storeu_pd(rows.column + i, below_q, col);
            } else {
                // These rows' maxima are unaffected; they are only read for the search below.
                b = _mm512_maskz_loadu_pd(searched, rows.best + i);
            }
            // The next search, folded in: rows come in order, so strictly
            // larger keeps each lane's first.
            const __mmask8 larger = _mm512_mask_cmp_pd_mask(searched, b, next_m, _CMP_GT_OQ);
            next_m = _mm512_mask_mov_pd(next_m, larger, b);
            next_at = _mm512_mask_mov_epi64(next_at, larger, row);
            offsets = _mm512_add_epi64(offsets, advance);
            row = _mm512_add_epi64(row, eight);
        }
        // If every searched maximum is 0, all lanes hold (0, 0), and row 0 is returned.
        const double m = _mm512_reduce_max_pd(next_m);
        *largest = m;
        // Smallest row among the lanes holding the overall largest, which is the first row a scan
        // in order would keep.
        return _mm512_mask_reduce_min_epu64(_mm512_cmp_pd_mask(next_m, _mm512_set1_pd(m), _CMP_EQ_OQ), next_at);
    }
};

/// The Jacobi loops on four lanes, as the eight of Avx512JacobiLanes: masks
/// are vectors, positions are held as doubles (exact), and columns p and q,
/// gathered, are stored back one entry at a time (AVX2 has no scatter).
struct Avx2JacobiLanes : SearchesFromLargest<Avx2JacobiLanes> {
    /// All ones in the lanes below `left`.
    CONES_TARGET_AVX2 static __m256d live(std::uint64_t left) {
        // A lane is all ones when its index is below `bound`, compared as signed 64-bit integers.
        // Example: left 2 sets lanes 0 and 1.
        const auto bound = static_cast<long long>(left >= 4 ? 4 : left);
        return _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(bound), _mm256_set_epi64x(3, 2, 1, 0)));
    }

    CONES_TARGET_AVX2 static __m256d magnitudes(const double* x, __m256d live) {
        // Masked load: dead lanes read as 0.0 and their memory is not touched.
        return _mm256_andnot_pd(_mm256_set1_pd(-0.0), _mm256_maskload_pd(x, _mm256_castpd_si256(live)));
    }

    CONES_TARGET_AVX2 static double horizontal_max(__m256d x) {
        // Swapping the 128-bit halves, then the pairs within each half (immediate 5), leaves the
        // maximum of all four in lane 0.
        const __m256d half = _mm256_max_pd(x, _mm256_permute2f128_pd(x, x, 1));
        return _mm256_cvtsd_f64(_mm256_max_pd(half, _mm256_permute_pd(half, 5)));
    }

    CONES_TARGET_AVX2 static double horizontal_min(__m256d x) {
        const __m256d half = _mm256_min_pd(x, _mm256_permute2f128_pd(x, x, 1));
        return _mm256_cvtsd_f64(_mm256_min_pd(half, _mm256_permute_pd(half, 5)));
    }

    /// The smallest position among the lanes that hold the largest magnitude m.
    CONES_TARGET_AVX2 static std::uint64_t first_of(__m256d m0, __m256d at0, __m256d m1, __m256d at1,
                                                    double* largest) {
        const double m = horizontal_max(_mm256_max_pd(m0, m1));
        *largest = m;
        const __m256d target = _mm256_set1_pd(m);
        // Lanes not holding m get +∞, so the minimum skips them. Positions are doubles, exact
        // below 2^53.
        const __m256d none = _mm256_set1_pd(HUGE_VAL);
        const __m256d at = _mm256_min_pd(_mm256_blendv_pd(none, at0, _mm256_cmp_pd(m0, target, _CMP_EQ_OQ)),
                                         _mm256_blendv_pd(none, at1, _mm256_cmp_pd(m1, target, _CMP_EQ_OQ)));
        // The result is cast back from an exact double to an integer position.
        return static_cast<std::uint64_t>(horizontal_min(at));
    }

    CONES_TARGET_AVX2 static std::uint64_t largest_from(const double* x, std::uint64_t from, std::uint64_t count,
                                                        double* largest) {
        // Positions are doubles here because AVX2 has no unsigned 64-bit compare.
        const __m256d start = _mm256_set1_pd(static_cast<double>(from));
        const __m256d four = _mm256_set1_pd(4.0);
        __m256d m0 = _mm256_setzero_pd();
        __m256d m1 = _mm256_setzero_pd();
        __m256d at0 = start;  // a lane that takes nothing keeps `from`
        __m256d at1 = start;
        // As on eight lanes: start at the vector holding `from` and mask its earlier lanes.
        // Example: from 6 gives k 4, with lanes 4 and 5 off.
        std::uint64_t k = from / 4 * 4;
        __m256d k0 = _mm256_add_pd(_mm256_set_pd(3.0, 2.0, 1.0, 0.0), _mm256_set1_pd(static_cast<double>(k)));
        for (; k < count; k += 8) {
            const __m256d k1 = _mm256_add_pd(k0, four);
            // The mask combines the count bound with position ≥ from.
            const __m256d on0 = _mm256_and_pd(live(count - k), _mm256_cmp_pd(k0, start, _CMP_GE_OQ));
            // The second vector lies wholly past `from`. It is empty when k + 4 ≥ count.
            const __m256d on1 = k + 4 < count ? live(count - k - 4) : _mm256_setzero_pd();
            const __m256d x0 = magnitudes(x + k, on0);
            const __m256d x1 = magnitudes(x + k + 4, on1);
            const __m256d larger0 = _mm256_cmp_pd(x0, m0, _CMP_GT_OQ);
            const __m256d larger1 = _mm256_cmp_pd(x1, m1, _CMP_GT_OQ);
            m0 = _mm256_blendv_pd(m0, x0, larger0);
            m1 = _mm256_blendv_pd(m1, x1, larger1);
            at0 = _mm256_blendv_pd(at0, k0, larger0);
            at1 = _mm256_blendv_pd(at1, k1, larger1);
            k0 = _mm256_add_pd(k1, four);
        }
        return first_of(m0, at0, m1, at1, largest);
    }

    CONES_TARGET_AVX2 static void rotate_rows(double* x, double* y, std::uint64_t count, double c, double s) {
        ScalarJacobiLanes::rotate_rows(x, y, count, c, s);
    }

    /// The four lanes of x into x0[0], x0[n], x0[2n], x0[3n].
    CONES_TARGET_AVX2 static void store_column(double* x0, std::uint64_t n, __m256d x) {
        const __m128d low = _mm256_castpd256_pd128(x);
        const __m128d high = _mm256_extractf128_pd(x, 1);
        _mm_storel_pd(x0, low);
        _mm_storeh_pd(x0 + n, low);
        _mm_storel_pd(x0 + 2 * n, high);
        _mm_storeh_pd(x0 + 3 * n, high);
    }

    /// Four rows at a time, as Avx512JacobiLanes::rotate_columns.
    CONES_TARGET_AVX2 static std::uint64_t rotate_columns(double* a, std::uint64_t n, std::uint64_t p,
                                                          std::uint64_t q, double c, double s,
                                                          const JacobiRowMaxima& rows, double* largest) {
        const __m256d vc = _mm256_set1_pd(c);
        const __m256d vs = _mm256_set1_pd(s);
        const auto step = static_cast<long long>(n);
        // The offsets stay fixed, and each gather's base moves to a + i·n + p or a + i·n + q
        // instead.
        const __m256i offsets = _mm256_set_epi64x(3 * step, 2 * step, step, 0);
        __m256d row = _mm256_set_pd(3.0, 2.0, 1.0, 0.0);
        const __m256d four = _mm256_set1_pd(4.0);
        const __m256d dp = _mm256_set1_pd(static_cast<double>(p));
        const __m256d dq = _mm256_set1_pd(static_cast<double>(q));
        const __m256d sign = _mm256_set1_pd(-0.0);
        // Two sets of lanes for the search, for alternate chunks.
        __m256d next_m[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
        __m256d next_at[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
        for (std::uint64_t i = 0; i < n; i += 4) {
            const __m256d on = live(n - i);
            // Dead lanes are masked, so the gather stops at row n−1.
            const __m256d x = _mm256_mask_i64gather_pd(_mm256_setzero_pd(), a + i * n + p, offsets, on, 8);
            const __m256d y = _mm256_mask_i64gather_pd(_mm256_setzero_pd(), a + i * n + q, offsets, on, 8);
            const __m256d xp = _mm256_sub_pd(_mm256_mul_pd(x, vc), _mm256_mul_pd(y, vs));
            const __m256d xq = _mm256_add_pd(_mm256_mul_pd(y, vc), _mm256_mul_pd(x, vs));
            // AVX2 has no scatter: four full rows go back through store_column, one double each.
            if (i + 4 <= n) {
                store_column(a + i * n + p, n, xp);
                store_column(a + i * n + q, n, xq);
            } else {
                // A partial last chunk is spilled to the stack and stored only for its n − i live
                // rows.
                alignas(32) double new_p[4];
                alignas(32) double new_q[4];
                _mm256_store_pd(new_p, xp);
                _mm256_store_pd(new_q, xq);
                // Only the rows that exist are written.
                for (std::uint64_t l = 0; l < n - i; ++l) {
                    a[(i + l) * n + p] = new_p[l];
                    a[(i + l) * n + q] = new_q[l];
                }
            }
            // Row n−1 is excluded, as on eight lanes.
            const __m256d searched = live(n - 1 - i);
            __m256d b;
            if (i < q) {
                const __m256d below_q = _mm256_and_pd(on, _mm256_cmp_pd(row, dq, _CMP_LT_OQ));
                const __m256d below_p = _mm256_and_pd(on, _mm256_cmp_pd(row, dp, _CMP_LT_OQ));
                b = _mm256_maskload_pd(rows.best + i, _mm256_castpd_si256(searched));
                __m256d col = _mm256_maskload_pd(rows.column + i, _mm256_castpd_si256(below_q));
                // Same classification as on eight lanes, with compare results as all-ones vectors
                // instead of bitmasks.
                const __m256d stale = _mm256_and_pd(
                    below_q, _mm256_or_pd(_mm256_cmp_pd(col, dp, _CMP_EQ_OQ), _mm256_cmp_pd(col, dq, _CMP_EQ_OQ)));
                const __m256d kept = _mm256_andnot_pd(stale, below_q);
                const __m256d mp = _mm256_andnot_pd(sign, xp);
                const __m256d mq = _mm256_andnot_pd(sign, xq);
                // As on eight lanes: rows whose maximum stayed elsewhere, and
                // rows whose maximum was in column p or q that a new entry reaches.
                const __m256d take_p = _mm256_and_pd(
                    _mm256_and_pd(kept, below_p),
                    _mm256_or_pd(_mm256_cmp_pd(mp, b, _CMP_GT_OQ),
                                 _mm256_and_pd(_mm256_cmp_pd(mp, b, _CMP_EQ_OQ), _mm256_cmp_pd(dp, col, _CMP_LT_OQ))));
                // Row p is never treated as moved, because the row rotation changed its whole
                // range.
                const __m256d moved = _mm256_and_pd(stale, _mm256_cmp_pd(row, dp, _CMP_NEQ_OQ));  // never row p
                const __m256d reach_p =
                    _mm256_and_pd(_mm256_and_pd(moved, below_p), _mm256_cmp_pd(mp, b, _CMP_GE_OQ));
                const __m256d p_over_q = _mm256_cmp_pd(mp, mq, _CMP_GE_OQ);
                const __m256d reach_q = _mm256_and_pd(
                    _mm256_andnot_pd(reach_p, moved),
                    _mm256_or_pd(_mm256_cmp_pd(mq, b, _CMP_GT_OQ),
                                 _mm256_and_pd(_mm256_cmp_pd(mq, b, _CMP_EQ_OQ), _mm256_cmp_pd(col, dq, _CMP_EQ_OQ))));
                const __m256d set_p = _mm256_or_pd(take_p, _mm256_and_pd(reach_p, p_over_q));
                b = _mm256_blendv_pd(b, mp, set_p);
                col = _mm256_blendv_pd(col, dp, set_p);
                const __m256d take_q = _mm256_or_pd(
                    _mm256_and_pd(kept, _mm256_or_pd(_mm256_cmp_pd(mq, b, _CMP_GT_OQ),
                                                     _mm256_and_pd(_mm256_cmp_pd(mq, b, _CMP_EQ_OQ),
                                                                   _mm256_cmp_pd(dq, col, _CMP_LT_OQ)))),
                    _mm256_or_pd(_mm256_andnot_pd(p_over_q, reach_p), reach_q));
                b = _mm256_blendv_pd(b, mq, take_q);
                col = _mm256_blendv_pd(col, dq, take_q);
                // known marks rows below q except stale ones neither new entry reached. Those rows
                // are stored now; the rest are left to rescan.
                const __m256d known = _mm256_andnot_pd(_mm256_andnot_pd(_mm256_or_pd(reach_p, reach_q), stale), below_q);
                _mm256_maskstore_pd(rows.best + i, _mm256_castpd_si256(known), b);
                _mm256_maskstore_pd(rows.column + i, _mm256_castpd_si256(known), col);
                // Rows to rescan: below q but not known.
                const auto rescanned =
                    static_cast<unsigned>(_mm256_movemask_pd(_mm256_andnot_pd(known, below_q)));
                for (unsigned left = rescanned; left != 0; left &= left - 1) {
                    const auto lane = static_cast<unsigned>(__builtin_ctz(left));
                    // rescan comes from SearchesFromLargest. b then takes that row's rows.best,
                    // read after the rescan.
                    rescan(rows, i + lane);
                    const __m256d here_lane = _mm256_castsi256_pd(
                        _mm256_cmpeq_epi64(_mm256_set1_epi64x(lane), _mm256_set_epi64x(3, 2, 1, 0)));
                    // The lane select is built by comparing the lane number with each lane's
                    // index.
                    b = _mm256_blendv_pd(b, _mm256_set1_pd(rows.best[i + lane]), here_lane);
                }
            } else {
                b = _mm256_maskload_pd(rows.best + i, _mm256_castpd_si256(searched));
            }
            // The next search, folded in: rows come in order, so strictly
            // larger keeps each lane's first.
            const std::uint64_t set = (i / 4) % 2;
            const __m256d larger = _mm256_and_pd(searched, _mm256_cmp_pd(b, next_m[set], _CMP_GT_OQ));
            next_m[set] = _mm256_blendv_pd(next_m[set], b, larger);
            next_at[set] = _mm256_blendv_pd(next_at[set], row, larger);
            row = _mm256_add_pd(row, four);
        }
        // first_of picks the smallest row among all lanes of both sets holding the largest
        // maximum.
        return first_of(next_m[0], next_at[0], next_m[1], next_at[1], largest);
    }
};

/// The tracked Jacobi decomposition with each variant's loops.
__attribute__((flatten)) void jacobi_tracked_sse2(double* a, double* v, std::uint64_t n, double* scratch,
                                                 JacobiPivotObserver observer, void* context) {
    // Each variant runs the same tracked loop, and only the policy's search and rotation loops
    // differ.
    jacobi_tracked_loop<ScalarJacobiLanes>(a, v, n, scratch, observer, context);
}

CONES_TARGET_AVX2 __attribute__((flatten)) void jacobi_tracked_avx2(double* a, double* v, std::uint64_t n,
                                                                    double* scratch, JacobiPivotObserver observer,
                                                                    void* context) {
    // Flattened under the AVX2 target, so the policy's loops are inlined with AVX2 enabled.
    jacobi_tracked_loop<Avx2JacobiLanes>(a, v, n, scratch, observer, context);
}

// Flattened, so that the policy's loops are inlined where they run with AVX-512.
CONES_TARGET_AVX512 __attribute__((flatten)) void jacobi_tracked_avx512(double* a, double* v, std::uint64_t n, double* scratch,
                                               JacobiPivotObserver observer, void* context) {
    // As for AVX2, with the AVX-512 policy.
    jacobi_tracked_loop<Avx512JacobiLanes>(a, v, n, scratch, observer, context);
}

// select_host_isa indexes this table by the HostIsa value, so each entry's position must equal its
// isa's value. Within an entry, the pointers follow HostKernels' member order, since aggregate
// initialisation is positional.
constexpr HostKernels kVariants[] = {
    {HostIsa::sse2, &rotate_rows_sse2, &largest_sse2, &any_not_positive_sse2, &csr_rows_nonnegative_sse2,
     &diagonal_values_sse2, &nonnegative_fill_pass_sse2, &soc_scaling_panels_sse2,
     &soc_scaling_fixed_sse2, &ratio_pass_sse2, &soc_tail_sums_sse2, &soc_pair_lanes_sse2,
     &jacobi_tracked_sse2, &exp_surely_inside_sse2, &exp_gradients_sse2, &exp_conjugates_sse2, &exp_gradients_near_boundary_sse2, &exp_conjugates_near_boundary_sse2},
    {HostIsa::avx2, &rotate_rows_avx2, &largest_avx2, &any_not_positive_avx2, &csr_rows_nonnegative_avx2,
     &diagonal_values_avx2, &nonnegative_fill_pass_avx2, &soc_scaling_panels_avx2,
     &soc_scaling_fixed_avx2, &ratio_pass_avx2, &soc_tail_sums_avx2, &soc_pair_lanes_avx2,
     &jacobi_tracked_avx2, &exp_surely_inside_avx2, &exp_gradients_avx2, &exp_conjugates_avx2, &exp_gradients_near_boundary_avx2, &exp_conjugates_near_boundary_avx2},
    {HostIsa::avx512, &rotate_rows_avx512, &largest_avx512, &any_not_positive_avx512, &csr_rows_nonnegative_avx512,
     &diagonal_values_avx512, &nonnegative_fill_pass_avx512, &soc_scaling_panels_avx512,
     &soc_scaling_fixed_avx512, &ratio_pass_avx512, &soc_tail_sums_avx512, &soc_pair_lanes_avx512,
     &jacobi_tracked_avx512, &exp_surely_inside_avx512, &exp_gradients_avx512, &exp_conjugates_avx512, &exp_gradients_near_boundary_avx512, &exp_conjugates_near_boundary_avx512},
};

// Reports whether the running CPU can execute a variant. SSE2 is always available on x86-64.
bool supported(HostIsa isa) {
    switch (isa) {
        case HostIsa::avx512:
            // GCC's __builtin_cpu_supports queries the CPU's feature bits at run time. AVX-512F is
            // the only subset the AVX-512 variant is compiled for.
            return __builtin_cpu_supports("avx512f");
        case HostIsa::avx2:
            return __builtin_cpu_supports("avx2");
        case HostIsa::sse2:
            break;
    }
    // Reached only for SSE2.
    return true;
}

const HostKernels* best_supported() {
    // Widest first, so the first supported variant is the widest this CPU runs.
    for (int i = 2; i >= 0; --i) {
        if (supported(kVariants[i].isa)) {
            return &kVariants[i];
        }
    }
    // Reached only if no entry is supported, which the SSE2 case rules out.
    return &kVariants[0];
}

// Null until host_kernels first runs or select_host_isa stores a variant.
std::atomic<const HostKernels*> selected{nullptr};

}  // namespace

const HostKernels& host_kernels() {
    // Relaxed ordering is enough because the table is constant; only the pointer is shared.
    const HostKernels* kernels = selected.load(std::memory_order_relaxed);
    if (kernels == nullptr) {
        // Two threads that both find null both store the same widest supported entry.
        kernels = best_supported();
        selected.store(kernels, std::memory_order_relaxed);
    }
    return *kernels;
}

bool select_host_isa(HostIsa isa) {
    if (!supported(isa)) {
        return false;
    }
    // The cast makes the enum value the table index. When the CPU lacks the variant, the function
    // has already returned false and the selection is unchanged.
    selected.store(&kVariants[static_cast<int>(isa)], std::memory_order_relaxed);
    return true;
}

}  // namespace velmora::bexa::cones::cpp

#pragma GCC diagnostic pop
