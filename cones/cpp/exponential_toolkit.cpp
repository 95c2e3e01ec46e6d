// Host toolkit of the exponential cone, triple by triple (exp_toolkit.hpp):
// every input tested first, then the outputs, triples in parallel above the
// threshold of the exponential loops.
#include <algorithm>
#include <cstring>
#include <string>

#include "errors.hpp"
#include "exp_toolkit.hpp"
#include "exponential_toolkit.hpp"
#include "host_kernels.hpp"
#include "parallel.hpp"
#include "vector_ops.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

/// Whether an input is a point of the dual cone: z or dz, and the fills' z.
bool dual_input(const char* name) { return name[0] == 'z' || (name[0] == 'd' && name[1] == 'z'); }

}  // namespace

// Status holds two bits per input: bit 2n means input n has non-finite entries, and bit 2n+1 means
// it is not strictly inside. The lowest set bit picks the message. For example, status 0b1000
// gives bit 3, names[1], and the cone message. Callers pass only a nonzero status.
void refuse_exp_inputs(const char* method, const char* const* names, unsigned status) {
    unsigned bit = 0;
    while (bit < 31 && (status & (1u << bit)) == 0) {
        ++bit;
    }
    const char* name = names[bit / 2];
    if (bit % 2 == 0) {
        fail(std::string(method) + " requires finite entries in " + name);
    }
    // The dual cone is named when the input name starts with "z" or "dz".
    fail(std::string(method) + " requires " + name + " strictly inside the " +
         (dual_input(name) ? "dual exponential" : "exponential") + " cone");
}

namespace {

/// body(k) for `count` triples, in parallel above kParallelTriples.
template <class Body>
void each_triple(std::uint64_t count, Body body) {
    // The count is made signed so that OpenMP accepts the loop, and the if clause keeps small
    // counts serial.
    const auto n = static_cast<std::int64_t>(count);
#pragma omp parallel for schedule(static) if (count > kParallelTriples)
    for (std::int64_t k = 0; k < n; ++k) {
        body(static_cast<std::uint64_t>(k));
    }
}

/// Triples go through the lane kernels in chunks of this many.
constexpr std::uint64_t kExpChunk = 512;

/// body(first, n) for the chunks of `count` triples, in parallel above kParallelTriples.
template <class Body>
void each_chunk(std::uint64_t count, Body body) {
    // Uses ceiling division, so 1300 triples give chunks of 512, 512 and 276.
    const auto chunks = static_cast<std::int64_t>((count + kExpChunk - 1) / kExpChunk);
#pragma omp parallel for schedule(static) if (count > kParallelTriples)
    for (std::int64_t c = 0; c < chunks; ++c) {
        const std::uint64_t first = static_cast<std::uint64_t>(c) * kExpChunk;
        body(first, std::min(kExpChunk, count - first));
    }
}

/// The triples of a chunk that the lanes left (settled[k] == 0), packed and
/// given to `near` (their lanes near the boundary, in double-double); the
/// ones it leaves too go to `exact`, the scalar code.
template <class Exact>
void settle_near_boundary(bool (*near)(const double*, double*, std::uint64_t, std::uint64_t*), const double* in,
                          double* out, std::uint64_t n, std::uint64_t* settled, Exact exact) {
    // These fixed arrays suffice because each_chunk never passes n above kExpChunk.
    std::uint32_t where[kExpChunk];
    double packed[3 * kExpChunk];
    double results[3 * kExpChunk];
    std::uint64_t left = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
        if (settled[k] == 0) {
            where[left] = static_cast<std::uint32_t>(k);
            std::memcpy(packed + 3 * left, in + 3 * k, 3 * sizeof(double));
            ++left;
        }
    }
    // On return, settled is indexed by packed position instead of chunk position. Overwriting it
    // is harmless because the gather loop has finished and where[] keeps the mapping.
    near(packed, results, left, settled);
    for (std::uint64_t i = 0; i < left; ++i) {
        double* target = out + 3 * where[i];
        if (settled[i] != 0) {
            std::memcpy(target, results + 3 * i, 3 * sizeof(double));
        } else {
            // exact reads the original unpacked triple from in.
            exact(in + 3 * where[i], target);
        }
    }
}

