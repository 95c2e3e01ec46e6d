"""Second-order cone on host arrays against NumPy references: dense quadratic
representations, spectral powers, the Euclidean projection, W·s = z."""

import numpy as np
import pytest

import _cpp_cuda as m
from device_arrays import cuda
from helpers import refused_by_dense_forms, interior_soc, raises

INTERIOR = "SOC NT scaling requires strictly interior cone vectors"


# --- independent references ---------------------------------------------------------------------


def quad_rep(v):
    """Dense P(v) = 2·v·vᵀ − det(v)·J with J = diag(1, −1, …, −1)."""
    n = v.size
    det = v[0] ** 2 - v[1:] @ v[1:]
    j = -np.eye(n)
    j[0, 0] = 1.0
    return 2.0 * np.outer(v, v) - det * j


def spectral_power(x, p):
    """x^p through the spectral decomposition x = λ1·c1 + λ2·c2."""
    d = np.linalg.norm(x[1:])
    direction = x[1:] / d if d > 0 else np.zeros(x.size - 1)
    c1 = 0.5 * np.concatenate([[1.0], direction])
    c2 = 0.5 * np.concatenate([[1.0], -direction])
    return (x[0] + d) ** p * c1 + (x[0] - d) ** p * c2


def nt_scaling(s, z):
    u = spectral_power(quad_rep(spectral_power(s, -0.5)) @ z, 0.5)
    return quad_rep(spectral_power(s, 0.5)) @ quad_rep(u) @ quad_rep(spectral_power(s, -0.5))


def projection(x):
    t, d = x[0], np.linalg.norm(x[1:])
    if t >= d:
        return x.copy()
    if -t >= d:
        return np.zeros_like(x)
    a = 0.5 * (t + d)
    return np.concatenate([[a], a / d * x[1:]])


# --- projection, violation, membership -----------------------------------------------------------


@pytest.mark.parametrize(
    "x, expected",
    [
        ([1.0, 1.0, 0.0], [1.0, 1.0, 0.0]),  # t = d: kept
        ([-1.0, 1.0, 0.0], [0.0, 0.0, 0.0]),  # -t = d: polar
        ([0.0, 3.0, 4.0], [2.5, 1.5, 2.0]),
        ([3.0, 4.0, 0.0], [3.5, 3.5, 0.0]),
        ([-5.0, 3.0, 4.0], [0.0, 0.0, 0.0]),
        ([0.0, 0.0, 0.0], [0.0, 0.0, 0.0]),
        ([-2.0], [0.0]),  # dim 1: the half-line
        ([2.0], [2.0]),
    ],
)
def test_projection_cases(x, expected):
    x = np.array(x)
    out = np.full(x.size, np.pi)
    m.SecondOrderConeCpp(x.size).project_into(x, out)
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("n", [1, 2, 7, 8192, 8193, 30000])
def test_projection_and_violation_match_numpy(n, rng):
    cone = m.SecondOrderConeCpp(n)
    for scale in [-2.0, 0.0, 0.3, 3.0]:  # polar, boundary and inside cases
        x = rng.standard_normal(n)
        x[0] = scale * np.linalg.norm(x[1:]) if n > 1 else scale - 1.0
        expected = projection(x)
        out = np.empty(n)
        cone.project_into(x, out)
        np.testing.assert_allclose(out, expected, rtol=1e-13, atol=1e-15)
        assert cone.violation(x) == pytest.approx(np.linalg.norm(x - expected), rel=1e-12, abs=1e-300)
        assert cone.contains(x) == (x[0] >= np.linalg.norm(x[1:]) - 1e-8)


def test_projection_in_place(rng):
    x = rng.standard_normal(50)
    expected = projection(x)
    m.SecondOrderConeCpp(50).project_into(x, x)
    np.testing.assert_allclose(x, expected, rtol=1e-14)


