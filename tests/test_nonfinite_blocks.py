"""Scaling blocks that would hold a non-finite entry computed from finite
inputs are refused with the cone's own message, before the block is written."""

import numpy as np
import pytest

import _cpp_cuda as m
from helpers import interior_soc, raises, refused_by_dense_forms, svec

PSD_MATRICES = "PSD NT scaling requires strictly positive definite matrices"
PSD_INPUTS = "PSD NT scaling requires strictly positive definite inputs"


def test_psd_pair_beyond_the_decomposition_threshold_is_refused():
    # A tiny S passes the decomposition's absolute threshold as diagonal, Z is
    # indefinite: W's first entry was inf, reported as success.
    s = svec(np.array([[1.0, 0.3], [0.3, 2.0]])) * 1e-266
    z = svec(np.array([[1.0, 2.0], [2.0, 1.0]])) * 1e54
    cone = m.PsdConeCpp(2)
    raises(PSD_MATRICES, cone.nt_scaling_matrix, s, z)
    raises(PSD_MATRICES, cone.nt_scaling_matrix_array, s, z)
    out = np.full(9, np.pi)
    raises(PSD_INPUTS, cone.nt_scaling_matrix_into, s, z, out)  # the batch forms' closed form of order 2
    np.testing.assert_array_equal(out, np.pi)
    s_batch, z_batch = np.concatenate([svec(np.eye(2)), s]), np.concatenate([svec(np.eye(2)), z])
    out = np.full(18, np.pi)
    raises(PSD_INPUTS, cone.nt_scaling_matrix_batch_into, s_batch, z_batch, out, 2)
    np.testing.assert_array_equal(out[:9], np.eye(3).ravel())  # the block before it is written
    np.testing.assert_array_equal(out[9:], np.pi)
    values = np.full(3, np.pi)
    raises(PSD_MATRICES, cone.hmatrix_coo_values_into, s, z, np.arange(3, dtype=np.int64),
           np.arange(3, dtype=np.int64), values)
    np.testing.assert_array_equal(values, np.pi)


def test_psd_order_three_beyond_the_doubles_is_refused():
    cone = m.PsdConeCpp(3)
    s, z = svec(np.eye(3)) * 1e-200, svec(np.eye(3)) * 1e200  # W = 1e200·I: its operator holds 1e400
    refused_by_dense_forms(PSD_MATRICES, cone, s, z)
    out = np.full(36 * 2, np.pi)
    raises(PSD_MATRICES, cone.nt_scaling_matrix_batch_into, np.concatenate([svec(np.eye(3)), s]),
           np.concatenate([svec(np.eye(3)), z]), out, 2)
    np.testing.assert_array_equal(out[36:], np.pi)


def test_nonnegative_quotient_beyond_the_doubles_is_refused():
    cone = m.NonnegativeConeCpp(2)
    refused_by_dense_forms("nonnegative NT scaling requires strictly positive interior inputs", cone,
                           np.array([1e-300, 1.0]), np.array([1e300, 1.0]))


def test_exponential_block_beyond_the_doubles_is_refused():
    cone = m.ExponentialConeCpp(1)
    s, z = np.array([-1.0, 1.0, 1.0]) * 1e100, np.array([-1.0, 1.0, 2.0]) * 1e100
    refused_by_dense_forms("exponential scaling requires strictly interior cone vectors", cone, s, z)
    values = np.full(3, np.pi)
    raises("exponential sparse H fill requires strictly interior inputs", cone.hmatrix_coo_values_into, s, z,
           np.arange(3, dtype=np.int64), np.arange(3, dtype=np.int64), values)
    np.testing.assert_array_equal(values, np.pi)


@pytest.mark.parametrize("dim", [3, 12])
def test_second_order_block_beyond_the_doubles_is_refused(dim, rng):
    cone = m.SecondOrderConeCpp(dim)
    s, z = interior_soc(rng, dim) * 1e-300, interior_soc(rng, dim) * 1e300  # H of order 1e600
    refused_by_dense_forms("SOC NT scaling requires strictly interior cone vectors", cone, s, z)
    good = interior_soc(rng, dim)
    out = np.full(2 * dim * dim, np.pi)
    raises("SOC NT scaling requires strictly interior cone vectors", cone.nt_scaling_matrix_batch_into,
           np.concatenate([good, s]), np.concatenate([good, z]), out, 2)
    assert np.all(np.isfinite(out[:dim * dim])) and np.all(out[dim * dim:] == np.pi)
