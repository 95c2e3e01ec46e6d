// The CPU stand-in itself: barriers, shared memory, launch configuration,
// last-error semantics and the two library calls.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <cuda_standin/control.h>
#include <cusolverDn.h>
#include <gtest/gtest.h>

namespace {

// Each block copies its n-element slice of in into shared memory, and then each thread writes the
// sum of its two ring neighbours. n must equal blockDim.x and be at most 1024. Example: thread 0
// with n = 256 reads shared[1] and shared[255].
__global__ void rotate_through_shared(const int* in, int* out, unsigned n) {
    __shared__ int shared[1024];
    const unsigned t = threadIdx.x;
    shared[t] = in[blockIdx.x * n + t];
    __syncthreads();
    // Each thread reads another thread's write: wrong without a true barrier.
    out[blockIdx.x * n + t] = shared[(t + 1) % n] + shared[(t + n - 1) % n];
}

// Thread 0 stores the block index in a single shared int, and every thread copies it out after the
// barrier. If blocks shared one instance, some threads would read another block's index.
__global__ void block_identity(int* out) {
    __shared__ int owner;
    if (threadIdx.x == 0) {
        owner = static_cast<int>(blockIdx.x);
    }
    __syncthreads();
    out[blockIdx.x * blockDim.x + threadIdx.x] = owner;
}

// Only the odd threads arrive at the barrier, so half the block never reaches it. The test expects
// the launch itself to return cudaErrorLaunchFailure.
__global__ void divergent_barrier(int* out) {
    if (threadIdx.x % 2 == 0) {
        return;  // these threads never reach the barrier
    }
    __syncthreads();
    out[threadIdx.x] = 1;
}

// Reads the dynamic shared buffer before anything writes it, so the output shows what a block
// finds there on entry. The launch must request at least blockDim.x doubles.
__global__ void read_dynamic_shared(double* out) {
    const double* shared = static_cast<const double*>(cuda_standin::dynamic_shared());
    out[blockIdx.x * blockDim.x + threadIdx.x] = shared[threadIdx.x];
}

// The barrier sits between filling and summing, so every thread of the block holds its whole array
// at once. The values depend on matrix, row, column and thread, so any mix-up between threads
// changes the sums.
__global__ void large_local_arrays(double* out) {
    // Eleven 32 × 32 matrices per thread (88 KiB), as the per-thread PSD kernels hold.
    double local[11][32][32];
    for (int m = 0; m < 11; ++m) {
        for (int i = 0; i < 32; ++i) {
            for (int j = 0; j < 32; ++j) {
                local[m][i][j] = m + i * 0.5 + j * 0.25 + threadIdx.x;
            }
        }
    }
    __syncthreads();
    double sum = 0.0;
    for (int m = 0; m < 11; ++m) {
        sum += local[m][31][31] + local[m][0][0];
    }
    out[threadIdx.x] = sum;
}

// Builds the array of pointers to the local argument copies that cudaLaunchKernel takes, and
// launches on the null stream. Callers cast arguments to the exact parameter types (e.g.
// static_cast<const int*>), because each pointer is read as the kernel's parameter type.
template <class... Params, class... Args>
cudaError_t run(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared, Args... args) {
    void* pointers[] = {&args...};
    return cudaLaunchKernel(kernel, grid, block, pointers, shared, nullptr);
}

// Every test runs once for each fiber order (0 and 1). SetUp restores two devices and no armed
// faults, then drops a leftover last error. TearDown returns to order 0 for the tests that are not
// parameterised.
class Standin : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        cuda_standin_set_device_count(2);
        cuda_standin_clear_faults();
        cuda_standin_set_fiber_order(GetParam());
        cudaGetLastError();
    }
    void TearDown() override { cuda_standin_set_fiber_order(0); }
};

INSTANTIATE_TEST_SUITE_P(FiberOrders, Standin, ::testing::Values(0, 1));

