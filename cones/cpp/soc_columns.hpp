// The columns of the second-order scaling matrix W = P(q)·P(u)·P(r), column
// by column: the pieces shared by the direct loop of small cones and by the
// panel loop of large ones, which the host kernels compile once per
// instruction set. Every entry and every sum is formed in one defined order,
// whatever the variant.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "double4.hpp"
#include "second_order.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // Double4 between always-inline functions: see double4.hpp

namespace velmora::bexa::cones::cpp {

/// Columns are produced in panels of this many, so that each row of W
/// receives a whole cache line at once instead of one scattered entry.
constexpr std::uint64_t kPanel = 64;

/// Cones up to this order write their columns straight into W, those up to
/// kFixedColumns through loops compiled for their order.
constexpr std::uint64_t kDirectColumns = 32;
constexpr std::uint64_t kFixedColumns = 16;

/// Matrices above this size are written around the caches.
constexpr std::uint64_t kStreamingBytes = std::uint64_t{32} << 20;

/// Columns of a panel are built this many at a time, so that the sums of
/// different columns, each bound by the latency of its adds, overlap.
constexpr std::uint64_t kColumnGroup = 4;

/// Doubles of scratch one thread needs for the panel columns: c of a group of
/// columns, P(u)·c of a panel's columns and a tile of 8 rows of the panel.
inline std::uint64_t column_scratch_size(std::uint64_t n) {
    return kColumnGroup * n + kPanel * n + 8 * kPanel;
}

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
/// column do not wait on one another; combined in a fixed order. T is double,
/// or Double4 for four columns b, one per lane.
template <class T>
__attribute__((always_inline)) inline T tail_dot(const double* __restrict__ a, const T* __restrict__ b,
                                                 std::uint64_t n) {
    T p0{}, p1{}, p2{}, p3{};
    std::uint64_t j = 1;
    for (; j + 4 <= n; j += 4) {
        p0 += a[j] * b[j];
        p1 += a[j + 1] * b[j + 1];
        p2 += a[j + 2] * b[j + 2];
        p3 += a[j + 3] * b[j + 3];
    }
    T tail{};
    for (; j < n; ++j) {
        tail += a[j] * b[j];
    }
    return ((p0 + p1) + (p2 + p3)) + tail;
}

/// Entry 0 of y = P(v)·x, given σ = Σ_{j≥1} v_j·x_j. T is double, or Double4
/// for four columns, one per lane.
template <class T>
__attribute__((always_inline)) inline T quad_head(const SocQuadraticRep& rep, const T& x0, const T& sigma) {
    return rep.top * x0 + rep.two_head * sigma;
}

/// *y ← entry j ≥ 1 of P(v)·x from head_v_j = v_j·two_head(v) and 2σ, added
/// left to right. Each argument is a double, or a Double4 for four
/// consecutive entries of one column (head_vj, xj, vj) or for four columns,
/// one per lane (x0, xj, two_sigma); the result is not returned (see
/// double4.hpp).
template <class Y, class H, class X0, class S, class V>
__attribute__((always_inline)) inline void quad_entry(Y* y, const H& head_vj, const X0& x0, double beta, const Y& xj,
                                                      const S& two_sigma, const V& vj) {
    *y = head_vj * x0 + beta * xj + two_sigma * vj;
}

/// y = P(v)·x for one column x, given σ = Σ_{j≥1} v_j·x_j; returns Σ_{j≥1} w_j·y_j,
/// the σ of the next application.
template <bool Simd = true>
__attribute__((always_inline)) inline double apply_quad_column(const SocQuadraticRep& rep,
                                                               const double* __restrict__ head_v, std::uint64_t n,
                                                               const double* __restrict__ x, double sigma,
                                                               double* __restrict__ y, const double* __restrict__ w) {
    const double* __restrict__ v = rep.v;
    const double x0 = x[0];
    const double beta = rep.beta;
    const double two_sigma = 2.0 * sigma;
    y[0] = quad_head(rep, x0, sigma);
#pragma omp simd if (Simd)
    for (std::uint64_t j = 1; j < n; ++j) {
        quad_entry(&y[j], head_v[j], x0, beta, x[j], two_sigma, v[j]);
    }
    return tail_dot(w, y, n);
}

/// Rows [8b, 8b + rows) of the last application y_k = P(q)·x_k for the
/// `width` columns x_k = x + k·n of a panel, with σ_k and x_k[0] given, into
/// the tile: row 8b + t of column k at tile[8k + t]. Entries are formed as
/// apply_quad_column forms them.
__attribute__((always_inline)) inline void apply_quad_tile(const SocQuadraticRep& rep,
                                                           const double* __restrict__ head_v, std::uint64_t n,
                                                           const double* __restrict__ x,
                                                           const double* __restrict__ sigma,
                                                           const double* __restrict__ two_sigma, std::uint64_t width,
                                                           std::uint64_t b, std::uint64_t rows,
                                                           double* __restrict__ tile) {
    const double* __restrict__ v = rep.v;
    const double beta = rep.beta;
    const std::uint64_t j0 = 8 * b;
    if (b == 0 || rows < 8) {
        for (std::uint64_t k = 0; k < width; ++k) {
            const double* xk = x + k * n;
            for (std::uint64_t t = 0; t < rows; ++t) {
                const std::uint64_t j = j0 + t;
                if (j == 0) {
                    tile[8 * k] = quad_head(rep, xk[0], sigma[k]);
                } else {
                    quad_entry(&tile[8 * k + t], head_v[j], xk[0], beta, xk[j], two_sigma[k], v[j]);
                }
            }
        }
        return;
    }
    for (std::uint64_t k = 0; k < width; ++k) {
        const double* __restrict__ xk = x + k * n;
        const double x0 = xk[0];
        const double ts = two_sigma[k];
#pragma omp simd
        for (std::uint64_t t = 0; t < 8; ++t) {
            quad_entry(&tile[8 * k + t], head_v[j0 + t], x0, beta, xk[j0 + t], ts, v[j0 + t]);
        }
    }
}

/// Copies rows [8b, 8b + rows) × columns [0, width) of the tile into W, whose
/// columns i0 … start at `output`. Two rows at a time, through 2 × 2 register
/// transposes where SSE2 is there.
template <bool Stream>
__attribute__((always_inline)) inline void write_tile(const double* __restrict__ tile, std::uint64_t rows,
                                                      std::uint64_t width, std::uint64_t n,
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
template <bool Simd = true>
__attribute__((always_inline)) inline double first_two_applications(const SocColumnOperators& ops, std::uint64_t n,
                                                                    std::uint64_t i, double* __restrict__ c,
                                                                    double* __restrict__ c1) {
    const double* __restrict__ r = ops.r.v;
    const double* __restrict__ u = ops.u.v;
    // c = P(r)·e_i, then σ_u = Σ_{j≥1} u_j·c_j.
    if (i == 0) {
        c[0] = ops.r.top;
        const double two_head = ops.r.two_head;
#pragma omp simd if (Simd)
        for (std::uint64_t j = 1; j < n; ++j) {
            c[j] = two_head * r[j];
        }
    } else {
        const double ri = r[i];
        c[0] = ops.r.two_head * ri;
#pragma omp simd if (Simd)
        for (std::uint64_t j = 1; j < n; ++j) {
            c[j] = ops.two_r[j] * ri;
        }
        c[i] += ops.r.beta;
    }
    const double sigma_u = tail_dot(u, c, n);
    return apply_quad_column<Simd>(ops.u, ops.head_u, n, c, sigma_u, c1, ops.q.v);
}

/// tail_dot's result from its four partial sums (lanes 0 … 3) and its tail.
__attribute__((always_inline)) inline double combine_partials(const Double4& partial, double tail) {
    return ((partial[0] + partial[1]) + (partial[2] + partial[3])) + tail;
}

/// first_two_applications for the G columns first … first + G − 1 at once:
/// c_g = P(r)·e_i at c + g·n, c1_g = P(u)·c_g at c1 + g·n, σ_q of each into
/// sigma_q[g]. Each column's entries and sums are formed exactly as there;
/// tail_dot's four partial sums are the lanes of one Double4, and the G
/// columns' sums advance side by side.
template <std::uint64_t G>
__attribute__((always_inline)) inline void first_two_applications_group(const SocColumnOperators& ops,
                                                                        std::uint64_t first, double* __restrict__ c,
                                                                        double* __restrict__ c1, double* sigma_q) {
    const std::uint64_t n = ops.n;
    const double* __restrict__ u = ops.u.v;
    const double* __restrict__ q = ops.q.v;
    // c_g = P(r)·e_i is factor_g·source_g entry by entry, plus β_r at entry i
    // when i > 0; σ_u = Σ_{j≥1} u_j·c_j alongside.
    const double* source[G];
    double factor[G];
    Double4 partial[G];
    for (std::uint64_t g = 0; g < G; ++g) {
        const std::uint64_t i = first + g;
        source[g] = i == 0 ? ops.r.v : ops.two_r;
        factor[g] = i == 0 ? ops.r.two_head : ops.r.v[i];
        c[g * n] = i == 0 ? ops.r.top : ops.r.two_head * ops.r.v[i];
        partial[g] = Double4{};
    }
    std::uint64_t j = 1;
    for (; j + 4 <= n; j += 4) {
        const Double4 uj = load4(u + j);
        for (std::uint64_t g = 0; g < G; ++g) {
            Double4 cj = load4(source[g] + j) * factor[g];
            const std::uint64_t i = first + g;
            if (i != 0 && i - j < 4) {
                cj[i - j] += ops.r.beta;
            }
            store4(c + g * n + j, cj);
            partial[g] += uj * cj;
        }
    }
    double sigma_u[G];
    for (std::uint64_t g = 0; g < G; ++g) {
        const std::uint64_t i = first + g;
        double tail = 0.0;
        for (std::uint64_t k = j; k < n; ++k) {
            double ck = source[g][k] * factor[g];
            if (i != 0 && k == i) {
                ck += ops.r.beta;
            }
            c[g * n + k] = ck;
            tail += u[k] * ck;
        }
        sigma_u[g] = combine_partials(partial[g], tail);
    }
    // c1_g = P(u)·c_g, and σ_q = Σ_{j≥1} q_j·c1_j alongside.
    const double beta = ops.u.beta;
    double x0[G];
    double two_sigma[G];
    for (std::uint64_t g = 0; g < G; ++g) {
        x0[g] = c[g * n];
        two_sigma[g] = 2.0 * sigma_u[g];
        c1[g * n] = quad_head(ops.u, x0[g], sigma_u[g]);
        partial[g] = Double4{};
    }
    for (j = 1; j + 4 <= n; j += 4) {
        const Double4 head = load4(ops.head_u + j);
        const Double4 uj = load4(u + j);
        const Double4 qj = load4(q + j);
        for (std::uint64_t g = 0; g < G; ++g) {
            Double4 y;
            quad_entry(&y, head, x0[g], beta, load4(c + g * n + j), two_sigma[g], uj);
            store4(c1 + g * n + j, y);
            partial[g] += qj * y;
        }
    }
    for (std::uint64_t g = 0; g < G; ++g) {
        double tail = 0.0;
        for (std::uint64_t k = j; k < n; ++k) {
            double y = 0.0;
            quad_entry(&y, ops.head_u[k], x0[g], beta, c[g * n + k], two_sigma[g], u[k]);
            c1[g * n + k] = y;
            tail += q[k] * y;
        }
        sigma_q[g] = combine_partials(partial[g], tail);
    }
}

/// c = P(r)·e_i, then P(u)·c, each in one pass that also forms the σ of the
/// next application, for the kPanel columns of a panel; then P(q)·(P(u)·c)
/// for the panel eight rows at a time, through a tile that W receives a row
/// segment of kPanel entries at a time.
__attribute__((always_inline)) inline void soc_scaling_panels(const SocColumnOperators& ops, std::uint64_t first,
                                                              std::uint64_t last, double* scratch, double* output) {
    const std::uint64_t n = ops.n;
    double* __restrict__ c = scratch;
    double* __restrict__ c1 = c + kColumnGroup * n;
    double* __restrict__ tile = c1 + kPanel * n;
    double sigma_q[kPanel];
    double two_sigma[kPanel];
    // A matrix far larger than the caches is written with streaming stores,
    // which skip reading each line before it is overwritten; they need every
    // pair of entries 16-byte aligned (n, the first column and W even-aligned).
    const bool stream = n * n * sizeof(double) > kStreamingBytes && n % 2 == 0 && first % 2 == 0 &&
                        reinterpret_cast<std::uintptr_t>(output) % 16 == 0;
    for (std::uint64_t i0 = first; i0 < last; i0 += kPanel) {
        const std::uint64_t width = (last - i0 < kPanel) ? last - i0 : kPanel;
        for (std::uint64_t k = 0; k < width;) {
            if (width - k >= kColumnGroup) {
                first_two_applications_group<kColumnGroup>(ops, i0 + k, c, c1 + k * n, sigma_q + k);
                k += kColumnGroup;
            } else {
                first_two_applications_group<1>(ops, i0 + k, c, c1 + k * n, sigma_q + k);
                k += 1;
            }
        }
        for (std::uint64_t k = 0; k < width; ++k) {
            two_sigma[k] = 2.0 * sigma_q[k];
        }
        for (std::uint64_t b = 0; 8 * b < n; ++b) {
            const std::uint64_t rows = (n - 8 * b < 8) ? n - 8 * b : 8;
            apply_quad_tile(ops.q, ops.head_q, n, c1, sigma_q, two_sigma, width, b, rows, tile);
            if (stream) {
                write_tile<true>(tile, rows, width, n, output + 8 * b * n + i0);
            } else {
                write_tile<false>(tile, rows, width, n, output + 8 * b * n + i0);
            }
        }
    }
#if defined(__SSE2__)
    if (stream) {
        _mm_sfence();
    }
#endif
}

/// Columns first … first + 3 of the scaling matrix of a cone of order N,
/// one per lane of a Double4, into W (`output`, row-major): the entries of
/// row j of the four columns sit side by side, so the columns stay in
/// registers and each row receives them with one store. Every lane forms its
/// column's entries and sums exactly as the one-column code does
/// (first_two_applications, then P(q)).
template <std::uint64_t N>
__attribute__((always_inline)) inline void soc_scaling_column_lanes(const SocColumnOperators& ops, std::uint64_t first,
                                                                   double* output) {
    const SocQuadraticRep& r = ops.r;
    // c = P(r)·e_i: source_i[j]·factor_i, plus β_r at entry i when i > 0.
    const double* source[4];
    Double4 factor;
    Double4 c[N];
    for (std::uint64_t l = 0; l < 4; ++l) {
        const std::uint64_t i = first + l;
        source[l] = i == 0 ? r.v : ops.two_r;
        factor[l] = i == 0 ? r.two_head : r.v[i];
        c[0][l] = i == 0 ? r.top : r.two_head * r.v[i];
    }
    for (std::uint64_t j = 1; j < N; ++j) {
        c[j] = Double4{source[0][j], source[1][j], source[2][j], source[3][j]} * factor;
        if (j >= first && j - first < 4) {
            c[j][j - first] += r.beta;
        }
    }
    // c1 = P(u)·c, then c2 = P(q)·c1, each σ over the entries just formed.
    Double4 c1[N];
    const Double4 sigma_u = tail_dot(ops.u.v, c, N);
    const Double4 two_sigma_u = 2.0 * sigma_u;
    c1[0] = quad_head(ops.u, c[0], sigma_u);
    for (std::uint64_t j = 1; j < N; ++j) {
        quad_entry(&c1[j], ops.head_u[j], c[0], ops.u.beta, c[j], two_sigma_u, ops.u.v[j]);
    }
    const Double4 sigma_q = tail_dot(ops.q.v, c1, N);
    const Double4 two_sigma_q = 2.0 * sigma_q;
    store4(output + first, quad_head(ops.q, c1[0], sigma_q));
    for (std::uint64_t j = 1; j < N; ++j) {
        Double4 c2;
        quad_entry(&c2, ops.head_q[j], c1[0], ops.q.beta, c1[j], two_sigma_q, ops.q.v[j]);
        store4(output + j * N + first, c2);
    }
}

/// Small cones: columns first … n − 1 straight into W, which stays in cache.
/// n is ops.n. Simd false keeps the loops scalar: at the smallest orders, with
/// n known when compiling, they unroll and their columns stay in registers.
template <bool Simd = true>
__attribute__((always_inline)) inline void soc_scaling_columns_direct(const SocColumnOperators& ops, std::uint64_t n,
                                                                     std::uint64_t first, double* scratch,
                                                                     double* output) {
    double* c = scratch;
    double* c1 = c + n;
    double* c2 = c1 + n;
    for (std::uint64_t i = first; i < n; ++i) {
        const double sigma_q = first_two_applications<Simd>(ops, n, i, c, c1);
        const double* __restrict__ q = ops.q.v;
        const double x0 = c1[0];
        const double two_sigma = 2.0 * sigma_q;
        c2[0] = quad_head(ops.q, x0, sigma_q);
        for (std::uint64_t j = 1; j < n; ++j) {
            quad_entry(&c2[j], ops.head_q[j], x0, ops.q.beta, c1[j], two_sigma, q[j]);
        }
        for (std::uint64_t j = 0; j < n; ++j) {
            output[j * n + i] = c2[j];
        }
    }
}

/// The direct columns with the order known when compiling, for the smallest
/// cones: the same operations in the same order, on columns held in
/// registers rather than in scratch; with Lanes, four columns at a time while
/// four remain (soc_scaling_column_lanes).
template <std::uint64_t N, bool Lanes>
__attribute__((always_inline)) inline void soc_scaling_columns_fixed(const SocColumnOperators& ops,
                                                                    double* output) {
    constexpr std::uint64_t grouped = Lanes ? N / 4 * 4 : 0;
    for (std::uint64_t first = 0; first < grouped; first += 4) {
        soc_scaling_column_lanes<N>(ops, first, output);
    }
    if constexpr (grouped < N) {
        double columns[3 * N];
        soc_scaling_columns_direct<false>(ops, N, grouped, columns, output);
    }
}

/// W of a cone of order ops.n ≤ kFixedColumns through soc_scaling_columns_fixed.
template <bool Lanes>
__attribute__((always_inline)) inline void soc_scaling_fixed(const SocColumnOperators& ops, double* output) {
    switch (ops.n) {
        case 1: return soc_scaling_columns_fixed<1, Lanes>(ops, output);
        case 2: return soc_scaling_columns_fixed<2, Lanes>(ops, output);
        case 3: return soc_scaling_columns_fixed<3, Lanes>(ops, output);
        case 4: return soc_scaling_columns_fixed<4, Lanes>(ops, output);
        case 5: return soc_scaling_columns_fixed<5, Lanes>(ops, output);
        case 6: return soc_scaling_columns_fixed<6, Lanes>(ops, output);
        case 7: return soc_scaling_columns_fixed<7, Lanes>(ops, output);
        case 8: return soc_scaling_columns_fixed<8, Lanes>(ops, output);
        case 9: return soc_scaling_columns_fixed<9, Lanes>(ops, output);
        case 10: return soc_scaling_columns_fixed<10, Lanes>(ops, output);
        case 11: return soc_scaling_columns_fixed<11, Lanes>(ops, output);
        case 12: return soc_scaling_columns_fixed<12, Lanes>(ops, output);
        case 13: return soc_scaling_columns_fixed<13, Lanes>(ops, output);
        case 14: return soc_scaling_columns_fixed<14, Lanes>(ops, output);
        case 15: return soc_scaling_columns_fixed<15, Lanes>(ops, output);
        default: return soc_scaling_columns_fixed<16, Lanes>(ops, output);
    }
}

}  // namespace velmora::bexa::cones::cpp

#pragma GCC diagnostic pop
