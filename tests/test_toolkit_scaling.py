"""The toolkit's scaling: the scaling point, the scaled point, the scaling
application and the symmetric blocks, checked against their defining
properties (P(w)·s = z, H·s = z, W·W = H, W·s = W⁻¹·z, H·H⁻¹ = I), against
an extended-precision reference for ill-conditioned PSD pairs, and in their
sparse fills."""

import mpmath
import numpy as np
import pytest
import scipy.sparse as sp

import _cpp_cuda as m
from helpers import random_definite, raises, svec
from toolkit_refs import KINDS, Kind, smat


def run(method, kind, *arrays, batch=1, length=None, **kwargs):
    out = np.full(length if length is not None else kind.rows * batch, np.nan)
    getattr(kind.cone, method)(*arrays, out, batch, **kwargs)
    return out


def block(kind, s, z, batch=1, inverse=False):
    out = run("symmetric_scaling_matrix_into", kind, s, z, batch=batch, length=kind.rows ** 2 * batch,
              inverse=inverse)
    return out.reshape(batch, kind.rows, kind.rows)


def scaling_matrix(kind, s, z, inverse=False):
    """W (or W⁻¹) column by column from scaling_apply_into."""
    cols = [run("scaling_apply_into", kind, s, z, e, inverse=inverse) for e in np.eye(kind.rows)]
    return np.array(cols).T


@pytest.mark.parametrize("kind", KINDS, ids=repr)
def test_scaling_point_block_and_scaled_point(kind, rng):
    s, z = kind.point(rng), kind.point(rng)
    w = run("scaling_point_into", kind, s, z)
    h = block(kind, s, z)[0]
    h_inv = block(kind, s, z, inverse=True)[0]
    scale = np.abs(h).max()
    np.testing.assert_allclose(kind.quad(w) @ s, z, rtol=1e-11, atol=1e-12)  # P(w)·s = z
    np.testing.assert_allclose(h, kind.quad(w), rtol=1e-11, atol=1e-12 * scale)  # H = P(w)
    np.testing.assert_allclose(h @ s, z, rtol=1e-11, atol=1e-12)
    np.testing.assert_array_equal(h, h.T) if kind.name != "psd" else np.testing.assert_allclose(h, h.T, atol=1e-13)
    assert np.linalg.eigvalsh((h + h.T) / 2).min() > 0
    np.testing.assert_allclose(h @ h_inv, np.eye(kind.rows), atol=1e-11)
    w_op, w_inv = scaling_matrix(kind, s, z), scaling_matrix(kind, s, z, inverse=True)
    np.testing.assert_allclose(w_op @ w_op, h, rtol=1e-10, atol=1e-11 * scale)  # W² = H
    np.testing.assert_allclose(w_op @ w_inv, np.eye(kind.rows), atol=1e-11)
    np.testing.assert_allclose(w_op, w_op.T, atol=1e-11 * np.abs(w_op).max())
    lam = run("scaled_point_into", kind, s, z)
    np.testing.assert_allclose(lam, w_op @ s, rtol=1e-10, atol=1e-11)  # λ = W·s
    np.testing.assert_allclose(lam, w_inv @ z, rtol=1e-10, atol=1e-11)  # = W⁻¹·z
    assert lam @ lam == pytest.approx(s @ z, rel=1e-11)


@pytest.mark.parametrize("kind", KINDS, ids=repr)
def test_batches_equal_single_cones(kind, rng):
    s, z, x = kind.point(rng, 3), kind.point(rng, 3), kind.direction(rng, 3)
    for method, arrays in [("scaling_point_into", (s, z)), ("scaled_point_into", (s, z)),
                           ("scaling_apply_into", (s, z, x))]:
        whole = run(method, kind, *arrays, batch=3)
        parts = [run(method, kind, *(a.reshape(3, -1)[k] for a in arrays)) for k in range(3)]
        np.testing.assert_array_equal(whole, np.concatenate(parts))
    whole = block(kind, s, z, 3)
    for k in range(3):
        np.testing.assert_array_equal(whole[k], block(kind, s.reshape(3, -1)[k], z.reshape(3, -1)[k])[0])


