// Device scaling matrices of the zero cone (a batch of identities) and its toolkit.
#include "device_api.hpp"
#include "device_runtime.cuh"
#include "nonnegative_toolkit.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

__global__ void zero_nt_scaling_kernel(double* out, unsigned long long dim, unsigned long long batch) {
    const std::uint64_t i = global_index();
    if (i < dim * dim * batch) {
        const std::uint64_t e = i % (dim * dim);
        out[i] = e / dim == e % dim ? 1.0 : 0.0;
    }
}

/// Block b folds entries [256·b, 256·b + 256): their finiteness, and for
/// step_length whether ds leaves {0} (value 0.0) or not (+∞).
__global__ void zero_scalar_kernel(int op, const double* a, const double* b, double* pairs, unsigned long long n) {
    const std::uint64_t i = global_index();
    double value = INFINITY;
    unsigned status = 0;
    if (i < n) {
        status = entry_status(a[i], 0, false);
        if (op != static_cast<int>(ToolkitScalar::barrier_value)) {
            status |= entry_status(b[i], 1, false);
            if (op == static_cast<int>(ToolkitScalar::step_length) && b[i] != 0.0) {
                value = 0.0;
            }
        }
    }
    store_block_pair(pairs, value, status, true);
}

}  // namespace

void zero_nt_scaling_cuda(double* output, std::uint64_t dim, std::uint64_t batch, int device, std::uint64_t stream) {
    use_device(device);
    const std::uint64_t count = dim * dim * batch;  // fits: the output array holds it
    if (count == 0) {
        return;  // an empty grid is no launch
    }
    launch_kernel("zero_nt_scaling_kernel", &zero_nt_scaling_kernel, dim3(grid_blocks(count)), dim3(kThreads), 0,
                  as_stream(stream), output, dim, batch);
}

void zero_toolkit_cuda(ToolkitOp op, const ToolkitArgs& args, int device, std::uint64_t stream) {
    if (!toolkit_writes_matrix(op) && op != ToolkitOp::barrier_gradient && op != ToolkitOp::dual_barrier_gradient) {
        refuse_for_zero_cone(op);
    }
    use_device(device);
    const std::uint64_t entries = args.size * args.batch;
    const std::uint64_t count = toolkit_writes_matrix(op) ? args.size * entries : entries;
    check_cuda(cudaMemsetAsync(args.out, 0, count * sizeof(double), as_stream(stream)), "cudaMemsetAsync");
}

double zero_toolkit_scalar_cuda(ToolkitScalar op, const ToolkitArgs& args, int device, std::uint64_t stream) {
    use_device(device);
    const DeviceFold fold = fold_entries("zero_scalar_kernel", &zero_scalar_kernel, args.size * args.batch, true,
                                        as_stream(stream), static_cast<int>(op), args.a, args.b);
    const double steps = finish_toolkit_scalar(op, fold, args.alpha_max, "zero");
    if (op == ToolkitScalar::barrier_value) {
        return 0.0;
    }
    return steps == 0.0 ? 0.0 : args.alpha_max;  // +∞ unless some ds_i leaves {0}
}

}  // namespace velmora::bexa::cones::cpp
