// The second-order scaling matrix through its fast loops (the column loops
// compiled for each small order, and every instruction-set variant of the
// panel loop of larger cones) against the straightforward column loop:
// bitwise the same matrices.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "isa_variants.hpp"
#include "second_order.hpp"

namespace cones = velmora::bexa::cones::cpp;

namespace {

/// A strictly interior vector of order n: a random tail, a head `margin` above
/// its norm. `integral` draws small integers, so that many entries and
/// products coincide.
std::vector<double> interior(std::mt19937_64& rng, std::uint64_t n, double margin, bool integral = false) {
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> small(-2, 2);
    std::vector<double> x(n);
    double norm = 0.0;
    for (std::uint64_t i = 1; i < n; ++i) {
        x[i] = integral ? small(rng) : normal(rng);
        norm += x[i] * x[i];
    }
    x[0] = std::sqrt(norm) + margin;
    return x;
}

/// soc_scaling_matrix and the reference loop agree bit for bit on (s, z).
void expect_reference_bits(const std::vector<double>& s, const std::vector<double>& z) {
    const std::uint64_t n = s.size();
    std::vector<double> fast(n * n), reference(n * n);
    cones::soc_scaling_matrix(s.data(), z.data(), n, fast.data());
    cones::soc_scaling_matrix_reference(s.data(), z.data(), n, reference.data());
    EXPECT_EQ(std::memcmp(fast.data(), reference.data(), n * n * sizeof(double)), 0) << "n = " << n;
}

class SecondOrderFixedColumns : public IsaVariant {};

// The fixed-order loops (four columns at a time in the wider variants) and the
// direct loop just above them.
TEST_P(SecondOrderFixedColumns, SmallOrdersAreBitwiseTheReferenceLoop) {
    std::mt19937_64 rng(31);
    for (std::uint64_t n = 1; n <= 18; ++n) {
        for (double margin : {1e-4, 0.5, 3.0, 1e6}) {
            for (int trial = 0; trial < 20; ++trial) {
                const bool integral = trial % 5 == 1;
                std::vector<double> s = interior(rng, n, margin, integral);
                const std::vector<double> z = trial % 4 == 0 ? s : interior(rng, n, margin, integral);
                expect_reference_bits(s, z);
            }
        }
    }
}

// Batches prepare small cones two at a time: every block is still bitwise
// the reference loop's matrix, for odd and even batch sizes.
TEST_P(SecondOrderFixedColumns, BatchBlocksAreBitwiseTheReferenceLoop) {
    std::mt19937_64 rng(37);
    for (std::uint64_t n = 1; n <= 18; ++n) {
        for (std::uint64_t batch : {1, 2, 5}) {
            std::vector<double> s, z;
            for (std::uint64_t b = 0; b < batch; ++b) {
                const std::vector<double> sb = interior(rng, n, b % 2 == 0 ? 0.5 : 1e-4, b == 3);
                const std::vector<double> zb = b == 2 ? sb : interior(rng, n, 2.0, b == 3);
                s.insert(s.end(), sb.begin(), sb.end());
                z.insert(z.end(), zb.begin(), zb.end());
            }
            std::vector<double> out(batch * n * n), reference(n * n);
            cones::soc_scaling_batch(s.data(), z.data(), out.data(), n, batch);
            for (std::uint64_t b = 0; b < batch; ++b) {
                cones::soc_scaling_matrix_reference(s.data() + b * n, z.data() + b * n, n, reference.data());
                EXPECT_EQ(std::memcmp(out.data() + b * n * n, reference.data(), n * n * sizeof(double)), 0)
                    << "n = " << n << ", block " << b << " of " << batch;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Isa, SecondOrderFixedColumns, kEveryIsa, isa_name);

class SecondOrderPanels : public IsaVariant {};

// Orders around the group of four columns, the panel width, the tile of eight
// rows, the threads' threshold (256) and the streaming stores (above 2048).
TEST_P(SecondOrderPanels, EveryOrderClassIsBitwiseTheReferenceLoop) {
    std::mt19937_64 rng(53);
    for (std::uint64_t n : {33, 34, 35, 36, 37, 40, 63, 64, 65, 66, 71, 127, 129, 255, 256, 257, 300, 2050}) {
        const int trials = n > 1000 ? 1 : 3;
        for (int trial = 0; trial < trials; ++trial) {
            const double margin = trial == 1 ? 1e-6 : 2.0;
            const bool integral = trial == 2;
            const std::vector<double> s = interior(rng, n, margin, integral);
            expect_reference_bits(s, interior(rng, n, margin, integral));
            if (trial == 0) {
                expect_reference_bits(s, s);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Isa, SecondOrderPanels, kEveryIsa, isa_name);

}  // namespace
