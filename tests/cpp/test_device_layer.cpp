// The device runtime layer on the stand-in: device selection, status checks
// and the multi-pass reductions.
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <cuda_runtime.h>
#include <cuda_standin/control.h>
#include <gtest/gtest.h>

#include "device_runtime.cuh"

namespace cones = velmora::bexa::cones::cpp;

namespace {

std::string message_of(void (*call)()) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

class DeviceLayer : public ::testing::Test {
protected:
    void SetUp() override {
        cuda_standin_set_device_count(2);
        cuda_standin_clear_faults();
        cuda_standin_reset_counters();
    }
};

TEST_F(DeviceLayer, SelectionIsCountedOncePerChangeAndPerThread) {
    std::thread([] {
        cuda_standin_reset_counters();
        cones::use_device(0);  // a new thread always selects
        cones::use_device(0);
        cones::use_device(0);
        EXPECT_EQ(cuda_standin_set_device_calls(), 1);
        cones::use_device(1);
        cones::use_device(0);
        cones::use_device(0);
        EXPECT_EQ(cuda_standin_set_device_calls(), 3);
    }).join();
    std::thread([] {
        cuda_standin_reset_counters();
        cones::use_device(0);
        EXPECT_EQ(cuda_standin_set_device_calls(), 1);
    }).join();
}

TEST_F(DeviceLayer, SelectionMadeByAnotherLibraryIsNoticed) {
    std::thread([] {
        cones::use_device(1);
        cuda_standin_reset_counters();
        ASSERT_EQ(cuda_standin_select_device(0), 0);  // another library, on this thread
        cones::use_device(1);
        EXPECT_EQ(cuda_standin_set_device_calls(), 1);
        EXPECT_EQ(cuda_standin_current_device(), 1);
        cones::use_device(1);
        EXPECT_EQ(cuda_standin_set_device_calls(), 1);
    }).join();
}

TEST_F(DeviceLayer, FailedSelectionRaisesAndIsRetried) {
    std::thread([] {
        cones::use_device(1);
        cuda_standin_reset_counters();
        EXPECT_EQ(message_of([] { cones::use_device(7); }), "cudaSetDevice failed: invalid device ordinal");
        EXPECT_EQ(message_of([] { cones::use_device(7); }), "cudaSetDevice failed: invalid device ordinal");
        EXPECT_EQ(cuda_standin_set_device_calls(), 2);  // the failed selection left device 1 current
        cones::use_device(1);
        EXPECT_EQ(cuda_standin_set_device_calls(), 2);
    }).join();
}

TEST_F(DeviceLayer, CheckMessages) {
    EXPECT_EQ(message_of([] { cones::check_cublas(13, "cublasDgemmStridedBatched"); }),
              "cublasDgemmStridedBatched failed with cuBLAS status 13");
    EXPECT_EQ(message_of([] { cones::check_cublas(1, "cublasCreate"); }), "cublasCreate failed with cuBLAS status 1");
    EXPECT_EQ(message_of([] { cones::check_cuda(cudaErrorMemoryAllocation, "cudaMalloc"); }),
              "cudaMalloc failed: out of memory");
    EXPECT_EQ(message_of([] { cones::check_cuda(cudaSuccess, "cudaMalloc"); }), "");
}

TEST_F(DeviceLayer, EmptyReductionMakesNoDeviceCall) {
    const std::int64_t live = cuda_standin_live_allocations();
    EXPECT_EQ(cones::device_reduce_sum(nullptr, 0, cones::kSquare), 0.0);
    EXPECT_EQ(cones::device_reduce_max(nullptr, 0, cones::kAbsValue), 0.0);
    EXPECT_EQ(cuda_standin_kernel_launches(), 0);
    EXPECT_EQ(cuda_standin_live_allocations(), live);
}

struct PassCase {
    std::uint64_t n;
    std::int64_t passes;
};

class ReductionPasses : public DeviceLayer, public ::testing::WithParamInterface<PassCase> {};

INSTANTIATE_TEST_SUITE_P(Sizes, ReductionPasses,
                         ::testing::Values(PassCase{1, 1}, PassCase{256, 1}, PassCase{257, 2}, PassCase{65536, 2},
                                           PassCase{65537, 3}),
                         [](const auto& info) { return "n" + std::to_string(info.param.n); });

TEST_P(ReductionPasses, EveryModeMatchesASerialReference) {
    const auto [n, passes] = GetParam();
    std::vector<double> x(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        x[i] = static_cast<double>(static_cast<std::int64_t>((i * 37) % 101) - 50) / 8.0;  // exact sums
    }
    double square = 0.0, negative_square = 0.0, tail = 0.0, plain = 0.0, abs_max = 0.0, negative_max = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
        square += x[i] * x[i];
        negative_square += x[i] < 0.0 ? x[i] * x[i] : 0.0;
        tail += i == 0 ? 0.0 : x[i] * x[i];
        plain += x[i];
        abs_max = std::max(abs_max, std::fabs(x[i]));
        negative_max = std::max(negative_max, x[i] < 0.0 ? -x[i] : 0.0);
    }
    const std::int64_t live = cuda_standin_live_allocations();
    EXPECT_EQ(cones::device_reduce_sum(x.data(), n, cones::kSquare), square);
    EXPECT_EQ(cuda_standin_kernel_launches(), passes);
    EXPECT_EQ(cones::device_reduce_sum(x.data(), n, cones::kNegativeSquare), negative_square);
    EXPECT_EQ(cones::device_reduce_sum(x.data(), n, cones::kTailSquare), tail);
    EXPECT_EQ(cones::device_reduce_sum(x.data(), n, cones::kPlain), plain);
    EXPECT_EQ(cones::device_reduce_sum(x.data(), n, 17), 0.0);
    EXPECT_EQ(cones::device_reduce_max(x.data(), n, cones::kAbsValue), abs_max);
    EXPECT_EQ(cones::device_reduce_max(x.data(), n, cones::kNegativePart), negative_max);
    EXPECT_EQ(cones::device_reduce_max(x.data(), n, 5), 0.0);
    EXPECT_EQ(cuda_standin_live_allocations(), live);  // every pass's buffer released
    EXPECT_EQ(cuda_standin_device_synchronizations(), 8);
}

