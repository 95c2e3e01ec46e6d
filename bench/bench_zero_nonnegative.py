"""Zero and nonnegative cones on host arrays: project_into, violation and
contains beside the NumPy expression of the same result and beside the
machine's copy bandwidth measured in the same run.

ratio = NumPy time / module time (above 1: the module is faster);
bw = achieved bytes per second / copy bytes per second."""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
import _cpp_cuda as m  # noqa: E402
from harness import best_time, copy_bandwidth, fmt_time, print_table  # noqa: E402

ATOL = 1e-8


def cases(n, x, y):
    zero, nonneg = m.ZeroConeCpp(n), m.NonnegativeConeCpp(n)
    small = np.full(n, 0.5 * ATOL)
    return [
        # name, module call, NumPy call, bytes moved
        ("zero project_into", lambda: zero.project_into(x, y), lambda: y.fill(0.0), 8 * n),
        ("zero violation", lambda: zero.violation(x), lambda: np.linalg.norm(x), 8 * n),
        ("zero contains", lambda: zero.contains(small), lambda: not np.any(np.abs(small) > ATOL), 8 * n),
        ("nonneg project_into", lambda: nonneg.project_into(x, y), lambda: np.maximum(x, 0.0, out=y), 16 * n),
        ("nonneg violation", lambda: nonneg.violation(x), lambda: np.linalg.norm(np.minimum(x, 0.0)), 8 * n),
        ("nonneg contains", lambda: nonneg.contains(small), lambda: not np.any(small < -ATOL), 8 * n),
    ]


def main():
    sizes = [10**2, 10**4, 10**6, 2 * 10**7]
    rows = []
    for n in sizes:
        x = np.random.default_rng(1).standard_normal(n)
        y = np.empty(n)
        copy_bw = copy_bandwidth(n)
        for name, ours, ref, nbytes in cases(n, x, y):
            t_ours, t_ref = best_time(ours), best_time(ref)
            rows.append([name, f"{n:.0e}", fmt_time(t_ours), fmt_time(t_ref), f"{t_ref / t_ours:6.2f}",
                         f"{nbytes / t_ours / 1e9:7.2f}", f"{copy_bw / 1e9:7.2f}", f"{nbytes / t_ours / copy_bw:5.2f}"])
    print_table("zero / nonnegative cones, host arrays",
                ["operation", "n", "module", "numpy", "ratio", "GB/s", "copy GB/s", "bw"], rows)


if __name__ == "__main__":
    main()
