"""The exponential cone's toolkit on CUDA arrays: every method against the
host's result, the fallback counts, the refusals with the host's messages
and nothing written, and the stream rule of the float-returning methods."""

import numpy as np
import pytest

import _cpp_cuda as m
from device_arrays import cuda, synchronize, to_device, to_host
from helpers import interior_exp, raises
from test_exponential_toolkit import EDGE_POINTS, dual_point

pytestmark = pytest.mark.device

BATCH = 5


def points(rng):
    """Primal and dual interior triples, one dual triple on the central path
    of its primal triple (the scaling's fallback)."""
    s = interior_exp(rng, BATCH)
    z = dual_point(rng, BATCH)
    gradient = np.empty(3)
    m.ExponentialConeCpp(1).barrier_gradient_into(s[:3], gradient)
    z[:3] = -0.8 * gradient
    return s, z


# method, its inputs, output entries per triple, options
ARRAY_METHODS = [
    ("barrier_gradient_into", "s", 3, {}),
    ("barrier_hessian_into", "s", 9, {}),
    ("dual_barrier_gradient_into", "z", 3, {}),
    ("symmetric_scaling_matrix_into", "sz", 9, {}),
    ("symmetric_scaling_matrix_into", "sz", 9, {"inverse": True}),
    ("project_dual_into", "v", 3, {}),
]


@pytest.mark.parametrize("method, inputs, width, options", ARRAY_METHODS,
                         ids=[f"{row[0]}{'-inverse' if row[3] else ''}" for row in ARRAY_METHODS])
def test_array_methods_match_the_host(method, inputs, width, options, rng, fiber_order):
    cone = m.ExponentialConeCpp(1)
    s, z = points(rng)
    v = rng.standard_normal(3 * BATCH) * 10.0 ** rng.uniform(-3, 3, 3 * BATCH)
    arrays = [{"s": s, "z": z, "v": v}[name] for name in inputs]
    host = np.full(width * BATCH, np.pi)
    host_result = getattr(cone, method)(*arrays, host, BATCH, **options)
    out = to_device(np.full(width * BATCH, np.pi))
    device_result = getattr(cone, method)(*map(to_device, arrays), out, BATCH, **options)
    assert device_result == host_result
    np.testing.assert_allclose(to_host(out), host, rtol=1e-12, atol=1e-13 * np.abs(host).max())


