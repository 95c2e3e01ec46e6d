"""Zero and nonnegative cones on host arrays, against NumPy references."""

import numpy as np
import pytest

import _cpp_cuda as m
from helpers import refused_by_dense_forms, raises

ATOL = 1e-8
# just below and just above the OpenMP thresholds (8192 entries, 2048 identity rows)
SIZES = [0, 1, 5, 8192, 8193, 20000]


def project(cone, x):
    out = np.full(x.size, np.pi)
    cone.project_into(x, out)
    return out


# --- projection ------------------------------------------------------------------------------


@pytest.mark.parametrize("n", SIZES)
def test_projections_match_numpy(n, rng):
    x = rng.standard_normal(n)
    x[::7] = -0.0
    np.testing.assert_array_equal(project(m.ZeroConeCpp(n), x), np.zeros(n))
    got = project(m.NonnegativeConeCpp(n), x)
    np.testing.assert_array_equal(got, np.where(x > 0, x, 0.0))
    assert not np.signbit(got).any()


@pytest.mark.parametrize("n", [4, 8200])
def test_nonnegative_projection_special_values(n):
    x = np.resize(np.array([-1.0, 0.0, -0.0, 2.0, np.nan, np.inf, -np.inf]), n)
    got = project(m.NonnegativeConeCpp(n), x)
    expected = np.resize(np.array([0.0, 0.0, 0.0, 2.0, 0.0, np.inf, 0.0]), n)
    np.testing.assert_array_equal(got, expected)
    assert not np.signbit(got).any()  # -0.0 and NaN give +0.0


@pytest.mark.parametrize("n", [3, 8200])  # the serial and the parallel loop
def test_projection_in_place(n, rng):
    x = rng.standard_normal(n)
    expected = np.where(x > 0, x, 0.0)
    m.NonnegativeConeCpp(n).project_into(x, x)
    np.testing.assert_array_equal(x, expected)


# --- violation and membership ------------------------------------------------------------------


@pytest.mark.parametrize("n", SIZES)
def test_violation_matches_numpy(n, rng):
    x = rng.standard_normal(n)
    assert m.ZeroConeCpp(n).violation(x) == pytest.approx(np.linalg.norm(x), rel=1e-13, abs=0.0)
    expected = np.linalg.norm(np.minimum(x, 0.0))
    assert m.NonnegativeConeCpp(n).violation(x) == pytest.approx(expected, rel=1e-13, abs=0.0)


@pytest.mark.parametrize("n", [8192, 8193, 100_000])
def test_violation_is_exact_on_both_sides_of_the_threshold(n):
    # small integers: every partial sum is exact, whatever the summation order
    x = np.resize(np.array([-3.0, 4.0, -4.0, 1.0]), n)
    assert m.ZeroConeCpp(n).violation(x) == np.sqrt(np.sum(x * x))
    assert m.NonnegativeConeCpp(n).violation(x) == np.sqrt(np.sum(np.minimum(x, 0) ** 2))


def test_violation_examples():
    assert m.NonnegativeConeCpp(3).violation(np.array([-3.0, 4.0, -4.0])) == 5.0
    assert m.ZeroConeCpp(2).violation(np.array([3.0, -4.0])) == 5.0
    assert m.ZeroConeCpp(0).violation(np.zeros(0)) == 0.0
    assert m.NonnegativeConeCpp(0).violation(np.zeros(0)) == 0.0
    # a NaN is not negative, so it adds nothing to the orthant's distance
    assert m.NonnegativeConeCpp(2).violation(np.array([-1.0, np.nan])) == 1.0
    assert np.isnan(m.ZeroConeCpp(2).violation(np.array([-1.0, np.nan])))


