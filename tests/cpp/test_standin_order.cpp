// The stand-in's device ownership and stream order: memory, streams and
// library handles belong to a device; in deferred mode work completes only
// where the host is promised completion.
#include <cstdint>
#include <vector>

#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <cuda_standin/control.h>
#include <gtest/gtest.h>

namespace {

__global__ void fill(double* out, double value, unsigned n) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    // The guard is needed because run_on rounds the grid up to a multiple of 64 threads.
    if (i < n) {
        out[i] = value;
    }
}

/// out[i] = in[i] + 1, so that running out of order shows.
__global__ void increment(const double* in, double* out, unsigned n) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        out[i] = in[i] + 1.0;
    }
}

// Launches (n + 63) / 64 blocks of 64 threads, e.g. n = 100 gives 2 blocks with 28 idle threads. A
// null stream is the legacy stream.
template <class... Params, class... Args>
cudaError_t run_on(cudaStream_t stream, void (*kernel)(Params...), unsigned n, Args... args) {
    void* pointers[] = {&args...};
    return cudaLaunchKernel(kernel, dim3((n + 63) / 64), dim3(64), pointers, 0, stream);
}

// Each test starts on device 0 of two. TearDown leaves deferred mode and resets both devices, so
// sticky errors do not carry into the next test.
class Order : public ::testing::Test {
protected:
    void SetUp() override {
        cuda_standin_set_device_count(2);
        cuda_standin_clear_faults();
        cuda_standin_select_device(0);
        cudaGetLastError();
    }
    void TearDown() override {
        cuda_standin_set_deferred_streams(0);
        cuda_standin_reset_device(0);
        cuda_standin_reset_device(1);
    }
};

TEST_F(Order, LaunchOnMemoryOfAnotherDeviceIsAnIllegalAddressAndSticky) {
    std::vector<double> host(8, 0.0);
    // Tags the host vector as device 1 memory, so a launch from device 0 that touches it is an
    // illegal address and is rejected before it runs.
    cuda_standin_register_memory(host.data(), host.size() * sizeof(double), 1);
    EXPECT_EQ(run_on(nullptr, &fill, 8, host.data(), 2.0, 8u), cudaErrorIllegalAddress);
    EXPECT_EQ(host[0], 0.0);  // the kernel did not run
    // Every later call on device 0 reports it; device 1 is unharmed.
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 8), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    EXPECT_EQ(cuda_standin_device_error(1), 0);
    ASSERT_EQ(cuda_standin_select_device(1), 0);
    EXPECT_EQ(run_on(nullptr, &fill, 8, host.data(), 2.0, 8u), cudaSuccess);
    EXPECT_EQ(host[7], 2.0);
    // Unregistering turns the vector back into unknown host memory for later tests.
    cuda_standin_unregister_memory(host.data());
}

TEST_F(Order, CopiesAndMemsetsOnMemoryOfAnotherDeviceFail) {
    double* device1 = nullptr;
    ASSERT_EQ(cuda_standin_select_device(1), 0);
    ASSERT_EQ(cudaMalloc(&device1, 64), cudaSuccess);
    ASSERT_EQ(cuda_standin_select_device(0), 0);
    double value = 0.0;
    // The error is sticky, so device 0 is reset after each failure. Otherwise the memset would
    // report the copy's error regardless of its own check.
    EXPECT_EQ(cudaMemcpy(&value, device1, 8, cudaMemcpyDeviceToHost), cudaErrorIllegalAddress);
    cuda_standin_reset_device(0);
    EXPECT_EQ(cudaMemsetAsync(device1, 0, 64, nullptr), cudaErrorIllegalAddress);
    cuda_standin_reset_device(0);
    // Unknown (host) memory is accepted anywhere.
    std::vector<double> host(8, 1.0);
    EXPECT_EQ(cudaMemsetAsync(host.data(), 0, 64, nullptr), cudaSuccess);
    EXPECT_EQ(host[3], 0.0);
    ASSERT_EQ(cuda_standin_select_device(1), 0);
    // The block is freed with its owning device selected.
    EXPECT_EQ(cudaFree(device1), cudaSuccess);
}