def test_exact_projection_matches_the_host(rng, fiber_order):
    v = np.concatenate([np.ravel(EDGE_POINTS), rng.standard_normal(300) * 10.0 ** rng.uniform(-6, 6, 300),
                        [np.nan, 1.0, 2.0]])
    cone = m.ExponentialConeCpp(v.size // 3)
    host = np.empty(v.size)
    cone.project_exact_into(v, host)
    out = to_device(np.full(v.size, np.pi))
    cone.project_exact_into(to_device(v), out)
    got = to_host(out)
    assert np.all(np.isnan(got[-3:]))
    scale = np.abs(v.reshape(-1, 3)).max(axis=1).repeat(3)
    np.testing.assert_allclose(got[:-3], host[:-3], rtol=1e-12, atol=0)
    assert np.all(np.abs(got - host)[:-3] <= 1e-12 * scale[:-3])


def test_float_methods_match_the_host(rng, fiber_order):
    cone = m.ExponentialConeCpp(1)
    s, z = points(rng)
    d = rng.standard_normal(3 * BATCH)
    assert cone.barrier_value(to_device(s), BATCH) == pytest.approx(cone.barrier_value(s, BATCH), rel=1e-13)
    for method, point in [("step_length", s), ("dual_step_length", z)]:
        for direction in (d, -point, np.zeros_like(point)):
            host = getattr(cone, method)(point, direction, 1e300, BATCH)
            assert getattr(cone, method)(to_device(point), to_device(direction), 1e300, BATCH) == pytest.approx(
                host, rel=1e-13)


@pytest.mark.parametrize("form", ["csr", "coo"])
@pytest.mark.parametrize("inverse", [False, True])
def test_symmetric_fills_match_the_host_and_count_fallbacks(form, inverse, rng):
    cone = m.ExponentialConeCpp(BATCH)
    s, z = points(rng)
    size = cone.rows + 2
    mask = rng.uniform(size=(size, size)) < 0.8
    r, c = np.nonzero(mask)
    if form == "csr":
        first = np.concatenate([[0], np.cumsum(mask.sum(axis=1))]).astype(np.int64)
        second = c.astype(np.int64)
        method = cone.symmetric_hmatrix_csr_values_into
    else:
        first, second = r.astype(np.int64), c.astype(np.int64)
        method = cone.symmetric_hmatrix_coo_values_into
    host = np.full(r.size, np.pi)
    fallbacks = method(s, z, first, second, host, 1, inverse=inverse)
    assert fallbacks == 1
    values = to_device(np.full(r.size, np.pi))
    assert method(to_device(s), to_device(z), to_device(first), to_device(second), values, 1,
                  inverse=inverse) == fallbacks
    np.testing.assert_allclose(to_host(values), host, rtol=1e-12, atol=1e-13 * np.abs(host).max())


def test_bad_triples_give_nan_on_the_device_and_refusals_on_the_host(rng):
    # The _into forms do not test device inputs: a bad triple's output is NaN, its neighbours' are
    # the host's. The float-returning forms refuse with the host's message.
    cone = m.ExponentialConeCpp(1)
    s, z = points(rng)
    outside = s.copy()
    outside[4] = -1.0  # y < 0 in triple 1
    barely = s.copy()
    barely[8] = 0.5 * barely[4] * np.exp(barely[3] / barely[4])  # ψ < 0 with y, z > 0 in triple 2
    nonfinite = z.copy()
    nonfinite[7] = np.nan  # triple 2
    flipped = z.copy()
    flipped[:3] *= -1.0  # triple 0 outside K*
    cases = [
        ("barrier_gradient_into", (outside,), 3, 1),
        ("barrier_gradient_into", (barely,), 3, 2),
        ("barrier_hessian_into", (barely,), 9, 2),
        ("dual_barrier_gradient_into", (nonfinite,), 3, 2),
        ("dual_barrier_gradient_into", (flipped,), 3, 0),
        ("symmetric_scaling_matrix_into", (s, nonfinite), 9, 2),
        ("symmetric_scaling_matrix_into", (outside, z), 9, 1),
        ("symmetric_scaling_matrix_into", (barely, z), 9, 2),
    ]
    for method, arrays, width, bad in cases:
        with pytest.raises(RuntimeError):
            getattr(cone, method)(*arrays, np.empty(width * BATCH), BATCH)
        good = [a.copy() for a in arrays]
        for a, reference in zip(good, (s, z) if len(arrays) == 2 else (s if method[0] == "b" else z,)):
            a[3 * bad:3 * bad + 3] = reference[3 * bad:3 * bad + 3]
        host = np.empty(width * BATCH)
        getattr(cone, method)(*good, host, BATCH)
        out = to_device(np.full(width * BATCH, np.pi))
        getattr(cone, method)(*map(to_device, arrays), out, BATCH)
        got = to_host(out).reshape(BATCH, width)
        assert np.all(np.isnan(got[bad])), method
        rest = np.arange(BATCH) != bad
        np.testing.assert_allclose(got[rest], host.reshape(BATCH, width)[rest], rtol=1e-12)
    for method, arrays in [("scaling_point_into", (s, z)), ("jordan_product_into", (s, z))]:
        out = cuda(np.full(3 * BATCH, np.pi))
        raises(f"{method} is defined for symmetric cones only", getattr(cone, method), *map(to_device, arrays),
               out, BATCH)
        synchronize()
        assert np.all(out.host == np.pi)
    for method, arrays in [("barrier_value", (outside,)), ("step_length", (barely, z)),
                           ("dual_step_length", (flipped, s)), ("dual_step_length", (nonfinite, s))]:
        extra = [1.0] if len(arrays) == 2 else []
        with pytest.raises(RuntimeError) as host:
            getattr(cone, method)(*arrays, *extra, BATCH)
        raises(str(host.value), getattr(cone, method), *map(to_device, arrays), *extra, BATCH)


@pytest.fixture
def deferred(standin):
    standin.cuda_standin_set_deferred_streams(1)
    return standin


def test_float_methods_wait_for_the_callers_stream_alone(deferred, rng):
    # The triples are written on a non-blocking stream and read there at once:
    # the result sees them only if the reduction runs on that stream, and no
    # device synchronisation may complete it instead.
    cone = m.ExponentialConeCpp(BATCH)
    s, z = points(rng)
    d = rng.standard_normal(3 * BATCH)
    stream = deferred.cuda_standin_create_stream(1)
    primal, dual = cuda(np.full(3 * BATCH, 1e300)), cuda(np.full(3 * BATCH, 1e300))
    cone.project_exact_into(to_device(s), primal, stream)  # s and z are inside: their projections are themselves
    m.ExponentialConeCpp(1).project_dual_into(to_device(z), dual, BATCH, stream)
    deferred.cuda_standin_reset_counters()
    single = m.ExponentialConeCpp(1)
    assert single.step_length(primal, to_device(d), 1e300, BATCH, stream) == pytest.approx(
        single.step_length(s, d, 1e300, BATCH), rel=1e-13)
    assert single.dual_step_length(dual, to_device(d), 1e300, BATCH, stream) == pytest.approx(
        single.dual_step_length(z, d, 1e300, BATCH), rel=1e-13)
    assert single.barrier_value(primal, BATCH, stream) == pytest.approx(single.barrier_value(s, BATCH), rel=1e-13)
    assert deferred.cuda_standin_device_synchronizations() == 0
    assert deferred.cuda_standin_stream_synchronizations() >= 3
    synchronize()
    deferred.cuda_standin_destroy_stream(stream)
