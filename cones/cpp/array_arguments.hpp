// Binding layer: the array argument types of the methods. Each converts from
// any array nanobind can import (buffer protocol or DLPack, any device), with
// nanobind's own rules and rendered signature. Plain NumPy arrays that already
// meet every rule take a direct path through the NumPy C API, which saves the
// DLPack capsule round trip (a few hundred ns per argument) on small calls.
#pragma once

#include <cstdint>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "numpy_api.hpp"

namespace velmora::bexa::cones::cpp {

namespace nb = nanobind;

/// One 1-D C-contiguous array argument of element type T (const T: read-only
/// accepted), as converted: its data, length and DLPack device.
template <class T>
struct ArrayArg {
    using NbArray = nb::ndarray<T, nb::ndim<1>, nb::c_contig>;

    T* data = nullptr;
    std::uint64_t length = 0;
    std::int32_t device_type = 1;
    std::int32_t device_id = 0;
    NbArray imported;  ///< holds a DLPack import alive for the call; empty on the direct path
};

using ReadArray = ArrayArg<const double>;        ///< float64 the method only reads
using WriteArray = ArrayArg<double>;             ///< float64 the method writes
using IndexArray = ArrayArg<const std::int64_t>; ///< int64 sparse indices, only read

}  // namespace velmora::bexa::cones::cpp

namespace nanobind::detail {

template <class T>
struct type_caster<velmora::bexa::cones::cpp::ArrayArg<T>> {
    using Arg = velmora::bexa::cones::cpp::ArrayArg<T>;
    using Inner = make_caster<typename Arg::NbArray>;
    using Element = std::remove_const_t<T>;

    // Rendered as the NumPy array nanobind describes, or any DLPack producer (the
    // stubs define DLPackArray as a Protocol of __dlpack__ and __dlpack_device__).
    NB_TYPE_CASTER(Arg, Inner::Name + const_name(" | DLPackArray"))

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        void* direct = nullptr;
        if (velmora::bexa::cones::cpp::numpy_direct_view(src.ptr(), std::is_same_v<Element, double>,
                                                         !std::is_const_v<T>, &direct, &value.length)) {
            value.data = static_cast<T*>(direct);
            value.device_type = 1;
            value.device_id = 0;
            return true;
        }
        Inner inner;
        if (!inner.from_python(src, flags, cleanup)) {
            return false;
        }
        // An element that is not aligned to its size cannot be read as one:
        // such arrays are refused like any other unusable layout.
        if (reinterpret_cast<std::uintptr_t>(inner.value.data()) % alignof(Element) != 0) {
            return false;
        }
        value.imported = std::move(inner.value);
        value.data = value.imported.data();
        value.length = static_cast<std::uint64_t>(value.imported.shape(0));
        value.device_type = value.imported.device_type();
        value.device_id = value.imported.device_id();
        return true;
    }

    static handle from_cpp(const Arg&, rv_policy, cleanup_list*) noexcept { return handle(); }
};

}  // namespace nanobind::detail
