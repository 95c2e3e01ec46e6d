// Host arithmetic of the nonnegative orthant: the cone of a problem's inequality rows.
#pragma once

#include <cstdint>

#include "host_kernels.hpp"
#include "toolkit.hpp"

namespace velmora::bexa::cones::cpp {

/// output_i = x_i if x_i > 0, else +0.0 (-0.0 and NaN give +0.0).
void nonnegative_project(const double* x, double* output, std::uint64_t n);

/// Euclidean distance to the orthant: sqrt(Σ over x_i < 0 of x_i²).
double nonnegative_violation(const double* x, std::uint64_t n);

/// x_i ≥ -atol for every i (a NaN entry passes).
bool nonnegative_contains(const double* x, std::uint64_t n, double atol);

/// Refuses unless every s_i and z_i over `count` entries is strictly positive.
void nonnegative_check_scaling_inputs(const double* s, const double* z, std::uint64_t count);

/// `batch` matrices diag(z/s), dim × dim, end to end (inputs already checked).
void nonnegative_scaling_batch(const double* s, const double* z, double* output, std::uint64_t dim,
                               std::uint64_t batch);

/// diag(z/s) into an already zeroed dim × dim matrix.
void nonnegative_scaling_zeroed(const double* s, const double* z, double* output, std::uint64_t dim);

/// Block rule of the sparse fill: diag(z/s), divided per stored diagonal
/// entry. Its input test: every s_k and z_k strictly positive (a NaN passes,
/// as the test is written).
struct NonnegativeFillBlock {
    const double* s;
    const double* z;
    double operator()(std::uint64_t i, std::uint64_t j) const { return i == j ? z[i] / s[i] : 0.0; }
    /// The block is diagonal: its entry (i, i), and the values of `count` rows
    /// from first_row that store one entry each.
    double diagonal(std::uint64_t i) const { return z[i] / s[i]; }
    void diagonal_values(std::uint64_t first_row, std::uint64_t count, const std::int64_t* column, double* out,
                         std::uint64_t first_column) const {
        host_kernels().diagonal_values(z + first_row, s + first_row, column, out, count, first_column);
    }
    /// The input test over entries [first, last), and the failure of the test.
    bool inputs_pass(std::uint64_t first, std::uint64_t last) const {
        return !host_kernels().any_not_positive(s + first, z + first, last - first);
    }
    [[noreturn]] static void refuse_inputs();
    /// Rows [first, last) of a pattern that should store one entry each, at
    /// `ptr` (their indptr) and `indices` (their entries): the input test, the
    /// pattern's tests and the entries into `staged`, in one pass
    /// (HostKernels::nonnegative_fill_pass, whose kFill* flags it returns).
    unsigned stage_rows(std::uint64_t first, std::uint64_t last, const std::int64_t* ptr, const std::int64_t* indices,
                        std::uint64_t first_column, double* staged) const {
        return host_kernels().nonnegative_fill_pass(s + first, z + first, ptr, indices, last - first, first_column,
                                                    staged);
    }
};

// --- toolkit -------------------------------------------------------------------------------------

/// A toolkit operation over `batch` cones of dim args.size, entry by entry:
/// every input tested first (RuntimeError naming the method and the input,
/// nothing written), then the outputs.
void nonnegative_toolkit(ToolkitOp op, const ToolkitArgs& args);

/// barrier_value −Σ log s_i, or a step length min over d_i < 0 of s_i/(−d_i)
/// and alpha_max, after every input passed its test.
double nonnegative_toolkit_scalar(ToolkitScalar op, const ToolkitArgs& args);

/// Block of the symmetric sparse fill: diag(z/s), or diag(s/z) for the
/// inverse; s and z tested when it is made (refused with `method`'s message).
class NonnegativeSymmetricFillBlock {
public:
    NonnegativeSymmetricFillBlock(const double* s, const double* z, std::uint64_t n, bool inverse,
                                  const char* method);
    double operator()(std::uint64_t i, std::uint64_t j) const {
        return i != j ? 0.0 : inverse_ ? s_[i] / z_[i] : z_[i] / s_[i];
    }

private:
    const double* s_;
    const double* z_;
    bool inverse_;
};

}  // namespace velmora::bexa::cones::cpp
