// The tracked pivot search of jacobi_eigen against a plain full scan: the same
// pivot at every rotation and bitwise the same results; and every instruction-
// set variant of the host kernels against the scalar meaning of each.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host_kernels.hpp"
#include "isa_variants.hpp"
#include "jacobi.hpp"

namespace cones = velmora::bexa::cones::cpp;

namespace {

using Pivots = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Pivot callback for the Jacobi routines: context must point to a Pivots vector, and each (p, q)
// is appended in the order the rotations happen.
void record(void* context, std::uint64_t p, std::uint64_t q) {
    static_cast<Pivots*>(context)->emplace_back(p, q);
}

// One decomposition's outputs. EigenpairsReproduceTheMatrix reads the eigenvalues from a's
// diagonal and treats column k of v (v[i * n + k]) as the eigenvector of a[k * n + k].
struct Decomposition {
    std::vector<double> a, v;
    Pivots pivots;
};

// The matrix is taken by value, so each search decomposes its own copy of the same input.
Decomposition tracked(std::vector<double> a, std::uint64_t n) {
    Decomposition d{std::move(a), std::vector<double>(n * n), {}};
    // The tracked search needs a scratch buffer of jacobi_scratch_size(n) doubles; the full scan
    // needs none.
    std::vector<double> scratch(cones::jacobi_scratch_size(n));
    cones::jacobi_eigen_tracked(d.a.data(), d.v.data(), n, scratch.data(), record, &d.pivots);
    return d;
}

Decomposition full_scan(std::vector<double> a, std::uint64_t n) {
    Decomposition d{std::move(a), std::vector<double>(n * n), {}};
    cones::jacobi_eigen_full_scan(d.a.data(), d.v.data(), n, record, &d.pivots);
    return d;
}

/// Bitwise equality that also holds NaN equal to NaN.
bool same_bits(const std::vector<double>& x, const std::vector<double>& y) {
    // Vectors of different lengths never match; both decompositions give n × n outputs, so this
    // only guards misuse.
    if (x.size() != y.size()) {
        return false;
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Compares with ==, so +0 and −0 also count as the same, and any two NaNs match whatever
        // their payloads.
        if (!(x[i] == y[i] || (std::isnan(x[i]) && std::isnan(y[i])))) {
            return false;
        }
    }
    return true;
}

void expect_same(const std::vector<double>& a, std::uint64_t n) {
    const Decomposition fast = tracked(a, n);
    const Decomposition slow = full_scan(a, n);
    // ASSERT returns from this helper when the pivot sequences differ, since the matrices would
    // then differ anyway.
    ASSERT_EQ(fast.pivots, slow.pivots) << "n = " << n;
    EXPECT_TRUE(same_bits(fast.a, slow.a)) << "n = " << n;
    EXPECT_TRUE(same_bits(fast.v, slow.v)) << "n = " << n;
}

/// Symmetric n × n matrix whose entries `draw` gives.
template <class Draw>
std::vector<double> symmetric(std::uint64_t n, Draw draw) {
    // Row-major storage: entry (i, j) sits at a[i * n + j].
    std::vector<double> a(n * n);
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = 0; j <= i; ++j) {
            // Only the lower triangle with its diagonal is drawn, row by row, and mirrored, so
            // draw runs n(n + 1)/2 times: 6 times for n = 3.
            a[i * n + j] = a[j * n + i] = draw();
        }
    }
    return a;
}

}  // namespace

TEST(JacobiPivots, RandomMatricesFollowTheFullScan) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    // Orders from 2 to 47, five normal matrices each.
    for (std::uint64_t n : {2, 3, 4, 5, 8, 13, 16, 32, 47}) {
        for (int trial = 0; trial < 5; ++trial) {
            expect_same(symmetric(n, [&] { return normal(rng); }), n);
        }
    }
}

