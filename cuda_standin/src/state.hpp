// Process-wide state of the stand-in: device count, armed faults and counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include <cuda_runtime.h>

namespace cuda_standin {

struct State {
    std::atomic<int> device_count{2};
    std::atomic<int> fiber_order{0};
    std::atomic<std::int64_t> allocation_countdown{0};
    std::atomic<int> set_device_fault{0};
    std::atomic<std::int64_t> set_device_calls{0};
    std::atomic<std::int64_t> stream_synchronizations{0};
    std::atomic<std::int64_t> device_synchronizations{0};
    std::atomic<std::int64_t> kernel_launches{0};
    std::atomic<std::int64_t> live_allocations{0};
    std::mutex mutex;  ///< guards the maps below and the last launch
    std::unordered_map<std::string, int> library_faults;
    std::uint64_t last_launch[7] = {0, 0, 0, 0, 0, 0, 0};
};

State& state();

/// The armed status of a named library call, 0 when none.
int library_fault(const char* name);

/// Records a status as the calling host thread's last error and returns it.
cudaError_t record(cudaError_t status);

}  // namespace cuda_standin
