"""A compact primal-dual interior-point method whose cone work is done by the
module, for

    minimise cᵀx  subject to  A·x + s = b,  s in K,

K a product of zero, nonnegative, second-order, PSD (svec form) and
exponential cones, laid end to end in that order. The dual is: maximise
−bᵀz subject to Aᵀz + c = 0, z in K*.

Mehrotra's predictor-corrector. On the symmetric cones: the Nesterov-Todd
scaling and its second-order correction. On the exponential cone, which has
no Jordan algebra: the Dahl–Andersen primal-dual scaling H (H·s = z), the
centring term from the barrier gradient (z + σμ·∇F(s) → 0), and a
neighbourhood test from the barrier oracles that shortens a step whose end
is far from the central path.

Each iteration refills the values of one sparse KKT matrix in place with the
module's symmetric fills (−H⁻¹ in the cones' rows), factorises it with
SciPy and takes two Newton steps; every scaled point, Jordan product and
division, scaling application, barrier oracle and step length is a module
call.

Run it for a small example: python examples/ipm.py
"""

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import _cpp_cuda as m


# On problems with exponential cones: a step may end where Ψ ≤ NEIGHBOURHOOD·ν (or
# at the current Ψ, if larger); above CENTRING·ν the iteration is a centring step.
NEIGHBOURHOOD = 1.0
CENTRING = 0.1
STALL = 10  # iterations without a tenth off the largest residual  # the proximity a step may end at, per exponential triple


