"""Array arguments: length, device and dense-only checks in their fixed order,
dispatch of CUDA arrays, expected lengths that overflow, and result arrays."""

import gc

import numpy as np
import pytest

import _cpp_cuda as m
from device_arrays import PhantomCudaArray, cuda, pinned
from helpers import raises

pytestmark = pytest.mark.no_device

HOST_CLASSES = [m.ZeroConeCpp, m.NonnegativeConeCpp]


def v(n, fill=0.0):
    return np.full(n, fill)


@pytest.mark.parametrize("cls", HOST_CLASSES)
@pytest.mark.parametrize(
    "args, message",
    [
        ((v(3), v(2)), "output expected 3 entries, got 2"),
        ((v(2), v(2)), "input expected 3 entries, got 2"),  # both wrong: the first argument is named
        ((cuda(v(4)), v(3)), "input expected 3 entries, got 4"),  # length before device kind
        ((pinned(v(3)), v(3)), "input must be on CPU or CUDA"),
        ((v(3), pinned(v(3))), "output must be on CPU or CUDA"),
        ((v(3), cuda(v(3))), "input and output must live on the same device"),
        ((cuda(v(3), 0), cuda(v(3), 1)), "input and output must live on the same device"),
        ((cuda(v(3), 1), cuda(v(3), 1)), "CUDA runtime is required for CUDA cone arrays"),
    ],
)
def test_project_into_checks(cls, args, message):
    raises(message, cls(3).project_into, *args)


@pytest.mark.parametrize("cls", HOST_CLASSES)
@pytest.mark.parametrize("method", ["violation", "contains"])
@pytest.mark.parametrize(
    "arg, message",
    [
        (v(4), "input expected 3 entries, got 4"),
        (pinned(v(3)), "input must be on CPU or CUDA"),
        (cuda(v(3)), "CUDA runtime is required for CUDA cone arrays"),
    ],
)
def test_scalar_method_checks(cls, method, arg, message):
    raises(message, getattr(cls(3), method), arg)


SCALING_CASES = [
    # (s, z, output, message) for a cone of rows 2 and batch 2
    ((v(3), v(3), v(7)), "s expected 4 entries, got 3"),
    ((v(4), v(3), v(7)), "z expected 4 entries, got 3"),
    ((v(4), v(4), v(7)), "output expected 8 entries, got 7"),
    ((pinned(v(4)), v(4), v(8)), "s must be on CPU or CUDA"),
    ((cuda(v(4)), v(5), v(8)), "z expected 4 entries, got 5"),
    ((v(4), cuda(v(4)), v(8)), "input vectors must live on the same device"),
    ((cuda(v(4), 0), cuda(v(4), 1), cuda(v(8), 0)), "input vectors must live on the same device"),
    ((v(4), v(4), cuda(v(8))), "input and output must live on the same device"),
    ((cuda(v(4), 1), cuda(v(4), 1), cuda(v(8), 0)), "input and output must live on the same device"),
    ((cuda(v(4), 1), cuda(v(4), 1), cuda(v(8), 1)), "CUDA runtime is required for CUDA cone arrays"),
]


@pytest.mark.parametrize("cls", HOST_CLASSES)
@pytest.mark.parametrize("args, message", SCALING_CASES)
def test_scaling_batch_checks(cls, args, message):
    raises(message, cls(2).nt_scaling_matrix_batch_into, *args, 2)


@pytest.mark.parametrize("cls", HOST_CLASSES)
@pytest.mark.parametrize(
    "args, message",
    [
        ((v(2), v(2), v(3)), "output expected 4 entries, got 3"),
        ((cuda(v(2)), cuda(v(2)), cuda(v(4))), "CUDA runtime is required for CUDA cone arrays"),
        ((v(2), cuda(v(2)), v(4)), "input vectors must live on the same device"),
    ],
)
def test_scaling_into_checks(cls, args, message):
    raises(message, cls(2).nt_scaling_matrix_into, *args)


@pytest.mark.parametrize("cls", HOST_CLASSES)
@pytest.mark.parametrize("method", ["nt_scaling_matrix", "nt_scaling_matrix_array"])
@pytest.mark.parametrize(
    "args, message",
    [
        ((cuda(v(2)), cuda(v(2))), "s must be a CPU vector for dense NT scaling"),
        ((v(2), cuda(v(2))), "z must be a CPU vector for dense NT scaling"),
        ((cuda(v(3)), v(2)), "s expected 2 entries, got 3"),
        ((pinned(v(2)), v(2)), "s must be on CPU or CUDA"),
    ],
)
def test_dense_scaling_is_host_only(cls, method, args, message):
    raises(message, getattr(cls(2), method), *args)


