"""Sparse fill of scaling blocks into CSR and COO values (patterns built with
scipy.sparse): each cone's block equals its dense nt_scaling_matrix at the
stored positions, 0.0 off the block, and nothing outside the cone's rows."""

import numpy as np
import pytest
import scipy.sparse as sp

import _cpp_cuda as m
from device_arrays import cuda
from helpers import interior_exp, interior_soc, raises, random_definite, svec


def cone_cases(rng):
    """(name, cone, s, z, dense H) for one cone of each kind."""
    cases = []
    cases.append(("zero", m.ZeroConeCpp(3), np.zeros(3), np.zeros(3), np.eye(3)))
    s, z = rng.uniform(0.5, 2.0, 4), rng.uniform(0.5, 2.0, 4)
    cases.append(("nonnegative", m.NonnegativeConeCpp(4), s, z, np.diag(z / s)))
    cone = m.SecondOrderConeCpp(4)
    s, z = interior_soc(rng, 4), interior_soc(rng, 4)
    cases.append(("second-order", cone, s, z, cone.nt_scaling_matrix_array(s, z)))
    cone = m.ExponentialConeCpp(2)
    s, z = interior_exp(rng, 2), interior_exp(rng, 2)
    cases.append(("exponential", cone, s, z, cone.nt_scaling_matrix_array(s, z)))
    for n in [1, 2, 3]:
        cone = m.PsdConeCpp(n)
        s, z = svec(random_definite(rng, n)), svec(random_definite(rng, n))
        cases.append((f"psd{n}", cone, s, z, cone.nt_scaling_matrix_array(s, z)))
    return cases


def kkt_pattern(rng, offsets_and_sizes, total):
    """A random CSR pattern of a total × total matrix holding every cone's full
    diagonal block plus stray entries in other cones' columns and duplicates."""
    rows, cols = [], []
    for offset, size in offsets_and_sizes:
        r, c = np.meshgrid(np.arange(size), np.arange(size), indexing="ij")
        rows.append(offset + r.ravel())
        cols.append(offset + c.ravel())
    extra = rng.integers(0, total, size=(2, 3 * total))
    rows.append(extra[0])
    cols.append(extra[1])
    data = np.ones(sum(len(r) for r in rows))
    coo = sp.coo_matrix((data, (np.concatenate(rows), np.concatenate(cols))), shape=(total, total))
    csr = coo.tocsr()
    csr.sum_duplicates()
    return csr


def check_fill(values, rows, cols, cases_at):
    """Every stored entry of a cone's rows holds its block, 0.0 elsewhere."""
    for (offset, h) in cases_at:
        size = h.shape[0]
        mine = (rows >= offset) & (rows < offset + size)
        inside = mine & (cols >= offset) & (cols < offset + size)
        expected = h[rows[inside] - offset, cols[inside] - offset]
        np.testing.assert_allclose(values[inside], expected, rtol=1e-13, atol=1e-14)
        np.testing.assert_array_equal(values[mine & ~inside], 0.0)


@pytest.mark.parametrize("form", ["csr", "coo"])
def test_several_cones_fill_one_pattern(form, rng):
    cases = cone_cases(rng)
    layout, offset = [], 2  # rows 0 and 1 belong to no cone
    for _, cone, *_ in cases:
        layout.append((offset, cone.rows))
        offset += cone.rows
    total = offset + 2
    csr = kkt_pattern(rng, layout, total)
    rows = np.repeat(np.arange(total), np.diff(csr.indptr))
    cols = csr.indices.astype(np.int64)
    values = np.full(csr.nnz, np.pi)
    indptr = csr.indptr.astype(np.int64)
    for (start, _), (_, cone, s, z, _h) in zip(layout, cases):
        if form == "csr":
            cone.hmatrix_csr_values_into(s, z, indptr, cols, values, start)
        else:
            cone.hmatrix_coo_values_into(s, z, rows.astype(np.int64), cols, values, row_offset=start)
    check_fill(values, rows, cols, [(start, h) for (start, _), (*_, h) in zip(layout, cases)])
    outside = (rows < 2) | (rows >= total - 2)
    np.testing.assert_array_equal(values[outside], np.pi)  # rows of no cone are untouched


