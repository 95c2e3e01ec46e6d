"""Sparse fill on CUDA arrays: the device kernels write what the host walk
writes for well-formed patterns, and treat malformed index contents as the
device rules say (zeros and skipped rows, never an error)."""

import numpy as np
import pytest
import scipy.sparse as sp

import _cpp_cuda as m
from device_arrays import synchronize, to_device, to_host
from helpers import interior_exp, interior_soc, random_definite, svec

pytestmark = pytest.mark.device


def idx(*values):
    return np.array(values, dtype=np.int64)


def fill_both(cone, s, z, first, second, nnz, row_offset, form):
    """(host values, device values) of one fill into a fresh value array."""
    method = "hmatrix_csr_values_into" if form == "csr" else "hmatrix_coo_values_into"
    host = np.full(nnz, np.pi)
    getattr(cone, method)(s, z, first, second, host, row_offset)
    device = to_device(np.full(nnz, np.pi))
    getattr(cone, method)(to_device(s), to_device(z), to_device(first), to_device(second), device, row_offset)
    synchronize()
    return host, to_host(device)


def random_pattern(rng, total, density, form):
    """(first, second, nnz) of a random total × total pattern storing every
    diagonal entry: (indptr, indices) for CSR, (rows, indices) for COO."""
    pattern = sp.csr_array(sp.random_array((total, total), density=density, rng=rng, format="csr")
                           + sp.eye_array(total))
    indptr, indices = pattern.indptr.astype(np.int64), pattern.indices.astype(np.int64)
    rows = np.repeat(np.arange(total), np.diff(indptr)).astype(np.int64)
    return (indptr if form == "csr" else rows), indices, pattern.nnz


def cone_cases(rng):
    s, z = rng.uniform(0.5, 2.0, 4), rng.uniform(0.5, 2.0, 4)
    return [
        (m.ZeroConeCpp(3), np.zeros(3), np.zeros(3)),
        (m.NonnegativeConeCpp(4), s, z),
        (m.SecondOrderConeCpp(5), interior_soc(rng, 5), interior_soc(rng, 5)),
        (m.ExponentialConeCpp(2), interior_exp(rng, 2), interior_exp(rng, 2)),
    ]


@pytest.mark.parametrize("form", ["csr", "coo"])
def test_device_fill_equals_the_host_fill(form, rng, fiber_order):
    for cone, s, z in cone_cases(rng):
        offset = 3
        first, second, nnz = random_pattern(rng, offset + cone.rows + 2, 0.6, form)
        host, device = fill_both(cone, s, z, first, second, nnz, offset, form)
        np.testing.assert_allclose(device, host, rtol=1e-13, atol=1e-15)


def test_malformed_csr_rows_are_skipped_on_the_device():
    # row 0: negative start, skipped; row 1: decreasing pair (2, 1), skipped; row 2: positions
    # 1 to 5, of which 4 and 5 lie beyond nnz (skipped), column 1 is off the diagonal (0.0),
    # column -1 is negative (0.0) and column 2 is the diagonal (1.0)
    values = to_device(np.full(4, 9.0))
    m.ZeroConeCpp(3).hmatrix_csr_values_into(to_device(np.zeros(3)), to_device(np.zeros(3)),
                                             to_device(idx(-1, 2, 1, 6)), to_device(idx(0, 1, -1, 2)), values)
    synchronize()
    np.testing.assert_array_equal(to_host(values), [9.0, 0.0, 0.0, 1.0])


def test_coo_rules_on_the_device():
    values = to_device(np.full(5, 9.0))
    rows, cols = idx(5, 6, 5, 0, -1), idx(5, 6, 9, 5, 0)
    m.NonnegativeConeCpp(2).hmatrix_coo_values_into(to_device(np.array([1.0, 2.0])), to_device(np.array([3.0, 4.0])),
                                                    to_device(rows), to_device(cols), values, 5)
    synchronize()
    # in block, in block, column outside (0.0), another block's row (untouched), negative (0.0)
    np.testing.assert_array_equal(to_host(values), [3.0, 2.0, 0.0, 9.0, 0.0])


@pytest.mark.parametrize("n", [1, 2, 3, 6])
@pytest.mark.parametrize("form", ["csr", "coo"])
def test_psd_device_fill_equals_the_host_fill(n, form, rng, fiber_order):
    # orders 1 and 2 gather the dense operator; from 3 each entry comes from W
    cone = m.PsdConeCpp(n)
    s, z = svec(random_definite(rng, n)), svec(random_definite(rng, n))
    offset = 2
    first, second, nnz = random_pattern(rng, offset + cone.rows + 1, 0.7, form)
    host, device = fill_both(cone, s, z, first, second, nnz, offset, form)
    np.testing.assert_allclose(device, host, rtol=1e-12, atol=1e-13)


def test_psd_gather_of_the_identity_w():
    # W = I for s = z = identity: the entry at (r, q) is 1 on the diagonal, else 0
    n = 3
    identity = svec(np.eye(n))
    rows, cols = np.repeat(np.arange(6), 6).astype(np.int64), np.tile(np.arange(6), 6).astype(np.int64)
    values = to_device(np.full(36, np.pi))
    m.PsdConeCpp(n).hmatrix_coo_values_into(to_device(identity), to_device(identity), to_device(rows),
                                            to_device(cols), values)
    synchronize()
    np.testing.assert_allclose(to_host(values).reshape(6, 6), np.eye(6), atol=1e-15)


@pytest.mark.parametrize("form", ["csr", "coo"])
def test_psd_fill_checks_the_order_limit_before_it_allocates(form, standin):
    # Order 129: the limit's message, though the stream handle is bad and the
    # next allocation would fail; nothing is allocated.
    from device_arrays import cuda
    from helpers import raises
    rows = 129 * 130 // 2
    cone = m.PsdConeCpp(129)
    first = cuda(np.zeros(rows + 1 if form == "csr" else 1, dtype=np.int64))
    live = standin.cuda_standin_live_allocations()
    standin.cuda_standin_fail_allocation(1)
    method = cone.hmatrix_csr_values_into if form == "csr" else cone.hmatrix_coo_values_into
    raises("CUDA PSD NT scaling currently supports dim <= 128", method, cuda(np.ones(rows)), cuda(np.ones(rows)),
           first, cuda(np.zeros(1, dtype=np.int64)), cuda(np.zeros(1)), 0, 0xdead)
    assert standin.cuda_standin_live_allocations() == live
