// The device runtime layer on the stand-in: device selection, status checks
// and the multi-pass reductions.
#include <cmath>
#include <cstdint>
#include <limits>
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

TEST_F(DeviceLayer, NaNInTheMaximumDependsOnItsSlot) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> x(256, 1.0);
    x[0] = nan;  // lower slot of every step: it stays
    EXPECT_TRUE(std::isnan(cones::device_reduce_max(x.data(), x.size(), cones::kAbsValue)));
    x[0] = 1.0;
    x[255] = nan;  // upper slot: never replaces
    x[3] = 4.0;
    EXPECT_EQ(cones::device_reduce_max(x.data(), x.size(), cones::kAbsValue), 4.0);
}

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