def test_duplicates_are_assigned_not_accumulated(rng):
    cone = m.NonnegativeConeCpp(2)
    s, z = np.array([1.0, 2.0]), np.array([3.0, 4.0])
    rows = np.array([0, 0, 1, 1, 0], dtype=np.int64)
    cols = np.array([0, 0, 1, 0, 1], dtype=np.int64)
    values = np.full(5, 7.0)
    cone.hmatrix_coo_values_into(s, z, rows, cols, values)
    np.testing.assert_array_equal(values, [3.0, 3.0, 2.0, 0.0, 0.0])


def test_nonnegative_csr_example():
    values = np.full(3, 9.0)
    m.NonnegativeConeCpp(2).hmatrix_csr_values_into(np.array([1.0, 2.0]), np.array([3.0, 4.0]),
                                                    np.array([0, 2, 3], dtype=np.int64),
                                                    np.array([0, 1, 1], dtype=np.int64), values)
    np.testing.assert_array_equal(values, [3.0, 0.0, 2.0])


def test_zero_cone_row_offset_example():
    indptr = np.zeros(13, dtype=np.int64)
    indptr[11:] = 3  # row 10 holds the three entries
    values = np.full(3, 5.0)
    m.ZeroConeCpp(2).hmatrix_csr_values_into(np.zeros(2), np.zeros(2), indptr,
                                             np.array([3, 10, 11], dtype=np.int64), values, row_offset=10)
    np.testing.assert_array_equal(values, [0.0, 1.0, 0.0])


def test_exponential_entries_across_triples(rng):
    cone = m.ExponentialConeCpp(2)
    s, z = interior_exp(rng, 2), interior_exp(rng, 2)
    h = cone.nt_scaling_matrix_array(s, z)
    values = np.zeros(2)
    cone.hmatrix_coo_values_into(s, z, np.array([1, 4], dtype=np.int64), np.array([4, 5], dtype=np.int64), values)
    assert values[0] == 0.0 and values[1] == pytest.approx(h[4, 5], rel=1e-15)


def test_exponential_face_point_fills_where_the_dense_scaling_refuses(rng):
    cone = m.ExponentialConeCpp()
    s, z = np.array([-1.0, 0.0, 1.0]), interior_exp(rng, 1)
    raises("exponential scaling requires strictly interior cone vectors", cone.nt_scaling_matrix, s, z)
    rows, cols = np.repeat(np.arange(3), 3).astype(np.int64), np.tile(np.arange(3), 3).astype(np.int64)
    values = np.zeros(9)
    cone.hmatrix_coo_values_into(s, z, rows, cols, values)
    h = values.reshape(3, 3)
    np.testing.assert_allclose(h @ s, z, rtol=1e-14, atol=1e-15)
    np.testing.assert_array_equal(h, h.T)


def test_soc_at_identity_element_fills_p_of_sqrt_z(rng):
    cone = m.SecondOrderConeCpp(3)
    s = np.array([1.0, 0.0, 0.0])
    z = interior_soc(rng, 3)
    values = np.zeros(9)
    rows, cols = np.repeat(np.arange(3), 3).astype(np.int64), np.tile(np.arange(3), 3).astype(np.int64)
    cone.hmatrix_coo_values_into(s, z, rows, cols, values)
    d = np.linalg.norm(z[1:])
    root = np.concatenate([[np.sqrt(z[0] + d) + np.sqrt(z[0] - d)], (np.sqrt(z[0] + d) - np.sqrt(z[0] - d))
                           * z[1:] / d]) / 2.0
    det = root[0] ** 2 - root[1:] @ root[1:]
    quad = 2.0 * np.outer(root, root) - det * np.diag([1.0, -1.0, -1.0])
    np.testing.assert_allclose(values.reshape(3, 3), quad, rtol=1e-13, atol=1e-14)


def test_psd_order_one_entry_is_w_squared():
    values = np.zeros(1)
    m.PsdConeCpp(1).hmatrix_coo_values_into(np.array([2.0]), np.array([8.0]), np.zeros(1, dtype=np.int64),
                                            np.zeros(1, dtype=np.int64), values)
    assert values[0] == pytest.approx(4.0, rel=1e-15)


