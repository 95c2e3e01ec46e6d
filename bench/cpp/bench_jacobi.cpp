// The host Jacobi decomposition against its form before vectorisation, in one
// run: time per decomposition and per rotation over a set of random symmetric
// matrices of each order, before and after timed in alternating rounds (so
// that both see the same state of the machine), and a check that both give
// bitwise the same eigenvalues and vectors.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "host_kernels.hpp"
#include "jacobi.hpp"
#include "jacobi_before.hpp"

namespace cones = velmora::bexa::cones::cpp;

namespace {

using Matrices = std::vector<std::vector<double>>;

/// Seconds per decomposition over the whole set, once through it (a few
/// passes for small orders, so that a round lasts long enough to time).
template <class Decompose>
double seconds_per_call(const Matrices& set, std::uint64_t n, Decompose decompose) {
    std::vector<double> a(n * n), v(n * n), scratch(2 * n);
    const int passes = n <= 16 ? 20 : n <= 32 ? 4 : 1;
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < passes; ++pass) {
        for (const std::vector<double>& m : set) {
            std::memcpy(a.data(), m.data(), n * n * sizeof(double));
            decompose(a.data(), v.data(), n, scratch.data());
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return elapsed / static_cast<double>(passes * set.size());
}

void count(void* context, std::uint64_t, std::uint64_t) { ++*static_cast<long*>(context); }

}  // namespace

int main(int argc, char** argv) {
    const char* isa_names[] = {"sse2", "avx2", "avx512"};
    // An instruction set named on the command line times that variant.
    for (int isa = 0; argc > 1 && isa < 3; ++isa) {
        if (std::strcmp(argv[1], isa_names[isa]) == 0 && !cones::select_host_isa(static_cast<cones::HostIsa>(isa))) {
            std::printf("this processor lacks %s\n", argv[1]);
            return 1;
        }
    }
    std::printf("\nhost Jacobi decomposition, before and after vectorisation (kernels: %s; 8 random symmetric\n"
                "matrices per order, best of 7 alternating rounds)\n",
                isa_names[static_cast<int>(cones::host_kernels().isa)]);
    std::printf("%4s %9s %12s %12s %10s %10s %7s %9s\n", "n", "rot/call", "before", "after", "ns/rot old",
                "ns/rot new", "ratio", "same bits");
    std::mt19937_64 rng(1);
    std::normal_distribution<double> normal;
    for (std::uint64_t n : {2, 3, 4, 5, 8, 10, 12, 16, 24, 32, 48, 64}) {
        Matrices set(8, std::vector<double>(n * n));
        long rotations = 0;
        bool same = true;
        for (std::vector<double>& m : set) {
            for (std::uint64_t i = 0; i < n; ++i) {
                for (std::uint64_t j = 0; j <= i; ++j) {
                    m[i * n + j] = m[j * n + i] = normal(rng);
                }
            }
            std::vector<double> a = m, v(n * n), scratch(2 * n), b = m, w(n * n);
            cones::jacobi_eigen(a.data(), v.data(), n, scratch.data(), count, &rotations);
            jacobi_before::jacobi_eigen(b.data(), w.data(), n, scratch.data());
            same = same && std::memcmp(a.data(), b.data(), n * n * sizeof(double)) == 0 &&
                   std::memcmp(v.data(), w.data(), n * n * sizeof(double)) == 0;
        }
        double old_time = 1e30;
        double new_time = 1e30;
        for (int round = 0; round < 7; ++round) {
            old_time = std::min(old_time, seconds_per_call(set, n, [](double* x, double* y, std::uint64_t k,
                                                                        double* s) {
                                    jacobi_before::jacobi_eigen(x, y, k, s);
                                }));
            new_time = std::min(new_time, seconds_per_call(set, n, [](double* x, double* y, std::uint64_t k,
                                                                        double* s) { cones::jacobi_eigen(x, y, k, s); }));
        }
        const double per_call = static_cast<double>(rotations) / static_cast<double>(set.size());
        const double per = per_call > 0.0 ? 1e9 / per_call : 0.0;
        std::printf("%4llu %9.0f %10.2f us %10.2f us %10.1f %10.1f %7.2f %9s\n", static_cast<unsigned long long>(n),
                    per_call, old_time * 1e6, new_time * 1e6, old_time * per, new_time * per, old_time / new_time,
                    same ? "yes" : "NO");
    }
    return 0;
}
