"""Second-order cones far from 1: tail norms whose plain sum of squares would
overflow or underflow are formed again with scaling, on the host and the
device, for violation, contains, project_into and the scaling forms; in the
normal range the defined arithmetic is kept to the bit."""

import math

import numpy as np
import pytest

import _cpp_cuda as m
from device_arrays import synchronize, to_device, to_host
from helpers import interior_soc

SCALES = [1e-300, 1e-200, 1e-150, 1e150, 1e200, 1e300]


# --- references, computed in NumPy on entries scaled by a power of two ------------------------------


def power_of_two(x):
    """The power of two that brings max |x_i| into [1/2, 1) (at most 2^1020, for subnormal entries)."""
    return 2.0 ** min(-math.frexp(float(np.max(np.abs(x))))[1], 1020)


def power_of_four(x):
    """The power of four that brings max |x_i| into [1/4, 1): square roots scale by its root exactly."""
    exponent = math.frexp(float(np.max(np.abs(x))))[1]
    return 2.0 ** min(-(exponent + exponent % 2), 1020)


def tail_norm(x):
    f = power_of_two(x[1:]) if np.any(x[1:]) else 1.0
    return np.linalg.norm(x[1:] * f) / f


def projection(x):
    f = power_of_two(x)
    y = x * f
    t, d = y[0], np.linalg.norm(y[1:])
    if t >= d:
        return x.copy()
    if -t >= d:
        return np.zeros_like(x)
    a = (d + t) / 2
    return np.concatenate([[a], y[1:] * (a / d)]) / f


def violation(x):
    f = power_of_two(x)
    return np.linalg.norm(x * f - projection(x * f)) / f


def spectral_power(x, p):
    d = np.linalg.norm(x[1:])
    hi, lo = (x[0] + d) ** p, (x[0] - d) ** p
    tail = x[1:] / d if d > 0 else np.zeros(x.size - 1)
    return np.concatenate([[(hi + lo) / 2], (hi - lo) / 2 * tail])


def quad(v):
    j = -np.eye(v.size)
    j[0, 0] = 1.0
    return 2.0 * np.outer(v, v) - (v[0] ** 2 - v[1:] @ v[1:]) * j


def scaling_block(s, z):
    """P(s^½)·P(u)·P(s^−½), u = (P(s^−½)·z)^½, of the pair scaled by powers of
    four and scaled back: H(f_s·s, f_z·z) = (f_z/f_s)·H(s, z)."""
    fs, fz = power_of_four(s), power_of_four(z)
    s, z = s * fs, z * fz
    r = spectral_power(s, -0.5)
    u = spectral_power(quad(r) @ z, 0.5)
    return quad(spectral_power(s, 0.5)) @ quad(u) @ quad(r) * (fs / fz)


def cases(rng, scale, n=5):
    """A point inside, one outside with a boundary projection, one in the polar cone, at `scale`."""
    inside = interior_soc(rng, n)
    outside = rng.standard_normal(n)
    outside[0] = 0.3 * np.linalg.norm(outside[1:])
    polar = -interior_soc(rng, n)
    return [x * scale for x in (inside, outside, polar)]


# --- host and device alike --------------------------------------------------------------------------------


def host(method, cone, x):
    if method == "project_into":
        out = np.empty_like(x)
        cone.project_into(x, out)
        return out
    return getattr(cone, method)(x)


def device(method, cone, x):
    if method == "project_into":
        out = to_device(np.empty_like(x))
        cone.project_into(to_device(x), out)
        return to_host(out)
    return getattr(cone, method)(to_device(x))


def check_scales(run, rng):
    cone = m.SecondOrderConeCpp(5)
    for scale in SCALES:
        for x in cases(rng, scale):
            np.testing.assert_allclose(run("project_into", cone, x), projection(x), rtol=1e-14, atol=0)
            assert run("violation", cone, x) == pytest.approx(violation(x), rel=1e-14, abs=0)
            assert run("contains", cone, x) == (x[0] >= tail_norm(x) - 1e-8)
    # The examples of the faults: each entry would square past the largest double.
    assert run("violation", cone, np.array([0.8, -0.5, 1e200, 0.0, 0.0])) == pytest.approx(np.sqrt(0.5) * 1e200,
                                                                                          rel=1e-15)
    np.testing.assert_allclose(run("project_into", cone, np.array([1.0, 1e200, 0.0, 0.0, 0.0])),
                               [0.5e200, 0.5e200, 0.0, 0.0, 0.0], rtol=1e-15)
    assert run("contains", cone, np.array([1e200, 1e199, 0.0, 0.0, 0.0]))


def test_host_at_extreme_scales(rng):
    check_scales(host, rng)


@pytest.mark.device
def test_device_at_extreme_scales(rng):
    check_scales(device, rng)


