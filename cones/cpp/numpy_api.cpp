/*
 * Loads NumPy's C API table at module start and offers a zero-copy view of plain one-dimensional
 * NumPy arrays whose layout matches exactly. On any mismatch the view returns false, leaving the
 * caller to take another path.
 */
#include "numpy_api.hpp"

// Defining the unique symbol without NO_IMPORT_ARRAY makes this translation unit hold the API
// table.
#define PY_ARRAY_UNIQUE_SYMBOL VELMORA_CONES_NUMPY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <nanobind/nanobind.h>

namespace velmora::bexa::cones::cpp {

void import_numpy_api() {
    if (_import_array() < 0) {
        throw nanobind::python_error();
    }
}

bool numpy_direct_view(PyObject* object, bool float64, bool writable, void** data, std::uint64_t* length) noexcept {
    // The table is null before import_numpy_api has run. CheckExact rejects ndarray subclasses.
    if (PyArray_API == nullptr || !PyArray_CheckExact(object)) {
        return false;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_NDIM(array) != 1) {
        return false;
    }
    const int type = PyArray_TYPE(array);
    // Int64 may be reported as NPY_LONG or NPY_LONGLONG depending on the platform, so either type
    // is accepted when it is 8 bytes wide.
    const bool type_ok = float64 ? type == NPY_DOUBLE
                                 : (type == NPY_LONG || type == NPY_LONGLONG) && PyArray_ITEMSIZE(array) == 8;
    int required = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED;
    if (writable) {
        required |= NPY_ARRAY_WRITEABLE;
    }
    // ISNOTSWAPPED rejects arrays in non-native byte order.
    if (!type_ok || !PyArray_CHKFLAGS(array, required) || !PyArray_ISNOTSWAPPED(array)) {
        return false;
    }
    *data = PyArray_DATA(array);
    *length = static_cast<std::uint64_t>(PyArray_DIM(array, 0));
    return true;
}

}  // namespace velmora::bexa::cones::cpp
