/*
 * Host arithmetic for the nonnegative orthant: projection, distance, membership, NT scaling checks
 * and diagonal fills, and the toolkit entry points built on the per-entry formulas of
 * nonnegative_toolkit.hpp. Loops hand their work to OpenMP threads only above kParallelEntries
 * entries. Toolkit calls first fold the tests of all inputs into one status bitmask and refuse
 * through refuse_toolkit_inputs before anything is written, so the output is untouched on failure.
 * The scalar toolkit folds those tests into the same pass that computes the barrier value or the
 * step length.
 */
#include "nonnegative.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "errors.hpp"
#include "host_kernels.hpp"
#include "parallel.hpp"
#include "nonnegative_toolkit.hpp"
#include "toolkit_host.hpp"
#include "vector_ops.hpp"

namespace velmora::bexa::cones::cpp {

// Runs in place too (x == output), so neither pointer is restrict.
void nonnegative_project(const double* x, double* output, std::uint64_t n) {
    // x[i] > 0.0 is false for NaN and -0.0, so both give +0.0. Each i reads and writes only its
    // own index, which keeps the in-place call correct under the parallel loop.
    if (n > kParallelEntries) {
#pragma omp parallel for simd schedule(static)
        for (std::uint64_t i = 0; i < n; ++i) {
            output[i] = x[i] > 0.0 ? x[i] : 0.0;
        }
    } else {
#pragma omp simd
        for (std::uint64_t i = 0; i < n; ++i) {
            output[i] = x[i] > 0.0 ? x[i] : 0.0;
        }
    }
}

double nonnegative_violation(const double* x, std::uint64_t n) {
    // The third argument asks sum_negative_squares to run in parallel under the same threshold as
    // the other loops.
    return std::sqrt(sum_negative_squares(x, n, n > kParallelEntries));
}

bool nonnegative_contains(const double* x, std::uint64_t n, double atol) {
    // Scans in chunks so that the comparisons vectorise and the scan stops
    // soon after an entry below -atol is found.
    constexpr std::uint64_t chunk = 1024;
    if (n > kParallelEntries) {
        // An OpenMP for loop cannot break, so once any thread sets found, later chunks skip their
        // scan through the continue below. Relaxed ordering is enough because found is read only
        // after the parallel region ends.
        std::atomic<bool> found{false};
#pragma omp parallel for schedule(static)
        for (std::uint64_t start = 0; start < n; start += chunk) {
            if (found.load(std::memory_order_relaxed)) {
                continue;
            }
            // Stop is start + chunk clipped to n, without forming start + chunk past n. With n =
            // 2500 this gives the chunks [0,1024), [1024,2048) and [2048,2500).
            const std::uint64_t stop = (n - start < chunk) ? n : start + chunk;
            // The threshold is -atol, so atol = 1e-9 still accepts an entry of -1e-10.
            if (any_below(x, start, stop, -atol)) {
                found.store(true, std::memory_order_relaxed);
            }
        }
        return !found.load();
    }
    for (std::uint64_t start = 0; start < n; start += chunk) {
        const std::uint64_t stop = (n - start < chunk) ? n : start + chunk;
        if (any_below(x, start, stop, -atol)) {
            return false;
        }
    }
    return true;
}

void nonnegative_check_scaling_inputs(const double* s, const double* z, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        // z/s beyond the largest double from finite inputs is refused as well.
        if (z[i] <= 0.0 || s[i] <= 0.0 || (z[i] / s[i] == INFINITY && z[i] < INFINITY)) {
            fail("nonnegative NT scaling requires strictly positive interior inputs");
        }
    }
}

void NonnegativeFillBlock::refuse_inputs() {
    fail("nonnegative sparse H fill requires strictly positive inputs");
}

void nonnegative_scaling_batch(const double* s, const double* z, double* output, std::uint64_t dim,
                               std::uint64_t batch) {
    // No tests are made here; the caller must already have checked s and z.
    write_diagonal_batch(output, dim, batch, [=](std::uint64_t r) { return z[r] / s[r]; });
}

void nonnegative_scaling_zeroed(const double* s, const double* z, double* output, std::uint64_t dim) {
    write_diagonal_of_zeroed(output, dim, [=](std::uint64_t j) { return z[j] / s[j]; });
}

// --- toolkit -------------------------------------------------------------------------------------

namespace {

constexpr const char* kCone = "nonnegative";

/// The status of an operation's inputs over `count` entries: each finite, and
/// strictly positive where the operation needs an interior point.
unsigned toolkit_status(ToolkitOp op, const ToolkitArgs& args, std::uint64_t count) {
    // jordan_product needs no interior inputs, jordan_divide needs only a interior, and every
    // other operation needs both a and b interior. Input c is only tested for finiteness.
    const bool first_interior = op != ToolkitOp::jordan_product;
    const bool second_interior = op != ToolkitOp::jordan_product && op != ToolkitOp::jordan_divide;
    unsigned status = entries_status(args.a, count, 0, first_interior);
    // The bits of inputs 0, 1 and 2 are ORed together, so the status records every failing input
    // at once.
    if (toolkit_inputs(op) >= 2) {
        status |= entries_status(args.b, count, 1, second_interior);
    }
    if (toolkit_inputs(op) >= 3) {
        status |= entries_status(args.c, count, 2, false);
    }
    return status;
}

/// body(i) over n entries, split between the threads above kParallelEntries.
template <class Body>
void each_entry(std::uint64_t n, Body body) {
    const auto count = static_cast<std::int64_t>(n);
#pragma omp parallel for simd schedule(static) if (n > kParallelEntries)
    for (std::int64_t i = 0; i < count; ++i) {
        body(static_cast<std::uint64_t>(i));
    }
}

}  // namespace