def test_violation_examples():
    assert m.SecondOrderConeCpp(3).violation(np.array([0.0, 3.0, 4.0])) == pytest.approx(np.sqrt(12.5), rel=1e-15)
    assert m.SecondOrderConeCpp(3).violation(np.array([3.0, 4.0, 0.0])) == pytest.approx(0.7071067811865476)
    assert m.SecondOrderConeCpp(3).violation(np.array([5.0, 3.0, 4.0])) == 0.0


@pytest.mark.parametrize(
    "x, atol, expected",
    [
        ([1.0, 1.0, 0.0], 0.0, True),
        ([0.5, 1.0, 0.0], 0.5, True),
        ([0.5, 1.0, 0.0], 0.25, False),
        ([-1e-9], 1e-8, True),
        ([np.nan, 0.0], 1e-8, False),
    ],
)
def test_contains_cases(x, atol, expected):
    x = np.array(x)
    assert m.SecondOrderConeCpp(x.size).contains(x, atol) is expected


def test_nan_flows_through_the_projection():
    out = np.zeros(3)
    m.SecondOrderConeCpp(3).project_into(np.array([np.nan, 1.0, 2.0]), out)
    assert np.isnan(out).all()


# --- scaling matrix ---------------------------------------------------------------------------


def scaling_forms(cone, s, z):
    n = cone.rows
    into = np.full(n * n, np.pi)
    cone.nt_scaling_matrix_into(s, z, into)
    batch = np.full(n * n, np.pi)
    cone.nt_scaling_matrix_batch_into(s, z, batch, 1)
    custom = np.full(n * n, np.pi)
    cone.nt_scaling_matrix_batch_custom_into(s, z, custom, 1)
    return [np.array(cone.nt_scaling_matrix(s, z)).reshape(n, n), cone.nt_scaling_matrix_array(s, z),
            into.reshape(n, n), batch.reshape(n, n), custom.reshape(n, n)]


@pytest.mark.parametrize("n", [1, 2, 3, 5, 9, 32, 255, 256, 301])
def test_scaling_matches_dense_reference_and_maps_s_to_z(n, rng):
    # 256 and 301 take the parallel column loop; 301 ends in a partial panel
    s, z = interior_soc(rng, n), interior_soc(rng, n)
    expected = nt_scaling(s, z)
    scale = np.abs(expected).max()
    for w in scaling_forms(m.SecondOrderConeCpp(n), s, z):
        np.testing.assert_allclose(w, expected, rtol=0, atol=1e-12 * scale * n)
        np.testing.assert_allclose(w @ s, z, rtol=0, atol=1e-12 * np.abs(z).max() * n)


def test_scaling_at_the_identity_element(rng):
    n = 6
    e = np.zeros(n)
    e[0] = 1.0
    z = interior_soc(rng, n)
    w = m.SecondOrderConeCpp(n).nt_scaling_matrix_array(e, z)
    np.testing.assert_allclose(w, quad_rep(spectral_power(z, 0.5)), rtol=1e-13, atol=1e-14)
    np.testing.assert_allclose(w, w.T, rtol=1e-13, atol=1e-14)
    np.testing.assert_allclose(m.SecondOrderConeCpp(n).nt_scaling_matrix_array(e, e), np.eye(n), atol=1e-15)


def test_scaling_is_not_symmetrised(rng):
    s, z = interior_soc(rng, 4), interior_soc(rng, 4)
    w = m.SecondOrderConeCpp(4).nt_scaling_matrix_array(s, z)
    expected = nt_scaling(s, z)
    assert np.abs(expected - expected.T).max() > 1e-6  # the reference itself is not symmetric
    np.testing.assert_allclose(w, expected, rtol=1e-12, atol=1e-13)


@pytest.mark.parametrize(
    "s, z",
    [
        ([1.0, 1.0, 0.0], [2.0, 0.0, 0.0]),  # boundary s: contains accepts it, the scaling refuses
        ([2.0, 0.0, 0.0], [1.0, 0.0, 1.0]),  # boundary z
        ([-2.0, 0.0, 0.0], [2.0, 0.0, 0.0]),
        ([np.nan, 0.0, 0.0], [2.0, 0.0, 0.0]),
    ],
)
def test_scaling_refuses_non_interior_pairs(s, z):
    refused_by_dense_forms(INTERIOR, m.SecondOrderConeCpp(3), np.array(s), np.array(z))


