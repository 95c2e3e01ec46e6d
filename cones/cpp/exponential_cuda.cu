// Device scaling matrices of the exponential cone: block diagonal, one 3 × 3
// rank-two update of the identity per triple.
#include "device_api.hpp"
#include "device_runtime.cuh"
#include "exp_block.cuh"

namespace velmora::bexa::cones::cpp {

namespace {

__global__ void exp_nt_scaling_kernel(const double* s, const double* z, double* out, unsigned long long blocks,
                                      unsigned long long batch) {
    const std::uint64_t d = 3 * blocks;
    const std::uint64_t i = global_index();
    if (i >= d * d * batch) {
        return;
    }
    const std::uint64_t b = i / (d * d);
    const std::uint64_t e = i % (d * d);
    const std::uint64_t r = e / d;
    const std::uint64_t c = e % d;
    if (r / 3 != c / 3) {
        out[i] = 0.0;
        return;
    }
    const std::uint64_t k = r / 3;
    out[i] = exp_block_entry(s + b * d + 3 * k, z + b * d + 3 * k, r - 3 * k, c - 3 * k);
}

}  // namespace

void exp_nt_scaling_cuda(const double* s, const double* z, double* output, std::uint64_t blocks,
                         std::uint64_t batch, int device, std::uint64_t stream) {
    use_device(device);
    const std::uint64_t count = 9 * blocks * blocks * batch;
    if (count == 0) {
        return;  // an empty grid is no launch
    }
    launch_kernel("exp_nt_scaling_kernel", &exp_nt_scaling_kernel, dim3(grid_blocks(count)), dim3(kThreads), 0,
                  as_stream(stream), s, z, output, blocks, batch);
}

}  // namespace velmora::bexa::cones::cpp
