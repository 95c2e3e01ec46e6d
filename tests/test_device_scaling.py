"""Scaling matrices on CUDA arrays: the exponential kernel and both
second-order methods (the column kernel and the cuBLAS products), against the
host results and the defining property H·s = z."""

import ctypes

import numpy as np
import pytest

import _cpp_cuda as m
from conftest import EMULATED, STANDIN
from device_arrays import PhantomCudaArray, cuda, synchronize, to_device, to_host
from helpers import interior_exp, interior_soc, raises

pytestmark = pytest.mark.device


def device_batch(method, s, z, size, batch):
    out = to_device(np.full(size, np.pi))
    method(to_device(s), to_device(z), out, batch)
    synchronize()
    return to_host(out)


def last_launch():
    geometry = (ctypes.c_uint64 * 7)()
    STANDIN.cuda_standin_last_launch(geometry)
    return tuple(geometry)


@pytest.mark.parametrize("blocks, batch", [(1, 1), (2, 3), (5, 40)])
def test_exponential_scaling_matches_the_host(blocks, batch, rng, fiber_order):
    cone = m.ExponentialConeCpp(blocks)
    s, z = interior_exp(rng, blocks * batch), interior_exp(rng, blocks * batch)
    r = 3 * blocks
    host = np.empty(r * r * batch)
    cone.nt_scaling_matrix_batch_into(s, z, host, batch)
    got = device_batch(cone.nt_scaling_matrix_batch_into, s, z, host.size, batch)
    np.testing.assert_allclose(got, host, rtol=1e-14, atol=1e-15)
    np.testing.assert_array_equal(got[host == 0.0], 0.0)  # zeros outside the 3 × 3 blocks
    same = device_batch(cone.nt_scaling_matrix_batch_into, s, s, host.size, batch).reshape(batch, r, r)
    np.testing.assert_array_equal(same, np.broadcast_to(np.eye(r), (batch, r, r)))


SOC_METHODS = ["nt_scaling_matrix_batch_into", "nt_scaling_matrix_batch_custom_into",
               "nt_scaling_matrix_batch_cublas_into"]


