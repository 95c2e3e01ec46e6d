#include "second_order.hpp"

#include <algorithm>
#include <cmath>

#include <omp.h>

#include "errors.hpp"
#include "host_kernels.hpp"
#include "parallel.hpp"
#include "scratch.hpp"
#include "soc_columns.hpp"
#include "soc_norm.hpp"
#include "soc_projection.hpp"
#include "vector_ops.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

constexpr const char* kInteriorMessage = "SOC NT scaling requires strictly interior cone vectors";

/// ‖x̄‖₂ over entries 1 … n−1 (0 when n = 1): the plain sum, formed again
/// with scaling only where it cannot hold the norm (soc_norm.hpp).
double tail_norm(const double* x, std::uint64_t n, bool parallel) {
    return n > 1 ? soc_norm_from_sum(sum_squares(x + 1, n - 1, parallel), x, 1, n) : 0.0;
}

/// Whether a plain tail sum of x lost its norm (soc_norm.hpp).
bool tail_sum_lost(double sum, const double* x, std::uint64_t n) {
    return soc_sum_suspect(sum) && soc_sum_lost(sum, soc_largest(x, 1, n));
}

/// x·f into `copy` (n entries; f a power of two or four, so exactly).
void scaled_copy(const double* x, std::uint64_t n, double f, double* copy) {
    for (std::uint64_t i = 0; i < n; ++i) {
        copy[i] = x[i] * f;
    }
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

/// soc_power with the tail norm d = ‖x̄‖ already known; false, and nothing
/// written, when an eigenvalue t ± d is not positive.
bool soc_power_of_norm(const double* x, std::uint64_t n, double d, double p, double* result) {
    const double t = x[0];
    const double lambda1 = t + d;
    const double lambda2 = t - d;
    if (lambda1 <= 0.0 || lambda2 <= 0.0) {
        return false;
    }
    const double a = std::pow(lambda1, p);
    const double b = std::pow(lambda2, p);
    result[0] = (b + a) * 0.5;
    const double f = d > 0.0 ? (a - b) * 0.5 / d : 0.0;
    for (std::uint64_t i = 1; i < n; ++i) {
        result[i] = d > 0.0 ? f * x[i] : 0.0;
    }
    return true;
}

}  // namespace

