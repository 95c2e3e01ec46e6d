"""How device calls order their work against the caller's streams (the README's
"Device arrays, streams and several GPUs"), on the emulated build with work
queued per stream: which calls return with their work queued, which wait, and
what the legacy default stream does and does not wait for."""

import numpy as np
import pytest

import _cpp_cuda as m
from device_arrays import cuda, synchronize, to_device, to_host
from helpers import interior_soc, svec

pytestmark = pytest.mark.device


@pytest.fixture
def deferred(standin):
    standin.cuda_standin_set_deferred_streams(1)
    return standin


def identity_pairs(n, batch):
    x = np.tile(svec(np.eye(n)), batch)
    return x, x


# (name, call(stream), work left queued when the call returns)
CALLS = [
    ("nonnegative project_into",
     lambda st: m.NonnegativeConeCpp(3).project_into(to_device(np.ones(3)), to_device(np.zeros(3)), st), True),
    ("second-order project_into (waits for its tail norm, queues the rest)",
     lambda st: m.SecondOrderConeCpp(3).project_into(to_device(np.array([0.5, 1.0, 0.0])), to_device(np.zeros(3)),
                                                     st), True),
    ("violation", lambda st: m.NonnegativeConeCpp(3).violation(to_device(-np.ones(3))), False),
    ("contains", lambda st: m.ZeroConeCpp(3).contains(to_device(np.ones(3))), False),
    ("nonnegative scaling", lambda st: m.NonnegativeConeCpp(3).nt_scaling_matrix_into(
        to_device(np.ones(3)), to_device(np.ones(3)), to_device(np.zeros(9)), st), True),
    ("second-order cuBLAS method (its buffers are released with cudaFree)",
     lambda st: m.SecondOrderConeCpp(2).nt_scaling_matrix_batch_cublas_into(
         to_device(np.tile([2.0, 1.0], 16)), to_device(np.tile([2.0, 1.0], 16)), to_device(np.zeros(64)), 16, st),
     False),
    ("PSD cuBLAS method above order 32 (waits for its solver statuses, queues the rest)",
     lambda st: m.PsdConeCpp(33).nt_scaling_matrix_batch_cublas_into(
         *map(to_device, identity_pairs(33, 1)), to_device(np.zeros(561 * 561)), 1, st), True),
    ("sparse fill", lambda st: m.NonnegativeConeCpp(2).hmatrix_coo_values_into(
        to_device(np.ones(2)), to_device(np.ones(2)), to_device(np.array([0, 1])), to_device(np.array([0, 1])),
        to_device(np.zeros(2)), 0, st), True),
    ("psd_smat_into", lambda st: m.psd_smat_into(to_device(svec(np.eye(3))), to_device(np.zeros(9)), 3, st), True),
]


@pytest.mark.parametrize("name, call, queued", CALLS, ids=[c[0] for c in CALLS])
def test_which_calls_return_with_their_work_queued(name, call, queued, deferred):
    stream = deferred.cuda_standin_create_stream(0)
    call(stream)
    assert (deferred.cuda_standin_pending_operations() > 0) == queued
    synchronize()
    deferred.cuda_standin_destroy_stream(stream)


@pytest.mark.parametrize("non_blocking", [False, True], ids=["blocking stream", "non-blocking stream"])
def test_legacy_stream_waits_for_blocking_streams_only(non_blocking, deferred):
    # A projection queued on the caller's stream, then a violation, which runs on
    # the legacy default stream: it sees the projection only when the caller's
    # stream is a blocking one.
    stream = deferred.cuda_standin_create_stream(int(non_blocking))
    x = to_device(np.array([-3.0, 4.0]))
    out = cuda(np.full(2, -1.0))
    cone = m.NonnegativeConeCpp(2)
    cone.project_into(x, out, stream)
    seen = cone.violation(out)
    assert seen == (np.sqrt(2.0) if non_blocking else 0.0)  # the old (−1, −1), or the projection (0, 4)
    assert deferred.cuda_standin_synchronize_stream(stream) == 0
    assert cone.violation(out) == 0.0  # once the caller has synchronised its stream
    np.testing.assert_array_equal(to_host(out), [0.0, 4.0])
    deferred.cuda_standin_destroy_stream(stream)


def test_the_device_stays_selected_after_a_call(standin):
    m.NonnegativeConeCpp(2).violation(to_device(np.ones(2), 1))
    assert standin.cuda_standin_current_device() == 1
    m.NonnegativeConeCpp(2).violation(to_device(np.ones(2), 0))
    assert standin.cuda_standin_current_device() == 0


def test_second_order_interior_point_on_a_stream(deferred):
    # The scaling of one interior pair on the caller's stream is complete once
    # that stream is synchronised.
    rng = np.random.default_rng(3)
    s, z = interior_soc(rng, 4), interior_soc(rng, 4)
    stream = deferred.cuda_standin_create_stream(1)
    out = to_device(np.zeros(16))
    m.SecondOrderConeCpp(4).nt_scaling_matrix_into(to_device(s), to_device(z), out, stream)
    assert deferred.cuda_standin_synchronize_stream(stream) == 0
    np.testing.assert_allclose(to_host(out).reshape(4, 4) @ s, z, rtol=1e-12)
    deferred.cuda_standin_destroy_stream(stream)