// With in[i] = 7i + 3, block 0 thread 0 must get in[1] + in[255] = 10 + 1788 = 1798.
TEST_P(Standin, BarrierLetsEveryThreadSeeTheOthersWrites) {
    const unsigned n = 256;
    const unsigned blocks = 6;
    std::vector<int> in(n * blocks), out(n * blocks, -1);
    for (unsigned i = 0; i < in.size(); ++i) {
        in[i] = static_cast<int>(i * 7 + 3);
    }
    ASSERT_EQ(run(&rotate_through_shared, dim3(blocks), dim3(n), 0, static_cast<const int*>(in.data()), out.data(), n),
              cudaSuccess);
    for (unsigned b = 0; b < blocks; ++b) {
        for (unsigned t = 0; t < n; ++t) {
            EXPECT_EQ(out[b * n + t], in[b * n + (t + 1) % n] + in[b * n + (t + n - 1) % n]);
        }
    }
}

// 64 blocks of 32 threads. Every entry equals its own block index only if each block has a
// separate owner.
TEST_P(Standin, SharedMemoryIsPrivateToEachBlock) {
    const unsigned blocks = 64;
    const unsigned threads = 32;
    std::vector<int> out(blocks * threads, -1);
    ASSERT_EQ(run(&block_identity, dim3(blocks), dim3(threads), 0, out.data()), cudaSuccess);
    for (unsigned b = 0; b < blocks; ++b) {
        for (unsigned t = 0; t < threads; ++t) {
            EXPECT_EQ(out[b * threads + t], static_cast<int>(b));
        }
    }
}

TEST_P(Standin, BarrierNotReachedByEveryThreadFailsTheLaunch) {
    std::vector<int> out(64, 0);
    EXPECT_EQ(run(&divergent_barrier, dim3(1), dim3(64), 0, out.data()), cudaErrorLaunchFailure);
    // A failed launch is sticky, as on a GPU: reading the last error does not clear it.
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    // The failure is recorded on device 0 and persists through repeated reads. Only
    // cuda_standin_reset_device clears it, after which the last error is cudaSuccess.
    EXPECT_EQ(cuda_standin_device_error(0), cudaErrorLaunchFailure);
    cuda_standin_reset_device(0);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Each thread reads its slot before any thread of the block writes, so out records the block's
// starting contents. The write after the barrier would be seen by a later block if the storage
// were reused without being refilled.
__global__ void read_static_shared_then_write(double* out) {
    __shared__ double slots[64];
    out[blockIdx.x * blockDim.x + threadIdx.x] = slots[threadIdx.x];
    __syncthreads();
    slots[threadIdx.x] = 1.0;  // a later block on this OS thread must not find it
}

/// The poison a block finds: NaN in even blocks and a huge value in odd ones,
/// swapped under the reverse fiber order.
void expect_poison(double x, unsigned block, bool reverse) {
    // The expected poison alternates with block parity, and reverse flips it. Example: block 3
    // without reverse gives (false) != false, which is false, so the bit-pattern branch is
    // checked.
    if ((block % 2 == 0) != reverse) {
        EXPECT_TRUE(std::isnan(x));
    } else {
        // memcpy reads the double's bits without aliasing problems. The exact pattern and the
        // magnitude are then both checked.
        std::uint64_t bits = 0;
        std::memcpy(&bits, &x, sizeof(bits));
        EXPECT_EQ(bits, 0x7f7f7f7f7f7f7f7full);
        EXPECT_GT(x, 1e306);
    }
}

// 8 blocks of 64 threads, so i / 64 is the block index. A non-zero parameter means the reverse
// fiber order.
TEST_P(Standin, StaticSharedMemoryStartsPoisonedInEveryBlock) {
    const unsigned blocks = 8;
    std::vector<double> out(blocks * 64, 0.0);
    ASSERT_EQ(run(&read_static_shared_then_write, dim3(blocks), dim3(64), 0, out.data()), cudaSuccess);
    for (unsigned i = 0; i < out.size(); ++i) {
        expect_poison(out[i], i / 64, GetParam() != 0);
    }
}

TEST_P(Standin, DynamicSharedMemoryStartsPoisoned) {
    std::vector<double> out(32, 0.0);
    // 16 doubles of dynamic shared memory gives exactly one per thread. Two blocks of 16 threads,
    // so i / 16 is the block.
    ASSERT_EQ(run(&read_dynamic_shared, dim3(2), dim3(16), 16 * sizeof(double), out.data()), cudaSuccess);
    for (unsigned i = 0; i < out.size(); ++i) {
        expect_poison(out[i], i / 16, GetParam() != 0);
    }
}

TEST_P(Standin, ThreadsHoldLargeLocalArrays) {
    std::vector<double> out(64, 0.0);
    ASSERT_EQ(run(&large_local_arrays, dim3(2), dim3(64), 0, out.data()), cudaSuccess);
    // Both blocks write the same out[t] with equal values. For t = 0 the sum is 2·55 + 11·23.25 =
    // 365.75. All terms are multiples of 0.25, so exact equality holds.
    for (unsigned t = 0; t < 64; ++t) {
        double expected = 0.0;
        for (int m = 0; m < 11; ++m) {
            expected += (m + 31 * 0.5 + 31 * 0.25 + t) + (m + t);
        }
        EXPECT_EQ(out[t], expected);
    }
}

// Each rejected launch differs from a valid one in a single value: zero blocks, 1025 threads, a
// grid y of 65536, a grid x of 2^31, or 64 KiB of dynamic shared memory.
TEST_P(Standin, LaunchConfigurationErrors) {
    std::vector<int> out(2048, 0);
    EXPECT_EQ(run(&block_identity, dim3(0), dim3(32), 0, out.data()), cudaErrorInvalidConfiguration);
    EXPECT_EQ(run(&block_identity, dim3(1), dim3(1025), 0, out.data()), cudaErrorInvalidConfiguration);
    EXPECT_EQ(run(&block_identity, dim3(1, 65536), dim3(1), 0, out.data()), cudaErrorInvalidConfiguration);
    EXPECT_EQ(run(&block_identity, dim3(2147483648u), dim3(1), 0, out.data()), cudaErrorInvalidConfiguration);
    EXPECT_EQ(run(&block_identity, dim3(1), dim3(32), std::size_t{64} << 10, out.data()),
              cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidConfiguration), "invalid configuration argument");
}

