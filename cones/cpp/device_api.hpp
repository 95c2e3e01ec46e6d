// Host-callable entry points of the device units. Plain pointers and sizes only:
// the binding layer has already checked lengths, device agreement and that a
// CUDA device is usable. Streams are raw cudaStream_t handle values.
#pragma once

#include <cstdint>

#include "toolkit.hpp"

namespace velmora::bexa::cones::cpp {

// cuda_runtime: capability query
/// True when the runtime's device-count query succeeds and reports a device.
bool cuda_available();

// cuda_runtime: a copy of n entries on `stream` (none when output is input)
void device_copy_cuda(const double* input, double* output, std::uint64_t n, int device, std::uint64_t stream);

// cuda_runtime: projection, violation and membership
void zero_project_cuda(const double* input, double* output, std::uint64_t n, int device, std::uint64_t stream);
double zero_violation_cuda(const double* input, std::uint64_t n, int device);
bool zero_contains_cuda(const double* input, std::uint64_t n, double atol, int device);
void nonnegative_project_cuda(const double* input, double* output, std::uint64_t n, int device,
                              std::uint64_t stream);
double nonnegative_violation_cuda(const double* input, std::uint64_t n, int device);
bool nonnegative_contains_cuda(const double* input, std::uint64_t n, double atol, int device);

void soc_project_cuda(const double* input, double* output, std::uint64_t n, int device, std::uint64_t stream);
/// `batch` second-order cones of n entries end to end: a thread per cone up to 64 entries, a block per
/// cone above; on `stream`, nothing waits.
void soc_project_batch_cuda(const double* input, double* output, std::uint64_t n, std::uint64_t batch, int device,
                            std::uint64_t stream);
double soc_violation_cuda(const double* input, std::uint64_t n, int device);
bool soc_contains_cuda(const double* input, std::uint64_t n, double atol, int device);
void exp_project_cuda(const double* input, double* output, std::uint64_t blocks, int device, std::uint64_t stream);
double exp_violation_cuda(const double* input, std::uint64_t blocks, int device);
bool exp_contains_cuda(const double* input, std::uint64_t blocks, double atol, int device);

// zero_cuda, nonnegative_cuda: scaling matrices
void zero_nt_scaling_cuda(double* output, std::uint64_t dim, std::uint64_t batch, int device, std::uint64_t stream);
void nonnegative_nt_scaling_cuda(const double* s, const double* z, double* output, std::uint64_t dim,
                                 std::uint64_t batch, int device, std::uint64_t stream);

// second_order_cuda, exponential_cuda: scaling matrices
void soc_nt_scaling_cuda(const double* s, const double* z, double* output, std::uint64_t dim, std::uint64_t batch,
                         int device, std::uint64_t stream);
void soc_nt_scaling_custom_cuda(const double* s, const double* z, double* output, std::uint64_t dim,
                                std::uint64_t batch, int device, std::uint64_t stream);
void soc_nt_scaling_cublas_cuda(const double* s, const double* z, double* output, std::uint64_t dim,
                                std::uint64_t batch, int device, std::uint64_t stream);
void exp_nt_scaling_cuda(const double* s, const double* z, double* output, std::uint64_t blocks,
                         std::uint64_t batch, int device, std::uint64_t stream);

// psd_cuda
void psd_project_cuda(const double* input, double* output, std::uint64_t n, int device, std::uint64_t stream);
/// `batch` PSD cones of order n end to end, every order: closed forms for 1 and 2, one thread per
/// cone up to 32, the solver's decomposition above (a cone it fails on gets NaN); on `stream`.
void psd_project_batch_cuda(const double* input, double* output, std::uint64_t n, std::uint64_t batch, int device,
                            std::uint64_t stream);
double psd_violation_cuda(const double* input, std::uint64_t n, int device);
bool psd_contains_cuda(const double* input, std::uint64_t n, double atol, int device);
void psd_smat_cuda(const double* svec, double* output, std::uint64_t n, int device, std::uint64_t stream);
void psd_svec_cuda(const double* matrix, double* output, std::uint64_t n, int device, std::uint64_t stream);
void psd_nt_scaling_cuda(const double* s, const double* z, double* output, std::uint64_t n, std::uint64_t batch,
                         int device, std::uint64_t stream);
void psd_nt_scaling_custom_cuda(const double* s, const double* z, double* output, std::uint64_t n,
                                std::uint64_t batch, int device, std::uint64_t stream);
/// W (n × n per block, exactly symmetric) without the operator, for the sparse fill (n ≥ 3).
void psd_w_cuda(const double* s, const double* z, double* w, std::uint64_t n, std::uint64_t batch, int device,
                std::uint64_t stream);
void psd_nt_scaling_cublas_cuda(const double* s, const double* z, double* output, std::uint64_t n,
                                std::uint64_t batch, int device, std::uint64_t stream);

// hmatrix_cuda: sparse fill of one cone's block into CSR or COO values.

/// The arguments of one device sparse fill.
struct DeviceSparseFill {
    const double* s;
    const double* z;
    const std::int64_t* first;   ///< CSR indptr, or COO row indices
    const std::int64_t* second;  ///< CSR indices, or COO column indices
    double* values;
    std::uint64_t nnz;         ///< length of values
    std::uint64_t size;        ///< the cone's dim, blocks or order
    std::uint64_t row_offset;  ///< first row and column of the cone's block
    int device;
    std::uint64_t stream;
};

void zero_hmatrix_csr_cuda(const DeviceSparseFill& fill);
void zero_hmatrix_coo_cuda(const DeviceSparseFill& fill);
void nonnegative_hmatrix_csr_cuda(const DeviceSparseFill& fill);
void nonnegative_hmatrix_coo_cuda(const DeviceSparseFill& fill);
void soc_hmatrix_csr_cuda(const DeviceSparseFill& fill);
void soc_hmatrix_coo_cuda(const DeviceSparseFill& fill);
void exp_hmatrix_csr_cuda(const DeviceSparseFill& fill);
void exp_hmatrix_coo_cuda(const DeviceSparseFill& fill);
void psd_hmatrix_csr_cuda(const DeviceSparseFill& fill);
void psd_hmatrix_coo_cuda(const DeviceSparseFill& fill);

// The toolkit (zero_cuda, nonnegative_cuda, second_order_cuda, psd_toolkit_cuda): array
// operations enqueued on `stream` without a test of their inputs; float-returning
// ones run on `stream`, wait for it alone and test the inputs as the host does.
void zero_toolkit_cuda(ToolkitOp op, const ToolkitArgs& args, int device, std::uint64_t stream);
double zero_toolkit_scalar_cuda(ToolkitScalar op, const ToolkitArgs& args, int device, std::uint64_t stream);
void nonnegative_toolkit_cuda(ToolkitOp op, const ToolkitArgs& args, int device, std::uint64_t stream);
double nonnegative_toolkit_scalar_cuda(ToolkitScalar op, const ToolkitArgs& args, int device, std::uint64_t stream);
void soc_toolkit_cuda(ToolkitOp op, const ToolkitArgs& args, int device, std::uint64_t stream);
double soc_toolkit_scalar_cuda(ToolkitScalar op, const ToolkitArgs& args, int device, std::uint64_t stream);
void psd_toolkit_cuda(ToolkitOp op, const ToolkitArgs& args, int device, std::uint64_t stream);
double psd_toolkit_scalar_cuda(ToolkitScalar op, const ToolkitArgs& args, int device, std::uint64_t stream);
/// The exponential cone's symmetric blocks count their dual scalings into
/// args.fallbacks, which waits for `stream`.
void exp_toolkit_cuda(ToolkitOp op, const ToolkitArgs& args, int device, std::uint64_t stream);
double exp_toolkit_scalar_cuda(ToolkitScalar op, const ToolkitArgs& args, int device, std::uint64_t stream);
/// Π_K (Π_K* with `dual`) of every triple, enqueued on `stream`.
void exp_project_exact_cuda(const double* input, double* output, std::uint64_t triples, bool dual, int device,
                            std::uint64_t stream);

// hmatrix_cuda: the symmetric blocks (or their inverses) into CSR or COO values; the
// number of triples that took the dual scaling (the exponential cone's, which
// waits for `stream` to count them; 0 for the others).
std::uint64_t zero_symmetric_fill_cuda(const DeviceSparseFill& fill, bool csr, bool inverse);
std::uint64_t nonnegative_symmetric_fill_cuda(const DeviceSparseFill& fill, bool csr, bool inverse);
std::uint64_t soc_symmetric_fill_cuda(const DeviceSparseFill& fill, bool csr, bool inverse);
std::uint64_t psd_symmetric_fill_cuda(const DeviceSparseFill& fill, bool csr, bool inverse);
std::uint64_t exp_symmetric_fill_cuda(const DeviceSparseFill& fill, bool csr, bool inverse);

}  // namespace velmora::bexa::cones::cpp
