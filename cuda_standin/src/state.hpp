// Process-wide state of the stand-in: devices, memory ownership, streams and
// their queued work, armed faults and counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <cuda_runtime.h>

namespace cuda_standin {

/// A unit of device work; returns the status its execution ends with.
using Work = std::function<cudaError_t()>;

/// Work queued on a stream, with the positions of other streams it must wait for.
struct Operation {
    std::uint64_t sequence;
    Work work;
    std::vector<std::pair<CUstream_st*, std::uint64_t>> waits;
};

}  // namespace cuda_standin

/// A stream: its device, its kind and the work queued on it, oldest first.
struct CUstream_st {
    int device = 0;
    bool legacy = false;        ///< the device's legacy default stream (handle 0)
    bool non_blocking = false;  ///< takes no part in the legacy stream's ordering
    bool destroyed = false;     ///< its handle is gone; queued work still runs
    std::deque<cuda_standin::Operation> pending;
    std::uint64_t last_sequence = 0;  ///< of the last operation queued here
};

namespace cuda_standin {

/// Memory that a device owns: an allocation, or host memory registered by a test.
struct Region {
    std::uintptr_t end;
    int device;
    bool allocation;
    bool release_queued = false;  ///< a cudaFreeAsync of it is queued
};

struct State {
    std::atomic<int> device_count{2};
    std::atomic<int> fiber_order{0};
    std::atomic<bool> deferred{false};
    std::atomic<std::int64_t> allocation_countdown{0};
    std::atomic<std::int64_t> solver_info_countdown{0};
    std::atomic<int> solver_info{0};
    std::atomic<int> set_device_fault{0};
    std::atomic<std::int64_t> set_device_calls{0};
    std::atomic<std::int64_t> stream_synchronizations{0};
    std::atomic<std::int64_t> device_synchronizations{0};
    std::atomic<std::int64_t> kernel_launches{0};
    std::atomic<std::int64_t> live_allocations{0};
    std::atomic<std::int64_t> handles_created{0};

    /// Guards everything below; held while queued work runs.
    std::recursive_mutex mutex;
    std::unordered_map<std::string, int> library_faults;
    std::uint64_t last_launch[7] = {0, 0, 0, 0, 0, 0, 0};
    std::map<std::uintptr_t, Region> regions;  ///< keyed by the first byte; never overlapping
    std::map<int, std::unique_ptr<CUstream_st>> legacy_streams;
    std::vector<std::unique_ptr<CUstream_st>> streams;  ///< created ones, kept after destruction
    std::unordered_set<const CUstream_st*> live_streams;
    std::map<int, cudaError_t> sticky_errors;
    std::uint64_t sequence = 0;
};

State& state();

/// The armed status of a named library call, 0 when none.
int library_fault(const char* name);

/// Records a status as the calling host thread's last error and returns it.
cudaError_t record(cudaError_t status);

/// The calling thread's current device.
int current_device();

/// cudaSuccess when a device is present and the current one holds no sticky
/// error; otherwise the status every call reports.
cudaError_t device_status();

/// The sticky error of `device` (cudaSuccess when none).
cudaError_t sticky_error(int device);

// --- memory ownership ------------------------------------------------------------------------------

/// Records [pointer, pointer + bytes) as owned by `device`, replacing every
/// region it overlaps.
void add_region(const void* pointer, std::size_t bytes, int device, bool allocation);
/// The region that starts at `pointer`, or nullptr.
Region* region_at(const void* pointer);
void remove_region(const void* pointer);
/// The device that owns the byte at `pointer`; -1 for memory no device owns.
int owner_of(const void* pointer);
/// True when some pointer is owned by a device other than `device`.
bool any_foreign(const void* const* pointers, std::size_t count, int device);

// --- streams and queued work -----------------------------------------------------------------------

/// The stream that work on `device` may use for `handle` (0 and
/// cudaStreamLegacy: the device's legacy stream); cudaErrorInvalidResourceHandle
/// for an unknown or destroyed handle or a stream of another device.
cudaError_t resolve_stream(cudaStream_t handle, int device, CUstream_st** stream);
/// The same for synchronisation, which accepts a stream of any device.
cudaError_t resolve_any_stream(cudaStream_t handle, CUstream_st** stream);

/// Runs `work` at once (immediate mode: returns its status) or queues it in
/// stream order (deferred mode: returns cudaSuccess). A failure while it runs
/// becomes the stream's device's sticky error; work of a device that holds one
/// does not run. `sequence` receives the operation's position.
cudaError_t submit(CUstream_st* stream, Work work, std::uint64_t* sequence = nullptr);
/// Runs the stream's queued work up to `sequence` (everything by default).
void complete(CUstream_st* stream, std::uint64_t sequence = UINT64_MAX);
/// Runs what an operation queued now on the legacy stream of `device` would wait for.
void complete_legacy_order(int device);
/// Runs every queued operation of `device`, of every stream.
void complete_device(int device);
/// Runs every queued operation of every device.
void complete_all();
/// Queued operations not yet run.
std::int64_t pending_operations();

}  // namespace cuda_standin