TEST_F(Order, LaunchIntoAStreamOfAnotherDeviceFails) {
    // The comma operator selects device 1 before the stream is created, so the stream belongs to
    // device 1.
    const std::uint64_t stream1 = (cuda_standin_select_device(1), cuda_standin_create_stream(0));
    ASSERT_NE(stream1, 0u);
    cuda_standin_select_device(0);
    std::vector<double> host(4, 0.0);
    EXPECT_EQ(run_on(reinterpret_cast<cudaStream_t>(stream1), &fill, 4, host.data(), 1.0, 4u),
              cudaErrorInvalidResourceHandle);
    EXPECT_EQ(run_on(reinterpret_cast<cudaStream_t>(std::uintptr_t{12345}), &fill, 4, host.data(), 1.0, 4u),
              cudaErrorInvalidResourceHandle);
    // Cross-device synchronising and destroying are allowed. A second destroy fails because the
    // handle no longer exists.
    EXPECT_EQ(cuda_standin_synchronize_stream(stream1), 0);  // synchronising it from here is allowed
    EXPECT_EQ(cuda_standin_destroy_stream(stream1), 0);
    EXPECT_EQ(cuda_standin_destroy_stream(stream1), cudaErrorInvalidResourceHandle);
    cudaGetLastError();
}

