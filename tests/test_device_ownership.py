"""Several devices in one process: library handles per device, a device chosen
by another library between calls, and sparse patterns on CUDA arrays whose
index contents would make a walk run for ages or a length test wrap around."""

import numpy as np
import pytest

import _cpp_cuda as m
from device_arrays import PhantomCudaArray, cupy_module, synchronize, to_device, to_host
from helpers import interior_soc, random_definite, raises, svec
from standin import EMULATED, ILLEGAL_ADDRESS, STANDIN

pytestmark = pytest.mark.device


def device_count():
    if EMULATED:
        return STANDIN.cuda_standin_device_count()
    cupy = cupy_module()  # real devices are reached through CuPy
    return 0 if cupy is None else cupy.cuda.runtime.getDeviceCount()


@pytest.fixture
def two_devices():
    if device_count() < 2:
        pytest.skip("needs two CUDA devices")


def soc_pairs(rng, dim, batch):
    s = np.concatenate([interior_soc(rng, dim) for _ in range(batch)])
    z = np.concatenate([interior_soc(rng, dim) for _ in range(batch)])
    return s, z


def psd_pairs(rng, n, batch):
    s = np.concatenate([svec(random_definite(rng, n)) for _ in range(batch)])
    z = np.concatenate([svec(random_definite(rng, n)) for _ in range(batch)])
    return s, z


# (cone, pairs, batch): second-order cuBLAS products, the PSD per-thread
# functions with cuBLAS products, and the PSD cuSOLVER branch.
LIBRARY_CASES = [
    (lambda: m.SecondOrderConeCpp(4), lambda rng: soc_pairs(rng, 4, 16), 16),
    (lambda: m.PsdConeCpp(3), lambda rng: psd_pairs(rng, 3, 2), 2),
    (lambda: m.PsdConeCpp(33), lambda rng: psd_pairs(rng, 33, 1), 1),
]


@pytest.mark.parametrize("case", range(len(LIBRARY_CASES)), ids=["soc-cublas", "psd-cublas", "psd-cusolver"])
def test_cublas_methods_alternate_between_devices(case, two_devices, rng):
    make_cone, make_pairs, batch = LIBRARY_CASES[case]
    cone = make_cone()
    s, z = make_pairs(rng)
    host = np.empty(cone.rows * cone.rows * batch)
    cone.nt_scaling_matrix_batch_into(s, z, host, batch)
    for device in [0, 1, 0, 1]:
        out = to_device(np.full(host.size, np.pi), device)
        cone.nt_scaling_matrix_batch_cublas_into(to_device(s, device), to_device(z, device), out, batch)
        np.testing.assert_allclose(to_host(out), host, rtol=0, atol=1e-10 * np.abs(host).max())


def test_each_device_gets_its_own_handles_once(two_devices, standin, rng):
    # After one round on both devices every handle exists: later rounds create none.
    soc, psd, big = m.SecondOrderConeCpp(3), m.PsdConeCpp(3), m.PsdConeCpp(33)
    calls = [(soc, soc_pairs(rng, 3, 16), 16), (psd, psd_pairs(rng, 3, 1), 1), (big, psd_pairs(rng, 33, 1), 1)]
    for round_ in range(2):
        if round_ == 1:
            standin.cuda_standin_reset_counters()
        for device in [0, 1]:
            for cone, (s, z), batch in calls:
                out = to_device(np.zeros(cone.rows * cone.rows * batch), device)
                cone.nt_scaling_matrix_batch_cublas_into(to_device(s, device), to_device(z, device), out, batch)
    synchronize()
    assert standin.cuda_standin_handles_created() == 0


def test_failed_handle_creation_on_one_device_leaves_the_other_working(two_devices, standin, rng):
    s, z = soc_pairs(rng, 3, 16)
    cone = m.SecondOrderConeCpp(3)
    out = to_device(np.zeros(9 * 16), 0)
    cone.nt_scaling_matrix_batch_cublas_into(to_device(s, 0), to_device(z, 0), out, 16)
    standin.cuda_standin_fail_library_call(b"cublasCreate", 3)
    out1 = to_device(np.zeros(9 * 16), 1)
    try:
        cone.nt_scaling_matrix_batch_cublas_into(to_device(s, 1), to_device(z, 1), out1, 16)
    except RuntimeError as error:  # device 1 had no handle yet: its creation fails
        assert str(error) == "cublasCreate failed with cuBLAS status 3"
    cone.nt_scaling_matrix_batch_cublas_into(to_device(s, 0), to_device(z, 0), out, 16)  # device 0 keeps its own
    standin.cuda_standin_fail_library_call(b"cublasCreate", 0)
    cone.nt_scaling_matrix_batch_cublas_into(to_device(s, 1), to_device(z, 1), out1, 16)
    np.testing.assert_array_equal(to_host(out1), to_host(out))


