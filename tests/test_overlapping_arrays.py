"""Outputs that share memory with an input of the same call: the result is
that of disjoint arrays (the input is read from a private copy, as NumPy does
for its ufuncs), at every thread count; an output that is exactly its input
stays in place where the method allows it."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _cpp_cuda as m
from helpers import interior_soc, svec

ROOT = Path(__file__).resolve().parents[1]


def shifted(values, shift, total):
    """A buffer of `total` doubles with `values` written from `shift` on."""
    buffer = np.zeros(total)
    buffer[shift:shift + values.size] = values
    return buffer


@pytest.mark.parametrize("n, shift", [(2, 1), (6, 1), (6, 3), (20_000, 1), (20_000, 7)])
def test_nonnegative_fill_with_values_over_s_or_z(n, shift, rng):
    s, z = rng.uniform(0.5, 2.0, n), rng.uniform(0.5, 2.0, n)
    indptr, indices = np.arange(n + 1, dtype=np.int64), np.arange(n, dtype=np.int64)
    expected = np.empty(n)
    m.NonnegativeConeCpp(n).hmatrix_csr_values_into(s, z, indptr, indices, expected)
    for over in ("s", "z"):
        buffer = shifted(s if over == "s" else z, shift, n + shift)
        view = buffer[shift:]
        values = buffer[:n]
        args = (view, z) if over == "s" else (s, view)
        m.NonnegativeConeCpp(n).hmatrix_csr_values_into(*args, indptr, indices, values)
        np.testing.assert_array_equal(values, expected)
    # values that are z itself, as in the fault's example
    zz = z.copy()
    m.NonnegativeConeCpp(n).hmatrix_csr_values_into(s, zz, indptr, indices, zz)
    np.testing.assert_array_equal(zz, expected)


def test_the_example_of_the_fault():
    z = np.array([3.0, 4.0])
    m.NonnegativeConeCpp(2).hmatrix_csr_values_into(np.array([1.0, 2.0]), z, np.array([0, 2, 2]), np.array([1, 0]),
                                                    z)
    np.testing.assert_array_equal(z, [0.0, 3.0])


@pytest.mark.parametrize("cone, make", [
    (m.NonnegativeConeCpp(9), lambda rng: rng.standard_normal(9)),
    (m.SecondOrderConeCpp(9), lambda rng: rng.standard_normal(9)),
    (m.NonnegativeConeCpp(20_000), lambda rng: rng.standard_normal(20_000)),
    (m.PsdConeCpp(4), lambda rng: svec(rng.standard_normal((4, 4)) + rng.standard_normal((4, 4)).T)),
], ids=["nonnegative", "second-order", "nonnegative-large", "psd"])
@pytest.mark.parametrize("shift", [-1, 1, 2])
def test_projection_with_an_output_shifted_over_its_input(cone, make, shift, rng):
    x = make(rng)
    expected = np.empty_like(x)
    cone.project_into(x, expected)
    n = x.size
    buffer = np.zeros(n + abs(shift))
    start_in, start_out = (abs(shift), 0) if shift > 0 else (0, abs(shift))
    buffer[start_in:start_in + n] = x
    cone.project_into(buffer[start_in:start_in + n], buffer[start_out:start_out + n])
    np.testing.assert_array_equal(buffer[start_out:start_out + n], expected)
    y = x.copy()
    cone.project_into(y, y)  # exactly in place
    np.testing.assert_array_equal(y, expected)


def test_scaling_and_toolkit_outputs_over_their_inputs(rng):
    cone = m.SecondOrderConeCpp(3)
    s, z = interior_soc(rng, 3), interior_soc(rng, 3)
    expected = np.empty(9)
    cone.nt_scaling_matrix_into(s, z, expected)
    buffer = np.zeros(10)
    buffer[1:4] = s
    cone.nt_scaling_matrix_into(buffer[1:4], z, buffer[:9])
    np.testing.assert_array_equal(buffer[:9], expected)
    lam = np.empty(3)
    cone.scaled_point_into(s, z, lam)
    buffer = np.zeros(4)
    buffer[1:] = z
    cone.scaled_point_into(s, buffer[1:], buffer[:3])
    np.testing.assert_array_equal(buffer[:3], lam)
    zz = z.copy()
    cone.scaled_point_into(s, zz, zz)  # exactly in place
    np.testing.assert_array_equal(zz, lam)


SCRIPT = """
import numpy as np, _cpp_cuda as m
n = 40_000
rng = np.random.default_rng(3)
s, z = rng.uniform(0.5, 2.0, n), rng.uniform(0.5, 2.0, n)
buffer = np.zeros(n + 1)
buffer[1:] = s
values = buffer[:n]
m.NonnegativeConeCpp(n).hmatrix_csr_values_into(buffer[1:], z, np.arange(n + 1), np.arange(n), values)
print(values.tobytes().hex()[:64], float(np.sum(values)))
"""


def test_overlapping_fill_is_the_same_at_every_thread_count():
    runs = set()
    for threads in ("1", "2", "3"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        result = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, env=env, check=True)
        runs.add(result.stdout)
    assert len(runs) == 1
