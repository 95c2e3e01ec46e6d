// Host toolkit of the second-order cone: the three steps of soc_toolkit.hpp
// per cone, cones in parallel above the vector threshold, and the sums and
// entries of one large cone split between the threads.
#include <algorithm>
#include <cmath>
#include <vector>

#include "parallel.hpp"
#include "second_order.hpp"
#include "soc_toolkit.hpp"
#include "toolkit_host.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

constexpr const char* kCone = "second-order";

/// One pass of soc_accumulate over the tail of a cone of n entries, split
/// between the threads; the parts are joined in thread order, so the sums do
/// not depend on which thread finishes first.
template <int K>
SocSums split_accumulate(SocSums start, const double* a, const double* b, const double* c, std::uint64_t n,
                         bool ratio_test, double ratio) {
    std::vector<SocSums> parts(static_cast<std::size_t>(omp_get_max_threads()), start);
    int used = 1;
#pragma omp parallel
    {
        const ThreadShare share = thread_share(n - 1);
        soc_accumulate<K>(parts[static_cast<std::size_t>(omp_get_thread_num())], a, b, c, 1 + share.first,
                          1 + share.last, 1, ratio_test, ratio);
#pragma omp single
        used = omp_get_num_threads();
    }
    SocSums total = parts[0];
    for (int part = 1; part < used; ++part) {
        soc_join(total, parts[static_cast<std::size_t>(part)]);
    }
    return total;
}

/// The sums of one cone: on the calling thread, or split above kParallelEntries.
template <int K>
SocSums host_sums(const double* a, const double* b, const double* c, std::uint64_t n, bool ratio_test) {
    if (n <= kParallelEntries) {
        return soc_sums<K>(a, b, c, n, ratio_test);
    }
    const double ratio = ratio_test ? b[0] / a[0] : 0.0;
    const SocSums t = split_accumulate<K>(SocSums{}, a, b, c, n, ratio_test, ratio);
    SocSums scaled;
    if (soc_needs_scaling(t, a, K >= 2 ? b : nullptr, K >= 3 ? c : nullptr, &scaled)) {
        return split_accumulate<K>(scaled, a, b, c, n, ratio_test, ratio);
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

/// Writes cone t's output from its scalars.
void write_cone(ToolkitOp op, const SocScalars& r, const ConeInputs& in, double* out, std::uint64_t n,
                bool split) {
    if (toolkit_writes_matrix(op)) {
        for_each_index(n, split, [&](std::uint64_t i) {
            for (std::uint64_t j = 0; j < n; ++j) {
                out[i * n + j] = soc_matrix_entry(op, r, in.a, in.b, i, j);
            }
        });
        return;
    }
    for_each_index(n - 1, split, [&](std::uint64_t i) { out[i + 1] = soc_entry(op, r, in.a, in.b, in.c, i + 1); });
    out[0] = soc_entry(op, r, in.a, in.b, in.c, 0);
}

}  // namespace

void soc_toolkit(ToolkitOp op, const ToolkitArgs& args) {
    const std::uint64_t n = args.size;
    const unsigned inputs = toolkit_inputs(op);
    std::vector<SocScalars> scalars(args.batch);
    const bool split = args.batch == 1 && n > kParallelEntries;
    for_each_cone(args, n, args.batch, 0, [&](std::uint64_t t, double*) {
        const ConeInputs in = cone_inputs(args, n, t);
        scalars[t] = soc_scalars(op, in.a, in.b, in.c, sums_of(inputs, in.a, in.b, in.c, n, false));
    });
    const std::uint64_t written = checked_cones(op, scalars, kCone);
    const std::uint64_t square = toolkit_writes_matrix(op) ? n * n : n;
    for_each_cone(args, n, written, 0, [&](std::uint64_t t, double*) {
        write_cone(op, scalars[t], cone_inputs(args, n, t), args.out + t * square, n, split);
    });
    finish_checked_cones(op, scalars, written, kCone);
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
