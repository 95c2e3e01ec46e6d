// Device runtime layer shared by the device units: device selection, status
// checks, the launch helper and geometry, owners of temporary device buffers
// and the two reductions. Compiled by nvcc, or as C++ against the CPU stand-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include <cuda_runtime.h>

#include "toolkit.hpp"

namespace velmora::bexa::cones::cpp {

/// Threads per block of the element-wise kernels.
inline constexpr unsigned kThreads = 256;

/// Selects `device` for the calling host thread unless it is already current there.
void use_device(int device);

/// Raises "<name> failed: <runtime text>" unless status is cudaSuccess.
void check_cuda(cudaError_t status, const char* name);

/// Raises "<name> failed with cuBLAS status <status>" unless status is 0.
void check_cublas(int status, const char* name);

/// The caller's stream handle as the runtime's type (0: the legacy default stream).
inline cudaStream_t as_stream(std::uint64_t stream) { return reinterpret_cast<cudaStream_t>(stream); }

/// ceil(n / per_block) blocks. A count too large for a grid dimension is not
/// wrapped into a small one: it saturates, and the runtime refuses the launch.
inline unsigned grid_blocks(std::uint64_t n, unsigned per_block = kThreads) {
    const std::uint64_t blocks = (n + per_block - 1) / per_block;
    return blocks > 0xffffffffu ? 0xffffffffu : static_cast<unsigned>(blocks);
}

/// Global thread index of a one-dimensional launch, formed in 64 bits.
__device__ __forceinline__ std::uint64_t global_index() {
    return static_cast<std::uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

/// The tree of the reductions over one value per thread of a 256-thread block:
/// for s = 128, 64, …, 1 every thread t < s stores shared[t + s] + shared[t],
/// with a barrier after each step. shared[0] then holds the block's sum.
__device__ __forceinline__ void block_tree_sum(double* shared, double value) {
    const unsigned t = threadIdx.x;
    shared[t] = value;
    __syncthreads();
    for (unsigned s = blockDim.x / 2; s > 0; s >>= 1) {
        if (t < s) {
            shared[t] = shared[t + s] + shared[t];
        }
        __syncthreads();
    }
}

/// The same tree for the maximum: shared[t + s] replaces shared[t] only when
/// strictly greater (a NaN in the upper slot never replaces, one in the lower
/// slot stays).
__device__ __forceinline__ void block_tree_max(double* shared, double value) {
    const unsigned t = threadIdx.x;
    shared[t] = value;
    __syncthreads();
    for (unsigned s = blockDim.x / 2; s > 0; s >>= 1) {
        if (t < s && shared[t + s] > shared[t]) {
            shared[t] = shared[t + s];
        }
        __syncthreads();
    }
}

/// The launch's dynamic shared memory as doubles (extern __shared__ has no C++
/// form, so the emulated build reaches it through the stand-in).
__device__ __forceinline__ double* dynamic_shared_doubles() {
#if defined(CONES_EMULATED_DEVICE)
    return static_cast<double*>(::cuda_standin::dynamic_shared());
#else
    extern __shared__ double cones_dynamic_shared[];
    return cones_dynamic_shared;
#endif
}

/// The one place that launches kernels: converts the arguments to the
/// kernel's parameter types, launches through cudaLaunchKernel and checks the
/// launch at once under the kernel's name. A failed runtime call earlier on
/// this thread (an allocation, a device selection) stays the runtime's last
/// error until read, so it is read and dropped first: the check after the
/// launch then reports this launch alone.
template <class... Params, class... Args>
void launch_kernel(const char* name, void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared_bytes,
                   cudaStream_t stream, Args&&... args) {
    static_assert(sizeof...(Params) == sizeof...(Args), "one argument per kernel parameter");
    std::tuple<std::decay_t<Params>...> values(std::forward<Args>(args)...);
    cudaGetLastError();
    std::apply(
        [&](auto&... value) {
            void* pointers[] = {static_cast<void*>(&value)...};
            cudaLaunchKernel(kernel, grid, block, pointers, shared_bytes, stream);
        },
        values);
    check_cuda(cudaGetLastError(), name);
}

/// A temporary device buffer from cudaMalloc, released by release() (checked)
/// or, on an error path, by the destructor (unchecked, never throws).
class DeviceBuffer {
public:
    DeviceBuffer(std::size_t bytes, const char* name);
    ~DeviceBuffer();
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;

    double* get() const { return static_cast<double*>(pointer_); }
    void release(const char* name);
    /// Gives up ownership (for a release whose status is not tested).
    void* detach() {
        void* pointer = pointer_;
        pointer_ = nullptr;
        return pointer;
    }

private:
    void* pointer_ = nullptr;
};

/// A temporary stream-ordered buffer from cudaMallocAsync on one stream.
class StreamBuffer {
public:
    StreamBuffer(std::size_t bytes, cudaStream_t stream, const char* name);
    ~StreamBuffer();
    StreamBuffer(const StreamBuffer&) = delete;
    StreamBuffer& operator=(const StreamBuffer&) = delete;

    double* get() const { return static_cast<double*>(pointer_); }
    void release(const char* name);

private:
    void* pointer_ = nullptr;
    cudaStream_t stream_;
};

/// Contribution modes of the reductions.
enum ReduceMaxMode : int { kAbsValue = 0, kNegativePart = 1 };
enum ReduceSumMode : int { kSquare = 0, kNegativeSquare = 1, kTailSquare = 2, kPlain = 3, kScaledTailSquare = 4 };

/// Maximum (sum) of the values the n elements of x contribute in `mode`, as a
/// host value after the device has finished; 0.0 for n = 0 without a device call.
/// kScaledTailSquare sums (factor·x_i)² over i ≥ 1.
double device_reduce_max(const double* x, std::uint64_t n, int mode);
double device_reduce_sum(const double* x, std::uint64_t n, int mode, double factor = 1.0);

// --- results of the toolkit's float-returning operations -------------------------------------------
// A kernel leaves one (value, status) pair per cone or per block: the value to
// be summed (barrier values) or minimised (step lengths), and the cone's input
// status bits held as a double. The pairs are folded on the caller's stream.

/// Folds one pair per thread of a 256-thread block into shared[0] (value) and
/// shared[kThreads] (status); `shared` holds 2·kThreads doubles.
__device__ __forceinline__ void block_fold_pairs(double* shared, double value, double status, bool minimum) {
    const unsigned t = threadIdx.x;
    shared[t] = value;
    shared[kThreads + t] = status;
    __syncthreads();
    for (unsigned s = blockDim.x / 2; s > 0; s >>= 1) {
        if (t < s) {
            const double other = shared[t + s];
            shared[t] = minimum ? fmin(shared[t], other) : shared[t] + other;
            shared[kThreads + t] = static_cast<double>(static_cast<unsigned>(shared[kThreads + t]) |
                                                       static_cast<unsigned>(shared[kThreads + t + s]));
        }
        __syncthreads();
    }
}

/// Folds one pair per thread of the block into pair blockIdx.x of `pairs`.
__device__ __forceinline__ void store_block_pair(double* pairs, double value, unsigned status, bool minimum) {
    double* shared = dynamic_shared_doubles();
    block_fold_pairs(shared, value, static_cast<double>(status), minimum);
    if (threadIdx.x == 0) {
        pairs[2 * blockIdx.x] = shared[0];
        pairs[2 * blockIdx.x + 1] = shared[kThreads];
    }
}

/// The fold of `count` pairs (value, status) laid end to end in `pairs`, on
/// `stream`: summed or minimised values, joined statuses. The call waits for
/// `stream` alone (an asynchronous copy, then cudaStreamSynchronize), so it
/// is safe on non-blocking streams.
struct DeviceFold {
    double value;
    unsigned status;
};
DeviceFold device_fold_pairs(const double* pairs, std::uint64_t count, bool minimum, cudaStream_t stream);

/// Bytes of `doubles` doubles, for the toolkit's stream-ordered scratch.
inline std::size_t toolkit_bytes(std::uint64_t doubles) { return static_cast<std::size_t>(doubles) * sizeof(double); }

/// The fold of an entry-wise kernel over n entries on `stream`: kernel(args…,
/// pairs, n) leaves one pair per block of kThreads entries (store_block_pair).
template <class... Params, class... Args>
DeviceFold fold_entries(const char* name, void (*kernel)(Params...), std::uint64_t n, bool minimum,
                        cudaStream_t stream, Args... args) {
    if (n == 0) {
        return DeviceFold{minimum ? INFINITY : 0.0, 0u};
    }
    const unsigned blocks = grid_blocks(n);
    StreamBuffer pairs(std::size_t{blocks} * 2 * sizeof(double), stream, "cudaMallocAsync");
    launch_kernel(name, kernel, dim3(blocks), dim3(kThreads), 2 * kThreads * sizeof(double), stream, args...,
                  pairs.get(), n);
    const DeviceFold fold = device_fold_pairs(pairs.get(), blocks, minimum, stream);
    pairs.release("cudaFreeAsync");
    return fold;
}

/// The result of a float-returning operation from its fold: the inputs'
/// failure reported as on the host ("<method> requires … the <cone> cone"),
/// else the sum (barrier_value) or the minimum with alpha_max.
double finish_toolkit_scalar(ToolkitScalar op, const DeviceFold& fold, double alpha_max, const char* cone);

}  // namespace velmora::bexa::cones::cpp
