"""Independent NumPy references for the solver toolkit's tests: interior
points of each cone, the Jordan algebras and the barriers, written from
their formulas."""

import numpy as np

import _cpp_cuda as m
from helpers import R2, interior_soc, random_definite, svec


def smat(v, n):
    """The symmetric n × n matrix of an svec vector."""
    x = np.zeros((n, n))
    rows, cols = np.tril_indices(n)
    values = np.where(rows == cols, v, v / R2)
    x[rows, cols] = values
    x[cols, rows] = values
    return x


def jmat(n):
    j = -np.eye(n)
    j[0, 0] = 1.0
    return j


def soc_det(x):
    t = np.linalg.norm(x[1:])
    return (x[0] - t) * (x[0] + t)


def soc_quad(v):
    """P(v) = 2·v·vᵀ − det(v)·J."""
    return 2.0 * np.outer(v, v) - soc_det(v) * jmat(v.size)


def soc_product(u, v):
    return np.concatenate([[u @ v], u[0] * v[1:] + v[0] * u[1:]])


def psd_product(u, v):
    return (u @ v + v @ u) / 2


class Kind:
    """One cone class of the toolkit with its geometry and an interior point
    generator; `dim` is the constructor's argument."""

    def __init__(self, name, dim):
        self.name = name
        self.dim = dim
        self.cone = {"zero": m.ZeroConeCpp, "nonnegative": m.NonnegativeConeCpp, "soc": m.SecondOrderConeCpp,
                     "psd": m.PsdConeCpp}[name](dim)
        self.rows = self.cone.rows

    def __repr__(self):
        return f"{self.name}{self.dim}"

    def point(self, rng, batch=1):
        """`batch` interior points end to end."""
        parts = []
        for _ in range(batch):
            if self.name == "zero":
                parts.append(rng.standard_normal(self.rows))
            elif self.name == "nonnegative":
                parts.append(rng.uniform(0.2, 3.0, self.rows))
            elif self.name == "soc":
                parts.append(interior_soc(rng, self.dim))
            else:
                parts.append(svec(random_definite(rng, self.dim) / self.dim))
        return np.concatenate(parts) if parts else np.zeros(0)

    def direction(self, rng, batch=1):
        return rng.standard_normal(self.rows * batch)

    # The algebra, on one cone vector.
    def quad(self, w):
        """P(w) as a rows × rows matrix."""
        if self.name == "nonnegative":
            return np.diag(w * w)
        if self.name == "soc":
            return soc_quad(w)
        n = self.dim
        wm = smat(w, n)
        cols = [svec(wm @ smat(e, n) @ wm) for e in np.eye(self.rows)]
        return np.array(cols).T

    def product(self, u, v):
        if self.name == "nonnegative":
            return u * v
        if self.name == "soc":
            return soc_product(u, v)
        return svec(psd_product(smat(u, self.dim), smat(v, self.dim)))

    def barrier(self, s):
        if self.name == "zero":
            return 0.0
        if self.name == "nonnegative":
            return -np.sum(np.log(s))
        if self.name == "soc":
            return -0.5 * np.log(soc_det(s))
        return -np.linalg.slogdet(smat(s, self.dim))[1]

    def inner(self, x, y):
        return float(x @ y)


# The cones with a barrier and a Jordan algebra, at sizes that take every path
# (second-order cones above 64 entries are summed grid-wide on the device).
KINDS = [Kind("nonnegative", 4), Kind("soc", 1), Kind("soc", 5), Kind("soc", 90), Kind("psd", 1), Kind("psd", 2),
         Kind("psd", 4)]
