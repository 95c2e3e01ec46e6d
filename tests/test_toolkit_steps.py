"""Step lengths to the boundary of each cone and of its dual: against an
extended-precision reference and NumPy formulas, at the double root d = −s,
on the boundary, at extreme scales, over batches and with alpha_max."""

import mpmath
import numpy as np
import pytest

import _cpp_cuda as m
from toolkit_refs import KINDS, Kind, smat

EPS = np.finfo(float).eps


def soc_step_reference(s, d):
    """The exact largest α with s + α·d in the cone, for the float data given."""
    with mpmath.workdps(60):
        s, d = [mpmath.mpf(x) for x in s], [mpmath.mpf(x) for x in d]
        if d[0] >= mpmath.sqrt(sum(x * x for x in d[1:])):
            return np.inf
        a = d[0] ** 2 - sum(x * x for x in d[1:])
        b = s[0] * d[0] - sum(x * y for x, y in zip(s[1:], d[1:]))
        c = s[0] ** 2 - sum(x * x for x in s[1:])
        if a == 0:
            return float(-c / (2 * b))
        root = mpmath.sqrt(b * b - a * c)
        roots = [r for r in ((-b - root) / a, (-b + root) / a) if r > 0]
        return float(min(roots))


def near_boundary(rng, n, gap):
    tail = rng.standard_normal(n - 1)
    return np.concatenate([[np.linalg.norm(tail) * (1 + gap)], tail])


@pytest.mark.parametrize("gap", [1.0, 1e-3, 1e-8])
@pytest.mark.parametrize("n", [2, 6, 90])
def test_soc_step_matches_the_exact_root(gap, n, rng):
    cone = m.SecondOrderConeCpp(n)
    for _ in range(5):
        s, d = near_boundary(rng, n, gap), rng.standard_normal(n)
        expected = soc_step_reference(s, d)
        tolerance = 1e-13 + 64 * EPS / gap  # det s itself carries ε/gap relative
        assert cone.step_length(s, d, 1e300) == pytest.approx(min(expected, 1e300), rel=tolerance)


@pytest.mark.parametrize("scale_s, scale_d", [(-500, -500), (500, 500), (-500, 500), (20, -20), (660, -660)])
@pytest.mark.parametrize("gap", [1e-6, 1e-14])
def test_soc_step_is_scale_free(scale_s, scale_d, gap, rng):
    # Powers of two scale the data exactly, so the step scales exactly too.
    cone = m.SecondOrderConeCpp(5)
    for _ in range(5):
        s, d = near_boundary(rng, 5, gap), rng.standard_normal(5)
        base = cone.step_length(s, d, 1e300)
        scaled = cone.step_length(np.ldexp(s, scale_s), np.ldexp(d, scale_d), 1e300)
        with np.errstate(over="ignore"):  # a step beyond the largest double is alpha_max
            expected = min(np.ldexp(base, scale_s - scale_d), 1e300)
        assert scaled == pytest.approx(expected, rel=1e-14)


@pytest.mark.parametrize("scale_s, scale_d", [(1e-150, 1e-150), (1e150, 1e150), (1e-150, 1e150), (1e6, 1e-6)])
@pytest.mark.parametrize("gap", [1e-2, 1e-6])
def test_soc_step_at_extreme_scales_matches_the_exact_root(scale_s, scale_d, gap, rng):
    cone = m.SecondOrderConeCpp(5)
    for _ in range(5):
        s, d = near_boundary(rng, 5, gap) * scale_s, rng.standard_normal(5) * scale_d
        expected = soc_step_reference(s, d)
        assert cone.step_length(s, d, 1e300) == pytest.approx(min(expected, 1e300), rel=1e-13 + 64 * EPS / gap)


@pytest.mark.parametrize("gap, delta", [(1e-14, 0.1), (1e-3, 1e-6), (1.0, 1e-6)])
def test_soc_step_agrees_with_bisection_on_membership(gap, delta, rng):
    # Membership in floating point resolves the boundary to about ε·‖s‖, hence
    # the wider bracket for the tiny steps of a point at a relative gap of 1e-14.
    cone = m.SecondOrderConeCpp(4)
    for _ in range(5):
        s, d = near_boundary(rng, 4, gap), rng.standard_normal(4)
        alpha = cone.step_length(s, d, 1e300)
        if alpha == 1e300:
            continue  # d inside the cone
        assert cone.contains(s + alpha * (1 - delta) * d, 0.0)
        assert not cone.contains(s + alpha * (1 + delta) * d, 0.0)


