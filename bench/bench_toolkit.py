"""The solver toolkit on host arrays, each figure beside its yardstick measured
in the same run: the defined scaling blocks of the same batch, the defined
violation's bytes per second, and NumPy's stacked factorisations.

ratio = yardstick time / toolkit time (above 1: the toolkit is faster); for the
step lengths the ratio of bytes read per second (step / violation)."""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
import _cpp_cuda as m  # noqa: E402
from harness import best_time, fmt_time, print_table  # noqa: E402


def soc_points(rng, dim, batch, gap=0.5):
    x = rng.standard_normal((batch, dim))
    x[:, 0] = np.linalg.norm(x[:, 1:], axis=1) + gap + rng.uniform(size=batch)
    return x.ravel()


def psd_points(rng, n, batch):
    a = rng.standard_normal((batch, n, n))
    mats = a @ a.transpose(0, 2, 1) + n * np.eye(n)
    rows, cols = np.tril_indices(n)
    factor = np.where(rows == cols, 1.0, np.sqrt(2.0))
    return (mats[:, rows, cols] * factor).ravel(), mats


def soc_scaling(rng):
    dim, batch = 5, 10_000
    s, z = soc_points(rng, dim, batch), soc_points(rng, dim, batch)
    cone = m.SecondOrderConeCpp(dim)
    w, h = np.empty(dim * batch), np.empty(dim * dim * batch)
    defined = best_time(lambda: cone.nt_scaling_matrix_batch_into(s, z, h, batch))

    def toolkit():
        cone.scaling_point_into(s, z, w, batch)
        cone.symmetric_scaling_matrix_into(s, z, h, batch)

    ours = best_time(toolkit)
    return [("SOC point + symmetric block, 10^4 cones of dim 5", f"{ours / batch * 1e9:.1f} ns/cone",
             f"{defined / batch * 1e9:.1f} ns/cone (defined block)", f"{defined / ours:.2f}", "≥ 2")]


def steps(rng):
    n = 20_000_000
    rows = []
    s_nn, d = rng.uniform(0.5, 2.0, n), rng.standard_normal(n)
    s_soc = soc_points(rng, n, 1)
    for name, cone, s in [("nonnegative", m.NonnegativeConeCpp(n), s_nn), ("second-order", m.SecondOrderConeCpp(n),
                                                                          s_soc)]:
        violation = best_time(lambda: cone.violation(d), min_seconds=1.0, rounds=3)
        step = best_time(lambda: cone.step_length(s, d, 1e300), min_seconds=1.0, rounds=3)
        violation_bw, step_bw = 8.0 * n / violation, 16.0 * n / step
        rows.append((f"{name} step length, 2·10^7 entries", f"{step_bw / 1e9:.2f} GB/s ({fmt_time(step).strip()})",
                     f"{violation_bw / 1e9:.2f} GB/s (violation)", f"{step_bw / violation_bw:.2f}", "≥ 1"))
    return rows


def psd_steps(rng):
    rows = []
    batch = 10_000
    for n in (5, 8):
        s, s_mats = psd_points(rng, n, batch)
        d_flat = rng.standard_normal(s.size)
        cone = m.PsdConeCpp(n)
        tri_rows, tri_cols = np.tril_indices(n)
        d_mats = np.zeros((batch, n, n))
        values = d_flat.reshape(batch, -1) / np.where(tri_rows == tri_cols, 1.0, np.sqrt(2.0))
        d_mats[:, tri_rows, tri_cols] = values
        d_mats[:, tri_cols, tri_rows] = values

        def numpy_step():
            lower = np.linalg.cholesky(s_mats)
            inv = np.linalg.inv(lower)
            scaled = inv @ d_mats @ inv.transpose(0, 2, 1)
            lowest = np.linalg.eigvalsh(scaled)[:, 0].min()
            return np.inf if lowest >= 0 else -1.0 / lowest

        reference = best_time(numpy_step)
        ours = best_time(lambda: cone.step_length(s, d_flat, 1e300, batch))
        rows.append((f"PSD step length, 10^4 blocks of order {n}", fmt_time(ours),
                     f"{fmt_time(reference).strip()} (NumPy cholesky + eigvalsh)", f"{reference / ours:.2f}", "≥ 1"))
    return rows


def psd_blocks(rng):
    rows = []
    batch = 10_000
    for n in (5, 10):
        s, _ = psd_points(rng, n, batch)
        z, _ = psd_points(rng, n, batch)
        cone = m.PsdConeCpp(n)
        out = np.empty(cone.rows ** 2 * batch)
        defined = best_time(lambda: cone.nt_scaling_matrix_batch_into(s, z, out, batch), rounds=3)
        ours = best_time(lambda: cone.symmetric_scaling_matrix_into(s, z, out, batch), rounds=3)
        rows.append((f"PSD symmetric block, 10^4 blocks of order {n}", fmt_time(ours),
                     f"{fmt_time(defined).strip()} (defined block)", f"{defined / ours:.2f}", "≥ 1"))
    return rows


def main():
    rng = np.random.default_rng(0)
    rows = soc_scaling(rng) + steps(rng) + psd_steps(rng) + psd_blocks(rng)
    print_table("Solver toolkit (host arrays)", ["figure", "toolkit", "yardstick", "ratio", "target"], rows)


if __name__ == "__main__":
    main()