@pytest.mark.parametrize("dim, batch", [(1, 1), (2, 16), (5, 3), (32, 16), (33, 2), (300, 1)])
@pytest.mark.parametrize("method", SOC_METHODS)
def test_second_order_methods_match_the_host(dim, batch, method, rng, fiber_order):
    cone = m.SecondOrderConeCpp(dim)
    s = np.concatenate([interior_soc(rng, dim) for _ in range(batch)])
    z = np.concatenate([interior_soc(rng, dim) for _ in range(batch)])
    host = np.empty(dim * dim * batch)
    cone.nt_scaling_matrix_batch_into(s, z, host, batch)
    got = device_batch(getattr(cone, method), s, z, host.size, batch)
    np.testing.assert_allclose(got, host, rtol=0, atol=1e-12 * np.abs(host).max())
    for b in range(batch):
        w = got[b * dim * dim:(b + 1) * dim * dim].reshape(dim, dim)
        np.testing.assert_allclose(w @ s[b * dim:(b + 1) * dim], z[b * dim:(b + 1) * dim], rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("method", SOC_METHODS)
def test_second_order_equal_pair_gives_the_identity(method, rng):
    dim, batch = 4, 16
    s = np.concatenate([interior_soc(rng, dim) for _ in range(batch)])
    got = device_batch(getattr(m.SecondOrderConeCpp(dim), method), s, s, dim * dim * batch, batch)
    np.testing.assert_allclose(got.reshape(batch, dim, dim), np.broadcast_to(np.eye(dim), (batch, dim, dim)),
                               atol=1e-14)


@pytest.mark.skipif(not EMULATED, reason="reads the launch geometry of the stand-in")
@pytest.mark.parametrize(
    "dim, batch, cublas",
    [(32, 16, True), (2, 15, False), (33, 1000, False), (3, 16, True)],
)
def test_default_method_rule_on_the_device(dim, batch, cublas, rng):
    cone = m.SecondOrderConeCpp(dim)
    assert cone.nt_scaling_matrix_default_method(batch) == ("cublas" if cublas else "custom")
    s = np.concatenate([interior_soc(rng, dim) for _ in range(batch)])
    device_batch(cone.nt_scaling_matrix_batch_into, s, s, dim * dim * batch, batch)
    grid_x, grid_y, _, threads, _, _, shared = last_launch()
    # the column kernel runs a (batch, dim) grid, the factor kernel a (batch, 1) grid
    assert (grid_x, grid_y, threads, shared) == (batch, 1 if cublas else dim, 256, 2048)


def test_into_always_takes_the_column_kernel(standin, rng):
    s, z = interior_soc(rng, 4), interior_soc(rng, 4)
    out = cuda(np.zeros(16))
    m.SecondOrderConeCpp(4).nt_scaling_matrix_into(cuda(s), cuda(z), out)
    assert last_launch()[:2] == (1, 4)


def test_cublas_failure_raises_with_its_status_and_releases_the_buffers(standin, rng):
    dim, batch = 3, 16
    s = np.concatenate([interior_soc(rng, dim) for _ in range(batch)])
    live = standin.cuda_standin_live_allocations()
    standin.cuda_standin_fail_library_call(b"cublasDgemmStridedBatched", 13)
    raises("cublasDgemmStridedBatched failed with cuBLAS status 13",
           m.SecondOrderConeCpp(dim).nt_scaling_matrix_batch_cublas_into, cuda(s), cuda(s), cuda(np.zeros(144)),
           batch)
    assert standin.cuda_standin_live_allocations() == live
    standin.cuda_standin_clear_faults()
    standin.cuda_standin_fail_allocation(3)
    raises("cudaMalloc failed: out of memory", m.SecondOrderConeCpp(dim).nt_scaling_matrix_batch_cublas_into,
           cuda(s), cuda(s), cuda(np.zeros(144)), batch)
    assert standin.cuda_standin_live_allocations() == live


def test_column_kernel_refuses_a_second_grid_dimension_above_the_limit(standin):
    dim = 65536
    s = np.zeros(dim)
    s[0] = 1.0
    raises("soc_nt_scaling_columns_kernel failed: invalid configuration argument",
           m.SecondOrderConeCpp(dim).nt_scaling_matrix_into, cuda(s), cuda(s), PhantomCudaArray(dim * dim))


def test_grid_above_the_x_limit_is_refused(standin):
    # 2**39 entries take 2**31 blocks of 256: one more than a grid's x dimension holds
    dim = 2**19
    raises("zero_nt_scaling_kernel failed: invalid configuration argument",
           m.ZeroConeCpp(dim).nt_scaling_matrix_batch_into, PhantomCudaArray(2 * dim), PhantomCudaArray(2 * dim),
           PhantomCudaArray(2**39), 2)
    assert standin.cuda_standin_kernel_launches() == 0


def test_device_paths_make_no_input_test():
    # a boundary s gives non-finite entries instead of an error
    s = np.array([1.0, 1.0, 0.0])
    got = device_batch(m.SecondOrderConeCpp(3).nt_scaling_matrix_batch_into, s, s, 9, 1)
    assert not np.isfinite(got).all()


def test_empty_batches_launch_nothing(standin):
    empty = cuda(np.zeros(0))
    for cone in [m.SecondOrderConeCpp(3), m.ExponentialConeCpp(2)]:
        cone.nt_scaling_matrix_batch_into(empty, empty, empty, 0)
    m.SecondOrderConeCpp(3).nt_scaling_matrix_batch_cublas_into(empty, empty, empty, 0)
    assert standin.cuda_standin_kernel_launches() == 0


@pytest.mark.parametrize("method", SOC_METHODS)
def test_second_order_edge_cases_on_the_device(method, rng):
    # dim 1: the tail is empty and H is z0/s0
    got = device_batch(getattr(m.SecondOrderConeCpp(1), method), np.array([2.0]), np.array([3.0]), 1, 1)
    assert got[0] == pytest.approx(1.5, rel=1e-15)
    # s = e: a = c = s, so H = P(z^½)
    dim = 4
    e = np.zeros(dim)
    e[0] = 1.0
    z = interior_soc(rng, dim)
    host = m.SecondOrderConeCpp(dim).nt_scaling_matrix_array(e, z)
    got = device_batch(getattr(m.SecondOrderConeCpp(dim), method), e, z, dim * dim, 1).reshape(dim, dim)
    np.testing.assert_allclose(got, host, rtol=1e-13, atol=1e-14)
    np.testing.assert_allclose(got, got.T, rtol=1e-13, atol=1e-14)
