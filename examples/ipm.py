"""A compact primal-dual interior-point method whose cone work is done by the
module: Mehrotra's predictor-corrector with the Nesterov-Todd scaling and its
second-order correction, for

    minimise cᵀx  subject to  A·x + s = b,  s in K,

K a product of zero, nonnegative, second-order and PSD cones (svec form),
laid end to end in that order. The dual is: maximise −bᵀz subject to
Aᵀz + c = 0, z in K*.

Each iteration refills the values of one sparse KKT matrix in place with the
module's symmetric fills (−H⁻¹ in the cones' rows), factorises it with
SciPy and takes two Newton steps; every scaled point, Jordan product and
division, scaling application and step length is a module call.

Run it for a small example: python examples/ipm.py
"""

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import _cpp_cuda as m


class Cones:
    """A product of cones: `zero` equality rows, `nonnegative` inequality rows,
    second-order cones of the dimensions `soc`, PSD cones of the orders `psd`."""

    def __init__(self, zero=0, nonnegative=0, soc=(), psd=()):
        cones = [m.ZeroConeCpp(zero)] if zero else []
        cones += [m.NonnegativeConeCpp(nonnegative)] if nonnegative else []
        cones += [m.SecondOrderConeCpp(d) for d in soc] + [m.PsdConeCpp(n) for n in psd]
        self.blocks, start = [], 0
        for cone in cones:
            self.blocks.append((cone, slice(start, start + cone.rows)))
            start += cone.rows
        self.rows = start
        self.degree = sum(cone.barrier_degree for cone, _ in self.blocks)
        self.scaled = [(c, sl) for c, sl in self.blocks if not isinstance(c, m.ZeroConeCpp)]

    def unit(self):
        """e, the identity of the Jordan algebra (zero on the equality rows)."""
        e = np.zeros(self.rows)
        for cone, sl in self.scaled:
            if isinstance(cone, m.PsdConeCpp):
                e[sl] = np.eye(cone.dim)[np.tril_indices(cone.dim)]
            elif isinstance(cone, m.SecondOrderConeCpp):
                e[sl.start] = 1.0
            else:
                e[sl] = 1.0
        return e

    def each(self, method, *vectors, **options):
        """method(*slices, out) on every cone that has a scaling (zeros elsewhere)."""
        out = np.zeros(self.rows)
        for cone, sl in self.scaled:
            getattr(cone, method)(*(v[sl] for v in vectors), out[sl], **options)
        return out

    def step(self, s, ds, z, dz):
        """The largest step to the boundary of K for s and of K* for z."""
        return min(min(cone.step_length(s[sl], ds[sl], 1e300), cone.dual_step_length(z[sl], dz[sl], 1e300))
                   for cone, sl in self.blocks)

    def pattern(self):
        """The pattern of the cones' blocks (upper triangles, dense within a cone)."""
        parts = [sp.csr_matrix(np.triu(np.ones((cone.rows, cone.rows)))
                               if isinstance(cone, (m.SecondOrderConeCpp, m.PsdConeCpp)) else sp.eye(cone.rows))
                 for cone, _ in self.blocks]
        return sp.block_diag(parts, format="csr")


class Kkt:
    """The upper triangle of [[0, Aᵀ], [A, −H⁻¹]] in CSR form, refilled in place."""

    def __init__(self, a, cones):
        self.n, self.cones = a.shape[1], cones
        self.upper = sp.bmat([[None, a.T], [sp.csr_matrix((cones.rows, self.n)), cones.pattern()]], format="csr")
        self.upper.sort_indices()
        # The module takes int64 indices; SciPy may hold int32 ones.
        self.indptr, self.indices = self.upper.indptr.astype(np.int64), self.upper.indices.astype(np.int64)

    def factor(self, s, z):
        u = self.upper
        for cone, sl in self.cones.blocks:  # H⁻¹ into the cones' rows, then negated
            cone.symmetric_hmatrix_csr_values_into(s[sl], z[sl], self.indptr, self.indices, u.data, self.n + sl.start,
                                                   inverse=True)
        u.data[u.indptr[self.n]:] *= -1.0
        self.full = (u + u.T - sp.diags(u.diagonal())).tocsc()
        self.lu = spla.splu(self.full)

    def solve(self, rhs):
        x = self.lu.solve(rhs)
        for _ in range(2):  # iterative refinement
            x += self.lu.solve(rhs - self.full @ x)
        return x