TEST(JacobiPivots, TieHeavyMatricesFollowTheFullScan) {
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<int> small(-2, 2);
    for (std::uint64_t n : {2, 3, 4, 6, 9, 16, 24}) {
        for (int trial = 0; trial < 20; ++trial) {
            // entries from {-1, -0.5, 0, 0.5, 1}: equal magnitudes everywhere
            expect_same(symmetric(n, [&] { return 0.5 * small(rng); }), n);
        }
        // With all entries 1, every off-diagonal entry has the same magnitude, so each choice
        // rests on the order in which ties are broken.
        expect_same(std::vector<double>(n * n, 1.0), n);  // every off-diagonal entry ties
        std::vector<double> checker(n * n);
        for (std::uint64_t i = 0; i < n; ++i) {
            for (std::uint64_t j = 0; j < n; ++j) {
                // A ±1 checkerboard: entry (i, j) is 1 when i + j is even and −1 otherwise.
                checker[i * n + j] = ((i + j) % 2 == 0) ? 1.0 : -1.0;
            }
        }
        expect_same(checker, n);
    }
}

TEST(JacobiPivots, NonFiniteEntriesFollowTheFullScan) {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::uint64_t n : {3, 6, 10}) {
        std::vector<double> a = symmetric(n, [&] { return normal(rng); });
        // a[1] and a[n] are the mirrored entries (0, 1) and (1, 0).
        a[1] = a[n] = nan;  // an off-diagonal NaN is never a pivot but spreads through rotations
        expect_same(a, n);
        std::vector<double> b = symmetric(n, [&] { return normal(rng); });
        b[n + 1] = nan;  // a NaN on the diagonal
        expect_same(b, n);
    }
}

TEST(JacobiPivots, DiagonalMatrixTakesNoRotation) {
    // Off-diagonal entries of order 1e-13 beside the diagonal 3, −2, 7 fall below the stopping
    // test: no pivot is recorded and the diagonal comes back unchanged.
    const std::vector<double> a = {3.0, 1e-13, 0.0, 1e-13, -2.0, 5e-13, 0.0, 5e-13, 7.0};
    const Decomposition d = tracked(a, 3);
    EXPECT_TRUE(d.pivots.empty());
    EXPECT_EQ(d.a[0], 3.0);
    EXPECT_EQ(d.a[4], -2.0);
    EXPECT_EQ(d.a[8], 7.0);
}

TEST(JacobiPivots, FirstOfEqualMagnitudesIsTheFirstPivot) {
    // |a(0,2)| = |a(1,2)| = 2 is the largest; (0, 2) comes first in row-major order
    const std::vector<double> a = {1.0, 0.5, -2.0, 0.5, 1.0, 2.0, -2.0, 2.0, 1.0};
    const Decomposition d = tracked(a, 3);
    ASSERT_FALSE(d.pivots.empty());
    EXPECT_EQ(d.pivots.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{2}));
}

TEST(JacobiPivots, TieCreatedByARotationGoesToTheEarlierColumn) {
    // The first pivot (1, 2) has θ = π/2; it turns a(0, 2) into c + s, which
    // equals a(0, 3) exactly, so row 0 then ties between columns 2 and 3 and
    // the full scan takes column 2.
    const double c = std::cos(std::atan2(20.0, 0.0) / 2.0);
    const double s = std::sin(std::atan2(20.0, 0.0) / 2.0);
    // m is computed from the same cos and sin expressions, so that it equals the rotated c + s to
    // the bit.
    const double m = 1.0 * c + 1.0 * s;
    // Row-major 4 × 4: a(0, 3) = a(3, 0) = m, a(1, 2) = 10, a(3, 3) = 5.
    const std::vector<double> a = {0.0, 1.0, 1.0, m,   1.0, 0.0, 10.0, 0.0,
                                   1.0, 10.0, 0.0, 0.0, m,   0.0, 0.0,  5.0};
    expect_same(a, 4);
    // Run again on its own to check which pivot comes second, now that expect_same has matched the
    // whole sequence with the full scan.
    const Decomposition d = tracked(a, 4);
    ASSERT_GE(d.pivots.size(), 2u);
    EXPECT_EQ(d.pivots[1], std::make_pair(std::uint64_t{0}, std::uint64_t{2}));
}

Decomposition dispatched(std::vector<double> a, std::uint64_t n) {
    Decomposition d{std::move(a), std::vector<double>(n * n), {}};
    std::vector<double> scratch(cones::jacobi_scratch_size(n));
    // jacobi_eigen picks the search by order, so it must give the full scan's pivots and bits on
    // either side of that choice.
    cones::jacobi_eigen(d.a.data(), d.v.data(), n, scratch.data(), record, &d.pivots);
    return d;
}

