/*
 * Handles host work for the zero cone. Projection clears the output, violation is the Euclidean
 * norm, and containment tests entries in chunks. The scaling checks refuse any nonzero s or z.
 * Toolkit entry points first OR together the entries_status bits of their inputs and refuse on any
 * bit. They then either write zeros or, for Jordan-algebra operations, refuse.
 */
#include "zero.hpp"

#include <cmath>

#include "errors.hpp"
#include "parallel.hpp"
#include "toolkit_host.hpp"
#include "vector_ops.hpp"

namespace velmora::bexa::cones::cpp {

void zero_project(double* output, std::uint64_t n) { clear_entries(output, n); }

// The sum runs over threads only when n exceeds kParallelEntries.
double zero_violation(const double* x, std::uint64_t n) { return std::sqrt(sum_squares(x, n, n > kParallelEntries)); }

bool zero_contains(const double* x, std::uint64_t n, double atol) {
    // Chunks of 1024 keep the comparisons vectorised while still stopping soon
    // after the first entry with |x_i| > atol.
    constexpr std::uint64_t chunk = 1024;
    // With n = 0 the loop never runs and the result is true.
    for (std::uint64_t start = 0; start < n; start += chunk) {
        // The last chunk is cut at n; for n = 2500 the ranges are [0,1024), [1024,2048) and
        // [2048,2500).
        if (any_abs_above(x, start, (n - start < chunk) ? n : start + chunk, atol)) {
            return false;
        }
    }
    return true;
}

void zero_check_scaling_inputs(const double* s, const double* z, std::uint64_t count) {
    // The tolerance bounds the 2-norm of the whole vector, not each entry.
    constexpr double tolerance = 1e-10;
    const bool parallel = count > kParallelEntries;
    if (std::sqrt(sum_squares(s, count, parallel)) > tolerance ||
        std::sqrt(sum_squares(z, count, parallel)) > tolerance) {
        fail("zero-cone NT scaling requires zero primal and dual vectors");
    }
}

bool ZeroFillBlock::inputs_pass(std::uint64_t first, std::uint64_t last) const {
    std::uint64_t nonzero = 0;
#pragma omp simd reduction(| : nonzero)
    for (std::uint64_t k = first; k < last; ++k) {
        // !(x == 0.0) counts a NaN as nonzero while −0.0 passes; the bitwise | avoids branches so
        // the simd loop stays vectorised.
        nonzero |= static_cast<std::uint64_t>(!(s[k] == 0.0) | !(z[k] == 0.0));
    }
    return nonzero == 0;
}

void ZeroFillBlock::refuse_inputs() {
    fail("zero-cone sparse H fill requires zero primal and dual inputs");
}

void zero_scaling_batch(double* output, std::uint64_t dim, std::uint64_t batch) {
    // Every diagonal entry is 1.0, so each matrix is the identity.
    write_diagonal_batch(output, dim, batch, [](std::uint64_t) { return 1.0; });
}

// --- toolkit -------------------------------------------------------------------------------------

namespace {

constexpr const char* kCone = "zero";

/// Refuses the first input (in signature order) with a non-finite entry.
void require_finite(ToolkitOp op, const double* const* inputs, unsigned count, std::uint64_t n) {
    unsigned status = 0;
    // The index k tells entries_status which input it is checking, so refuse_toolkit_inputs can
    // name the failing one.
    for (unsigned k = 0; k < count; ++k) {
        status |= entries_status(inputs[k], n, k, false);
    }
    if (status != 0) {
        refuse_toolkit_inputs(op, status, kCone);
    }
}

}  // namespace

void zero_toolkit(ToolkitOp op, const ToolkitArgs& args) {
    if (toolkit_needs_jordan_algebra(op)) {
        refuse_for_zero_cone(op);
    }
    // n counts the entries over the whole batch.
    const std::uint64_t n = args.size * args.batch;
    const double* inputs[2] = {args.a, args.b};
    require_finite(op, inputs, toolkit_inputs(op), n);
    // The two gradients fill n entries. Every other op fills size · n entries, one size × size
    // block per batch member; for size 3 and batch 2 that is 6 against 18.
    const bool matrix = op != ToolkitOp::barrier_gradient && op != ToolkitOp::dual_barrier_gradient;
    clear_entries(args.out, matrix ? args.size * n : n);
}

double zero_toolkit_scalar(ToolkitScalar op, const ToolkitArgs& args) {
    const std::uint64_t n = args.size * args.batch;
    unsigned status = entries_status(args.a, n, 0, false);
    // Only step operations read the second input b.
    if (is_step(op)) {
        status |= entries_status(args.b, n, 1, false);
    }
    if (status != 0) {
        refuse_toolkit_inputs(op, status, kCone);
    }
    if (op == ToolkitScalar::step_length) {
        // Only ds = 0 stays in {0}; any other direction leaves it at once.
        return any_abs_above(args.b, 0, n, 0.0) ? 0.0 : args.alpha_max;
    }
    // Any operation other than barrier_value and step_length returns alpha_max.
    return op == ToolkitScalar::barrier_value ? 0.0 : args.alpha_max;
}

ZeroSymmetricFillBlock::ZeroSymmetricFillBlock(const double* s, const double* z, std::uint64_t n, bool,
                                               const char* method) {
    // Only finiteness is checked. The inverse flag is ignored, and method names the caller in the
    // refusal.
    const unsigned status = entries_status(s, n, 0, false) | entries_status(z, n, 1, false);
    if (status != 0) {
        refuse_toolkit_inputs(method, kFillInputNames, status, kCone);
    }
}

}  // namespace velmora::bexa::cones::cpp
