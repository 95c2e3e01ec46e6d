"""Second-order and exponential cones on host arrays, each beside a NumPy
reference measured in the same run.

ratio = NumPy time / module time (above 1: the module is faster);
bw = achieved bytes per second / copy bytes per second (a copy of the same size)."""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
import _cpp_cuda as m  # noqa: E402
from harness import best_time, copy_bandwidth, fmt_time, print_table  # noqa: E402


# --- NumPy references --------------------------------------------------------------------------


def np_soc_project(x, out):
    t, d = x[0], np.linalg.norm(x[1:])
    if t >= d:
        out[:] = x
    elif -t >= d:
        out[:] = 0.0
    else:
        a = 0.5 * (t + d)
        out[0] = a
        np.multiply(x[1:], a / d, out=out[1:])


def np_soc_violation(x, scratch):
    np_soc_project(x, scratch)
    np.subtract(x, scratch, out=scratch)
    return np.linalg.norm(scratch)


def np_spectral_power(x, p):
    d = np.linalg.norm(x[:, 1:], axis=1)
    a, b = (x[:, 0] + d) ** p, (x[:, 0] - d) ** p
    out = np.empty_like(x)
    out[:, 0] = 0.5 * (a + b)
    out[:, 1:] = (0.5 * (a - b) / d)[:, None] * x[:, 1:]
    return out


def np_quad(v):
    det = v[:, 0] ** 2 - np.einsum("bi,bi->b", v[:, 1:], v[:, 1:])
    p = 2.0 * np.einsum("bi,bj->bij", v, v)
    diag = np.full(v.shape[1], -1.0)
    diag[0] = 1.0
    p -= det[:, None, None] * np.diag(diag)[None]
    return p


def np_soc_batch(s, z):
    r, q = np_spectral_power(s, -0.5), np_spectral_power(s, 0.5)
    pr = np_quad(r)
    u = np_spectral_power(np.matmul(pr, z[:, :, None])[:, :, 0], 0.5)
    return np.matmul(np.matmul(np_quad(q), np_quad(u)), pr)


def np_exp_repair(v, out):
    x, y, z = v[0::3], v[1::3], v[2::3]
    with np.errstate(all="ignore"):
        e = y * np.exp(np.clip(x / y, -745.0, 709.0))
    tau = 1e-8
    pos = y > 0
    keep = ((y > tau) & (z + tau >= e)) | ((y <= tau) & (x <= tau) & (z >= -tau))
    out[0::3] = np.where(pos, x, np.where(x > 0, 0.0, x))
    out[1::3] = np.where(pos, y, 0.0)
    out[2::3] = np.where(pos, np.where(keep, z, np.maximum(e, z)), np.where(z < 0, 0.0, z))


def np_exp_violation(v):
    x, y, z = v[0::3], v[1::3], v[2::3]
    with np.errstate(all="ignore"):
        e = y * np.exp(np.clip(x / y, -745.0, 709.0))
        face = np.sqrt(np.maximum(x, 0) ** 2 + y**2 + np.minimum(z, 0) ** 2)
    return np.linalg.norm(np.where(y > 0, np.maximum(e - z, 0.0), face))


def interior_batch(rng, batch, n):
    x = rng.standard_normal((batch, n))
    x[:, 0] = np.linalg.norm(x[:, 1:], axis=1) + 1.0
    return x


# --- runs --------------------------------------------------------------------------------------


def streaming_rows(rng):
    rows = []
    for n in [10**6, 2 * 10**7]:
        x = rng.standard_normal(n)
        x[0] = 0.5 * np.linalg.norm(x[1:])  # the boundary case: every entry is rescaled
        out, scratch = np.empty(n), np.empty(n)
        cone = m.SecondOrderConeCpp(n)
        copy_bw = copy_bandwidth(n)
        for name, ours, ref, nbytes in [
            ("SOC project_into", lambda: cone.project_into(x, out), lambda: np_soc_project(x, out), 24 * n),
            ("SOC violation", lambda: cone.violation(x), lambda: np_soc_violation(x, scratch), 16 * n),
        ]:
            t_ours, t_ref = best_time(ours), best_time(ref)
            rows.append([name, f"{n:.0e}", fmt_time(t_ours), fmt_time(t_ref), f"{t_ref / t_ours:6.2f}",
                         f"{nbytes / t_ours / copy_bw:5.2f}"])
    print_table("SOC streaming operations (bytes: projection reads x twice and writes once; violation reads twice)",
                ["operation", "n", "module", "numpy", "ratio", "bw"], rows)


def scaling_rows(rng):
    rows = []
    for n in [1000, 4000]:
        s, z = interior_batch(rng, 2, n)
        out = np.empty(n * n)
        cone = m.SecondOrderConeCpp(n)
        t = best_time(lambda: cone.nt_scaling_matrix_into(s, z, out), min_seconds=1.0, rounds=3)
        copy_bw = copy_bandwidth(n * n)
        out_bw = 8.0 * n * n / t
        rows.append([f"{n}", fmt_time(t), f"{out_bw / 1e9:6.2f}", f"{copy_bw / 1e9:6.2f}", f"{out_bw / copy_bw:5.2f}"])
    print_table("SOC scaling matrix of one cone (output bandwidth = 8·dim² bytes / time)",
                ["dim", "module", "out GB/s", "copy GB/s", "bw"], rows)


def batch_rows(rng):
    rows = []
    for batch, n in [(10**4, 5), (10**3, 32)]:
        s, z = interior_batch(rng, batch, n), interior_batch(rng, batch, n)
        sf, zf = s.ravel(), z.ravel()
        out = np.empty(batch * n * n)
        cone = m.SecondOrderConeCpp(n)
        ours = best_time(lambda: cone.nt_scaling_matrix_batch_into(sf, zf, out, batch))
        ref = best_time(lambda: np_soc_batch(s, z))
        err = np.abs(out.reshape(batch, n, n) - np_soc_batch(s, z)).max()
        rows.append([f"{batch}", f"{n}", fmt_time(ours), fmt_time(ref), f"{ref / ours:6.2f}",
                     f"{ours / batch * 1e9:7.1f}", f"{err:.1e}"])
    print_table("SOC scaling batches against batched NumPy (dense P(v), np.matmul)",
                ["batch", "dim", "module", "numpy", "ratio", "ns/cone", "max diff"], rows)


def exponential_rows(rng):
    rows = []
    blocks = 10**6
    v = rng.uniform(-2.0, 2.0, 3 * blocks)
    out = np.empty_like(v)
    cone = m.ExponentialConeCpp(blocks)
    for name, ours, ref in [
        ("exp repair (project_into)", lambda: cone.project_into(v, out), lambda: np_exp_repair(v, out)),
        ("exp violation", lambda: cone.violation(v), lambda: np_exp_violation(v)),
    ]:
        t_ours, t_ref = best_time(ours), best_time(ref)
        rows.append([name, f"{blocks:.0e}", fmt_time(t_ours), fmt_time(t_ref), f"{t_ref / t_ours:6.2f}",
                     f"{t_ours / blocks * 1e9:6.2f}"])
    print_table("exponential cone", ["operation", "triples", "module", "numpy", "ratio", "ns/triple"], rows)


def main():
    rng = np.random.default_rng(3)
    streaming_rows(rng)
    scaling_rows(rng)
    batch_rows(rng)
    exponential_rows(rng)


if __name__ == "__main__":
    main()
