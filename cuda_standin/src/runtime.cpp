// Devices, errors, memory, copies and synchronisation of the stand-in.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <cuda_standin/control.h>

#include "state.hpp"

namespace cuda_standin {

State& state() {
    static State instance;
    return instance;
}

int library_fault(const char* name) {
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    const auto found = s.library_faults.find(name);
    return found == s.library_faults.end() ? 0 : found->second;
}

namespace {

thread_local cudaError_t last_error = cudaSuccess;
thread_local int thread_device = 0;

/// Bytes of freshly allocated or released device memory: all ones, a NaN in
/// every double, so that reading memory nobody wrote shows.
constexpr int kPoisonByte = 0xff;

/// Fills the whole allocation that starts at `block` with poison.
void poison(void* block) {
    // The lookup needs `block` to be the first byte of a recorded region. The fill runs to that
    // region's end, so it covers the rounded size and not just the bytes that were requested.
    const Region* region = region_at(block);
    std::memset(block, kPoisonByte, region->end - reinterpret_cast<std::uintptr_t>(block));
}

/// Device memory is host memory aligned like the runtime's (256 bytes), owned
/// by `device` and filled with poison.
cudaError_t allocate(void** pointer, std::size_t bytes, int device) {
    // The null check comes first, so a null `pointer` never uses up an armed countdown.
    if (pointer == nullptr) {
        return cudaErrorInvalidValue;
    }
    State& s = state();
    // An armed countdown of k makes the k-th allocation from then on fail. Checking for a value
    // above 0 first keeps an unarmed 0 from going negative. Example: k = 3 lets two calls through,
    // fails the third with *pointer set to null, and leaves 0, so later calls succeed.
    const std::int64_t countdown = s.allocation_countdown.load();
    if (countdown > 0 && s.allocation_countdown.fetch_sub(1) == 1) {
        *pointer = nullptr;
        return cudaErrorMemoryAllocation;
    }
    // Zero bytes still get 256, so every allocation owns a distinct, non-empty region. Sizes round
    // up to a multiple of 256, which aligned_alloc requires: 1000 gives 1255 / 256 = 4, times 256
    // = 1024.
    const std::size_t rounded = bytes == 0 ? 256 : (bytes + 255) / 256 * 256;
    // A size near SIZE_MAX wraps around when 255 is added. For SIZE_MAX, 254 / 256 * 256 = 0,
    // which is less than `bytes`, so the call reports out of memory.
    if (rounded < bytes) {
        return cudaErrorMemoryAllocation;
    }
    void* block = std::aligned_alloc(256, rounded);
    if (block == nullptr) {
        return cudaErrorMemoryAllocation;
    }
    // The region must be recorded before poisoning, because poison() reads the region's end.
    add_region(block, rounded, device, true);
    poison(block);
    *pointer = block;
    // This live-block counter is reported by cuda_standin_live_allocations and is not cleared by
    // cuda_standin_reset_counters.
    s.live_allocations.fetch_add(1);
    return cudaSuccess;
}

/// Returns an allocation to the host heap, poisoned first.
void release(void* pointer) {
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    const Region* region = region_at(pointer);
    // Unknown pointers, interior pointers and registered host memory are ignored. That makes the
    // unchecked call in cudaFreeAsync's lost-device path harmless for them.
    if (region == nullptr || !region->allocation) {
        return;
    }
    // The poison is written while the block is still recorded and still allocated. Only after that
    // are the region and the heap block given up.
    poison(pointer);
    remove_region(pointer);
    std::free(pointer);
    s.live_allocations.fetch_sub(1);
}

/// The allocation that starts at `pointer` and has no release queued, or nullptr.
Region* releasable(void* pointer) {
    Region* region = region_at(pointer);
    // Excluding a block whose release is already queued makes a second cudaFree or cudaFreeAsync
    // of it report an invalid value instead of releasing it twice.
    return region != nullptr && region->allocation && !region->release_queued ? region : nullptr;
}

/// Work that copies now-staged bytes, or fails as a GPU does on memory that
/// another device owns.
Work copy_work(void* destination, const void* source, std::size_t bytes, bool stage, bool foreign) {
    // The failure happens when the work runs, not when it is submitted. In deferred mode the
    // calling API returns success, and the error later becomes the stream's device's sticky error.
    if (foreign) {
        return [] { return cudaErrorIllegalAddress; };
    }
    if (stage) {  // pageable host memory is staged before the call returns
        // The bytes are copied into a shared vector now, so the caller may reuse its buffer at
        // once even though the copy stays queued. A shared_ptr keeps the lambda copyable, as
        // std::function requires.
        auto staged = std::make_shared<std::vector<unsigned char>>(static_cast<const unsigned char*>(source),
                                                                   static_cast<const unsigned char*>(source) + bytes);
        return [destination, staged] {
            std::memcpy(destination, staged->data(), staged->size());
            return cudaSuccess;
        };
    }
    // Device or pinned sources are read only when the work runs. memmove tolerates overlapping
    // ranges.
    return [destination, source, bytes] {
        std::memmove(destination, source, bytes);
        return cudaSuccess;
    };
}

// This relies on the copy kinds being contiguous from HostToHost to Default. Any value outside
// that range is rejected with an invalid value.
bool valid_kind(cudaMemcpyKind kind) { return kind >= cudaMemcpyHostToHost && kind <= cudaMemcpyDefault; }

/// Whether a copy's source (destination) is host memory: by its kind, or for
/// cudaMemcpyDefault by whether a device owns it.
bool source_on_host(const void* source, cudaMemcpyKind kind) {
    // DeviceToHost and DeviceToDevice never count as a host source. For cudaMemcpyDefault, memory
    // that no device owns counts as host memory.
    return kind == cudaMemcpyHostToDevice || kind == cudaMemcpyHostToHost ||
           (kind == cudaMemcpyDefault && owner_of(source) < 0);
}

bool destination_on_host(const void* destination, cudaMemcpyKind kind) {
    return kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyHostToHost ||
           (kind == cudaMemcpyDefault && owner_of(destination) < 0);
}

}  // namespace

// A success never overwrites the stored value, so the last failure stays until cudaGetLastError
// reads it.
cudaError_t record(cudaError_t status) {
    if (status != cudaSuccess) {
        last_error = status;
    }
    return status;
}

int current_device() { return thread_device; }

cudaError_t sticky_error(int device) {
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    const auto found = s.sticky_errors.find(device);
    return found == s.sticky_errors.end() ? cudaSuccess : found->second;
}

// The no-device check comes before the sticky one. Only the sticky error of the calling thread's
// current device is consulted.
cudaError_t device_status() {
    if (state().device_count.load() <= 0) {
        return cudaErrorNoDevice;
    }
    return sticky_error(thread_device);
}

/// Selects a device for the calling thread, as cudaSetDevice does.
cudaError_t select(int device) {
    State& s = state();
    // An armed fault is returned unchanged before any check, so even a valid ordinal fails. The
    // thread's device changes only on success.
    if (const int fault = s.set_device_fault.load(); fault != 0) {
        return static_cast<cudaError_t>(fault);
    }
    if (s.device_count.load() <= 0) {
        return cudaErrorNoDevice;
    }
    if (device < 0 || device >= s.device_count.load()) {
        return cudaErrorInvalidDevice;
    }
    thread_device = device;
    return cudaSuccess;
}

}  // namespace cuda_standin

