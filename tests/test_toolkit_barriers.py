"""Barrier oracles of the toolkit: values against the barrier written here,
gradients and Hessians against finite differences, the logarithmic
homogeneity identities, and the zero cone's empty barrier."""

import numpy as np
import pytest

import _cpp_cuda as m
from toolkit_refs import KINDS, Kind, smat


def gradient(kind, s, batch=1):
    out = np.full(s.size, np.nan)
    kind.cone.barrier_gradient_into(s, out, batch)
    return out


def hessian(kind, s, batch=1):
    out = np.full(kind.rows * kind.rows * batch, np.nan)
    kind.cone.barrier_hessian_into(s, out, batch)
    return out.reshape(batch, kind.rows, kind.rows)


@pytest.mark.parametrize("kind, degree", [(Kind("zero", 3), 0), (Kind("nonnegative", 4), 4), (Kind("soc", 7), 1),
                                          (Kind("psd", 3), 3)], ids=repr)
def test_barrier_degree(kind, degree):
    assert kind.cone.barrier_degree == degree


@pytest.mark.parametrize("kind", KINDS, ids=repr)
def test_value_is_the_barrier_summed_over_the_batch(kind, rng):
    s = kind.point(rng, 3)
    expected = sum(kind.barrier(part) for part in s.reshape(3, -1))
    assert kind.cone.barrier_value(s, 3) == pytest.approx(expected, rel=1e-13, abs=1e-13)


@pytest.mark.parametrize("kind", KINDS, ids=repr)
def test_gradient_and_hessian_match_finite_differences(kind, rng):
    s = kind.point(rng)
    g = gradient(kind, s)
    h = hessian(kind, s)[0]
    step = 1e-6
    for i in range(kind.rows):
        e = np.zeros(kind.rows)
        e[i] = step * max(1.0, abs(s[i]))
        fd = (kind.cone.barrier_value(s + e) - kind.cone.barrier_value(s - e)) / (2 * e[i])
        assert fd == pytest.approx(g[i], rel=1e-6, abs=1e-6)
        fd_column = (gradient(kind, s + e) - gradient(kind, s - e)) / (2 * e[i])
        np.testing.assert_allclose(h[:, i], fd_column, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(h, h.T, rtol=1e-14, atol=1e-14)


@pytest.mark.parametrize("kind", KINDS, ids=repr)
def test_logarithmic_homogeneity(kind, rng):
    # ⟨∇F(s), s⟩ = −ν and ∇²F(s)·s = −∇F(s), on a batch.
    s = kind.point(rng, 4)
    g = gradient(kind, s, 4).reshape(4, -1)
    h = hessian(kind, s, 4)
    for k, part in enumerate(s.reshape(4, -1)):
        assert g[k] @ part == pytest.approx(-kind.cone.barrier_degree, rel=1e-13)
        np.testing.assert_allclose(h[k] @ part, -g[k], rtol=1e-12, atol=1e-12 * np.abs(g[k]).max())


@pytest.mark.parametrize("kind", KINDS, ids=repr)
def test_dual_gradient_of_a_self_scaled_cone_is_the_gradient(kind, rng):
    z = kind.point(rng, 2)
    out = np.empty_like(z)
    kind.cone.dual_barrier_gradient_into(z, out, 2)
    np.testing.assert_array_equal(out, gradient(kind, z, 2))


@pytest.mark.parametrize("kind", [Kind("soc", 4), Kind("psd", 3)], ids=repr)
@pytest.mark.parametrize("scale", [1e-150, 1e-6, 1e6, 1e150])
def test_gradient_scales_as_degree_minus_one(kind, scale, rng):
    s = kind.point(rng)
    np.testing.assert_allclose(gradient(kind, s * scale) * scale, gradient(kind, s), rtol=1e-13)
    value = kind.cone.barrier_value(s * scale)
    assert value == pytest.approx(kind.cone.barrier_value(s) - kind.cone.barrier_degree * np.log(scale), rel=1e-13)


def test_psd_gradient_is_minus_the_inverse(rng):
    kind = Kind("psd", 5)
    s = kind.point(rng)
    np.testing.assert_allclose(smat(gradient(kind, s), 5), -np.linalg.inv(smat(s, 5)), rtol=1e-12, atol=1e-12)


def test_soc_near_the_boundary_keeps_its_digits():
    # s₀ − ‖s̄‖ = 1e-14 relative: det s from (s₀ − t)(s₀ + t), not s₀² − t².
    s = np.array([1.0 + 1e-14, 0.6, 0.8])
    det = (s[0] - 1.0) * (s[0] + 1.0)
    g = gradient(Kind("soc", 3), s)
    np.testing.assert_allclose(g, -np.array([s[0], -s[1], -s[2]]) / det, rtol=1e-10)


def test_zero_cone_has_no_barrier(rng):
    cone = m.ZeroConeCpp(3)
    s = rng.standard_normal(6)
    assert cone.barrier_value(s, 2) == 0.0
    out = np.full(6, np.nan)
    cone.barrier_gradient_into(s, out, 2)
    np.testing.assert_array_equal(out, 0.0)
    out = np.full(18, np.nan)
    cone.barrier_hessian_into(s, out, 2)
    np.testing.assert_array_equal(out, 0.0)
