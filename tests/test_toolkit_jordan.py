"""Jordan products and divisions of the toolkit against the algebra of each
cone written here: u∘v entrywise, (uᵀv, u₀·v̄ + v₀·ū), svec((U·V + V·U)/2)."""

import numpy as np
import pytest

from toolkit_refs import KINDS, Kind, smat


def product(kind, u, v, batch=1):
    out = np.full(u.size, np.nan)
    kind.cone.jordan_product_into(u, v, out, batch)
    return out


def divide(kind, lam, r, batch=1):
    out = np.full(r.size, np.nan)
    kind.cone.jordan_divide_into(lam, r, out, batch)
    return out


@pytest.mark.parametrize("kind", KINDS, ids=repr)
def test_product_is_the_jordan_product(kind, rng):
    u, v = kind.direction(rng, 3), kind.direction(rng, 3)
    expected = np.concatenate([kind.product(a, b) for a, b in zip(u.reshape(3, -1), v.reshape(3, -1))])
    np.testing.assert_allclose(product(kind, u, v, 3), expected, rtol=1e-13, atol=1e-14)


@pytest.mark.parametrize("kind", KINDS, ids=repr)
def test_division_inverts_the_product(kind, rng):
    lam, r = kind.point(rng, 3), kind.direction(rng, 3)
    x = divide(kind, lam, r, 3)
    back = np.concatenate([kind.product(a, b) for a, b in zip(lam.reshape(3, -1), x.reshape(3, -1))])
    np.testing.assert_allclose(back, r, rtol=1e-11, atol=1e-12)


@pytest.mark.parametrize("n", [3, 6])
def test_psd_division_by_a_diagonal_lam(n, rng):
    kind = Kind("psd", n)
    d = rng.uniform(0.1, 2.0, n)
    lam_matrix = np.diag(d)
    rows, cols = np.tril_indices(n)
    lam = lam_matrix[rows, cols]
    r = kind.direction(rng)
    x = smat(divide(kind, lam, r), n)
    np.testing.assert_allclose(x, 2 * smat(r, n) / (d[:, None] + d[None, :]), rtol=1e-15)


def test_division_in_place(rng):
    kind = Kind("soc", 6)
    lam, r = kind.point(rng), kind.direction(rng)
    expected = divide(kind, lam, r)
    kind.cone.jordan_divide_into(lam, r, r)
    np.testing.assert_array_equal(r, expected)
