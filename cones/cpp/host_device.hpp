// Marks functions that both the host code and the device kernels call: they
// are __host__ __device__ under nvcc, and plain inline functions in the host
// build and in the emulated device build.
//
// Under nvcc such functions compile with contraction, so a·b + c may become one
// fused multiply-add in a device kernel; the host and emulated builds never
// contract. Device results thus equal the host's to rounding, not bitwise.
#pragma once

#if defined(__CUDACC__)
#define CONES_HOST_DEVICE __host__ __device__
#else
#define CONES_HOST_DEVICE
#endif
