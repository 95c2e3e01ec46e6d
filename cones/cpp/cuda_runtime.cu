// Device runtime layer (device selection, status checks, buffers, reductions)
// and the projection, violation and membership paths on CUDA arrays.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "device_api.hpp"
#include "device_blas.cuh"
#include "device_runtime.cuh"
#include "errors.hpp"
#include "soc_norm.hpp"
#include "soc_projection.hpp"

/// Driver hint on hybrid-graphics machines: run CUDA work on the discrete GPU.
extern "C" __attribute__((visibility("default"))) int NvOptimusEnablementCuda;
int NvOptimusEnablementCuda = 1;

namespace velmora::bexa::cones::cpp {

namespace {

/// Device last selected by this back end on the calling host thread (-1: none yet).
thread_local int current_device = -1;

/// The library handles of one device.
struct LibraryHandles {
    cublasHandle_t blas[2] = {nullptr, nullptr};
    cusolverDnHandle_t solver = nullptr;
};

/// The handle sets by device ordinal. Never freed: the handles live for the
/// process. Calls hold the interpreter lock, so creation needs no lock.
LibraryHandles& handles_of_current_device() {
    static auto* handles = new std::vector<LibraryHandles>();
    const auto device = static_cast<std::size_t>(current_device);
    if (device >= handles->size()) {
        handles->resize(device + 1);
    }
    return (*handles)[device];
}

}  // namespace

cublasHandle_t device_blas_handle(BlasUser user, LibraryCheck check) {
    cublasHandle_t& handle = handles_of_current_device().blas[static_cast<int>(user)];
    if (handle == nullptr) {
        cublasHandle_t created = nullptr;
        check(cublasCreate(&created), "cublasCreate");
        handle = created;
        check(cublasSetPointerMode(handle, CUBLAS_POINTER_MODE_HOST), "cublasSetPointerMode");
    }
    return handle;
}

cusolverDnHandle_t device_solver_handle(LibraryCheck check) {
    cusolverDnHandle_t& handle = handles_of_current_device().solver;
    if (handle == nullptr) {
        cusolverDnHandle_t created = nullptr;
        check(cusolverDnCreate(&created), "cusolverDnCreate");
        handle = created;
    }
    return handle;
}

bool cuda_available() {
    int count = 0;
    const cudaError_t status = cudaGetDeviceCount(&count);
    if (status != cudaSuccess) {
        cudaGetLastError();  // the failed query must not linger as the next launch's error
        return false;
    }
    return count > 0;
}

void use_device(int device) {
    // Another library on this thread (CuPy, PyTorch) may have selected a device
    // since: the runtime's current device is asked too, and a stale record is
    // selected again.
    int runtime_device = -1;
    if (device == current_device && cudaGetDevice(&runtime_device) == cudaSuccess && runtime_device == device) {
        return;
    }
    check_cuda(cudaSetDevice(device), "cudaSetDevice");
    current_device = device;
}

void check_cuda(cudaError_t status, const char* name) {
    if (status != cudaSuccess) {
        fail(std::string(name) + " failed: " + cudaGetErrorString(status));
    }
}

void check_cublas(int status, const char* name) {
    if (status != 0) {
        fail(std::string(name) + " failed with cuBLAS status " + std::to_string(status));
    }
}

DeviceBuffer::DeviceBuffer(std::size_t bytes, const char* name) { check_cuda(cudaMalloc(&pointer_, bytes), name); }

DeviceBuffer::~DeviceBuffer() {
    if (pointer_ != nullptr) {
        cudaFree(pointer_);
    }
}

void DeviceBuffer::release(const char* name) {
    void* pointer = pointer_;
    pointer_ = nullptr;
    check_cuda(cudaFree(pointer), name);
}

StreamBuffer::StreamBuffer(std::size_t bytes, cudaStream_t stream, const char* name) : stream_(stream) {
    check_cuda(cudaMallocAsync(&pointer_, bytes, stream), name);
}

StreamBuffer::~StreamBuffer() {
    if (pointer_ != nullptr) {
        cudaFreeAsync(pointer_, stream_);
    }
}

void StreamBuffer::release(const char* name) {
    void* pointer = pointer_;
    pointer_ = nullptr;
    check_cuda(cudaFreeAsync(pointer, stream_), name);
}

namespace {

// --- reductions --------------------------------------------------------------------------------

/// partial[block] = the block's maximum of one value per thread.
__device__ void store_block_max(double* partial, double value) {
    __shared__ double shared[kThreads];
    block_tree_max(shared, value);
    if (threadIdx.x == 0) {
        partial[blockIdx.x] = shared[0];
    }
}

/// partial[block] = the block's sum of one value per thread.
__device__ void store_block_sum(double* partial, double value) {
    __shared__ double shared[kThreads];
    block_tree_sum(shared, value);
    if (threadIdx.x == 0) {
        partial[blockIdx.x] = shared[0];
    }
}

__global__ void reduce_max_kernel(const double* input, double* partial, unsigned long long n, int mode, double) {
    const std::uint64_t i = global_index();
    double value = 0.0;
    if (i < n) {
        const double x = input[i];
        value = mode == kAbsValue ? fabs(x) : mode == kNegativePart ? (x < 0.0 ? -x : 0.0) : 0.0;
    }
    store_block_max(partial, value);
}

__global__ void reduce_sum_sq_kernel(const double* input, double* partial, unsigned long long n, int mode,
                                     double factor) {
    const std::uint64_t i = global_index();
    double value = 0.0;
    if (i < n) {
        const double x = input[i];
        switch (mode) {
            case kSquare: value = x * x; break;
            case kNegativeSquare: value = x < 0.0 ? x * x : 0.0; break;
            case kTailSquare: value = i == 0 ? 0.0 : x * x; break;
            case kPlain: value = x; break;
            case kScaledTailSquare: value = i == 0 ? 0.0 : (x * factor) * (x * factor); break;
            default: break;
        }
    }
    store_block_sum(partial, value);
}

/// Multi-pass driver: each pass folds 256 values into one, on stream 0, until
/// one value is left; that value is copied back synchronously.
double device_reduce(void (*kernel)(const double*, double*, unsigned long long, int, double), const char* name,
                     const double* x, std::uint64_t n, int mode, int later_mode, double factor = 1.0) {
    if (n == 0) {
        return 0.0;
    }
    std::unique_ptr<DeviceBuffer> previous;
    const double* input = x;
    std::uint64_t count = n;
    while (true) {
        const unsigned blocks = grid_blocks(count);
        auto buffer = std::make_unique<DeviceBuffer>(std::size_t{blocks} * sizeof(double), "cudaMalloc");
        launch_kernel(name, kernel, dim3(blocks), dim3(kThreads), 0, as_stream(0), input, buffer->get(), count,
                      mode, factor);
        if (previous) {
            previous->release("cudaFree");
            previous.reset();
        }
        if (blocks == 1) {
            double value = 0.0;
            check_cuda(cudaMemcpy(&value, buffer->get(), sizeof(double), cudaMemcpyDeviceToHost), "cudaMemcpy");
            buffer->release("cudaFree");
            check_cuda(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
            return value;
        }
        input = buffer->get();
        count = blocks;
        mode = later_mode;  // partial results are folded plainly from the second pass on
        previous = std::move(buffer);
    }
}

// --- projection kernels ----------------------------------------------------------------------------

__global__ void nonnegative_kernel(const double* in, double* out, unsigned long long n) {
    const std::uint64_t i = global_index();
    if (i < n) {
        out[i] = fmax(in[i], 0.0);  // the non-NaN operand: NaN becomes 0.0
    }
}

__global__ void nonnegative2_kernel(const double2* in, double2* out, unsigned long long pairs) {
    const std::uint64_t i = global_index();
    if (i < pairs) {
        const double2 v = in[i];
        out[i] = double2{fmax(v.x, 0.0), fmax(v.y, 0.0)};
    }
}

__global__ void nonnegative4_kernel(const double4_32a* in, double4_32a* out, unsigned long long groups) {
    const std::uint64_t i = global_index();
    if (i < groups) {
        const double4_32a v = in[i];
        out[i] = double4_32a{fmax(v.x, 0.0), fmax(v.y, 0.0), fmax(v.z, 0.0), fmax(v.w, 0.0)};
    }
}

// --- second-order cone --------------------------------------------------------------------------

/// Projected entry i of x. The projection writes a 0 tail when ‖x̄‖ = 0 on the
/// boundary (`boundary_test`); the violation forms (a/‖x̄‖)·x_i regardless.
__device__ __forceinline__ double soc_projected_value(double x, std::uint64_t i, double t, double tnorm,
                                                      bool boundary_test) {
    const SocProjectionCase c = soc_projection_case(t, tnorm);
    switch (c.which) {
        case SocProjectionCase::inside: return x;
        case SocProjectionCase::polar: return 0.0;
        case SocProjectionCase::boundary: break;
    }
    if (i == 0) {
        return c.a;
    }
    return (!boundary_test || tnorm > 0.0) ? (c.a / tnorm) * x : 0.0;
}

__device__ __forceinline__ double soc_projected(const double* in, std::uint64_t i, double t, double tnorm,
                                                bool boundary_test) {
    return soc_projected_value(in[i], i, t, tnorm, boundary_test);
}

/// The head t is passed by value: read on the host before the launch, so that a
/// projection in place cannot race with thread 0 writing output[0].
__global__ void soc_project_kernel(const double* in, double* out, unsigned long long n, double t, double tnorm) {
    const std::uint64_t i = global_index();
    if (i < n) {
        out[i] = soc_projected(in, i, t, tnorm, true);
    }
}

/// The projection of one cone of n entries with tail norm `tnorm`, by entries
/// first, first + step, … (the calling thread's share); the head is passed in,
/// read before any entry is written.
__device__ __forceinline__ void soc_project_entries(const double* in, double* out, std::uint64_t n, double t,
                                                    double tnorm, std::uint64_t first, std::uint64_t step) {
    const SocProjectionCase c = soc_projection_case(t, tnorm);
    const double factor = c.which == SocProjectionCase::boundary && tnorm > 0.0 ? c.a / tnorm : 0.0;
    for (std::uint64_t i = first; i < n; i += step) {
        if (i == 0) {
            continue;
        }
        out[i] = c.which == SocProjectionCase::inside ? in[i] : factor * in[i];
    }
    if (first == 0) {
        out[0] = c.which == SocProjectionCase::inside ? t : c.a;
    }
}

/// Thread k: cone k of a batch of small cones, whole.
__global__ void soc_project_batch_thread_kernel(const double* in, double* out, unsigned long long n,
                                                unsigned long long batch) {
    const std::uint64_t k = global_index();
    if (k >= batch) {
        return;
    }
    const double* x = in + k * n;
    double sum = 0.0;
    for (std::uint64_t i = 1; i < n; ++i) {
        sum += x[i] * x[i];
    }
    const double tnorm = n > 1 ? soc_norm_from_sum(sum, x, 1, n) : 0.0;
    soc_project_entries(x, out + k * n, n, x[0], tnorm, 0, 1);
}

/// Block k: cone k of a batch of large cones; the tail sum by a tree over the
/// block, then every thread writes its share.
__global__ void soc_project_batch_block_kernel(const double* in, double* out, unsigned long long n) {
    __shared__ double shared[kThreads];
    __shared__ double tail_norm;
    const std::uint64_t k = blockIdx.x;
    const double* x = in + k * n;
    const double head = x[0];
    double sum = 0.0;
    for (std::uint64_t i = 1 + threadIdx.x; i < n; i += blockDim.x) {
        sum += x[i] * x[i];
    }
    block_tree_sum(shared, sum);
    if (threadIdx.x == 0) {
        tail_norm = soc_norm_from_sum(shared[0], x, 1, n);
    }
    __syncthreads();
    soc_project_entries(x, out + k * n, n, head, tail_norm, threadIdx.x, blockDim.x);
}

/// The squared distances of f·x to its projection, entry by entry (f = 1,
/// or the power of two of a scaled second pass: Π(f·x) = f·Π(x) exactly).
__global__ void soc_violation_kernel(const double* in, double* partial, unsigned long long n, double tnorm,
                                     double factor) {
    const std::uint64_t i = global_index();
    double value = 0.0;
    if (i < n) {
        const double x = in[i] * factor;
        const double diff = x - soc_projected_value(x, i, in[0] * factor, tnorm * factor, false);
        value = diff * diff;
    }
    store_block_sum(partial, value);
}

// --- exponential cone ------------------------------------------------------------------------------

/// x1·exp(x0/x1) with the ratio clamped to [−745, 709] by the non-NaN-preferring
/// minimum and maximum, so a NaN ratio becomes −745.
__device__ __forceinline__ double device_exp_surface(double x0, double x1) {
    const double r = fmin(fmax(x0 / x1, -745.0), 709.0);
    return x1 * exp(r);
}

__global__ void exp_project_kernel(const double* in, double* out, unsigned long long blocks) {
    const std::uint64_t k = global_index();
    if (k >= blocks) {
        return;
    }
    const double x0 = in[3 * k];
    const double x1 = in[3 * k + 1];
    const double x2 = in[3 * k + 2];
    if (x1 > 0.0) {
        const double y = device_exp_surface(x0, x1);
        const bool keep = (x1 > 1e-8 && y <= x2 + 1e-8) || (x1 <= 1e-8 && x0 <= 1e-8 && x2 >= -1e-8);
        out[3 * k] = x0;
        out[3 * k + 1] = x1;
        out[3 * k + 2] = keep ? x2 : fmax(x2, y);
    } else {  // x1 ≤ 0, or NaN: onto the face, as on the host
        out[3 * k] = fmin(x0, 0.0);
        out[3 * k + 1] = 0.0;
        out[3 * k + 2] = fmax(x2, 0.0);
    }
}

__global__ void exp_violation_kernel(const double* in, double* partial, unsigned long long blocks) {
    const std::uint64_t k = global_index();
    double value = 0.0;
    if (k < blocks) {
        const double x0 = in[3 * k];
        const double x1 = in[3 * k + 1];
        const double x2 = in[3 * k + 2];
        double v;
        if (x1 > 0.0) {
            v = fmax(0.0, device_exp_surface(x0, x1) - x2);
        } else {
            const double px = fmax(x0, 0.0);
            const double nz = fmin(x2, 0.0);
            double q = px * px;
            q = fma(x1, x1, q);
            q = fma(nz, nz, q);
            v = sqrt(q);
        }
        value = v * v;
    }
    store_block_sum(partial, value);
}

__global__ void exp_contains_kernel(const double* in, double* partial, unsigned long long blocks, double atol) {
    const std::uint64_t k = global_index();
    double outside = 0.0;
    if (k < blocks) {
        const double x0 = in[3 * k];
        const double x1 = in[3 * k + 1];
        const double x2 = in[3 * k + 2];
        const bool inside = x1 > atol ? device_exp_surface(x0, x1) <= x2 + atol
                                      : (x0 <= atol && fabs(x1) <= atol && x2 >= -atol);
        outside = inside ? 0.0 : 1.0;
    }
    store_block_max(partial, outside);
}

bool aligned(const void* pointer, std::uintptr_t bytes) {
    return reinterpret_cast<std::uintptr_t>(pointer) % bytes == 0;
}

}  // namespace

double device_reduce_max(const double* x, std::uint64_t n, int mode) {
    return device_reduce(&reduce_max_kernel, "reduce_max_kernel", x, n, mode, kAbsValue);
}

double device_reduce_sum(const double* x, std::uint64_t n, int mode, double factor) {
    return device_reduce(&reduce_sum_sq_kernel, "reduce_sum_sq_kernel", x, n, mode, kPlain, factor);
}

// --- folds of per-cone results on the caller's stream ------------------------------------------------

namespace {

/// Block b folds pairs [256·b, 256·b + 256) of `pairs` into pair b of `folded`.
__global__ void fold_pairs_kernel(const double* pairs, double* folded, unsigned long long count, int minimum) {
    const std::uint64_t i = global_index();
    const double value = i < count ? pairs[2 * i] : (minimum ? INFINITY : 0.0);
    const double status = i < count ? pairs[2 * i + 1] : 0.0;
    store_block_pair(folded, value, static_cast<unsigned>(status), minimum != 0);
}

}  // namespace

DeviceFold device_fold_pairs(const double* pairs, std::uint64_t count, bool minimum, cudaStream_t stream) {
    DeviceFold result{minimum ? INFINITY : 0.0, 0u};
    if (count == 0) {
        return result;
    }
    const double* input = pairs;
    std::unique_ptr<StreamBuffer> previous;
    while (true) {
        const unsigned blocks = grid_blocks(count);
        auto folded = std::make_unique<StreamBuffer>(std::size_t{blocks} * 2 * sizeof(double), stream,
                                                     "cudaMallocAsync");
        launch_kernel("fold_pairs_kernel", &fold_pairs_kernel, dim3(blocks), dim3(kThreads),
                      2 * kThreads * sizeof(double), stream, input, folded->get(), count, minimum ? 1 : 0);
        if (previous) {
            previous->release("cudaFreeAsync");
            previous.reset();
        }
        if (blocks == 1) {
            double host[2] = {0.0, 0.0};
            check_cuda(cudaMemcpyAsync(host, folded->get(), sizeof(host), cudaMemcpyDeviceToHost, stream),
                       "cudaMemcpyAsync");
            folded->release("cudaFreeAsync");
            check_cuda(cudaStreamSynchronize(stream), "cudaStreamSynchronize");
            result.value = host[0];
            result.status = static_cast<unsigned>(host[1]);
            return result;
        }
        input = folded->get();
        count = blocks;
        previous = std::move(folded);
    }
}

double finish_toolkit_scalar(ToolkitScalar op, const DeviceFold& fold, double alpha_max, const char* cone) {
    if (fold.status != 0) {
        refuse_toolkit_inputs(op, fold.status, cone);
    }
    return is_step(op) ? std::fmin(fold.value, alpha_max) : fold.value;
}

// --- zero cone ---------------------------------------------------------------------------------------

void device_copy_cuda(const double* input, double* output, std::uint64_t n, int device, std::uint64_t stream) {
    use_device(device);
    if (n != 0 && input != output) {
        check_cuda(cudaMemcpyAsync(output, input, n * sizeof(double), cudaMemcpyDeviceToDevice, as_stream(stream)),
                   "cudaMemcpyAsync");
    }
}

void zero_project_cuda(const double*, double* output, std::uint64_t n, int device, std::uint64_t stream) {
    use_device(device);
    check_cuda(cudaMemsetAsync(output, 0, n * sizeof(double), as_stream(stream)), "cudaMemsetAsync");
}

double zero_violation_cuda(const double* input, std::uint64_t n, int device) {
    use_device(device);
    return std::sqrt(device_reduce_sum(input, n, kSquare));
}

bool zero_contains_cuda(const double* input, std::uint64_t n, double atol, int device) {
    use_device(device);
    return atol >= device_reduce_max(input, n, kAbsValue);
}

// --- nonnegative cone --------------------------------------------------------------------------------

void nonnegative_project_cuda(const double* input, double* output, std::uint64_t n, int device,
                              std::uint64_t stream) {
    use_device(device);
    if (n == 0) {
        return;  // an empty grid is no launch
    }
    const cudaStream_t s = as_stream(stream);
    if (n % 4 == 0 && aligned(input, 32) && aligned(output, 32)) {
        launch_kernel("nonnegative4_kernel", &nonnegative4_kernel, dim3(grid_blocks(n / 4)), dim3(kThreads), 0, s,
                      reinterpret_cast<const double4_32a*>(input), reinterpret_cast<double4_32a*>(output), n / 4);
    } else if (n % 2 != 0 || !aligned(input, 16) || !aligned(output, 16)) {
        launch_kernel("nonnegative_kernel", &nonnegative_kernel, dim3(grid_blocks(n)), dim3(kThreads), 0, s, input,
                      output, n);
    } else {
        launch_kernel("nonnegative2_kernel", &nonnegative2_kernel, dim3(grid_blocks(n / 2)), dim3(kThreads), 0, s,
                      reinterpret_cast<const double2*>(input), reinterpret_cast<double2*>(output), n / 2);
    }
}

double nonnegative_violation_cuda(const double* input, std::uint64_t n, int device) {
    use_device(device);
    return std::sqrt(device_reduce_sum(input, n, kNegativeSquare));
}

bool nonnegative_contains_cuda(const double* input, std::uint64_t n, double atol, int device) {
    use_device(device);
    return atol >= device_reduce_max(input, n, kNegativePart);
}

// --- second-order cone --------------------------------------------------------------------------

namespace {

/// ‖x̄‖ through the tail-square reduction (stream 0, waits); 0 when n = 1.
/// Where that sum cannot hold the norm (soc_norm.hpp) it is summed again,
/// scaled by the power of two of the largest tail magnitude.
double soc_tail_norm(const double* input, std::uint64_t n) {
    if (n < 2) {
        return 0.0;
    }
    const double sum = device_reduce_sum(input, n, kTailSquare);
    if (soc_sum_suspect(sum)) {
        const double largest = device_reduce_max(input + 1, n - 1, kAbsValue);
        if (soc_sum_lost(sum, largest)) {
            const double f = soc_power_of_two(largest);
            return std::sqrt(device_reduce_sum(input, n, kScaledTailSquare, f)) / f;
        }
    }
    return std::sqrt(sum);
}

/// input[0] copied back synchronously.
double device_head(const double* input) {
    double t = 0.0;
    check_cuda(cudaMemcpy(&t, input, sizeof(double), cudaMemcpyDeviceToHost), "cudaMemcpy");
    return t;
}

/// Sum of the per-block partial sums a kernel left in `partial`, then the
/// buffer's release and a device synchronisation.
double finish_partial_sum(DeviceBuffer& partial, unsigned blocks) {
    const double total = device_reduce_sum(partial.get(), blocks, kPlain);
    partial.release("cudaFree");
    check_cuda(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
    return total;
}

}  // namespace

void soc_project_cuda(const double* input, double* output, std::uint64_t n, int device, std::uint64_t stream) {
    use_device(device);
    const double tnorm = soc_tail_norm(input, n);
    const double t = device_head(input);
    launch_kernel("soc_project_kernel", &soc_project_kernel, dim3(grid_blocks(n)), dim3(kThreads), 0,
                  as_stream(stream), input, output, n, t, tnorm);
}

void soc_project_batch_cuda(const double* input, double* output, std::uint64_t n, std::uint64_t batch, int device,
                            std::uint64_t stream) {
    use_device(device);
    if (batch == 0) {
        return;
    }
    // A cone of up to 64 entries per thread; a block per cone above, whose tail sum a tree folds.
    if (n <= 64) {
        launch_kernel("soc_project_batch_thread_kernel", &soc_project_batch_thread_kernel, dim3(grid_blocks(batch)),
                      dim3(kThreads), 0, as_stream(stream), input, output, n, batch);
    } else {
        launch_kernel("soc_project_batch_block_kernel", &soc_project_batch_block_kernel,
                      dim3(static_cast<unsigned>(batch)), dim3(kThreads), 0, as_stream(stream), input, output, n);
    }
}

namespace {

/// Σ over entries of (f·x_i − Π(f·x)_i)², by blocks and then folded (stream 0, waits).
double soc_violation_sum(const double* input, std::uint64_t n, double tnorm, double factor) {
    const unsigned blocks = grid_blocks(n);
    DeviceBuffer partial(std::size_t{blocks} * sizeof(double), "cudaMalloc");
    launch_kernel("soc_violation_kernel", &soc_violation_kernel, dim3(blocks), dim3(kThreads), 0, as_stream(0),
                  input, partial.get(), n, tnorm, factor);
    return finish_partial_sum(partial, blocks);
}

}  // namespace

double soc_violation_cuda(const double* input, std::uint64_t n, int device) {
    use_device(device);
    const double tnorm = soc_tail_norm(input, n);
    const double sum = soc_violation_sum(input, n, tnorm, 1.0);
    // Inside the cone every term is x_i − x_i; elsewhere a sum that cannot hold
    // the distance is taken again for x scaled into [1/2, 1) by a power of two.
    if (soc_sum_suspect(sum) && soc_projection_case(device_head(input), tnorm).which != SocProjectionCase::inside) {
        const double largest = device_reduce_max(input, n, kAbsValue);
        if (soc_sum_lost(sum, largest)) {
            const double f = soc_power_of_two(largest);
            return std::sqrt(soc_violation_sum(input, n, tnorm, f)) / f;
        }
    }
    return std::sqrt(sum);
}

bool soc_contains_cuda(const double* input, std::uint64_t n, double atol, int device) {
    use_device(device);
    const double t = device_head(input);
    return t >= soc_tail_norm(input, n) - atol;
}

// --- exponential cone ------------------------------------------------------------------------------

void exp_project_cuda(const double* input, double* output, std::uint64_t blocks, int device, std::uint64_t stream) {
    use_device(device);
    launch_kernel("exp_project_kernel", &exp_project_kernel, dim3(grid_blocks(blocks)), dim3(kThreads), 0,
                  as_stream(stream), input, output, blocks);
}

double exp_violation_cuda(const double* input, std::uint64_t blocks, int device) {
    use_device(device);
    const unsigned grid = grid_blocks(blocks);
    DeviceBuffer partial(std::size_t{grid} * sizeof(double), "cudaMalloc");
    launch_kernel("exp_violation_kernel", &exp_violation_kernel, dim3(grid), dim3(kThreads), 0, as_stream(0), input,
                  partial.get(), blocks);
    return std::sqrt(finish_partial_sum(partial, grid));
}

bool exp_contains_cuda(const double* input, std::uint64_t blocks, double atol, int device) {
    use_device(device);
    const unsigned grid = grid_blocks(blocks);
    DeviceBuffer partial(std::size_t{grid} * sizeof(double), "cudaMalloc");
    launch_kernel("exp_contains_kernel", &exp_contains_kernel, dim3(grid), dim3(kThreads), 0, as_stream(0), input,
                  partial.get(), blocks, atol);
    const double outside = device_reduce_max(partial.get(), grid, kAbsValue);
    partial.release("cudaFree");
    return outside == 0.0;
}

}  // namespace velmora::bexa::cones::cpp