using cuda_standin::record;
using cuda_standin::state;

cudaError_t cudaGetDeviceCount(int* count) {
    const int devices = state().device_count.load();
    if (devices <= 0) {
        // With no devices, *count is left untouched.
        return record(cudaErrorNoDevice);
    }
    *count = devices;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    // The counter goes up before validation, so failing calls are counted too.
    state().set_device_calls.fetch_add(1);
    return record(cuda_standin::select(device));
}

cudaError_t cudaGetDevice(int* device) {
    if (device == nullptr) {
        return record(cudaErrorInvalidValue);
    }
    if (state().device_count.load() <= 0) {
        return record(cudaErrorNoDevice);
    }
    *device = cuda_standin::thread_device;
    return cudaSuccess;
}

// A sticky error cannot be cleared: every read returns it.
cudaError_t cudaGetLastError() {
    // A sticky error takes precedence and is never cleared by reading it. cudaErrorNoDevice is
    // excluded, so with zero devices this still returns, and resets, the thread's recorded error.
    if (const cudaError_t sticky = cuda_standin::device_status();
        sticky != cudaSuccess && sticky != cudaErrorNoDevice) {
        return sticky;
    }
    const cudaError_t status = cuda_standin::last_error;
    cuda_standin::last_error = cudaSuccess;
    return status;
}