@pytest.mark.parametrize("factor", [1.0, 3.0, 0.1, 1e-9, 7e8])
@pytest.mark.parametrize("kind", [Kind("nonnegative", 5), Kind("soc", 1), Kind("soc", 7), Kind("soc", 100),
                                  Kind("psd", 3)], ids=repr)
def test_a_negative_multiple_of_s_is_a_double_root(kind, factor, rng):
    s = kind.point(rng)
    for near in (False, True):
        if near and kind.name == "soc" and kind.dim > 1:
            s = near_boundary(rng, kind.dim, 1e-12)
        alpha = kind.cone.step_length(s, -factor * s, 1e300)
        assert abs(alpha * factor - 1.0) <= 8 * EPS


@pytest.mark.parametrize("kind", KINDS, ids=repr)
def test_a_direction_inside_the_cone_gives_alpha_max(kind, rng):
    s, d = kind.point(rng), kind.point(rng)
    assert kind.cone.step_length(s, d) == 1.0
    assert kind.cone.step_length(s, d, 2.5) == 2.5
    assert kind.cone.dual_step_length(s, d, 0.0) == 0.0
    assert kind.cone.step_length(s, np.zeros(kind.rows), 7.0) == 7.0


def test_soc_directions_on_the_boundary(rng):
    cone = m.SecondOrderConeCpp(3)
    s = np.array([2.0, 0.5, -0.3])
    assert cone.step_length(s, np.array([1.0, 0.6, 0.8]), 1e300) == 1e300  # ds on ∂K
    d = np.array([-1.0, 0.6, 0.8])  # ds on −∂K: det(s + α·d) is linear in α
    assert cone.step_length(s, d, 1e300) == pytest.approx(soc_step_reference(s, d), rel=1e-14)


def test_nonnegative_step_is_the_ratio_test(rng):
    s, d = rng.uniform(0.1, 2.0, 1000), rng.standard_normal(1000)
    expected = np.min(s[d < 0] / -d[d < 0])
    assert m.NonnegativeConeCpp(100).step_length(s, d, 10.0, 10) == expected


@pytest.mark.parametrize("n", [1, 2, 4, 7])
def test_psd_step_matches_the_eigenvalue_formula(n, rng):
    kind = Kind("psd", n)
    for _ in range(4):
        s, d = kind.point(rng), kind.direction(rng)
        sm, dm = smat(s, n), smat(d, n)
        l = np.linalg.cholesky(sm)
        scaled = np.linalg.solve(l, np.linalg.solve(l, dm).T)
        lowest = np.linalg.eigvalsh((scaled + scaled.T) / 2).min()
        expected = np.inf if lowest >= 0 else 1.0 / -lowest
        assert kind.cone.step_length(s, d, 1e300) == pytest.approx(min(expected, 1e300), rel=1e-11)


@pytest.mark.parametrize("kind", KINDS, ids=repr)
def test_the_batch_takes_the_smallest_step(kind, rng):
    s, d = kind.point(rng, 4), kind.direction(rng, 4)
    parts = [kind.cone.step_length(a, b, 1e300) for a, b in zip(s.reshape(4, -1), d.reshape(4, -1))]
    assert kind.cone.step_length(s, d, 1e300, 4) == min(parts)
    assert kind.cone.dual_step_length(s, d, 1e300, 4) == min(parts)
    assert kind.cone.step_length(s, d, 0.5 * min(parts), 4) == 0.5 * min(parts)
    assert kind.cone.step_length(np.zeros(0), np.zeros(0), 3.0, 0) == 3.0


def test_zero_cone_steps(rng):
    cone = m.ZeroConeCpp(4)
    s = rng.standard_normal(8)
    assert cone.step_length(s, np.zeros(8), 2.0, 2) == 2.0
    d = np.zeros(8)
    d[5] = 1e-300
    assert cone.step_length(s, d, 2.0, 2) == 0.0
    assert cone.dual_step_length(s, rng.standard_normal(8), 2.0, 2) == 2.0
