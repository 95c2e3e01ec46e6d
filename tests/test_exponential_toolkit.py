"""The exponential cone as a nonsymmetric cone: the barrier and its conjugate
against formulas and a 60-digit reference, the Dahl–Andersen scaling's
secant equations and fallback, step lengths to K and K* against a
high-precision reference, and the exact projections by their optimality
conditions."""

import mpmath
import numpy as np
import pytest

import _cpp_cuda as m
from helpers import interior_exp, raises

EPS = np.finfo(float).eps


def psi(s):
    x, y, z = s
    return y * np.log(z / y) - x


def dual_point(rng, count=1):
    """Triples strictly inside K* = cl{u < 0, −u·exp(v/u) ≤ e·w}."""
    p = rng.uniform(0.2, 2.0, count)
    v = rng.uniform(-1.0, 1.0, count)
    w = p * np.exp(-v / p - 1.0) * rng.uniform(1.2, 3.0, count)  # −u·exp(v/u) = p·exp(−v/p) < e·w
    return np.stack([-p, v, w], axis=1).ravel()


def gradient(cone, s, batch=1):
    out = np.empty(s.size)
    cone.barrier_gradient_into(s, out, batch)
    return out


def conjugate_point(cone, z):
    """s̃ = −∇F*(z)."""
    out = np.empty(z.size)
    cone.dual_barrier_gradient_into(z, out, z.size // (3 * cone.rows // 3) if False else 1)
    return -out


# --- barrier ---------------------------------------------------------------------------------------------


def test_barrier_formulas_and_homogeneity(rng):
    cone = m.ExponentialConeCpp(4)
    s = interior_exp(rng, 4)
    t = s.reshape(4, 3)
    assert cone.barrier_degree == 12
    expected = sum(-np.log(psi(x)) - np.log(x[1]) - np.log(x[2]) for x in t)
    assert cone.barrier_value(s) == pytest.approx(expected, rel=1e-14)
    g = gradient(cone, s)
    assert g @ s == pytest.approx(-12.0, rel=1e-13)
    h = np.empty(144)
    cone.barrier_hessian_into(s, h)
    h = h.reshape(12, 12)
    np.testing.assert_allclose(h @ s, -g, rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(h, h.T)
    for k in range(4):  # per triple: ⟨∇F, s⟩ = −3, and the blocks off the diagonal are zero
        assert g[3 * k:3 * k + 3] @ s[3 * k:3 * k + 3] == pytest.approx(-3.0, rel=1e-13)
        mask = np.ones((12, 12), dtype=bool)
        mask[3 * k:3 * k + 3, 3 * k:3 * k + 3] = False
    blocks = np.kron(np.eye(4), np.ones((3, 3))) == 0
    np.testing.assert_array_equal(h[blocks], 0.0)


def test_gradient_and_hessian_match_finite_differences(rng):
    cone = m.ExponentialConeCpp(1)
    s = interior_exp(rng, 1)
    g = gradient(cone, s)
    h = np.empty(9)
    cone.barrier_hessian_into(s, h)
    h = h.reshape(3, 3)
    for i in range(3):
        e = np.zeros(3)
        e[i] = 1e-6 * max(1.0, abs(s[i]))
        fd = (cone.barrier_value(s + e) - cone.barrier_value(s - e)) / (2 * e[i])
        assert fd == pytest.approx(g[i], rel=1e-6, abs=1e-7)
        np.testing.assert_allclose(h[:, i], (gradient(cone, s + e) - gradient(cone, s - e)) / (2 * e[i]), rtol=1e-5,
                                   atol=1e-6)


@pytest.mark.parametrize("s", [[-1.0, 1e-12, 1.0], [-1e6, 1.0, 1.0], [-1.0, 1e-3, 1e300], [-3000.0, 3.0, 1e-300]])
def test_barrier_at_the_edges_of_the_interior(s):
    s = np.array(s)
    cone = m.ExponentialConeCpp(1)
    g = gradient(cone, s)
    assert np.all(np.isfinite(g))
    assert g @ s == pytest.approx(-3.0, rel=1e-10)


def mp_gradient(s):
    """∇F(s) in 60 digits, for s exact in the data."""
    with mpmath.workdps(60):
        x, y, z = (mpmath.mpf(float(c)) for c in s)
        r = mpmath.log(z / y)
        psi = y * r - x
        return [float(1 / psi), float(-(r - 1) / psi - 1 / y), float(-(y + psi) / (z * psi))]


@pytest.mark.parametrize("gap", [1e-4, 1e-8, 1e-12])
@pytest.mark.parametrize("x", [-5.0, 0.3, 40.0])
def test_gradient_near_the_boundary_keeps_its_digits(x, gap):
    # ψ = y·log(z/y) − x is a difference of two numbers of size |x| that agree to `gap`.
    y = 1.7
    s = np.array([x, y, y * np.exp(x / y) * (1 + gap / y)])
    np.testing.assert_allclose(gradient(m.ExponentialConeCpp(1), s), mp_gradient(s), rtol=1e-13)


# --- the conjugate barrier -----------------------------------------------------------------------------


def mp_conjugate_exact(z):
    """s̃ = −∇F*(z) as 60-digit numbers, from q + log q = ζ (q = ω(ζ) = W(e^ζ))."""
    u, v, w = (mpmath.mpf(float(c)) for c in z)
    zeta = 2 - v / u + mpmath.log(-w / u)
    q = mpmath.re(mpmath.lambertw(mpmath.exp(zeta)))
    q = mpmath.findroot(lambda q: q + mpmath.log(q) - zeta, q)
    return [(3 - v / u - 2 * q) / ((-u) * (q - 1)), 1 / ((-u) * (q - 1)), q / (w * (q - 1))]


def mp_conjugate(z):
    with mpmath.workdps(60):
        return [float(c) for c in mp_conjugate_exact(z)]


@pytest.mark.parametrize("t", [1e-14, 1e-6, 1e-2, 1.0, 1e3, 1e15])
def test_conjugate_map_against_the_reference(t):
    # z = (−1, v, 1): ζ − 1 = 1 + v, so v = t − 1 (rounded: the reference takes z as it is).
    z = np.array([-1.0, t - 1.0, 1.0])
    cone = m.ExponentialConeCpp(1)
    got = conjugate_point(cone, z)
    np.testing.assert_allclose(got, mp_conjugate(z), rtol=1e-13)
    if t >= 1e-2:  # the round trip −∇F(−∇F*(z)) = z, where the map does not amplify rounding
        np.testing.assert_allclose(-gradient(cone, got), z, rtol=1e-13, atol=1e-13)


@pytest.mark.parametrize("t", [1e-6, 1e-10, 1e-13])
def test_conjugate_map_with_cancelling_terms(t):
    # ζ − 1 = 1 + v/p + log(w/p) with v/p and log(w/p) both near ∓40: the sum cancels to t.
    z = np.array([-1.0, -41.0 + t, np.exp(40.0)])
    np.testing.assert_allclose(conjugate_point(m.ExponentialConeCpp(1), z), mp_conjugate(z), rtol=1e-12)


def test_round_trip_from_the_primal_side(rng):
    cone = m.ExponentialConeCpp(50)
    s = interior_exp(rng, 50)
    z = -gradient(cone, s)
    back = np.empty(150)
    cone.dual_barrier_gradient_into(z, back)
    np.testing.assert_allclose(-back, s, rtol=1e-12)


# --- the Dahl–Andersen scaling --------------------------------------------------------------------------


def block(cone, s, z, inverse=False):
    out = np.empty(cone.rows ** 2)
    fallbacks = cone.symmetric_scaling_matrix_into(s, z, out, inverse=inverse)
    return out.reshape(cone.rows, cone.rows), fallbacks


@pytest.mark.parametrize("case", ["far", "near", "path"])
def test_scaling_secant_equations_and_fallback(case, rng):
    cone = m.ExponentialConeCpp(1)
    s = interior_exp(rng, 1)
    zt = -gradient(cone, s)
    if case == "far":
        z = dual_point(rng)
    else:
        z = 0.7 * zt
        if case == "near":
            z = z * (1 + 3e-7 * np.array([1.0, -1.0, 0.5]))
    h, fallbacks = block(cone, s, z)
    h_inv, _ = block(cone, s, z, inverse=True)
    st = conjugate_point(cone, z)
    mu = s @ z / 3
    excess = mu * (st @ zt / 3) - 1
    np.testing.assert_array_equal(h, h.T)
    assert np.linalg.eigvalsh(h).min() > 0
    cond = np.linalg.cond(h)
    np.testing.assert_allclose(h @ h_inv, np.eye(3), atol=1e-14 * cond)
    assert fallbacks == (0 if excess > 3.7e-11 else 1)
    tol = 1e-12 if fallbacks == 0 else 1e-12 + 10 * np.sqrt(max(excess, 0.0))
    np.testing.assert_allclose(h @ s, z, rtol=0, atol=tol * np.abs(z).max())  # H·s = z
    np.testing.assert_allclose(h @ st, zt, rtol=0, atol=tol * np.abs(zt).max() * 10)  # H·s̃ = z̃


def mp_scaling(s, z):
    """The Dahl–Andersen block in 60 digits from its defining formula, for s and z exact in the data."""
    with mpmath.workdps(60):
        s = mpmath.matrix([mpmath.mpf(float(c)) for c in s])
        z = mpmath.matrix([mpmath.mpf(float(c)) for c in z])
        x, y, zz = s
        r = mpmath.log(zz / y)
        psi = y * r - x
        g = mpmath.matrix([-1, r - 1, y / zz]) / psi
        g_mat = g * g.T + mpmath.matrix([[0, 0, 0], [0, 1 / (psi * y) + 1 / y ** 2, -1 / (psi * zz)],
                                         [0, -1 / (psi * zz), y / (psi * zz ** 2) + 1 / zz ** 2]])
        zt = g + mpmath.matrix([0, 1 / y, 1 / zz])
        st = mpmath.matrix(mp_conjugate_exact(z))
        mu = (s.T * z)[0] / 3
        mut = (st.T * zt)[0] / 3
        t_vec = g_mat * st - mut * zt
        dz = z - mu * zt
        h = (mu * g_mat + z * z.T / (3 * mu) + dz * dz.T / (3 * mu * (mu * mut - 1)) - mu * zt * zt.T / 3
             - mu * t_vec * t_vec.T / ((st.T * g_mat * st)[0] - 3 * mut ** 2))
        return np.array(h.tolist(), dtype=float), np.array((h ** -1).tolist(), dtype=float)


@pytest.mark.parametrize("closeness", [1e-3, 1e-6, 1e-9])
def test_scaling_near_both_boundaries_against_the_reference(closeness, rng):
    # s and z within `closeness` (relative ψ and ψ*) of the boundaries of K and K*, off the central path:
    # the terms of the update are up to 1/closeness² larger than H, which is ill-conditioned to match.
    x, y = -rng.uniform(1.0, 6.0), rng.uniform(0.5, 2.0)
    s = np.array([x, y, y * np.exp(x / y) * (1 + closeness)])
    p, w = rng.uniform(0.2, 2.0), rng.uniform(0.5, 2.0)
    z = np.array([-p, -p * (1 + np.log(w / p)) * (1 - closeness) + 0.3 * closeness * p, w])
    cone = m.ExponentialConeCpp(1)
    (h, fallbacks), (h_inv, _) = block(cone, s, z), block(cone, s, z, inverse=True)
    expected, expected_inv = mp_scaling(s, z)
    assert fallbacks == 0
    np.testing.assert_allclose(h, expected, rtol=0, atol=1e-9 * np.abs(expected).max())
    np.testing.assert_allclose(h_inv, expected_inv, rtol=0, atol=1e-9 * np.abs(expected_inv).max())
    np.testing.assert_allclose(h @ s, z, rtol=0, atol=1e-12 * np.abs(h).max() * np.abs(s).max())


def test_scaling_fills_count_their_fallbacks(rng):
    cone = m.ExponentialConeCpp(2)
    s = interior_exp(rng, 2)
    z = np.concatenate([dual_point(rng), -0.5 * gradient(m.ExponentialConeCpp(1), s[3:])])
    dense, fallbacks = block(cone, s, z)
    assert fallbacks == 1
    rows, cols = np.nonzero(np.ones((6, 6)))
    values = np.empty(36)
    assert cone.symmetric_hmatrix_coo_values_into(s, z, rows.astype(np.int64), cols.astype(np.int64), values) == 1
    np.testing.assert_array_equal(values, dense.ravel())
    assert m.SecondOrderConeCpp(3).symmetric_scaling_matrix_into(np.array([2.0, 1, 0]), np.array([2.0, 0, 1]),
                                                                 np.empty(9)) == 0


# --- step lengths ---------------------------------------------------------------------------------------


def mp_step(s, d, dual, limit=1e6):
    """The largest α ≤ limit with s + α·d in the closed cone, bisected in 60 digits on exact data."""
    with mpmath.workdps(60):
        s = [mpmath.mpf(float(c)) for c in s]
        d = [mpmath.mpf(float(c)) for c in d]

        def inside(alpha):
            a, b, c = (s[i] + alpha * d[i] for i in range(3))
            if dual:
                p = -a
                if p <= 0:
                    return p == 0 and b >= 0 and c >= 0
                return c > 0 and b + p * (1 + mpmath.log(c / p)) >= 0
            if b <= 0:
                return b == 0 and a <= 0 and c >= 0
            return c > 0 and b * mpmath.log(c / b) - a >= 0

        lo, hi = mpmath.mpf(0), mpmath.mpf(limit)
        if inside(hi):
            return float(hi)
        for _ in range(1200 if limit > 1e100 else 200):
            mid = (lo + hi) / 2
            lo, hi = (mid, hi) if inside(mid) else (lo, mid)
        return float(lo)


@pytest.mark.parametrize("limit", [1e6, 1e300])
@pytest.mark.parametrize("dual", [False, True])
def test_step_lengths_against_the_reference(dual, limit, rng):
    cone = m.ExponentialConeCpp(1)
    for _ in range(20):
        s = dual_point(rng) if dual else interior_exp(rng, 1)
        d = rng.standard_normal(3) * 10.0 ** rng.uniform(-2, 2)
        method = cone.dual_step_length if dual else cone.step_length
        assert method(s, d, limit) == pytest.approx(mp_step(s, d, dual, limit), rel=1e-12)


def test_step_of_a_batch_is_the_smallest(rng):
    cone = m.ExponentialConeCpp(3)
    s, d = interior_exp(rng, 6), rng.standard_normal(18)
    parts = [cone.step_length(s[9 * k:9 * k + 9], d[9 * k:9 * k + 9], 1e6) for k in range(2)]
    assert cone.step_length(s, d, 1e6, 2) == min(parts)
    assert cone.step_length(s, -s, 10.0, 2) == pytest.approx(1.0, rel=1e-14)  # the ray to 0


# --- exact projections ----------------------------------------------------------------------------------


def in_k(p, tol):
    x, y, z = p
    if y > tol:
        return y * np.exp(min(x / y, 700.0)) <= z + tol
    return abs(y) <= tol and x <= tol and z >= -tol


def in_polar(d, tol):
    """d ∈ K° = −K*: d₀ ≥ 0 with d₀·exp(d₁/d₀ − 1) ≤ −d₂, or the face d₀ = 0, d₁ ≤ 0, d₂ ≤ 0."""
    x, y, z = d
    if x > tol:
        return x * np.exp(min(y / x - 1.0, 700.0)) <= -z + tol
    return abs(x) <= tol and y <= tol and z <= tol


def certificate(v, p):
    """p = Π_K(v) by its KKT conditions: p ∈ K and d = v − p ∈ K°, each to within a step of 1e-12·‖v‖
    into the cone's interior (a distance, not a function value: near the faces the barrier functions are
    steep), and p ⊥ d."""
    scale = max(np.linalg.norm(v), 1e-300)
    d = v - p
    step = 1e-12 * scale / np.sqrt(3.0)
    assert in_k(p + step * np.array([-1.0, 1.0, 1.0]), 0.0), (v, p)
    assert in_polar(d + step * np.array([1.0, -1.0, -1.0]), 0.0), (v, p)
    assert abs(p @ d) <= 1e-12 * scale ** 2, (v, p)


def project(cone, v):
    out = np.empty(v.size)
    cone.project_exact_into(v, out)
    return out


EDGE_POINTS = [
    [1.0, 2.0, 0.5], [3.0, -1.0, 2.0], [-3.0, 1.0, -2.0], [1e3, 1.0, 1e2], [-1e3, 1.0, 1e2],  # the cases
    [0.0, 1.0, 0.5], [2.0, 0.0, 1.0], [-2.0, 0.0, -1.0], [0.0, 0.0, 0.0], [1.0, 0.0, 0.0],  # x₀ = 0, y₀ = 0
    [0.0, 1.0, 1.0], [-1.0, 1.0, np.exp(-1.0)], [1.0, -1.0, -np.e],  # on ∂K and ∂K°
    [1.0, -748.0, 1e5],  # ρ > 709
    [-50.0, 1.0, -52.0],  # ρ ≪ 0
    [1e17, 1e-17, 1e17], [1e-17, 1e17, -1e-17], [-1e17, 1e-17, 1e17], [1e17, -1e17, 1e-17],
]


@pytest.mark.parametrize("v", EDGE_POINTS)
def test_projection_meets_its_optimality_conditions(v):
    cone = m.ExponentialConeCpp(1)
    v = np.array(v, dtype=float)
    p = project(cone, v)
    certificate(v, p)
    np.testing.assert_allclose(project(cone, p), p, rtol=1e-12, atol=1e-12 * np.abs(p).max())  # idempotent
    np.testing.assert_allclose(project(cone, 8.0 * v), 8.0 * p, rtol=1e-12, atol=1e-300)  # positively homogeneous
    dual = np.empty(3)
    cone.project_dual_into(-v, dual)
    np.testing.assert_allclose(p - dual, v, rtol=1e-12, atol=1e-12 * np.abs(v).max())  # Moreau: v = Π_K(v) − Π_K*(−v)


def test_projection_of_random_points_and_non_finite_ones(rng):
    cone = m.ExponentialConeCpp(500)
    v = rng.standard_normal(1500) * 10.0 ** rng.uniform(-3, 3, 1500)
    p = project(cone, v)
    for k in range(500):
        certificate(v[3 * k:3 * k + 3], p[3 * k:3 * k + 3])
    bad = np.array([np.nan, 1.0, 1.0, 1.0, 2.0, 3.0])
    out = project(m.ExponentialConeCpp(2), bad)
    assert np.all(np.isnan(out[:3]))
    np.testing.assert_array_equal(out[3:], project(m.ExponentialConeCpp(1), bad[3:]))


# --- what the exponential cone refuses ----------------------------------------------------------------------


def test_refusals(rng):
    cone = m.ExponentialConeCpp(1)
    s, z = interior_exp(rng, 1), dual_point(rng)
    primal_only = np.array([1.0, 1.0, 3.0])  # inside K, outside K* (x > 0)
    dual_only = np.array([-1.0, -1.0, 2.0])  # inside K*, outside K (y < 0)
    for method, args in [("scaling_point_into", (s, z)), ("scaled_point_into", (s, z)),
                         ("scaling_apply_into", (s, z, s)), ("jordan_product_into", (s, z)),
                         ("jordan_divide_into", (s, z))]:
        raises(f"{method} is defined for symmetric cones only", getattr(cone, method), *args, np.empty(3))
    raises("symmetric_scaling_matrix_into requires z strictly inside the dual exponential cone",
           cone.symmetric_scaling_matrix_into, s, primal_only, np.empty(9))
    raises("barrier_value requires s strictly inside the exponential cone", cone.barrier_value, dual_only)
    raises("dual_step_length requires z strictly inside the dual exponential cone", cone.dual_step_length, primal_only, s)
    raises("step_length requires finite entries in ds", cone.step_length, s, np.array([np.inf, 0.0, 0.0]))
