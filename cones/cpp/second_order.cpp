#include "second_order.hpp"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <vector>

#include <omp.h>

#include "errors.hpp"
#include "parallel.hpp"
#include "vector_ops.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

constexpr const char* kInteriorMessage = "SOC NT scaling requires strictly interior cone vectors";

/// ‖x̄‖₂ over entries 1 … n−1 (0 when n = 1).
double tail_norm(const double* x, std::uint64_t n, bool parallel) {
    return n > 1 ? std::sqrt(sum_squares(x + 1, n - 1, parallel)) : 0.0;
}

/// Where the projection of x lies: kept, sent to 0, or pulled onto the boundary
/// as out₀ = a, out_i = factor·x_i.
struct SocProjection {
    enum Case { inside, polar, boundary } which;
    double a;
    double factor;
};

SocProjection classify(double t, double d) {
    if (t >= d) {
        return {SocProjection::inside, 0.0, 0.0};
    }
    if (-t >= d) {
        return {SocProjection::polar, 0.0, 0.0};
    }
    const double a = (d + t) * 0.5;
    return {SocProjection::boundary, a, d > 0.0 ? a / d : 0.0};
}

}  // namespace

SocQuadraticRep soc_quad_rep(const double* v, std::uint64_t n) {
    double tail = 0.0;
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
    for (std::uint64_t i = 1; i < n; ++i) {
        sigma += v[i] * x[i];
    }
    const double x0 = x[0];
    y[0] = rep.top * x0 + rep.two_head * sigma;
    for (std::uint64_t i = 1; i < n; ++i) {
        y[i] = v[i] * rep.two_head * x0 + rep.beta * x[i] + 2.0 * sigma * v[i];
    }
}

void soc_quad_column(const SocQuadraticRep& rep, std::uint64_t n, std::uint64_t i, double* __restrict__ y) {
    const double* __restrict__ v = rep.v;
    if (i == 0) {
        y[0] = rep.top;
        for (std::uint64_t j = 1; j < n; ++j) {
            y[j] = rep.two_head * v[j];
        }
        return;
    }
    const double vi = v[i];
    y[0] = rep.two_head * vi;
    for (std::uint64_t j = 1; j < n; ++j) {
        y[j] = 2.0 * v[j] * vi;
    }
    y[i] += rep.beta;
}