void nonnegative_toolkit(ToolkitOp op, const ToolkitArgs& args) {
    // The batch cones lie end to end, so every input and vector output spans size × batch entries.
    const std::uint64_t n = args.size * args.batch;
    const unsigned status = toolkit_status(op, args, n);
    if (status != 0) {
        refuse_toolkit_inputs(op, status, kCone);
    }
    const double* a = args.a;
    const double* b = args.b;
    const double* c = args.c;
    double* out = args.out;  // may be one of the inputs: each entry reads only its own index
    // toolkit_dispatch turns the runtime op into the compile-time constant kOp. Matrix operations
    // write one size × size diagonal block per cone, and vector operations write all n entries.
    toolkit_dispatch(op, [&](auto which) {
        constexpr ToolkitOp kOp = decltype(which)::value;
        if constexpr (toolkit_writes_matrix(kOp)) {
            write_diagonal_batch(out, args.size, args.batch,
                                 [=](std::uint64_t r) { return nonnegative_entry<kOp>(a, b, c, r); });
        } else {
            each_entry(n, [=](std::uint64_t i) { out[i] = nonnegative_entry<kOp>(a, b, c, i); });
        }
    });
}

double nonnegative_toolkit_scalar(ToolkitScalar op, const ToolkitArgs& args) {
    const std::uint64_t n = args.size * args.batch;
    const double* a = args.a;
    // One pass: the result and the inputs' tests together (Σ x·0 is NaN exactly
    // when an entry is not finite), split between the threads above the threshold.
    RatioPass total{is_step(op) ? INFINITY : 0.0, 0.0, 0.0, false};
    if (is_step(op)) {
        // There is one partial result per possible thread, each starting from total, indexed by
        // thread number.
        std::vector<RatioPass> parts(n > kParallelEntries ? static_cast<std::size_t>(omp_get_max_threads()) : 1,
                                     total);
        auto run = [&](std::size_t part, ThreadShare share) {
            parts[part] = host_kernels().ratio_pass(a + share.first, args.b + share.first, share.last - share.first);
        };
        if (n > kParallelEntries) {
#pragma omp parallel
            // Each thread takes a contiguous share: with n = 10000 and 4 threads, thread 1 gets
            // [2500, 5000).
            run(static_cast<std::size_t>(omp_get_thread_num()), thread_share(n));
        } else {
            run(0, ThreadShare{0, n});
        }
        // The step is the minimum of the parts, zero_s and zero_d are summed so a NaN in any part
        // carries through, and outside is ORed.
        for (const RatioPass& part : parts) {
            total.step = std::min(total.step, part.step);
            total.zero_s += part.zero_s;
            total.zero_d += part.zero_d;
            total.outside = total.outside || part.outside;
        }
    } else {
        // a[i]·0.0 is NaN for an infinite or NaN entry, so zero stays 0 only when every entry is
        // finite. !(a[i] > 0.0) also flags NaN.
        double zero = 0.0;
        std::uint64_t outside = 0;
        double value = 0.0;
        const auto count = static_cast<std::int64_t>(n);
#pragma omp parallel for simd reduction(+ : zero, value) reduction(| : outside) if (n > kParallelEntries)
        for (std::int64_t i = 0; i < count; ++i) {
            zero += a[i] * 0.0;
            outside |= static_cast<std::uint64_t>(!(a[i] > 0.0));
            value -= std::log(a[i]);
        }
        // RatioPass is reused for the barrier: step carries the barrier value, zero_s the
        // finiteness sum, and zero_d is 0 because the barrier has one input.
        total = RatioPass{value, zero, 0.0, outside != 0};
    }
    unsigned status = 0;
    // For input 0, the not-finite bit takes precedence over the not-interior bit.
    if (!(total.zero_s == 0.0)) {
        status = status_not_finite(0);
    } else if (total.outside) {
        status = status_not_interior(0);
    }
    if (!(total.zero_d == 0.0)) {
        status |= status_not_finite(1);
    }
    if (status != 0) {
        refuse_toolkit_inputs(op, status, kCone);
    }
    // Example: a = (2, 1) and b = (-1, 0.5) give a step of 2; with alpha_max = 1 the result is 1.
    return is_step(op) ? std::min(total.step, args.alpha_max) : total.step;
}

NonnegativeSymmetricFillBlock::NonnegativeSymmetricFillBlock(const double* s, const double* z, std::uint64_t n,
                                                             bool inverse, const char* method)
    : s_(s), z_(z), inverse_(inverse) {
    // Both s and z must be finite and strictly positive here, so operator() can divide without
    // further tests.
    const unsigned status = entries_status(s, n, 0, true) | entries_status(z, n, 1, true);
    if (status != 0) {
        refuse_toolkit_inputs(method, kFillInputNames, status, kCone);
    }
}

}  // namespace velmora::bexa::cones::cpp
