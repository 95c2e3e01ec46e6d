// Kernels on the CPU: a launch runs every block of the grid; the threads of a
// block run as cooperative fibers on one OS thread, switching only at
// __syncthreads(), which is a true barrier across the block.
#pragma once

#include <cstddef>
#include <memory>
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

/// The launch's dynamic shared memory, poisoned before each block like the
/// static __shared__ variables: NaN bytes or 0x7f bytes, alternating by block.
void* dynamic_shared();

/// Type-erased body of one GPU thread: calls the kernel with the captured
/// argument values, which `storage` owns for as long as the launch is queued.
struct KernelBody {
    void (*invoke)(const void* kernel, void** args);
    const void* kernel;
    void** args;
    std::shared_ptr<const void> storage;
};

/// Accepts or refuses a launch: checks the configuration, the stream and the
/// memory that the pointer arguments point into, then runs the grid at once or
/// queues it on its stream. Returns the launch's status (also its last error).
cudaError_t launch(KernelBody body, dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
                   const void* const* pointers, std::size_t pointer_count);

/// The values of a launch's arguments, copied when the launch is made, as the
/// runtime does: the caller's variables may change or die before it runs.
template <class... Params>
class CapturedArguments {
public:
    explicit CapturedArguments(void** args) : CapturedArguments(args, std::index_sequence_for<Params...>{}) {}
    CapturedArguments(const CapturedArguments&) = delete;
    CapturedArguments& operator=(const CapturedArguments&) = delete;

    void** addresses() { return addresses_; }

    /// The values of the pointer parameters (nullptr for the others).
    template <std::size_t... I>
    void pointers(const void** out, std::index_sequence<I...>) const {
        ((out[I] = pointer_value(std::get<I>(values_))), ...);
    }

private:
    template <std::size_t... I>
    CapturedArguments(void** args, std::index_sequence<I...>)
        : values_(*static_cast<std::decay_t<Params>*>(args[I])...),
          addresses_{static_cast<void*>(&std::get<I>(values_))..., nullptr} {}

    template <class P>
    static const void* pointer_value(const P& value) {
        if constexpr (std::is_pointer_v<P>) {
            return static_cast<const void*>(value);
        } else {
            return nullptr;
        }
    }

    std::tuple<std::decay_t<Params>...> values_;
    void* addresses_[sizeof...(Params) + 1];
};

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
    auto captured = std::make_shared<::cuda_standin::CapturedArguments<Params...>>(args);
    const void* pointers[sizeof...(Params) + 1] = {};
    captured->pointers(pointers, std::index_sequence_for<Params...>{});
    ::cuda_standin::KernelBody body{&::cuda_standin::invoke_kernel<Params...>, reinterpret_cast<const void*>(kernel),
                                    captured->addresses(), captured};
    return ::cuda_standin::launch(std::move(body), grid, block, shared_bytes, stream, pointers, sizeof...(Params));
}
