"""Small helpers shared by the test files: the exact-message check and
independent NumPy constructions of cone points."""

import numpy as np
import pytest

R2 = np.sqrt(2.0)


def raises(message, call, *args, **kwargs):
    """call(*args, **kwargs) raises RuntimeError with exactly `message`."""
    with pytest.raises(RuntimeError) as info:
        call(*args, **kwargs)
    assert str(info.value) == message


def svec(x):
    """Lower triangle row by row, off-diagonal entries times sqrt(2)."""
    rows, cols = np.tril_indices(x.shape[0])
    return np.where(rows == cols, 1.0, R2) * x[rows, cols]


def interior_soc(rng, n, margin=0.5):
    """A point strictly inside the second-order cone of dimension n."""
    x = rng.standard_normal(n)
    x[0] = np.linalg.norm(x[1:]) + margin + rng.uniform()
    return x


def interior_exp(rng, blocks):
    """`blocks` triples strictly inside the exponential cone, end to end."""
    x = rng.uniform(-2.0, 1.0, blocks)
    y = rng.uniform(0.2, 2.0, blocks)
    z = y * np.exp(x / y) + rng.uniform(0.1, 1.0, blocks)
    return np.stack([x, y, z], axis=1).ravel()


def random_definite(rng, n):
    """A symmetric positive definite n × n matrix."""
    a = rng.standard_normal((n, n))
    return a @ a.T + 0.5 * n * np.eye(n)


def refused_by_dense_forms(message, cone, s, z):
    """The list, array and `_into` scaling forms all refuse (s, z) with
    `message`, and the `_into` form leaves its output untouched."""
    raises(message, cone.nt_scaling_matrix, s, z)
    raises(message, cone.nt_scaling_matrix_array, s, z)
    out = np.full(cone.rows * cone.rows, np.pi)
    raises(message, cone.nt_scaling_matrix_into, s, z, out)
    np.testing.assert_array_equal(out, np.pi)


def random_symmetric_svec(rng, n):
    """svec of a random symmetric (indefinite) n × n matrix."""
    a = rng.standard_normal((n, n))
    return svec(a + a.T)