TEST_F(DeviceLayer, NegativePartMaximumFindsTheOnlyNegative) {
    std::vector<double> x(1000, 1.0);
    x[900] = -2.5;
    EXPECT_EQ(cones::device_reduce_max(x.data(), x.size(), cones::kNegativePart), 2.5);
}

/// A NaN at one position of n ones, with a 4.0 half the vector away. In the
/// maximum tree a NaN in the upper slot never replaces, and one in the lower
/// slot stays, so it survives only from position 0 of every pass; while it
/// stays it also drops what its partners carry, the 4.0 included.
struct NanCase {
    std::size_t n;
    std::size_t nan_at;
    double expected;  ///< NaN: the result is NaN
};

void PrintTo(const NanCase& c, std::ostream* out) { *out << "n=" << c.n << ", NaN at " << c.nan_at; }

class NanInTheMaximum : public DeviceLayer, public ::testing::WithParamInterface<NanCase> {};

TEST_P(NanInTheMaximum, FollowsTheTree) {
    const NanCase c = GetParam();
    std::vector<double> x(c.n, 1.0);
    x[c.nan_at] = std::numeric_limits<double>::quiet_NaN();
    x[(c.nan_at + c.n / 2) % c.n] = 4.0;
    const double got = cones::device_reduce_max(x.data(), x.size(), cones::kAbsValue);
    if (std::isnan(c.expected)) {
        EXPECT_TRUE(std::isnan(got));
    } else {
        EXPECT_EQ(got, c.expected);
    }
}

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Positions, NanInTheMaximum,
    ::testing::Values(NanCase{256, 0, kNan},      // lower slot at every step
                      NanCase{256, 1, 1.0},       // lower slot at the first step: drops the 4.0 at 129, then dropped
                      NanCase{256, 128, 4.0},     // upper slot at once
                      NanCase{256, 255, 4.0},     // upper slot at once
                      NanCase{257, 256, 4.0},     // first of the second block, upper slot of the second pass
                      NanCase{70000, 0, kNan},    // position 0 of all three passes
                      NanCase{70000, 256, 1.0},   // partial 1 of pass 2 drops partial 9, which took the 4.0
                      NanCase{70000, 65536, 4.0}, // partial 256: position 0 of pass 2's second block, upper in pass 3
                      NanCase{70000, 69999, 4.0}),
    [](const ::testing::TestParamInfo<NanCase>& info) {
        return "n" + std::to_string(info.param.n) + "_at" + std::to_string(info.param.nan_at);
    });

TEST_F(DeviceLayer, AllocationFailureRaisesAndLeaksNothing) {
    std::vector<double> x(70000, 1.0);
    const std::int64_t live = cuda_standin_live_allocations();
    cuda_standin_fail_allocation(2);  // the second pass's buffer
    try {
        cones::device_reduce_sum(x.data(), x.size(), cones::kSquare);
        FAIL() << "expected an allocation failure";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "cudaMalloc failed: out of memory");
    }
    EXPECT_EQ(cuda_standin_live_allocations(), live);
    cudaGetLastError();
}

}  // namespace
