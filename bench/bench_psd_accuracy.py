"""Accuracy of the two PSD scaling blocks against a 60-digit reference, on
near-complementary pairs S, Z of order 4 (as near an SDP's optimum): the
defined block (nt_scaling_matrix_array, W through matrix square roots) and
the toolkit's symmetric block (W from Cholesky factors and an SVD).

error = ‖H − H_ref‖_F / ‖H_ref‖_F, the worst of five pairs per condition number."""

import sys
from pathlib import Path

import mpmath
import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
import _cpp_cuda as m  # noqa: E402
from harness import print_table  # noqa: E402


def near_complementary(rng, n, kappa):
    q, _ = np.linalg.qr(rng.standard_normal((n, n)))
    a = 1e-3 * rng.standard_normal((n, n))
    turn, _ = np.linalg.qr(np.eye(n) + (a - a.T))
    d = np.array([1.0] * (n // 2) + [1.0 / kappa] * (n - n // 2))
    s = q @ np.diag(d) @ q.T
    z = (q @ turn) @ np.diag(d[::-1]) @ (q @ turn).T
    return (s + s.T) / 2, (z + z.T) / 2


def svec(x):
    rows, cols = np.tril_indices(x.shape[0])
    return np.where(rows == cols, 1.0, np.sqrt(2.0)) * x[rows, cols]


def mp_sqrt(a):
    values, vectors = mpmath.eigsy(a)
    return vectors * mpmath.diag([mpmath.sqrt(v) for v in values]) * vectors.T


def reference_block(s, z):
    """H_ref, the svec operator of X ↦ W·X·W for the exact W of (s, z), in 60 digits."""
    n = s.shape[0]
    with mpmath.workdps(60):
        sm, zm = mpmath.matrix(s.tolist()), mpmath.matrix(z.tolist())
        root = mp_sqrt(sm)
        inv_root = root ** -1
        w = inv_root * mp_sqrt(root * zm * root) * inv_root
        rows, cols = np.tril_indices(n)
        columns = []
        for k in range(rows.size):
            e = mpmath.zeros(n, n)
            value = 1 if rows[k] == cols[k] else 1 / mpmath.sqrt(2)
            e[rows[k], cols[k]] = value
            e[cols[k], rows[k]] = value
            image = w * e * w
            columns.append([image[i, j] * (1 if i == j else mpmath.sqrt(2)) for i, j in zip(rows, cols)])
        return mpmath.matrix(columns).T


def relative_error(h, ref):
    with mpmath.workdps(60):
        diff = mpmath.matrix(h.tolist()) - ref
        return float(mpmath.mnorm(diff, "f") / mpmath.mnorm(ref, "f"))


def main():
    rng = np.random.default_rng(0)
    n = 4
    cone = m.PsdConeCpp(n)
    rows = []
    for kappa in (1e4, 1e6, 1e8, 1e10, 1e12):
        defined, symmetric = 0.0, 0.0
        for _ in range(5):
            s, z = near_complementary(rng, n, kappa)
            ref = reference_block(s, z)
            defined = max(defined, relative_error(cone.nt_scaling_matrix_array(svec(s), svec(z)), ref))
            out = np.empty(cone.rows ** 2)
            cone.symmetric_scaling_matrix_into(svec(s), svec(z), out)
            symmetric = max(symmetric, relative_error(out.reshape(cone.rows, cone.rows), ref))
        rows.append((f"{kappa:.0e}", f"{defined:.1e}", f"{symmetric:.1e}"))
    print_table("PSD scaling blocks against a 60-digit reference (order 4, near-complementary pairs)",
                ["condition number", "defined block", "symmetric block"], rows)


if __name__ == "__main__":
    main()