cudaError_t cudaPeekAtLastError() {
    if (const cudaError_t sticky = cuda_standin::device_status();
        sticky != cudaSuccess && sticky != cudaErrorNoDevice) {
        return sticky;
    }
    // This is the same value as cudaGetLastError gives, but the stored error is left in place.
    return cuda_standin::last_error;
}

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
        case cudaErrorInvalidResourceHandle: return "invalid resource handle";
        case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
        case cudaErrorLaunchFailure: return "unspecified launch failure";
    }
    // Any code missing from the switch above falls through to this text.
    return "unrecognized error code";
}

cudaError_t cudaMalloc(void** pointer, std::size_t bytes) {
    // With a missing device or a sticky error nothing is allocated and *pointer is left as it was.
    if (const cudaError_t status = cuda_standin::device_status(); status != cudaSuccess) {
        return record(status);
    }
    return record(cuda_standin::allocate(pointer, bytes, cuda_standin::thread_device));
}

// Waits for the device (the owner's and the current one), then releases.
cudaError_t cudaFree(void* pointer) {
    if (pointer == nullptr) {
        // A null pointer succeeds without touching the recorded error.
        return cudaSuccess;
    }
    // Only the exact start of a live allocation with no queued release is accepted.
    const cuda_standin::Region* region = cuda_standin::releasable(pointer);
    if (region == nullptr) {
        return record(cudaErrorInvalidValue);
    }
    const int owner = region->device;
    // In deferred mode, both devices' queued work runs before the block goes away, including work
    // that still reads or writes it. The owner is read from the region before release() erases it.
    cuda_standin::complete_device(owner);
    cuda_standin::complete_device(cuda_standin::thread_device);
    cuda_standin::release(pointer);
    // The result can be a sticky error raised by the work that was just run.
    return record(cuda_standin::device_status());
}

// The block exists from the call on; it is poisoned again when the allocation
// runs in its stream, as memory handed out by a pool holds anything.
cudaError_t cudaMallocAsync(void** pointer, std::size_t bytes, cudaStream_t handle) {
    if (const cudaError_t status = cuda_standin::device_status(); status != cudaSuccess) {
        return record(status);
    }
    CUstream_st* stream = nullptr;
    if (const cudaError_t status = cuda_standin::resolve_stream(handle, cuda_standin::thread_device, &stream);
        status != cudaSuccess) {
        return record(status);
    }
    // resolve_stream has already checked that stream->device equals the current device, so the
    // block is owned by the device whose stream orders it.
    if (const cudaError_t status = cuda_standin::allocate(pointer, bytes, stream->device); status != cudaSuccess) {
        return record(status);
    }
    void* block = *pointer;
    // In immediate mode the poison runs inside submit(). Otherwise it runs when the stream drains,
    // overwriting anything the host wrote in between.
    return record(cuda_standin::submit(stream, [block] {
        cuda_standin::poison(block);
        return cudaSuccess;
    }));
}

// Releases when it runs in its stream: work queued after it that still uses
// the block reads freed memory.
cudaError_t cudaFreeAsync(void* pointer, cudaStream_t handle) {
    if (const cudaError_t status = cuda_standin::device_status(); status != cudaSuccess) {
        // This runs before the stream or the pointer is validated. release() ignores anything that
        // is not the start of an allocation.
        cuda_standin::release(pointer);  // the device is lost; the host keeps no leak of it
        return record(status);
    }
    CUstream_st* stream = nullptr;
    if (const cudaError_t status = cuda_standin::resolve_stream(handle, cuda_standin::thread_device, &stream);
        status != cudaSuccess) {
        return record(status);
    }
    {
        // The check and the flag are set under one lock, so two concurrent cudaFreeAsync calls
        // cannot both queue a release of the same block.
        std::lock_guard<std::recursive_mutex> lock(state().mutex);
        cuda_standin::Region* region = cuda_standin::releasable(pointer);
        if (region == nullptr) {
            return record(cudaErrorInvalidValue);
        }
        region->release_queued = true;
    }
    return record(cuda_standin::submit(stream, [pointer] {
        cuda_standin::release(pointer);
        return cudaSuccess;
    }));
}

