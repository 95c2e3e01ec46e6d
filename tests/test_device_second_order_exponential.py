"""Second-order and exponential cones on CUDA arrays: projection, violation and
membership through the device kernels, against the host results."""

import numpy as np
import pytest

import _cpp_cuda as m
from device_arrays import synchronize, to_device, to_host
from helpers import interior_exp

pytestmark = pytest.mark.device


def on_device(cone, x):
    """(projection, violation, membership) of x computed on the device."""
    out = to_device(np.full(x.size, np.pi))
    cone.project_into(to_device(x), out)
    synchronize()
    return to_host(out), cone.violation(to_device(x)), cone.contains(to_device(x))


def on_host(cone, x):
    out = np.empty(x.size)
    cone.project_into(x, out)
    return out, cone.violation(x), cone.contains(x)


@pytest.mark.parametrize("n", [1, 2, 3, 255, 256, 257, 70000])
def test_second_order_matches_the_host(n, rng, fiber_order):
    cone = m.SecondOrderConeCpp(n)
    for scale in [-2.0, 0.0, 0.4, 3.0]:  # polar, boundary and inside
        x = rng.standard_normal(n)
        x[0] = scale * np.linalg.norm(x[1:]) if n > 1 else scale - 1.0
        d_proj, d_viol, d_in = on_device(cone, x)
        h_proj, h_viol, h_in = on_host(cone, x)
        np.testing.assert_allclose(d_proj, h_proj, rtol=1e-13, atol=1e-15)
        assert d_viol == pytest.approx(h_viol, rel=1e-12, abs=1e-300)
        assert d_in == h_in


@pytest.mark.parametrize(
    "x, projected, violation",
    [
        ([3.0, 4.0, 0.0], [3.5, 3.5, 0.0], 0.7071067811865476),
        ([-5.0, 3.0, 4.0], [0.0, 0.0, 0.0], np.sqrt(50.0)),
        ([-2.0], [0.0], 2.0),  # dim 1: max(t, 0)
        ([2.0], [2.0], 0.0),
    ],
)
def test_second_order_cases(x, projected, violation):
    x = np.array(x)
    d_proj, d_viol, _ = on_device(m.SecondOrderConeCpp(x.size), x)
    np.testing.assert_allclose(d_proj, projected, rtol=1e-15)
    assert d_viol == pytest.approx(violation, rel=1e-15)
    assert m.SecondOrderConeCpp(1).contains(to_device(np.array([-1e-9]))) is True


def test_second_order_projection_in_place(rng):
    # the head is read before the launch: thread 0 writing output[0] cannot race the others
    x = rng.standard_normal(3000)
    expected = on_host(m.SecondOrderConeCpp(3000), x)[0]
    d = to_device(x)
    m.SecondOrderConeCpp(3000).project_into(d, d)
    synchronize()
    np.testing.assert_allclose(to_host(d), expected, rtol=1e-13, atol=1e-15)


@pytest.mark.parametrize("blocks", [1, 2, 255, 300, 5000])
def test_exponential_matches_the_host(blocks, rng, fiber_order):
    cone = m.ExponentialConeCpp(blocks)
    x = rng.uniform(-2.0, 2.0, (blocks, 3))
    x[:, 1] = np.where(np.abs(x[:, 1]) < 0.01, 0.01, x[:, 1])
    x = x.ravel()
    d_proj, d_viol, d_in = on_device(cone, x)
    h_proj, h_viol, h_in = on_host(cone, x)
    np.testing.assert_allclose(d_proj, h_proj, rtol=1e-15, atol=0)
    assert d_viol == pytest.approx(h_viol, rel=1e-12)
    assert d_in == h_in
    assert cone.contains(to_device(h_proj), 1e-6)


@pytest.mark.parametrize(
    "triple, expected",
    [
        ((1.0, 1.0, 1.0), (1.0, 1.0, 2.718281828459045)),
        ((0.0, 1e-9, 0.0), (0.0, 1e-9, 0.0)),
        ((800.0, 1.0, 0.0), (800.0, 1.0, np.exp(709.0))),  # x0/x1 = 800 uses exp(709)
        ((1.0, -2.0, -3.0), (0.0, 0.0, 0.0)),
        ((-1.0, np.nan, 2.0), (-1.0, 0.0, 2.0)),  # a NaN x1 is written onto the face too
    ],
)
def test_exponential_repair_cases(triple, expected):
    out = on_device(m.ExponentialConeCpp(), np.array(triple))[0]
    np.testing.assert_allclose(out, expected, rtol=1e-15)


def test_exponential_membership_sees_the_last_triple_of_the_second_block(rng):
    x = interior_exp(rng, 300)
    cone = m.ExponentialConeCpp(300)
    assert cone.contains(to_device(x))
    x[-1] = -1.0
    assert not cone.contains(to_device(x))
