// Marks functions that both the host code and the device kernels call: they
// are __host__ __device__ under nvcc, and plain inline functions in the host
// build and in the emulated device build.
//
// CONES_ALWAYS_INLINE marks the few of them that must be inlined wherever
// they are used (the lane templates of the host kernels).
//
// Under nvcc such functions compile with contraction, so a·b + c may become one
// fused multiply-add in a device kernel; the host and emulated builds never
// contract. Device results thus equal the host's to rounding, not bitwise.
#pragma once

#if defined(__CUDACC__)
#define CONES_HOST_DEVICE __host__ __device__
#define CONES_ALWAYS_INLINE __forceinline__
#else
#define CONES_HOST_DEVICE
#define CONES_ALWAYS_INLINE inline __attribute__((always_inline))
#endif
