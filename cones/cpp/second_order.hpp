// Host arithmetic of one second-order (Lorentz) cone K = {x : x₀ ≥ ‖x̄‖₂},
// with the Jordan-algebra tools behind its NT scaling: the spectral power and
// the quadratic representation P(v).
#pragma once

#include <cstdint>
#include <vector>

#include "scaling_method.hpp"
#include "soc_toolkit.hpp"
#include "toolkit.hpp"

namespace velmora::bexa::cones::cpp {

/// The device method of a batch of second-order scaling matrices:
/// strided-batched cuBLAS products pay off for many small cones.
inline ScalingMethod soc_nt_scaling_default_method(std::uint64_t dim, std::uint64_t batch) {
    return dim <= 32 && batch >= 16 ? ScalingMethod::cublas : ScalingMethod::custom;
}

/// P(v) of a vector v of length n, described by three scalars built in one pass.
struct SocQuadraticRep {
    const double* v;  ///< the n entries of v (not owned)
    double top;       ///< v₀² + ‖v̄‖²
    double beta;      ///< v₀² − ‖v̄‖², the determinant of v
    double two_head;  ///< 2·v₀
};

SocQuadraticRep soc_quad_rep(const double* v, std::uint64_t n);

/// y = P(v)·x, with σ = Σ_{i≥1} v_i·x_i.
void soc_apply_quad(const SocQuadraticRep& rep, std::uint64_t n, const double* x, double* y);

/// result = x^p through the spectral values t ± ‖x̄‖ (p = ±0.5); fails with
/// `message` unless both spectral values are positive.
void soc_power(const double* x, std::uint64_t n, double p, double* result, const char* message);

/// x₀ > ‖x̄‖₂, strictly.
bool soc_strictly_interior(const double* x, std::uint64_t n);

/// Euclidean projection of x onto K (in place allowed).
void soc_project(const double* x, double* output, std::uint64_t n);

/// ‖x − Π(x)‖₂.
double soc_violation(const double* x, std::uint64_t n);

/// x₀ ≥ ‖x̄‖ − atol.
bool soc_contains(const double* x, std::uint64_t n, double atol);

/// W = P(s^½)·P(u)·P(s^−½) with u = (P(s^−½)·z)^½, written row-major into
/// `output` (n × n), built column by column; W·s = z. Fails with
/// "SOC NT scaling requires strictly interior cone vectors" before writing.
void soc_scaling_matrix(const double* s, const double* z, std::uint64_t n, double* output);

/// soc_scaling_matrix through the straightforward loop, whatever the order:
/// one column at a time, its order known only at run time, written straight
/// into W on one thread. The reference that the fixed-order loops of the
/// smallest cones and every variant of the panel loop are held bitwise to.
void soc_scaling_matrix_reference(const double* s, const double* z, std::uint64_t n, double* output);

/// `batch` scaling matrices in order; a failing block stops the loop with the
/// earlier matrices written and the later ones untouched.
void soc_scaling_batch(const double* s, const double* z, double* output, std::uint64_t n, std::uint64_t batch);

/// Block of the sparse fill: W built once per call on the calling thread, with
/// the fill's own interior message; entries read per stored position.
class SocFillBlock {
public:
    SocFillBlock(const double* s, const double* z, std::uint64_t n);
    double operator()(std::uint64_t i, std::uint64_t j) const { return w_[i * n_ + j]; }

private:
    std::uint64_t n_;
    std::vector<double> w_;
};

// --- toolkit (second_order_toolkit.cpp) ---------------------------------------------------------

/// A toolkit operation over `batch` cones of dim args.size: every input tested
/// first (RuntimeError naming the method and the input; the symmetric blocks
/// before the first failing cone stay written), then the outputs.
void soc_toolkit(ToolkitOp op, const ToolkitArgs& args);

/// barrier_value (the sum over the batch) or a step length (the minimum over
/// the batch and alpha_max), after every input passed its test.
double soc_toolkit_scalar(ToolkitScalar op, const ToolkitArgs& args);

/// Block of the symmetric sparse fill: H = P(w) (or its inverse) of one pair,
/// its scalars computed once (refused with `method`'s message), each entry
/// formed from them on demand.
class SocSymmetricFillBlock {
public:
    SocSymmetricFillBlock(const double* s, const double* z, std::uint64_t n, bool inverse, const char* method);
    double operator()(std::uint64_t i, std::uint64_t j) const;

private:
    const double* s_;
    const double* z_;
    ToolkitOp op_;
    SocScalars r_;
};

}  // namespace velmora::bexa::cones::cpp
