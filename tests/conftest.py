import ctypes
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).parent))

import _cpp_cuda  # noqa: E402


def _standin():
    """The CPU stand-in's test controls, when this is the emulated device build."""
    try:
        lib = ctypes.CDLL(_cpp_cuda.__file__)
        lib.cuda_standin_set_device_count.argtypes = [ctypes.c_int]
    except (OSError, AttributeError):
        return None
    lib.cuda_standin_fail_allocation.argtypes = [ctypes.c_int64]
    lib.cuda_standin_fail_set_device.argtypes = [ctypes.c_int]
    lib.cuda_standin_fail_library_call.argtypes = [ctypes.c_char_p, ctypes.c_int]
    lib.cuda_standin_set_fiber_order.argtypes = [ctypes.c_int]
    for name in ["set_device_calls", "stream_synchronizations", "device_synchronizations", "kernel_launches",
                 "live_allocations"]:
        getattr(lib, "cuda_standin_" + name).restype = ctypes.c_int64
    lib.cuda_standin_last_launch.argtypes = [ctypes.POINTER(ctypes.c_uint64)]
    return lib


STANDIN = _standin()
EMULATED = STANDIN is not None


@pytest.fixture(autouse=True)
def _device_world(request):
    """Host tests see a machine without a CUDA device: on the emulated build the
    device count is set to 0 for them. Tests marked `device` see two devices
    (emulated) or the real ones, and are skipped where there is none; tests
    marked `no_device` are skipped where a real device exists."""
    wants_device = request.node.get_closest_marker("device") is not None
    if EMULATED:
        STANDIN.cuda_standin_clear_faults()
        STANDIN.cuda_standin_set_device_count(2 if wants_device else 0)
        yield
        STANDIN.cuda_standin_clear_faults()
        STANDIN.cuda_standin_set_device_count(2)
        return
    if wants_device and not _cpp_cuda.has_cuda():
        pytest.skip("needs a CUDA device")
    if request.node.get_closest_marker("no_device") is not None and _cpp_cuda.has_cuda():
        pytest.skip("needs a machine without a CUDA device")
    yield


@pytest.fixture
def standin():
    if not EMULATED:
        pytest.skip("needs the emulated device build")
    STANDIN.cuda_standin_reset_counters()
    return STANDIN


@pytest.fixture(params=["forward", "reverse"] if EMULATED else ["device"])
def fiber_order(request):
    """Runs a device test under both orders in which the emulated threads of a
    block resume, since a missing barrier can hide under one of them."""
    if EMULATED:
        STANDIN.cuda_standin_set_fiber_order(0 if request.param == "forward" else 1)
        yield request.param
        STANDIN.cuda_standin_set_fiber_order(0)
    else:
        yield request.param


@pytest.fixture
def rng():
    return np.random.default_rng(20261212)
