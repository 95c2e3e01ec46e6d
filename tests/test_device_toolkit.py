"""The toolkit on CUDA arrays: every method against the host's result, the
float-returning methods' input tests and messages, the symmetric fills, and
the stream rule of the float-returning methods (they wait for the caller's
stream alone)."""

import numpy as np
import pytest

import _cpp_cuda as m
from device_arrays import cuda, synchronize, to_device, to_host
from helpers import raises
from toolkit_refs import KINDS, Kind

pytestmark = pytest.mark.device

DEVICE_KINDS = KINDS + [Kind("zero", 3), Kind("soc", 5000), Kind("psd", 7), Kind("psd", 33)]

# method, its inputs ("point" interior, "direction" any), output rows per cone row
ARRAY_METHODS = [
    ("barrier_gradient_into", ["point"], 1, {}),
    ("barrier_hessian_into", ["point"], "rows", {}),
    ("dual_barrier_gradient_into", ["point"], 1, {}),
    ("scaling_point_into", ["point", "point"], 1, {}),
    ("scaled_point_into", ["point", "point"], 1, {}),
    ("scaling_apply_into", ["point", "point", "direction"], 1, {}),
    ("scaling_apply_into", ["point", "point", "direction"], 1, {"inverse": True}),
    ("symmetric_scaling_matrix_into", ["point", "point"], "rows", {}),
    ("symmetric_scaling_matrix_into", ["point", "point"], "rows", {"inverse": True}),
    ("jordan_product_into", ["direction", "direction"], 1, {}),
    ("jordan_divide_into", ["point", "direction"], 1, {}),
]
UNDEFINED_FOR_ZERO = {"scaling_point_into", "scaled_point_into", "scaling_apply_into", "jordan_product_into",
                      "jordan_divide_into"}


def arrays_for(kind, inputs, rng, batch):
    return [kind.point(rng, batch) if what == "point" else kind.direction(rng, batch) for what in inputs]


@pytest.mark.parametrize("kind", DEVICE_KINDS, ids=repr)
@pytest.mark.parametrize("method, inputs, width, options", ARRAY_METHODS,
                         ids=[f"{row[0]}{'-inverse' if row[3] else ''}" for row in ARRAY_METHODS])
def test_array_methods_match_the_host(kind, method, inputs, width, options, rng, fiber_order):
    if kind.name == "zero" and method in UNDEFINED_FOR_ZERO:
        pytest.skip("not defined for the zero cone")
    if width == "rows" and kind.rows > 1000:
        pytest.skip("a dense block of this cone is too large for the test")
    batch = 1 if kind.rows > 1000 else 3
    arrays = arrays_for(kind, inputs, rng, batch)
    size = kind.rows * batch * (kind.rows if width == "rows" else 1)
    host = np.full(size, np.pi)
    getattr(kind.cone, method)(*arrays, host, batch, **options)
    out = to_device(np.full(size, np.pi))
    getattr(kind.cone, method)(*map(to_device, arrays), out, batch, **options)
    got = to_host(out)
    np.testing.assert_allclose(got, host, rtol=1e-12, atol=1e-13 * np.abs(host).max())


@pytest.mark.parametrize("kind", DEVICE_KINDS, ids=repr)
def test_float_methods_match_the_host(kind, rng, fiber_order):
    batch = 1 if kind.rows > 1000 else 4
    s, d = kind.point(rng, batch), kind.direction(rng, batch)
    cone = kind.cone
    assert cone.barrier_value(to_device(s), batch) == pytest.approx(cone.barrier_value(s, batch), rel=1e-13)
    for method in ("step_length", "dual_step_length"):
        for direction in (d, -s, np.zeros_like(s)):
            host = getattr(cone, method)(s, direction, 1e300, batch)
            assert getattr(cone, method)(to_device(s), to_device(direction), 1e300, batch) == pytest.approx(
                host, rel=1e-13)


@pytest.mark.parametrize("kind", [Kind("nonnegative", 3), Kind("soc", 4), Kind("soc", 100), Kind("psd", 3),
                                  Kind("zero", 2)], ids=repr)
