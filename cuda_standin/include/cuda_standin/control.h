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
/* The k-th cusolverDnDsyevd call from now (1 = the next one) reports `info`
   in its devInfo when it runs; 0 disarms. */
CUDA_STANDIN_EXPORT void cuda_standin_fail_solver_info(int64_t k, int info);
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
/* Geometry of the last launch accepted: grid x, y, z, block x, y, z and the
   dynamic shared bytes, written to out[0..6]. */
CUDA_STANDIN_EXPORT void cuda_standin_last_launch(uint64_t out[7]);
/* cuBLAS and cuSOLVER handles created since the last reset. */
CUDA_STANDIN_EXPORT int64_t cuda_standin_handles_created(void);

/* Device ownership. Memory that a test presents as an array of `device` (host
   memory behind a CUDA array) is registered with that device; a registration
   replaces every earlier one it overlaps. Pointers into no allocation and no
   registration are host memory, accepted everywhere. */
CUDA_STANDIN_EXPORT void cuda_standin_register_memory(const void* ptr, uint64_t bytes, int device);
CUDA_STANDIN_EXPORT void cuda_standin_unregister_memory(const void* ptr);
/* What another library's cudaSetDevice does on the calling thread (not counted
   as a cudaSetDevice call); returns the runtime status. */
CUDA_STANDIN_EXPORT int cuda_standin_select_device(int device);
/* The calling thread's current device, as cudaGetDevice reports it. */
CUDA_STANDIN_EXPORT int cuda_standin_current_device(void);

/* Stream order. Off (the default): work runs when it is enqueued. On: work is
   queued per stream and runs in stream order only where the host is promised
   completion (stream or device synchronisation, a synchronous copy to host
   memory, cudaFree). Switching off first completes every queued operation. */
CUDA_STANDIN_EXPORT void cuda_standin_set_deferred_streams(int on);
/* A stream of the calling thread's current device; 0 when creation fails. */
CUDA_STANDIN_EXPORT uint64_t cuda_standin_create_stream(int non_blocking);
/* cudaStreamSynchronize and cudaStreamDestroy of a handle; return the runtime status. */
CUDA_STANDIN_EXPORT int cuda_standin_synchronize_stream(uint64_t handle);
CUDA_STANDIN_EXPORT int cuda_standin_destroy_stream(uint64_t handle);
/* Completes every queued operation of `device` without changing the current
   device; returns the device's sticky error (0 when none). */
CUDA_STANDIN_EXPORT int cuda_standin_synchronize_device(int device);
/* Operations queued and not yet run, on every device. */
CUDA_STANDIN_EXPORT int64_t cuda_standin_pending_operations(void);

/* Faults during execution (an illegal address, a failed launch) are sticky, as
   on a GPU: every later call on that device reports them. This reads the
   device's sticky error (0 when none); reset clears it and the calling thread's
   last error, as a new process would. */
CUDA_STANDIN_EXPORT int cuda_standin_device_error(int device);
CUDA_STANDIN_EXPORT void cuda_standin_reset_device(int device);

#ifdef __cplusplus
}
#endif
