"""A short tour of _cpp_cuda on host arrays: each cone projects, measures
violation, tests membership and builds its scaling matrix H with H·s = z."""

import numpy as np

import _cpp_cuda as m

np.set_printoptions(precision=4, suppress=True, linewidth=100)

# Any of the five cone classes (they share their method table, not a base class).
Cone = m.ZeroConeCpp | m.NonnegativeConeCpp | m.SecondOrderConeCpp | m.ExponentialConeCpp | m.PsdConeCpp


def show(title, value):
    print(f"  {title:<34} {value}")


def capabilities():
    print("module:", m.__doc__)
    for name in ["has_cuda", "cuda_runtime_version", "has_host_blas", "has_cublas", "has_cusolver",
                 "host_blas_backend"]:
        show(name + "()", getattr(m, name)())


def tour_cone(title, cone, x, s, z):
    print(f"\n{title}: dim={cone.dim} rows={cone.rows}")
    out = np.empty(cone.rows)
    cone.project_into(x, out)
    show("x", x)
    show("project_into(x)", out)
    show("violation(x)", cone.violation(x))
    show("contains(x)", cone.contains(x))
    show("contains(projection)", cone.contains(out))
    show("unit_vector(0)", cone.unit_vector(0))
    h = cone.nt_scaling_matrix_array(s, z)
    show("s", s)
    show("z", z)
    print("  H = nt_scaling_matrix_array(s, z):")
    print("   ", str(h).replace("\n", "\n    "))
    show("max |H·s - z|", float(np.max(np.abs(h @ s - z))) if h.size else 0.0)


def kkt_tour():
    """One cone of each kind on the diagonal of a small KKT pattern."""
    import scipy.sparse as sp

    r2 = np.sqrt(2.0)
    cones: list[tuple[Cone, np.ndarray, np.ndarray]] = [
        (m.ZeroConeCpp(1), np.zeros(1), np.zeros(1)),
        (m.NonnegativeConeCpp(2), np.array([1.0, 2.0]), np.array([3.0, 4.0])),
        (m.SecondOrderConeCpp(2), np.array([2.0, 1.0]), np.array([1.5, -0.5])),
        (m.ExponentialConeCpp(), np.array([0.0, 1.0, 2.0]), np.array([-1.0, 1.0, 3.0])),
        (m.PsdConeCpp(2), np.array([1.0, 0.0, 1.0]), np.array([4.0, 1.0 * r2, 9.0])),
    ]
    sizes = [c.rows for c, _, _ in cones]
    total = sum(sizes)
    pattern = sp.csr_array(sp.block_diag([sp.csr_array(np.ones((k, k))) for k in sizes]) + sp.eye_array(total, k=1))
    indptr, indices = pattern.indptr.astype(np.int64), pattern.indices.astype(np.int64)
    values = np.zeros(pattern.nnz)
    offset = 0
    for cone, s, z in cones:
        cone.hmatrix_csr_values_into(s, z, indptr, indices, values, row_offset=offset)
        offset += cone.rows
    filled = sp.csr_array((values, indices, indptr), shape=(total, total)).toarray()
    print(f"\nKKT pattern of {total} rows (zero, nonnegative, second-order, exponential, PSD blocks;")
    print("the superdiagonal entries that fall outside a block are written 0.0):")
    print("   ", str(filled).replace("\n", "\n    "))


def main():
    capabilities()
    tour_cone("ZeroConeCpp(3)", m.ZeroConeCpp(3), np.array([0.5, -1.0, 2.0]), np.zeros(3), np.zeros(3))
    tour_cone("NonnegativeConeCpp(4)", m.NonnegativeConeCpp(4), np.array([-1.0, 0.0, -0.0, 2.0]),
              np.array([1.0, 2.0, 0.5, 4.0]), np.array([3.0, 4.0, 1.0, 0.25]))

    tour_cone("SecondOrderConeCpp(3)", m.SecondOrderConeCpp(3), np.array([0.0, 3.0, 4.0]),
              np.array([2.0, 0.5, -0.3]), np.array([1.5, -0.2, 0.4]))
    show("nt_scaling_matrix_default_method(16)", m.SecondOrderConeCpp(3).nt_scaling_matrix_default_method(16))
    tour_cone("ExponentialConeCpp(2)", m.ExponentialConeCpp(2), np.array([0.0, 1.0, 0.5, 1.0, -2.0, -3.0]),
              np.array([0.0, 1.0, 2.0, -1.0, 0.5, 1.0]), np.array([-1.0, 1.0, 3.0, 0.2, 1.0, 2.0]))

    r2 = np.sqrt(2.0)
    psd = m.PsdConeCpp(2)
    tour_cone("PsdConeCpp(2) (svec of [[1, 2], [2, 1]])", psd, np.array([1.0, 2.0 * r2, 1.0]),
              m.psd_svec(np.eye(2).ravel(), 2), m.psd_svec(np.diag([4.0, 9.0]).ravel(), 2))
    show("psd_smat(projection)", m.psd_smat(np.array([1.5, 1.5 * r2, 1.5]), 2).tolist())
    show("nt_scaling_matrix_default_method()", psd.nt_scaling_matrix_default_method())
    rng = np.random.default_rng(0)
    a = rng.standard_normal((3, 3))
    s3 = m.psd_svec((a @ a.T + np.eye(3)).ravel(), 3)
    z3 = m.psd_svec((np.eye(3) + 0.5 * np.ones((3, 3))).ravel(), 3)
    h3 = m.PsdConeCpp(3).nt_scaling_matrix_array(s3, z3)
    print("\nPsdConeCpp(3): H is 6 x 6; max |H·s - z| =", float(np.max(np.abs(h3 @ s3 - z3))))

    kkt_tour()

    batch, dim = 3, 2
    s = np.arange(1.0, 1.0 + batch * dim)
    z = np.full(batch * dim, 2.0)
    out = np.empty(batch * dim * dim)
    m.NonnegativeConeCpp(dim).nt_scaling_matrix_batch_into(s, z, out, batch)
    print(f"\nNonnegativeConeCpp({dim}).nt_scaling_matrix_batch_into, batch {batch}:")
    print("   ", str(out.reshape(batch, dim, dim)).replace("\n", "\n    "))


if __name__ == "__main__":
    main()
