"""What each cone's scaling block is, checked against formulas written here:
the statements of the README's "The scaling blocks"."""

import numpy as np
import pytest
import scipy.linalg as la
import scipy.sparse as sp

import _cpp_cuda as m
from helpers import interior_exp, interior_soc, random_definite, raises, svec


# --- second-order Jordan algebra, written independently ------------------------------------------


def quad(v):
    """P(v) = 2·v·vᵀ − det(v)·J, J = diag(1, −1, …, −1)."""
    j = -np.eye(v.size)
    j[0, 0] = 1.0
    return 2.0 * np.outer(v, v) - (v[0] ** 2 - v[1:] @ v[1:]) * j


def spectral_power(x, p):
    d = np.linalg.norm(x[1:])
    hi, lo = (x[0] + d) ** p, (x[0] - d) ** p
    tail = x[1:] / d if d > 0 else np.zeros(x.size - 1)
    return np.concatenate([[(hi + lo) / 2], (hi - lo) / 2 * tail])


def test_zero_block_is_the_identity_for_zero_vectors():
    np.testing.assert_array_equal(m.ZeroConeCpp(3).nt_scaling_matrix_array(np.zeros(3), np.zeros(3)), np.eye(3))
    raises("zero-cone NT scaling requires zero primal and dual vectors", m.ZeroConeCpp(3).nt_scaling_matrix_array,
           np.array([0.0, 1e-9, 0.0]), np.zeros(3))


def test_nonnegative_block_is_diag_z_over_s(rng):
    s, z = rng.uniform(0.5, 2.0, 5), rng.uniform(0.5, 2.0, 5)
    np.testing.assert_array_equal(m.NonnegativeConeCpp(5).nt_scaling_matrix_array(s, z), np.diag(z / s))


