// Devices, errors, memory, copies and synchronisation of the stand-in.
#include <cstdlib>
#include <cstring>

#include <cuda_standin/control.h>

#include "state.hpp"

namespace cuda_standin {

State& state() {
    static State instance;
    return instance;
}

int library_fault(const char* name) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto found = s.library_faults.find(name);
    return found == s.library_faults.end() ? 0 : found->second;
}

namespace {

thread_local cudaError_t last_error = cudaSuccess;
thread_local int current_device = 0;

/// Device memory is host memory aligned like the runtime's (256 bytes).
cudaError_t allocate(void** pointer, std::size_t bytes) {
    if (pointer == nullptr) {
        return cudaErrorInvalidValue;
    }
    State& s = state();
    const std::int64_t countdown = s.allocation_countdown.load();
    if (countdown > 0 && s.allocation_countdown.fetch_sub(1) == 1) {
        *pointer = nullptr;
        return cudaErrorMemoryAllocation;
    }
    const std::size_t rounded = (bytes + 255) / 256 * 256;
    void* block = std::aligned_alloc(256, rounded == 0 ? 256 : rounded);
    if (block == nullptr) {
        return cudaErrorMemoryAllocation;
    }
    *pointer = block;
    s.live_allocations.fetch_add(1);
    return cudaSuccess;
}

cudaError_t release(void* pointer) {
    if (pointer != nullptr) {
        std::free(pointer);
        state().live_allocations.fetch_sub(1);
    }
    return cudaSuccess;
}

cudaError_t no_device_check() { return state().device_count.load() > 0 ? cudaSuccess : cudaErrorNoDevice; }

}  // namespace

cudaError_t record(cudaError_t status) {
    if (status != cudaSuccess) {
        last_error = status;
    }
    return status;
}

}  // namespace cuda_standin

using cuda_standin::record;
using cuda_standin::state;

cudaError_t cudaGetDeviceCount(int* count) {
    const int devices = state().device_count.load();
    if (devices <= 0) {
        return record(cudaErrorNoDevice);
    }
    *count = devices;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    cuda_standin::State& s = state();
    s.set_device_calls.fetch_add(1);
    if (const int fault = s.set_device_fault.load(); fault != 0) {
        return record(static_cast<cudaError_t>(fault));
    }
    if (s.device_count.load() <= 0) {
        return record(cudaErrorNoDevice);
    }
    if (device < 0 || device >= s.device_count.load()) {
        return record(cudaErrorInvalidDevice);
    }
    cuda_standin::current_device = device;
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
    *device = cuda_standin::current_device;
    return cudaSuccess;
}

cudaError_t cudaGetLastError() {
    const cudaError_t status = cuda_standin::last_error;
    cuda_standin::last_error = cudaSuccess;
    return status;
}

cudaError_t cudaPeekAtLastError() { return cuda_standin::last_error; }

const char* cudaGetErrorString(cudaError_t status) {
    switch (status) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInitializationError: return "initialization error";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInsufficientDriver: return "CUDA driver version is insufficient for CUDA runtime version";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorLaunchFailure: return "unspecified launch failure";
    }
    return "unrecognized error code";
}

cudaError_t cudaMalloc(void** pointer, std::size_t bytes) {
    if (const cudaError_t status = cuda_standin::no_device_check(); status != cudaSuccess) {
        return record(status);
    }
    return record(cuda_standin::allocate(pointer, bytes));
}

cudaError_t cudaFree(void* pointer) { return record(cuda_standin::release(pointer)); }

cudaError_t cudaMallocAsync(void** pointer, std::size_t bytes, cudaStream_t) { return cudaMalloc(pointer, bytes); }

cudaError_t cudaFreeAsync(void* pointer, cudaStream_t) { return cudaFree(pointer); }

cudaError_t cudaMemcpy(void* destination, const void* source, std::size_t bytes, cudaMemcpyKind kind) {
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) {
        return record(cudaErrorInvalidValue);
    }
    if (bytes != 0) {
        std::memmove(destination, source, bytes);
    }
    return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* destination, const void* source, std::size_t bytes, cudaMemcpyKind kind,
                            cudaStream_t) {
    return cudaMemcpy(destination, source, bytes, kind);
}

cudaError_t cudaMemset(void* pointer, int value, std::size_t bytes) {
    if (bytes != 0) {
        std::memset(pointer, value, bytes);
    }
    return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* pointer, int value, std::size_t bytes, cudaStream_t) {
    return cudaMemset(pointer, value, bytes);
}

cudaError_t cudaDeviceSynchronize() {
    state().device_synchronizations.fetch_add(1);
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t) {
    state().stream_synchronizations.fetch_add(1);
    return cudaSuccess;
}

// --- test controls --------------------------------------------------------------------------------

extern "C" {

void cuda_standin_set_device_count(int count) { state().device_count = count; }
int cuda_standin_device_count(void) { return state().device_count.load(); }
void cuda_standin_set_fiber_order(int order) { state().fiber_order = order; }
void cuda_standin_fail_allocation(int64_t k) { state().allocation_countdown = k; }
void cuda_standin_fail_set_device(int status) { state().set_device_fault = status; }

void cuda_standin_fail_library_call(const char* name, int status) {
    cuda_standin::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (status == 0) {
        s.library_faults.erase(name);
    } else {
        s.library_faults[name] = status;
    }
}

void cuda_standin_clear_faults(void) {
    cuda_standin::State& s = state();
    s.allocation_countdown = 0;
    s.set_device_fault = 0;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.library_faults.clear();
}

void cuda_standin_reset_counters(void) {
    cuda_standin::State& s = state();
    s.set_device_calls = 0;
    s.stream_synchronizations = 0;
    s.device_synchronizations = 0;
    s.kernel_launches = 0;
}

int64_t cuda_standin_set_device_calls(void) { return state().set_device_calls.load(); }
int64_t cuda_standin_stream_synchronizations(void) { return state().stream_synchronizations.load(); }
int64_t cuda_standin_device_synchronizations(void) { return state().device_synchronizations.load(); }
int64_t cuda_standin_kernel_launches(void) { return state().kernel_launches.load(); }
int64_t cuda_standin_live_allocations(void) { return state().live_allocations.load(); }

void cuda_standin_last_launch(uint64_t out[7]) {
    cuda_standin::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (int i = 0; i < 7; ++i) {
        out[i] = s.last_launch[i];
    }
}

}  // extern "C"
