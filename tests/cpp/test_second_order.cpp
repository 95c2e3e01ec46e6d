// The second-order scaling of the smallest cones, whose column loops are
// compiled for each order, against the same construction with the order known
// only at run time: bitwise the same matrices.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "second_order.hpp"

namespace cones = velmora::bexa::cones::cpp;

namespace {

/// A strictly interior vector of order n: a random tail, a head `margin` above its norm.
std::vector<double> interior(std::mt19937_64& rng, std::uint64_t n, double margin) {
    std::normal_distribution<double> normal;
    std::vector<double> x(n);
    double norm = 0.0;
    for (std::uint64_t i = 1; i < n; ++i) {
        x[i] = normal(rng);
        norm += x[i] * x[i];
    }
    x[0] = std::sqrt(norm) + margin;
    return x;
}

TEST(SecondOrderFixedColumns, SmallOrdersAreBitwiseTheRuntimeOrderLoops) {
    std::mt19937_64 rng(31);
    for (std::uint64_t n = 1; n <= 10; ++n) {
        for (double margin : {1e-4, 0.5, 3.0, 1e6}) {
            for (int trial = 0; trial < 20; ++trial) {
                std::vector<double> s = interior(rng, n, margin);
                const std::vector<double> z = trial % 4 == 0 ? s : interior(rng, n, margin);
                std::vector<double> fixed(n * n), runtime(n * n);
                cones::soc_scaling_matrix(s.data(), z.data(), n, fixed.data());
                cones::soc_scaling_matrix_runtime_order(s.data(), z.data(), n, runtime.data());
                EXPECT_EQ(std::memcmp(fixed.data(), runtime.data(), n * n * sizeof(double)), 0) << "n = " << n;
            }
        }
    }
}

}  // namespace
