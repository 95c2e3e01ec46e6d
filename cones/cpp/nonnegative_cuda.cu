// Device scaling matrices of the nonnegative cone (a batch of diag(z/s)) and its toolkit.
#include "device_api.hpp"
#include "device_runtime.cuh"
#include "nonnegative_toolkit.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

__global__ void nonnegative_nt_scaling_kernel(const double* s, const double* z, double* out, unsigned long long dim,
                                              unsigned long long batch) {
    const std::uint64_t i = global_index();
    if (i < dim * dim * batch) {
        const std::uint64_t b = i / (dim * dim);
        const std::uint64_t e = i % (dim * dim);
        const std::uint64_t r = e / dim;
        out[i] = r == e % dim ? z[b * dim + r] / s[b * dim + r] : 0.0;
    }
}

/// Entry i of a vector operation.
__global__ void nonnegative_toolkit_kernel(int op, const double* a, const double* b, const double* c, double* out,
                                           unsigned long long n) {
    const std::uint64_t i = global_index();
    if (i < n) {
        toolkit_dispatch(static_cast<ToolkitOp>(op), [&](auto which) {
            out[i] = nonnegative_entry<decltype(which)::value>(a, b, c, i);
        });
    }
}

/// Entry i of `batch` diagonal dim × dim blocks of a matrix operation.
__global__ void nonnegative_toolkit_matrix_kernel(int op, const double* a, const double* b, double* out,
                                                  unsigned long long dim, unsigned long long batch) {
    const std::uint64_t i = global_index();
    if (i < dim * dim * batch) {
        const std::uint64_t cone = i / (dim * dim);
        const std::uint64_t e = i % (dim * dim);
        const std::uint64_t r = cone * dim + e / dim;
        double value = 0.0;
        if (e / dim == e % dim) {
            toolkit_dispatch(static_cast<ToolkitOp>(op), [&](auto which) {
                value = nonnegative_entry<decltype(which)::value>(a, b, nullptr, r);
            });
        }
        out[i] = value;
    }
}

/// Block b folds entries [256·b, 256·b + 256): −log s_i (barrier_value) or the
/// ratio test (step lengths), with the entries' input statuses.
__global__ void nonnegative_scalar_kernel(int op, const double* a, const double* b, double* pairs,
                                          unsigned long long n) {
    const std::uint64_t i = global_index();
    const bool barrier = op == static_cast<int>(ToolkitScalar::barrier_value);
    double value = barrier ? 0.0 : INFINITY;
    unsigned status = 0;
    if (i < n) {
        status = entry_status(a[i], 0, true);
        if (barrier) {
            value = -log(a[i]);
        } else {
            status |= entry_status(b[i], 1, false);
            value = nonnegative_step(a[i], b[i]);
        }
    }
    store_block_pair(pairs, value, status, !barrier);
}

}  // namespace

void nonnegative_nt_scaling_cuda(const double* s, const double* z, double* output, std::uint64_t dim,
                                 std::uint64_t batch, int device, std::uint64_t stream) {
    use_device(device);
    const std::uint64_t count = dim * dim * batch;
    if (count == 0) {
        return;
    }
    launch_kernel("nonnegative_nt_scaling_kernel", &nonnegative_nt_scaling_kernel, dim3(grid_blocks(count)),
                  dim3(kThreads), 0, as_stream(stream), s, z, output, dim, batch);
}

void nonnegative_toolkit_cuda(ToolkitOp op, const ToolkitArgs& args, int device, std::uint64_t stream) {
    use_device(device);
    const std::uint64_t entries = args.size * args.batch;
    const std::uint64_t count = toolkit_writes_matrix(op) ? args.size * entries : entries;
    if (count == 0) {
        return;
    }
    if (toolkit_writes_matrix(op)) {
        launch_kernel("nonnegative_toolkit_matrix_kernel", &nonnegative_toolkit_matrix_kernel, dim3(grid_blocks(count)),
                      dim3(kThreads), 0, as_stream(stream), static_cast<int>(op), args.a, args.b, args.out,
                      args.size, args.batch);
    } else {
        launch_kernel("nonnegative_toolkit_kernel", &nonnegative_toolkit_kernel, dim3(grid_blocks(count)),
                      dim3(kThreads), 0, as_stream(stream), static_cast<int>(op), args.a, args.b, args.c, args.out,
                      count);
    }
}

double nonnegative_toolkit_scalar_cuda(ToolkitScalar op, const ToolkitArgs& args, int device, std::uint64_t stream) {
    use_device(device);
    const DeviceFold fold = fold_entries("nonnegative_scalar_kernel", &nonnegative_scalar_kernel,
                                        args.size * args.batch, is_step(op), as_stream(stream), static_cast<int>(op),
                                        args.a, args.b);
    return finish_toolkit_scalar(op, fold, args.alpha_max, "nonnegative");
}

}  // namespace velmora::bexa::cones::cpp