def test_boundary_point_is_contained_but_not_scaled():
    s = np.array([1.0, 1.0, 0.0])
    cone = m.SecondOrderConeCpp(3)
    assert cone.contains(s, 0.0)
    raises(INTERIOR, cone.nt_scaling_matrix, s, np.array([2.0, 0.0, 0.0]))


@pytest.mark.parametrize("method", ["nt_scaling_matrix_batch_into", "nt_scaling_matrix_batch_custom_into"])
@pytest.mark.parametrize("n", [4, 12])
def test_batch_writes_every_block(method, n, rng):
    batch = 5
    s = np.concatenate([interior_soc(rng, n) for _ in range(batch)])
    z = np.concatenate([interior_soc(rng, n) for _ in range(batch)])
    out = np.full(batch * n * n, np.pi)
    getattr(m.SecondOrderConeCpp(n), method)(s, z, out, batch)
    for b in range(batch):
        block = out[b * n * n:(b + 1) * n * n].reshape(n, n)
        np.testing.assert_allclose(block, nt_scaling(s[b * n:(b + 1) * n], z[b * n:(b + 1) * n]), atol=1e-12)


# Small cones are prepared two at a time: a failing block, first or second of
# its two, or the last one alone, still leaves exactly the blocks before it written.
@pytest.mark.parametrize("method", ["nt_scaling_matrix_batch_into", "nt_scaling_matrix_batch_custom_into"])
@pytest.mark.parametrize("n", [4, 12])
@pytest.mark.parametrize("failing", [0, 1, 2, 3, 4])
@pytest.mark.parametrize("vector", ["s", "z"])
def test_batch_stops_at_a_failing_block(method, n, failing, vector, rng):
    batch = 5
    s = np.concatenate([interior_soc(rng, n) for _ in range(batch)])
    z = np.concatenate([interior_soc(rng, n) for _ in range(batch)])
    (s if vector == "s" else z)[failing * n] = -1.0
    out = np.full(batch * n * n, np.pi)
    raises(INTERIOR, getattr(m.SecondOrderConeCpp(n), method), s, z, out, batch)
    for b in range(failing):
        block = out[b * n * n:(b + 1) * n * n].reshape(n, n)
        np.testing.assert_allclose(block, nt_scaling(s[b * n:(b + 1) * n], z[b * n:(b + 1) * n]), atol=1e-12)
    np.testing.assert_array_equal(out[failing * n * n:], np.pi)


@pytest.mark.parametrize(
    "args, message",
    [
        ((np.ones(4), np.ones(4), np.zeros(8)), "SOC cuBLAS NT scaling requires CUDA arrays"),
        ((np.ones(3), np.ones(4), np.zeros(8)), "s expected 4 entries, got 3"),
        ((np.ones(4), np.ones(4), np.zeros(9)), "output expected 8 entries, got 9"),
        ((np.ones(4), np.ones(4), cuda(np.zeros(8))), "input and output must live on the same device"),
        ((cuda(np.ones(4)), cuda(np.ones(4)), cuda(np.zeros(8))), "CUDA runtime is required for CUDA cone arrays"),
    ],
)
@pytest.mark.no_device
def test_cublas_method_refuses_host_arrays_after_the_checks(args, message):
    raises(message, m.SecondOrderConeCpp(2).nt_scaling_matrix_batch_cublas_into, *args, 2)


@pytest.mark.parametrize(
    "dim, batch, expected",
    [(32, 16, "cublas"), (32, 15, "custom"), (33, 16, "custom"), (1, 10**6, "cublas"), (5, None, "custom")],
)
def test_default_method(dim, batch, expected):
    cone = m.SecondOrderConeCpp(dim)
    got = cone.nt_scaling_matrix_default_method() if batch is None else cone.nt_scaling_matrix_default_method(batch)
    assert got == expected
