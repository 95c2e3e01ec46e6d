// The exponential cone's vector lanes (exp_lanes.hpp) in every instruction-set
// variant: the logarithm within one unit in the last place of a long double
// reference, the same bits at every width, the interior test never accepting
// a triple the exact test refuses, and the gradients and conjugate points
// they settle (near the boundary too, with ψ in double-double) within a few
// units of the exact code's.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "exp_lanes.hpp"
#include "exp_toolkit.hpp"
#include "isa_variants.hpp"

using namespace velmora::bexa::cones::cpp;

namespace {

std::string isa_name(const ::testing::TestParamInfo<HostIsa>& info) {
    return kIsaNames[static_cast<int>(info.param)];
}

/// |a − b| in units of the last place of b.
double ulps(double a, double b) {
    return std::fabs(a - b) / std::ldexp(1.0, std::ilogb(b) - 52);
}

/// Triples near and far from the boundary of K (dual = false) or K*, some
/// outside, over many scales.
std::vector<double> triples(std::uint64_t count, bool dual, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> t(3 * count);
    for (std::uint64_t k = 0; k < count; ++k) {
        const double scale = std::ldexp(1.0, static_cast<int>(unit(rng) * 60.0) - 30);
        const double p = scale * (0.1 + 2.0 * unit(rng));
        const double lead = scale * (4.0 * unit(rng) - 3.0);
        // a relative gap to the boundary from 1e-15 to 1e1, of either sign
        const double gap = std::pow(10.0, -15.0 + 16.0 * unit(rng)) * (unit(rng) < 0.8 ? 1.0 : -1.0);
        if (!dual) {  // (x, y, z) with z = y·exp(x/y)·(1 + gap)
            t[3 * k] = lead, t[3 * k + 1] = p, t[3 * k + 2] = p * std::exp(lead / p) * (1.0 + gap);
        } else {  // (u, v, w) with w = p·exp(−v/p − 1)·(1 + gap)
            t[3 * k] = -p, t[3 * k + 1] = lead, t[3 * k + 2] = p * std::exp(-lead / p - 1.0) * (1.0 + gap);
        }
    }
    return t;
}

class ExponentialLanes : public IsaVariant {};

TEST(ExponentialLaneLog, WithinOneUlpOfLongDouble) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> q;
    for (int k = 0; k < 200000; ++k) {  // every binade, and the neighbourhoods of 1 and √2
        q.push_back(std::ldexp(1.0 + unit(rng), static_cast<int>(unit(rng) * 2040.0) - 1021));
        q.push_back(1.0 + (unit(rng) - 0.5) * std::pow(10.0, -16.0 * unit(rng)));
        q.push_back(std::sqrt(2.0) * (1.0 + (unit(rng) - 0.5) * 1e-6));
    }
    q.push_back(2.2250738585072014e-308);
    q.push_back(1.7976931348623157e308);
    double worst = 0.0;
    for (double v : q) {
        const double reference = static_cast<double>(std::log(static_cast<long double>(v)));
        if (reference != 0.0) {
            worst = std::max(worst, ulps(exp_lane_log(v), reference));
        } else {
            EXPECT_EQ(exp_lane_log(v), 0.0);
        }
    }
    EXPECT_LE(worst, 1.0);
}

/// Triples of K where the logarithm-free bound is tightest (z/y near 1, where
/// it meets log to third order), a few roundings either side of the boundary.
std::vector<double> tight_triples(std::uint64_t count, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> t(3 * count);
    for (std::uint64_t k = 0; k < count; ++k) {
        const double y = 0.5 + unit(rng);
        const double h = std::pow(10.0, -12.0 + 6.0 * unit(rng));
        const double x = y * std::log1p(h);
        t[3 * k] = x * (1.0 + (unit(rng) - 0.5) * 6e-16), t[3 * k + 1] = y, t[3 * k + 2] = y * (1.0 + h);
    }
    return t;
}

TEST_P(ExponentialLanes, InteriorTestNeverAcceptsWhatTheExactTestRefuses) {
    for (int kind = 0; kind < 3; ++kind) {
        const bool dual = kind == 1;
        const std::uint64_t count = 20000;
        std::vector<double> t = kind == 2 ? tight_triples(count, 23) : triples(count, dual, 11);
        t[3] = NAN, t[8] = INFINITY;  // non-finite entries are never surely inside
        std::vector<std::uint64_t> sure(count);
        host_kernels().exp_surely_inside(t.data(), count, dual, sure.data());
        std::uint64_t accepted = 0;
        for (std::uint64_t k = 0; k < count; ++k) {
            const bool inside = dual ? exp_dual_inside(&t[3 * k]) : exp_inside(&t[3 * k]);
            if (sure[k] != 0) {
                EXPECT_TRUE(inside) << "triple " << k << (dual ? " (dual)" : "");
                ++accepted;
            }
        }
        if (kind < 2) {
            EXPECT_GT(accepted, count / 10);  // and it decides those away from the boundary
        }
    }
}

