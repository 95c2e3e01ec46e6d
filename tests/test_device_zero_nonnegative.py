"""Zero and nonnegative cones on CUDA arrays, end to end through the device
paths, against NumPy references and the host results."""

import ctypes

import numpy as np
import pytest

import _cpp_cuda as m
from conftest import EMULATED, STANDIN
from device_arrays import aligned, cuda, synchronize, to_device, to_host
from helpers import raises

pytestmark = pytest.mark.device


def last_grid():
    geometry = (ctypes.c_uint64 * 7)()
    STANDIN.cuda_standin_last_launch(geometry)
    return geometry[0]


def device_project(cone, x, out=None):
    d_out = to_device(np.full(x.size, np.pi) if out is None else out)
    cone.project_into(to_device(x), d_out)
    synchronize()
    return to_host(d_out)


def test_has_cuda_on_a_device_machine():
    assert m.has_cuda() is True


@pytest.mark.parametrize("n", [0, 1, 7, 256, 257, 70000])
def test_projection_violation_membership_match_the_host(n, rng, fiber_order):
    x = rng.standard_normal(n)
    if n:
        x[::5] = np.nan if n > 3 else x[::5]
    for cone in [m.ZeroConeCpp(n), m.NonnegativeConeCpp(n)]:
        host = np.empty(n)
        cone.project_into(x, host)
        np.testing.assert_array_equal(device_project(cone, x), host)
        finite = np.nan_to_num(x, nan=0.0)
        assert cone.violation(to_device(finite)) == pytest.approx(cone.violation(finite), rel=1e-13, abs=0.0)
        for atol in [1e-8, 0.5, 10.0]:
            assert cone.contains(to_device(finite), atol) == cone.contains(finite, atol)


def test_membership_with_nan_is_false_on_the_device():
    # the reductions carry NaN into the maximum, and atol >= NaN is false
    x = np.array([np.nan, 0.0, 0.0])
    assert m.ZeroConeCpp(3).contains(to_device(x)) is False
    assert m.ZeroConeCpp(0).contains(to_device(np.zeros(0))) is True
    assert m.NonnegativeConeCpp(0).violation(to_device(np.zeros(0))) == 0.0