@pytest.mark.parametrize(
    "cls, x, atol, expected",
    [
        (m.ZeroConeCpp, [ATOL, -ATOL], ATOL, True),
        (m.ZeroConeCpp, [ATOL * 1.5, 0.0], ATOL, False),
        (m.ZeroConeCpp, [np.nan, 0.0], ATOL, True),  # NaN never fails a comparison
        (m.ZeroConeCpp, [], ATOL, True),
        (m.ZeroConeCpp, [0.5, -0.5], 1, True),  # atol converts from int
        (m.NonnegativeConeCpp, [-ATOL, 5.0], ATOL, True),
        (m.NonnegativeConeCpp, [-2 * ATOL, 5.0], ATOL, False),
        (m.NonnegativeConeCpp, [np.nan, 1.0], ATOL, True),
        (m.NonnegativeConeCpp, [-np.inf], ATOL, False),
        (m.NonnegativeConeCpp, [], ATOL, True),
        (m.NonnegativeConeCpp, [-0.5], -1.0, False),
        # a negative tolerance refuses every number but still lets NaN pass
        (m.ZeroConeCpp, [np.nan, np.nan], -1.0, True),
        (m.ZeroConeCpp, [0.0], -1.0, False),
        (m.NonnegativeConeCpp, [np.nan], -1.0, True),
        (m.NonnegativeConeCpp, [5.0], np.nan, True),
    ],
)
def test_contains_cases(cls, x, atol, expected):
    x = np.array(x, dtype=np.float64)
    assert cls(x.size).contains(x, atol) is expected