def test_nonnegative_block_is_the_defined_block_bitwise(rng):
    cone = m.NonnegativeConeCpp(6)
    s, z = rng.uniform(1e-3, 1e3, 12), rng.uniform(1e-3, 1e3, 12)
    defined = np.empty(72)
    cone.nt_scaling_matrix_batch_into(s, z, defined, 2)
    np.testing.assert_array_equal(block(Kind("nonnegative", 6), s, z, 2).ravel(), defined)
    np.testing.assert_array_equal(run("scaling_point_into", Kind("nonnegative", 6), s, z, batch=2),
                                  np.sqrt(z) / np.sqrt(s))


def test_psd_block_equals_the_defined_block_on_well_conditioned_pairs(rng):
    kind = Kind("psd", 5)
    s, z = svec(random_definite(rng, 5)), svec(random_definite(rng, 5))
    defined = kind.cone.nt_scaling_matrix_array(s, z)
    np.testing.assert_allclose(block(kind, s, z)[0], defined, rtol=1e-12, atol=1e-12 * np.abs(defined).max())


@pytest.mark.parametrize("n", [2, 3, 6])
def test_psd_scaling_point_solves_wsw_equals_z(n, rng):
    kind = Kind("psd", n)
    s, z = kind.point(rng), kind.point(rng)
    w = smat(run("scaling_point_into", kind, s, z), n)
    np.testing.assert_allclose(w @ smat(s, n) @ w, smat(z, n), rtol=1e-12, atol=1e-13)


# --- PSD pairs near complementarity, against a 60-digit reference ---------------------------------------


