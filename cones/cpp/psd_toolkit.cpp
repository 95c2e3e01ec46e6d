// Host toolkit of the PSD cone: psd_toolkit.hpp per block, blocks in parallel
// above the vector threshold, each thread with scratch of its own.
#include <vector>

#include "psd_scaling.hpp"
#include "psd_toolkit.hpp"
#include "toolkit_host.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

// Cone name passed to the status checks, so their errors can name the PSD cone.
constexpr const char* kCone = "PSD";

struct BlockStatus {
    unsigned status;
};

}  // namespace

void psd_toolkit(ToolkitOp op, const ToolkitArgs& args) {
    const std::uint64_t n = args.size;
    const std::uint64_t m = n * (n + 1) / 2;
    // Per-thread scratch of 9n²+2n doubles: more than the 2n² the status test needs, and what
    // psd_toolkit_block needs.
    const std::uint64_t scratch = psd_toolkit_scratch(n);
    std::vector<BlockStatus> statuses(args.batch);
    for_each_cone(args, m, args.batch, scratch, [&](std::uint64_t t, double* work) {
        const ConeInputs in = cone_inputs(args, m, t);
        // Pass one only tests the inputs; nothing is written to args.out here.
        statuses[t].status = psd_block_status(op, in.a, in.b, in.c, n, work);
    });
    // Pass two is bounded by `written`, so outputs are computed only for the blocks the status
    // check lets through.
    const std::uint64_t written = checked_cones(op, statuses.data(), args.batch, kCone);
    // Output stride per block: for n = 2, m = 3, so a matrix op writes 9 doubles and an svec op
    // writes 3.
    const std::uint64_t block = toolkit_writes_matrix(op) ? m * m : m;
    for_each_cone(args, m, written, scratch, [&](std::uint64_t t, double* work) {
        const ConeInputs in = cone_inputs(args, m, t);
        psd_toolkit_block(op, in.a, in.b, in.c, args.out + t * block, n, work);
    });
    // Runs after pass two, so blocks already written stay in args.out.
    finish_checked_cones(op, statuses.data(), args.batch, written, kCone);
}

double psd_toolkit_scalar(ToolkitScalar op, const ToolkitArgs& args) {
    const std::uint64_t n = args.size;
    const std::uint64_t m = n * (n + 1) / 2;
    // 2n² doubles of scratch covers both psd_barrier_value and psd_step_length.
    return reduce_cones(op, args, m, 2 * n * n, kCone, [&](std::uint64_t t, unsigned* status, double* work) {
        const ConeInputs in = cone_inputs(args, m, t);
        if (op == ToolkitScalar::barrier_value) {
            return psd_barrier_value(in.a, n, work, status);
        }
        return psd_step_length(in.a, in.b, n, work, status);
    });
}

PsdSymmetricFillBlock::PsdSymmetricFillBlock(const double* s, const double* z, std::uint64_t n, bool inverse,
                                             const char* method)
    : n_(n), w_(n * n) {
    std::vector<double> work(psd_toolkit_scratch(n));
    const unsigned status = psd_block_status(ToolkitOp::symmetric_scaling, s, z, nullptr, n, work.data());
    if (status != 0) {
        refuse_toolkit_inputs(method, kFillInputNames, status, kCone);
    }
    PsdPairFactors f;
    // The return value is not checked because the status test above already ran the same scaled
    // Cholesky on both inputs.
    psd_pair_factors(s, z, n, work.data(), &f);
    gram_of_rows(inverse ? f.r_prime : f.r, n, w_.data());
    // R and R' come from the scaled pair, so W = w_scale·R·Rᵀ and W⁻¹ = R'·R'ᵀ/w_scale.
    const double scale = inverse ? 1.0 / f.w_scale : f.w_scale;
    for (double& x : w_) {
        x *= scale;
    }
    // These map each svec index i to its (p, q) pair for operator().
    svec_positions(n, row_of_, column_of_);
}

double PsdSymmetricFillBlock::operator()(std::uint64_t i, std::uint64_t j) const {
    return psd_congruence_entry(w_.data(), n_, row_of_[i], column_of_[i], row_of_[j], column_of_[j]);
}

}  // namespace velmora::bexa::cones::cpp