// The device count is global and settable. Ordinals run from 0 to count − 1, so device 2 is
// invalid with two devices. The test restores two devices and clears the last error for later
// tests.
TEST(StandinRuntime, DevicesAndErrorTexts) {
    cuda_standin_set_device_count(2);
    int count = 0;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(cudaSetDevice(2), cudaErrorInvalidDevice);
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidDevice), "invalid device ordinal");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidValue), "invalid argument");
    cuda_standin_set_device_count(0);
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
    EXPECT_STREQ(cudaGetErrorString(cudaErrorNoDevice), "no CUDA-capable device is detected");
    cuda_standin_set_device_count(2);
    cudaGetLastError();
}

// Live allocations are compared with the count at entry. After cuda_standin_fail_allocation(2),
// the first cudaMalloc succeeds and the second fails without adding a live block. The 256-byte
// alignment check only inspects the freed pointer's value.
TEST(StandinRuntime, AllocationFaultsAndLiveCount) {
    cuda_standin_set_device_count(2);
    const std::int64_t live = cuda_standin_live_allocations();
    void* a = nullptr;
    void* b = nullptr;
    cuda_standin_fail_allocation(2);
    EXPECT_EQ(cudaMalloc(&a, 64), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&b, 64), cudaErrorMemoryAllocation);
    EXPECT_EQ(cuda_standin_live_allocations(), live + 1);
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cuda_standin_live_allocations(), live);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 256, 0u);
    cudaGetLastError();
}

