// Binding layer: the borrowed, validated view of one array argument, and the
// checks that make it from a converted argument in the fixed order (length,
// then device kind, then the CPU-only rules), then device agreement and CUDA
// availability.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "array_arguments.hpp"
#include "device_api.hpp"
#include "errors.hpp"

namespace velmora::bexa::cones::cpp {

/// DLPack device codes of the memory an array lives in; no other code is stored.
enum class DeviceKind : std::int32_t { cpu = 1, cuda = 2 };

/// A borrowed, already validated view of one array argument, valid for one call.
template <class T>
struct ArrayView {
    T* data = nullptr;            ///< first element: data address plus byte offset
    std::uint64_t length = 0;     ///< extent of the only dimension
    DeviceKind device_kind = DeviceKind::cpu;
    std::int32_t device_id = 0;   ///< ordinal as reported by the array's producer

    bool on_cuda() const { return device_kind == DeviceKind::cuda; }
};

// --- checks, in the fixed order ------------------------------------------------------------------

inline void check_vector_length(std::uint64_t actual, std::uint64_t expected, const char* name) {
    if (actual != expected) {
        fail(std::string(name) + " expected " + std::to_string(expected) + " entries, got " + std::to_string(actual));
    }
}

template <class T>
ArrayView<T> make_view(const ArrayArg<T>& array, const char* name) {
    const std::int32_t type = array.device_type;
    if (type != static_cast<std::int32_t>(DeviceKind::cpu) && type != static_cast<std::int32_t>(DeviceKind::cuda)) {
        fail(std::string(name) + " must be on CPU or CUDA");
    }
    ArrayView<T> view;
    view.data = array.data;
    view.length = array.length;
    view.device_kind = static_cast<DeviceKind>(type);
    view.device_id = array.device_id;
    return view;
}

template <class T>
ArrayView<T> make_view_of_length(const ArrayArg<T>& array, std::uint64_t expected, const char* name) {
    check_vector_length(array.length, expected, name);
    return make_view(array, name);
}

template <class Array>
auto make_dense_nt_input_view(const Array& array, std::uint64_t expected, const char* name) {
    auto view = make_view_of_length(array, expected, name);
    if (view.on_cuda()) {
        fail(std::string(name) + " must be a CPU vector for dense NT scaling");
    }
    return view;
}

template <class Array>
auto make_dense_output_view(const Array& array, std::uint64_t expected, const char* name) {
    auto view = make_view_of_length(array, expected, name);
    if (view.on_cuda()) {
        fail(std::string(name) + " must be a CPU vector for dense helper output");
    }
    return view;
}

template <class A, class B>
bool same_device(const ArrayView<A>& a, const ArrayView<B>& b) {
    return a.device_kind == b.device_kind && a.device_id == b.device_id;
}

template <class A, class B>
void require_same_input_device(const ArrayView<A>& a, const ArrayView<B>& b) {
    if (!same_device(a, b)) {
        fail("input vectors must live on the same device");
    }
}

template <class A, class B>
void require_same_output_device(const ArrayView<A>& input, const ArrayView<B>& output) {
    if (!same_device(input, output)) {
        fail("input and output must live on the same device");
    }
}

/// Asks the runtime afresh on every call: device arrays need a usable device.
inline void require_cuda_runtime() {
    if (!cuda_available()) {
        fail("CUDA runtime is required for CUDA cone arrays");
    }
}

/// Expected length a·b of argument `name`, refused rather than wrapped around.
inline std::uint64_t expected_length(std::uint64_t a, std::uint64_t b, const char* name) {
    return checked_mul(a, b, std::string(name) + " expected length");
}

// --- inputs that overlap an output ------------------------------------------------------------------
// As NumPy does for its ufuncs, a host input that shares memory with an output
// of the same call is read from a private copy, so that the result is that of
// disjoint arrays, whatever the instruction set and the thread count. An
// input that is the very output (same start, same length) stays in place
// where the method allows that.

/// Whether the byte ranges of two host arrays meet.
template <class A, class B>
bool overlapping(const ArrayView<A>& a, const ArrayView<B>& b) {
    const auto a_first = reinterpret_cast<std::uintptr_t>(a.data);
    const auto b_first = reinterpret_cast<std::uintptr_t>(b.data);
    const std::uint64_t a_bytes = a.length * sizeof(A);
    const std::uint64_t b_bytes = b.length * sizeof(B);
    return a_bytes != 0 && b_bytes != 0 && a_first < b_first + b_bytes && b_first < a_first + a_bytes;
}

/// `input`'s data, or, where it overlaps `output` (and is not the very same
/// range with `in_place` allowed), a private copy of it held in `copy`.
template <class T, class Out>
const T* disjoint_from(const ArrayView<const T>& input, const ArrayView<Out>& output, bool in_place,
                       std::vector<T>& copy) {
    const bool same = static_cast<const void*>(input.data) == static_cast<const void*>(output.data) &&
                      input.length * sizeof(T) == output.length * sizeof(Out);
    if (!overlapping(input, output) || (in_place && same)) {
        return input.data;
    }
    copy.assign(input.data, input.data + input.length);
    return copy.data();
}

}  // namespace velmora::bexa::cones::cpp
