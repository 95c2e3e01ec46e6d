// Inner loops of the host code in one variant per instruction set, chosen at
// run time from what the processor supports: the rotations and pivot searches
// of the Jacobi decomposition, the loops of the diagonal sparse fills and the
// column loops of the second-order scaling matrix.
#pragma once

#include <cstdint>

#include "jacobi.hpp"

namespace velmora::bexa::cones::cpp {

struct SocColumnOperators;
struct SocSums;

/// What HostKernels::ratio_pass finds over a range: the smallest s_k/(−d_k)
/// over d_k < 0 (+∞ when none), Σ s_k·0 and Σ d_k·0 (NaN exactly when an
/// entry is not finite), and whether some s_k is not strictly positive.
struct RatioPass {
    double step;
    double zero_s;
    double zero_d;
    bool outside;
};

enum class HostIsa : int { sse2 = 0, avx2 = 1, avx512 = 2 };

/// What HostKernels::nonnegative_fill_pass finds failing, as bits.
inline constexpr unsigned kFillInputsFail = 1;
inline constexpr unsigned kFillNotOneEach = 2;
inline constexpr unsigned kFillOffDiagonal = 4;

/// A chunk of second-order cones in lanes: their heads, tail sums and factors
/// of a pair (s, z) in, their points and NT quantities out (soc_point and
/// soc_pair, one cone per lane).
struct SocPairChunk {
    static constexpr std::uint64_t kCones = 64;
    double s0[kCones], z0[kCones], ss[kCones], zz[kCones], sz[kCones], fs[kCones], fz[kCones];
    double s_head[kCones], s_tail[kCones], s_root[kCones], z_head[kCones], z_tail[kCones], z_root[kCones];
    double inv_rs[kCones], inv_rz[kCones], s_bar0[kCones], z_bar0[kCones], gamma[kCones], inv_2gamma[kCones];
    double wbar0[kCones], eta[kCones], inv_eta[kCones];
};

struct HostKernels {
    HostIsa isa;
    /// (x_k, y_k) ← (x_k·c − y_k·s, y_k·c + x_k·s) for k < count, contiguous; x and y disjoint.
    void (*rotate_rows)(double* x, double* y, std::uint64_t count, double c, double s);
    /// The first k < count with the largest |x_k|·mask_k (mask: 1.0 or 0.0 per
    /// entry, or nullptr for all ones), taking only strictly larger values from
    /// magnitude 0, so that a NaN is never taken; `none` when nothing exceeds 0.
    /// The largest magnitude goes to *largest.
    std::uint64_t (*largest)(const double* x, const double* mask, std::uint64_t count, std::uint64_t none,
                             double* largest);
    /// True when some s_k ≤ 0 or z_k ≤ 0 for k < count (a NaN is neither).
    bool (*any_not_positive)(const double* s, const double* z, std::uint64_t count);
    /// For `rows` CSR rows with positions ptr[0 … rows] (the caller has tested
    /// 0 ≤ ptr[0] ≤ ptr[rows] ≤ the length of indices): true when no position,
    /// no row count ptr[i + 1] − ptr[i] and no index in [ptr[0], ptr[rows]) is
    /// negative;
    /// *one_per_row tells whether every row stores exactly one entry.
    bool (*csr_rows_nonnegative)(const std::int64_t* ptr, std::uint64_t rows, const std::int64_t* indices,
                                 bool* one_per_row);
    /// out_i = z_i / s_i (z_i when s is nullptr, 1.0 when both are) where
    /// column_i = first_column + i, else 0.0, for i < count: the diagonal
    /// block's values for rows that store one entry each.
    void (*diagonal_values)(const double* z, const double* s, const std::int64_t* column, double* out,
                            std::uint64_t count, std::uint64_t first_column);
    /// For `count` rows of the nonnegative sparse fill, in one pass:
    /// quotients_k = z_k / s_k, and the kFill* flags of what fails (inputs
    /// not strictly positive; a row count ptr[k + 1] − ptr[k] other than 1 or
    /// a negative indices[k]; an indices[k] other than first_column + k).
    unsigned (*nonnegative_fill_pass)(const double* s, const double* z, const std::int64_t* ptr,
                                      const std::int64_t* indices, std::uint64_t count, std::uint64_t first_column,
                                      double* quotients);
    /// Columns [first, last) of the second-order scaling matrix into W
    /// (`output`, row-major, order ops.n), through panels in `scratch`
    /// (column_scratch_size(ops.n) doubles).
    void (*soc_scaling_panels)(const SocColumnOperators& ops, std::uint64_t first, std::uint64_t last,
                               double* scratch, double* output);
    /// W of a cone of order ops.n ≤ kFixedColumns into `output`.
    void (*soc_scaling_fixed)(const SocColumnOperators& ops, double* output);
    /// The ratio test of the nonnegative step length over `count` entries, with
    /// the tests of its inputs, in one pass.
    RatioPass (*ratio_pass)(const double* s, const double* d, std::uint64_t count);
    /// soc_accumulate over tail entries [first, last) of `inputs` vectors (1 to
    /// 3), added into *sums with its factors; the sums' order is the
    /// variant's own (the toolkit defines no order).
    void (*soc_tail_sums)(int inputs, const double* a, const double* b, const double* c, std::uint64_t first,
                          std::uint64_t last, bool ratio_test, double ratio, SocSums* sums);
    /// The points and NT quantities of the first `count` cones of a chunk
    /// (count a multiple of 8, the unused lanes filled with any values).
    void (*soc_pair_lanes)(SocPairChunk& chunk, std::uint64_t count);
    /// jacobi_eigen_tracked.
    void (*jacobi_tracked)(double* a, double* v, std::uint64_t n, double* scratch, JacobiPivotObserver observer,
                           void* context);
    /// sure[k] = whether triple k of the `count` triples of t is surely
    /// strictly inside the exponential cone K (dual = false) or its dual
    /// (exp_lane_surely_inside; 0 leaves it to the exact test). Returns
    /// whether all are.
    bool (*exp_surely_inside)(const double* t, std::uint64_t count, bool dual, std::uint64_t* sure);
    /// The barrier gradients of `count` triples of s into g (exp_lane_gradient);
    /// settled[k] = 0 marks a triple whose gradient the exact code must write.
    /// Returns whether every triple is settled.
    bool (*exp_gradients)(const double* s, double* g, std::uint64_t count, std::uint64_t* settled);
    /// The conjugate points s̃ = −∇F*(z) of `count` dual triples into s
    /// (exp_lane_conjugate), settled as exp_gradients.
    bool (*exp_conjugates)(const double* z, double* s, std::uint64_t count, std::uint64_t* settled);
    /// The barrier gradients of `count` triples near the boundary, ψ in
    /// double-double (exp_lane_gradient_near_boundary), settled as exp_gradients.
    bool (*exp_gradients_near_boundary)(const double* s, double* g, std::uint64_t count, std::uint64_t* settled);
    /// The conjugate points of `count` dual triples near the boundary, t in
    /// double-double (exp_lane_conjugate_near_boundary), settled as exp_gradients.
    bool (*exp_conjugates_near_boundary)(const double* z, double* s, std::uint64_t count, std::uint64_t* settled);
};

/// The variant in use: the widest the processor supports, unless one was selected.
const HostKernels& host_kernels();

/// Makes `isa` the variant in use (for tests that hold every variant to its
/// scalar meaning); false, and no change, when the processor lacks it.
bool select_host_isa(HostIsa isa);

}  // namespace velmora::bexa::cones::cpp