def test_psd_block_is_the_operator_of_w_x_w(rng):
    n = 4
    s_mat, z_mat = random_definite(rng, n), random_definite(rng, n)
    h = m.PsdConeCpp(n).nt_scaling_matrix_array(svec(s_mat), svec(z_mat))
    root = la.sqrtm(s_mat).real
    inv_root = np.linalg.inv(root)
    w = inv_root @ la.sqrtm(root @ z_mat @ root).real @ inv_root
    np.testing.assert_allclose(w @ s_mat @ w, z_mat, rtol=1e-10)  # the NT scaling point
    assert np.all(np.linalg.eigvalsh((w + w.T) / 2) > 0)
    x = rng.standard_normal((n, n))
    x = x + x.T
    np.testing.assert_allclose(h @ svec(x), svec(w @ x @ w), rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(h, h.T, rtol=1e-10, atol=1e-12)  # X ↦ W·X·W is self-adjoint
    np.testing.assert_allclose(h @ svec(s_mat), svec(z_mat), rtol=1e-10)


def test_second_order_block_maps_s_to_z_but_is_not_the_nt_scaling(rng):
    n = 5
    s, z = interior_soc(rng, n), interior_soc(rng, n)
    h = m.SecondOrderConeCpp(n).nt_scaling_matrix_array(s, z)
    u = spectral_power(quad(spectral_power(s, -0.5)) @ z, 0.5)
    expected = quad(spectral_power(s, 0.5)) @ quad(u) @ quad(spectral_power(s, -0.5))
    np.testing.assert_allclose(h, expected, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(h @ s, z, rtol=1e-12)
    assert np.abs(h - h.T).max() > 1e-3  # not symmetric
    # The NT scaling point w (P(w)·z = s) gives the symmetric block P(w)⁻¹, which differs.
    root = spectral_power(s, 0.5)
    w = quad(root) @ spectral_power(quad(root) @ z, -0.5)
    np.testing.assert_allclose(quad(w) @ z, s, rtol=1e-10)
    nt = np.linalg.inv(quad(w))
    np.testing.assert_allclose(nt @ s, z, rtol=1e-10)
    assert np.abs(h - nt).max() > 1e-3


def test_exponential_block_is_a_symmetric_rank_two_update_per_triple(rng):
    s, z = interior_exp(rng, 2), interior_exp(rng, 2)
    h = m.ExponentialConeCpp(2).nt_scaling_matrix_array(s, z)
    np.testing.assert_array_equal(h[:3, 3:], 0.0)
    for k in range(2):
        block, sk, zk = h[3 * k:3 * k + 3, 3 * k:3 * k + 3], s[3 * k:3 * k + 3], z[3 * k:3 * k + 3]
        np.testing.assert_allclose(block, block.T, rtol=1e-15)
        assert np.linalg.matrix_rank(block - np.eye(3), tol=1e-12) <= 2
        np.testing.assert_allclose(block @ sk, zk, rtol=1e-12)


# (cone, s, z, dense scaling accepts, sparse fill accepts): where the two tests differ.
INPUT_CASES = {
    "zero, 1e-300": (m.ZeroConeCpp(2), np.array([0.0, 1e-300]), np.zeros(2), True, False),
    "exponential, z dual but not primal": (
        m.ExponentialConeCpp(), np.array([-1.0, 1.0, 2.0]), np.array([-1.0, -0.5, 1.0]), False, False),
    "exponential, s on the face": (
        m.ExponentialConeCpp(), np.array([-1.0, 0.0, 1.0]), np.array([-1.0, 1.0, 3.0]), False, True),
    "second-order, s on the boundary": (
        m.SecondOrderConeCpp(2), np.array([1.0, 1.0]), np.array([2.0, 1.0]), False, False),
}


@pytest.mark.parametrize("case", INPUT_CASES)
def test_inputs_each_form_accepts(case):
    cone, s, z, dense_ok, fill_ok = INPUT_CASES[case]
    r = cone.rows

    def accepted(call, *args):
        try:
            call(*args)
        except RuntimeError:
            return False
        return True

    assert accepted(cone.nt_scaling_matrix_array, s, z) == dense_ok
    indptr = np.arange(0, r * r + 1, r, dtype=np.int64)
    indices = np.tile(np.arange(r, dtype=np.int64), r)
    assert accepted(cone.hmatrix_csr_values_into, s, z, indptr, indices, np.zeros(r * r)) == fill_ok


# (cone, a good vector, a vector the scaling refuses, earlier blocks kept when a later one fails)
BATCH_CASES = {
    "nonnegative": (m.NonnegativeConeCpp(2), np.ones(2), -np.ones(2), False),
    "exponential": (m.ExponentialConeCpp(), np.array([0.0, 1.0, 2.0]), np.array([0.0, -1.0, 2.0]), False),
    "second-order": (m.SecondOrderConeCpp(2), np.array([2.0, 1.0]), np.array([1.0, 2.0]), True),
    "PSD order 2": (m.PsdConeCpp(2), svec(np.eye(2)), -svec(np.eye(2)), True),
    "PSD order 3": (m.PsdConeCpp(3), svec(np.eye(3)), -svec(np.eye(3)), True),
}


@pytest.mark.parametrize("case", BATCH_CASES)
def test_failing_batch_writes_nothing_or_the_earlier_blocks(case):
    cone, good, bad, kept = BATCH_CASES[case]
    x = np.concatenate([good, bad])
    out = np.full(2 * cone.rows ** 2, 7.0)
    with pytest.raises(RuntimeError):
        cone.nt_scaling_matrix_batch_into(x, x, out, 2)
    first = out[:cone.rows ** 2].reshape(cone.rows, cone.rows)
    if kept:
        np.testing.assert_allclose(first, np.eye(cone.rows), atol=1e-14)  # s = z: the identity
    else:
        np.testing.assert_array_equal(first, 7.0)
    np.testing.assert_array_equal(out[cone.rows ** 2:], 7.0)


def test_dual_z_of_the_exponential_cone_is_refused_with_the_message():
    raises("exponential scaling requires strictly interior cone vectors", m.ExponentialConeCpp().nt_scaling_matrix,
           np.array([-1.0, 1.0, 2.0]), np.array([-1.0, -0.5, 1.0]))


def test_blocks_written_into_the_kkt_values_in_place(rng):
    # Cones on the diagonal of one CSR matrix: each fill writes its block into the
    # stored values; the second-order block makes the matrix unsymmetric.
    cones = [(m.NonnegativeConeCpp(2), rng.uniform(1, 2, 2), rng.uniform(1, 2, 2)),
             (m.SecondOrderConeCpp(3), interior_soc(rng, 3), interior_soc(rng, 3)),
             (m.PsdConeCpp(2), svec(random_definite(rng, 2)), svec(random_definite(rng, 2)))]
    sizes = [c.rows for c, _, _ in cones]
    pattern = sp.csr_array(sp.block_diag([sp.coo_array(np.ones((k, k))) for k in sizes]))
    indptr, indices = pattern.indptr.astype(np.int64), pattern.indices.astype(np.int64)
    values = np.full(pattern.nnz, np.nan)
    offset = 0
    for cone, s, z in cones:
        cone.hmatrix_csr_values_into(s, z, indptr, indices, values, row_offset=offset)
        offset += cone.rows
    k = sp.csr_array((values, indices, indptr), shape=pattern.shape).toarray()
    expected = la.block_diag(*[c.nt_scaling_matrix_array(s, z) for c, s, z in cones])
    np.testing.assert_allclose(k, expected, rtol=1e-13, atol=1e-15)
    assert np.abs(k - k.T).max() > 1e-3
    soc = slice(2, 5)
    np.testing.assert_allclose(np.delete(np.delete(k, soc, 0), soc, 1), np.delete(np.delete(k, soc, 0), soc, 1).T,
                               rtol=1e-13, atol=1e-15)
