"""Refilling the values of a KKT pattern (scipy.sparse CSR) that holds 10^5
nonnegative rows, 10^3 second-order cones of dim 10, 10^3 exponential triples
and 10^2 PSD cones of order 10: the module's hmatrix_csr_values_into, one call
per cone object, against the NumPy/SciPy way (batched dense blocks scattered
into .data through a precomputed index map), in the same run.

ratio = NumPy time / module time (above 1: the module is faster)."""

import sys
from pathlib import Path

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, str(Path(__file__).parent))
import _cpp_cuda as m  # noqa: E402
from bench_psd import np_operator, random_vectors  # noqa: E402
from bench_second_order_exponential import interior_batch, np_soc_batch  # noqa: E402
from harness import best_time, fmt_time, print_table  # noqa: E402

N_NONNEG, N_SOC, SOC_DIM, N_EXP, N_PSD, PSD_DIM = 10**5, 10**3, 10, 10**3, 10**2, 10
PSD_ROWS = PSD_DIM * (PSD_DIM + 1) // 2


def np_exp_blocks(s, z):
    d = z - s
    t = np.einsum("ki,ki->k", s, s)
    g = np.einsum("ki,ki->k", s, d)
    outer = np.einsum("ki,kj->kij", s, d)
    return (np.eye(3) + (outer + np.swapaxes(outer, 1, 2)) / t[:, None, None]
            - np.einsum("ki,kj->kij", s, s) * (g / t**2)[:, None, None])


def build(rng):
    s_nn, z_nn = rng.uniform(0.5, 2.0, N_NONNEG), rng.uniform(0.5, 2.0, N_NONNEG)
    s_soc, z_soc = interior_batch(rng, N_SOC, SOC_DIM), interior_batch(rng, N_SOC, SOC_DIM)
    x, y = rng.uniform(-2.0, 1.0, (2, N_EXP)), rng.uniform(0.2, 2.0, (2, N_EXP))
    s_exp = np.stack([x[0], y[0], y[0] * np.exp(x[0] / y[0]) + 0.5], axis=1)
    z_exp = np.stack([x[1], y[1], y[1] * np.exp(x[1] / y[1]) + 0.5], axis=1)
    s_psd = random_vectors(rng, N_PSD, PSD_DIM, definite=True)
    z_psd = random_vectors(rng, N_PSD, PSD_DIM, definite=True)

    # The pattern: every cone's full block on the diagonal; labels give, for
    # each CSR position, 1 + the index of its value in the blocks laid end to
    # end (from 1, so that no label is an explicit zero that SciPy drops).
    sizes = [1] * N_NONNEG + [SOC_DIM] * N_SOC + [3] * N_EXP + [PSD_ROWS] * N_PSD
    offsets = np.concatenate([[0], np.cumsum(sizes)])
    blocks, start = [], 1
    for size in sizes:
        blocks.append(sp.csr_array(np.arange(start, start + size * size, dtype=np.float64).reshape(size, size)))
        start += size * size
    labels = sp.block_diag(blocks, format="csr")
    order = labels.data.astype(np.int64) - 1
    assert labels.nnz == sum(size * size for size in sizes)
    pattern = labels.copy()
    return locals()


def main():
    rng = np.random.default_rng(9)
    b = build(rng)
    pattern, offsets, order = b["pattern"], b["offsets"], b["order"]
    indptr, indices = pattern.indptr.astype(np.int64), pattern.indices.astype(np.int64)
    values = pattern.data

    nonneg = m.NonnegativeConeCpp(N_NONNEG)
    soc = m.SecondOrderConeCpp(SOC_DIM)
    exp = m.ExponentialConeCpp(N_EXP)
    psd = m.PsdConeCpp(PSD_DIM)
    s_soc, z_soc = list(b["s_soc"]), list(b["z_soc"])
    s_exp, z_exp = b["s_exp"].ravel(), b["z_exp"].ravel()
    s_psd, z_psd = list(b["s_psd"]), list(b["z_psd"])
    soc_off = [int(offsets[N_NONNEG + k]) for k in range(N_SOC)]
    exp_off = int(offsets[N_NONNEG + N_SOC])
    psd_off = [int(offsets[N_NONNEG + N_SOC + N_EXP + k]) for k in range(N_PSD)]

    def ours_nonneg():
        nonneg.hmatrix_csr_values_into(b["s_nn"], b["z_nn"], indptr, indices, values, 0)

    def ours_soc():
        for k in range(N_SOC):
            soc.hmatrix_csr_values_into(s_soc[k], z_soc[k], indptr, indices, values, soc_off[k])

    def ours_exp():
        exp.hmatrix_csr_values_into(s_exp, z_exp, indptr, indices, values, exp_off)

    def ours_psd():
        for k in range(N_PSD):
            psd.hmatrix_csr_values_into(s_psd[k], z_psd[k], indptr, indices, values, psd_off[k])

    def ours_all():
        ours_nonneg()
        ours_soc()
        ours_exp()
        ours_psd()

    def ref_blocks():
        return [b["z_nn"] / b["s_nn"], np_soc_batch(b["s_soc"], b["z_soc"]).ravel(),
                np_exp_blocks(b["s_exp"], b["z_exp"]).ravel(),
                np_operator(b["s_psd"], b["z_psd"], PSD_DIM).ravel()]

    def ref_all():
        pattern.data[:] = np.concatenate(ref_blocks())[order]

    ours_all()
    mine = values.copy()
    ref_all()
    diff = np.abs(mine - pattern.data).max()

    rows = []
    ref_parts = {
        "nonnegative": lambda: (b["z_nn"] / b["s_nn"]),
        "second-order": lambda: np_soc_batch(b["s_soc"], b["z_soc"]),
        "exponential": lambda: np_exp_blocks(b["s_exp"], b["z_exp"]),
        "PSD": lambda: np_operator(b["s_psd"], b["z_psd"], PSD_DIM),
    }
    for name, ours in [("nonnegative", ours_nonneg), ("second-order", ours_soc), ("exponential", ours_exp),
                       ("PSD", ours_psd)]:
        t_ours = best_time(ours, rounds=3)
        t_ref = best_time(ref_parts[name], rounds=3)
        rows.append([name, fmt_time(t_ours), fmt_time(t_ref) + " (blocks only)", f"{t_ref / t_ours:6.2f}"])
    t_ours, t_ref = best_time(ours_all, rounds=3), best_time(ref_all, rounds=3)
    rows.append(["whole refill", fmt_time(t_ours), fmt_time(t_ref), f"{t_ref / t_ours:6.2f}"])
    print_table(f"KKT refill, {pattern.shape[0]} rows, nnz {pattern.nnz}, max diff {diff:.1e}",
                ["part", "module", "numpy/scipy", "ratio"], rows)


if __name__ == "__main__":
    main()