# --- input tests of the fill ------------------------------------------------------------------


def coo_args(n):
    rows = np.arange(n, dtype=np.int64)
    return rows, rows.copy(), np.full(n, np.pi)


@pytest.mark.parametrize(
    "cone, s, z, message",
    [
        (m.ZeroConeCpp(2), [0.0, 1e-300], [0.0, 0.0], "zero-cone sparse H fill requires zero primal and dual inputs"),
        (m.ZeroConeCpp(2), [0.0, 0.0], [np.nan, 0.0], "zero-cone sparse H fill requires zero primal and dual inputs"),
        (m.NonnegativeConeCpp(2), [1.0, 0.0], [1.0, 1.0], "nonnegative sparse H fill requires strictly positive inputs"),
        (m.SecondOrderConeCpp(3), [1.0, 1.0, 0.0], [2.0, 0.0, 0.0],
         "SOC sparse H fill requires strictly interior cone vectors"),
        (m.ExponentialConeCpp(), [0.0, 0.0, 1.0], [0.0, 1.0, 2.0],
         "exponential sparse H fill requires strictly interior inputs"),  # x = 0 is not on the open face
        (m.ExponentialConeCpp(), [0.0, 1.0, 2.0], [800.0, 1.0, 1e300],
         "exponential sparse H fill requires strictly interior inputs"),  # exp(800) overflows: no clamping here
        (m.ExponentialConeCpp(), [0.0, 1e200, 1e300], [0.0, 1.0, 2.0],
         "exponential sparse H fill source vector must have nonzero finite norm"),
        (m.PsdConeCpp(2), [1.0, 0.0, -1.0], [1.0, 0.0, 1.0], "PSD NT scaling requires strictly positive definite matrices"),
    ],
)
def test_input_tests_run_before_any_write(cone, s, z, message):
    rows, cols, values = coo_args(cone.rows)
    raises(message, cone.hmatrix_coo_values_into, np.array(s), np.array(z), rows, cols, values)
    np.testing.assert_array_equal(values, np.pi)
    indptr = np.arange(cone.rows + 1, dtype=np.int64)
    raises(message, cone.hmatrix_csr_values_into, np.array(s), np.array(z), indptr, cols, values)
    np.testing.assert_array_equal(values, np.pi)


def test_zero_cone_dense_scaling_accepts_what_the_fill_refuses():
    m.ZeroConeCpp(2).nt_scaling_matrix(np.array([0.0, 1e-300]), np.zeros(2))


# --- argument checks and malformed patterns -----------------------------------------------------


def idx(*values):
    return np.array(values, dtype=np.int64)


@pytest.mark.parametrize(
    "args, message",
    [
        ((np.zeros(3), np.zeros(2), idx(0, 1, 2), idx(0, 1), np.zeros(2)), "s expected 2 entries, got 3"),
        ((np.zeros(2), np.zeros(2), idx(0, 1, 2), idx(0, 1), np.zeros(3)), "values expected 2 entries, got 3"),
        ((np.zeros(2), cuda(np.zeros(2)), idx(0, 1, 2), idx(0, 1), np.zeros(2)),
         "input vectors must live on the same device"),
        ((np.zeros(2), np.zeros(2), idx(0, 1, 2), idx(0, 1), cuda(np.zeros(2))),
         "input and output must live on the same device"),
        ((np.zeros(2), np.zeros(2), cuda(idx(0, 1, 2)), idx(0, 1), np.zeros(2)),
         "first sparse index must live on the same device as the cone vectors"),
        ((np.zeros(2), np.zeros(2), idx(0, 1, 2), cuda(idx(0, 1)), np.zeros(2)),
         "second sparse index must live on the same device as the cone vectors"),
        ((cuda(np.zeros(2)), cuda(np.zeros(2)), cuda(idx(0, 1)), cuda(idx(0, 1)), cuda(np.zeros(2))),
         "CUDA runtime is required for CUDA cone arrays"),
        ((np.zeros(2), np.zeros(2), idx(0, 1), idx(0, 1), np.zeros(2)),
         "CSR indptr is too short for the requested cone row range"),
    ],
)
@pytest.mark.no_device
def test_csr_argument_checks(args, message):
    raises(message, m.ZeroConeCpp(2).hmatrix_csr_values_into, *args)


