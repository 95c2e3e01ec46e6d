// Memory ownership and stream order. In deferred mode every operation waits in
// its stream's queue until the host is promised its completion; running an
// operation first runs everything it is ordered after: earlier work of its own
// stream and, through the legacy default stream, of the device's blocking streams.
#include "state.hpp"

namespace cuda_standin {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

/// The legacy default stream of `device`, created on first use.
CUstream_st* legacy_stream(State& s, int device) {
    auto& slot = s.legacy_streams[device];
    if (!slot) {
        slot = std::make_unique<CUstream_st>();
        slot->device = device;
        slot->legacy = true;
    }
    return slot.get();
}

/// Runs one operation's work unless its device already holds a sticky error.
cudaError_t execute(State& s, int device, const Work& work) {
    if (const cudaError_t sticky = sticky_error(device); sticky != cudaSuccess) {
        return sticky;
    }
    const cudaError_t status = work();
    if (status != cudaSuccess) {
        s.sticky_errors[device] = status;
    }
    return status;
}

/// Runs the stream's queued operations with positions up to `sequence`, each
/// after the work it waits for.
void drain(State& s, CUstream_st* stream, std::uint64_t sequence) {
    while (!stream->pending.empty() && stream->pending.front().sequence <= sequence) {
        const auto waits = stream->pending.front().waits;
        for (const auto& [other, position] : waits) {
            drain(s, other, position);
        }
        Operation operation = std::move(stream->pending.front());
        stream->pending.pop_front();
        execute(s, stream->device, operation.work);
    }
}

/// Every stream of `device` that holds queued work.
template <class Visit>
void for_each_busy_stream(State& s, int device, Visit visit) {
    for (auto& stream : s.streams) {
        if (stream->device == device && !stream->pending.empty()) {
            visit(stream.get());
        }
    }
    if (auto found = s.legacy_streams.find(device);
        found != s.legacy_streams.end() && !found->second->pending.empty()) {
        visit(found->second.get());
    }
}

}  // namespace

// --- memory ownership ------------------------------------------------------------------------------

void add_region(const void* pointer, std::size_t bytes, int device, bool allocation) {
    State& s = state();
    Lock lock(s.mutex);
    const auto begin = reinterpret_cast<std::uintptr_t>(pointer);
    const std::uintptr_t end = begin + bytes;
    auto it = s.regions.lower_bound(begin);
    if (it != s.regions.begin() && std::prev(it)->second.end > begin) {
        --it;
    }
    while (it != s.regions.end() && it->first < end) {
        it = s.regions.erase(it);
    }
    s.regions[begin] = Region{end, device, allocation};
}

Region* region_at(const void* pointer) {
    State& s = state();
    Lock lock(s.mutex);
    const auto found = s.regions.find(reinterpret_cast<std::uintptr_t>(pointer));
    return found == s.regions.end() ? nullptr : &found->second;
}

void remove_region(const void* pointer) {
    State& s = state();
    Lock lock(s.mutex);
    s.regions.erase(reinterpret_cast<std::uintptr_t>(pointer));
}

int owner_of(const void* pointer) {
    State& s = state();
    Lock lock(s.mutex);
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    auto it = s.regions.upper_bound(address);
    if (it == s.regions.begin()) {
        return -1;
    }
    --it;
    return address < it->second.end ? it->second.device : -1;
}

bool any_foreign(const void* const* pointers, std::size_t count, int device) {
    for (std::size_t i = 0; i < count; ++i) {
        if (pointers[i] != nullptr) {
            const int owner = owner_of(pointers[i]);
            if (owner >= 0 && owner != device) {
                return true;
            }
        }
    }
    return false;
}

// --- streams and queued work -----------------------------------------------------------------------

cudaError_t resolve_any_stream(cudaStream_t handle, CUstream_st** stream) {
    State& s = state();
    Lock lock(s.mutex);
    if (handle == nullptr || handle == cudaStreamLegacy) {
        *stream = legacy_stream(s, current_device());
        return cudaSuccess;
    }
    if (s.live_streams.count(handle) == 0) {
        return cudaErrorInvalidResourceHandle;
    }
    *stream = handle;
    return cudaSuccess;
}

cudaError_t resolve_stream(cudaStream_t handle, int device, CUstream_st** stream) {
    CUstream_st* found = nullptr;
    if (const cudaError_t status = resolve_any_stream(handle, &found); status != cudaSuccess) {
        return status;
    }
    // A launch into a stream of another device fails; so does any work there.
    if (found->device != device) {
        return cudaErrorInvalidResourceHandle;
    }
    *stream = found;
    return cudaSuccess;
}

cudaError_t submit(CUstream_st* stream, Work work, std::uint64_t* sequence) {
    State& s = state();
    Lock lock(s.mutex);
    const std::uint64_t position = ++s.sequence;
    if (sequence != nullptr) {
        *sequence = position;
    }
    if (!s.deferred.load()) {
        return execute(s, stream->device, work);
    }
    Operation operation{position, std::move(work), {}};
    if (stream->legacy) {
        // After all earlier work of the device's blocking streams.
        for (auto& other : s.streams) {
            if (other->device == stream->device && !other->non_blocking && !other->pending.empty()) {
                operation.waits.emplace_back(other.get(), other->last_sequence);
            }
        }
    } else if (!stream->non_blocking) {
        // After all earlier work of the legacy stream.
        CUstream_st* legacy = legacy_stream(s, stream->device);
        if (!legacy->pending.empty()) {
            operation.waits.emplace_back(legacy, legacy->last_sequence);
        }
    }
    stream->pending.push_back(std::move(operation));
    stream->last_sequence = position;
    return cudaSuccess;
}

void complete(CUstream_st* stream, std::uint64_t sequence) {
    State& s = state();
    Lock lock(s.mutex);
    drain(s, stream, sequence);
}

void complete_legacy_order(int device) {
    State& s = state();
    Lock lock(s.mutex);
    for (auto& other : s.streams) {
        if (other->device == device && !other->non_blocking) {
            drain(s, other.get(), other->last_sequence);
        }
    }
    CUstream_st* legacy = legacy_stream(s, device);
    drain(s, legacy, legacy->last_sequence);
}

void complete_device(int device) {
    State& s = state();
    Lock lock(s.mutex);
    for_each_busy_stream(s, device, [&](CUstream_st* stream) { drain(s, stream, UINT64_MAX); });
}

void complete_all() {
    State& s = state();
    Lock lock(s.mutex);
    for (auto& stream : s.streams) {
        drain(s, stream.get(), UINT64_MAX);
    }
    for (auto& [device, stream] : s.legacy_streams) {
        drain(s, stream.get(), UINT64_MAX);
    }
}

std::int64_t pending_operations() {
    State& s = state();
    Lock lock(s.mutex);
    std::int64_t count = 0;
    for (auto& stream : s.streams) {
        count += static_cast<std::int64_t>(stream->pending.size());
    }
    for (auto& [device, stream] : s.legacy_streams) {
        count += static_cast<std::int64_t>(stream->pending.size());
    }
    return count;
}

}  // namespace cuda_standin