TEST(JacobiPivots, DispatchedSearchFollowsTheFullScanAtEveryOrder) {
    // Small orders take their own branch-free scan, larger ones the tracked search.
    std::mt19937_64 rng(13);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> small(-2, 2);
    for (std::uint64_t n : {2, 3, 5, 8, 12, 13, 20}) {
        for (int trial = 0; trial < 10; ++trial) {
            // Even trials draw normal entries and odd ones tie-heavy entries.
            const std::vector<double> a = trial % 2 == 0 ? symmetric(n, [&] { return normal(rng); })
                                                         : symmetric(n, [&] { return 0.5 * small(rng); });
            const Decomposition fast = dispatched(a, n);
            const Decomposition slow = full_scan(a, n);
            ASSERT_EQ(fast.pivots, slow.pivots) << "n = " << n;
            EXPECT_TRUE(same_bits(fast.a, slow.a));
            EXPECT_TRUE(same_bits(fast.v, slow.v));
        }
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> a = symmetric(6, [&] { return normal(rng); });
    // The mirrored pair (0, 1) and (1, 0) of an order-6 matrix.
    a[1] = a[6] = nan;
    const Decomposition fast = dispatched(a, 6);
    const Decomposition slow = full_scan(a, 6);
    EXPECT_EQ(fast.pivots, slow.pivots);
    EXPECT_TRUE(same_bits(fast.a, slow.a));
}

TEST(JacobiPivots, EigenpairsReproduceTheMatrix) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal;
    const std::uint64_t n = 12;
    const std::vector<double> a = symmetric(n, [&] { return normal(rng); });
    const Decomposition d = tracked(a, n);
    // Rebuilds each entry as the sum over k of v(i, k)·λk·v(j, k) and requires it within 1e-12 of
    // the input's entry.
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = 0; j < n; ++j) {
            double x = 0.0;
            for (std::uint64_t k = 0; k < n; ++k) {
                x += d.v[i * n + k] * d.a[k * n + k] * d.v[j * n + k];
            }
            EXPECT_NEAR(x, a[i * n + j], 1e-12);
        }
    }
}

// --- every instruction-set variant against the straightforward forms ------------------------------

class JacobiVariant : public IsaVariant {};

// Each JacobiVariant test runs once per variant; IsaVariant's SetUp forces the variant and skips
// it when the processor lacks it.
INSTANTIATE_TEST_SUITE_P(Isa, JacobiVariant, kEveryIsa, isa_name);

/// Random, tie-heavy and non-finite symmetric matrices of order n.
std::vector<std::vector<double>> hard_matrices(std::uint64_t n, std::mt19937_64& rng) {
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> small(-2, 2);
    std::vector<std::vector<double>> out;
    out.push_back(symmetric(n, [&] { return normal(rng); }));
    out.push_back(symmetric(n, [&] { return 0.5 * small(rng); }));
    out.push_back(std::vector<double>(n * n, 1.0));
    // The non-finite matrix touches index 2n + 2, entry (2, 2), so it is added only from order 3.
    // Orders 1 and 2 get three matrices, larger orders four.
    if (n >= 3) {
        std::vector<double> a = symmetric(n, [&] { return normal(rng); });
        a[1] = a[n] = std::numeric_limits<double>::quiet_NaN();
        // An infinite diagonal entry, besides the NaN pair at (0, 1) and (1, 0).
        a[2 * n + 2] = std::numeric_limits<double>::infinity();
        out.push_back(a);
    }
    return out;
}

TEST_P(JacobiVariant, DecompositionsAreBitwiseTheFullScans) {
    std::mt19937_64 rng(17);
    std::vector<std::uint64_t> orders;
    // Every order from 1 to 34, then a few larger ones, with 63, 64 and 65 on either side of 64.
    for (std::uint64_t n = 1; n <= 34; ++n) {
        orders.push_back(n);
    }
    orders.insert(orders.end(), {47, 63, 64, 65, 72, 100});
    for (std::uint64_t n : orders) {
        for (const auto& a : hard_matrices(n, rng)) {
            const Decomposition slow = full_scan(a, n);
            // Both searches are checked against the same full scan of the same matrix; the shared
            // generator gives each order fresh matrices.
            for (const Decomposition& fast : {dispatched(a, n), tracked(a, n)}) {
                ASSERT_EQ(fast.pivots, slow.pivots) << "n = " << n;
                ASSERT_TRUE(same_bits(fast.a, slow.a)) << "n = " << n;
                ASSERT_TRUE(same_bits(fast.v, slow.v)) << "n = " << n;
            }
        }
    }
}

