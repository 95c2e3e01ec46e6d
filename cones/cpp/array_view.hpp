// A borrowed, already validated view of one array argument, valid for one call.
#pragma once

#include <cstdint>

namespace velmora::bexa::cones::cpp {

/// DLPack device codes of the memory an array lives in; no other code is stored.
enum class DeviceKind : std::int32_t { cpu = 1, cuda = 2 };

template <class T>
struct ArrayView {
    T* data = nullptr;            ///< first element: data address plus byte offset
    std::uint64_t length = 0;     ///< extent of the only dimension
    DeviceKind device_kind = DeviceKind::cpu;
    std::int32_t device_id = 0;   ///< ordinal as reported by the array's producer

    bool on_cuda() const { return device_kind == DeviceKind::cuda; }
};

}  // namespace velmora::bexa::cones::cpp