@pytest.mark.parametrize(
    "args, message",
    [
        ((np.zeros(2), np.zeros(2), idx(0, 1, 0, 1), idx(0, 1, 0), np.zeros(4)),
         "COO col_indices expected 4 entries, got 3"),
        ((np.zeros(2), np.zeros(2), idx(0, 1), idx(0, 1), np.zeros(3)), "values expected 2 entries, got 3"),
        ((np.zeros(2), np.zeros(2), cuda(idx(0, 1)), idx(0, 1), np.zeros(2)),
         "first sparse index must live on the same device as the cone vectors"),
        ((np.zeros(2), np.zeros(2), idx(0, 1), cuda(idx(0, 1)), np.zeros(2)),
         "second sparse index must live on the same device as the cone vectors"),
    ],
)
def test_coo_argument_checks(args, message):
    raises(message, m.ZeroConeCpp(2).hmatrix_coo_values_into, *args)


def test_index_arrays_must_be_int64():
    with pytest.raises(TypeError):
        m.ZeroConeCpp(1).hmatrix_coo_values_into(np.zeros(1), np.zeros(1), np.zeros(1, dtype=np.int32),
                                                 np.zeros(1, dtype=np.int32), np.zeros(1))


@pytest.mark.parametrize(
    "indptr, indices, message, written",
    [
        (idx(0, 1, 2), idx(0, 1), None, [1.0, 1.0]),
        (idx(0, 1), idx(0, 1), "CSR indptr is too short for the requested cone row range", [9.0, 9.0]),
        (idx(-1, 1, 2), idx(0, 1), "CSR indptr must be nonnegative", [9.0, 9.0]),
        (idx(0, 1, -2), idx(0, 1), "CSR indptr must be nonnegative", [1.0, 9.0]),
        (idx(0, 2, 1), idx(0, 1), "CSR indptr entries must be monotone and within values length", [1.0, 0.0]),
        (idx(0, 1, 3), idx(0, 1), "CSR indptr entries must be monotone and within values length", [1.0, 9.0]),
        (idx(0, 1, 2), idx(0, -1), "CSR indices must be nonnegative", [1.0, 9.0]),
        (idx(0, 1, 2), idx(2**62, 1), None, [0.0, 1.0]),
    ],
)
def test_malformed_csr_patterns(indptr, indices, message, written):
    values = np.full(2, 9.0)
    call = m.ZeroConeCpp(2).hmatrix_csr_values_into
    if message is None:
        call(np.zeros(2), np.zeros(2), indptr, indices, values)
    else:
        raises(message, call, np.zeros(2), np.zeros(2), indptr, indices, values)
    np.testing.assert_array_equal(values, written)


def test_row_offset_that_would_wrap_around_is_too_short():
    # row_offset + rows + 1 wraps to 1: indptr of length 3 must not pass
    raises("CSR indptr is too short for the requested cone row range", m.ZeroConeCpp(2).hmatrix_csr_values_into,
           np.zeros(2), np.zeros(2), idx(0, 1, 2), idx(0, 1), np.zeros(2), row_offset=2**64 - 3)


@pytest.mark.parametrize(
    "rows, cols, message, written",
    [
        (idx(5, 0), idx(-1, 0), None, [9.0, 1.0]),  # out of the cone's rows: column not examined
        (idx(0, 1), idx(-1, 0), "COO col_indices must be nonnegative", [9.0, 9.0]),
        (idx(0, -1), idx(0, 0), "COO row_indices must be nonnegative", [1.0, 9.0]),
        (idx(1, 0), idx(2**63 - 1, 1), None, [0.0, 0.0]),
    ],
)
def test_malformed_coo_patterns(rows, cols, message, written):
    values = np.full(2, 9.0)
    call = m.ZeroConeCpp(2).hmatrix_coo_values_into
    if message is None:
        call(np.zeros(2), np.zeros(2), rows, cols, values)
    else:
        raises(message, call, np.zeros(2), np.zeros(2), rows, cols, values)
    np.testing.assert_array_equal(values, written)


