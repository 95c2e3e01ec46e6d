#include "second_order.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <omp.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "errors.hpp"
#include "parallel.hpp"
#include "soc_projection.hpp"
#include "vector_ops.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

constexpr const char* kInteriorMessage = "SOC NT scaling requires strictly interior cone vectors";

/// ‖x̄‖₂ over entries 1 … n−1 (0 when n = 1).
double tail_norm(const double* x, std::uint64_t n, bool parallel) {
    return n > 1 ? std::sqrt(sum_squares(x + 1, n - 1, parallel)) : 0.0;
}

/// The projection's case, with the tail factor a/d of the boundary case (0 when d = 0).
struct SocProjection {
    SocProjectionCase::Which which;
    double a;
    double factor;
};

SocProjection classify(double t, double d) {
    const SocProjectionCase c = soc_projection_case(t, d);
    return {c.which, c.a, c.which == SocProjectionCase::boundary && d > 0.0 ? c.a / d : 0.0};
}

}  // namespace

SocQuadraticRep soc_quad_rep(const double* v, std::uint64_t n) {
    double tail = 0.0;
#pragma omp simd reduction(+ : tail)
    for (std::uint64_t i = 1; i < n; ++i) {
        tail += v[i] * v[i];
    }
    const double head = v[0] * v[0];
    return {v, head + tail, head - tail, 2.0 * v[0]};
}

void soc_apply_quad(const SocQuadraticRep& rep, std::uint64_t n, const double* __restrict__ x,
                    double* __restrict__ y) {
    const double* __restrict__ v = rep.v;
    double sigma = 0.0;
#pragma omp simd reduction(+ : sigma)
    for (std::uint64_t i = 1; i < n; ++i) {
        sigma += v[i] * x[i];
    }
    const double x0 = x[0];
    y[0] = rep.top * x0 + rep.two_head * sigma;
    for (std::uint64_t i = 1; i < n; ++i) {
        y[i] = v[i] * rep.two_head * x0 + rep.beta * x[i] + 2.0 * sigma * v[i];
    }
}

namespace {

/// soc_power with the tail norm d = ‖x̄‖ already known.
void soc_power_of_norm(const double* x, std::uint64_t n, double d, double p, double* result, const char* message) {
    const double t = x[0];
    const double lambda1 = t + d;
    const double lambda2 = t - d;
    if (lambda1 <= 0.0 || lambda2 <= 0.0) {
        fail(message);
    }
    const double a = std::pow(lambda1, p);
    const double b = std::pow(lambda2, p);
    result[0] = (b + a) * 0.5;
    const double f = d > 0.0 ? (a - b) * 0.5 / d : 0.0;
    for (std::uint64_t i = 1; i < n; ++i) {
        result[i] = d > 0.0 ? f * x[i] : 0.0;
    }
}

}  // namespace

void soc_power(const double* x, std::uint64_t n, double p, double* result, const char* message) {
    soc_power_of_norm(x, n, tail_norm(x, n, false), p, result, message);
}

bool soc_strictly_interior(const double* x, std::uint64_t n) { return x[0] > tail_norm(x, n, false); }

void soc_project(const double* x, double* output, std::uint64_t n) {
    const bool parallel = n > kParallelEntries;
    const SocProjection proj = classify(x[0], tail_norm(x, n, parallel));
    switch (proj.which) {
        case SocProjectionCase::inside:
            copy_entries(x, output, n);
            return;
        case SocProjectionCase::polar:
            clear_entries(output, n);
            return;
        case SocProjectionCase::boundary:
            break;
    }
    const double factor = proj.factor;
    if (parallel) {
#pragma omp parallel for simd schedule(static)
        for (std::uint64_t i = 1; i < n; ++i) {
            output[i] = factor * x[i];
        }
    } else {
#pragma omp simd
        for (std::uint64_t i = 1; i < n; ++i) {
            output[i] = factor * x[i];
        }
    }
    output[0] = proj.a;  // last, so that an in-place call reads x₀ first
}