// In deferred mode, launches, memsets and device-to-device copies only queue. Two launches plus a
// memset and a copy give 4 pending operations. Synchronising the stream runs its own two, leaving
// the legacy stream's two.
TEST_F(Order, DeferredWorkRunsOnlyAtCompletionPoints) {
    cuda_standin_set_deferred_streams(1);
    const std::uint64_t handle = cuda_standin_create_stream(0);
    const auto stream = reinterpret_cast<cudaStream_t>(handle);
    std::vector<double> a(100, 0.0);
    std::vector<double> b(100, 0.0);
    double value = 5.0;
    ASSERT_EQ(run_on(stream, &fill, 100, a.data(), value, 100u), cudaSuccess);
    value = -1.0;  // arguments were captured at the launch
    ASSERT_EQ(run_on(stream, &increment, 100, static_cast<const double*>(a.data()), b.data(), 100u), cudaSuccess);
    EXPECT_EQ(b[99], 0.0);
    EXPECT_EQ(cuda_standin_pending_operations(), 2);
    // A memset and a device-to-device copy are not completion points either.
    double* scratch = nullptr;
    ASSERT_EQ(cudaMalloc(&scratch, 800), cudaSuccess);
    ASSERT_EQ(cudaMemset(scratch, 0, 800), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(scratch, b.data(), 800, cudaMemcpyDeviceToDevice), cudaSuccess);
    EXPECT_EQ(cuda_standin_pending_operations(), 4);
    EXPECT_EQ(cuda_standin_synchronize_stream(handle), 0);
    EXPECT_EQ(a[0], 5.0);
    EXPECT_EQ(b[99], 6.0);
    EXPECT_EQ(cuda_standin_pending_operations(), 2);
    // A copy to the host runs the legacy stream's queue first: the memset, then the copy of b.
    ASSERT_EQ(cudaMemcpy(&value, scratch + 10, 8, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(value, 6.0);
    EXPECT_EQ(cudaFree(scratch), cudaSuccess);
    cuda_standin_destroy_stream(handle);
}

// Flag 0 makes a blocking stream and flag 1 a non-blocking one. A legacy-stream copy first
// completes the blocking stream's fill (a = 3) but not the non-blocking fill (b stays 0).
TEST_F(Order, LegacyStreamWaitsForBlockingStreamsOnly) {
    cuda_standin_set_deferred_streams(1);
    const std::uint64_t blocking = cuda_standin_create_stream(0);
    const std::uint64_t non_blocking = cuda_standin_create_stream(1);
    std::vector<double> a(10, 0.0);
    std::vector<double> b(10, 0.0);
    ASSERT_EQ(run_on(reinterpret_cast<cudaStream_t>(blocking), &fill, 10, a.data(), 3.0, 10u), cudaSuccess);
    ASSERT_EQ(run_on(reinterpret_cast<cudaStream_t>(non_blocking), &fill, 10, b.data(), 4.0, 10u), cudaSuccess);
    double value = 0.0;
    ASSERT_EQ(cudaMemcpy(&value, a.data(), 8, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(value, 3.0);
    ASSERT_EQ(cudaMemcpy(&value, b.data(), 8, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(value, 0.0);  // the non-blocking stream's fill is not ordered before the copy
    // Later work of a blocking stream waits for the legacy stream.
    ASSERT_EQ(cudaMemset(a.data(), 0, 80), cudaSuccess);
    // The increment waits for the legacy memset, so a[0] = 0 + 1 = 1. Without that ordering it
    // would read 3 and give 4.
    ASSERT_EQ(run_on(reinterpret_cast<cudaStream_t>(blocking), &increment, 10, static_cast<const double*>(a.data()),
                     a.data(), 10u),
              cudaSuccess);
    EXPECT_EQ(cuda_standin_synchronize_stream(blocking), 0);
    EXPECT_EQ(a[0], 1.0);
    // Synchronising the device runs the non-blocking stream's remaining fill.
    EXPECT_EQ(cuda_standin_synchronize_device(0), 0);
    EXPECT_EQ(b[0], 4.0);
    cuda_standin_destroy_stream(blocking);
    cuda_standin_destroy_stream(non_blocking);
}

TEST_F(Order, AsynchronousCopyToTheHostCompletesOnlyWithItsStream) {
    cuda_standin_set_deferred_streams(1);
    const std::uint64_t handle = cuda_standin_create_stream(0);
    std::vector<double> a(4, 7.0);
    double value = 0.0;
    ASSERT_EQ(cudaMemcpyAsync(&value, a.data(), 8, cudaMemcpyDeviceToHost, reinterpret_cast<cudaStream_t>(handle)),
              cudaSuccess);
    // The copy is queued, so value changes only once its stream is synchronised.
    EXPECT_EQ(value, 0.0);
    EXPECT_EQ(cuda_standin_synchronize_stream(handle), 0);
    EXPECT_EQ(value, 7.0);
    cuda_standin_destroy_stream(handle);
}

TEST_F(Order, StreamOrderedMemoryIsReleasedWhenTheReleaseRuns) {
    cuda_standin_set_deferred_streams(1);
    const std::int64_t live = cuda_standin_live_allocations();
    double* block = nullptr;
    ASSERT_EQ(cudaMallocAsync(&block, 64, nullptr), cudaSuccess);
    ASSERT_EQ(run_on(nullptr, &fill, 8, block, 1.0, 8u), cudaSuccess);
    ASSERT_EQ(cudaFreeAsync(block, nullptr), cudaSuccess);
    // The first cudaFreeAsync only queues the release. The live count stays one higher until
    // cudaDeviceSynchronize runs it.
    EXPECT_EQ(cudaFreeAsync(block, nullptr), cudaErrorInvalidValue);  // its release is queued already
    EXPECT_EQ(cuda_standin_live_allocations(), live + 1);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cuda_standin_live_allocations(), live);
    cudaGetLastError();
}

TEST_F(Order, FreeWaitsForTheDevice) {
    cuda_standin_set_deferred_streams(1);
    double* block = nullptr;
    ASSERT_EQ(cudaMalloc(&block, 64), cudaSuccess);
    std::vector<double> out(8, 0.0);
    ASSERT_EQ(run_on(nullptr, &fill, 8, block, 2.0, 8u), cudaSuccess);
    ASSERT_EQ(run_on(nullptr, &increment, 8, static_cast<const double*>(block), out.data(), 8u), cudaSuccess);
    // out[0] = 2 + 1 = 3 right after cudaFree, showing that the free drained the queued fill and
    // increment.
    EXPECT_EQ(cudaFree(block), cudaSuccess);
    EXPECT_EQ(out[0], 3.0);
}

TEST_F(Order, FaultInQueuedWorkSurfacesAtTheNextSynchronisation) {
    cuda_standin_set_deferred_streams(1);
    std::vector<double> host(8, 0.0);
    cuda_standin_register_memory(host.data(), 64, 1);
    // In deferred mode the bad launch is accepted. The illegal address surfaces at
    // synchronisation, and the fill never writes the host vector.
    EXPECT_EQ(run_on(nullptr, &fill, 8, host.data(), 2.0, 8u), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    EXPECT_EQ(host[0], 0.0);
    cuda_standin_unregister_memory(host.data());
}

TEST_F(Order, LibraryHandleBelongsToItsDevice) {
    cublasHandle_t handle = nullptr;
    ASSERT_EQ(cublasCreate(&handle), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cublasSetPointerMode(handle, CUBLAS_POINTER_MODE_HOST), CUBLAS_STATUS_SUCCESS);
    std::vector<double> x = {2.0};
    std::vector<double> out = {0.0};
    double alpha = 3.0;
    const double beta = 0.0;
    cuda_standin_select_device(1);
    // The handle was created on device 0, so calling it with device 1 selected fails.
    EXPECT_EQ(cublasDgemmStridedBatched(handle, CUBLAS_OP_N, CUBLAS_OP_N, 1, 1, 1, &alpha, x.data(), 1, 1, x.data(),
                                        1, 1, &beta, out.data(), 1, 1, 1),
              CUBLAS_STATUS_EXECUTION_FAILED);
    cuda_standin_select_device(0);
    cuda_standin_set_deferred_streams(1);
    ASSERT_EQ(cublasDgemmStridedBatched(handle, CUBLAS_OP_N, CUBLAS_OP_N, 1, 1, 1, &alpha, x.data(), 1, 1, x.data(),
                                        1, 1, &beta, out.data(), 1, 1, 1),
              CUBLAS_STATUS_SUCCESS);
    alpha = 100.0;  // host scalars are read during the call
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // out = alpha·x·x = 3·2·2 = 12, not 400, because alpha was read when the call queued.
    EXPECT_EQ(out[0], 12.0);
    cublasDestroy(handle);
}

}  // namespace