@pytest.mark.parametrize("n", [300, 8192, 8193, 50_000])
@pytest.mark.parametrize("where", [0, "middle", "last"])
def test_contains_finds_one_bad_entry_anywhere(n, where):
    index = {0: 0, "middle": n // 2, "last": n - 1}[where]
    x = np.full(n, 0.5 * ATOL)
    assert m.ZeroConeCpp(n).contains(x) and m.NonnegativeConeCpp(n).contains(-x)
    x[index] = -2 * ATOL
    assert not m.ZeroConeCpp(n).contains(x)
    assert not m.NonnegativeConeCpp(n).contains(x)


# --- scaling matrices ----------------------------------------------------------------------------


def scaling_forms(cone, s, z):
    """The four host forms of one matrix, each as a dense (rows, rows) array."""
    n = cone.rows
    listed = np.array(cone.nt_scaling_matrix(s, z)).reshape(n, n)
    array = cone.nt_scaling_matrix_array(s, z)
    into = np.full(n * n, np.pi)
    cone.nt_scaling_matrix_into(s, z, into)
    batch = np.full(n * n, np.pi)
    cone.nt_scaling_matrix_batch_into(s, z, batch, 1)
    return [listed, array, into.reshape(n, n), batch.reshape(n, n)]


@pytest.mark.parametrize("n", [0, 1, 4, 2049])
def test_zero_scaling_is_the_identity(n):
    cone = m.ZeroConeCpp(n)
    s = np.zeros(n)
    if n:
        s[0] = 1e-11
    for h in scaling_forms(cone, s, np.zeros(n)):
        np.testing.assert_array_equal(h, np.eye(n))


@pytest.mark.parametrize("n", [1, 4, 2049])
def test_nonnegative_scaling_maps_s_to_z(n, rng):
    s = rng.uniform(0.1, 2.0, n)
    z = rng.uniform(0.1, 2.0, n)
    for h in scaling_forms(m.NonnegativeConeCpp(n), s, z):
        np.testing.assert_array_equal(h, np.diag(z / s))
        np.testing.assert_allclose(h @ s, z, rtol=1e-15)


def test_nonnegative_scaling_example():
    h = m.NonnegativeConeCpp(2).nt_scaling_matrix_array(np.array([1.0, 2.0]), np.array([3.0, 4.0]))
    np.testing.assert_array_equal(h, [[3.0, 0.0], [0.0, 2.0]])


@pytest.mark.parametrize("dim, batch", [(2, 3), (3, 2731), (3, 2732), (1, 9000), (64, 200)])
def test_scaling_batches(dim, batch, rng):
    # 3·2731 = 8193 and 1·9000 cross the 8192 threshold of the batch fill
    s = rng.uniform(0.5, 2.0, dim * batch)
    z = rng.uniform(0.5, 2.0, dim * batch)
    out = np.full(dim * dim * batch, np.pi)
    m.NonnegativeConeCpp(dim).nt_scaling_matrix_batch_into(s, z, out, batch)
    expected = np.zeros((batch, dim, dim))
    expected[:, np.arange(dim), np.arange(dim)] = (z / s).reshape(batch, dim)
    np.testing.assert_array_equal(out.reshape(batch, dim, dim), expected)

    out[:] = np.pi
    m.ZeroConeCpp(dim).nt_scaling_matrix_batch_into(np.zeros_like(s), np.zeros_like(z), out, batch)
    np.testing.assert_array_equal(out.reshape(batch, dim, dim), np.broadcast_to(np.eye(dim), (batch, dim, dim)))


@pytest.mark.parametrize("cls", [m.ZeroConeCpp, m.NonnegativeConeCpp])
def test_batch_zero_accepts_empty_arrays(cls):
    cls(3).nt_scaling_matrix_batch_into(np.zeros(0), np.zeros(0), np.zeros(0), 0)


ZERO_MESSAGE = "zero-cone NT scaling requires zero primal and dual vectors"
NONNEG_MESSAGE = "nonnegative NT scaling requires strictly positive interior inputs"


@pytest.mark.parametrize(
    "s, z",
    [
        ([2e-10, 0.0], [0.0, 0.0]),
        ([0.0, 0.0], [0.0, -2e-10]),
        ([np.inf, 0.0], [0.0, 0.0]),
    ],
)
def test_zero_scaling_refuses_nonzero_inputs(s, z):
    refused_by_dense_forms(ZERO_MESSAGE, m.ZeroConeCpp(2), np.array(s), np.array(z))


def test_zero_scaling_tests_the_whole_batch_norm():
    # each block alone has norm 6e-11, the whole batch 1.2e-10
    s = np.full(4, 6e-11)
    m.ZeroConeCpp(1).nt_scaling_matrix_into(s[:1], np.zeros(1), np.zeros(1))
    out = np.full(4, np.pi)
    raises(ZERO_MESSAGE, m.ZeroConeCpp(1).nt_scaling_matrix_batch_into, s, np.zeros(4), out, 4)
    np.testing.assert_array_equal(out, np.pi)


@pytest.mark.parametrize(
    "s, z",
    [
        ([1.0, 0.0], [1.0, 1.0]),
        ([1.0, 1.0], [-1.0, 1.0]),
        ([1.0, -0.0], [1.0, 1.0]),
        ([1.0, -np.inf], [1.0, 1.0]),
    ],
)
def test_nonnegative_scaling_refuses_boundary_and_outside(s, z):
    refused_by_dense_forms(NONNEG_MESSAGE, m.NonnegativeConeCpp(2), np.array(s), np.array(z))


def test_nonnegative_batch_checks_every_block_before_writing():
    batch, dim = 5000, 2  # above the parallel threshold; the bad entry is in the last block
    s = np.ones(batch * dim)
    z = np.ones(batch * dim)
    z[-1] = 0.0
    out = np.full(batch * dim * dim, np.pi)
    raises(NONNEG_MESSAGE, m.NonnegativeConeCpp(dim).nt_scaling_matrix_batch_into, s, z, out, batch)
    np.testing.assert_array_equal(out, np.pi)


def test_nan_passes_the_interior_test_and_reaches_the_diagonal():
    h = m.NonnegativeConeCpp(2).nt_scaling_matrix_array(np.array([np.nan, 1.0]), np.array([1.0, 2.0]))
    assert np.isnan(h[0, 0]) and h[1, 1] == 2.0 and h[0, 1] == 0.0