@pytest.mark.skipif(not EMULATED, reason="reads the launch geometry of the stand-in")
@pytest.mark.parametrize(
    "n, alignment, offset, per_thread",
    [
        (4096, 32, 0, 4),  # n % 4 = 0 and both arrays 32-byte aligned: four per thread
        (4096, 32, 16, 2),  # 16-byte aligned only: pairs
        (4098, 32, 0, 2),  # even but not a multiple of 4
        (4097, 32, 0, 1),  # odd: one per thread
        (4096, 32, 8, 1),  # 8-byte aligned only
    ],
)
def test_nonnegative_projection_picks_its_kernel(n, alignment, offset, per_thread, rng, fiber_order):
    x = aligned(rng.standard_normal(n), alignment, offset)
    x[3] = np.nan
    out = aligned(np.full(n, np.pi), alignment, offset)
    m.NonnegativeConeCpp(n).project_into(cuda(x), cuda(out))
    synchronize()
    assert last_grid() == -(-(n // per_thread) // 256)
    np.testing.assert_array_equal(out, np.where(x > 0, x, 0.0))  # NaN written as 0.0


@pytest.mark.parametrize("dim, batch", [(1, 1), (2, 3), (5, 100), (3, 3000)])
def test_scaling_matrices_match_the_host(dim, batch, rng, fiber_order):
    s = rng.uniform(0.5, 2.0, dim * batch)
    z = rng.uniform(0.5, 2.0, dim * batch)
    for cone, ss, zz in [(m.NonnegativeConeCpp(dim), s, z), (m.ZeroConeCpp(dim), 0 * s, 0 * z)]:
        host = np.empty(dim * dim * batch)
        cone.nt_scaling_matrix_batch_into(ss, zz, host, batch)
        d_out = to_device(np.full(host.size, np.pi))
        cone.nt_scaling_matrix_batch_into(to_device(ss), to_device(zz), d_out, batch)
        synchronize()
        np.testing.assert_array_equal(to_host(d_out), host)
        if batch == 1:
            d_one = to_device(np.full(dim * dim, np.pi))
            cone.nt_scaling_matrix_into(to_device(ss), to_device(zz), d_one)
            synchronize()
            np.testing.assert_array_equal(to_host(d_one), host)


def test_device_paths_do_not_test_their_inputs():
    # the zero cone's identity whatever s and z hold; diag(z/s) with s ≤ 0
    out = to_device(np.zeros(8))
    m.ZeroConeCpp(2).nt_scaling_matrix_batch_into(to_device(np.ones(4)), to_device(np.ones(4)), out, 2)
    synchronize()
    np.testing.assert_array_equal(to_host(out), [1, 0, 0, 1, 1, 0, 0, 1])
    out = to_device(np.zeros(4))
    m.NonnegativeConeCpp(2).nt_scaling_matrix_into(to_device(np.array([0.0, -2.0])), to_device(np.array([1.0, 4.0])),
                                                   out)
    synchronize()
    np.testing.assert_array_equal(to_host(out), [np.inf, 0.0, 0.0, -2.0])


@pytest.mark.parametrize("cls", [m.ZeroConeCpp, m.NonnegativeConeCpp])
def test_empty_cones_and_batches_launch_nothing(cls):
    if EMULATED:
        STANDIN.cuda_standin_reset_counters()
    empty = to_device(np.zeros(0))
    cone = cls(0)
    cone.project_into(empty, to_device(np.zeros(0)))
    assert cone.violation(empty) == 0.0
    assert cone.contains(empty)
    cls(3).nt_scaling_matrix_batch_into(empty, to_device(np.zeros(0)), to_device(np.zeros(0)), 0)
    if EMULATED:
        assert STANDIN.cuda_standin_kernel_launches() == 0


@pytest.mark.skipif(not EMULATED, reason="needs a second (emulated) device")
def test_arrays_on_the_second_device_and_an_unknown_one():
    x = np.array([-1.0, 2.0])
    out = np.zeros(2)
    m.NonnegativeConeCpp(2).project_into(cuda(x, 1), cuda(out, 1))
    synchronize()
    np.testing.assert_array_equal(out, [0.0, 2.0])
    raises("cudaSetDevice failed: invalid device ordinal", m.NonnegativeConeCpp(2).violation, cuda(x, 5))


def test_no_device_refuses_cuda_arrays(standin):
    standin.cuda_standin_set_device_count(0)
    assert m.has_cuda() is False
    assert m.has_cublas() is True
    raises("CUDA runtime is required for CUDA cone arrays", m.ZeroConeCpp(2).violation, cuda(np.zeros(2)))


def test_selection_is_made_once_per_device_change(standin):
    x = cuda(np.ones(4), 1)
    cone = m.ZeroConeCpp(4)
    cone.violation(x)  # device 1 becomes current on this thread
    standin.cuda_standin_reset_counters()
    cone.violation(x)
    cone.contains(x)
    assert standin.cuda_standin_set_device_calls() == 0
    cone.violation(cuda(np.ones(4), 0))
    cone.violation(x)
    assert standin.cuda_standin_set_device_calls() == 2


def test_failed_allocation_raises_and_releases_everything(standin):
    x = cuda(np.ones(70000))
    live = standin.cuda_standin_live_allocations()
    standin.cuda_standin_fail_allocation(2)
    raises("cudaMalloc failed: out of memory", m.ZeroConeCpp(70000).violation, x)
    assert standin.cuda_standin_live_allocations() == live
    assert m.ZeroConeCpp(70000).violation(x) == pytest.approx(np.sqrt(70000.0))


def test_failed_selection_raises_and_is_tried_again(standin):
    x = cuda(np.ones(2), 1)
    m.ZeroConeCpp(2).violation(cuda(np.ones(2), 0))
    standin.cuda_standin_fail_set_device(101)
    raises("cudaSetDevice failed: invalid device ordinal", m.ZeroConeCpp(2).violation, x)
    standin.cuda_standin_fail_set_device(0)
    standin.cuda_standin_reset_counters()
    assert m.ZeroConeCpp(2).violation(x) == pytest.approx(np.sqrt(2.0))
    assert standin.cuda_standin_set_device_calls() == 1


@pytest.mark.parametrize(
    "call, args, message",
    [
        (m.PsdConeCpp(3).project_into, (np.zeros(6), np.zeros(6)), "CUDA PSD projection currently supports dim=2"),
        (m.PsdConeCpp(3).violation, (np.zeros(6),), "CUDA PSD violation currently supports dim=2"),
        (m.PsdConeCpp(1).contains, (np.zeros(1),), "CUDA PSD membership currently supports dim=2"),
        (m.PsdConeCpp(33).nt_scaling_matrix_batch_custom_into, (np.zeros(561), np.zeros(561), np.zeros(561**2), 1),
         "CUDA PSD custom NT scaling currently supports dim <= 32"),
    ],
)
def test_psd_device_order_limits_come_after_the_runtime_check(call, args, message, standin):
    raises(message, call, *[to_device(a) if isinstance(a, np.ndarray) else a for a in args])
    assert standin.cuda_standin_kernel_launches() == 0  # refused without touching the device


def test_csr_indptr_length_is_checked_on_the_host_for_device_arrays(standin):
    raises("CSR indptr is too short for the requested cone row range", m.ZeroConeCpp(2).hmatrix_csr_values_into,
           cuda(np.zeros(2)), cuda(np.zeros(2)), cuda(np.zeros(2, dtype=np.int64)), cuda(np.zeros(2, dtype=np.int64)),
           cuda(np.zeros(2)), 5)
    assert standin.cuda_standin_kernel_launches() == 0
