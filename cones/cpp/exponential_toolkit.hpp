// Host toolkit of the exponential cone (exponential_toolkit.cpp): the barrier
// and its conjugate, the Dahl–Andersen scaling, step lengths to the
// boundaries of K and K*, and the exact projections onto both.
#pragma once

#include <cstdint>
#include <vector>

#include "toolkit.hpp"

namespace velmora::bexa::cones::cpp {

/// Raises the message of the lowest status bit for `method`: "<method>
/// requires finite entries in <input>", or "<method> requires <input>
/// strictly inside the exponential cone" (the dual exponential cone for z and
/// dz).
[[noreturn]] void refuse_exp_inputs(const char* method, const char* const* names, unsigned status);

/// Raises "<method> is defined for symmetric cones only" for an operation
/// that needs a Jordan algebra (host and device alike).
void require_exp_toolkit_op(ToolkitOp op);

/// A toolkit operation over `batch` cones of args.size triples: the barrier
/// oracles and the symmetric blocks (the scaling point, scaled point, scaling
/// application and Jordan operations are refused: "<method> is defined for
/// symmetric cones only"); every input tested before anything is written.
void exp_toolkit(ToolkitOp op, const ToolkitArgs& args);

/// barrier_value (the sum) or a step length (the minimum with alpha_max).
double exp_toolkit_scalar(ToolkitScalar op, const ToolkitArgs& args);

/// The Euclidean projection onto K of every triple (NaN for a triple with a
/// non-finite entry); output may be input.
void exp_project_exact_host(const double* input, double* output, std::uint64_t triples);

/// The Euclidean projection onto K*, v + Π_K(−v), of every triple.
void exp_project_dual_host(const double* input, double* output, std::uint64_t triples);

/// Block of the symmetric sparse fill: the Dahl–Andersen 3 × 3 block (or its
/// inverse) of every triple, computed once; s and z tested when it is made.
class ExpSymmetricFillBlock {
public:
    ExpSymmetricFillBlock(const double* s, const double* z, std::uint64_t blocks, bool inverse, const char* method);
    double operator()(std::uint64_t i, std::uint64_t j) const {
        const std::uint64_t k = i / 3;
        return k == j / 3 ? m_[9 * k + 3 * (i % 3) + j % 3] : 0.0;
    }
    std::uint64_t fallbacks() const { return fallbacks_; }

private:
    std::vector<double> m_;
    std::uint64_t fallbacks_ = 0;
};

}  // namespace velmora::bexa::cones::cpp
