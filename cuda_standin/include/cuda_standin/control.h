/* Test controls of the CUDA stand-in, exported with C linkage so that tests
   can reach them through ctypes. None of them is read from the environment. */
#pragma once

#include <stdint.h>

#define CUDA_STANDIN_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Number of devices cudaGetDeviceCount reports (0: no device, the query fails). */
CUDA_STANDIN_EXPORT void cuda_standin_set_device_count(int count);
CUDA_STANDIN_EXPORT int cuda_standin_device_count(void);

/* Order in which the threads of a block resume after a barrier: 0 forward, 1 reverse. */
CUDA_STANDIN_EXPORT void cuda_standin_set_fiber_order(int order);

/* The k-th allocation from now (1 = the next one) fails with out of memory; 0 disarms. */
CUDA_STANDIN_EXPORT void cuda_standin_fail_allocation(int64_t k);
/* cudaSetDevice fails with `status` (0 disarms) on every call until disarmed. */
CUDA_STANDIN_EXPORT void cuda_standin_fail_set_device(int status);
/* The named library call ("cublasCreate", "cusolverDnDsyevd", ...) returns `status`
   until disarmed with status 0. */
CUDA_STANDIN_EXPORT void cuda_standin_fail_library_call(const char* name, int status);
/* Removes every armed fault. */
CUDA_STANDIN_EXPORT void cuda_standin_clear_faults(void);

/* Counters since the last reset. */
CUDA_STANDIN_EXPORT void cuda_standin_reset_counters(void);
CUDA_STANDIN_EXPORT int64_t cuda_standin_set_device_calls(void);
CUDA_STANDIN_EXPORT int64_t cuda_standin_stream_synchronizations(void);
CUDA_STANDIN_EXPORT int64_t cuda_standin_device_synchronizations(void);
CUDA_STANDIN_EXPORT int64_t cuda_standin_kernel_launches(void);
/* Allocations not yet released (not reset by cuda_standin_reset_counters). */
CUDA_STANDIN_EXPORT int64_t cuda_standin_live_allocations(void);
/* Geometry of the last launch that ran: grid x, y, z, block x, y, z and the
   dynamic shared bytes, written to out[0..6]. */
CUDA_STANDIN_EXPORT void cuda_standin_last_launch(uint64_t out[7]);

#ifdef __cplusplus
}
#endif