def solve(c, a, b, cones, tol=1e-9, max_iter=60, verbose=True):
    """The optimum of min cᵀx s.t. a·x + s = b, s in `cones` (a: SciPy sparse).
    Returns a dict with x, s, z, the costs, the iteration count and a status."""
    n = a.shape[1]
    kkt = Kkt(sp.csr_matrix(a), cones)
    e = cones.unit()
    # Start: the least-norm s and z with A·x + s = b and Aᵀz + c = 0, shifted
    # into the interior along e (s + t·e is inside from t = 1/step(e, s) on).
    kkt.factor(e, e)  # H = I
    x = kkt.solve(np.concatenate([np.zeros(n), b]))[:n]
    s = b - a @ x
    z = kkt.solve(np.concatenate([-c, np.zeros(cones.rows)]))[n:]
    for v in (s, z):
        inside_from = min((cone.step_length(e[sl], v[sl], 1e300) for cone, sl in cones.scaled), default=1e300)
        v += (1.0 / inside_from + 1.0) * e
    if verbose:
        print(f"{'it':>3} {'pcost':>14} {'dcost':>14} {'gap':>9} {'pres':>9} {'dres':>9} {'step':>6}")
    status, alpha = "max_iter", 0.0
    for it in range(max_iter):
        rp, rd = a @ x + s - b, a.T @ z + c
        pcost, dcost = c @ x, -b @ z
        gap = s @ z
        pres, dres = np.linalg.norm(rp) / max(1.0, np.linalg.norm(b)), np.linalg.norm(rd) / max(1.0, np.linalg.norm(c))
        rel_gap = gap / max(1.0, abs(pcost))
        if verbose:
            print(f"{it:3d} {pcost:14.7e} {dcost:14.7e} {gap:9.2e} {pres:9.2e} {dres:9.2e} {alpha:6.3f}")
        if pres < tol and dres < tol and rel_gap < tol:
            status = "optimal"
            break
        mu = gap / cones.degree
        kkt.factor(s, z)
        lam = cones.each("scaled_point_into", s, z)

        def newton(rc):
            # λ∘(W·ds + W⁻¹·dz) = rc gives ds = W⁻¹·(λ \ rc) − H⁻¹·dz.
            u = cones.each("scaling_apply_into", s, z, cones.each("jordan_divide_into", lam, rc), inverse=True)
            sol = kkt.solve(np.concatenate([-rd, -rp - u]))
            dx, dz = sol[:n], sol[n:]
            h_inv_dz = cones.each("scaling_apply_into", s, z, cones.each("scaling_apply_into", s, z, dz, inverse=True),
                                  inverse=True)
            return dx, u - h_inv_dz, dz

        lam_lam = cones.each("jordan_product_into", lam, lam)
        dx, ds, dz = newton(-lam_lam)  # predictor: the affine direction
        alpha_aff = min(1.0, cones.step(s, ds, z, dz))
        sigma = (1.0 - alpha_aff) ** 3
        # Corrector: centring and the second-order term (W·ds)∘(W⁻¹·dz) of the scaled directions.
        correction = cones.each("jordan_product_into", cones.each("scaling_apply_into", s, z, ds),
                                cones.each("scaling_apply_into", s, z, dz, inverse=True))
        dx, ds, dz = newton(-lam_lam - correction + sigma * mu * e)
        alpha = min(1.0, 0.99 * cones.step(s, ds, z, dz))
        x, s, z = x + alpha * dx, s + alpha * ds, z + alpha * dz
    return {"x": x, "s": s, "z": z, "pcost": c @ x, "dcost": -b @ z, "iterations": it, "status": status}


def max_cut(laplacian):
    """The max-cut relaxation max ⟨L, X⟩/4 s.t. diag(X) = 1, X ⪰ 0, in this
    solver's form with x = svec(X): c = −svec(L)/4, rows diag(X) = 1 (zero cone)
    and −x + s = 0 (PSD)."""
    n = laplacian.shape[0]
    rows, cols = np.tril_indices(n)
    svec = np.where(rows == cols, 1.0, np.sqrt(2.0)) * laplacian[rows, cols]
    k = rows.size
    diagonal = sp.csr_matrix((np.ones(n), (np.arange(n), np.flatnonzero(rows == cols))), shape=(n, k))
    a = sp.vstack([diagonal, -sp.eye(k)], format="csc")
    b = np.concatenate([np.ones(n), np.zeros(k)])
    return -svec / 4.0, a, b, Cones(zero=n, psd=[n])


if __name__ == "__main__":
    rng = np.random.default_rng(1)
    weights = np.triu(rng.uniform(size=(6, 6)) < 0.5, 1).astype(float)
    weights += weights.T
    laplacian = np.diag(weights.sum(axis=1)) - weights
    result = solve(*max_cut(laplacian))
    print(f"max-cut relaxation of a 6-node graph: {-result['pcost']:.9f} ({result['status']},"
          f" {result['iterations']} iterations)")