def test_coo_row_offset_places_the_block():
    values = np.full(4, 9.0)
    m.NonnegativeConeCpp(2).hmatrix_coo_values_into(np.array([1.0, 2.0]), np.array([3.0, 4.0]),
                                                    idx(100, 101, 101, 99), idx(100, 101, 100, 99), values,
                                                    row_offset=100)
    np.testing.assert_array_equal(values, [3.0, 2.0, 0.0, 9.0])


# --- random malformed patterns against a reference walk ----------------------------------------


def reference_csr(block, rows, row_offset, indptr, indices, values):
    """The CSR walk as defined, in Python: returns the message it stops with (or None)."""
    if len(indptr) < row_offset + rows + 1:
        return "CSR indptr is too short for the requested cone row range"
    for i in range(rows):
        r = row_offset + i
        start, end = int(indptr[r]), int(indptr[r + 1])
        if start < 0 or end < 0:
            return "CSR indptr must be nonnegative"
        if end < start or end > len(values):
            return "CSR indptr entries must be monotone and within values length"
        for k in range(start, end):
            c = int(indices[k])
            if c < 0:
                return "CSR indices must be nonnegative"
            j = c - row_offset
            values[k] = block[i, j] if 0 <= j < rows else 0.0
    return None


def reference_coo(block, rows, row_offset, row_indices, col_indices, values):
    for k in range(len(row_indices)):
        r = int(row_indices[k])
        if r < 0:
            return "COO row_indices must be nonnegative"
        i = r - row_offset
        if not 0 <= i < rows:
            continue
        c = int(col_indices[k])
        if c < 0:
            return "COO col_indices must be nonnegative"
        j = c - row_offset
        values[k] = block[i, j] if 0 <= j < rows else 0.0
    return None


def outcome(call, *args):
    try:
        call(*args)
    except RuntimeError as error:
        return str(error)
    return None


def random_cone(rng, kind):
    """(cone, s, z) of the exponential cone (a general block) or of the zero or
    nonnegative cone (diagonal blocks, which take their own loop when every
    check passes)."""
    if kind == 0:
        return m.ExponentialConeCpp(2), interior_exp(rng, 2), interior_exp(rng, 2)
    if kind == 1:
        return m.NonnegativeConeCpp(6), rng.uniform(0.5, 2.0, 6), rng.uniform(0.5, 2.0, 6)
    return m.ZeroConeCpp(6), np.zeros(6), np.zeros(6)


@pytest.mark.parametrize("seed", range(90))
def test_random_patterns_match_the_reference_walk(seed):
    rng = np.random.default_rng(seed)
    cone, s, z = random_cone(rng, seed % 3)
    block = cone.nt_scaling_matrix_array(s, z)
    rows, row_offset = cone.rows, int(rng.integers(0, 4))
    nnz = int(rng.integers(0, 30))
    # mostly well-formed patterns, each with a chance of one kind of damage
    indices = rng.integers(0, row_offset + rows + 3, nnz).astype(np.int64)
    if rng.uniform() < 0.2 and nnz:
        indices[rng.integers(0, nnz)] = -1
    length = max(0, row_offset + rows + 1 + int(rng.integers(-1, 3)))
    indptr = np.sort(rng.integers(0, nnz + 1, length)).astype(np.int64)
    if rng.uniform() < 0.4 and length >= row_offset + rows + 1 and nnz >= rows:
        # one stored entry per row of the cone, from a random first position,
        # in most rows on the diagonal
        first = int(rng.integers(0, nnz - rows + 1))
        indptr[row_offset:row_offset + rows + 1] = first + np.arange(rows + 1)
        indptr[:row_offset] = np.minimum(indptr[:row_offset], first)
        indptr[row_offset + rows + 1:] = np.maximum(indptr[row_offset + rows + 1:], first + rows)
        diagonal = rng.uniform(size=rows) < 0.8
        indices[first:first + rows][diagonal] = row_offset + np.arange(rows)[diagonal]
    damage = rng.uniform()
    if length and damage < 0.15:
        indptr[rng.integers(0, length)] = -1
    elif length and damage < 0.3:
        indptr[rng.integers(0, length)] = nnz + 1
    elif damage < 0.45:
        rng.shuffle(indptr)  # not monotone
    values = np.full(nnz, np.pi)
    expected = values.copy()
    message = reference_csr(block, rows, row_offset, indptr, indices, expected)
    assert outcome(cone.hmatrix_csr_values_into, s, z, indptr, indices, values, row_offset) == message
    np.testing.assert_allclose(values, expected, rtol=1e-15, atol=0)

    row_indices = rng.integers(0, row_offset + rows + 2, nnz).astype(np.int64)
    if rng.uniform() < 0.2 and nnz:
        row_indices[rng.integers(0, nnz)] = -1
    values = np.full(nnz, np.pi)
    expected = values.copy()
    message = reference_coo(block, rows, row_offset, row_indices, indices, expected)
    assert outcome(cone.hmatrix_coo_values_into, s, z, row_indices, indices, values, row_offset) == message
    np.testing.assert_allclose(values, expected, rtol=1e-15, atol=0)


