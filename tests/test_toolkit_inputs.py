"""Bad input to the toolkit's methods: the array rules in their order, and
each input class (non-finite entries, points outside the interior, a bad
alpha_max) refused with its message, with nothing written (the symmetric
blocks keep the batch rule: earlier blocks written)."""

import numpy as np
import pytest

import _cpp_cuda as m
from device_arrays import PhantomCudaArray, cuda
from helpers import raises
from toolkit_refs import Kind

# method, its inputs, which of them must be interior, what it returns
METHODS = [
    ("barrier_value", ["s"], [True], "float"),
    ("barrier_gradient_into", ["s"], [True], "vector"),
    ("barrier_hessian_into", ["s"], [True], "matrix"),
    ("dual_barrier_gradient_into", ["z"], [True], "vector"),
    ("scaling_point_into", ["s", "z"], [True, True], "vector"),
    ("scaled_point_into", ["s", "z"], [True, True], "vector"),
    ("scaling_apply_into", ["s", "z", "x"], [True, True, False], "vector"),
    ("symmetric_scaling_matrix_into", ["s", "z"], [True, True], "matrix"),
    ("jordan_product_into", ["u", "v"], [False, False], "vector"),
    ("jordan_divide_into", ["lam", "r"], [True, False], "vector"),
    ("step_length", ["s", "ds"], [True, False], "float"),
    ("dual_step_length", ["z", "dz"], [True, False], "float"),
]
CONES = {"nonnegative": "nonnegative", "soc": "second-order", "psd": "PSD"}


def outside(kind, rng):
    """A point of the cone's space outside its interior."""
    if kind.name == "nonnegative":
        x = kind.point(rng)
        x[1] = -0.5
        return x
    if kind.name == "soc":
        x = kind.point(rng)
        x[0] = 0.5 * np.linalg.norm(x[1:])
        return x
    x = kind.point(rng)
    x[0] = -1.0  # a negative diagonal entry
    return x


def call(kind, method, arrays, batch, output):
    """The method on `arrays`, writing into `output` (None for the float forms)."""
    fn = getattr(kind.cone, method)
    if method in ("step_length", "dual_step_length"):
        return fn(*arrays, 1.0, batch)
    if method == "barrier_value":
        return fn(*arrays, batch)
    return fn(*arrays, output, batch)


def output_for(kind, kind_of_output, batch):
    if kind_of_output == "float":
        return None
    size = kind.rows * batch * (kind.rows if kind_of_output == "matrix" else 1)
    return np.full(size, np.pi)


@pytest.mark.parametrize("kind", [Kind("nonnegative", 3), Kind("soc", 4), Kind("psd", 2)], ids=repr)
@pytest.mark.parametrize("method, names, interior, result", METHODS, ids=[row[0] for row in METHODS])
@pytest.mark.parametrize("position", [0, 1, 2])
def test_each_bad_input_is_refused_by_name(kind, method, names, interior, result, position, rng):
    cone = CONES[kind.name]
    for k, name in enumerate(names):
        cases = [(np.nan, f"{method} requires finite entries in {name}"),
                 (np.inf, f"{method} requires finite entries in {name}")]
        if interior[k]:
            cases.append((None, f"{method} requires {name} strictly inside the {cone} cone"))
        for bad, message in cases:
            arrays = [kind.point(rng, 3) for _ in names]
            part = arrays[k].reshape(3, -1)[position]
            if bad is None:
                part[:] = outside(kind, rng)
            else:
                part[-1] = bad
            out = output_for(kind, result, 3)
            raises(message, call, kind, method, arrays, 3, out)
            if out is None:
                continue
            if method == "symmetric_scaling_matrix_into":
                blocks = out.reshape(3, -1)
                assert np.all(np.isfinite(blocks[:position])) and np.all(blocks[position:] == np.pi)
            else:
                np.testing.assert_array_equal(out, np.pi)


@pytest.mark.parametrize("method", ["symmetric_hmatrix_csr_values_into", "symmetric_hmatrix_coo_values_into"])
def test_sparse_fills_refuse_bad_inputs_before_writing(method, rng):
    kind = Kind("soc", 3)
    index = np.arange(3, dtype=np.int64)
    first = np.arange(4, dtype=np.int64) if "csr" in method else index
    s, z = kind.point(rng), outside(kind, rng)
    values = np.full(3, np.pi)
    raises(f"{method} requires z strictly inside the second-order cone", getattr(kind.cone, method), s, z, first,
           index, values)
    np.testing.assert_array_equal(values, np.pi)
    s[0] = np.nan
    raises(f"{method} requires finite entries in s", getattr(kind.cone, method), s, z, first, index, values)


@pytest.mark.parametrize("alpha_max", [-1.0, -1e-300, np.nan, np.inf])
@pytest.mark.parametrize("method", ["step_length", "dual_step_length"])
def test_a_bad_alpha_max_is_refused_before_the_inputs_are_tested(alpha_max, method, rng):
    cone = m.SecondOrderConeCpp(3)
    s = np.array([np.nan, 0.0, 0.0])
    raises(f"{method} requires a finite, nonnegative alpha_max", getattr(cone, method), s, s, alpha_max)


def test_array_rules_come_first_in_their_order(rng):
    cone = m.SecondOrderConeCpp(5)
    s, bad = np.ones(10), np.full(10, np.nan)
    raises("s expected 10 entries, got 9", cone.step_length, np.ones(9), bad, 1.0, 2)
    raises("ds expected 10 entries, got 11", cone.step_length, s, np.ones(11), -1.0, 2)
    raises("output expected 50 entries, got 49", cone.barrier_hessian_into, bad, np.empty(49), 2)
    raises("x expected 10 entries, got 5", cone.scaling_apply_into, s, s, np.ones(5), np.empty(10), 2)
    raises("s expected length does not fit in 64 bits", cone.barrier_value, s, 2 ** 63)
    raises("output expected length does not fit in 64 bits", m.PsdConeCpp(3).barrier_hessian_into,
           PhantomCudaArray(6 * 2 ** 60), PhantomCudaArray(6), 2 ** 60)
    raises("input vectors must live on the same device", cone.jordan_product_into, s, cuda(s), np.empty(10), 2)
    raises("input and output must live on the same device", cone.jordan_product_into, s, s, cuda(np.empty(10)), 2)


@pytest.mark.no_device
def test_cuda_arrays_without_a_device_are_refused_before_alpha_max(rng):
    cone = m.SecondOrderConeCpp(3)
    s = cuda(np.ones(3))
    raises("CUDA runtime is required for CUDA cone arrays", cone.step_length, s, s, -1.0)
    raises("CUDA runtime is required for CUDA cone arrays", cone.scaling_point_into, s, s, cuda(np.empty(3)))
