// Direct access to plain NumPy arrays through the NumPy C API, kept to one
// translation unit so that no other file includes NumPy's headers.
#pragma once

#include <cstdint>

#include <Python.h>

namespace velmora::bexa::cones::cpp {

/// Loads NumPy's C API table; raises the Python error on failure.
void import_numpy_api();

/// True when `object` is exactly a NumPy ndarray, one-dimensional, C-contiguous,
/// aligned, native byte order, of float64 (`float64` true) or int64, and
/// writable when `writable` is asked; then *data and *length describe it.
/// False means "not handled here", never an error.
bool numpy_direct_view(PyObject* object, bool float64, bool writable, void** data, std::uint64_t* length) noexcept;

}  // namespace velmora::bexa::cones::cpp
