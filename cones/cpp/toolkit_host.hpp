// Host loops of the toolkit that every cone shares: cones of a batch in
// parallel above the vector threshold, the input test of a batch before any
// output is written, and the reductions of the float-returning operations.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "parallel.hpp"
#include "toolkit.hpp"

namespace velmora::bexa::cones::cpp {

/// The names of a sparse fill's inputs.
inline constexpr const char* kFillInputNames[3] = {"s", "z", ""};

/// The inputs of cone t of a batch (null where the operation has none).
struct ConeInputs {
    const double* a;
    const double* b;
    const double* c;
};

inline ConeInputs cone_inputs(const ToolkitArgs& args, std::uint64_t rows, std::uint64_t t) {
    return {args.a + t * rows, args.b != nullptr ? args.b + t * rows : nullptr,
            args.c != nullptr ? args.c + t * rows : nullptr};
}

/// Whether the cones of a batch run in parallel: more than one cone, more than
/// kParallelEntries entries.
inline bool parallel_cones(const ToolkitArgs& args, std::uint64_t rows, std::uint64_t count) {
    return count > 1 && args.batch * rows > kParallelEntries;
}

/// body(t, scratch) for the first `count` cones of a batch of cones of `rows`
/// entries, in parallel where parallel_cones says so; each thread has
/// `scratch_size` doubles of scratch of its own, allocated before.
template <class Body>
void for_each_cone(const ToolkitArgs& args, std::uint64_t rows, std::uint64_t count, std::uint64_t scratch_size,
                   Body body) {
    if (parallel_cones(args, rows, count)) {
        // Each thread's share a whole number of cache lines apart, so that no two
        // threads write to one line.
        const std::uint64_t stride = (scratch_size + 7) / 8 * 8 + 8;
        std::vector<double> scratch(static_cast<std::size_t>(omp_get_max_threads()) * stride);
        const auto cones = static_cast<std::int64_t>(count);
#pragma omp parallel
        {
            double* mine = scratch.data() + static_cast<std::size_t>(omp_get_thread_num()) * stride;
#pragma omp for schedule(static)
            for (std::int64_t t = 0; t < cones; ++t) {
                body(static_cast<std::uint64_t>(t), mine);
            }
        }
    } else {
        std::vector<double> scratch(scratch_size);
        for (std::uint64_t t = 0; t < count; ++t) {
            body(t, scratch.data());
        }
    }
}

/// body(i) for i in [0, count), split between the threads when `split`.
template <class Body>
void for_each_index(std::uint64_t count, bool split, Body body) {
    if (split) {
        const auto n = static_cast<std::int64_t>(count);
#pragma omp parallel for schedule(static)
        for (std::int64_t i = 0; i < n; ++i) {
            body(static_cast<std::uint64_t>(i));
        }
    } else {
        for (std::uint64_t i = 0; i < count; ++i) {
            body(i);
        }
    }
}

/// The cones whose output may be written, once every cone's input status is
/// known: all of them, unless some cone failed. Then the symmetric scaling
/// blocks keep the rule of the batch scaling forms (the blocks before the
/// first failing one are written, finish_checked_cones reports it), and
/// every other operation reports its failure here, before writing anything.
template <class Scalars>
std::uint64_t checked_cones(ToolkitOp op, const Scalars* scalars, std::uint64_t count, const char* cone) {
    unsigned status = 0;
    std::uint64_t first = count;
    for (std::uint64_t t = 0; t < count; ++t) {
        if (scalars[t].status != 0 && first == count) {
            first = t;
        }
        status |= scalars[t].status;
    }
    if (status != 0 && op != ToolkitOp::symmetric_scaling && op != ToolkitOp::symmetric_scaling_inverse) {
        refuse_toolkit_inputs(op, status, cone);
    }
    return first;
}

/// Reports the failing cone left by checked_cones, if any.
template <class Scalars>
void finish_checked_cones(ToolkitOp op, const Scalars* scalars, std::uint64_t count, std::uint64_t written,
                          const char* cone) {
    if (written < count) {
        refuse_toolkit_inputs(op, scalars[written].status, cone);
    }
}

/// The result of a float-returning operation over a batch: value(t, &status)
/// per cone, summed (barrier_value) or taken as the minimum with alpha_max
/// (step lengths); the cones' statuses are joined and a failure reported
/// before the result is returned. Parts of the threads join in thread order.
template <class Value>
double reduce_cones(ToolkitScalar op, const ToolkitArgs& args, std::uint64_t rows, std::uint64_t scratch_size,
                    const char* cone, Value value) {
    const bool step = is_step(op);
    struct Part {
        double result;
        unsigned status;
    };
    const Part empty{step ? INFINITY : 0.0, 0u};
    auto fold = [step](Part& part, double v, unsigned status) {
        part.status |= status;
        part.result = step ? std::min(part.result, v) : part.result + v;
    };
    const bool parallel = parallel_cones(args, rows, args.batch);
    const std::size_t threads = parallel ? static_cast<std::size_t>(omp_get_max_threads()) : 1;
    std::vector<Part> parts(threads, empty);
    const std::uint64_t stride = (scratch_size + 7) / 8 * 8 + 8;  // whole cache lines apart
    std::vector<double> scratch(threads * stride);
    auto run = [&](std::size_t thread, ThreadShare share) {
        double* mine = scratch.data() + thread * stride;
        for (std::uint64_t t = share.first; t < share.last; ++t) {
            unsigned status = 0;
            const double v = value(t, &status, mine);
            fold(parts[thread], v, status);
        }
    };
    if (parallel) {
#pragma omp parallel
        run(static_cast<std::size_t>(omp_get_thread_num()), thread_share(args.batch));
    } else {
        run(0, ThreadShare{0, args.batch});
    }
    Part total = empty;
    for (const Part& part : parts) {
        fold(total, part.result, part.status);
    }
    if (total.status != 0) {
        refuse_toolkit_inputs(op, total.status, cone);
    }
    return step ? std::min(total.result, args.alpha_max) : total.result;
}

/// The status bits of input `input` over `count` entries: not finite when some
/// entry is not, else (with `positive`) not interior when some entry is not
/// strictly positive.
inline unsigned entries_status(const double* x, std::uint64_t count, unsigned input, bool positive) {
    double zero = 0.0;  // Σ x_i·0: NaN exactly when some entry is not finite, in any order
    std::uint64_t outside = 0;
    const auto n = static_cast<std::int64_t>(count);
#pragma omp parallel for simd reduction(+ : zero) reduction(| : outside) if (count > kParallelEntries)
    for (std::int64_t i = 0; i < n; ++i) {
        zero += x[i] * 0.0;
        outside |= static_cast<std::uint64_t>(!(x[i] > 0.0));
    }
    if (!(zero == 0.0)) {
        return status_not_finite(input);
    }
    return positive && outside != 0 ? status_not_interior(input) : 0u;
}

}  // namespace velmora::bexa::cones::cpp