TEST_P(JacobiVariant, TiesCreatedByARotationGoToTheEarlierColumn) {
    // In the first two blocks pivot (1, 2) has θ = π/2 and turns an entry of
    // row 0 into c + s, equal to a(0, 3): in column 2 (x·c + y·s) or in column
    // 1 (x·c − (−y)·s); row 0 then ties between that column and column 3. In
    // the third, pivot (1, 3) has sin(θ/2) = 1 exactly and moves a(0, 1) = 0.5,
    // row 0's maximum, into column 3, where it ties with a(0, 2): the row must
    // be searched again to find column 2. The full scan takes the earlier
    // column each time. The blocks also sit at rows 9-12 of an order-20 matrix.
    const double c = std::cos(std::atan2(20.0, 0.0) / 2.0);
    const double s = std::sin(std::atan2(20.0, 0.0) / 2.0);
    const double m = 1.0 * c + 1.0 * s;
    // The third block relies on this rounding: with sin(θ/2) exactly 1, the rotation moves a(0, 1)
    // whole into column 3.
    ASSERT_EQ(std::sin(std::atan2(2.0, -1e9) / 2.0), 1.0);
    const struct {
        std::vector<double> block;
        // Expected second pivot, counted from the block's top-left corner.
        std::uint64_t second_p, second_q;
    } cases[] = {
        {{0.0, 1.0, 1.0, m, 1.0, 0.0, 10.0, 0.0, 1.0, 10.0, 0.0, 0.0, m, 0.0, 0.0, 5.0}, 0, 2},
        {{0.0, 1.0, -1.0, m, 1.0, 0.0, 10.0, 0.0, -1.0, 10.0, 0.0, 0.0, m, 0.0, 0.0, 5.0}, 0, 1},
        {{0.0, 0.5, 0.5, 0.0, 0.5, 0.0, 0.0, 1.0, 0.5, 0.0, 2.0, 0.0, 0.0, 1.0, 0.0, -1e9}, 0, 2},
    };
    for (const auto& one : cases) {
        // Each block is tried alone at order 4 and embedded at row and column 9 of an order-20
        // zero matrix. The expected second pivot is shifted by that offset.
        for (const auto& [n, at] : {std::pair<std::uint64_t, std::uint64_t>{4, 0}, {20, 9}}) {
            std::vector<double> a(n * n, 0.0);
            for (std::uint64_t i = 0; i < 4; ++i) {
                for (std::uint64_t j = 0; j < 4; ++j) {
                    a[(at + i) * n + at + j] = one.block[i * 4 + j];
                }
            }
            const Decomposition slow = full_scan(a, n);
            // There must be at least two pivots before pivots[1] is read.
            ASSERT_GE(slow.pivots.size(), 2u);
            EXPECT_EQ(slow.pivots[1], std::make_pair(at + one.second_p, at + one.second_q)) << "n = " << n;
            for (const Decomposition& fast : {dispatched(a, n), tracked(a, n)}) {
                EXPECT_EQ(fast.pivots, slow.pivots) << "n = " << n;
                EXPECT_TRUE(same_bits(fast.a, slow.a) && same_bits(fast.v, slow.v));
            }
        }
    }
}

TEST_P(JacobiVariant, PivotRowIsSearchedAgainAfterItsRotation) {
    // Equal huge diagonal entries of rows 0 and 1 leave a(0, 1) after its
    // rotation at a rounding error larger than the old pivot, while a(0, 2)
    // grows past both: row 0's new maximum is known only by searching it.
    const double d = 0x1.727bd6fe0c71p+56;
    const double b = 0x1.add54e901b437p+2;
    const double x = 0x1.9482435a1d162p+2;
    // Symmetric 3 × 3: a(0, 1) = b, a(0, 2) = x, a(1, 2) = −x, and a(2, 2) = 0.
    const std::vector<double> block = {d, b, x, b, d, -x, x, -x, 0.0};
    // Alone at order 3, and embedded at offset 9 of an order-40 zero matrix, where the tracked
    // search and the dispatch take other paths.
    for (const auto& [n, at] : {std::pair<std::uint64_t, std::uint64_t>{3, 0}, {40, 9}}) {
        std::vector<double> a(n * n, 0.0);
        for (std::uint64_t i = 0; i < 3; ++i) {
            for (std::uint64_t j = 0; j < 3; ++j) {
                a[(at + i) * n + at + j] = block[i * 3 + j];
            }
        }
        const Decomposition slow = full_scan(a, n);
        for (const Decomposition& fast : {dispatched(a, n), tracked(a, n)}) {
            EXPECT_EQ(fast.pivots, slow.pivots) << "n = " << n;
            EXPECT_TRUE(same_bits(fast.a, slow.a) && same_bits(fast.v, slow.v));
        }
    }
}

