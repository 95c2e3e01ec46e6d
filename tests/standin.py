"""The CPU stand-in's test controls, reached through ctypes when the module is
the emulated device build (None on the production build)."""

import ctypes

import _cpp_cuda


def _load():
    try:
        lib = ctypes.CDLL(_cpp_cuda.__file__)
        lib.cuda_standin_set_device_count.argtypes = [ctypes.c_int]
    except (OSError, AttributeError):
        return None
    signatures = {
        "fail_allocation": ([ctypes.c_int64], None),
        "fail_solver_info": ([ctypes.c_int64, ctypes.c_int], None),
        "fail_set_device": ([ctypes.c_int], None),
        "fail_library_call": ([ctypes.c_char_p, ctypes.c_int], None),
        "set_fiber_order": ([ctypes.c_int], None),
        "last_launch": ([ctypes.POINTER(ctypes.c_uint64)], None),
        "register_memory": ([ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int], None),
        "unregister_memory": ([ctypes.c_void_p], None),
        "select_device": ([ctypes.c_int], ctypes.c_int),
        "current_device": ([], ctypes.c_int),
        "set_deferred_streams": ([ctypes.c_int], None),
        "create_stream": ([ctypes.c_int], ctypes.c_uint64),
        "synchronize_stream": ([ctypes.c_uint64], ctypes.c_int),
        "destroy_stream": ([ctypes.c_uint64], ctypes.c_int),
        "synchronize_device": ([ctypes.c_int], ctypes.c_int),
        "device_error": ([ctypes.c_int], ctypes.c_int),
        "reset_device": ([ctypes.c_int], None),
    }
    for name, (argtypes, restype) in signatures.items():
        function = getattr(lib, "cuda_standin_" + name)
        function.argtypes = argtypes
        function.restype = restype
    for name in ["set_device_calls", "stream_synchronizations", "device_synchronizations", "kernel_launches",
                 "live_allocations", "handles_created", "pending_operations"]:
        getattr(lib, "cuda_standin_" + name).restype = ctypes.c_int64
    return lib


STANDIN = _load()
EMULATED = STANDIN is not None
ILLEGAL_ADDRESS = 700


def device_errors():
    """{device: sticky error} of every emulated device that holds one, after
    running all their queued work."""
    errors = {}
    for device in range(max(2, STANDIN.cuda_standin_device_count())):
        status = STANDIN.cuda_standin_synchronize_device(device)
        if status:
            errors[device] = status
    return errors
