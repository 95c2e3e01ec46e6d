"""Projections for first-order solvers: batches of every class (each cone
exactly as project_into on the host, the host's result to rounding on the
device, every PSD order's device path), the dual-cone projections, Moreau's
decomposition x = Π_K(x) − Π_K*(−x), cones with non-finite entries anywhere
in a batch, and the array rules."""

import numpy as np
import pytest

import _cpp_cuda as m
from device_arrays import cuda, synchronize, to_device, to_host
from helpers import raises

# (class, constructor argument): every device path of every class.
CASES = [
    (m.ZeroConeCpp, 3), (m.NonnegativeConeCpp, 4), (m.SecondOrderConeCpp, 1), (m.SecondOrderConeCpp, 10),
    (m.SecondOrderConeCpp, 64), (m.SecondOrderConeCpp, 65), (m.SecondOrderConeCpp, 300), (m.PsdConeCpp, 1),
    (m.PsdConeCpp, 2), (m.PsdConeCpp, 3), (m.PsdConeCpp, 31), (m.PsdConeCpp, 32), (m.PsdConeCpp, 33),
    (m.PsdConeCpp, 64), (m.ExponentialConeCpp, 2),
]
IDS = [f"{cls.__name__[:-7]}{dim}" for cls, dim in CASES]


def points(rng, rows, batch):
    """Entries of mixed scales, so that every projection case occurs."""
    return rng.standard_normal(rows * batch) * 10.0 ** rng.uniform(-3, 3, rows * batch)


def one_by_one(cone, x, batch):
    out = np.empty(x.size)
    for k, part in enumerate(np.split(x, batch)):
        cone.project_into(part, out[k * cone.rows:(k + 1) * cone.rows])
    return out


@pytest.mark.parametrize("cls, dim", CASES, ids=IDS)
def test_host_batch_is_each_cone_projected_bitwise(cls, dim, rng):
    cone = cls(dim)
    batch = 5 if cone.rows > 100 else 3000  # thousands of small cones take the parallel path
    x = points(rng, cone.rows, batch)
    out = np.full(x.size, np.pi)
    cone.project_batch_into(x, out, batch)
    expected = one_by_one(cone, x, batch)
    np.testing.assert_array_equal(out.view(np.int64), expected.view(np.int64))
    cone.project_batch_into(x, x, batch)  # in place
    np.testing.assert_array_equal(x.view(np.int64), expected.view(np.int64))


@pytest.mark.parametrize("cls, dim", CASES, ids=IDS)
def test_moreau_decomposition(cls, dim, rng):
    # x = Π_K(x) − Π_K*(−x), with the two parts orthogonal, cone by cone.
    cone = cls(dim)
    batch = 4
    x = points(rng, cone.rows, batch)
    primal, dual = np.empty(x.size), np.empty(x.size)
    if cls is m.ExponentialConeCpp:  # the defined project_into is a repair, not Π_K
        m.ExponentialConeCpp(dim * batch).project_exact_into(x, primal)
    else:
        cone.project_batch_into(x, primal, batch)
    cone.project_dual_into(-x, dual, batch)
    scale = np.abs(x).max()
    np.testing.assert_allclose(primal - dual, x, rtol=0, atol=1e-12 * scale)
    for p, d in zip(np.split(primal, batch), np.split(dual, batch)):
        assert abs(p @ d) <= 1e-11 * scale ** 2


def test_dual_projections_of_the_self_dual_cones_and_the_zero_cone(rng):
    x = points(rng, 6, 5)
    out = np.empty(x.size)
    m.ZeroConeCpp(6).project_dual_into(x, out, 5)
    np.testing.assert_array_equal(out, x)  # the dual of {0} is the whole space
    for cone in (m.NonnegativeConeCpp(6), m.SecondOrderConeCpp(6), m.PsdConeCpp(3)):
        primal = np.empty(x.size)
        cone.project_batch_into(x, primal, 5)
        cone.project_dual_into(x, out, 5)
        np.testing.assert_array_equal(out.view(np.int64), primal.view(np.int64))