# --- diagonal blocks of many rows, whose tests and writes are split between threads --------------


class Diagonal:
    """block[i, j] of a diagonal block without forming it."""

    def __init__(self, entries):
        self.entries = entries

    def __getitem__(self, ij):
        i, j = ij
        return self.entries[i] if i == j else 0.0


LARGE = 20000  # above the threads' threshold; every thread's share holds a fault in some case


@pytest.mark.parametrize("kind", ["zero", "nonnegative"])
@pytest.mark.parametrize(
    "damage",
    ["none", "off-diagonal columns", "empty row", "two entries in a row", "negative index", "negative index early",
     "positions that wrap", "position past the values", "input", "nan input"],
)
def test_large_diagonal_fills_match_the_reference_walk(kind, damage):
    rng = np.random.default_rng(len(damage))
    row_offset = 7
    if kind == "zero":
        cone, s, z = m.ZeroConeCpp(LARGE), np.zeros(LARGE), np.zeros(LARGE)
        entries = np.ones(LARGE)
    else:
        cone, s, z = m.NonnegativeConeCpp(LARGE), rng.uniform(0.5, 2.0, LARGE), rng.uniform(0.5, 2.0, LARGE)
        entries = z / s
    # one entry per row of the cone, after a few stored entries of the rows above
    first = 5
    nnz = first + LARGE + 3
    indptr = np.concatenate([np.arange(row_offset) * 0, first + np.arange(LARGE + 1), [nnz]]).astype(np.int64)
    indices = np.full(nnz, 2, dtype=np.int64)
    indices[first:first + LARGE] = row_offset + np.arange(LARGE)
    late = row_offset + 3 * LARGE // 4  # in the last thread's share
    if damage == "off-diagonal columns":
        indices[first + rng.integers(0, LARGE, 50)] = rng.integers(0, row_offset + LARGE + 5, 50)
    elif damage == "empty row":  # and the next row holds its entry besides its own
        indptr[late + 1] -= 1
    elif damage == "two entries in a row":  # its own and the next row's
        indptr[late + 1] += 1
    elif damage == "negative index":
        indices[first + late - row_offset] = -1
    elif damage == "negative index early":
        indices[first + 10] = -3
    elif damage == "positions that wrap":
        # counts taken modulo 2^64 all look nonnegative here
        indptr[late + 1:late + 3] = [-2**63, -1]
    elif damage == "position past the values":
        indptr[late + 1] = nnz + 1
    elif damage == "input":
        (s if kind == "zero" else z)[late - row_offset] = (1e-300 if kind == "zero" else -1.0)
    elif damage == "nan input":  # the nonnegative test passes a NaN, as it is written; the zero cone's does not
        s[late - row_offset] = np.nan
        entries = z / s if kind == "nonnegative" else entries
    values = np.full(nnz, np.pi)
    expected = values.copy()
    if damage == "input" or (damage == "nan input" and kind == "zero"):
        message = ("zero-cone sparse H fill requires zero primal and dual inputs" if kind == "zero"
                   else "nonnegative sparse H fill requires strictly positive inputs")
    else:
        message = reference_csr(Diagonal(entries), LARGE, row_offset, indptr, indices, expected)
    assert outcome(cone.hmatrix_csr_values_into, s, z, indptr, indices, values, row_offset) == message
    np.testing.assert_array_equal(values, expected)
