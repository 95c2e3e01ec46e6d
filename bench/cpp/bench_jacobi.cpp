// The host Jacobi decomposition against its form before vectorisation, in one
// run: time per decomposition and per rotation for random symmetric matrices,
// and a check that both give bitwise the same eigenvalues.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "jacobi.hpp"
#include "jacobi_before.hpp"
#include "host_kernels.hpp"

namespace cones = velmora::bexa::cones::cpp;

namespace {

template <class Decompose>
double seconds_per_call(const std::vector<double>& m, std::uint64_t n, Decompose decompose) {
    std::vector<double> a(n * n), v(n * n), scratch(2 * n);
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        int calls = 0;
        const auto start = std::chrono::steady_clock::now();
        double elapsed = 0.0;
        do {
            std::memcpy(a.data(), m.data(), n * n * sizeof(double));
            decompose(a.data(), v.data(), n, scratch.data());
            ++calls;
            elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        } while (elapsed < 0.05);
        best = std::min(best, elapsed / calls);
    }
    return best;
}

void count(void* context, std::uint64_t, std::uint64_t) { ++*static_cast<long*>(context); }

}  // namespace

int main() {
    const char* isa_names[] = {"sse2", "avx2", "avx512"};
    std::printf("\nhost Jacobi decomposition, before and after vectorisation (kernels: %s)\n",
                isa_names[static_cast<int>(cones::host_kernels().isa)]);
    std::printf("%4s %9s %12s %12s %10s %10s %7s %9s\n", "n", "rotations", "before", "after", "ns/rot old",
                "ns/rot new", "ratio", "same bits");
    std::mt19937_64 rng(1);
    std::normal_distribution<double> normal;
    for (std::uint64_t n : {2, 3, 4, 5, 8, 10, 12, 16, 24, 32, 48, 64}) {
        std::vector<double> m(n * n);
        for (std::uint64_t i = 0; i < n; ++i) {
            for (std::uint64_t j = 0; j <= i; ++j) {
                m[i * n + j] = m[j * n + i] = normal(rng);
            }
        }
        long rotations = 0;
        std::vector<double> a = m, v(n * n), scratch(2 * n), b = m, w(n * n);
        cones::jacobi_eigen(a.data(), v.data(), n, scratch.data(), count, &rotations);
        jacobi_before::jacobi_eigen(b.data(), w.data(), n, scratch.data());
        const bool same = std::memcmp(a.data(), b.data(), n * n * sizeof(double)) == 0 &&
                          std::memcmp(v.data(), w.data(), n * n * sizeof(double)) == 0;
        const double old_time = seconds_per_call(m, n, [](double* x, double* y, std::uint64_t k, double* s) {
            jacobi_before::jacobi_eigen(x, y, k, s);
        });
        const double new_time = seconds_per_call(m, n, [](double* x, double* y, std::uint64_t k, double* s) {
            cones::jacobi_eigen(x, y, k, s);
        });
        const double per = rotations > 0 ? 1e9 / static_cast<double>(rotations) : 0.0;
        std::printf("%4llu %9ld %10.2f us %10.2f us %10.1f %10.1f %7.2f %9s\n", static_cast<unsigned long long>(n),
                    rotations, old_time * 1e6, new_time * 1e6, old_time * per, new_time * per, old_time / new_time,
                    same ? "yes" : "NO");
    }
    return 0;
}