/// The joined statuses of `count` triples of one input: the exact status of
/// each triple the lanes do not find surely inside.
unsigned triples_status(const double* x, std::uint64_t count, unsigned input, bool interior, bool dual) {
    const HostKernels& kernels = host_kernels();
    const auto chunks = static_cast<std::int64_t>((count + kExpChunk - 1) / kExpChunk);
    unsigned status = 0;
#pragma omp parallel for reduction(| : status) schedule(static) if (count > kParallelTriples)
    for (std::int64_t c = 0; c < chunks; ++c) {
        const std::uint64_t first = static_cast<std::uint64_t>(c) * kExpChunk;
        const std::uint64_t last = std::min(first + kExpChunk, count);
        std::uint64_t sure[kExpChunk];
        // The short-circuit runs the lane test only for interior checks, and a true return means
        // the whole chunk is surely inside and is skipped.
        if (interior && kernels.exp_surely_inside(x + 3 * first, last - first, dual, sure)) {
            continue;
        }
        for (std::uint64_t k = first; k < last; ++k) {
            // When interior is false, sure is never read and every triple gets its exact status.
            if (!interior || sure[k - first] == 0) {
                status |= exp_status(input, x + 3 * k, interior, dual);
            }
        }
    }
    return status;
}

/// The statuses of an operation's inputs over `count` triples.
unsigned op_status(ToolkitOp op, const ToolkitArgs& args, std::uint64_t count) {
    // Gradient and Hessian check a as a primal point, the dual gradient checks a as a dual point,
    // and every other operation checks a as primal and b, as input 1, as dual.
    switch (op) {
        case ToolkitOp::barrier_gradient:
        case ToolkitOp::barrier_hessian: return triples_status(args.a, count, 0, true, false);
        case ToolkitOp::dual_barrier_gradient: return triples_status(args.a, count, 0, true, true);
        default:
            return triples_status(args.a, count, 0, true, false) | triples_status(args.b, count, 1, true, true);
    }
}

/// Writes `batch` block-diagonal R × R matrices (R = 3·blocks) whose 3 × 3
/// blocks block(k, m) gives for triple k; zeros elsewhere. Returns how many
/// blocks returned true.
template <class Block>
std::uint64_t write_block_diagonal(double* out, std::uint64_t blocks, std::uint64_t batch, Block block) {
    const std::uint64_t rows = 3 * blocks;
    // With a single block, the 3 × 3 block fills the whole 3 × 3 matrix, so clearing would be
    // redundant.
    if (blocks > 1) {
        clear_entries(out, rows * rows * batch);
    }
    const auto count = static_cast<std::int64_t>(blocks * batch);
    std::uint64_t flagged = 0;
#pragma omp parallel for reduction(+ : flagged) schedule(static) if (blocks * batch > kParallelTriples)
    for (std::int64_t t = 0; t < count; ++t) {
        const auto k = static_cast<std::uint64_t>(t);
        double m[9];
        flagged += block(k, m) ? 1 : 0;
        // Uses the same corner arithmetic as exp_scaling_batch: matrix k / blocks, then row and
        // column 3·(k mod blocks).
        double* corner = out + (k / blocks) * rows * rows + 3 * (k % blocks) * rows + 3 * (k % blocks);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                corner[r * rows + c] = m[3 * r + c];
            }
        }
    }
    return flagged;
}

}  // namespace

void require_exp_toolkit_op(ToolkitOp op) {
    if (toolkit_needs_jordan_algebra(op)) {
        fail(std::string(toolkit_method(op)) + " is defined for symmetric cones only");
    }
}

// Refuses the operation, then the inputs, before anything is written to out. Only then does it
// dispatch to gradients, conjugates, Hessians, or scalings.
void exp_toolkit(ToolkitOp op, const ToolkitArgs& args) {
    require_exp_toolkit_op(op);
    const std::uint64_t count = args.size * args.batch;
    const unsigned status = op_status(op, args, count);
    if (status != 0) {
        const char* names[3] = {toolkit_input_name(op, 0), toolkit_input_name(op, 1), ""};
        refuse_exp_inputs(toolkit_method(op), names, status);
    }
    const double* a = args.a;
    const double* b = args.b;
    double* out = args.out;
    switch (op) {
        case ToolkitOp::barrier_gradient: {
            const HostKernels& kernels = host_kernels();
            each_chunk(count, [=, &kernels](std::uint64_t first, std::uint64_t n) {
                std::uint64_t settled[kExpChunk];
                // A false return means some lanes were left unsettled, and only those go to the
                // double-double lanes and then to exp_barrier_gradient.
                if (!kernels.exp_gradients(a + 3 * first, out + 3 * first, n, settled)) {
                    settle_near_boundary(kernels.exp_gradients_near_boundary, a + 3 * first, out + 3 * first, n,
                                         settled, exp_barrier_gradient);
                }
            });
            return;
        }
        case ToolkitOp::dual_barrier_gradient: {
            // ∇F*(z) = −s̃: the conjugate points, then their negation.
            const HostKernels& kernels = host_kernels();
            each_chunk(count, [=, &kernels](std::uint64_t first, std::uint64_t n) {
                std::uint64_t settled[kExpChunk];
                double* chunk = out + 3 * first;
                if (!kernels.exp_conjugates(a + 3 * first, chunk, n, settled)) {
                    settle_near_boundary(kernels.exp_conjugates_near_boundary, a + 3 * first, chunk, n, settled,
                                         exp_conjugate_point);
                }
                // Negation runs after settling, so triples from the lanes and from the fallbacks
                // are negated alike.
                for (std::uint64_t k = 0; k < 3 * n; ++k) {
                    chunk[k] = -chunk[k];
                }
            });
            return;
        }
        case ToolkitOp::barrier_hessian:
            write_block_diagonal(out, args.size, args.batch, [=](std::uint64_t k, double* m) {
                exp_barrier_hessian(a + 3 * k, m);
                // Hessian blocks are never counted as flagged.
                return false;
            });
            return;
        default: break;
    }
    const bool inverse = op == ToolkitOp::symmetric_scaling_inverse;
    // Counts the blocks for which exp_da_scaling returned true and reports that count through
    // args.fallbacks when the pointer is non-null.
    const std::uint64_t fallbacks = write_block_diagonal(out, args.size, args.batch, [=](std::uint64_t k, double* m) {
        return exp_da_scaling(a + 3 * k, b + 3 * k, m, inverse);
    });
    if (args.fallbacks != nullptr) {
        *args.fallbacks = fallbacks;
    }
}

