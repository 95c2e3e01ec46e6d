"""Exponential cone on host arrays: the per-triple repair, violation and
membership cases, and the block-diagonal scaling M with M·s = z."""

import numpy as np
import pytest

import _cpp_cuda as m
from helpers import refused_by_dense_forms, interior_exp, raises

INTERIOR = "exponential scaling requires strictly interior cone vectors"
NORM = "exponential scaling source vector must have nonzero finite norm"


def surface(x, y):
    return y * np.exp(np.clip(x / y, -745.0, 709.0))


def repair(v):
    """Reference repair of a vector of triples."""
    out = np.empty_like(v)
    tau = 1e-8
    for k in range(v.size // 3):
        x, y, z = v[3 * k:3 * k + 3]
        if y > 0:
            e = surface(x, y)
            keep = (y > tau and z + tau >= e) or (y <= tau and x <= tau and z >= -tau)
            out[3 * k:3 * k + 3] = (x, y, z if keep else max(e, z))
        else:
            out[3 * k:3 * k + 3] = (0.0 if x > 0 else x, 0.0, 0.0 if z < 0 else z)
    return out


def block(s, z):
    d = z - s
    t = s @ s
    return np.eye(3) + (np.outer(s, d) + np.outer(d, s)) / t - np.outer(s, s) * (s @ d) / t**2


# --- repair, violation, membership ------------------------------------------------------------


@pytest.mark.parametrize(
    "triple, expected",
    [
        ((0.0, 1.0, 0.5), (0.0, 1.0, 1.0)),  # raised onto the surface
        ((0.0, 1.0, 0.99999999995), (0.0, 1.0, 0.99999999995)),  # within the tolerance
        ((1.0, -2.0, -3.0), (0.0, 0.0, 0.0)),
        ((-1.0, 0.0, 2.0), (-1.0, 0.0, 2.0)),
        ((5e-9, 1e-9, 0.0), (5e-9, 1e-9, 0.0)),  # near the face: z kept although below the surface
        ((1.0, 1.0, 1.0), (1.0, 1.0, np.e)),
        ((800.0, 1.0, 0.0), (800.0, 1.0, np.exp(709.0))),  # x/y clamped to 709
        ((-1e6, 1.0, -1.0), (-1e6, 1.0, np.exp(-745.0))),  # clamped to -745
    ],
)
def test_repair_cases(triple, expected):
    out = np.full(3, np.pi)
    m.ExponentialConeCpp().project_into(np.array(triple), out)
    np.testing.assert_allclose(out, expected, rtol=1e-15, atol=0)


def test_repair_with_nan_y_goes_to_the_face():
    out = np.zeros(3)
    m.ExponentialConeCpp().project_into(np.array([np.nan, np.nan, -1.0]), out)
    assert np.isnan(out[0]) and out[1] == 0.0 and out[2] == 0.0


@pytest.mark.parametrize("blocks", [1, 50, 4096, 4097, 9000])
def test_repair_and_violation_match_numpy(blocks, rng):
    v = rng.uniform(-2.0, 2.0, (blocks, 3))
    v[:, 0] = np.minimum(v[:, 0], 0.5)  # x/y ≤ 50 keeps every v² finite
    v[:, 1] = np.where(np.abs(v[:, 1]) < 0.01, 0.01, v[:, 1])
    v = v.ravel()
    cone = m.ExponentialConeCpp(blocks)
    out = np.empty_like(v)
    cone.project_into(v, out)
    np.testing.assert_allclose(out, repair(v), rtol=4e-16, atol=0)  # NumPy's exp may differ by an ulp
    per_triple = []
    for x, y, z in v.reshape(-1, 3):
        if y > 0:
            per_triple.append(max(surface(x, y) - z, 0.0))
        else:
            per_triple.append(np.sqrt(max(x, 0.0) ** 2 + y**2 + min(z, 0.0) ** 2))
    assert cone.violation(v) == pytest.approx(np.linalg.norm(per_triple), rel=1e-12)
    assert cone.contains(out, 1e-6)


@pytest.mark.parametrize(
    "triple, expected",
    [((0.0, 1.0, 0.5), 0.5), ((3.0, 0.0, -4.0), 5.0), ((0.0, 1.0, 2.0), 0.0), ((-1.0, 0.0, 0.0), 0.0)],
)
def test_violation_cases(triple, expected):
    assert m.ExponentialConeCpp().violation(np.array(triple)) == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize(
    "triple, atol, expected",
    [
        ((-1.0, 0.0, 0.0), 1e-8, True),
        ((0.0, 1.0, 1.0), 1e-8, True),
        ((0.0, 1.0, 0.5), 1e-8, False),
        ((0.5, 1e-9, 0.0), 1e-8, False),  # x > a with y ≤ a
        ((0.0, -1e-9, 0.0), 1e-8, True),
        ((0.0, 1.0, np.nan), 1e-8, False),
    ],
)
def test_contains_cases(triple, atol, expected):
    assert m.ExponentialConeCpp().contains(np.array(triple), atol) is expected


def test_contains_finds_the_last_bad_triple(rng):
    v = interior_exp(rng, 300)
    cone = m.ExponentialConeCpp(300)
    assert cone.contains(v)
    v[-1] = -1.0
    assert not cone.contains(v)


# --- scaling -----------------------------------------------------------------------------------


def reference_matrix(s, z):
    blocks = s.size // 3
    h = np.zeros((3 * blocks, 3 * blocks))
    for k in range(blocks):
        h[3 * k:3 * k + 3, 3 * k:3 * k + 3] = block(s[3 * k:3 * k + 3], z[3 * k:3 * k + 3])
    return h


@pytest.mark.parametrize("blocks", [1, 2, 7])
def test_scaling_forms(blocks, rng):
    cone = m.ExponentialConeCpp(blocks)
    s, z = interior_exp(rng, blocks), interior_exp(rng, blocks)
    expected = reference_matrix(s, z)
    r = 3 * blocks
    into = np.full(r * r, np.pi)
    cone.nt_scaling_matrix_into(s, z, into)
    for h in [np.array(cone.nt_scaling_matrix(s, z)).reshape(r, r), cone.nt_scaling_matrix_array(s, z),
              into.reshape(r, r)]:
        np.testing.assert_allclose(h, expected, rtol=1e-14, atol=1e-15)
        np.testing.assert_array_equal(h, h.T)  # each block symmetric, zeros elsewhere
        np.testing.assert_array_equal(h[expected == 0.0], 0.0)
        np.testing.assert_allclose(h @ s, z, rtol=1e-13)


def test_scaling_example_and_identity():
    cone = m.ExponentialConeCpp()
    s, z = np.array([0.0, 1.0, 2.0]), np.array([-1.0, 1.0, 3.0])
    h = cone.nt_scaling_matrix_array(s, z)
    np.testing.assert_allclose(h @ s, z, rtol=1e-15, atol=1e-15)
    np.testing.assert_array_equal(h, h.T)
    np.testing.assert_array_equal(cone.nt_scaling_matrix_array(z, z), np.eye(3))


@pytest.mark.parametrize("blocks, batch", [(2, 3), (1, 4097), (100, 41)])
def test_scaling_batches(blocks, batch, rng):
    # 4097 pairs cross the threshold of the parallel fill
    s, z = interior_exp(rng, blocks * batch), interior_exp(rng, blocks * batch)
    r = 3 * blocks
    out = np.full(r * r * batch, np.pi)
    m.ExponentialConeCpp(blocks).nt_scaling_matrix_batch_into(s, z, out, batch)
    out = out.reshape(batch, r, r)
    for b in [0, batch // 2, batch - 1]:
        np.testing.assert_allclose(out[b], reference_matrix(s[b * r:(b + 1) * r], z[b * r:(b + 1) * r]),
                                   rtol=1e-14, atol=1e-15)


@pytest.mark.parametrize(
    "s, z",
    [
        ([-1.0, 0.0, 1.0], [0.0, 1.0, 2.0]),  # s on the face (y = 0)
        ([0.0, 1.0, 2.0], [0.0, 1.0, 1.0]),  # z on the surface
        ([0.0, 1.0, np.nan], [0.0, 1.0, 2.0]),
    ],
)
def test_scaling_refuses_points_not_strictly_interior(s, z):
    good = [0.0, 1.0, 2.0]
    refused_by_dense_forms(INTERIOR, m.ExponentialConeCpp(2), np.array(good + s), np.array(good + z))


def test_batch_validates_every_vector_before_writing(rng):
    s, z = interior_exp(rng, 8), interior_exp(rng, 8)
    z[-2] = -1.0  # last vector of the batch
    out = np.full(8 * 9, np.pi)
    raises(INTERIOR, m.ExponentialConeCpp().nt_scaling_matrix_batch_into, s, z, out, 8)
    np.testing.assert_array_equal(out, np.pi)


@pytest.mark.parametrize("s", [[0.0, 1e200, 1e300], [-1e-200, 1e-200, 1e-200]])
def test_scaling_refuses_a_norm_that_overflows_or_underflows(s):
    # strictly interior, but s·s is infinite or 0: M would be NaN
    cone = m.ExponentialConeCpp()
    s = np.array(s)
    z = np.array([0.0, 1.0, 2.0])
    raises(NORM, cone.nt_scaling_matrix, s, z)
    raises(NORM, cone.nt_scaling_matrix_array, s, z)
    out = np.full(9, np.pi)
    raises(NORM, cone.nt_scaling_matrix_into, s, z, out)
    raises(NORM, cone.nt_scaling_matrix_batch_into, s, z, out, 1)
    np.testing.assert_array_equal(out, np.pi)