// Ordered on the legacy stream; returns once done only when the destination is
// host memory. Pageable host sources are staged before the call returns.
cudaError_t cudaMemcpy(void* destination, const void* source, std::size_t bytes, cudaMemcpyKind kind) {
    if (const cudaError_t status = cuda_standin::device_status(); status != cudaSuccess) {
        return record(status);
    }
    if (!cuda_standin::valid_kind(kind)) {
        return record(cudaErrorInvalidValue);
    }
    // A zero-byte copy returns after validation without queueing work or recording anything.
    if (bytes == 0) {
        return cudaSuccess;
    }
    const int device = cuda_standin::thread_device;
    const void* const pointers[] = {destination, source};
    // A pointer owned by a device other than the current one makes the queued copy fail with an
    // illegal address when it runs.
    const bool foreign = cuda_standin::any_foreign(pointers, 2, device);
    CUstream_st* stream = nullptr;
    // The status is ignored because a null handle always resolves to the current device's legacy
    // stream.
    cuda_standin::resolve_stream(nullptr, device, &stream);
    std::uint64_t sequence = 0;
    // `sequence` receives this copy's position, so the wait below runs work only up to it, along
    // with whatever it is ordered after.
    const cudaError_t status = cuda_standin::submit(
        stream,
        cuda_standin::copy_work(destination, source, bytes, cuda_standin::source_on_host(source, kind), foreign),
        &sequence);
    // A copy to device memory returns without waiting. In deferred mode it stays queued, but a
    // pageable source is already staged.
    if (!cuda_standin::destination_on_host(destination, kind)) {
        return record(status);
    }
    cuda_standin::complete(stream, sequence);
    // A failure from an immediate run takes precedence. Otherwise the result is the sticky error,
    // which may come from earlier work that was drained here.
    return record(status != cudaSuccess ? status : cuda_standin::device_status());
}

cudaError_t cudaMemcpyAsync(void* destination, const void* source, std::size_t bytes, cudaMemcpyKind kind,
                            cudaStream_t handle) {
    if (const cudaError_t status = cuda_standin::device_status(); status != cudaSuccess) {
        return record(status);
    }
    if (!cuda_standin::valid_kind(kind)) {
        return record(cudaErrorInvalidValue);
    }
    const int device = cuda_standin::thread_device;
    CUstream_st* stream = nullptr;
    // The stream is resolved before the zero-byte check, so a bad handle is reported even for an
    // empty copy. This differs from cudaMemcpy's order.
    if (const cudaError_t status = cuda_standin::resolve_stream(handle, device, &stream); status != cudaSuccess) {
        return record(status);
    }
    if (bytes == 0) {
        return cudaSuccess;
    }
    const void* const pointers[] = {destination, source};
    const bool foreign = cuda_standin::any_foreign(pointers, 2, device);
    return record(cuda_standin::submit(
        stream,
        cuda_standin::copy_work(destination, source, bytes, cuda_standin::source_on_host(source, kind), foreign)));
}

namespace {

// This returns an unrecorded status, and both public wrappers record it. As with std::memset, only
// the low byte of `value` is written.
cudaError_t memset_on(void* pointer, int value, std::size_t bytes, cudaStream_t handle) {
    if (const cudaError_t status = cuda_standin::device_status(); status != cudaSuccess) {
        return status;
    }
    const int device = cuda_standin::thread_device;
    CUstream_st* stream = nullptr;
    if (const cudaError_t status = cuda_standin::resolve_stream(handle, device, &stream); status != cudaSuccess) {
        return status;
    }
    if (bytes == 0) {
        return cudaSuccess;
    }
    const void* const pointers[] = {pointer};
    // Memory that no device owns is not foreign, so registered or plain host memory is written
    // directly.
    if (cuda_standin::any_foreign(pointers, 1, device)) {
        return cuda_standin::submit(stream, [] { return cudaErrorIllegalAddress; });
    }
    return cuda_standin::submit(stream, [pointer, value, bytes] {
        std::memset(pointer, value, bytes);
        return cudaSuccess;
    });
}

}  // namespace