double exp_toolkit_scalar(ToolkitScalar op, const ToolkitArgs& args) {
    const std::uint64_t count = args.size * args.batch;
    const bool dual = op == ToolkitScalar::dual_step_length;
    // a is checked as a dual point only for dual_step_length. For the step operations, b is
    // checked with interior false, so every b triple goes through exp_status.
    unsigned status = triples_status(args.a, count, 0, true, dual);
    if (is_step(op)) {
        status |= triples_status(args.b, count, 1, false, false);
    }
    if (status != 0) {
        const char* names[3] = {toolkit_input_name(op, 0), toolkit_input_name(op, 1), ""};
        refuse_exp_inputs(toolkit_method(op), names, status);
    }
    const double* a = args.a;
    const double* b = args.b;
    if (op == ToolkitScalar::barrier_value) {
        double value = 0.0;
#pragma omp parallel for reduction(+ : value) schedule(static) if (count > kParallelTriples)
        for (std::int64_t k = 0; k < static_cast<std::int64_t>(count); ++k) {
            value += exp_barrier_value(a + 3 * k);
        }
        return value;
    }
    // The min reduction starts from alpha_max and can only decrease, so the result never exceeds
    // alpha_max.
    double alpha = args.alpha_max;
#pragma omp parallel for reduction(min : alpha) schedule(static) if (count > kParallelTriples)
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(count); ++k) {
        alpha = std::min(alpha, exp_step_length(a + 3 * k, b + 3 * k, args.alpha_max, dual));
    }
    return alpha;
}

void exp_project_exact_host(const double* input, double* output, std::uint64_t triples) {
    each_triple(triples, [=](std::uint64_t k) {
        double p[3];
        exp_project_exact(input + 3 * k, p);  // read before written: the output may be the input
        output[3 * k] = p[0], output[3 * k + 1] = p[1], output[3 * k + 2] = p[2];
    });
}

void exp_project_dual_host(const double* input, double* output, std::uint64_t triples) {
    // Moreau: Π_K*(v) = v + Π_K(−v).
    each_triple(triples, [=](std::uint64_t k) {
        // v is copied before output is written, so the output may be the same array as the input.
        const double v[3] = {input[3 * k], input[3 * k + 1], input[3 * k + 2]};
        const double minus[3] = {-v[0], -v[1], -v[2]};
        double p[3];
        exp_project_exact(minus, p);
        output[3 * k] = v[0] + p[0], output[3 * k + 1] = v[1] + p[1], output[3 * k + 2] = v[2] + p[2];
    });
}

ExpSymmetricFillBlock::ExpSymmetricFillBlock(const double* s, const double* z, std::uint64_t blocks, bool inverse,
                                             const char* method)
    : m_(9 * blocks) {
    unsigned status = 0;
    for (std::uint64_t k = 0; k < blocks; ++k) {
        // s is input 0 and primal, and z is input 1 and dual, matching the names {"s", "z"} used
        // in the messages.
        status |= exp_status(0, s + 3 * k, true, false) | exp_status(1, z + 3 * k, true, true);
    }
    if (status != 0) {
        const char* names[3] = {"s", "z", ""};
        refuse_exp_inputs(method, names, status);
    }
    // No block is computed until every triple has passed the check.
    for (std::uint64_t k = 0; k < blocks; ++k) {
        fallbacks_ += exp_da_scaling(s + 3 * k, z + 3 * k, m_.data() + 9 * k, inverse) ? 1 : 0;
    }
}

}  // namespace velmora::bexa::cones::cpp
