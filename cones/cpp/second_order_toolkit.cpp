// Host toolkit of the second-order cone: the three steps of soc_toolkit.hpp
// per cone, cones in parallel above the vector threshold, and the sums and
// entries of one large cone split between the threads.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "host_kernels.hpp"
#include "parallel.hpp"
#include "second_order.hpp"
#include "soc_toolkit.hpp"
#include "toolkit_host.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

constexpr const char* kCone = "second-order";

/// Cones above this many entries sum their tails in the vector kernels.
constexpr std::uint64_t kVectorSums = 32;

/// One pass of the tail sums of a cone of n entries with the factors of
/// `start`: the vector kernel, split between the threads above
/// kParallelEntries; the parts are joined in thread order, so the sums do not
/// depend on which thread finishes first.
SocSums tail_pass(int inputs, SocSums start, const double* a, const double* b, const double* c, std::uint64_t n,
                  bool ratio_test, double ratio) {
    const bool split = n > kParallelEntries;
    std::vector<SocSums> parts(split ? static_cast<std::size_t>(omp_get_max_threads()) : 1, start);
    auto run = [&](std::size_t part, ThreadShare share) {
        host_kernels().soc_tail_sums(inputs, a, b, c, 1 + share.first, 1 + share.last, ratio_test, ratio,
                                     &parts[part]);
    };
    if (split) {
#pragma omp parallel
        run(static_cast<std::size_t>(omp_get_thread_num()), thread_share(n - 1));
    } else {
        run(0, ThreadShare{0, n - 1});
    }
    SocSums total = parts[0];
    for (std::size_t part = 1; part < parts.size(); ++part) {
        soc_join(total, parts[part]);
    }
    return total;
}

/// The sums of one cone: inline for small cones, else through the vector
/// kernels, scaled again where an input's magnitude asks for it.
template <int K>
SocSums host_sums(const double* a, const double* b, const double* c, std::uint64_t n, bool ratio_test) {
    if (n <= kVectorSums) {
        return soc_sums<K>(a, b, c, n, ratio_test);
    }
    const double ratio = ratio_test ? b[0] / a[0] : 0.0;
    const SocSums t = tail_pass(K, SocSums{}, a, b, c, n, ratio_test, ratio);
    SocSums scaled;
    if (soc_needs_scaling(t, a, K >= 2 ? b : nullptr, K >= 3 ? c : nullptr, &scaled)) {
        return tail_pass(K, scaled, a, b, c, n, ratio_test, ratio);
    }
    return t;
}

SocSums sums_of(unsigned inputs, const double* a, const double* b, const double* c, std::uint64_t n,
                bool ratio_test) {
    switch (inputs) {
        case 1: return host_sums<1>(a, b, c, n, ratio_test);
        case 2: return host_sums<2>(a, b, c, n, ratio_test);
        default: return host_sums<3>(a, b, c, n, ratio_test);
    }
}

/// Writes one cone's output from its scalars (`p`: n doubles of scratch).
template <ToolkitOp Op>
void write_cone(const SocScalars& r, const ConeInputs& in, double* out, std::uint64_t n, bool split, double* p) {
    if constexpr (toolkit_writes_matrix(Op)) {
        // Each factor p_i once, then 2·p_i·p_j − J_ij·k row by row.
        for_each_index(n, split, [&](std::uint64_t i) { p[i] = soc_matrix_factor(Op, r, in.a, in.b, i); });
        const double j = soc_matrix_j(Op, r);
        for_each_index(n, split, [&](std::uint64_t i) {
            double* row = out + i * n;
            const double twice = 2.0 * p[i];
            for (std::uint64_t k = 0; k < n; ++k) {
                row[k] = twice * p[k];
            }
            row[i] -= i == 0 ? j : -j;
        });
    } else {
        for_each_index(n, split, [&](std::uint64_t i) { out[i] = soc_entry(Op, r, in.a, in.b, in.c, i); });
    }
}

}  // namespace

void soc_toolkit(ToolkitOp op, const ToolkitArgs& args) {
    const std::uint64_t n = args.size;
    const unsigned inputs = toolkit_inputs(op);
    // Not value-initialised: every cone's scalars are written before they are read.
    const std::unique_ptr<SocScalars[]> scalars(new SocScalars[args.batch]);
    const bool split = args.batch == 1 && n > kParallelEntries;
    toolkit_dispatch(op, [&](auto which) {
        constexpr ToolkitOp kOp = decltype(which)::value;
        for_each_cone(args, n, args.batch, 0, [&](std::uint64_t t, double*) {
            const ConeInputs in = cone_inputs(args, n, t);
            scalars[t] = soc_scalars(kOp, in.a, in.b, in.c, sums_of(inputs, in.a, in.b, in.c, n, false));
        });
    });
    const std::uint64_t written = checked_cones(op, scalars.get(), args.batch, kCone);
    const std::uint64_t square = toolkit_writes_matrix(op) ? n * n : n;
    toolkit_dispatch(op, [&](auto which) {
        constexpr ToolkitOp kOp = decltype(which)::value;
        for_each_cone(args, n, written, n, [&](std::uint64_t t, double* p) {
            write_cone<kOp>(scalars[t], cone_inputs(args, n, t), args.out + t * square, n, split, p);
        });
    });
    finish_checked_cones(op, scalars.get(), args.batch, written, kCone);
}

double soc_toolkit_scalar(ToolkitScalar op, const ToolkitArgs& args) {
    const std::uint64_t n = args.size;
    return reduce_cones(op, args, n, 0, kCone, [&](std::uint64_t t, unsigned* status, double*) {
        const ConeInputs in = cone_inputs(args, n, t);
        if (op == ToolkitScalar::barrier_value) {
            return soc_barrier_value(in.a, sums_of(1, in.a, nullptr, nullptr, n, false), status);
        }
        return soc_step_length(in.a, in.b, sums_of(2, in.a, in.b, nullptr, n, true), status);
    });
}

SocSymmetricFillBlock::SocSymmetricFillBlock(const double* s, const double* z, std::uint64_t n, bool inverse,
                                             const char* method)
    : s_(s), z_(z), op_(inverse ? ToolkitOp::symmetric_scaling_inverse : ToolkitOp::symmetric_scaling) {
    r_ = soc_scalars(op_, s, z, nullptr, sums_of(2, s, z, nullptr, n, false));
    if (r_.status != 0) {
        refuse_toolkit_inputs(method, kFillInputNames, r_.status, kCone);
    }
}

double SocSymmetricFillBlock::operator()(std::uint64_t i, std::uint64_t j) const {
    return soc_matrix_entry(op_, r_, s_, z_, i, j);
}

}  // namespace velmora::bexa::cones::cpp
