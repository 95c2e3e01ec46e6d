// Host toolkit of the second-order cone: the three steps of soc_toolkit.hpp
// per cone, cones in parallel above the vector threshold, and the sums and
// entries of one large cone split between the threads.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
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
/// kParallelEntries; the per-thread sums are joined in thread order, so the sums do not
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

/// Stores x at p past the caches (a batch of blocks is written once and
/// read by the caller later: no line is read in just to be overwritten).
inline void store_through(double* p, double x) {
    long long bits;
    std::memcpy(&bits, &x, sizeof bits);
    _mm_stream_si64(reinterpret_cast<long long*>(p), bits);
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
                const double entry = twice * p[k];
                store_through(row + k, k != i ? entry : entry - (i == 0 ? j : -j));
            }
        });
    } else {
        for_each_index(n, split, [&](std::uint64_t i) { out[i] = soc_entry(Op, r, in.a, in.b, in.c, i); });
    }
}

constexpr bool is_pair_op(ToolkitOp op) {
    return op == ToolkitOp::scaling_point || op == ToolkitOp::scaled_point || op == ToolkitOp::scaling_apply ||
           op == ToolkitOp::scaling_apply_inverse || op == ToolkitOp::symmetric_scaling ||
           op == ToolkitOp::symmetric_scaling_inverse;
}

/// The scalars of a pair operation on the cones of chunk `chunk_index` (up to
/// SocPairChunk::kCones of them): their sums one cone at a time, their points
/// and NT quantities in the lanes of the host kernels.
template <ToolkitOp Op>
void pair_scalars_in_lanes(const ToolkitArgs& args, std::uint64_t n, std::uint64_t chunk_index, SocScalars* out) {
    constexpr std::uint64_t kCones = SocPairChunk::kCones;
    SocPairChunk chunk;
    SocSums sums[kCones];
    const std::uint64_t first = chunk_index * kCones;
    const std::uint64_t count = std::min(kCones, args.batch - first);
    for (std::uint64_t k = 0; k < count; ++k) {
        const ConeInputs in = cone_inputs(args, n, first + k);
        sums[k] = sums_of(toolkit_inputs(Op), in.a, in.b, in.c, n, false);
        chunk.s0[k] = in.a[0], chunk.z0[k] = in.b[0];
        chunk.ss[k] = sums[k].aa, chunk.zz[k] = sums[k].bb, chunk.sz[k] = sums[k].ab;
        chunk.fs[k] = sums[k].fa, chunk.fz[k] = sums[k].fb;
    }
    const std::uint64_t lanes = (count + 7) / 8 * 8;
    for (std::uint64_t k = count; k < lanes; ++k) {  // unused lanes: the pair (e, e)
        chunk.s0[k] = chunk.z0[k] = chunk.fs[k] = chunk.fz[k] = 1.0;
        chunk.ss[k] = chunk.zz[k] = chunk.sz[k] = 0.0;
    }
    host_kernels().soc_pair_lanes(chunk, lanes);
    for (std::uint64_t k = 0; k < count; ++k) {
        const ConeInputs in = cone_inputs(args, n, first + k);
        const SocPoint ps{chunk.s_head[k], chunk.s_tail[k], chunk.s_root[k]};
        const SocPoint pz{chunk.z_head[k], chunk.z_tail[k], chunk.z_root[k]};
        const SocPair q{chunk.inv_rs[k], chunk.inv_rz[k],     chunk.s_bar0[k], chunk.z_bar0[k], chunk.gamma[k],
                        chunk.inv_2gamma[k], chunk.wbar0[k], chunk.eta[k],    chunk.inv_eta[k]};
        out[first + k] = soc_pair_scalars(Op, ps, pz, q, in.a, in.b, in.c, sums[k]);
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
        if constexpr (is_pair_op(kOp)) {
            if (n <= kVectorSums) {  // small cones: the pairs' roots and quotients in lanes
                const std::uint64_t chunks = (args.batch + SocPairChunk::kCones - 1) / SocPairChunk::kCones;
                const auto count = static_cast<std::int64_t>(chunks);
#pragma omp parallel for schedule(static) if (parallel_cones(args, n, args.batch) && chunks > 1)
                for (std::int64_t c = 0; c < count; ++c) {
                    pair_scalars_in_lanes<kOp>(args, n, static_cast<std::uint64_t>(c), scalars.get());
                }
                return;
            }
        }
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
    _mm_sfence();  // the stores past the caches are visible before the call returns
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