double soc_violation(const double* __restrict__ x, std::uint64_t n) {
    const bool parallel = n > kParallelEntries;
    const SocProjection proj = classify(x[0], tail_norm(x, n, parallel));
    // Π(x)_i formed exactly as the projection writes it, without storing it;
    // x_i − x_i is kept (not replaced by 0) so that infinities give NaN alike.
    double sum = 0.0;
    switch (proj.which) {
        case SocProjectionCase::inside:
            sum = sum_scaled_difference_squares(x, n, 1.0, parallel);  // x_i − 1·x_i = x_i − x_i
            break;
        case SocProjectionCase::polar:
            sum = sum_squares(x, n, parallel);  // x_i − 0 is x_i
            break;
        case SocProjectionCase::boundary: {
            // The head apart, so that the tail's loop has no branch.
            const double head = x[0] - proj.a;
            sum = head * head + sum_scaled_difference_squares(x + 1, n - 1, proj.factor, parallel);
            break;
        }
    }
    return std::sqrt(sum);
}

bool soc_contains(const double* x, std::uint64_t n, double atol) {
    return x[0] >= tail_norm(x, n, n > kParallelEntries) - atol;
}

namespace {

/// Columns are produced in panels of this many, so that each row of W
/// receives a whole cache line at once instead of one scattered entry.
constexpr std::uint64_t kPanel = 64;

/// Cones up to this order write their columns straight into W.
constexpr std::uint64_t kDirectColumns = 32;

/// Matrices above this size are written around the caches.
constexpr std::uint64_t kStreamingBytes = std::uint64_t{32} << 20;

/// Doubles of scratch one thread needs for soc_scaling_columns: c, P(u)·c and
/// a panel of kPanel columns in tiles of 8 rows.
std::uint64_t column_scratch_size(std::uint64_t n) { return 3 * n + kPanel * ((n + 7) / 8 * 8); }

/// The three quadratic representations of W = P(q)·P(u)·P(r), with the
/// per-entry factors that every column reuses: two_head·v_j for P(u) and P(q)
/// and 2·r_j for the columns of P(r). Each is the first product of the
/// defining expression, so precomputing it changes no rounding.
struct SocColumnOperators {
    std::uint64_t n;
    SocQuadraticRep r, u, q;
    const double* two_r;   ///< 2·r_j
    const double* head_u;  ///< u_j·two_head(u)
    const double* head_q;  ///< q_j·two_head(q)
};

/// Σ_{j=1}^{n−1} a_j·b_j with four partial sums, so that the adds of a short
/// column do not wait on one another; combined in a fixed order.
__attribute__((always_inline)) inline double tail_dot(const double* __restrict__ a, const double* __restrict__ b,
                                                      std::uint64_t n) {
    double p0 = 0.0, p1 = 0.0, p2 = 0.0, p3 = 0.0;
    std::uint64_t j = 1;
    for (; j + 4 <= n; j += 4) {
        p0 += a[j] * b[j];
        p1 += a[j + 1] * b[j + 1];
        p2 += a[j + 2] * b[j + 2];
        p3 += a[j + 3] * b[j + 3];
    }
    double tail = 0.0;
    for (; j < n; ++j) {
        tail += a[j] * b[j];
    }
    return ((p0 + p1) + (p2 + p3)) + tail;
}

/// y = P(v)·x for one column x, given σ = Σ_{j≥1} v_j·x_j; returns Σ_{j≥1} w_j·y_j,
/// the σ of the next application.
__attribute__((always_inline)) inline double apply_quad_column(const SocQuadraticRep& rep,
                                                               const double* __restrict__ head_v, std::uint64_t n,
                                                               const double* __restrict__ x, double sigma,
                                                               double* __restrict__ y, const double* __restrict__ w) {
    const double* __restrict__ v = rep.v;
    const double x0 = x[0];
    const double beta = rep.beta;
    const double two_sigma = 2.0 * sigma;
    y[0] = rep.top * x0 + rep.two_head * sigma;
#pragma omp simd
    for (std::uint64_t j = 1; j < n; ++j) {
        y[j] = head_v[j] * x0 + beta * x[j] + two_sigma * v[j];
    }
    return tail_dot(w, y, n);
}

/// The last application, P(q)·x, written into column k of a tiled panel:
/// tile b holds rows 8b … 8b+7 of kPanel columns, column after column.
inline void apply_quad_into_tiles(const SocQuadraticRep& rep, const double* __restrict__ head_v, std::uint64_t n,
                                  const double* __restrict__ x, double sigma, double* __restrict__ panel,
                                  std::uint64_t k) {
    const double* __restrict__ v = rep.v;
    const double x0 = x[0];
    const double beta = rep.beta;
    const double two_sigma = 2.0 * sigma;
    const std::uint64_t full = n / 8;
    double* __restrict__ tile = panel + k * 8;
    tile[0] = rep.top * x0 + rep.two_head * sigma;
    for (std::uint64_t j = 1; j < 8 && j < n; ++j) {
        tile[j] = head_v[j] * x0 + beta * x[j] + two_sigma * v[j];
    }
    for (std::uint64_t b = 1; b < full; ++b) {
        tile = panel + (b * kPanel + k) * 8;
        const std::uint64_t j0 = 8 * b;
#pragma omp simd
        for (std::uint64_t t = 0; t < 8; ++t) {
            tile[t] = head_v[j0 + t] * x0 + beta * x[j0 + t] + two_sigma * v[j0 + t];
        }
    }
    if (full >= 1 && n % 8 != 0) {
        tile = panel + (full * kPanel + k) * 8;
        for (std::uint64_t j = 8 * full; j < n; ++j) {
            tile[j - 8 * full] = head_v[j] * x0 + beta * x[j] + two_sigma * v[j];
        }
    }
}

/// Copies rows [8b, 8b + rows) × columns [0, width) of tile b into W, whose
/// columns i0 … start at `output`. Two rows at a time, through 2 × 2 register
/// transposes where SSE2 is there.
template <bool Stream>
inline void write_tile(const double* __restrict__ tile, std::uint64_t rows, std::uint64_t width, std::uint64_t n,
                       double* __restrict__ output) {
    std::uint64_t t = 0;
#if defined(__SSE2__)
    for (; t + 2 <= rows; t += 2) {
        double* row_a = output + t * n;
        double* row_b = row_a + n;
        std::uint64_t k = 0;
        for (; k + 2 <= width; k += 2) {
            const __m128d v0 = _mm_loadu_pd(tile + k * 8 + t);        // W[t][k], W[t+1][k]
            const __m128d v1 = _mm_loadu_pd(tile + (k + 1) * 8 + t);  // W[t][k+1], W[t+1][k+1]
            if constexpr (Stream) {
                _mm_stream_pd(row_a + k, _mm_unpacklo_pd(v0, v1));
                _mm_stream_pd(row_b + k, _mm_unpackhi_pd(v0, v1));
            } else {
                _mm_storeu_pd(row_a + k, _mm_unpacklo_pd(v0, v1));
                _mm_storeu_pd(row_b + k, _mm_unpackhi_pd(v0, v1));
            }
        }
        for (; k < width; ++k) {
            row_a[k] = tile[k * 8 + t];
            row_b[k] = tile[k * 8 + t + 1];
        }
    }
#endif
    for (; t < rows; ++t) {
        double* row = output + t * n;
        for (std::uint64_t k = 0; k < width; ++k) {
            row[k] = tile[k * 8 + t];
        }
    }
}

/// c = P(r)·e_i, then c1 = P(u)·c, each pass also forming the σ of the next
/// application; returns σ_q = Σ_{j≥1} q_j·c1_j. n is ops.n, passed so that a
/// caller that knows it at compile time gets loops of a fixed length.
__attribute__((always_inline)) inline double first_two_applications(const SocColumnOperators& ops, std::uint64_t n,
                                                                    std::uint64_t i, double* __restrict__ c,
                                                                    double* __restrict__ c1) {
    const double* __restrict__ r = ops.r.v;
    const double* __restrict__ u = ops.u.v;
    // c = P(r)·e_i, then σ_u = Σ_{j≥1} u_j·c_j.
    if (i == 0) {
        c[0] = ops.r.top;
        const double two_head = ops.r.two_head;
#pragma omp simd
        for (std::uint64_t j = 1; j < n; ++j) {
            c[j] = two_head * r[j];
        }
    } else {
        const double ri = r[i];
        c[0] = ops.r.two_head * ri;
#pragma omp simd
        for (std::uint64_t j = 1; j < n; ++j) {
            c[j] = ops.two_r[j] * ri;
        }
        c[i] += ops.r.beta;
    }
    const double sigma_u = tail_dot(u, c, n);
    return apply_quad_column(ops.u, ops.head_u, n, c, sigma_u, c1, ops.q.v);
}

/// Small cones: columns straight into W, which stays in cache. n is ops.n.
__attribute__((always_inline)) inline void soc_scaling_columns_direct(const SocColumnOperators& ops, std::uint64_t n,
                                                                     double* scratch, double* output) {
    double* c = scratch;
    double* c1 = c + n;
    double* c2 = c1 + n;
    for (std::uint64_t i = 0; i < n; ++i) {
        const double sigma_q = first_two_applications(ops, n, i, c, c1);
        const double* __restrict__ q = ops.q.v;
        const double x0 = c1[0];
        const double two_sigma = 2.0 * sigma_q;
        c2[0] = ops.q.top * x0 + ops.q.two_head * sigma_q;
        for (std::uint64_t j = 1; j < n; ++j) {
            c2[j] = ops.head_q[j] * x0 + ops.q.beta * c1[j] + two_sigma * q[j];
        }
        for (std::uint64_t j = 0; j < n; ++j) {
            output[j * n + i] = c2[j];
        }
    }
}

/// The direct columns with the order known when compiling, for the smallest
/// cones, whose loops then unroll: the same operations in the same order.
template <std::uint64_t N>
void soc_scaling_columns_fixed(const SocColumnOperators& ops, double* scratch, double* output) {
    soc_scaling_columns_direct(ops, N, scratch, output);
}

/// Orders up to 8 take soc_scaling_columns_fixed.
void soc_scaling_columns_small(const SocColumnOperators& ops, double* scratch, double* output) {
    switch (ops.n) {
        case 1: return soc_scaling_columns_fixed<1>(ops, scratch, output);
        case 2: return soc_scaling_columns_fixed<2>(ops, scratch, output);
        case 3: return soc_scaling_columns_fixed<3>(ops, scratch, output);
        case 4: return soc_scaling_columns_fixed<4>(ops, scratch, output);
        case 5: return soc_scaling_columns_fixed<5>(ops, scratch, output);
        case 6: return soc_scaling_columns_fixed<6>(ops, scratch, output);
        case 7: return soc_scaling_columns_fixed<7>(ops, scratch, output);
        case 8: return soc_scaling_columns_fixed<8>(ops, scratch, output);
        default: return soc_scaling_columns_direct(ops, ops.n, scratch, output);
    }
}

/// c = P(r)·e_i, then P(u)·c, then P(q)·(P(u)·c), each in one pass that also
/// forms the σ of the next application. Columns go through a tiled panel so
/// that W is written a row segment of kPanel entries at a time.
void soc_scaling_columns(const SocColumnOperators& ops, std::uint64_t first, std::uint64_t last, double* scratch,
                         double* output) {
    const std::uint64_t n = ops.n;
    double* __restrict__ c = scratch;
    double* __restrict__ c1 = c + n;
    double* __restrict__ panel = c1 + n;
    const std::uint64_t tiles = (n + 7) / 8;
    // A matrix far larger than the caches is written with streaming stores,
    // which skip reading each line before it is overwritten; they need every
    // pair of entries 16-byte aligned (n, the first column and W even-aligned).
    const bool stream = n * n * sizeof(double) > kStreamingBytes && n % 2 == 0 && first % 2 == 0 &&
                        reinterpret_cast<std::uintptr_t>(output) % 16 == 0;
    for (std::uint64_t i0 = first; i0 < last; i0 += kPanel) {
        const std::uint64_t width = (last - i0 < kPanel) ? last - i0 : kPanel;
        for (std::uint64_t k = 0; k < width; ++k) {
            const std::uint64_t i = i0 + k;
            const double sigma_q = first_two_applications(ops, n, i, c, c1);
            apply_quad_into_tiles(ops.q, ops.head_q, n, c1, sigma_q, panel, k);
        }
        for (std::uint64_t b = 0; b < tiles; ++b) {
            const std::uint64_t rows = (n - 8 * b < 8) ? n - 8 * b : 8;
            if (stream) {
                write_tile<true>(panel + b * kPanel * 8, rows, width, n, output + 8 * b * n + i0);
            } else {
                write_tile<false>(panel + b * kPanel * 8, rows, width, n, output + 8 * b * n + i0);
            }
        }
    }
#if defined(__SSE2__)
    if (stream) {
        _mm_sfence();
    }
#endif
}

/// Scratch of one scaling call or batch, sized once for cones of order n:
/// r, q, w₀, u and the column factors, then the column scratch of every
/// thread that may run.
class SocScalingWorkspace {
public:
    explicit SocScalingWorkspace(std::uint64_t n, bool parallel = true)
        : n_(n),
          threads_(parallel && n >= kParallelSocColumns ? static_cast<std::uint64_t>(omp_get_max_threads()) : 1),
          storage_(7 * n + threads_ * column_scratch_size(n), 0.0) {}

