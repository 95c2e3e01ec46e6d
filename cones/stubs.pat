# Additions to the generated stubs (nanobind stubgen pattern file).

# The array parameters take NumPy arrays or any DLPack producer (CuPy, PyTorch,
# JAX, ...): a Protocol so that type checkers accept those and still refuse,
# say, a list.
_cpp_cuda.__prefix__:
    from typing import Any, Protocol

    class DLPackArray(Protocol):
        """An array the module takes through DLPack: any object with __dlpack__ and __dlpack_device__."""

        def __dlpack__(self, *, stream: Any = ...) -> Any: ...

        def __dlpack_device__(self) -> Any: ...