@pytest.mark.parametrize(
    "cone, s, z, output, batch, message",
    [
        # rows² = 2^64 wraps to 0: refused although s, z and output are empty
        (m.NonnegativeConeCpp(2**32), v(0), v(0), v(0), 0, "output expected length does not fit in 64 bits"),
        (m.ZeroConeCpp(3), v(0), v(0), v(0), 2**63, "s expected length does not fit in 64 bits"),
        # 2·(2^63 + 1) wraps to 2: an s of length 2 must not pass
        (m.NonnegativeConeCpp(2), v(2), v(2), v(8), 2**63 + 1, "s expected length does not fit in 64 bits"),
        # s and z fit (2^62 entries, claimed without memory), rows²·batch = 2^64 wraps to 0
        (m.ZeroConeCpp(4), PhantomCudaArray(2**62), PhantomCudaArray(2**62), cuda(v(0)), 2**60,
         "output expected length does not fit in 64 bits"),
    ],
)
def test_expected_lengths_that_overflow_are_refused(cone, s, z, output, batch, message):
    raises(message, cone.nt_scaling_matrix_batch_into, s, z, output, batch)


def test_overflowing_square_of_the_dense_forms():
    cone = m.ZeroConeCpp(2**32)
    s = PhantomCudaArray(2**32)
    raises("s must be a CPU vector for dense NT scaling", cone.nt_scaling_matrix, s, s)
    raises("output expected length does not fit in 64 bits", cone.nt_scaling_matrix_into, s, s, cuda(v(0)))


@pytest.mark.parametrize("cls", HOST_CLASSES)
@pytest.mark.parametrize("arg", [np.zeros(3, dtype=np.float32), np.zeros(3, dtype=np.int64), np.zeros(6)[::2],
                                 np.zeros((3, 1)), [0.0, 0.0, 0.0], None])
def test_array_conversion_errors_are_type_errors(cls, arg):
    with pytest.raises(TypeError):
        cls(3).violation(arg)


class Subclass(np.ndarray):
    pass


def test_arrays_that_take_the_dlpack_import_path():
    cone = m.NonnegativeConeCpp(3)
    x = np.array([-1.0, 2.0, -3.0])
    out = np.zeros(3).view(Subclass)  # an ndarray subclass
    cone.project_into(x.view(Subclass), out)
    np.testing.assert_array_equal(out, [0.0, 2.0, 0.0])
    assert cone.violation(memoryview(x)) == np.sqrt(10.0)  # buffer protocol only


@pytest.mark.parametrize(
    "arg",
    [
        np.zeros(3, dtype=">f8"),  # float64, but not in native byte order
        np.frombuffer(np.zeros(4).tobytes() + b"\0", dtype=np.float64, count=3, offset=1),  # unaligned
    ],
)
def test_unusual_numpy_float64_arrays_do_not_crash(arg):
    try:
        value = m.ZeroConeCpp(3).violation(arg)
    except TypeError:
        return
    assert value == 0.0


@pytest.mark.parametrize("make", [cuda, lambda a: a], ids=["cuda", "host"])
def test_arrays_whose_elements_are_not_aligned_are_refused(make):
    # writable buffers, so that only the alignment stands in the way
    unaligned = np.frombuffer(bytearray(33), dtype=np.float64, count=3, offset=1)
    assert m.ZeroConeCpp(3).violation(np.frombuffer(bytearray(33), dtype=np.float64, count=3, offset=8)) == 0.0
    with pytest.raises(TypeError):
        m.ZeroConeCpp(3).violation(make(unaligned))
    indices = np.frombuffer(bytearray(25), dtype=np.int64, count=2, offset=4)
    with pytest.raises(TypeError):
        m.ZeroConeCpp(1).hmatrix_coo_values_into(np.zeros(1), np.zeros(1), indices, indices, np.zeros(2))


@pytest.mark.parametrize("cls", HOST_CLASSES)
def test_output_must_be_writable(cls):
    out = np.zeros(3)
    out.flags.writeable = False
    with pytest.raises(TypeError):
        cls(3).project_into(np.zeros(3), out)


@pytest.mark.parametrize("cls", HOST_CLASSES)
def test_read_only_inputs_are_accepted(cls):
    x = np.array([1.0, -2.0, 3.0])
    x.flags.writeable = False
    assert cls(3).violation(x) >= 0.0


def test_two_dimensional_output_is_refused_but_its_flat_view_accepted():
    cone = m.NonnegativeConeCpp(2)
    s, z = np.array([1.0, 2.0]), np.array([3.0, 4.0])
    with pytest.raises(TypeError):
        cone.nt_scaling_matrix_into(s, z, np.zeros((2, 2)))
    out = np.zeros((2, 2))
    cone.nt_scaling_matrix_into(s, z, out.reshape(-1))
    np.testing.assert_array_equal(out, [[3.0, 0.0], [0.0, 2.0]])


