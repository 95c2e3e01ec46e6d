"""PSD cone on CUDA arrays: conversions, the order-2 projection, violation and
membership, and the NT scaling operator by its device methods, against the
host results."""

import numpy as np
import pytest

import _cpp_cuda as m
from device_arrays import PhantomCudaArray, cuda, synchronize, to_device, to_host
from helpers import R2, random_definite, random_symmetric_svec, raises, svec

pytestmark = pytest.mark.device


def device_call(call, *arrays, out_size, extra=()):
    out = to_device(np.full(out_size, np.pi))
    call(*[to_device(a) for a in arrays], out, *extra)
    synchronize()
    return to_host(out)


@pytest.mark.parametrize("n", [1, 2, 3, 7])
def test_conversions_match_the_host(n, rng, fiber_order):
    x = rng.standard_normal((n, n))
    v = m.psd_svec(x.ravel(), n)
    np.testing.assert_array_equal(device_call(m.psd_svec_into, x.ravel(), out_size=v.size, extra=(n,)), v)
    np.testing.assert_array_equal(device_call(m.psd_smat_into, v, out_size=n * n, extra=(n,)),
                                  m.psd_smat(v, n).ravel())


@pytest.mark.parametrize(
    "x, projected, violation",
    [
        ([1.0, 2.0 * R2, 1.0], [1.5, 1.5 * R2, 1.5], 1.0),  # eigenvalues 3 and -1
        ([1.0, 0.0, 2.0], [1.0, 0.0, 2.0], 0.0),  # already in the cone: copied
        ([-1.0, 0.0, -2.0], [0.0, 0.0, 0.0], np.sqrt(5.0)),
        ([2.0, 0.0, -1.0], [2.0, 0.0, 0.0], 1.0),  # diagonal: the degenerate branch, (y0, y1) = (1, 0)
        ([-1.0, 0.0, 2.0], [0.0, 0.0, 2.0], 1.0),
    ],
)
def test_order_two_cases(x, projected, violation):
    x = np.array(x)
    cone = m.PsdConeCpp(2)
    np.testing.assert_allclose(device_call(cone.project_into, x, out_size=3), projected, rtol=1e-15, atol=1e-15)
    assert cone.violation(to_device(x)) == pytest.approx(violation, rel=1e-15)
    assert cone.contains(to_device(x), violation) is True


def test_order_two_matches_the_host(rng):
    cone = m.PsdConeCpp(2)
    for _ in range(50):
        x = random_symmetric_svec(rng, 2)
        host = np.empty(3)
        cone.project_into(x, host)
        np.testing.assert_allclose(device_call(cone.project_into, x, out_size=3), host, rtol=1e-12, atol=1e-14)
        assert cone.violation(to_device(x)) == pytest.approx(cone.violation(x), rel=1e-12, abs=1e-14)


METHODS = ["nt_scaling_matrix_batch_into", "nt_scaling_matrix_batch_custom_into"]


def definite_batch(cone, rng, batch):
    """`batch` random definite pairs (s, z) and their operators from the host."""
    n = cone.dim
    s = np.concatenate([svec(random_definite(rng, n)) for _ in range(batch)])
    z = np.concatenate([svec(random_definite(rng, n)) for _ in range(batch)])
    host = np.empty(cone.rows**2 * batch)
    cone.nt_scaling_matrix_batch_into(s, z, host, batch)
    return s, z, host


@pytest.mark.parametrize("n, batch", [(1, 5), (2, 7), (3, 4), (5, 3), (8, 2)])
@pytest.mark.parametrize("method", METHODS)
def test_scaling_operator_matches_the_host(n, batch, method, rng, fiber_order):
    cone = m.PsdConeCpp(n)
    s, z, host = definite_batch(cone, rng, batch)
    r = cone.rows
    got = device_call(getattr(cone, method), s, z, out_size=host.size, extra=(batch,))
    np.testing.assert_allclose(got, host, rtol=0, atol=1e-12 * np.abs(host).max())
    for t in range(batch):
        h = got[t * r * r:(t + 1) * r * r].reshape(r, r)
        np.testing.assert_allclose(h @ s[t * r:(t + 1) * r], z[t * r:(t + 1) * r], rtol=1e-11, atol=1e-11)


