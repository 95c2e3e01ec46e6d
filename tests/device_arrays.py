"""Present NumPy buffers as arrays of another DLPack device.

The module only reads an array's device code and id to sort it out, so host
memory dressed as a CUDA array (device type 2) exercises every check that CUDA
arrays pass through. On a machine without a usable device such arrays end at
the "CUDA runtime is required" check and their memory is never touched.

On the emulated device build the buffer of a CUDA array is registered with the
stand-in as memory of the device it claims, so that using it from another
device fails as it would on a GPU. Work may still be queued on it after the
call returns: the wrappers made since the last synchronize() are kept alive
until then, as a caller keeps its arrays alive until its stream has run.
"""

import ctypes
import weakref

import numpy as np

from standin import STANDIN, device_errors

DLPACK_CPU = 1
DLPACK_CUDA = 2
DLPACK_CUDA_HOST = 3  # pinned host memory: neither plain CPU nor CUDA

_capsule_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_get_pointer.restype = ctypes.c_void_p
_capsule_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_capsule_get_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_get_name.restype = ctypes.c_char_p
_capsule_get_name.argtypes = [ctypes.py_object]

# Byte offset of DLTensor.device inside the managed tensor of each capsule kind:
# unversioned {DLTensor dl_tensor; ...}: data pointer, then device.
# versioned {version; manager_ctx; deleter; flags; DLTensor dl_tensor}.
_DEVICE_OFFSET = {b"dltensor": 8, b"dltensor_versioned": 32 + 8}


_registered = {}  # (address, bytes) -> number of live wrappers
_in_flight = []  # wrappers handed to the module since the last synchronize()


def _register(wrapper):
    """The buffer belongs to the wrapper's device from now on (the latest
    wrapper of a buffer decides), until no wrapper of it is left."""
    key = (wrapper.host.ctypes.data, wrapper.host.nbytes)
    if key[1] == 0:
        return
    STANDIN.cuda_standin_register_memory(*key, wrapper.device_id)
    _registered[key] = _registered.get(key, 0) + 1
    weakref.finalize(wrapper, _unregister, key)
    _in_flight.append(wrapper)


def _unregister(key):
    _registered[key] -= 1
    if _registered[key] == 0:
        del _registered[key]
        STANDIN.cuda_standin_unregister_memory(key[0])


class ForeignDeviceArray:
    """A NumPy array exported through DLPack under another device's code."""

    def __init__(self, array, device_id=0, device_type=DLPACK_CUDA):
        self.host = array
        self.device_type = device_type
        self.device_id = device_id
        if STANDIN is not None and device_type == DLPACK_CUDA:
            _register(self)

    def __dlpack__(self, **kwargs):
        kwargs.pop("stream", None)
        kwargs.pop("dl_device", None)
        capsule = self.host.__dlpack__(**kwargs)
        name = _capsule_get_name(capsule)
        address = _capsule_get_pointer(capsule, name) + _DEVICE_OFFSET[name]
        device = (ctypes.c_int32 * 2).from_address(address)
        device[0] = self.device_type
        device[1] = self.device_id
        return capsule

    def __dlpack_device__(self):
        return (self.device_type, self.device_id)


def cuda(array, device_id=0):
    """`array` (a NumPy array) as a CUDA array on device `device_id`."""
    return ForeignDeviceArray(np.asarray(array), device_id, DLPACK_CUDA)


def pinned(array):
    """`array` as pinned host memory, a device code the module refuses."""
    return ForeignDeviceArray(np.asarray(array), 0, DLPACK_CUDA_HOST)


class _DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class _DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class _DLManagedTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", _DLDevice),
        ("ndim", ctypes.c_int32),
        ("dtype", _DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
        ("manager_ctx", ctypes.c_void_p),
        ("deleter", ctypes.c_void_p),
    ]


_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


class PhantomCudaArray:
    """A 1-D float64 CUDA array that claims `length` entries over a tiny buffer.

    Only for checks that must refuse the call before any entry is touched
    (lengths whose products would wrap around 64 bits)."""

    def __init__(self, length, device_id=0):
        self._buffer = np.zeros(1)
        self._shape = (ctypes.c_int64 * 1)(length)
        self._tensor = _DLManagedTensor()
        self._tensor.data = self._buffer.ctypes.data
        self._tensor.device = _DLDevice(DLPACK_CUDA, device_id)
        self._tensor.ndim = 1
        self._tensor.dtype = _DLDataType(2, 64, 1)  # float64
        self._tensor.shape = self._shape

    def __dlpack__(self, **kwargs):
        return _capsule_new(ctypes.addressof(self._tensor), b"dltensor", None)

    def __dlpack_device__(self):
        return (DLPACK_CUDA, self._tensor.device.device_id)


def cupy_module():
    """CuPy, when it is installed and a real device is there."""
    try:
        import cupy
    except ImportError:
        return None
    try:
        return cupy if cupy.cuda.runtime.getDeviceCount() > 0 else None
    except Exception:  # no driver or no device
        return None


def to_device(array, device_id=0):
    """A CUDA array holding a copy of `array`: a real device array where CuPy
    and a GPU exist, else a new host buffer presented as device memory (in the
    emulated device build device memory is host memory, so kernels read and
    write the NumPy buffer directly)."""
    cupy = cupy_module()
    if cupy is not None:
        with cupy.cuda.Device(device_id):
            return cupy.asarray(array)
    return cuda(np.array(array, order="C", copy=True), device_id)


def to_host(device_array):
    """The contents of an array made by to_device, as a NumPy array, once the
    device work queued so far has run (as CuPy's get() waits for its stream)."""
    if isinstance(device_array, ForeignDeviceArray):
        synchronize()
        return device_array.host
    return device_array.get()


def synchronize():
    """Waits for all queued device work; a device fault it reveals fails the test."""
    cupy = cupy_module()
    if cupy is not None:
        cupy.cuda.runtime.deviceSynchronize()
    if STANDIN is not None:
        errors = device_errors()
        release_in_flight()
        assert not errors, f"device faults (device: CUDA error code): {errors}"


def release_in_flight():
    """Lets go of the arrays kept for queued work (run it first)."""
    _in_flight.clear()


def aligned(values, alignment, offset=0):
    """A float64 copy of `values` whose data starts `offset` bytes past an
    `alignment`-byte boundary."""
    values = np.asarray(values, dtype=np.float64)
    raw = np.empty(values.size * 8 + alignment + offset + 8, dtype=np.uint8)
    start = (-raw.ctypes.data) % alignment + offset
    out = raw[start:start + values.size * 8].view(np.float64)
    out[:] = values
    return out