@pytest.mark.parametrize("tail", [5e-324, 1e-310, 1e-170])
def test_subnormal_and_tiny_tails_are_not_read_as_zero(tail, rng):
    cone = m.SecondOrderConeCpp(3)
    x = np.array([tail, 3.0 * tail, 4.0 * tail])  # outside: ‖x̄‖ = 5·tail > x₀
    assert not cone.contains(x, 0.0)
    np.testing.assert_allclose(host("project_into", cone, x), projection(x), rtol=1e-15, atol=0)
    assert cone.violation(x) == pytest.approx(violation(x), rel=1e-15, abs=0)


@pytest.mark.parametrize("scale_s, scale_z", [(1e150, 1e150), (1e-150, 1e-150), (1e200, 1e200), (1e-200, 1e-200),
                                              (1e300, 1e300), (1e-300, 1e-300), (1e200, 1e180), (1e-200, 1e-190)])
@pytest.mark.parametrize("dim, batch", [(3, 1), (5, 3), (40, 2)])
def test_scaling_forms_at_extreme_scales(scale_s, scale_z, dim, batch, rng):
    cone = m.SecondOrderConeCpp(dim)
    s = np.concatenate([interior_soc(rng, dim) * scale_s for _ in range(batch)])
    z = np.concatenate([interior_soc(rng, dim) * scale_z for _ in range(batch)])
    out = np.full(dim * dim * batch, np.nan)
    cone.nt_scaling_matrix_batch_into(s, z, out, batch)
    for b in range(batch):
        sb, zb = s[b * dim:(b + 1) * dim], z[b * dim:(b + 1) * dim]
        expected = scaling_block(sb, zb)
        got = out[b * dim * dim:(b + 1) * dim * dim].reshape(dim, dim)
        np.testing.assert_allclose(got, expected, rtol=1e-10, atol=1e-12 * np.abs(expected).max())
        np.testing.assert_allclose(got @ sb, zb, rtol=1e-10)
    if batch == 1:
        np.testing.assert_allclose(cone.nt_scaling_matrix_array(s, z), out.reshape(dim, dim), rtol=0, atol=0)
        indptr = np.arange(dim + 1, dtype=np.int64) * dim
        indices = np.tile(np.arange(dim, dtype=np.int64), dim)
        values = np.empty(dim * dim)
        cone.hmatrix_csr_values_into(s, z, indptr, indices, values)
        np.testing.assert_array_equal(values, out)


@pytest.mark.device
@pytest.mark.parametrize("method", ["nt_scaling_matrix_batch_custom_into", "nt_scaling_matrix_batch_cublas_into"])
@pytest.mark.parametrize("scale", [1e-300, 1e-200, 1e200, 1e300])
def test_device_scaling_forms_at_extreme_scales(method, scale, rng):
    dim, batch = 4, 3
    cone = m.SecondOrderConeCpp(dim)
    s = np.concatenate([interior_soc(rng, dim) * scale for _ in range(batch)])
    z = np.concatenate([interior_soc(rng, dim) * scale for _ in range(batch)])
    out = to_device(np.full(dim * dim * batch, np.nan))
    getattr(cone, method)(to_device(s), to_device(z), out, batch)
    synchronize()
    got = to_host(out)
    for b in range(batch):
        expected = scaling_block(s[b * dim:(b + 1) * dim], z[b * dim:(b + 1) * dim])
        np.testing.assert_allclose(got[b * dim * dim:(b + 1) * dim * dim].reshape(dim, dim), expected, rtol=1e-10,
                                   atol=1e-12 * np.abs(expected).max())


# --- the normal range, to the bit ---------------------------------------------------------------------


def plain_tail_norm(x):
    """The defined plain sum of a short tail (fewer than eight entries: one in order)."""
    total = 0.0
    for v in x[1:]:
        total += v * v
    return math.sqrt(total)


def plain_projection(x):
    t, d = x[0], plain_tail_norm(x)
    if t >= d:
        return [float(v) for v in x]
    if -t >= d:
        return [0.0] * x.size
    a = (d + t) * 0.5
    factor = a / d if d > 0.0 else 0.0
    return [a] + [factor * float(v) for v in x[1:]]


def plain_violation(x):
    t, d = x[0], plain_tail_norm(x)
    if t >= d:
        total = 0.0
        for v in x:
            total += (v - 1.0 * v) ** 2
        return math.sqrt(total)
    if -t >= d:
        total = 0.0
        for v in x:
            total += v * v
        return math.sqrt(total)
    a = (d + t) * 0.5
    factor = a / d
    tail = 0.0
    for v in x[1:]:
        diff = v - factor * v
        tail += diff * diff
    head = x[0] - a
    return math.sqrt(head * head + tail)


@pytest.mark.parametrize("n", [2, 3, 5, 8])
def test_normal_range_keeps_the_defined_arithmetic_to_the_bit(n, rng):
    cone = m.SecondOrderConeCpp(n)
    for _ in range(200):
        x = rng.standard_normal(n) * 10.0 ** rng.uniform(-100, 100)
        assert host("project_into", cone, x).tolist() == plain_projection(x)
        assert cone.violation(x) == plain_violation(x)
        assert cone.contains(x, 0.0) == (x[0] >= plain_tail_norm(x) - 0.0)
