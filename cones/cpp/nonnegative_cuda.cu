// Device scaling matrices of the nonnegative cone: a batch of diag(z/s).
#include "device_api.hpp"
#include "device_runtime.cuh"

namespace velmora::bexa::cones::cpp {

namespace {

__global__ void nonnegative_nt_scaling_kernel(const double* s, const double* z, double* out, unsigned long long dim,
                                              unsigned long long batch) {
    const std::uint64_t i = global_index();
    if (i < dim * dim * batch) {
        const std::uint64_t b = i / (dim * dim);
        const std::uint64_t e = i % (dim * dim);
        const std::uint64_t r = e / dim;
        out[i] = r == e % dim ? z[b * dim + r] / s[b * dim + r] : 0.0;
    }
}

}  // namespace

void nonnegative_nt_scaling_cuda(const double* s, const double* z, double* output, std::uint64_t dim,
                                 std::uint64_t batch, int device, std::uint64_t stream) {
    use_device(device);
    const std::uint64_t count = dim * dim * batch;
    if (count == 0) {
        return;
    }
    launch_kernel("nonnegative_nt_scaling_kernel", &nonnegative_nt_scaling_kernel, dim3(grid_blocks(count)),
                  dim3(kThreads), 0, as_stream(stream), s, z, output, dim, batch);
}

}  // namespace velmora::bexa::cones::cpp
