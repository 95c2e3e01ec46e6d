"""PSD cone on host arrays beside NumPy references measured in the same run:
eigen-decomposition (through violation) and projection per block and, for
small orders, over a batch of 10^4 blocks against NumPy's stacked eigh; the NT
scaling operator in batches of 10^4 against a batched NumPy construction.

ratio = NumPy time / module time (above 1: the module is faster)."""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
import _cpp_cuda as m  # noqa: E402
from harness import best_time, fmt_time, print_table  # noqa: E402

R2 = np.sqrt(2.0)


def svec_batch(x):
    n = x.shape[-1]
    rows, cols = np.tril_indices(n)
    return x[..., rows, cols] * np.where(rows == cols, 1.0, R2)


def smat_batch(v, n):
    rows, cols = np.tril_indices(n)
    x = np.zeros(v.shape[:-1] + (n, n))
    vals = v * np.where(rows == cols, 1.0, 1.0 / R2)
    x[..., rows, cols] = vals
    x[..., cols, rows] = vals
    return x


def np_project(v, n):
    lam, vec = np.linalg.eigh(smat_batch(v, n))
    return svec_batch((vec * np.maximum(lam, 0.0)[..., None, :]) @ np.swapaxes(vec, -1, -2))


def np_violation(v, n):
    lam = np.linalg.eigvalsh(smat_batch(v, n))
    return np.sqrt(np.sum(np.minimum(lam, 0.0) ** 2, axis=-1))


def np_power(x, e):
    lam, vec = np.linalg.eigh(x)
    return (vec * (lam**e)[..., None, :]) @ np.swapaxes(vec, -1, -2)


def np_operator(s, z, n):
    smat_s, smat_z = smat_batch(s, n), smat_batch(z, n)
    ph, mh = np_power(smat_s, 0.5), np_power(smat_s, -0.5)
    w = mh @ np_power(ph @ smat_z @ ph, 0.5) @ mh
    rows, cols = np.tril_indices(n)
    p, q = rows[:, None], cols[:, None]
    r, u = rows[None, :], cols[None, :]
    x = np.where(r == u, w[:, p, r] * w[:, q, r], (w[:, p, r] * w[:, q, u] + w[:, p, u] * w[:, q, r]) / R2)
    return np.where(p == q, x, x * R2)


def random_vectors(rng, batch, n, definite=False):
    a = rng.standard_normal((batch, n, n))
    x = a @ np.swapaxes(a, -1, -2) + n * np.eye(n) if definite else a + np.swapaxes(a, -1, -2)
    return np.ascontiguousarray(svec_batch(x))


def eigen_rows(rng):
    rows = []
    for n in [3, 8, 16, 32, 64]:
        cone = m.PsdConeCpp(n)
        v = random_vectors(rng, 1, n)[0]
        out = np.empty(cone.rows)
        for name, ours, ref in [
            ("violation (eigen)", lambda: cone.violation(v), lambda: np_violation(v, n)),
            ("project_into", lambda: cone.project_into(v, out), lambda: np_project(v, n)),
        ]:
            t_ours, t_ref = best_time(ours, min_seconds=0.3), best_time(ref, min_seconds=0.3)
            rows.append([name, str(n), "1", fmt_time(t_ours), fmt_time(t_ref), f"{t_ref / t_ours:6.2f}"])
    batch = 10**4
    for n in [3, 5, 8]:
        cone = m.PsdConeCpp(n)
        vs = random_vectors(rng, batch, n)
        out = np.empty(cone.rows)
        blocks = list(vs)

        def ours_violation():
            for v in blocks:
                cone.violation(v)

        def ours_project():
            for v in blocks:
                cone.project_into(v, out)

        for name, ours, ref in [
            ("violation (eigen)", ours_violation, lambda: np_violation(vs, n)),
            ("project_into", ours_project, lambda: np_project(vs, n)),
        ]:
            t_ours, t_ref = best_time(ours, rounds=3), best_time(ref, rounds=3)
            rows.append([name, str(n), f"{batch}", fmt_time(t_ours / batch), fmt_time(t_ref / batch),
                         f"{t_ref / t_ours:6.2f}"])
    print_table("PSD eigen-decomposition and projection (time per block; batches: one call per block "
                "against NumPy's stacked eigh)", ["operation", "n", "blocks", "module", "numpy", "ratio"], rows)


def scaling_rows(rng):
    rows = []
    batch = 10**4
    for n in [2, 3, 5, 10]:
        cone = m.PsdConeCpp(n)
        s = random_vectors(rng, batch, n, definite=True)
        z = random_vectors(rng, batch, n, definite=True)
        sf, zf = s.ravel(), z.ravel()
        out = np.empty(batch * cone.rows**2)
        t_ours = best_time(lambda: cone.nt_scaling_matrix_batch_into(sf, zf, out, batch), rounds=3)
        t_ref = best_time(lambda: np_operator(s, z, n), rounds=3)
        diff = np.abs(out.reshape(batch, cone.rows, cone.rows) - np_operator(s, z, n)).max()
        rows.append([str(n), f"{batch}", fmt_time(t_ours), fmt_time(t_ref), f"{t_ref / t_ours:6.2f}",
                     f"{t_ours / batch * 1e9:8.1f}", f"{diff:.1e}"])
    print_table("PSD NT scaling operator, batches of 10^4 (NumPy: stacked eigh powers, np.matmul, operator from W)",
                ["n", "batch", "module", "numpy", "ratio", "ns/block", "max diff"], rows)


def main():
    rng = np.random.default_rng(5)
    eigen_rows(rng)
    scaling_rows(rng)


if __name__ == "__main__":
    main()