void soc_power(const double* x, std::uint64_t n, double p, double* result, const char* message) {
    const double d = tail_norm(x, n, false);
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

bool soc_strictly_interior(const double* x, std::uint64_t n) { return x[0] > tail_norm(x, n, false); }

void soc_project(const double* x, double* output, std::uint64_t n) {
    const bool parallel = n > kParallelEntries;
    const SocProjection proj = classify(x[0], tail_norm(x, n, parallel));
    switch (proj.which) {
        case SocProjection::inside:
            copy_entries(x, output, n);
            return;
        case SocProjection::polar:
            clear_entries(output, n);
            return;
        case SocProjection::boundary:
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

namespace {

/// Σ over i of (x_i − p(i))², an OpenMP sum when `parallel`.
template <class Projected>
double sum_squared_differences(const double* __restrict__ x, std::uint64_t n, bool parallel, Projected p) {
    double sum = 0.0;
    if (parallel) {
#pragma omp parallel for simd schedule(static) reduction(+ : sum)
        for (std::uint64_t i = 0; i < n; ++i) {
            const double diff = x[i] - p(i);
            sum += diff * diff;
        }
    } else {
#pragma omp simd reduction(+ : sum)
        for (std::uint64_t i = 0; i < n; ++i) {
            const double diff = x[i] - p(i);
            sum += diff * diff;
        }
    }
    return sum;
}

}  // namespace

double soc_violation(const double* __restrict__ x, std::uint64_t n) {
    const bool parallel = n > kParallelEntries;
    const SocProjection proj = classify(x[0], tail_norm(x, n, parallel));
    // Π(x)_i formed exactly as the projection writes it, without storing it;
    // x_i − x_i is kept (not replaced by 0) so that infinities give NaN alike.
    double sum = 0.0;
    switch (proj.which) {
        case SocProjection::inside:
            sum = sum_squared_differences(x, n, parallel, [=](std::uint64_t i) { return x[i]; });
            break;
        case SocProjection::polar:
            sum = sum_squared_differences(x, n, parallel, [](std::uint64_t) { return 0.0; });
            break;
        case SocProjection::boundary: {
            const double a = proj.a;
            const double factor = proj.factor;
            sum = sum_squared_differences(x, n, parallel,
                                          [=](std::uint64_t i) { return i == 0 ? a : factor * x[i]; });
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
constexpr std::uint64_t kPanel = 8;

/// Doubles of scratch one thread needs for soc_scaling_columns.
std::uint64_t column_scratch_size(std::uint64_t n) { return (2 + kPanel) * n; }

/// Computes columns [first, last) of W = P(q)·P(u)·P(r) into `output`, using
/// `scratch` of column_scratch_size(n) doubles. Allocates nothing, never throws.
void soc_scaling_columns(const SocQuadraticRep& q, const SocQuadraticRep& u, const SocQuadraticRep& r,
                         std::uint64_t n, std::uint64_t first, std::uint64_t last, double* scratch,
                         double* output) {
    double* c = scratch;
    double* c1 = c + n;
    double* panel = c1 + n;  // panel[k·n + j] = W[j][i0 + k]
    for (std::uint64_t i0 = first; i0 < last; i0 += kPanel) {
        const std::uint64_t width = (last - i0 < kPanel) ? last - i0 : kPanel;
        for (std::uint64_t k = 0; k < width; ++k) {
            soc_quad_column(r, n, i0 + k, c);
            soc_apply_quad(u, n, c, c1);
            soc_apply_quad(q, n, c1, panel + k * n);
        }
        for (std::uint64_t j = 0; j < n; ++j) {
            double* row = output + j * n + i0;
            for (std::uint64_t k = 0; k < width; ++k) {
                row[k] = panel[k * n + j];
            }
        }
    }
}

/// Scratch of one scaling call or batch, sized once for cones of order n:
/// r, q, w₀ and u, then the column scratch of every thread that may run.
class SocScalingWorkspace {
public:
    explicit SocScalingWorkspace(std::uint64_t n)
        : n_(n),
          threads_(n >= kParallelSocColumns ? static_cast<std::uint64_t>(omp_get_max_threads()) : 1),
          storage_(4 * n + threads_ * column_scratch_size(n), 0.0) {}

    double* r() { return storage_.data(); }
    double* q() { return storage_.data() + n_; }
    double* w0() { return storage_.data() + 2 * n_; }
    double* u() { return storage_.data() + 3 * n_; }
    std::uint64_t threads() const { return threads_; }
    double* columns(std::uint64_t thread) { return storage_.data() + 4 * n_ + thread * column_scratch_size(n_); }

private:
    std::uint64_t n_;
    std::uint64_t threads_;
    std::vector<double> storage_;
};

void soc_scaling_into(const double* s, const double* z, std::uint64_t n, double* output, SocScalingWorkspace& work) {
    if (!soc_strictly_interior(s, n) || !soc_strictly_interior(z, n)) {
        fail(kInteriorMessage);
    }
    soc_power(s, n, -0.5, work.r(), kInteriorMessage);
    soc_power(s, n, 0.5, work.q(), kInteriorMessage);
    const SocQuadraticRep rep_r = soc_quad_rep(work.r(), n);
    soc_apply_quad(rep_r, n, z, work.w0());
    soc_power(work.w0(), n, 0.5, work.u(), kInteriorMessage);
    const SocQuadraticRep rep_q = soc_quad_rep(work.q(), n);
    const SocQuadraticRep rep_u = soc_quad_rep(work.u(), n);

    if (n < kParallelSocColumns) {
        soc_scaling_columns(rep_q, rep_u, rep_r, n, 0, n, work.columns(0), output);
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
        soc_scaling_columns(rep_q, rep_u, rep_r, n, first, last, work.columns(t), output);
    }
}

}  // namespace

void soc_scaling_matrix(const double* s, const double* z, std::uint64_t n, double* output) {
    SocScalingWorkspace work(n);
    soc_scaling_into(s, z, n, output, work);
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
