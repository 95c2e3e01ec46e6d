"""Module surface: docstring, capability queries, classes and their records."""

import numpy as np
import pytest

import _cpp_cuda as m

CLASSES = ["ZeroConeCpp", "NonnegativeConeCpp", "SecondOrderConeCpp", "PsdConeCpp", "ExponentialConeCpp"]


def test_docstring():
    assert m.__doc__ == "nanobind C++/CUDA cone classes for velmora.bexa.cones.cpp"


@pytest.mark.no_device
def test_capability_queries_without_a_device():
    assert m.has_cuda() is False
    assert m.cuda_runtime_version() == "cuda-runtime-13"
    assert m.has_host_blas() is False
    assert m.has_cublas() is True
    assert m.has_cusolver() is True
    assert m.host_blas_backend() == "none"


def test_registration_order():
    names = [n for n in vars(m) if not n.startswith("__")]
    expected = ["has_cuda", "cuda_runtime_version", "has_host_blas", "has_cublas", "has_cusolver",
                "host_blas_backend"] + CLASSES
    assert [n for n in names if n in expected] == expected


@pytest.mark.parametrize(
    "make, dim, rows",
    [
        (lambda: m.ZeroConeCpp(0), 0, 0),
        (lambda: m.NonnegativeConeCpp(0), 0, 0),
        (lambda: m.ZeroConeCpp(7), 7, 7),
        (lambda: m.SecondOrderConeCpp(5), 5, 5),
        (lambda: m.PsdConeCpp(3), 3, 6),
        (lambda: m.PsdConeCpp(1), 1, 1),
        (lambda: m.ExponentialConeCpp(), 3, 3),
        (lambda: m.ExponentialConeCpp(4), 3, 12),
        (lambda: m.ExponentialConeCpp(blocks=2), 3, 6),
        (lambda: m.ZeroConeCpp(np.int64(2)), 2, 2),
        (lambda: m.NonnegativeConeCpp(dim=2**64 - 1), 2**64 - 1, 2**64 - 1),
    ],
)
def test_geometry(make, dim, rows):
    cone = make()
    assert (cone.dim, cone.rows) == (dim, rows)


@pytest.mark.parametrize(
    "cls, message",
    [
        (m.SecondOrderConeCpp, "second-order cone dim must be positive"),
        (m.PsdConeCpp, "PSD cone dim must be positive"),
        (m.ExponentialConeCpp, "exponential cone block count must be positive"),
    ],
)
def test_constructor_refuses_zero(cls, message):
    with pytest.raises(RuntimeError) as info:
        cls(0)
    assert str(info.value) == message


@pytest.mark.parametrize("cls", [getattr(m, n) for n in CLASSES])
@pytest.mark.parametrize("bad", [-1, 2.0, "3", None, 2**64])
def test_constructor_argument_conversion(cls, bad):
    with pytest.raises(TypeError):
        cls(bad)


@pytest.mark.parametrize(
    "make, message",
    [
        # n(n+1)/2 and 3·blocks that would wrap around are refused outright
        (lambda: m.PsdConeCpp(2**64 - 1), "PSD cone svec length does not fit in 64 bits"),
        (lambda: m.PsdConeCpp(2**33), "PSD cone svec length does not fit in 64 bits"),
        (lambda: m.ExponentialConeCpp(2**63), "exponential cone row count does not fit in 64 bits"),
    ],
)
def test_constructor_refuses_geometry_that_overflows(make, message):
    with pytest.raises(RuntimeError) as info:
        make()
    assert str(info.value) == message


def test_largest_psd_order_that_fits():
    n = 2**32  # n(n+1)/2 = 2^63 + 2^31 still fits
    assert m.PsdConeCpp(n).rows == n * (n + 1) // 2


@pytest.mark.parametrize("name", CLASSES)
@pytest.mark.parametrize("prop", ["dim", "rows"])
def test_properties_are_read_only(name, prop):
    cone = getattr(m, name)(1)
    with pytest.raises(AttributeError):
        setattr(cone, prop, 2)


def test_array_signatures_render_dtype_layout_and_access():
    doc = m.NonnegativeConeCpp.project_into.__doc__
    assert "input: ndarray[dtype=float64, shape=(*), order='C', writable=False]" in doc
    assert "output: ndarray[dtype=float64, shape=(*), order='C']" in doc
    assert "stream: int = 0" in doc
    assert "atol: float = 1e-08" in m.ZeroConeCpp.contains.__doc__


def documented_objects():
    """Every public function, class, method and property of the module."""
    for name in sorted(n for n in dir(m) if not n.startswith("_")):
        item = getattr(m, name)
        yield name, item
        if isinstance(item, type):
            yield f"{name}.__init__", item.__init__
            for member in sorted(n for n in dir(item) if not n.startswith("_")):
                yield f"{name}.{member}", getattr(item, member)


@pytest.mark.parametrize("name, item", list(documented_objects()), ids=lambda v: v if isinstance(v, str) else "")
def test_everything_has_a_docstring_after_its_signature(name, item):
    doc = item.__doc__ or ""
    if callable(item) and not isinstance(item, type):
        signature, _, doc = doc.partition("\n\n")  # nanobind puts the signature first
        assert signature.split("(")[0].endswith(name.split(".")[-1])
    assert len(doc.strip()) > 20, f"{name} has no docstring"
