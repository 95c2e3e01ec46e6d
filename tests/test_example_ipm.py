"""The worked interior-point solver of examples/ipm.py on small seeded LP,
SOCP, SDP and mixed problems, against the independent conic solver Clarabel
(used through its Python API) to 1e-7 relative."""

import sys
from pathlib import Path

import clarabel
import numpy as np
import pytest
import scipy.sparse as sp

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import ipm  # noqa: E402

pytestmark = pytest.mark.deadline(300)


def reference(c, a, b, cones):
    """Clarabel's optimum of the same problem (its cone order is ours)."""
    kinds = []
    for cone, _ in cones.blocks:
        name = type(cone).__name__
        if name == "ZeroConeCpp":
            kinds.append(clarabel.ZeroConeT(cone.rows))
        elif name == "NonnegativeConeCpp":
            kinds.append(clarabel.NonnegativeConeT(cone.rows))
        elif name == "SecondOrderConeCpp":
            kinds.append(clarabel.SecondOrderConeT(cone.rows))
        else:
            kinds.append(clarabel.PSDTriangleConeT(cone.dim))
    settings = clarabel.DefaultSettings()
    settings.verbose = False
    settings.tol_gap_abs = settings.tol_gap_rel = settings.tol_feas = 1e-11
    n = a.shape[1]
    solution = clarabel.DefaultSolver(sp.csc_matrix((n, n)), c, sp.csc_matrix(a), b, kinds, settings).solve()
    assert str(solution.status) == "Solved"
    return solution.obj_val


def lp(rng):
    """min cᵀx s.t. G·x ≤ h, E·x = f, strictly feasible and dual feasible by construction."""
    n, k, e = 6, 14, 2
    g, eq = rng.standard_normal((k, n)), rng.standard_normal((e, n))
    x0 = rng.standard_normal(n)
    h, f = g @ x0 + rng.uniform(0.5, 1.0, k), eq @ x0
    c = -g.T @ rng.uniform(0.5, 1.0, k) - eq.T @ rng.standard_normal(e)
    return c, sp.vstack([sp.csr_matrix(eq), sp.csr_matrix(g)]), np.concatenate([f, h]), ipm.Cones(zero=e,
                                                                                                     nonnegative=k)


def portfolio(rng):
    """max μᵀw s.t. ‖Fᵀw‖ ≤ σ (risk), 1ᵀw = 1, w ≥ 0."""
    k, factors = 8, 4
    mu, f = rng.uniform(0.0, 0.2, k), 0.3 * rng.standard_normal((k, factors))
    sigma = 0.5 * np.linalg.norm(f.T @ np.full(k, 1.0 / k)) + 0.05
    a = sp.vstack([sp.csr_matrix(np.ones((1, k))), -sp.eye(k), sp.csr_matrix(np.vstack([np.zeros((1, k)), -f.T]))])
    b = np.concatenate([[1.0], np.zeros(k), [sigma], np.zeros(factors)])
    return -mu, a, b, ipm.Cones(zero=1, nonnegative=k, soc=[factors + 1])


def robust_least_squares(rng):
    """min ‖A·x − y‖₂ + ρ·‖x‖₂ with epigraph variables (t₁, t₂, x)."""
    rows, n, rho = 10, 5, 0.5
    mat, y = rng.standard_normal((rows, n)), rng.standard_normal(rows)
    a = np.zeros((rows + 1 + n + 1, n + 2))
    a[0, 0] = -1.0
    a[1:rows + 1, 2:] = -mat
    a[rows + 1, 1] = -1.0
    a[rows + 2:, 2:] = -np.eye(n)
    b = np.concatenate([[0.0], -y, [0.0], np.zeros(n)])
    c = np.concatenate([[1.0, rho], np.zeros(n)])
    return c, sp.csr_matrix(a), b, ipm.Cones(soc=[rows + 1, n + 1])


def max_cut(rng, n=6):
    weights = np.triu(rng.uniform(size=(n, n)) < 0.6, 1) * rng.uniform(0.5, 2.0, (n, n))
    weights += weights.T
    return ipm.max_cut(np.diag(weights.sum(axis=1)) - weights)


def mixed(rng):
    """A box (nonnegative), an epigraph ‖B·x − d‖ ≤ t (second-order) and an LMI
    M₀ + Σ x_i·M_i ⪰ 0 (PSD of order 4): min cᵀx + t."""
    n, order = 4, 4
    c = np.concatenate([rng.standard_normal(n), [1.0]])
    box = sp.hstack([sp.vstack([sp.eye(n), -sp.eye(n)]), sp.csr_matrix((2 * n, 1))])
    bmat, d = rng.standard_normal((3, n)), rng.standard_normal(3)
    soc = np.zeros((4, n + 1))
    soc[0, n] = -1.0
    soc[1:, :n] = -bmat
    rows, cols = np.tril_indices(order)
    factor = np.where(rows == cols, 1.0, np.sqrt(2.0))
    mats = [(lambda q: (q + q.T) / 2)(rng.standard_normal((order, order))) for _ in range(n)]
    lmi = np.zeros((rows.size, n + 1))
    for i, mi in enumerate(mats):
        lmi[:, i] = -factor * mi[rows, cols]
    m0 = 3.0 * np.eye(order)
    a = sp.vstack([box, sp.csr_matrix(soc), sp.csr_matrix(lmi)])
    b = np.concatenate([np.ones(2 * n), [0.0], -d, factor * m0[rows, cols]])
    return c, a, b, ipm.Cones(nonnegative=2 * n, soc=[4], psd=[order])


@pytest.mark.parametrize("problem", [lp, portfolio, robust_least_squares, max_cut, mixed])
@pytest.mark.parametrize("seed", [1, 2])
def test_the_solver_reaches_the_reference_optimum(problem, seed):
    c, a, b, cones = problem(np.random.default_rng(seed))
    result = ipm.solve(c, a, b, cones, verbose=False)
    assert result["status"] == "optimal"
    expected = reference(c, a, b, cones)
    assert result["pcost"] == pytest.approx(expected, rel=1e-7, abs=1e-7)
    assert result["dcost"] == pytest.approx(expected, rel=1e-7, abs=1e-7)


def test_the_example_runs_and_logs_its_iterations(capsys):
    rng = np.random.default_rng(3)
    result = ipm.solve(*max_cut(rng, 4))
    out = capsys.readouterr().out
    assert "pcost" in out and result["status"] == "optimal"
    assert len(out.strip().splitlines()) == result["iterations"] + 2
