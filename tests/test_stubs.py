"""The type stubs the build generates: installed where type checkers find the
stubs of a top-level module, covering the whole module, and good enough to
type-check the tour and to catch a misuse."""

import ast
import subprocess
import sys
from pathlib import Path

import pytest

import _cpp_cuda as m

ROOT = Path(__file__).resolve().parents[1]
STUB = Path(m.__file__).parent / "_cpp_cuda-stubs" / "__init__.pyi"

# Sanitizer builds cannot import their module while building, so they carry no stubs.
SANITIZED = "libasan" in Path("/proc/self/maps").read_text()
pytestmark = pytest.mark.skipif(SANITIZED, reason="sanitizer builds carry no stubs")


def public_names(namespace):
    return {name for name in dir(namespace) if not name.startswith("_")}


def test_stub_package_is_installed_beside_the_module():
    assert STUB.is_file()


def test_stub_covers_every_class_method_and_function():
    tree = ast.parse(STUB.read_text())
    top = {node.name: node for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    assert set(top) - {"DLPackArray"} == public_names(m)  # DLPackArray: the stubs' own Protocol
    for name, node in top.items():
        if isinstance(node, ast.ClassDef) and name != "DLPackArray":
            members = {item.name for item in node.body if isinstance(item, ast.FunctionDef)}
            assert members - {"__init__"} == public_names(getattr(m, name)), name


def mypy(tmp_path, *paths):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(ROOT / "pyproject.toml"), "--cache-dir",
         str(tmp_path / "cache"), *map(str, paths)],
        capture_output=True, text=True, cwd=ROOT)


def test_tour_type_checks_against_the_stubs(tmp_path):
    result = mypy(tmp_path, ROOT / "examples" / "tour.py")
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize(
    "line",
    [
        'm.ZeroConeCpp("3")',
        "m.PsdConeCpp(2).nt_scaling_matrix_default_method(1).bit_length()",
        "m.psd_svec([1.0], 1)",
        "m.SecondOrderConeCpp(3).project_into([1.0, 2.0, 3.0], numpy.zeros(3))",
    ],
)
def test_misuse_is_caught_by_the_stubs(line, tmp_path):
    source = tmp_path / "misuse.py"
    source.write_text(f"import _cpp_cuda as m; import numpy\n{line}\n")
    result = mypy(tmp_path, source)
    assert result.returncode == 1 and "misuse.py:2: error" in result.stdout, result.stdout


def test_device_arrays_of_any_dlpack_producer_type_check(tmp_path):
    # CuPy, PyTorch and JAX arrays are DLPack producers: an object with __dlpack__ and __dlpack_device__
    # is accepted wherever an array is, beside NumPy arrays.
    source = tmp_path / "device.py"
    source.write_text(
        "from typing import Any\n"
        "import numpy\n"
        "import _cpp_cuda as m\n"
        "class Tensor:\n"
        "    def __dlpack__(self, *, stream: Any = None) -> Any: ...\n"
        "    def __dlpack_device__(self) -> tuple[int, int]: return (2, 0)\n"
        "cone = m.SecondOrderConeCpp(3)\n"
        "cone.project_into(Tensor(), Tensor(), stream=0)\n"
        "cone.project_batch_into(numpy.zeros(6), Tensor(), 2)\n"
        "print(cone.step_length(Tensor(), numpy.zeros(3), 1.0))\n")
    result = mypy(tmp_path, source)
    assert result.returncode == 0, result.stdout + result.stderr
