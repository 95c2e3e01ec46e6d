"""The exponential cone's toolkit on 10^6 host triples, each figure beside
vectorised NumPy of the same formulas measured in the same run.

ratio = NumPy time / module time (above 1: the module is faster)."""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
import _cpp_cuda as m  # noqa: E402
from harness import best_time, fmt_time, print_table  # noqa: E402

N = 1_000_000


def interior(rng, n):
    x = rng.uniform(-2.0, 1.0, n)
    y = rng.uniform(0.2, 2.0, n)
    z = y * np.exp(x / y) + rng.uniform(0.1, 1.0, n)
    return np.stack([x, y, z], axis=1)


def dual_interior(rng, n):
    p = rng.uniform(0.2, 2.0, n)
    v = rng.uniform(-1.0, 1.0, n)
    w = p * np.exp(-v / p - 1.0) * rng.uniform(1.2, 3.0, n)
    return np.stack([-p, v, w], axis=1)


def np_gradient(s):
    x, y, z = s.T
    r = np.log(z / y)
    psi = y * r - x
    return np.stack([1.0 / psi, -(r - 1.0) / psi - 1.0 / y, -(y + psi) / (z * psi)], axis=1)


def np_hessian(s):
    x, y, z = s.T
    r = np.log(z / y)
    psi = y * r - x
    g = np.stack([-1.0 / psi, (r - 1.0) / psi, (y / z) / psi], axis=1)
    h = g[:, :, None] * g[:, None, :]
    inv = 1.0 / psi
    h[:, 1, 1] += inv / y + 1.0 / (y * y)
    h[:, 1, 2] -= inv / z
    h[:, 2, 1] -= inv / z
    h[:, 2, 2] += inv * (y / z) / z + 1.0 / (z * z)
    return h


def np_conjugate(zv):
    """s̃ = −∇F*(z): ω(ζ) by the series / ζ − log ζ start and two Fritsch–Shafer–Crowley steps."""
    u, v, w = zv.T
    p = -u
    t = 1.0 + v / p + np.log(w / p)
    d = np.where(t < 1.0, t * (0.5 + t * (1.0 / 16.0 - t / 192.0)), t - np.log1p(t))
    for _ in range(2):
        q = 1.0 + d
        r = t - d - np.log1p(d)
        a = 1.0 + q
        c = a * (a + 2.0 * r / 3.0)
        d = d + q * (r / a) * ((c - r / 2.0) / (c - r))
    pd = p * d
    return np.stack([(np.log1p(d) - d - np.log(w / p)) / pd, 1.0 / pd, (1.0 + d) / (w * d)], axis=1)


def np_scaling(s, zv):
    """The Dahl–Andersen block from its defining formula."""
    mu = np.einsum("ki,ki->k", s, zv) / 3.0
    zt = -np_gradient(s)
    st = np_conjugate(zv)
    mut = np.einsum("ki,ki->k", st, zt) / 3.0
    g = np_hessian(s)
    gst = np.einsum("kij,kj->ki", g, st)
    t = gst - mut[:, None] * zt
    dz = zv - mu[:, None] * zt
    outer = lambda a: a[:, :, None] * a[:, None, :]  # noqa: E731
    return (mu[:, None, None] * g + outer(zv) / (3.0 * mu)[:, None, None]
            + outer(dz) / (3.0 * mu * (mu * mut - 1.0))[:, None, None] - mu[:, None, None] * outer(zt) / 3.0
            - mu[:, None, None] * outer(t) / (np.einsum("ki,ki->k", st, gst) - 3.0 * mut * mut)[:, None, None])


def np_project(v, iterations=40):
    """Π_K(v) by the same cases and root equation h(ρ) = a·e^ρ − b·e^−ρ − z₀, vectorised: a safeguarded
    Newton step on the bracket [1 − y₀/x₀ or x₀/y₀ − 60, x₀/y₀ or 1 − y₀/x₀ + 60] for every triple."""
    x0, y0, z0 = v.T
    with np.errstate(all="ignore"):
        in_k = (y0 > 0) & (z0 > 0) & (x0 / y0 <= np.log(z0 / y0))
        in_polar = (x0 > 0) & (-z0 > 0) & (-y0 + x0 * (1.0 + np.log(-z0 / x0)) >= 0)
        face = (x0 <= 0) & (y0 <= 0)
        lo = np.where(x0 > 0, 1.0 - y0 / x0, x0 / y0 - 60.0)
        hi = np.where((x0 > 0) & (y0 <= 0), lo + 60.0, np.where(x0 > 0, x0 / y0, x0 / y0))
        rho = 0.5 * (lo + hi)

        def h(r):
            den = r * r - r + 1.0
            a = ((r - 1.0) * x0 + y0) / den
            b = (x0 - r * y0) / den
            m = np.abs(r)
            return a, b, a * np.exp(r - m) - b * np.exp(-r - m) - z0 * np.exp(-m)

        for _ in range(iterations):
            f = h(rho)[2]
            lo = np.where(f < 0, rho, lo)
            hi = np.where(f < 0, hi, rho)
            eps = 1e-8 * np.maximum(1.0, np.abs(rho))
            slope = (h(rho + eps)[2] - f) / eps
            nxt = rho - f / slope
            rho = np.where((slope > 0) & (nxt > lo) & (nxt < hi), nxt, 0.5 * (lo + hi))
        a, b, _ = h(rho)
        p = np.stack([a * rho, a, a * np.exp(rho)], axis=1)
    p = np.where(in_k[:, None], v, p)
    p = np.where(in_polar[:, None], 0.0, p)
    return np.where(face[:, None], np.stack([x0, 0 * x0, np.maximum(z0, 0)], axis=1), p)


def main():
    rng = np.random.default_rng(0)
    s, zv = interior(rng, N), dual_interior(rng, N)
    v = rng.standard_normal((N, 3)) * 10.0 ** rng.uniform(-2, 2, (N, 1))
    one = m.ExponentialConeCpp(1)
    flat_s, flat_z, flat_v = s.ravel(), zv.ravel(), v.ravel()
    out3, out9 = np.empty(3 * N), np.empty(9 * N)
    cone = m.ExponentialConeCpp(N)
    rows = []
    cases = [
        ("barrier gradient", lambda: one.barrier_gradient_into(flat_s, out3, N), lambda: np_gradient(s), "≥ 5"),
        ("barrier Hessian", lambda: one.barrier_hessian_into(flat_s, out9, N), lambda: np_hessian(s), "≥ 5"),
        ("conjugate gradient", lambda: one.dual_barrier_gradient_into(flat_z, out3, N), lambda: np_conjugate(zv),
         "≥ 5"),
        ("Dahl–Andersen block", lambda: one.symmetric_scaling_matrix_into(flat_s, flat_z, out9, N),
         lambda: np_scaling(s, zv), "≥ 5"),
        ("exact projection", lambda: cone.project_exact_into(flat_v, out3), lambda: np_project(v), "≥ 10"),
    ]
    for name, ours_call, numpy_call, target in cases:
        ours = best_time(ours_call, min_seconds=1.0, rounds=3)
        theirs = best_time(numpy_call, min_seconds=1.0, rounds=3)
        rows.append((f"{name}, 10^6 triples", f"{ours / N * 1e9:.1f} ns/triple ({fmt_time(ours).strip()})",
                     f"{theirs / N * 1e9:.1f} ns/triple", f"{theirs / ours:.1f}", target))
    print_table("Exponential cone toolkit (host, both cores where the module's thresholds allow)",
                ["operation", "module", "NumPy", "ratio", "target"], rows)


if __name__ == "__main__":
    main()