# Calls on CUDA arrays of one device (a projection and a scaling matrix queue
# kernels; a violation waits for its reduction), after which "another library"
# selects the other device.
SELECTION_CALLS = {
    "projection": lambda x, d: m.NonnegativeConeCpp(2).project_into(x, to_device(np.zeros(2), d)),
    "violation": lambda x, d: m.NonnegativeConeCpp(2).violation(x),
    "scaling": lambda x, d: m.NonnegativeConeCpp(2).nt_scaling_matrix_into(x, x, to_device(np.zeros(4), d)),
}


@pytest.mark.skipif(not EMULATED, reason="selects a device as another library would, through the stand-in")
@pytest.mark.parametrize("name", SELECTION_CALLS)
@pytest.mark.parametrize("device", [0, 1])
def test_device_chosen_by_another_library_is_noticed(name, device, standin):
    x = to_device(np.array([1.0, 2.0]), device)
    call = SELECTION_CALLS[name]
    call(x, device)
    standin.cuda_standin_reset_counters()
    call(x, device)
    assert standin.cuda_standin_set_device_calls() == 0  # nothing changed: no selection
    assert standin.cuda_standin_select_device(1 - device) == 0
    call(x, device)
    assert standin.cuda_standin_set_device_calls() == 1
    assert standin.cuda_standin_current_device() == device  # it stays selected after the call
    synchronize()


@pytest.mark.skipif(not EMULATED, reason="the stand-in reports the fault without a second GPU")
@pytest.mark.device_fault
def test_stand_in_refuses_memory_of_another_device(standin):
    # The guard the tests above rely on: a kernel given device-1 memory while
    # device 0 is current faults, and the fault is sticky.
    x = to_device(np.array([-1.0, 2.0, 3.0]), 1)
    out = to_device(np.zeros(3), 1)
    m.NonnegativeConeCpp(3).project_into(x, out)
    synchronize()
    x.device_id = out.device_id = 0  # the same memory claims device 0: the module selects 0
    message = "nonnegative_kernel failed: an illegal memory access was encountered"
    try:
        m.NonnegativeConeCpp(3).project_into(x, out)
    except RuntimeError as error:  # immediate mode: the launch reports it
        assert str(error) == message
    assert standin.cuda_standin_synchronize_device(0) == ILLEGAL_ADDRESS
    raises("cudaMalloc failed: an illegal memory access was encountered", m.NonnegativeConeCpp(2).violation,
           to_device(np.zeros(2), 0))


# --- sparse patterns whose contents would run for ages or wrap around --------------------------


def csr_fill(cone, s, z, indptr, indices, nnz, row_offset=0):
    values = to_device(np.full(nnz, 9.0))
    cone.hmatrix_csr_values_into(to_device(s), to_device(z), to_device(np.array(indptr, dtype=np.int64)),
                                 to_device(np.array(indices, dtype=np.int64)), values, row_offset)
    return to_host(values)


@pytest.mark.deadline(60)
@pytest.mark.parametrize(
    "indptr, expected",
    [
        ([0, 2**62], [2.0, 0.0, 0.0]),  # the walk stops at nnz: every stored entry written
        ([1, 2**63 - 1], [9.0, 0.0, 0.0]),
        ([2**62, 2**62 + 5], [9.0, 9.0, 9.0]),  # starts beyond nnz: nothing written
        ([2**63 - 2, 2**63 - 1], [9.0, 9.0, 9.0]),  # no index arithmetic may overflow
    ],
)
def test_huge_indptr_entries_end_at_the_stored_entries(indptr, expected):
    got = csr_fill(m.NonnegativeConeCpp(1), np.array([2.0]), np.array([4.0]), indptr, [0, 1, -1], 3)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.deadline(60)
@pytest.mark.parametrize(
    "cone",
    [m.ZeroConeCpp(2**64 - 1), m.NonnegativeConeCpp(2**64 - 1), m.SecondOrderConeCpp(2**64 - 1)],
    ids=["zero", "nonnegative", "second-order"],
)
def test_indptr_length_test_does_not_wrap_for_the_largest_cone(cone):
    # rows + 1 wraps to 0 for rows = 2**64 - 1: the test must not pass any indptr
    s, z = PhantomCudaArray(2**64 - 1), PhantomCudaArray(2**64 - 1)
    indptr = to_device(np.zeros(4, dtype=np.int64))
    indices = to_device(np.zeros(2, dtype=np.int64))
    raises("CSR indptr is too short for the requested cone row range", cone.hmatrix_csr_values_into, s, z, indptr,
           indices, to_device(np.zeros(2)))