// Not a completion point: queued on the legacy stream like any other work.
cudaError_t cudaMemset(void* pointer, int value, std::size_t bytes) {
    return record(memset_on(pointer, value, bytes, nullptr));
}

cudaError_t cudaMemsetAsync(void* pointer, int value, std::size_t bytes, cudaStream_t stream) {
    return record(memset_on(pointer, value, bytes, stream));
}

cudaError_t cudaDeviceSynchronize() {
    // The call is counted even when there is no device.
    state().device_synchronizations.fetch_add(1);
    if (state().device_count.load() <= 0) {
        return record(cudaErrorNoDevice);
    }
    // This drains every stream of the current device, including non-blocking ones.
    cuda_standin::complete_device(cuda_standin::thread_device);
    return record(cuda_standin::device_status());
}

// Synchronising the legacy stream waits for what an operation queued on it now
// would wait for; a stream of another device may be synchronised too.
cudaError_t cudaStreamSynchronize(cudaStream_t handle) {
    state().stream_synchronizations.fetch_add(1);
    if (state().device_count.load() <= 0) {
        return record(cudaErrorNoDevice);
    }
    CUstream_st* stream = nullptr;
    // A stream of another device is accepted here. A null handle or cudaStreamLegacy still means
    // the current device's legacy stream.
    if (const cudaError_t status = cuda_standin::resolve_any_stream(handle, &stream); status != cudaSuccess) {
        return record(status);
    }
    if (stream->legacy) {
        // This runs the device's blocking streams first, then its legacy stream, matching what new
        // legacy work would wait for.
        cuda_standin::complete_legacy_order(stream->device);
    } else {
        cuda_standin::complete(stream);
    }
    // The result is the sticky error of the stream's own device, which may differ from the current
    // one.
    return record(cuda_standin::sticky_error(stream->device));
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* handle, unsigned int flags) {
    if (const cudaError_t status = cuda_standin::device_status(); status != cudaSuccess) {
        return record(status);
    }
    // Any flag bit beyond cudaStreamNonBlocking is rejected.
    if (handle == nullptr || flags > cudaStreamNonBlocking) {
        return record(cudaErrorInvalidValue);
    }
    cuda_standin::State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // `s.streams` owns the stream for the life of the process, while `live_streams` holds only the
    // handles that are still valid.
    auto stream = std::make_unique<CUstream_st>();
    stream->device = cuda_standin::thread_device;
    stream->non_blocking = (flags & cudaStreamNonBlocking) != 0;
    *handle = stream.get();
    s.live_streams.insert(stream.get());
    s.streams.push_back(std::move(stream));
    return cudaSuccess;
}

// The handle goes at once; work queued on the stream still runs in order.
cudaError_t cudaStreamDestroy(cudaStream_t handle) {
    cuda_standin::State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // Erasing a handle that is not live returns 0, so an unknown or already destroyed handle
    // reports an invalid resource handle.
    if (handle == nullptr || handle == cudaStreamLegacy || s.live_streams.erase(handle) == 0) {
        return record(cudaErrorInvalidResourceHandle);
    }
    handle->destroyed = true;
    return cudaSuccess;
}

// --- test controls --------------------------------------------------------------------------------