@pytest.mark.parametrize("position", [0, 2])
def test_float_methods_test_their_inputs_as_the_host_does(kind, position, rng):
    cone = kind.cone
    s, d = kind.point(rng, 3), kind.direction(rng, 3)
    cases = [(0, np.nan), (1, np.inf)]
    if kind.name != "zero":
        cases.append((0, None))
    for which, bad in cases:
        arrays = [s.copy(), d.copy()]
        part = arrays[which].reshape(3, -1)[position]
        if bad is None:
            part[:] = -kind.point(rng)
        else:
            part[0] = bad
        for method, call in [("step_length", lambda a, b: cone.step_length(a, b, 1.0, 3)),
                             ("barrier_value", lambda a, b: cone.barrier_value(a, 3))]:
            if method == "barrier_value" and which == 1:
                continue
            with pytest.raises(RuntimeError) as host:
                call(*arrays)
            raises(str(host.value), call, *map(to_device, arrays))
    raises("step_length requires a finite, nonnegative alpha_max", cone.step_length, to_device(s), to_device(d),
           -1.0, 3)


@pytest.mark.parametrize("kind", [Kind("soc", 4), Kind("psd", 3), Kind("psd", 33), Kind("nonnegative", 2)],
                         ids=repr)
def test_outputs_of_points_outside_the_cone_are_not_finite(kind, rng):
    s, z = -kind.point(rng), kind.point(rng)
    for first, second in [(s, z), (z, s)]:
        out = to_device(np.zeros(kind.rows))
        kind.cone.scaling_point_into(to_device(first), to_device(second), out)
        assert not np.any(np.isfinite(to_host(out)))


@pytest.mark.parametrize("kind", KINDS + [Kind("zero", 3)], ids=repr)
@pytest.mark.parametrize("inverse", [False, True])
@pytest.mark.parametrize("form", ["csr", "coo"])
def test_symmetric_fills_match_the_host(kind, inverse, form, rng):
    s, z = kind.point(rng), kind.point(rng)
    rows, offset = kind.rows, 1
    size = rows + 2
    mask = rng.uniform(size=(size, size)) < 0.7
    r, c = np.nonzero(mask)
    if form == "csr":
        first = np.concatenate([[0], np.cumsum(mask.sum(axis=1))]).astype(np.int64)
        second = c.astype(np.int64)
        method = kind.cone.symmetric_hmatrix_csr_values_into
    else:
        first, second = r.astype(np.int64), c.astype(np.int64)
        method = kind.cone.symmetric_hmatrix_coo_values_into
    host = np.full(r.size, np.pi)
    method(s, z, first, second, host, offset, inverse=inverse)
    values = to_device(np.full(r.size, np.pi))
    method(to_device(s), to_device(z), to_device(first), to_device(second), values, offset, inverse=inverse)
    np.testing.assert_allclose(to_host(values), host, rtol=1e-12, atol=1e-13 * np.abs(host).max())


# --- the stream rule of the float-returning methods --------------------------------------------------------


@pytest.fixture
def deferred(standin):
    standin.cuda_standin_set_deferred_streams(1)
    return standin


@pytest.mark.parametrize("kind", [Kind("nonnegative", 4), Kind("soc", 5), Kind("soc", 100), Kind("psd", 3),
                                  Kind("zero", 3)], ids=repr)
def test_float_methods_wait_for_the_callers_stream_alone(kind, deferred, rng):
    # s is written on a non-blocking stream and read there at once: the result
    # sees the new s only if the reduction runs on that stream, and no device
    # synchronisation may complete it instead.
    s, d = kind.point(rng), kind.direction(rng)
    stream = deferred.cuda_standin_create_stream(1)
    target = cuda(np.full(kind.rows, 1e300))  # stale contents: far from s
    m.psd_smat_into(to_device(np.array([1.0])), cuda(np.zeros(1)), 1, stream)  # unrelated work on the stream
    m.NonnegativeConeCpp(kind.rows).project_into(to_device(np.abs(s)), target, stream)
    source = cuda(s)
    deferred.cuda_standin_reset_counters()
    if kind.name in ("soc", "psd"):
        # project_into wrote |s|; write s itself through the Jordan product with e.
        unit = kind.cone.unit_vector_array(0) if kind.name == "soc" else np.eye(kind.dim)[np.tril_indices(kind.dim)]
        kind.cone.jordan_product_into(source, to_device(unit), target, 1, stream)
    expected = kind.cone.step_length(s, d, 1e300)
    got = kind.cone.step_length(target, to_device(d), 1e300, 1, stream)
    assert got == pytest.approx(expected, rel=1e-13)
    assert kind.cone.barrier_value(target, 1, stream) == pytest.approx(kind.cone.barrier_value(s), rel=1e-13)
    assert deferred.cuda_standin_device_synchronizations() == 0
    assert deferred.cuda_standin_stream_synchronizations() >= 2
    synchronize()
    deferred.cuda_standin_destroy_stream(stream)