TEST(StandinLibraries, GemmIsColumnMajorWithTheLibrarysOperandOrder) {
    cublasHandle_t handle = nullptr;
    ASSERT_EQ(cublasCreate(&handle), CUBLAS_STATUS_SUCCESS);
    // Row-major X (2 × 3) and Y (3 × 2): giving Y, X to the column-major routine yields row-major X·Y.
    const int batch = 2;
    std::vector<double> x = {1, 2, 3, 4, 5, 6, 6, 5, 4, 3, 2, 1};
    std::vector<double> y = {7, 8, 9, 10, 11, 12, -1, 0, 1, 2, 0, 1};
    std::vector<double> out(8, -1.0);
    const double alpha = 1.0;
    const double beta = 0.0;
    // Batch 0 gives out[0] = 1·7 + 2·9 + 3·11 = 58, the top-left entry of row-major X·Y. The
    // strides 6, 6 and 4 step one whole matrix per batch.
    ASSERT_EQ(cublasDgemmStridedBatched(handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 3, &alpha, y.data(), 2, 6, x.data(), 3,
                                        6, &beta, out.data(), 2, 4, batch),
              CUBLAS_STATUS_SUCCESS);
    for (int b = 0; b < batch; ++b) {
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 2; ++j) {
                double expected = 0.0;
                for (int k = 0; k < 3; ++k) {
                    expected += x[b * 6 + i * 3 + k] * y[b * 6 + k * 2 + j];
                }
                EXPECT_EQ(out[b * 4 + i * 2 + j], expected);
            }
        }
    }
    // A transposed operand reads the matrix the other way round.
    std::vector<double> square = {1, 2, 3, 4};
    std::vector<double> identity = {1, 0, 0, 1};
    std::vector<double> t(4);
    // Column-major {1,2,3,4} is [[1,3],[2,4]]. Its transpose times the identity is [[1,2],[3,4]],
    // stored column-major as {1,3,2,4}.
    ASSERT_EQ(cublasDgemmStridedBatched(handle, CUBLAS_OP_T, CUBLAS_OP_N, 2, 2, 2, &alpha, square.data(), 2, 4,
                                        identity.data(), 2, 4, &beta, t.data(), 2, 4, 1),
              CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(t, (std::vector<double>{1, 3, 2, 4}));
    // Arms a failure for the named routine, so the following call reports
    // CUBLAS_STATUS_EXECUTION_FAILED. clear_faults disarms it before the handle is destroyed.
    cuda_standin_fail_library_call("cublasDgemmStridedBatched", 13);
    EXPECT_EQ(cublasDgemmStridedBatched(handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &alpha, square.data(), 2, 4,
                                        identity.data(), 2, 4, &beta, t.data(), 2, 4, 1),
              CUBLAS_STATUS_EXECUTION_FAILED);
    cuda_standin_clear_faults();
    cublasDestroy(handle);
}

// sym is symmetric, so its row-major and column-major layouts coincide. After each solve, a holds
// eigenvector k in column k, each checked against sym to 1e-12.
TEST(StandinLibraries, SyevdHonoursTheFillModeAndSortsEigenvalues) {
    cusolverDnHandle_t handle = nullptr;
    ASSERT_EQ(cusolverDnCreate(&handle), CUSOLVER_STATUS_SUCCESS);
    const int n = 5;
    std::mt19937_64 rng(4);
    std::normal_distribution<double> normal;
    std::vector<double> sym(n * n);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j <= i; ++j) {
            sym[i * n + j] = sym[j * n + i] = normal(rng);
        }
    }
    for (cublasFillMode_t fill : {CUBLAS_FILL_MODE_UPPER, CUBLAS_FILL_MODE_LOWER}) {
        std::vector<double> a = sym;
        // Garbage in the triangle the solver must not read (column-major view).
        for (int c = 0; c < n; ++c) {
            for (int r = 0; r < n; ++r) {
                // Column-major element (r, c) is a[c·n + r]. Upper fill leaves r > c unread, and
                // lower fill leaves r < c unread. A result that read the 1e6 entries would fail
                // the residual check.
                const bool unread = fill == CUBLAS_FILL_MODE_UPPER ? r > c : r < c;
                if (unread) {
                    a[c * n + r] = 1e6;
                }
            }
        }
        std::vector<double> w(n);
        int lwork = 0;
        // The workspace size comes from this query, and that same lwork is then passed to
        // cusolverDnDsyevd.
        ASSERT_EQ(cusolverDnDsyevd_bufferSize(handle, CUSOLVER_EIG_MODE_VECTOR, fill, n, a.data(), n, w.data(), &lwork),
                  CUSOLVER_STATUS_SUCCESS);
        std::vector<double> work(lwork);
        int info = -1;
        ASSERT_EQ(cusolverDnDsyevd(handle, CUSOLVER_EIG_MODE_VECTOR, fill, n, a.data(), n, w.data(), work.data(),
                                   lwork, &info),
                  CUSOLVER_STATUS_SUCCESS);
        EXPECT_EQ(info, 0);
        EXPECT_TRUE(std::is_sorted(w.begin(), w.end()));
        for (int k = 0; k < n; ++k) {  // sym · v_k = w_k · v_k, v_k in column k
            for (int i = 0; i < n; ++i) {
                double av = 0.0;
                for (int j = 0; j < n; ++j) {
                    av += sym[i * n + j] * a[k * n + j];
                }
                EXPECT_NEAR(av, w[k] * a[k * n + i], 1e-12);
            }
        }
    }
    cusolverDnDestroy(handle);
}

}  // namespace
