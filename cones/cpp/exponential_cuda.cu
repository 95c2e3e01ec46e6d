// Device scaling matrices of the exponential cone (block diagonal, one 3 × 3
// rank-two update of the identity per triple) and its toolkit, one thread per
// triple (exp_toolkit.hpp).

#include "device_api.hpp"
#include "device_runtime.cuh"
#include "errors.hpp"
#include "exp_block.cuh"
#include "exp_toolkit.hpp"
#include "exponential_toolkit.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

__global__ void exp_nt_scaling_kernel(const double* s, const double* z, double* out, unsigned long long blocks,
                                      unsigned long long batch) {
    const std::uint64_t d = 3 * blocks;
    const std::uint64_t i = global_index();
    if (i >= d * d * batch) {
        return;
    }
    const std::uint64_t b = i / (d * d);
    const std::uint64_t e = i % (d * d);
    const std::uint64_t r = e / d;
    const std::uint64_t c = e % d;
    if (r / 3 != c / 3) {
        out[i] = 0.0;
        return;
    }
    const std::uint64_t k = r / 3;
    out[i] = exp_block_entry(s + b * d + 3 * k, z + b * d + 3 * k, r - 3 * k, c - 3 * k);
}

// --- toolkit ---------------------------------------------------------------------------------------

/// Thread k: triple k's output of `op` (vectors in place, 3 × 3 blocks at
/// their place on the diagonal of its cone's rows × rows block, the rest of
/// which is cleared before), with flags[k] = 1 where the symmetric block took
/// the dual scaling.
__global__ void exp_toolkit_kernel(int op, const double* a, const double* b, double* out, double* flags,
                                   unsigned long long blocks, unsigned long long triples) {
    const std::uint64_t k = global_index();
    if (k >= triples) {
        return;
    }
    const ToolkitOp which = static_cast<ToolkitOp>(op);
    const double* s = a + 3 * k;
    // Inputs are not tested on the device: a triple outside the interior gives NaN in its output.
    if (which == ToolkitOp::barrier_gradient || which == ToolkitOp::dual_barrier_gradient) {
        double* g = out + 3 * k;
        if (which == ToolkitOp::barrier_gradient) {
            exp_barrier_gradient(s, g);
        } else {
            double point[3];
            exp_conjugate_point(s, point);
            g[0] = -point[0], g[1] = -point[1], g[2] = -point[2];
        }
        if (!(which == ToolkitOp::barrier_gradient ? exp_inside(s) : exp_dual_inside(s))) {
            g[0] = g[1] = g[2] = NAN;
        }
        return;
    }
    double m[9];
    if (which == ToolkitOp::barrier_hessian) {
        exp_barrier_hessian(s, m);
        if (!exp_inside(s)) {
            exp_fill_nan(m, 9);
        }
    } else {
        flags[2 * k] = exp_da_scaling_unchecked(s, b + 3 * k, m, which == ToolkitOp::symmetric_scaling_inverse)
                           ? 1.0
                           : 0.0;
        flags[2 * k + 1] = 0.0;
    }
    const std::uint64_t rows = 3 * blocks;
    double* corner = out + (k / blocks) * rows * rows + 3 * (k % blocks) * rows + 3 * (k % blocks);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            corner[r * rows + c] = m[3 * r + c];
        }
    }
}

/// Thread k: the (value, status) pair of triple k.
__global__ void exp_toolkit_scalar_kernel(int op, const double* a, const double* b, double alpha_max, double* pairs,
                                          unsigned long long triples) {
    const std::uint64_t k = global_index();
    if (k >= triples) {
        return;
    }
    const ToolkitScalar which = static_cast<ToolkitScalar>(op);
    const bool dual = which == ToolkitScalar::dual_step_length;
    unsigned status = exp_status(0, a + 3 * k, true, dual);
    double value = 0.0;
    if (which == ToolkitScalar::barrier_value) {
        value = status == 0 ? exp_barrier_value(a + 3 * k) : 0.0;
    } else {
        status |= exp_status(1, b + 3 * k, false, false);
        value = status == 0 ? exp_step_length(a + 3 * k, b + 3 * k, alpha_max, dual) : 0.0;
    }
    pairs[2 * k] = value;
    pairs[2 * k + 1] = static_cast<double>(status);
}

