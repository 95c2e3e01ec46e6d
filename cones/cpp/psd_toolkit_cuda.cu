// Device PSD toolkit: one thread per block of the batch, running the host's
// routines (psd_toolkit.hpp) in scratch of its own in global memory.
#include "device_api.hpp"
#include "device_runtime.cuh"
#include "psd_toolkit.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

/// Threads per block of the per-thread kernels.
constexpr unsigned kToolkitThreads = 64;

/// Thread t: the output of block t, its inputs untested.
__global__ void psd_toolkit_kernel(int op, const double* a, const double* b, const double* c, double* out,
                                   double* work, unsigned long long n, unsigned long long batch) {
    const std::uint64_t t = global_index();
    if (t >= batch) {
        return;
    }
    const std::uint64_t m = n * (n + 1) / 2;
    const ToolkitOp which = static_cast<ToolkitOp>(op);
    const std::uint64_t block = toolkit_writes_matrix(which) ? m * m : m;
    psd_toolkit_block(which, a + t * m, b != nullptr ? b + t * m : nullptr, c != nullptr ? c + t * m : nullptr,
                      out + t * block, n, work + t * psd_toolkit_scratch(n));
}

/// Thread t: the (value, status) pair of block t.
__global__ void psd_toolkit_scalar_kernel(int op, const double* a, const double* b, double* pairs, double* work,
                                          unsigned long long n, unsigned long long batch) {
    const std::uint64_t t = global_index();
    if (t >= batch) {
        return;
    }
    const std::uint64_t m = n * (n + 1) / 2;
    double* mine = work + t * 2 * n * n;
    unsigned status = 0;
    const double value = op == static_cast<int>(ToolkitScalar::barrier_value)
                             ? psd_barrier_value(a + t * m, n, mine, &status)
                             : psd_step_length(a + t * m, b + t * m, n, mine, &status);
    pairs[2 * t] = value;
    pairs[2 * t + 1] = static_cast<double>(status);
}

}  // namespace

void psd_toolkit_cuda(ToolkitOp op, const ToolkitArgs& args, int device, std::uint64_t stream) {
    use_device(device);
    if (args.batch == 0) {
        return;  // an empty grid is no launch
    }
    const cudaStream_t s = as_stream(stream);
    StreamBuffer work(toolkit_bytes(args.batch * psd_toolkit_scratch(args.size)), s, "cudaMallocAsync");
    launch_kernel("psd_toolkit_kernel", &psd_toolkit_kernel, dim3(grid_blocks(args.batch, kToolkitThreads)),
                  dim3(kToolkitThreads), 0, s, static_cast<int>(op), args.a, args.b, args.c, args.out, work.get(),
                  args.size, args.batch);
    work.release("cudaFreeAsync");
}

double psd_toolkit_scalar_cuda(ToolkitScalar op, const ToolkitArgs& args, int device, std::uint64_t stream) {
    use_device(device);
    const bool step = is_step(op);
    DeviceFold fold{step ? INFINITY : 0.0, 0u};
    if (args.batch != 0) {
        const cudaStream_t s = as_stream(stream);
        StreamBuffer pairs(toolkit_bytes(2 * args.batch), s, "cudaMallocAsync");
        StreamBuffer work(toolkit_bytes(args.batch * 2 * args.size * args.size), s, "cudaMallocAsync");
        launch_kernel("psd_toolkit_scalar_kernel", &psd_toolkit_scalar_kernel,
                      dim3(grid_blocks(args.batch, kToolkitThreads)), dim3(kToolkitThreads), 0, s,
                      static_cast<int>(op), args.a, args.b, pairs.get(), work.get(), args.size, args.batch);
        fold = device_fold_pairs(pairs.get(), args.batch, step, s);
        work.release("cudaFreeAsync");
        pairs.release("cudaFreeAsync");
    }
    if (fold.status != 0) {
        refuse_toolkit_inputs(op, fold.status, "PSD");
    }
    return step ? fmin(fold.value, args.alpha_max) : fold.value;
}

}  // namespace velmora::bexa::cones::cpp