@pytest.mark.parametrize("cls, dim", CASES, ids=IDS)
@pytest.mark.parametrize("position", [0, 2, 4])
def test_a_non_finite_cone_anywhere_in_a_batch(cls, dim, position, rng):
    # Projections define no failure: on the host each cone gets exactly what project_into writes for it,
    # its neighbours are untouched by it.
    cone = cls(dim)
    batch = 5
    x = points(rng, cone.rows, batch)
    x[position * cone.rows + cone.rows // 2] = np.nan
    x[position * cone.rows] = np.inf if cone.rows > 1 else np.nan
    out = np.empty(x.size)
    cone.project_batch_into(x, out, batch)
    np.testing.assert_array_equal(out, one_by_one(cone, x, batch))


@pytest.mark.parametrize("method", ["project_batch_into", "project_dual_into"])
def test_array_rules(method):
    cone = m.SecondOrderConeCpp(3)
    call = getattr(cone, method)
    raises("input expected 6 entries, got 5", call, np.zeros(5), np.zeros(6), 2)
    raises("output expected 6 entries, got 7", call, np.zeros(6), np.zeros(7), 2)
    call(np.zeros(0), np.zeros(0), 0)  # an empty batch writes nothing
    with pytest.raises(TypeError):
        call([0.0, 0.0, 0.0], np.zeros(3), 1)


# --- on the device --------------------------------------------------------------------------------------


@pytest.mark.device
@pytest.mark.parametrize("cls, dim", CASES, ids=IDS)
@pytest.mark.parametrize("method", ["project_batch_into", "project_dual_into"])
def test_device_batch_matches_the_host(cls, dim, method, rng, fiber_order):
    cone = cls(dim)
    batch = 3 if cone.rows > 100 else 40
    x = points(rng, cone.rows, batch)
    host = np.empty(x.size)
    getattr(cone, method)(x, host, batch)
    out = to_device(np.full(x.size, np.pi))
    getattr(cone, method)(to_device(x), out, batch)
    got = to_host(out)
    # Orders 1, 2 and above 32 take other formulas than the host's (closed forms, the solver).
    tolerance = 1e-12 if cls is m.PsdConeCpp and dim > 32 else 1e-13
    np.testing.assert_allclose(got, host, rtol=0, atol=tolerance * max(1.0, np.abs(host).max()))


@pytest.mark.device
@pytest.mark.parametrize("cls, dim", [(m.SecondOrderConeCpp, 10), (m.SecondOrderConeCpp, 300), (m.PsdConeCpp, 2),
                                      (m.PsdConeCpp, 5), (m.PsdConeCpp, 33)], ids=["soc10", "soc300", "psd2", "psd5",
                                                                                   "psd33"])
def test_device_batch_in_place_and_with_non_finite_cones(cls, dim, rng):
    cone = cls(dim)
    batch = 4
    x = points(rng, cone.rows, batch)
    host = np.empty(x.size)
    cone.project_batch_into(x, host, batch)
    buffer = cuda(x.copy())
    cone.project_batch_into(buffer, buffer, batch)  # in place
    synchronize()
    np.testing.assert_allclose(buffer.host, host, rtol=0, atol=1e-12 * np.abs(host).max())
    x[cone.rows + 1] = np.nan  # cone 1
    cone.project_batch_into(x, host, batch)
    out = to_device(np.full(x.size, np.pi))
    cone.project_batch_into(to_device(x), out, batch)
    got, host = to_host(out).reshape(batch, -1), host.reshape(batch, -1)
    if cls is m.PsdConeCpp and dim in (2, 33):
        # The closed form carries the NaN through, the solver's decomposition fails on it: NaN throughout
        # (the host's decomposition never pivots on a NaN and writes finite entries).
        assert np.all(np.isnan(got[1]))
        got, host = got[[0, 2, 3]], host[[0, 2, 3]]
    # Elsewhere the device takes the host's path: the same entries, NaN where the host writes NaN.
    np.testing.assert_allclose(got, host, rtol=0, atol=1e-12 * np.nanmax(np.abs(host)), equal_nan=True)


@pytest.mark.device
def test_device_batch_waits_for_nothing(standin, rng):
    # The batched projections are enqueued on the caller's stream: no device synchronisation, and no
    # stream synchronisation either (the PSD solver path reads its statuses on the device).
    for cone, batch in [(m.SecondOrderConeCpp(10), 50), (m.SecondOrderConeCpp(300), 3), (m.PsdConeCpp(5), 20),
                        (m.PsdConeCpp(33), 2)]:
        x = to_device(points(rng, cone.rows, batch))
        out = to_device(np.zeros(cone.rows * batch))
        standin.cuda_standin_reset_counters()
        cone.project_batch_into(x, out, batch)
        assert standin.cuda_standin_device_synchronizations() == 0
        assert standin.cuda_standin_stream_synchronizations() == 0
    synchronize()
