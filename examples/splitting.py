"""A compact operator-splitting (ADMM) solver whose cone work is done by the
module's projections, for

    minimise cᵀx  subject to  A·x + s = b,  s in K,

K a product of zero, nonnegative, second-order, PSD (svec form) and
exponential cones, laid end to end in that order. The dual is: maximise
−bᵀy subject to Aᵀy + c = 0, y in K*.

Each iteration: an x-step through one cached sparse factorisation of
σI + ρAᵀA, then the cone step by Moreau's decomposition of
v = b − A·x − y/ρ: s = Π_K(v) and y = ρ·Π_K*(−v) (so y stays in K*), every
projection a batched module call per kind of cone; over-relaxation, Ruiz
equilibration that keeps each cone a cone, and ρ balanced between the
residuals now and then (with a new factorisation). It stops when the primal
and dual residuals and the duality gap are small relative to the data.

Run it for a small example: python examples/splitting.py
"""

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import _cpp_cuda as m


class Cones:
    """A product of cones: `zero` equality rows, `nonnegative` inequality rows,
    second-order cones of the dimensions `soc`, PSD cones of the orders `psd`
    and `exp` exponential-cone triples. Cones of one kind and size are
    projected as one batch."""

    def __init__(self, zero=0, nonnegative=0, soc=(), psd=(), exp=0):
        self.groups, start = [], 0  # (module object, slice, batch, kind)

        def add(cone, batch, kind):
            nonlocal start
            rows = cone.rows * batch
            self.groups.append((cone, slice(start, start + rows), batch, kind))
            start += rows

        if zero:
            add(m.ZeroConeCpp(zero), 1, "zero")
        if nonnegative:
            add(m.NonnegativeConeCpp(nonnegative), 1, "orthant")
        # Consecutive cones of one size form one batch; the order of the rows stays as given.
        for kind, sizes, cls in (("soc", soc, m.SecondOrderConeCpp), ("psd", psd, m.PsdConeCpp)):
            index = 0
            while index < len(sizes):
                run = 1
                while index + run < len(sizes) and sizes[index + run] == sizes[index]:
                    run += 1
                add(cls(sizes[index]), run, kind)
                index += run
        if exp:
            add(m.ExponentialConeCpp(exp), 1, "exp")
        self.rows = start

    def blocks(self):
        """(first row, rows) of every cone whose rows must share one scaling factor."""
        for cone, sl, batch, kind in self.groups:
            if kind in ("zero", "orthant"):
                yield from ((row, 1) for row in range(sl.start, sl.stop))
            else:
                size = 3 if kind == "exp" else cone.rows
                yield from ((row, size) for row in range(sl.start, sl.stop, size))

    def project(self, v):
        """Π_K(v) and Π_K*(−v), cone kind by cone kind."""
        primal, dual = np.empty_like(v), np.empty_like(v)
        minus = -v
        for cone, sl, batch, kind in self.groups:
            if kind == "exp":
                cone.project_exact_into(v[sl], primal[sl])  # project_into is the defined repair, not Π_K
            else:
                cone.project_batch_into(v[sl], primal[sl], batch)
            cone.project_dual_into(minus[sl], dual[sl], batch)
        return primal, dual


def equilibrate(a, cones, iterations=15):
    """Ruiz equilibration D·A·E: rows and columns scaled towards unit ∞-norm,
    the rows of one cone (other than the orthant's) by one factor, so that
    D·K = K."""
    a = sp.csr_matrix(a, copy=True)
    d, e = np.ones(a.shape[0]), np.ones(a.shape[1])
    blocks = list(cones.blocks())
    for _ in range(iterations):
        row_norm = np.sqrt(np.maximum(abs(a).max(axis=1).toarray().ravel(), 1e-8))
        for first, size in blocks:
            if size > 1:
                row_norm[first:first + size] = row_norm[first:first + size].max()
        col_norm = np.sqrt(np.maximum(abs(a).max(axis=0).toarray().ravel(), 1e-8))
        a = sp.diags(1.0 / row_norm) @ a @ sp.diags(1.0 / col_norm)
        d /= row_norm
        e /= col_norm
    return a.tocsc(), d, e