def near_complementary(rng, n, kappa):
    """S = Q·diag(1, …, μ)·Qᵀ and Z = Q'·diag(μ, …, 1)·Q'ᵀ, Q' a slight rotation of Q, μ = 1/kappa."""
    q, _ = np.linalg.qr(rng.standard_normal((n, n)))
    a = 1e-3 * rng.standard_normal((n, n))
    turn, _ = np.linalg.qr(np.eye(n) + (a - a.T))
    mu = 1.0 / kappa
    d = np.array([1.0] * (n // 2) + [mu] * (n - n // 2))
    s = q @ np.diag(d) @ q.T
    z = (q @ turn) @ np.diag(d[::-1]) @ (q @ turn).T
    return (s + s.T) / 2, (z + z.T) / 2


def mp_sqrt(a):
    values, vectors = mpmath.eigsy(a)
    return vectors * mpmath.diag([mpmath.sqrt(v) for v in values]) * vectors.T


def reference_w(s, z):
    with mpmath.workdps(60):
        sm, zm = mpmath.matrix(s.tolist()), mpmath.matrix(z.tolist())
        root = mp_sqrt(sm)
        inv_root = root ** -1
        return inv_root * mp_sqrt(root * zm * root) * inv_root


@pytest.mark.parametrize("kappa, tolerance", [(1e8, 1e-8), (1e10, 1e-6), (1e12, 1e-4)])
def test_psd_w_stays_accurate_near_complementarity(kappa, tolerance, rng):
    n = 4
    for _ in range(3):
        s, z = near_complementary(rng, n, kappa)
        w = smat(run("scaling_point_into", Kind("psd", n), svec(s), svec(z)), n)
        ref = reference_w(s, z)
        with mpmath.workdps(60):
            wm = mpmath.matrix(w.tolist())
            error = mpmath.mnorm(wm - ref, "f") / mpmath.mnorm(ref, "f")
            residual = mpmath.mnorm(wm * mpmath.matrix(s.tolist()) * wm - mpmath.matrix(z.tolist()), "f")
            assert error < tolerance
            assert residual <= 1e-8 * mpmath.mnorm(mpmath.matrix(z.tolist()), "f")


# --- second-order cones at extreme scales and near the boundary --------------------------------------


@pytest.mark.parametrize("scale_s, scale_z", [(1.0, 1.0), (1e-150, 1e150), (1e150, 1e150), (1e-150, 1e-150),
                                              (1e200, 1e-200), (1e-300, 1.0)])
def test_soc_scaling_at_extreme_scales(scale_s, scale_z, rng):
    kind = Kind("soc", 6)
    s, z = kind.point(rng) * scale_s, kind.point(rng) * scale_z
    if 1e-300 < scale_z / scale_s < 1e300:  # else H's entries, of order z/s, are not representable
        h = block(kind, s, z)[0]
        np.testing.assert_allclose(h @ s, z, rtol=1e-12, atol=0)
    lam = run("scaled_point_into", kind, s, z)
    np.testing.assert_allclose(run("scaling_apply_into", kind, s, z, s), lam, rtol=1e-12)
    np.testing.assert_allclose(run("scaling_apply_into", kind, s, z, z, inverse=True), lam, rtol=1e-12)


@pytest.mark.parametrize("gap", [1e-6, 1e-10, 1e-14])
def test_soc_block_maps_s_to_z_near_the_boundary(gap, rng):
    kind = Kind("soc", 5)
    for _ in range(5):
        tail_s, tail_z = rng.standard_normal(4), rng.standard_normal(4)
        s = np.concatenate([[np.linalg.norm(tail_s) * (1 + gap)], tail_s])
        z = np.concatenate([[np.linalg.norm(tail_z) * (1 + gap)], tail_z])
        h = block(kind, s, z)[0]
        np.testing.assert_allclose(h @ s, z, rtol=0, atol=1e-9 * np.abs(z).max())


@pytest.mark.parametrize("kind", [Kind("soc", 4), Kind("psd", 3), Kind("nonnegative", 3)], ids=repr)
def test_s_equal_z_gives_the_identity_scaling(kind, rng):
    s = kind.point(rng)
    np.testing.assert_allclose(block(kind, s, s)[0], np.eye(kind.rows), atol=1e-13)
    np.testing.assert_allclose(run("scaled_point_into", kind, s, s), s, rtol=1e-13, atol=1e-14)


def test_zero_cone_blocks_are_zero_and_its_scaling_point_is_not_defined(rng):
    kind = Kind("zero", 3)
    s, z = rng.standard_normal(6), rng.standard_normal(6)
    for inverse in (False, True):
        np.testing.assert_array_equal(block(kind, s, z, 2, inverse), 0.0)
    for method, arrays in [("scaling_point_into", (s, z)), ("scaled_point_into", (s, z)),
                           ("scaling_apply_into", (s, z, s)), ("jordan_product_into", (s, z)),
                           ("jordan_divide_into", (s, z))]:
        out = np.full(6, np.pi)
        raises(f"{method} is not defined for the zero cone", getattr(kind.cone, method), *arrays, out, 2)
        np.testing.assert_array_equal(out, np.pi)


# --- sparse fills ----------------------------------------------------------------------------------------------


@pytest.mark.parametrize("kind", KINDS + [Kind("zero", 3)], ids=repr)
@pytest.mark.parametrize("inverse", [False, True])
def test_symmetric_fills_write_the_block_into_the_pattern(kind, inverse, rng):
    s, z = kind.point(rng), kind.point(rng)
    rows, offset = kind.rows, 2
    dense = block(kind, s, z, inverse=inverse)[0]
    size = rows + offset + 1
    mask = rng.uniform(size=(size, size)) < 0.6
    mask[offset:offset + rows, offset:offset + rows] |= np.eye(rows, dtype=bool)
    pattern = sp.csr_matrix(mask.astype(float))
    values = np.full(pattern.nnz, np.pi)
    kind.cone.symmetric_hmatrix_csr_values_into(s, z, pattern.indptr.astype(np.int64),
                                                pattern.indices.astype(np.int64), values, offset, inverse=inverse)
    coo = pattern.tocoo()
    coo_values = np.full(coo.nnz, np.pi)
    kind.cone.symmetric_hmatrix_coo_values_into(s, z, coo.row.astype(np.int64), coo.col.astype(np.int64),
                                                coo_values, offset, inverse=inverse)
    for r, c, value, coo_value in zip(coo.row, coo.col, values, coo_values):
        if offset <= r < offset + rows:
            expected = dense[r - offset, c - offset] if offset <= c < offset + rows else 0.0
            assert value == pytest.approx(expected, rel=1e-13, abs=1e-14)
            assert coo_value == value
        else:
            assert value == np.pi and coo_value == np.pi