def test_order_one_with_zero_s_gives_infinity_without_error():
    got = device_call(m.PsdConeCpp(1).nt_scaling_matrix_batch_into, np.array([0.0]), np.array([2.0]), out_size=1,
                      extra=(1,))
    assert got[0] == np.inf


@pytest.mark.parametrize(
    "n, method, message",
    [
        (129, "nt_scaling_matrix_batch_into", "CUDA PSD NT scaling currently supports dim <= 128"),
        (129, "nt_scaling_matrix_batch_cublas_into", "CUDA PSD NT scaling currently supports dim <= 128"),
        (33, "nt_scaling_matrix_batch_custom_into", "CUDA PSD custom NT scaling currently supports dim <= 32"),
    ],
)
def test_order_limits(n, method, message):
    rows = n * (n + 1) // 2
    raises(message, getattr(m.PsdConeCpp(n), method), PhantomCudaArray(rows), PhantomCudaArray(rows),
           PhantomCudaArray(rows * rows), 1)


def test_batch_zero_returns_before_the_order_checks(standin):
    empty = cuda(np.zeros(0))
    for n in [1, 3, 200]:
        m.PsdConeCpp(n).nt_scaling_matrix_batch_into(empty, empty, empty, 0)
        m.PsdConeCpp(n).nt_scaling_matrix_batch_cublas_into(empty, empty, empty, 0)
    assert standin.cuda_standin_kernel_launches() == 0


@pytest.mark.parametrize("n, batch", [(3, 16), (8, 3), (33, 1), (40, 2)])
def test_cublas_method_matches_the_host(n, batch, rng):
    # orders up to 32 take the per-thread matrix functions, above them the solver
    cone = m.PsdConeCpp(n)
    s, z, host = definite_batch(cone, rng, batch)
    for method in ["nt_scaling_matrix_batch_cublas_into", "nt_scaling_matrix_batch_into"]:
        got = device_call(getattr(cone, method), s, z, out_size=host.size, extra=(batch,))
        np.testing.assert_allclose(got, host, rtol=0, atol=1e-11 * np.abs(host).max())


def test_solver_branch_synchronises_once_per_matrix_power(standin):
    n = 40
    identity = svec(np.eye(n))
    r = n * (n + 1) // 2
    got = device_call(m.PsdConeCpp(n).nt_scaling_matrix_batch_cublas_into, identity, identity, out_size=r * r,
                      extra=(1,))
    np.testing.assert_allclose(got.reshape(r, r), np.eye(r), atol=1e-13)
    assert standin.cuda_standin_stream_synchronizations() == 3


@pytest.mark.parametrize(
    "call, n, message",
    [
        ("cusolverDnDsyevd", 40, "cusolverDnDsyevd failed"),
        ("cusolverDnSetStream", 40, "cusolverDnSetStream failed"),
        ("cublasDgemmStridedBatched", 5, "cublasDgemmStridedBatched failed"),
        ("cublasSetStream", 5, "cublasSetStream failed"),
    ],
)
def test_library_failures_raise_and_release_the_scratch(call, n, message, standin):
    identity = svec(np.eye(n))
    r = n * (n + 1) // 2
    live = standin.cuda_standin_live_allocations()
    standin.cuda_standin_fail_library_call(call.encode(), 7)
    raises(message, m.PsdConeCpp(n).nt_scaling_matrix_batch_cublas_into, cuda(identity), cuda(identity),
           cuda(np.zeros(r * r)), 1)
    synchronize()  # stream-ordered scratch is released when its release runs
    assert standin.cuda_standin_live_allocations() == live


@pytest.mark.parametrize("failing_call", [1, 2, 3])
def test_nonzero_solver_status_raises_after_the_whole_batch(failing_call, standin):
    # the first matrix power decomposes the batch's three matrices; any one status
    # is enough, and it is read only once the stream has run them all
    n, batch = 33, 3
    identity = np.tile(svec(np.eye(n)), batch)
    r = n * (n + 1) // 2
    live = standin.cuda_standin_live_allocations()
    standin.cuda_standin_fail_solver_info(failing_call, 5)
    raises("cusolverDnDsyevd reported nonzero devInfo", m.PsdConeCpp(n).nt_scaling_matrix_batch_cublas_into,
           cuda(identity), cuda(identity), cuda(np.zeros(r * r * batch)), batch)
    assert standin.cuda_standin_stream_synchronizations() == 1
    synchronize()
    assert standin.cuda_standin_live_allocations() == live
