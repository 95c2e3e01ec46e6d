// Device scaling matrices of the zero cone: a batch of identities.
#include "device_api.hpp"
#include "device_runtime.cuh"

namespace velmora::bexa::cones::cpp {

namespace {

__global__ void zero_nt_scaling_kernel(double* out, unsigned long long dim, unsigned long long batch) {
    const std::uint64_t i = global_index();
    if (i < dim * dim * batch) {
        const std::uint64_t e = i % (dim * dim);
        out[i] = e / dim == e % dim ? 1.0 : 0.0;
    }
}

}  // namespace

void zero_nt_scaling_cuda(double* output, std::uint64_t dim, std::uint64_t batch, int device, std::uint64_t stream) {
    use_device(device);
    const std::uint64_t count = dim * dim * batch;  // fits: the output array holds it
    if (count == 0) {
        return;  // an empty grid is no launch
    }
    launch_kernel("zero_nt_scaling_kernel", &zero_nt_scaling_kernel, dim3(grid_blocks(count)), dim3(kThreads), 0,
                  as_stream(stream), output, dim, batch);
}

}  // namespace velmora::bexa::cones::cpp