/// Thread k: Π_K (or, with `dual`, Π_K* = v + Π_K(−v)) of triple k.
__global__ void exp_project_exact_kernel(const double* in, double* out, unsigned long long triples, int dual) {
    const std::uint64_t k = global_index();
    if (k >= triples) {
        return;
    }
    const double sign = dual != 0 ? -1.0 : 1.0;
    const double v[3] = {sign * in[3 * k], sign * in[3 * k + 1], sign * in[3 * k + 2]};
    double p[3];
    exp_project_exact(v, p);
    for (int i = 0; i < 3; ++i) {
        out[3 * k + i] = dual != 0 ? p[i] - v[i] : p[i];  // v + Π_K(−v) with v = −(−v)
    }
}

}  // namespace

void exp_toolkit_cuda(ToolkitOp op, const ToolkitArgs& args, int device, std::uint64_t stream) {
    require_exp_toolkit_op(op);
    use_device(device);
    const std::uint64_t triples = args.size * args.batch;
    if (triples == 0) {
        return;
    }
    const cudaStream_t s = as_stream(stream);
    const bool matrix = toolkit_writes_matrix(op);
    if (matrix) {
        const std::uint64_t rows = 3 * args.size;
        check_cuda(cudaMemsetAsync(args.out, 0, rows * rows * args.batch * sizeof(double), s), "cudaMemsetAsync");
    }
    const bool counted = op == ToolkitOp::symmetric_scaling || op == ToolkitOp::symmetric_scaling_inverse;
    StreamBuffer flags(toolkit_bytes(counted ? 2 * triples : 1), s, "cudaMallocAsync");
    launch_kernel("exp_toolkit_kernel", &exp_toolkit_kernel, dim3(grid_blocks(triples)), dim3(kThreads), 0, s,
                  static_cast<int>(op), args.a, args.b, args.out, flags.get(), args.size, triples);
    if (counted && args.fallbacks != nullptr) {
        // The count of the dual scalings is a result: it waits for the stream.
        *args.fallbacks = static_cast<std::uint64_t>(device_fold_pairs(flags.get(), triples, false, s).value);
    }
    flags.release("cudaFreeAsync");
}

double exp_toolkit_scalar_cuda(ToolkitScalar op, const ToolkitArgs& args, int device, std::uint64_t stream) {
    use_device(device);
    const std::uint64_t triples = args.size * args.batch;
    const bool step = is_step(op);
    DeviceFold fold{step ? INFINITY : 0.0, 0u};
    if (triples != 0) {
        const cudaStream_t s = as_stream(stream);
        StreamBuffer pairs(toolkit_bytes(2 * triples), s, "cudaMallocAsync");
        launch_kernel("exp_toolkit_scalar_kernel", &exp_toolkit_scalar_kernel, dim3(grid_blocks(triples)),
                      dim3(kThreads), 0, s, static_cast<int>(op), args.a, args.b, args.alpha_max, pairs.get(),
                      triples);
        fold = device_fold_pairs(pairs.get(), triples, step, s);
        pairs.release("cudaFreeAsync");
    }
    if (fold.status != 0) {
        const char* names[3] = {toolkit_input_name(op, 0), toolkit_input_name(op, 1), ""};
        refuse_exp_inputs(toolkit_method(op), names, fold.status);
    }
    return step ? fmin(fold.value, args.alpha_max) : fold.value;
}

void exp_project_exact_cuda(const double* input, double* output, std::uint64_t triples, bool dual, int device,
                            std::uint64_t stream) {
    use_device(device);
    if (triples == 0) {
        return;
    }
    launch_kernel("exp_project_exact_kernel", &exp_project_exact_kernel, dim3(grid_blocks(triples)), dim3(kThreads),
                  0, as_stream(stream), input, output, triples, dual ? 1 : 0);
}

void exp_nt_scaling_cuda(const double* s, const double* z, double* output, std::uint64_t blocks,
                         std::uint64_t batch, int device, std::uint64_t stream) {
    use_device(device);
    const std::uint64_t count = 9 * blocks * blocks * batch;
    if (count == 0) {
        return;  // an empty grid is no launch
    }
    launch_kernel("exp_nt_scaling_kernel", &exp_nt_scaling_kernel, dim3(grid_blocks(count)), dim3(kThreads), 0,
                  as_stream(stream), s, z, output, blocks, batch);
}

}  // namespace velmora::bexa::cones::cpp