void soc_power(const double* x, std::uint64_t n, double p, double* result, const char* message) {
    if (!soc_power_of_norm(x, n, tail_norm(x, n, false), p, result)) {
        fail(message);
    }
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

namespace {

/// The violation as defined, and in *lost whether its plain sum of squares
/// (polar and boundary cases; inside it is 0 or NaN) lost the norm.
double violation_plain(const double* __restrict__ x, std::uint64_t n, bool* lost) {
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
    *lost = proj.which != SocProjectionCase::inside && soc_sum_suspect(sum) && soc_sum_lost(sum, soc_largest(x, 0, n));
    return std::sqrt(sum);
}

}  // namespace

double soc_violation(const double* __restrict__ x, std::uint64_t n) {
    bool lost = false;
    const double violation = violation_plain(x, n, &lost);
    if (!lost) {
        return violation;
    }
    // The distance of f·x, f a power of two that brings x into [1/2, 1), is
    // f times that of x: exactly, for the projection is positively homogeneous.
    const double f = soc_power_of_two(soc_largest(x, 0, n));
    ScratchBuffer<> copy(n);
    scaled_copy(x, n, f, copy.data());
    return violation_plain(copy.data(), n, &lost) / f;
}

bool soc_contains(const double* x, std::uint64_t n, double atol) {
    return x[0] >= tail_norm(x, n, n > kParallelEntries) - atol;
}

namespace {

/// Scratch of one scaling call or batch, sized once for cones of order n:
/// r, q, w₀, u and the column factors, then the column scratch of every
/// thread that may run (three columns up to kDirectColumns, whose loops need
/// no more). Small cones keep it all inside the object, with no allocation.
class SocScalingWorkspace {
public:
    explicit SocScalingWorkspace(std::uint64_t n, bool parallel = true)
        : n_(n),
          threads_(parallel && n >= kParallelSocColumns ? static_cast<std::uint64_t>(omp_get_max_threads()) : 1),
          column_doubles_(n <= kDirectColumns ? 3 * n : column_scratch_size(n)),
          storage_(7 * n + threads_ * column_doubles_) {
        std::fill(storage_.data(), storage_.data() + 7 * n, 0.0);
    }

    double* vector(std::uint64_t k) { return storage_.data() + k * n_; }  ///< k < 7
    std::uint64_t threads() const { return threads_; }
    /// Written before it is read, so left uninitialised: megabytes for large cones.
    double* columns(std::uint64_t thread) { return storage_.data() + 7 * n_ + thread * column_doubles_; }

private:
    std::uint64_t n_;
    std::uint64_t threads_;
    std::uint64_t column_doubles_;
    ScratchBuffer<> storage_;
};

/// Everything of W before its columns, for K pairs (s_k, z_k) at once: the
/// interior tests, the powers r = s^(−½), q = s^(½), u = (P(r)·z)^(½), their
/// quadratic representations and per-entry factors (kept in work[k]). Each
/// step runs for every pair before the next step, so that the pairs' chains
/// of dependent square roots, powers and divisions overlap. Returns how many
/// pairs, from the first, have their operators in ops; the pair after them,
/// if any, fails the tests, unless it is *rescale: the first pair whose plain
/// tail sums cannot hold its norms (soc_norm.hpp), to be taken again scaled
/// (rescale null: a pair already scaled, whose sums stand as they are).
template <std::uint64_t K>
std::uint64_t soc_column_operators(const double* const* s, const double* const* z, std::uint64_t n,
                                   SocScalingWorkspace* const* work, SocColumnOperators* ops,
                                   std::uint64_t* rescale) {
    std::uint64_t live = K;
    if (rescale != nullptr) {
        *rescale = K;
    }
    // ‖s̄‖ serves the interior test and both powers of s: computed once.
    double s_norm[K] = {};
    double z_norm[K] = {};
    for (std::uint64_t k = 0; k < live; ++k) {
        const double s_sum = n > 1 ? sum_squares(s[k] + 1, n - 1, false) : 0.0;
        const double z_sum = n > 1 ? sum_squares(z[k] + 1, n - 1, false) : 0.0;
        if (rescale != nullptr && (tail_sum_lost(s_sum, s[k], n) || tail_sum_lost(z_sum, z[k], n))) {
            *rescale = k;
            live = k;
            break;
        }
        s_norm[k] = std::sqrt(s_sum);
        z_norm[k] = std::sqrt(z_sum);
    }
    for (std::uint64_t k = 0; k < live; ++k) {
        if (!(s[k][0] > s_norm[k]) || !(z[k][0] > z_norm[k])) {
            live = k;
        }
    }
    for (std::uint64_t k = 0; k < live; ++k) {
        if (!soc_power_of_norm(s[k], n, s_norm[k], -0.5, work[k]->vector(0)) ||
            !soc_power_of_norm(s[k], n, s_norm[k], 0.5, work[k]->vector(1))) {
            live = k;
        }
    }
    SocQuadraticRep rep_r[K];
    double w0_norm[K] = {};
    for (std::uint64_t k = 0; k < live; ++k) {
        double* w0 = work[k]->vector(2);
        rep_r[k] = soc_quad_rep(work[k]->vector(0), n);
        soc_apply_quad(rep_r[k], n, z[k], w0);
        const double w0_sum = n > 1 ? sum_squares(w0 + 1, n - 1, false) : 0.0;
        if (rescale != nullptr && tail_sum_lost(w0_sum, w0, n)) {
            *rescale = k;  // P(s^−½)·z leaves the range of its sum: the pair is taken scaled
            live = k;
            break;
        }
        w0_norm[k] = std::sqrt(w0_sum);
    }
    for (std::uint64_t k = 0; k < live; ++k) {
        if (!soc_power_of_norm(work[k]->vector(2), n, w0_norm[k], 0.5, work[k]->vector(3))) {
            live = k;
        }
    }
    for (std::uint64_t k = 0; k < live; ++k) {
        SocScalingWorkspace& w = *work[k];
        const double* r = w.vector(0);
        const double* q = w.vector(1);
        const double* u = w.vector(3);
        ops[k] = {n, rep_r[k], soc_quad_rep(u, n), soc_quad_rep(q, n), w.vector(4), w.vector(5), w.vector(6)};
        double* two_r = w.vector(4);
        double* head_u = w.vector(5);
        double* head_q = w.vector(6);
        for (std::uint64_t j = 1; j < n; ++j) {
            two_r[j] = 2.0 * r[j];
            head_u[j] = u[j] * ops[k].u.two_head;
            head_q[j] = q[j] * ops[k].q.two_head;
        }
    }
    return live;
}

/// The columns of W into `output`. The column loop fans out to OpenMP threads
/// only when `parallel` and n ≥ 256; `reference` takes the straightforward
/// column loop whatever the order.
void soc_scaling_columns(const SocColumnOperators& ops, double* output, SocScalingWorkspace& work, bool parallel,
                         bool reference) {
    const std::uint64_t n = ops.n;
    if (reference) {
        soc_scaling_columns_direct(ops, n, 0, work.columns(0), output);
        return;
    }
    if (n <= kFixedColumns) {
        host_kernels().soc_scaling_fixed(ops, output);
        return;
    }
    if (n <= kDirectColumns) {
        soc_scaling_columns_direct(ops, n, 0, work.columns(0), output);
        return;
    }
    if (n < kParallelSocColumns || !parallel) {
        host_kernels().soc_scaling_panels(ops, 0, n, work.columns(0), output);
        return;
    }
    // Each thread takes a static share of whole panels and its own scratch.
    const std::uint64_t panels = (n + kPanel - 1) / kPanel;
    const HostKernels& kernels = host_kernels();
#pragma omp parallel num_threads(static_cast<int>(work.threads()))
    {
        const ThreadShare share = thread_share(panels);
        kernels.soc_scaling_panels(ops, std::min(n, share.first * kPanel), std::min(n, share.last * kPanel),
                                   work.columns(static_cast<std::uint64_t>(omp_get_thread_num())), output);
    }
}

/// Whether every entry of the columns is certain to be finite: the product of
/// the three operators' norms, each at most 2·top, has room to spare.
bool columns_certainly_finite(const SocColumnOperators& ops) {
    const double bound = 8.0 * ops.r.top * ops.u.top * ops.q.top;
    return bound < 0x1p1000;
}

/// The columns of W into `output`; where they are not certain to be finite,
/// first into scratch, so that a block with a non-finite entry (from finite
/// inputs: W itself beyond the doubles) is refused with `message` and not
/// written.
void checked_columns(const SocColumnOperators& ops, double* output, SocScalingWorkspace& work, bool parallel,
                     bool reference, const char* message) {
    if (columns_certainly_finite(ops)) {
        soc_scaling_columns(ops, output, work, parallel, reference);
        return;
    }
    const std::uint64_t count = ops.n * ops.n;
    ScratchBuffer<> block(count);
    soc_scaling_columns(ops, block.data(), work, parallel, reference);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!std::isfinite(block.data()[i])) {
            fail(message);
        }
    }
    std::copy(block.data(), block.data() + count, output);
}

