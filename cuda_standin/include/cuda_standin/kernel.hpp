// Kernels on the CPU: a launch runs every block of the grid; the threads of a
// block run as cooperative fibers on one OS thread, switching only at
// __syncthreads(), which is a true barrier across the block.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace cuda_standin {

/// Where the calling fiber is: its thread index and its block's geometry.
struct ThreadPlace {
    uint3 thread;
    uint3 block;
    dim3 block_dim;
    dim3 grid_dim;
};

/// The place of the thread running now (valid inside a kernel only).
const ThreadPlace& here();

/// Waits until every thread of the block has arrived.
void block_barrier();

/// The launch's dynamic shared memory, filled with NaN before each block.
void* dynamic_shared();

/// Type-erased body of one GPU thread: calls the kernel with its arguments.
struct KernelBody {
    void (*invoke)(const void* kernel, void** args);
    const void* kernel;
    void** args;
};

/// Checks the configuration, then runs every block; the status is also the
/// launch's last error.
cudaError_t launch(const KernelBody& body, dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream);

template <class... Params, std::size_t... I>
void invoke_kernel(const void* kernel, void** args, std::index_sequence<I...>) {
    auto function = reinterpret_cast<void (*)(Params...)>(const_cast<void*>(kernel));
    // Every thread gets its own copy of the arguments, as kernel parameters are.
    function(*static_cast<std::remove_reference_t<Params>*>(args[I])...);
}

template <class... Params>
void invoke_kernel(const void* kernel, void** args) {
    invoke_kernel<Params...>(kernel, args, std::index_sequence_for<Params...>{});
}

}  // namespace cuda_standin

#define threadIdx (::cuda_standin::here().thread)
#define blockIdx (::cuda_standin::here().block)
#define blockDim (::cuda_standin::here().block_dim)
#define gridDim (::cuda_standin::here().grid_dim)

inline void __syncthreads() { ::cuda_standin::block_barrier(); }

/// Launches `kernel` with the parameter values that `args` points to, one per parameter.
template <class... Params>
cudaError_t cudaLaunchKernel(void (*kernel)(Params...), dim3 grid, dim3 block, void** args,
                             std::size_t shared_bytes, cudaStream_t stream) {
    const ::cuda_standin::KernelBody body{&::cuda_standin::invoke_kernel<Params...>,
                                          reinterpret_cast<const void*>(kernel), args};
    return ::cuda_standin::launch(body, grid, block, shared_bytes, stream);
}