extern "C" {

// Only the count is changed. A thread whose device is now out of range keeps it.
void cuda_standin_set_device_count(int count) { state().device_count = count; }
int cuda_standin_device_count(void) { return state().device_count.load(); }
void cuda_standin_set_fiber_order(int order) { state().fiber_order = order; }
// Arms the countdown read by allocate(): the k-th allocation from now fails, and 0 disarms it.
void cuda_standin_fail_allocation(int64_t k) { state().allocation_countdown = k; }
void cuda_standin_fail_set_device(int status) { state().set_device_fault = status; }

void cuda_standin_fail_solver_info(int64_t k, int info) {
    state().solver_info = info;
    state().solver_info_countdown = k;
}

// A status of 0 disarms `name`; any other value arms or replaces it.
void cuda_standin_fail_library_call(const char* name, int status) {
    cuda_standin::State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (status == 0) {
        s.library_faults.erase(name);
    } else {
        s.library_faults[name] = status;
    }
}

// Only armed faults are cleared. Counters and sticky errors are kept.
void cuda_standin_clear_faults(void) {
    cuda_standin::State& s = state();
    s.allocation_countdown = 0;
    s.solver_info_countdown = 0;
    s.set_device_fault = 0;
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.library_faults.clear();
}

// `live_allocations` is not reset, because it tracks blocks still on the heap.
void cuda_standin_reset_counters(void) {
    cuda_standin::State& s = state();
    s.set_device_calls = 0;
    s.stream_synchronizations = 0;
    s.device_synchronizations = 0;
    s.kernel_launches = 0;
    s.handles_created = 0;
}

int64_t cuda_standin_set_device_calls(void) { return state().set_device_calls.load(); }
int64_t cuda_standin_stream_synchronizations(void) { return state().stream_synchronizations.load(); }
int64_t cuda_standin_device_synchronizations(void) { return state().device_synchronizations.load(); }
int64_t cuda_standin_kernel_launches(void) { return state().kernel_launches.load(); }
int64_t cuda_standin_live_allocations(void) { return state().live_allocations.load(); }
int64_t cuda_standin_handles_created(void) { return state().handles_created.load(); }

// The seven words are copied under the mutex, so writers that hold the same lock never leave a
// half-written record here.
void cuda_standin_last_launch(uint64_t out[7]) {
    cuda_standin::State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    for (int i = 0; i < 7; ++i) {
        out[i] = s.last_launch[i];
    }
}

// Registered memory is recorded with the allocation flag unset, so cudaFree rejects it and
// release() ignores it. Overlapping regions are replaced, and a null pointer or zero size is
// skipped.
void cuda_standin_register_memory(const void* ptr, uint64_t bytes, int device) {
    if (ptr != nullptr && bytes != 0) {
        cuda_standin::add_region(ptr, bytes, device, false);
    }
}

void cuda_standin_unregister_memory(const void* ptr) {
    const cuda_standin::Region* region = cuda_standin::region_at(ptr);
    // Only registered memory is removed. An allocation starting at `ptr` is left alone.
    if (region != nullptr && !region->allocation) {
        cuda_standin::remove_region(ptr);
    }
}

// This honours an armed set-device fault but does not count as a cudaSetDevice call.
int cuda_standin_select_device(int device) { return cuda_standin::select(device); }
int cuda_standin_current_device(void) { return cuda_standin::thread_device; }

void cuda_standin_set_deferred_streams(int on) {
    // Turning deferred mode off first runs everything queued, so no work is stranded once submit()
    // starts running work at once.
    if (on == 0) {
        cuda_standin::complete_all();
    }
    state().deferred = on != 0;
}

uint64_t cuda_standin_create_stream(int non_blocking) {
    cudaStream_t handle = nullptr;
    if (cudaStreamCreateWithFlags(&handle, non_blocking != 0 ? cudaStreamNonBlocking : cudaStreamDefault) !=
        cudaSuccess) {
        // A handle of 0 tells the caller that creation failed.
        return 0;
    }
    return reinterpret_cast<uint64_t>(handle);
}

int cuda_standin_synchronize_stream(uint64_t handle) {
    return cudaStreamSynchronize(reinterpret_cast<cudaStream_t>(handle));
}

int cuda_standin_destroy_stream(uint64_t handle) { return cudaStreamDestroy(reinterpret_cast<cudaStream_t>(handle)); }

// This works on any device, not just the current one, and returns that device's sticky error
// without recording it.
int cuda_standin_synchronize_device(int device) {
    cuda_standin::complete_device(device);
    return cuda_standin::sticky_error(device);
}

int64_t cuda_standin_pending_operations(void) { return cuda_standin::pending_operations(); }

int cuda_standin_device_error(int device) { return cuda_standin::sticky_error(device); }

void cuda_standin_reset_device(int device) {
    cuda_standin::State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // The drain comes before the sticky error is erased. Work of a faulted device is dropped
    // rather than run, and only the calling thread's last error is reset.
    cuda_standin::complete_device(device);  // work of a device with a sticky error is dropped, not run
    s.sticky_errors.erase(device);
    cuda_standin::last_error = cudaSuccess;
}

}  // extern "C"