@pytest.mark.parametrize("bad", [-1, 1.0])
def test_int_arguments_refuse_negative_and_float(bad):
    cone = m.ZeroConeCpp(2)
    with pytest.raises(TypeError):
        cone.unit_vector(bad)
    with pytest.raises(TypeError):
        cone.project_into(v(2), v(2), stream=bad)
    with pytest.raises(TypeError):
        cone.nt_scaling_matrix_batch_into(v(2), v(2), v(4), bad)


def test_numpy_integers_and_keywords_are_accepted():
    cone = m.ZeroConeCpp(2)
    assert cone.unit_vector(np.uint8(1)) == [0.0, 1.0]
    out = v(4, 9.0)
    cone.nt_scaling_matrix_batch_into(s=v(2), z=v(2), output=out, batch=np.int64(1), stream=5)
    np.testing.assert_array_equal(out, np.eye(2).ravel())


# --- unit vectors -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cone, index, expected",
    [
        (m.ZeroConeCpp(4), 3, [0.0, 0.0, 0.0, 1.0]),
        (m.NonnegativeConeCpp(1), 0, [1.0]),
        (m.ZeroConeCpp(3), 2, [0.0, 0.0, 1.0]),
    ],
)
def test_unit_vector_forms(cone, index, expected):
    assert cone.unit_vector(index) == expected
    array = cone.unit_vector_array(index)
    assert array.dtype == np.float64 and array.shape == (len(expected),) and array.flags.writeable
    np.testing.assert_array_equal(array, expected)
    out = np.full(len(expected), 7.0)  # every entry is overwritten, not only the one-hot one
    cone.unit_vector_into(index, out)
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("cls", HOST_CLASSES)
@pytest.mark.parametrize("rows, index", [(4, 4), (0, 0), (3, 2**64 - 1)])
def test_unit_vector_index_out_of_range(cls, rows, index):
    cone = cls(rows)
    raises("unit vector index out of range", cone.unit_vector, index)
    raises("unit vector index out of range", cone.unit_vector_array, index)
    out = v(rows, 5.0)
    raises("unit vector index out of range", cone.unit_vector_into, index, out)
    np.testing.assert_array_equal(out, 5.0)  # the index is checked before the clear


@pytest.mark.parametrize(
    "out, message",
    [
        (v(3), "output expected 4 entries, got 3"),
        (cuda(v(4)), "output must be a CPU vector for dense helper output"),
        (cuda(v(5)), "output expected 4 entries, got 5"),
        (pinned(v(4)), "output must be on CPU or CUDA"),
    ],
)
def test_unit_vector_into_checks_output_before_index(out, message):
    raises(message, m.ZeroConeCpp(4).unit_vector_into, 9, out)


# --- results owned by Python --------------------------------------------------------------------


def test_results_outlive_the_cone_and_are_released_once():
    cone = m.NonnegativeConeCpp(3)
    matrix = cone.nt_scaling_matrix_array(np.array([1.0, 2.0, 4.0]), np.array([2.0, 2.0, 2.0]))
    unit = cone.unit_vector_array(1)
    identity = m.ZeroConeCpp(2).nt_scaling_matrix_array(v(2), v(2))
    del cone
    gc.collect()
    np.testing.assert_array_equal(matrix, np.diag([2.0, 1.0, 0.5]))
    np.testing.assert_array_equal(unit, [0.0, 1.0, 0.0])
    np.testing.assert_array_equal(identity, np.eye(2))
    view = matrix[1]  # a view keeps the owning capsule alive through its base
    del matrix
    gc.collect()
    np.testing.assert_array_equal(view, [0.0, 1.0, 0.0])
    assert view.base is not None


def test_result_arrays_are_fresh_writable_float64():
    cone = m.ZeroConeCpp(2)
    a = cone.nt_scaling_matrix_array(v(2), v(2))
    b = cone.nt_scaling_matrix_array(v(2), v(2))
    assert a.dtype == np.float64 and a.shape == (2, 2) and a.flags.c_contiguous and a.flags.writeable
    a[0, 0] = 5.0
    assert b[0, 0] == 1.0


def test_empty_results():
    cone = m.ZeroConeCpp(0)
    assert cone.nt_scaling_matrix(v(0), v(0)) == []
    assert cone.nt_scaling_matrix_array(v(0), v(0)).shape == (0, 0)
    assert m.NonnegativeConeCpp(0).nt_scaling_matrix_array(v(0), v(0)).shape == (0, 0)
