import faulthandler
import os
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).parent))

import _cpp_cuda  # noqa: E402
from device_arrays import release_in_flight  # noqa: E402
from standin import EMULATED, STANDIN, device_errors  # noqa: E402


def pytest_addoption(parser):
    parser.addoption("--streams", choices=["immediate", "deferred"], default="immediate",
                     help="emulated build: run device work when it is enqueued, or queue it per stream and run "
                          "it only where the host is promised completion")


# Seconds a test may run before the process is ended with the stacks of its
# threads. A hang inside the module holds the interpreter lock, which no
# Python-level timer can take back: faulthandler's watchdog is a C thread.
DEFAULT_DEADLINE = 600


_REAL_STDERR = None  # the terminal's stderr, which output capture does not swallow


def pytest_configure(config):
    global _REAL_STDERR
    capture = config.pluginmanager.getplugin("capturemanager")
    if capture is not None:
        capture.suspend_global_capture(in_=True)
    try:
        _REAL_STDERR = os.fdopen(os.dup(2), "w")
    finally:
        if capture is not None:
            capture.resume_global_capture()


@pytest.fixture(autouse=True)
def _deadline(request):
    marker = request.node.get_closest_marker("deadline")
    seconds = marker.args[0] if marker else DEFAULT_DEADLINE
    faulthandler.dump_traceback_later(seconds, exit=True, file=_REAL_STDERR)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(autouse=True)
def _device_world(request):
    """Host tests see a machine without a CUDA device: on the emulated build the
    device count is set to 0 for them. Tests marked `device` see two devices
    (emulated) or the real ones, and are skipped where there is none; tests
    marked `no_device` are skipped where a real device exists.

    On the emulated build a device test ends by running all queued work; a
    device fault it leaves behind fails it, unless it is marked
    `device_fault` (it provokes one on purpose and has checked it)."""
    wants_device = request.node.get_closest_marker("device") is not None
    if EMULATED:
        STANDIN.cuda_standin_clear_faults()
        STANDIN.cuda_standin_set_device_count(2 if wants_device else 0)
        deferred = wants_device and request.config.getoption("--streams") == "deferred"
        STANDIN.cuda_standin_set_deferred_streams(1 if deferred else 0)
        device = STANDIN.cuda_standin_current_device()
        yield
        errors = device_errors() if wants_device else {}
        release_in_flight()
        for faulted in errors:
            STANDIN.cuda_standin_reset_device(faulted)
        STANDIN.cuda_standin_set_deferred_streams(0)
        STANDIN.cuda_standin_clear_faults()
        STANDIN.cuda_standin_set_device_count(2)
        STANDIN.cuda_standin_select_device(device)
        if errors and request.node.get_closest_marker("device_fault") is None:
            pytest.fail(f"the test left device faults (device: CUDA error code): {errors}", pytrace=False)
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
