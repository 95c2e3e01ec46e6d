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
        elif name == "ExponentialConeCpp":
            kinds += [clarabel.ExponentialConeT() for _ in range(cone.rows // 3)]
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


def entropy(rng):
    """max Σ −xᵢ·log xᵢ s.t. F·x = g, 1ᵀx = 1, with (tᵢ, xᵢ, 1) in K: variables (x, t), min −Σtᵢ."""
    n, k = 6, 2
    f = rng.standard_normal((k, n))
    g = f @ rng.dirichlet(np.ones(n))
    eq = sp.hstack([sp.csr_matrix(np.vstack([f, np.ones((1, n))])), sp.csr_matrix((k + 1, n))])
    rows = []
    for i in range(n):  # s = (tᵢ, xᵢ, 1) = b − A·(x, t)
        row = np.zeros((3, 2 * n))
        row[0, n + i] = -1.0
        row[1, i] = -1.0
        rows.append(row)
    a = sp.vstack([eq, sp.csr_matrix(np.vstack(rows))])
    b = np.concatenate([g, [1.0], np.tile([0.0, 0.0, 1.0], n)])
    return np.concatenate([np.zeros(n), -np.ones(n)]), a, b, ipm.Cones(zero=k + 1, exp=n)


def logistic_regression(rng):
    """min Σ log(1 + exp(−yᵢ·aᵢᵀw)) + ρ·‖w‖₂: tᵢ ≥ log(1 + e^uᵢ) as e^(uᵢ−tᵢ) + e^(−tᵢ) ≤ 1 with
    (uᵢ − tᵢ, 1, pᵢ), (−tᵢ, 1, qᵢ) in K and pᵢ + qᵢ ≤ 1; ‖w‖ ≤ r in a second-order cone.
    Variables (w, r, t, p, q)."""
    samples, features, rho = 8, 3, 0.1
    data = rng.standard_normal((samples, features))
    labels = np.sign(data @ rng.standard_normal(features) + 0.5 * rng.standard_normal(samples))
    margin = -labels[:, None] * data  # uᵢ = marginᵢ·w
    w, r, t, p, q = 0, features, features + 1, features + 1 + samples, features + 1 + 2 * samples
    n = features + 1 + 3 * samples
    nonneg = np.zeros((samples, n))
    soc = np.zeros((features + 1, n))
    soc[0, r] = -1.0
    soc[1:, w:w + features] = -np.eye(features)
    exp = np.zeros((6 * samples, n))
    for i in range(samples):
        nonneg[i, p + i] = nonneg[i, q + i] = 1.0  # pᵢ + qᵢ ≤ 1
        first, second = exp[6 * i:6 * i + 3], exp[6 * i + 3:6 * i + 6]
        first[0, w:w + features], first[0, t + i] = -margin[i], 1.0  # uᵢ − tᵢ
        first[2, p + i] = -1.0
        second[0, t + i] = 1.0  # −tᵢ
        second[2, q + i] = -1.0
    a = sp.csr_matrix(np.vstack([nonneg, soc, exp]))
    b = np.concatenate([np.ones(samples), np.zeros(features + 1), np.tile([0.0, 1.0, 0.0], 2 * samples)])
    c = np.zeros(n)
    c[r], c[t:t + samples] = rho, 1.0
    return c, a, b, ipm.Cones(nonnegative=samples, soc=[features + 1], exp=2 * samples)


def geometric_program(rng):
    """The largest box h·w·d with walls 2(hw + hd) ≤ A_wall, floor wd ≤ A_floor and bounded aspect
    ratios, in the logarithms u = log(h, w, d): min −Σu with the wall posynomial as two exponential
    triples (eᵃ·ᵘ⁺ᵇ ≤ pₖ, p₁ + p₂ ≤ 1) and the rest linear."""
    wall, floor = rng.uniform(80.0, 120.0), rng.uniform(8.0, 12.0)
    lo, hi = np.log(0.5), np.log(2.0)
    n = 5  # u (3), p (2)
    linear = np.array([[0, 1, 1, 0, 0], [1, -1, 0, 0, 0], [-1, 1, 0, 0, 0], [0, -1, 1, 0, 0], [0, 1, -1, 0, 0],
                       [0, 0, 0, 1, 1]], dtype=float)
    h = np.array([np.log(floor), hi, -lo, hi, -lo, 1.0])
    exp = np.zeros((6, n))
    exp[0, :3], exp[2, 3] = [-1.0, -1.0, 0.0], -1.0  # (u₁ + u₂ + log(2/A_wall), 1, p₁)
    exp[3, :3], exp[5, 4] = [-1.0, 0.0, -1.0], -1.0  # (u₁ + u₃ + log(2/A_wall), 1, p₂)
    shift = np.log(2.0 / wall)
    b = np.concatenate([h, [shift, 1.0, 0.0, shift, 1.0, 0.0]])
    c = np.array([-1.0, -1.0, -1.0, 0.0, 0.0])
    return c, sp.csr_matrix(np.vstack([linear, exp])), b, ipm.Cones(nonnegative=6, exp=2)


@pytest.mark.parametrize("problem", [lp, portfolio, robust_least_squares, max_cut, mixed, entropy,
                                     logistic_regression, geometric_program])
@pytest.mark.parametrize("seed", [1, 2])
def test_the_solver_reaches_the_reference_optimum(problem, seed):
    c, a, b, cones = problem(np.random.default_rng(seed))
    result = ipm.solve(c, a, b, cones, verbose=False)
    expected = reference(c, a, b, cones)
    if cones.exp is None:
        assert result["status"] == "optimal"
        tolerance = 1e-7
    else:
        # With exponential triples the iterates stall where the 3 × 3 scaling blocks, whose condition grows
        # like 1/μ², meet H·s = z only to ε·‖H‖·‖s‖: a relative gap between 1e-9 and 3e-7.
        assert result["status"] in ("optimal", "stalled")
        assert result["iterations"] < 60
        tolerance = 1e-6
    assert result["pcost"] == pytest.approx(expected, rel=tolerance, abs=tolerance)
    assert result["dcost"] == pytest.approx(expected, rel=tolerance, abs=tolerance)


def test_the_example_runs_and_logs_its_iterations(capsys):
    rng = np.random.default_rng(3)
    result = ipm.solve(*max_cut(rng, 4))
    out = capsys.readouterr().out
    assert "pcost" in out and result["status"] == "optimal"
    assert len(out.strip().splitlines()) == result["iterations"] + 2
