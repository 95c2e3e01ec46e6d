"""PSD cone on host arrays: svec conversions, projection, violation and
membership against numpy.linalg.eigh, and the NT scaling operator against an
eigh-based W with W·S·W = Z."""

import numpy as np
import pytest

import _cpp_cuda as m
from device_arrays import cuda
from helpers import R2, raises, random_definite, svec

DEFINITE = "PSD NT scaling requires strictly positive definite matrices"
DEFINITE_INPUTS = "PSD NT scaling requires strictly positive definite inputs"


# --- independent references ---------------------------------------------------------------------


def smat(v, n):
    x = np.zeros((n, n))
    rows, cols = np.tril_indices(n)
    x[rows, cols] = np.where(rows == cols, v, v / R2)
    x[cols, rows] = x[rows, cols]
    return x


def eig_power(x, e):
    lam, vec = np.linalg.eigh(x)
    return (vec * lam**e) @ vec.T


def nt_w(s, z):
    ph, mh = eig_power(s, 0.5), eig_power(s, -0.5)
    return mh @ eig_power(ph @ z @ ph, 0.5) @ mh


def random_symmetric(rng, n):
    a = rng.standard_normal((n, n))
    return a + a.T


# --- conversions ------------------------------------------------------------------------------


def test_svec_and_smat_examples():
    np.testing.assert_array_equal(m.psd_svec(np.array([1.0, 2.0, 2.0, 5.0]), 2), [1.0, 2.0 * R2, 5.0])
    np.testing.assert_array_equal(m.psd_svec(np.array([1.0, 9.0, 2.0, 5.0]), 2), [1.0, 2.0 * R2, 5.0])
    np.testing.assert_array_equal(m.psd_smat(np.array([1.0, 2.0 * R2, 5.0]), 2), [[1.0, 2.0], [2.0, 5.0]])
    assert m.psd_svec(np.array([0.0, 1.0, 1.0, 0.0]), 2)[1] == 1.4142135623730951