class Cones:
    """A product of cones: `zero` equality rows, `nonnegative` inequality rows,
    second-order cones of the dimensions `soc`, PSD cones of the orders `psd`
    and `exp` exponential-cone triples (one module object for all of them)."""

    def __init__(self, zero=0, nonnegative=0, soc=(), psd=(), exp=0):
        cones = [m.ZeroConeCpp(zero)] if zero else []
        cones += [m.NonnegativeConeCpp(nonnegative)] if nonnegative else []
        cones += [m.SecondOrderConeCpp(d) for d in soc] + [m.PsdConeCpp(n) for n in psd]
        cones += [m.ExponentialConeCpp(exp)] if exp else []
        self.blocks, start = [], 0
        for cone in cones:
            self.blocks.append((cone, slice(start, start + cone.rows)))
            start += cone.rows
        self.rows = start
        self.degree = sum(cone.barrier_degree for cone, _ in self.blocks)
        self.scaled = [(c, sl) for c, sl in self.blocks if not isinstance(c, (m.ZeroConeCpp, m.ExponentialConeCpp))]
        self.exp = slice(start - 3 * exp, start) if exp else None
        self.triple = m.ExponentialConeCpp(1)

    def unit(self):
        """A central point: e, the identity of the Jordan algebra, on the
        symmetric cones; on each exponential triple the point with s = −∇F(s),
        which lies in K and K*; zero on the equality rows."""
        e = np.zeros(self.rows)
        for cone, sl in self.scaled:
            if isinstance(cone, m.PsdConeCpp):
                e[sl] = np.eye(cone.dim)[np.tril_indices(cone.dim)]
            elif isinstance(cone, m.SecondOrderConeCpp):
                e[sl.start] = 1.0
            else:
                e[sl] = 1.0
        if self.exp:
            e[self.exp] = np.tile([-1.0513836, 0.5564095, 1.2589670], self.exp_count)
        return e

    @property
    def exp_count(self):
        return 0 if self.exp is None else (self.exp.stop - self.exp.start) // 3

    def each(self, method, *vectors, **options):
        """method(*slices, out) on every symmetric cone with a scaling (zeros elsewhere)."""
        out = np.zeros(self.rows)
        for cone, sl in self.scaled:
            getattr(cone, method)(*(v[sl] for v in vectors), out[sl], **options)
        return out

    def exp_oracle(self, method, *vectors, width=3, **options):
        """method of every exponential triple at once: (triples, width) or a float."""
        count = self.exp_count
        if method == "barrier_value":
            return self.triple.barrier_value(vectors[0][self.exp], count)
        out = np.empty(count * width)
        getattr(self.triple, method)(*(v[self.exp] for v in vectors), out, count, **options)
        return out.reshape(count, -1)

    def step(self, s, ds, z, dz):
        """The largest step to the boundary of K for s and of K* for z."""
        return min(min(cone.step_length(s[sl], ds[sl], 1e300), cone.dual_step_length(z[sl], dz[sl], 1e300))
                   for cone, sl in self.blocks)

    def proximity(self, s, z):
        """Ψ = ν·log(⟨s, z⟩/ν) + F(s) + F*(z) + ν over every cone with a
        barrier: 0 on the central path, growing away from it. F*(z) = −ν − F(s̃)
        with s̃ = −∇F*(z), cone by cone."""
        nu, value, gap = 0.0, 0.0, 0.0
        for cone, sl in self.blocks:
            if isinstance(cone, m.ZeroConeCpp):
                continue
            s_tilde = np.empty(cone.rows)
            cone.dual_barrier_gradient_into(z[sl], s_tilde)
            value += cone.barrier_value(s[sl]) - cone.barrier_degree - cone.barrier_value(-s_tilde)
            nu += cone.barrier_degree
            gap += s[sl] @ z[sl]
        return nu * np.log(gap / nu) + value + nu

    def pattern(self):
        """The pattern of the cones' blocks (upper triangles, dense within a cone or triple)."""
        def dense(rows):
            return sp.csr_matrix(np.triu(np.ones((rows, rows))))

        parts = []
        for cone, _ in self.blocks:
            if isinstance(cone, (m.SecondOrderConeCpp, m.PsdConeCpp)):
                parts.append(dense(cone.rows))
            elif isinstance(cone, m.ExponentialConeCpp):
                parts.extend(dense(3) for _ in range(cone.rows // 3))
            else:
                parts.append(sp.eye(cone.rows))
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


def solve(c, a, b, cones, tol=1e-9, max_iter=80, verbose=True):
    """The optimum of min cᵀx s.t. a·x + s = b, s in `cones` (a: SciPy sparse).
    Returns a dict with x, s, z, the costs, the iteration count and a status:
    "optimal", "stalled" (no progress for STALL iterations: the best iterate
    is returned) or "max_iter"."""
    n = a.shape[1]
    kkt = Kkt(sp.csr_matrix(a), cones)
    e = cones.unit()
    ex = cones.exp
    kkt.factor(e, e)
    x = kkt.solve(np.concatenate([np.zeros(n), b]))[:n]
    if ex:  # Start on the central path of the cones, s = z = e: infeasible, the steps restore A·x + s = b.
        s, z = e.copy(), e.copy()
    else:
        # Start: the least-norm s and z with A·x + s = b and Aᵀz + c = 0, shifted
        # into the interior along e (s + t·e is inside from t = 1/step(e, s) on).
        s = b - a @ x
        z = kkt.solve(np.concatenate([-c, np.zeros(cones.rows)]))[n:]
        for v in (s, z):
            inside_from = min((cone.step_length(e[sl], v[sl], 1e300) for cone, sl in cones.scaled), default=1e300)
            v += (1.0 / inside_from + 1.0) * e
    if verbose:
        print(f"{'it':>3} {'pcost':>14} {'dcost':>14} {'gap':>9} {'pres':>9} {'dres':>9} {'step':>6}")
    status, alpha, best = "max_iter", 0.0, (np.inf, -1, None)
    for it in range(max_iter):
        rp, rd = a @ x + s - b, a.T @ z + c
        pcost, dcost = c @ x, -b @ z
        gap = s @ z
        pres, dres = np.linalg.norm(rp) / max(1.0, np.linalg.norm(b)), np.linalg.norm(rd) / max(1.0, np.linalg.norm(c))
        rel_gap = gap / max(1.0, abs(pcost))
        if verbose:
            print(f"{it:3d} {pcost:14.7e} {dcost:14.7e} {gap:9.2e} {pres:9.2e} {dres:9.2e} {alpha:6.3f}")
        merit = max(pres, dres, rel_gap)
        if merit < tol:
            status = "optimal"
            break
        if merit < 0.9 * best[0]:
            best = (merit, it, (x, s, z))
        elif it - best[1] >= STALL:
            status, (x, s, z) = "stalled", best[2]
            break
        mu = gap / cones.degree
        kkt.factor(s, z)
        lam = cones.each("scaled_point_into", s, z)
        if ex:  # the exponential triples' H⁻¹, 3 × 3 each
            h_inv = cones.exp_oracle("symmetric_scaling_matrix_into", s, z, width=9, inverse=True).reshape(-1, 3, 3)

        def h_inverse(v, symmetric=True):
            """H⁻¹·v: W⁻¹·W⁻ᵀ on the symmetric cones, the triples' blocks on the exponential ones."""
            out = np.zeros(cones.rows)
            if symmetric:
                out = cones.each("scaling_apply_into", s, z, cones.each("scaling_apply_into", s, z, v, inverse=True),
                                 inverse=True)
            if ex:
                out[ex] = np.einsum("kij,kj->ki", h_inv, v[ex].reshape(-1, 3)).ravel()
            return out

        def newton(rc, rc_exp):
            # ds + H⁻¹·dz = u: on the symmetric cones λ∘(W·ds + W⁻¹·dz) = rc gives u = W⁻¹·(λ \ rc),
            # on the exponential ones H·ds + dz = rc_exp gives u = H⁻¹·rc_exp.
            u = cones.each("scaling_apply_into", s, z, cones.each("jordan_divide_into", lam, rc), inverse=True)
            if ex:
                u[ex] = h_inverse(rc_exp, symmetric=False)[ex]
            sol = kkt.solve(np.concatenate([-rd, -rp - u]))
            dx, dz = sol[:n], sol[n:]
            return dx, u - h_inverse(dz), dz

        lam_lam = cones.each("jordan_product_into", lam, lam)
        gradient = np.zeros(cones.rows)
        if ex:
            gradient[ex] = cones.exp_oracle("barrier_gradient_into", s).ravel()
        proximity = cones.proximity(s, z) if ex else 0.0
        if proximity > CENTRING * cones.degree:
            # Far from the central path: a centring step (σ = 1), as long as it brings Ψ down.
            dx, ds, dz = newton(-lam_lam + mu * e, -z - mu * gradient)
            alpha = min(1.0, 0.99 * cones.step(s, ds, z, dz))
            while alpha > 1e-8 and not cones.proximity(s + alpha * ds, z + alpha * dz) < proximity:
                alpha *= 0.8
        else:
            dx, ds, dz = newton(-lam_lam, -z)  # predictor: the affine direction
            alpha_aff = min(1.0, cones.step(s, ds, z, dz))
            sigma = (1.0 - alpha_aff) ** 3
            # Corrector: centring, and on the symmetric cones the second-order term (W·ds)∘(W⁻¹·dz).
            correction = cones.each("jordan_product_into", cones.each("scaling_apply_into", s, z, ds),
                                    cones.each("scaling_apply_into", s, z, dz, inverse=True))
            dx, ds, dz = newton(-lam_lam - correction + sigma * mu * e, -z - sigma * mu * gradient)
            alpha = min(1.0, 0.99 * cones.step(s, ds, z, dz))
            if ex:  # shorten the step until its end lies in the neighbourhood of the central path
                bound = max(NEIGHBOURHOOD * cones.degree, proximity)
                while alpha > 1e-8 and not cones.proximity(s + alpha * ds, z + alpha * dz) <= bound:
                    alpha *= 0.8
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
