import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).parent))

import _cpp_cuda  # noqa: E402


@pytest.fixture
def cones():
    return _cpp_cuda


@pytest.fixture
def rng():
    return np.random.default_rng(20261212)


def readonly(array):
    """A read-only float64 copy, as a caller's input often is."""
    out = np.array(array, dtype=np.float64)
    out.flags.writeable = False
    return out