TEST_P(ExponentialLanes, GradientsAndConjugatesAreTheExactOnesToRounding) {
    for (bool dual : {false, true}) {
        const std::uint64_t count = 20000;
        std::vector<double> t = triples(count, dual, 13);
        std::vector<double> lanes(3 * count);
        std::vector<std::uint64_t> settled(count);
        if (dual) {
            host_kernels().exp_conjugates(t.data(), lanes.data(), count, settled.data());
        } else {
            host_kernels().exp_gradients(t.data(), lanes.data(), count, settled.data());
        }
        {  // the triples left near the boundary, through their own lanes (ψ, t in double-double)
            std::vector<double> left_in, left_out;
            std::vector<std::uint64_t> where;
            for (std::uint64_t k = 0; k < count; ++k) {
                if (settled[k] == 0) {
                    left_in.insert(left_in.end(), &t[3 * k], &t[3 * k] + 3);
                    where.push_back(k);
                }
            }
            ASSERT_GT(where.size(), count / 20);  // the table of triples is much near the boundary
            left_out.resize(left_in.size());
            std::vector<std::uint64_t> near_settled(where.size());
            const auto near = dual ? host_kernels().exp_conjugates_near_boundary
                                   : host_kernels().exp_gradients_near_boundary;
            near(left_in.data(), left_out.data(), where.size(), near_settled.data());
            for (std::size_t i = 0; i < where.size(); ++i) {
                if (near_settled[i] != 0) {
                    std::copy(&left_out[3 * i], &left_out[3 * i] + 3, &lanes[3 * where[i]]);
                    settled[where[i]] = 1;
                }
            }
        }
        std::uint64_t checked = 0;
        for (std::uint64_t k = 0; k < count; ++k) {
            const double* point = &t[3 * k];
            if (settled[k] == 0 || !(dual ? exp_dual_inside(point) : exp_inside(point))) {
                continue;
            }
            double exact[3];
            if (dual) {
                exp_conjugate_point(point, exact);
            } else {
                exp_barrier_gradient(point, exact);
            }
            // The lanes' logarithm may differ from the library's by an ulp. ψ and t, which
            // settled triples keep above 1/16 of their terms, amplify that at most 16-fold;
            // an entry that is a difference of terms is held to the size of its terms.
            const double eps = 2.220446049250313e-16;
            double scale[3];
            if (dual) {
                const double p = -point[0];
                const double d = 1.0 / (p * exact[1]);
                scale[0] = (std::fabs(std::log(point[2] / p)) + 1.0 + d) * std::fabs(exact[1]);
                scale[1] = std::fabs(exact[1]);
                scale[2] = std::fabs(exact[2]);
            } else {
                const double r = std::fabs(std::log(point[2] / point[1]));
                scale[0] = std::fabs(exact[0]);
                scale[1] = (1.0 + r) * std::fabs(exact[0]) + 1.0 / point[1];
                scale[2] = std::fabs(exact[2]);
            }
            for (int i = 0; i < 3; ++i) {
                EXPECT_LE(std::fabs(lanes[3 * k + i] - exact[i]), 64.0 * eps * scale[i])
                    << "triple " << k << " entry " << i;
            }
            ++checked;
        }
        EXPECT_GT(checked, count / 2);
    }
}

TEST(ExponentialLanesWidths, EveryVariantGivesTheSameBits) {
    const std::uint64_t count = 5000;
    std::vector<double> s = triples(count, false, 17);
    std::vector<double> z = triples(count, true, 19);
    std::vector<double> reference[4];
    for (HostIsa isa : {HostIsa::sse2, HostIsa::avx2, HostIsa::avx512}) {
        if (!select_host_isa(isa)) {
            continue;
        }
        std::vector<double> out[4] = {std::vector<double>(3 * count), std::vector<double>(3 * count), {}, {}};
        std::vector<std::uint64_t> settled(count);
        host_kernels().exp_gradients(s.data(), out[0].data(), count, settled.data());
        host_kernels().exp_conjugates(z.data(), out[1].data(), count, settled.data());
        out[2].resize(3 * count);
        host_kernels().exp_gradients_near_boundary(s.data(), out[2].data(), count, settled.data());
        out[3].resize(3 * count);
        host_kernels().exp_conjugates_near_boundary(z.data(), out[3].data(), count, settled.data());
        for (int m = 0; m < 4; ++m) {
            if (reference[m].empty()) {
                reference[m] = out[m];
            } else {
                EXPECT_EQ(std::memcmp(reference[m].data(), out[m].data(), out[m].size() * sizeof(double)), 0)
                    << kIsaNames[static_cast<int>(isa)];
            }
        }
    }
    for (HostIsa isa : {HostIsa::avx512, HostIsa::avx2, HostIsa::sse2}) {
        if (select_host_isa(isa)) {
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Isa, ExponentialLanes, kEveryIsa, isa_name);

}  // namespace
