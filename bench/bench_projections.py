"""Batched projections on host arrays (both cores), each beside vectorised
NumPy of the same projection in the same run.

ratio = NumPy time / module time (above 1: the module is faster)."""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
import _cpp_cuda as m  # noqa: E402
from harness import best_time, fmt_time, print_table  # noqa: E402


def numpy_soc(x):
    """Π onto second-order cones, one per row of x."""
    t, tail = x[:, 0], x[:, 1:]
    norm = np.linalg.norm(tail, axis=1)
    a = 0.5 * (norm + t)
    factor = np.divide(a, norm, out=np.zeros_like(a), where=norm > 0)
    out = np.concatenate([a[:, None], factor[:, None] * tail], axis=1)
    out[t >= norm] = x[t >= norm]
    out[-t >= norm] = 0.0
    return out


def numpy_psd(svec, n):
    """Π onto PSD cones of order n, one svec per row: stacked eigh and V·max(Λ, 0)·Vᵀ."""
    rows, cols = np.tril_indices(n)
    factor = np.where(rows == cols, 1.0, np.sqrt(2.0))
    mats = np.zeros((svec.shape[0], n, n))
    mats[:, rows, cols] = svec / factor
    mats[:, cols, rows] = svec / factor
    values, vectors = np.linalg.eigh(mats)
    projected = (vectors * np.maximum(values, 0.0)[:, None, :]) @ vectors.transpose(0, 2, 1)
    return projected[:, rows, cols] * factor


def main():
    rng = np.random.default_rng(0)
    rows = []
    batch, dim = 100_000, 10
    x = rng.standard_normal((batch, dim))
    cone, out = m.SecondOrderConeCpp(dim), np.empty(batch * dim)
    flat = x.ravel()
    ours = best_time(lambda: cone.project_batch_into(flat, out, batch), min_seconds=1.0, rounds=3)
    theirs = best_time(lambda: numpy_soc(x), min_seconds=1.0, rounds=3)
    rows.append((f"second-order, 10^5 cones of dim {dim}", f"{ours / batch * 1e9:.1f} ns/cone ({fmt_time(ours).strip()})",
                 f"{theirs / batch * 1e9:.1f} ns/cone", f"{theirs / ours:.1f}", "≥ 5"))
    batch = 10_000
    for n in (3, 5, 10):
        cone = m.PsdConeCpp(n)
        svec = rng.standard_normal((batch, cone.rows))
        flat, out = svec.ravel(), np.empty(batch * cone.rows)
        ours = best_time(lambda: cone.project_batch_into(flat, out, batch), min_seconds=1.0, rounds=3)
        theirs = best_time(lambda: numpy_psd(svec, n), min_seconds=1.0, rounds=3)
        rows.append((f"PSD, 10^4 cones of order {n}", f"{ours / batch * 1e6:.2f} us/cone ({fmt_time(ours).strip()})",
                     f"{theirs / batch * 1e6:.2f} us/cone", f"{theirs / ours:.1f}", "≥ 1"))
    print_table("Batched projections (host)", ["projection", "module", "NumPy", "ratio", "target"], rows)


if __name__ == "__main__":
    main()