TEST_P(JacobiVariant, KernelsMatchTheirScalarMeaning) {
    std::mt19937_64 rng(23);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> pick(0, 9);
    const cones::HostKernels& kernels = cones::host_kernels();
    // Counts run from 0, so the empty input is covered, up to 70.
    for (std::uint64_t count = 0; count <= 70; ++count) {
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<double> x(count), mask(count);
            for (std::uint64_t k = 0; k < count; ++k) {
                const int kind = pick(rng);
                // Kind 0 gives NaN, kind 1 gives −∞, kinds 2 and 4 give 1.5 and kind 3 gives −1.5,
                // which creates ties, and kinds 5 to 9 give a normal draw.
                x[k] = kind == 0   ? std::numeric_limits<double>::quiet_NaN()
                       : kind == 1 ? -std::numeric_limits<double>::infinity()
                       : kind <= 4 ? (kind % 2 == 0 ? 1.5 : -1.5)  // ties
                                   : normal(rng);
                // Roughly three entries in ten are masked to zero.
                mask[k] = pick(rng) < 3 ? 0.0 : 1.0;
            }
            // A null mask means every entry counts as it stands.
            for (const double* m : {static_cast<const double*>(nullptr), static_cast<const double*>(mask.data())}) {
                // The strict scan from magnitude 0.
                double expected = 0.0;
                std::uint64_t first = 1000;
                for (std::uint64_t k = 0; k < count; ++k) {
                    const double v = m != nullptr ? std::fabs(x[k]) * m[k] : std::fabs(x[k]);
                    // The strict > against a start of 0 means a NaN never wins and the earliest of
                    // equal magnitudes is kept. A masked −∞ gives ∞·0 = NaN and is passed over. An
                    // unmasked −∞ wins with magnitude ∞.
                    if (v > expected) {
                        expected = v;
                        first = k;
                    }
                }
                // Starting at −1 shows whether largest writes its maximum even when nothing is
                // found.
                double got = -1.0;
                // 1000 is the index largest must return when nothing beats 0; for count 0 it
                // returns 1000 and sets got to 0.
                EXPECT_EQ(kernels.largest(x.data(), m, count, 1000, &got), first) << count;
                EXPECT_EQ(got, expected);
            }
            std::vector<double> p = x, q = mask, p2 = x, q2 = mask;
            // The reference below applies the same products and differences in the same order, p'
            // = p·0.8 − q·0.6 and q' = q·0.8 + p·0.6. Any variant that rounds differently fails
            // the bit comparison.
            kernels.rotate_rows(p.data(), q.data(), count, 0.8, 0.6);
            for (std::uint64_t k = 0; k < count; ++k) {
                const double xk = p2[k];
                const double yk = q2[k];
                p2[k] = xk * 0.8 - yk * 0.6;
                q2[k] = yk * 0.8 + xk * 0.6;
            }
            EXPECT_TRUE(same_bits(p, p2) && same_bits(q, q2));
        }
    }
}