def solve(c, a, b, cones, eps=1e-8, max_iter=20000, rho=0.1, sigma=1e-6, alpha=1.6, verbose=True):
    """The optimum of min cᵀx s.t. a·x + s = b, s in `cones` (a: SciPy sparse).
    Returns a dict with x, s, y, the costs, the iteration count and a status."""
    scaled, d, e = equilibrate(a, cones)
    cost_scale = 1.0 / max(1.0, np.abs(c * e).max())
    cs, bs = c * e * cost_scale, b * d
    n, rows = scaled.shape[1], scaled.shape[0]
    x, s, y = np.zeros(n), np.zeros(rows), np.zeros(rows)

    def factor(rho):
        return spla.splu((sigma * sp.eye(n) + rho * (scaled.T @ scaled)).tocsc())

    lu = factor(rho)
    if verbose:
        print(f"{'it':>6} {'pcost':>14} {'dcost':>14} {'pres':>9} {'dres':>9} {'rho':>8}")
    status = "max_iter"
    for it in range(max_iter):
        x = lu.solve(sigma * x - cs + rho * (scaled.T @ (bs - s - y / rho)))
        ax = scaled @ x
        relaxed = alpha * ax + (1.0 - alpha) * (bs - s)
        v = bs - relaxed - y / rho
        s, dual = cones.project(v)
        y = rho * dual
        if it % 25 == 0 or it == max_iter - 1:
            # Residuals and gap in the original units.
            pres = np.abs((ax + s - bs) / d).max()
            dres = np.abs((scaled.T @ y + cs) / e).max() / cost_scale
            pcost, dcost = c @ (e * x), -(b * d) @ y / cost_scale
            p_scale = 1.0 + max(np.abs(ax / d).max(), np.abs(s / d).max(), np.abs(b).max())
            d_scale = 1.0 + max(np.abs((scaled.T @ y) / e).max() / cost_scale, np.abs(c).max())
            gap_ok = abs(pcost - dcost) <= eps * (1.0 + abs(pcost) + abs(dcost))
            if verbose and it % 500 == 0:
                print(f"{it:6d} {pcost:14.7e} {dcost:14.7e} {pres:9.2e} {dres:9.2e} {rho:8.1e}")
            if pres <= eps * p_scale and dres <= eps * d_scale and gap_ok:
                status = "optimal"
                break
            # Balance the residuals: ρ up when the primal one lags, down when the dual one does.
            ratio = np.sqrt((pres / p_scale) / max(dres / d_scale, 1e-300))
            if it > 0 and (ratio > 5.0 or ratio < 0.2):
                rho = float(np.clip(rho * ratio, 1e-6, 1e6))
                lu = factor(rho)
    x, s, y = e * x, s / d, d * y / cost_scale
    return {"x": x, "s": s, "y": y, "pcost": c @ x, "dcost": -b @ y, "iterations": it, "status": status}


if __name__ == "__main__":
    # min x₀ + x₁ s.t. ‖(x₀ − 1, x₁ − 2)‖ ≤ 1.5, x ≥ 0: the optimum lies on x₀ = 0, at x₁ = 2 − √1.25.
    a = sp.csr_matrix(np.array([[-1.0, 0.0], [0.0, -1.0], [0.0, 0.0], [-1.0, 0.0], [0.0, -1.0]]))
    b = np.array([0.0, 0.0, 1.5, -1.0, -2.0])
    result = solve(np.array([1.0, 1.0]), a, b, Cones(nonnegative=2, soc=[3]))
    print(f"optimum {result['pcost']:.6f} ({result['status']}, {result['iterations']} iterations); "
          f"exact {2.0 - np.sqrt(1.25):.6f}")