@pytest.mark.parametrize("n", [1, 2, 3, 7])
def test_conversions_against_numpy(n, rng):
    x = random_symmetric(rng, n)
    v = m.psd_svec(x.ravel(), n)
    np.testing.assert_array_equal(v, svec(x))
    back = m.psd_smat(v, n)
    assert back.shape == (n, n)
    np.testing.assert_allclose(back, x, rtol=1e-15, atol=0)
    np.testing.assert_array_equal(back, back.T)  # exactly symmetric
    y = random_symmetric(rng, n)
    assert v @ m.psd_svec(y.ravel(), n) == pytest.approx(np.trace(x @ y), rel=1e-12)
    out = np.full(n * (n + 1) // 2, np.pi)
    m.psd_svec_into(x.ravel(), out, n)
    np.testing.assert_array_equal(out, v)
    dense = np.full(n * n, np.pi)
    m.psd_smat_into(v, dense, n)
    np.testing.assert_array_equal(dense, back.ravel())


def test_conversions_of_order_zero_are_empty():
    assert m.psd_smat(np.zeros(0), 0).shape == (0, 0)
    assert m.psd_svec(np.zeros(0), 0).shape == (0,)


@pytest.mark.parametrize(
    "call, args, message",
    [
        (m.psd_smat, (np.zeros(5), 3), "svec expected 6 entries, got 5"),
        (m.psd_svec, (np.zeros(8), 3), "matrix expected 9 entries, got 8"),
        (m.psd_smat, (cuda(np.zeros(6)), 3), "svec must be a CPU vector for dense NT scaling"),
        (m.psd_svec, (cuda(np.zeros(9)), 3), "matrix must be a CPU vector for dense NT scaling"),
        (m.psd_smat_into, (np.zeros(6), np.zeros(8), 3), "output expected 9 entries, got 8"),
        (m.psd_svec_into, (np.zeros(9), np.zeros(5), 3), "output expected 6 entries, got 5"),
        (m.psd_smat_into, (np.zeros(6), cuda(np.zeros(9)), 3), "input and output must live on the same device"),
        (m.psd_svec_into, (cuda(np.zeros(9)), cuda(np.zeros(6)), 3),
         "CUDA runtime is required for CUDA cone arrays"),
        (m.psd_smat, (np.zeros(1), 2**64 - 1), "svec expected length does not fit in 64 bits"),
        (m.psd_svec, (np.zeros(1), 2**33), "matrix expected length does not fit in 64 bits"),
    ],
)
@pytest.mark.no_device
def test_conversion_checks(call, args, message):
    raises(message, call, *args)


# --- projection, violation, membership ------------------------------------------------------------


@pytest.mark.parametrize("n", [2, 3, 4, 8, 12, 30, 48])
def test_projection_and_violation_match_eigh(n, rng):
    cone = m.PsdConeCpp(n)
    for _ in range(3):
        x = random_symmetric(rng, n)
        lam, vec = np.linalg.eigh(x)
        expected = svec((vec * np.maximum(lam, 0.0)) @ vec.T)
        out = np.full(cone.rows, np.pi)
        cone.project_into(svec(x), out)
        np.testing.assert_allclose(out, expected, rtol=0, atol=1e-12 * np.abs(lam).max())
        violation = np.sqrt(np.sum(lam[lam < 0] ** 2))
        assert cone.violation(svec(x)) == pytest.approx(violation, rel=1e-11)
        assert cone.contains(out, 1e-10)


def test_projection_example():
    out = np.zeros(3)
    cone = m.PsdConeCpp(2)
    cone.project_into(np.array([1.0, 2.0 * R2, 1.0]), out)
    np.testing.assert_allclose(out, [1.5, 1.5 * R2, 1.5], rtol=1e-15)
    assert cone.violation(np.array([1.0, 2.0 * R2, 1.0])) == pytest.approx(1.0, rel=1e-15)


@pytest.mark.parametrize(
    "x, projected, violation",
    [([-3.0], [0.0], 3.0), ([2.0], [2.0], 0.0), ([-0.0], [-0.0], 0.0)],
)
def test_order_one(x, projected, violation):
    cone = m.PsdConeCpp(1)
    out = np.full(1, np.pi)
    cone.project_into(np.array(x), out)
    np.testing.assert_array_equal(out, projected)
    assert cone.violation(np.array(x)) == violation


def test_order_one_nan_stays_nan():
    cone = m.PsdConeCpp(1)
    out = np.zeros(1)
    cone.project_into(np.array([np.nan]), out)
    assert np.isnan(out[0]) and np.isnan(cone.violation(np.array([np.nan])))
    assert not cone.contains(np.array([np.nan]))


def test_contains_compares_atol_with_the_violation():
    cone = m.PsdConeCpp(2)
    x = np.array([1.0, 2.0 * R2, 1.0])
    v = cone.violation(x)
    assert cone.contains(x, v) and not cone.contains(x, np.nextafter(v, 0.0))
    assert m.PsdConeCpp(1).contains(np.array([-1e-9]), 1e-8)


def test_diagonal_input_keeps_its_diagonal():
    x = svec(np.diag([3.0, -2.0, 7.0]))
    out = np.zeros(6)
    m.PsdConeCpp(3).project_into(x, out)
    np.testing.assert_array_equal(out, svec(np.diag([3.0, 0.0, 7.0])))
    assert m.PsdConeCpp(3).violation(x) == 2.0


@pytest.mark.parametrize(
    "method, args, message",
    [
        ("violation", (cuda(np.zeros(6)),), "CUDA runtime is required for CUDA cone arrays"),
        ("project_into", (cuda(np.zeros(6)), cuda(np.zeros(6))), "CUDA runtime is required for CUDA cone arrays"),
        ("project_into", (np.zeros(5), np.zeros(6)), "input expected 6 entries, got 5"),
    ],
)
@pytest.mark.no_device
def test_cone_method_checks(method, args, message):
    raises(message, getattr(m.PsdConeCpp(3), method), *args)


# --- NT scaling -------------------------------------------------------------------------------


def host_forms(cone, s, z):
    r = cone.rows
    into = np.full(r * r, np.pi)
    cone.nt_scaling_matrix_into(s, z, into)
    custom = np.full(r * r, np.pi)
    cone.nt_scaling_matrix_batch_custom_into(s, z, custom, 1)
    return {
        "list": np.array(cone.nt_scaling_matrix(s, z)).reshape(r, r),
        "array": cone.nt_scaling_matrix_array(s, z),
        "into": into.reshape(r, r),
        "custom": custom.reshape(r, r),
    }


@pytest.mark.parametrize("n", [1, 2, 3, 4, 6])
def test_operator_maps_svec_x_to_svec_wxw(n, rng):
    s_mat, z_mat = random_definite(rng, n), random_definite(rng, n)
    s, z = svec(s_mat), svec(z_mat)
    w = nt_w(s_mat, z_mat)
    np.testing.assert_allclose(w @ s_mat @ w, z_mat, rtol=1e-10, atol=1e-10)  # the reference itself
    x = random_symmetric(rng, n)
    for name, h in host_forms(m.PsdConeCpp(n), s, z).items():
        scale = np.abs(z).max()
        np.testing.assert_allclose(h @ s, z, rtol=0, atol=1e-11 * scale, err_msg=name)
        np.testing.assert_allclose(h @ svec(x), svec(w @ x @ w), rtol=0, atol=1e-10 * np.abs(w).max() ** 2 * n,
                                   err_msg=name)


def test_equal_pair_gives_the_identity(rng):
    for n in [1, 2, 3, 5]:
        s = svec(random_definite(rng, n))
        for name, h in host_forms(m.PsdConeCpp(n), s, s).items():
            np.testing.assert_allclose(h, np.eye(n * (n + 1) // 2), atol=1e-12, err_msg=name)


def test_order_two_example_and_multiple_of_identity():
    cone = m.PsdConeCpp(2)
    s = svec(np.eye(2))
    z = svec(np.diag([4.0, 9.0]))
    for name, h in host_forms(cone, s, z).items():
        np.testing.assert_allclose(h, np.diag([4.0, 6.0, 9.0]), rtol=1e-14, atol=1e-14, err_msg=name)
    s = svec(3.0 * np.eye(2))  # takes the r ≤ 1e-14 branch of the closed form
    z = svec(np.array([[2.0, 0.5], [0.5, 1.0]]))
    forms = host_forms(cone, s, z)
    np.testing.assert_allclose(forms["into"], forms["list"], rtol=1e-13, atol=1e-14)


def test_order_one_forms():
    cone = m.PsdConeCpp(1)
    forms = host_forms(cone, np.array([2.0]), np.array([8.0]))
    assert forms["into"][0, 0] == 4.0 and forms["custom"][0, 0] == 4.0
    assert forms["list"][0, 0] == pytest.approx(4.0, rel=1e-15)


def test_closed_forms_equal_the_general_path(rng):
    for n in [1, 2]:
        cone = m.PsdConeCpp(n)
        batch = 20
        s = np.concatenate([svec(random_definite(rng, n)) for _ in range(batch)])
        z = np.concatenate([svec(random_definite(rng, n)) for _ in range(batch)])
        r = cone.rows
        out = np.empty(batch * r * r)
        cone.nt_scaling_matrix_batch_into(s, z, out, batch)
        for t in range(batch):
            general = cone.nt_scaling_matrix_array(s[t * r:(t + 1) * r], z[t * r:(t + 1) * r])
            np.testing.assert_allclose(out[t * r * r:(t + 1) * r * r].reshape(r, r), general, rtol=1e-12,
                                       atol=1e-13)


def test_order_one_failure_zeroes_then_fills_earlier_blocks():
    cone = m.PsdConeCpp(1)
    out = np.full(4, np.pi)
    raises(DEFINITE_INPUTS, cone.nt_scaling_matrix_batch_into, np.array([1.0, 2.0, -1.0, 1.0]),
           np.array([3.0, 4.0, 1.0, 1.0]), out, 4)
    np.testing.assert_array_equal(out, [3.0, 2.0, 0.0, 0.0])
    raises(DEFINITE, cone.nt_scaling_matrix, np.array([-1.0]), np.array([1.0]))


@pytest.mark.parametrize("n", [2, 3])
def test_failing_block_leaves_earlier_blocks_written_and_later_untouched(n, rng):
    cone = m.PsdConeCpp(n)
    r = cone.rows
    batch = 4
    s = np.concatenate([svec(random_definite(rng, n)) for _ in range(batch)])
    z = np.concatenate([svec(random_definite(rng, n)) for _ in range(batch)])
    z[2 * r:3 * r] = svec(-np.eye(n))  # block 2 fails at Z
    out = np.full(batch * r * r, np.pi)
    message = DEFINITE_INPUTS if n == 2 else DEFINITE
    raises(message, cone.nt_scaling_matrix_batch_into, s, z, out, batch)
    assert not np.any(out[:2 * r * r] == np.pi)
    np.testing.assert_array_equal(out[2 * r * r:], np.pi)


@pytest.mark.parametrize("n", [1, 2, 3])
def test_dense_forms_refuse_indefinite_pairs(n):
    cone = m.PsdConeCpp(n)
    bad = svec(-np.eye(n))
    good = svec(np.eye(n))
    raises(DEFINITE, cone.nt_scaling_matrix, bad, good)
    raises(DEFINITE, cone.nt_scaling_matrix_array, good, bad)


def test_batch_zero_writes_nothing():
    for n in [1, 2, 3]:
        m.PsdConeCpp(n).nt_scaling_matrix_batch_into(np.zeros(0), np.zeros(0), np.zeros(0), 0)


@pytest.mark.parametrize(
    "args, message",
    [
        ((np.ones(6), np.ones(6), np.zeros(36)), "PSD cuBLAS NT scaling requires CUDA arrays"),
        ((np.ones(6), np.ones(6), np.zeros(35)), "output expected 36 entries, got 35"),
        ((cuda(np.ones(6)), cuda(np.ones(6)), cuda(np.zeros(36))), "CUDA runtime is required for CUDA cone arrays"),
    ],
)
@pytest.mark.no_device
def test_cublas_method_refuses_host_arrays(args, message):
    raises(message, m.PsdConeCpp(3).nt_scaling_matrix_batch_cublas_into, *args, 1)


@pytest.mark.parametrize(
    "dim, batch, expected",
    [(1, 1, "analytic"), (2, 100, "analytic"), (3, 1, "custom"), (3, 15, "custom"), (3, 16, "cublas"),
     (5, 1, "custom"), (5, 16, "cublas"), (7, 0, "custom"), (8, 1, "cublas"), (8, 0, "custom"),
     (32, 1, "cublas"), (33, 0, "custom"), (33, 1, "cublas"), (128, 5, "cublas"), (129, 100, "custom"),
     (200, 1, "custom")],
)
def test_default_method(dim, batch, expected):
    assert m.PsdConeCpp(dim).nt_scaling_matrix_default_method(batch) == expected


def test_default_method_without_argument():
    assert m.PsdConeCpp(2).nt_scaling_matrix_default_method() == "analytic"
    assert m.PsdConeCpp(5).nt_scaling_matrix_default_method() == "custom"