/// W of one pair into `output`; failures raise `message`. A pair whose tail
/// sums cannot hold its norms is taken scaled (`scaled` says it already is).
void soc_scaling_into(const double* s, const double* z, std::uint64_t n, double* output, SocScalingWorkspace& work,
                      const char* message = kInteriorMessage, bool parallel = true, bool reference = false,
                      bool scaled = false) {
    SocScalingWorkspace* const works[1] = {&work};
    SocColumnOperators ops;
    std::uint64_t rescale = 1;
    if (soc_column_operators<1>(&s, &z, n, works, &ops, scaled ? nullptr : &rescale) == 0) {
        if (rescale != 0 || scaled) {
            fail(message);
        }
        // W(f_s·s, f_z·z) = (f_z/f_s)·W(s, z) with f_s, f_z powers of four, so
        // that every square root of the scaled pair is the scaled root: W of
        // the scaled pair, scaled back, unless that leaves the finite doubles.
        const double fs = soc_power_of_four(soc_largest(s, 0, n));
        const double fz = soc_power_of_four(soc_largest(z, 0, n));
        ScratchBuffer<> copies(2 * n + n * n);
        double* sc = copies.data();
        double* zc = sc + n;
        double* w = zc + n;
        scaled_copy(s, n, fs, sc);
        scaled_copy(z, n, fz, zc);
        soc_scaling_into(sc, zc, n, w, work, message, parallel, reference, true);
        const double back = fs / fz;
        for (std::uint64_t i = 0; i < n * n; ++i) {
            if (!std::isfinite(w[i] * back)) {
                fail(message);
            }
        }
        for (std::uint64_t i = 0; i < n * n; ++i) {
            output[i] = w[i] * back;
        }
        return;
    }
    checked_columns(ops, output, work, parallel, reference, message);
}

}  // namespace

