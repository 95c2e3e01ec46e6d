// Device runtime layer: capability query of the CUDA runtime.
#include <stdexcept>
#include <string>

#include <cuda_runtime.h>

#include "device_api.hpp"

/// Driver hint on hybrid-graphics machines: run CUDA work on the discrete GPU.
extern "C" __attribute__((visibility("default"))) int NvOptimusEnablementCuda;
int NvOptimusEnablementCuda = 1;

namespace velmora::bexa::cones::cpp {

bool cuda_available() {
    int count = 0;
    const cudaError_t status = cudaGetDeviceCount(&count);
    if (status != cudaSuccess) {
        cudaGetLastError();  // the failed query must not linger as a sticky launch error
        return false;
    }
    return count > 0;
}

void device_path_pending(const char* operation) {
    throw std::runtime_error(std::string(operation) + " is not available on CUDA arrays in this build");
}

}  // namespace velmora::bexa::cones::cpp