    double* vector(std::uint64_t k) { return storage_.data() + k * n_; }  ///< k < 7
    std::uint64_t threads() const { return threads_; }
    double* columns(std::uint64_t thread) { return storage_.data() + 7 * n_ + thread * column_scratch_size(n_); }

private:
    std::uint64_t n_;
    std::uint64_t threads_;
    std::vector<double> storage_;
};

/// W of one pair into `output`; failures raise `message`. The column loop
/// fans out to OpenMP threads only when `parallel` and n ≥ 256.
void soc_scaling_into(const double* s, const double* z, std::uint64_t n, double* output, SocScalingWorkspace& work,
                      const char* message = kInteriorMessage, bool parallel = true, bool fixed_columns = true) {
    // ‖s̄‖ serves the interior test and both powers of s: computed once.
    const double s_norm = tail_norm(s, n, false);
    if (!(s[0] > s_norm) || !soc_strictly_interior(z, n)) {
        fail(message);
    }
    double* r = work.vector(0);
    double* q = work.vector(1);
    double* w0 = work.vector(2);
    double* u = work.vector(3);
    soc_power_of_norm(s, n, s_norm, -0.5, r, message);
    soc_power_of_norm(s, n, s_norm, 0.5, q, message);
    const SocQuadraticRep rep_r = soc_quad_rep(r, n);
    soc_apply_quad(rep_r, n, z, w0);
    soc_power(w0, n, 0.5, u, message);

    const SocColumnOperators ops{n, rep_r, soc_quad_rep(u, n), soc_quad_rep(q, n), work.vector(4), work.vector(5),
                                 work.vector(6)};
    double* two_r = work.vector(4);
    double* head_u = work.vector(5);
    double* head_q = work.vector(6);
    for (std::uint64_t j = 1; j < n; ++j) {
        two_r[j] = 2.0 * r[j];
        head_u[j] = u[j] * ops.u.two_head;
        head_q[j] = q[j] * ops.q.two_head;
    }

    if (n <= kDirectColumns) {
        if (fixed_columns) {
            soc_scaling_columns_small(ops, work.columns(0), output);
        } else {
            soc_scaling_columns_direct(ops, n, work.columns(0), output);
        }
        return;
    }
    if (n < kParallelSocColumns || !parallel) {
        soc_scaling_columns(ops, 0, n, work.columns(0), output);
        return;
    }
    // Each thread takes a static share of whole panels and its own scratch.
    const std::uint64_t panels = (n + kPanel - 1) / kPanel;
#pragma omp parallel num_threads(static_cast<int>(work.threads()))
    {
        const auto threads = static_cast<std::uint64_t>(omp_get_num_threads());
        const auto t = static_cast<std::uint64_t>(omp_get_thread_num());
        const std::uint64_t first = std::min(n, panels * t / threads * kPanel);
        const std::uint64_t last = std::min(n, panels * (t + 1) / threads * kPanel);
        soc_scaling_columns(ops, first, last, work.columns(t), output);
    }
}

}  // namespace

void soc_scaling_matrix(const double* s, const double* z, std::uint64_t n, double* output) {
    SocScalingWorkspace work(n);
    soc_scaling_into(s, z, n, output, work);
}

void soc_scaling_matrix_runtime_order(const double* s, const double* z, std::uint64_t n, double* output) {
    SocScalingWorkspace work(n);
    soc_scaling_into(s, z, n, output, work, kInteriorMessage, true, false);
}

SocFillBlock::SocFillBlock(const double* s, const double* z, std::uint64_t n) : n_(n), w_(n * n) {
    SocScalingWorkspace work(n, false);
    soc_scaling_into(s, z, n, w_.data(), work, "SOC sparse H fill requires strictly interior cone vectors", false);
}

void soc_scaling_batch(const double* s, const double* z, double* output, std::uint64_t n, std::uint64_t batch) {
    if (batch == 0) {
        return;
    }
    SocScalingWorkspace work(n);
    for (std::uint64_t b = 0; b < batch; ++b) {
        soc_scaling_into(s + b * n, z + b * n, n, output + b * n * n, work);
    }
}

}  // namespace velmora::bexa::cones::cpp
