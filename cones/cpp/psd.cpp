/*
 * Converts between svec vectors and dense symmetric matrices, and projects onto the PSD cone or
 * measures the distance to it through a Jacobi eigendecomposition. Both psd_project and
 * psd_violation unpack the input into EigenWork's A block; jacobi_eigen then leaves the
 * eigenvalues on A's diagonal and the eigenvectors in V's columns. n == 1 skips the decomposition
 * entirely.
 */
#include "psd.hpp"

#include <algorithm>
#include <cmath>

#include "jacobi.hpp"
#include "scratch.hpp"

namespace velmora::bexa::cones::cpp {

void psd_smat(const double* svec, std::uint64_t n, double* matrix) { svec_unpack(svec, n, matrix); }

void psd_svec(const double* matrix, std::uint64_t n, double* svec) {
    std::uint64_t k = 0;
    for (std::uint64_t p = 0; p < n; ++p) {
        for (std::uint64_t q = 0; q < p; ++q, ++k) {
            // Off-diagonal entries are scaled by √2 and read row by row from the lower triangle,
            // so n = 2 gives (m00, √2·m10, m11).
            svec[k] = matrix[p * n + q] * kSqrt2;
        }
        svec[k++] = matrix[p * n + p];
    }
}

namespace {

/// max(0, x) that keeps a NaN.
inline double positive_part(double x) { return x < 0.0 ? 0.0 : x; }

/// A, V and R of one decomposition with the search scratch, owned for one call.
struct EigenWork {
    // A single allocation holds A, V and R of n² each, followed by the Jacobi scratch.
    explicit EigenWork(std::uint64_t n) : n(n), storage(3 * n * n + jacobi_scratch_size(n)) {}
    double* a() { return storage.data(); }
    double* v() { return storage.data() + n * n; }
    double* r() { return storage.data() + 2 * n * n; }
    double* search() { return storage.data() + 3 * n * n; }
    std::uint64_t n;
    ScratchBuffer<> storage;
};

}  // namespace

void psd_project(const double* input, double* output, std::uint64_t n) {
    if (n == 1) {
        output[0] = positive_part(input[0]);
        return;
    }
    EigenWork work(n);
    double* a = work.a();
    double* v = work.v();
    double* r = work.r();
    // The input is copied into A before the output is written, which is why output may alias
    // input.
    psd_smat(input, n, a);
    jacobi_eigen(a, v, n, work.search());
    // R = Σ_k max(λ_k, 0)·v_k·v_kᵀ from zero, eigenvalues in index order, each
    // term added entry by entry as λ·V(i, k)·V(j, k).
    std::fill(r, r + n * n, 0.0);
    for (std::uint64_t k = 0; k < n; ++k) {
        // Eigenvalue k sits at A(k, k), and its eigenvector is column k of V, read as v[i*n + k].
        const double lambda = positive_part(a[k * n + k]);
        for (std::uint64_t i = 0; i < n; ++i) {
            const double li = lambda * v[i * n + k];
            for (std::uint64_t j = 0; j < n; ++j) {
                r[i * n + j] += li * v[j * n + k];
            }
        }
    }
    // R is symmetric, and psd_svec reads only its lower triangle.
    psd_svec(r, n, output);
}

double psd_violation(const double* input, std::uint64_t n) {
    if (n == 1) {
        return positive_part(-input[0]);
    }
    EigenWork work(n);
    double* a = work.a();
    psd_smat(input, n, a);
    jacobi_eigen(a, work.v(), n, work.search());
    double sum = 0.0;
    for (std::uint64_t k = 0; k < n; ++k) {
        const double lambda = a[k * n + k];
        if (lambda < 0.0) {
            sum += lambda * lambda;
        }
    }
    return std::sqrt(sum);
}

}  // namespace velmora::bexa::cones::cpp