void soc_scaling_matrix(const double* s, const double* z, std::uint64_t n, double* output) {
    SocScalingWorkspace work(n);
    soc_scaling_into(s, z, n, output, work);
}

void soc_scaling_matrix_reference(const double* s, const double* z, std::uint64_t n, double* output) {
    SocScalingWorkspace work(n, false);
    soc_scaling_into(s, z, n, output, work, kInteriorMessage, false, true);
}

SocFillBlock::SocFillBlock(const double* s, const double* z, std::uint64_t n) : n_(n), w_(n * n) {
    SocScalingWorkspace work(n, false);
    soc_scaling_into(s, z, n, w_.data(), work, "SOC sparse H fill requires strictly interior cone vectors", false);
}

void soc_scaling_batch(const double* s, const double* z, double* output, std::uint64_t n, std::uint64_t batch) {
    if (batch == 0) {
        return;
    }
    if (n > kFixedColumns) {
        SocScalingWorkspace work(n);
        for (std::uint64_t b = 0; b < batch; ++b) {
            soc_scaling_into(s + b * n, z + b * n, n, output + b * n * n, work);
        }
        return;
    }
    // Small cones two at a time, so that their operators' chains overlap;
    // blocks before a failing one are written, as the loop in order writes them.
    SocScalingWorkspace first(n), second(n);
    SocScalingWorkspace* const works[2] = {&first, &second};
    for (std::uint64_t b = 0; b < batch;) {
        const double* const s_pair[2] = {s + b * n, s + (b + 1) * n};
        const double* const z_pair[2] = {z + b * n, z + (b + 1) * n};
        SocColumnOperators ops[2];
        const std::uint64_t count = std::min<std::uint64_t>(2, batch - b);
        std::uint64_t rescale = count;
        const std::uint64_t live = count == 2 ? soc_column_operators<2>(s_pair, z_pair, n, works, ops, &rescale)
                                              : soc_column_operators<1>(s_pair, z_pair, n, works, ops, &rescale);
        for (std::uint64_t k = 0; k < live; ++k) {
            checked_columns(ops[k], output + (b + k) * n * n, *works[k], true, false, kInteriorMessage);
        }
        if (live == count) {
            b += count;
            continue;
        }
        if (rescale != live) {
            fail(kInteriorMessage);
        }
        // The pair whose sums cannot hold its norms, alone and scaled.
        const std::uint64_t t = b + live;
        soc_scaling_into(s + t * n, z + t * n, n, output + t * n * n, first);
        b = t + 1;
    }
}

}  // namespace velmora::bexa::cones::cpp