TEST_P(JacobiVariant, FillKernelsMatchTheirScalarMeaning) {
    std::mt19937_64 rng(29);
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_real_distribution<double> uniform(0.5, 2.0);
    const cones::HostKernels& kernels = cones::host_kernels();
    for (std::uint64_t count = 0; count <= 70; ++count) {
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<double> s(count), z(count);
            std::vector<std::int64_t> ptr(count + 1), column(count);
            bool outside = false;
            bool one = true;
            for (std::uint64_t k = 0; k < count; ++k) {
                // About one entry of s in ten is bad: −1 on even trials and NaN on odd ones.
                s[k] = pick(rng) == 0 ? (trial % 2 == 0 ? -1.0 : std::numeric_limits<double>::quiet_NaN())
                                      : uniform(rng);
                z[k] = pick(rng) == 0 ? 0.0 : uniform(rng);
                // A NaN in s makes s[k] <= 0.0 false, so the expected answer does not count it as
                // nonpositive.
                outside |= s[k] <= 0.0 || z[k] <= 0.0;
                // A width of −1 makes ptr step back (a negative row count); a width of 2 makes the
                // row wider than one.
                const int width = pick(rng) == 0 ? (trial % 3 == 0 ? -1 : 2) : 1;  // the count of row k
                ptr[k + 1] = ptr[k] + width;
                one &= width == 1;
                // Column k + 7 is row k's diagonal for the offset 7 passed below. Columns k + 3,
                // or k − 1000 on every fifth trial, are off the diagonal, and the latter is
                // negative.
                column[k] = pick(rng) < 2 ? static_cast<std::int64_t>(k) + (trial % 5 == 0 ? -1000 : 3)
                                          : static_cast<std::int64_t>(k) + 7;
            }
            EXPECT_EQ(kernels.any_not_positive(s.data(), z.data(), count), outside);
            // Indices are read over [ptr[0], ptr[count]); keep that inside `column`.
            if (ptr[count] >= 0 && static_cast<std::uint64_t>(ptr[count]) <= count) {
                bool got_one = false;
                bool negative_index = false;
                for (std::int64_t k = 0; k < ptr[count]; ++k) {
                    negative_index |= column[k] < 0;
                }
                bool negative_count = false;
                for (std::uint64_t k = 0; k < count; ++k) {
                    negative_count |= ptr[k + 1] < ptr[k];
                }
                // Expected true only when no index in that range is negative and no row count is
                // negative; got_one must report whether every width is 1.
                EXPECT_EQ(kernels.csr_rows_nonnegative(ptr.data(), count, column.data(), &got_one),
                          !negative_index && !negative_count);
                EXPECT_EQ(got_one, one);
            }
            // Mode 0 passes no arrays (entries 1), mode 1 passes z and s (entries z/s), and mode 2
            // passes z only (entries z).
            for (const int mode : {0, 1, 2}) {  // the identity, quotients, given entries
                std::vector<double> out(count, -5.0), expected(count);
                for (std::uint64_t k = 0; k < count; ++k) {
                    const double entry = mode == 0 ? 1.0 : mode == 1 ? z[k] / s[k] : z[k];
                    // A negative column becomes a huge unsigned value and never equals 7 + k. Rows
                    // whose column is off the diagonal expect 0, and the −5 fill shows that every
                    // slot was written.
                    expected[k] = static_cast<std::uint64_t>(column[k]) == 7 + k ? entry : 0.0;
                }
                kernels.diagonal_values(mode == 0 ? nullptr : z.data(), mode == 1 ? s.data() : nullptr, column.data(),
                                        out.data(), count, 7);
                EXPECT_TRUE(same_bits(out, expected));
            }
            // The one-pass nonnegative fill test reads indices[k] for row k, whatever ptr says.
            std::vector<double> quotients(count, -5.0), expected_quotients(count);
            bool not_one = false;
            bool off_diagonal = false;
            for (std::uint64_t k = 0; k < count; ++k) {
                expected_quotients[k] = z[k] / s[k];
                // A row is not a single entry when its ptr step is not 1 or its index is negative.
                not_one |= ptr[k + 1] - ptr[k] != 1 || column[k] < 0;
                off_diagonal |= static_cast<std::uint64_t>(column[k]) != 7 + k;
            }
            // The pass returns all three conditions at once as a bit mask; an input with none of
            // them returns 0.
            const unsigned expected_flags = (outside ? cones::kFillInputsFail : 0u) |
                                            (not_one ? cones::kFillNotOneEach : 0u) |
                                            (off_diagonal ? cones::kFillOffDiagonal : 0u);
            EXPECT_EQ(kernels.nonnegative_fill_pass(s.data(), z.data(), ptr.data(), column.data(), count, 7,
                                                    quotients.data()),
                      expected_flags);
            EXPECT_TRUE(same_bits(quotients, expected_quotients));
        }
    }
}
