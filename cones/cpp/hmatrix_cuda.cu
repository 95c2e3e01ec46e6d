// Device sparse fill of scaling blocks into CSR and COO values. The index
// contents live on the device and are never reported as errors: negative or
// out-of-block indices give 0.0, malformed indptr rows are skipped.
#include "device_api.hpp"
#include "device_runtime.cuh"
#include "errors.hpp"
#include "exp_block.cuh"
#include "exp_toolkit.hpp"
#include "psd.hpp"
#include "svec.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

enum FillKind : int {
    kZeroFill = 0,
    kNonnegativeFill = 1,
    kExponentialFill = 2,
    kZeroSymmetricFill = 3,  ///< all zeros
    kNonnegativeInverseFill = 4,  ///< diag(s/z)
};

/// Local index of a global one, or false when it lies outside the block.
__device__ __forceinline__ bool in_block(long long global, unsigned long long row_offset, unsigned long long rows,
                                         std::uint64_t* local) {
    const auto g = static_cast<std::uint64_t>(global);
    if (global < 0 || g < row_offset || g - row_offset >= rows) {
        return false;
    }
    *local = g - row_offset;
    return true;
}

/// Block entry at local (r, q) computed from s and z.
__device__ __forceinline__ double direct_entry(int kind, const double* s, const double* z, std::uint64_t r,
                                               std::uint64_t q) {
    switch (kind) {
        case kZeroFill:
            return q == r ? 1.0 : 0.0;
        case kNonnegativeFill:
            return q == r ? z[r] / s[r] : 0.0;
        case kExponentialFill:
            if (r / 3 != q / 3) {
                return 0.0;
            }
            return exp_block_entry(s + 3 * (r / 3), z + 3 * (r / 3), r % 3, q % 3);
        case kNonnegativeInverseFill:
            return q == r ? s[r] / z[r] : 0.0;
        default:
            return 0.0;
    }
}

/// Entry of the dense block gathered at local (r, q).
struct DenseEntry {
    const double* block;
    unsigned long long m;
    __device__ double operator()(std::uint64_t r, std::uint64_t q) const { return block[r * m + q]; }
};

/// Entry of the svec-space operator at local (r, q), computed from the n × n W:
/// the map X ↦ W·X·W in svec coordinates.
struct PsdWEntry {
    const double* w;
    unsigned long long n;
    __device__ double operator()(std::uint64_t r, std::uint64_t q) const {
        std::uint64_t i, j, k, l;
        svec_pair(r, n, &i, &j);
        svec_pair(q, n, &k, &l);
        const double v = k == l ? w[i * n + k] * w[j * n + k]
                                : fma(w[i * n + l], w[j * n + k], w[i * n + k] * w[j * n + l]) / kSqrt2;
        return i == j ? v : v * kSqrt2;
    }
};

/// Entry of a direct block.
struct DirectEntry {
    int kind;
    const double* s;
    const double* z;
    __device__ double operator()(std::uint64_t r, std::uint64_t q) const { return direct_entry(kind, s, z, r, q); }
};

/// Block row r of a CSR pattern: the threads stride over the row's entries.
template <class Entry>
__device__ void csr_row(const Entry& entry, const long long* indptr, const long long* indices, double* values,
                        unsigned long long nnz, unsigned long long rows, unsigned long long row_offset) {
    const std::uint64_t r = blockIdx.x;
    const long long lo = indptr[row_offset + r];
    const long long hi = indptr[row_offset + r + 1];
    if (lo < 0 || hi < lo) {
        return;
    }
    // Positions at or beyond nnz are skipped, so the walk ends at min(hi, nnz):
    // a huge hi costs nothing, and k (below nnz + 256) cannot overflow.
    const auto stored = static_cast<std::uint64_t>(hi) < nnz ? static_cast<std::uint64_t>(hi) : nnz;
    for (std::uint64_t k = static_cast<std::uint64_t>(lo) + threadIdx.x; k < stored; k += blockDim.x) {
        std::uint64_t q = 0;
        values[k] = in_block(indices[k], row_offset, rows, &q) ? entry(r, q) : 0.0;
    }
}

/// Entry k of a COO pattern.
template <class Entry>
__device__ void coo_entry(const Entry& entry, const long long* row_indices, const long long* col_indices,
                          double* values, unsigned long long nnz, unsigned long long rows,
                          unsigned long long row_offset) {
    const std::uint64_t k = global_index();
    if (k >= nnz) {
        return;
    }
    const long long i = row_indices[k];
    const long long j = col_indices[k];
    if (i < 0 || j < 0) {
        values[k] = 0.0;
        return;
    }
    std::uint64_t r = 0;
    if (!in_block(i, row_offset, rows, &r)) {
        return;  // another block's row
    }
    std::uint64_t q = 0;
    values[k] = in_block(j, row_offset, rows, &q) ? entry(r, q) : 0.0;
}

__global__ void direct_csr_kernel(int kind, const double* s, const double* z, const long long* indptr,
                                  const long long* indices, double* values, unsigned long long nnz,
                                  unsigned long long rows, unsigned long long row_offset) {
    csr_row(DirectEntry{kind, s, z}, indptr, indices, values, nnz, rows, row_offset);
}

__global__ void direct_coo_kernel(int kind, const double* s, const double* z, const long long* row_indices,
                                  const long long* col_indices, double* values, unsigned long long nnz,
                                  unsigned long long rows, unsigned long long row_offset) {
    coo_entry(DirectEntry{kind, s, z}, row_indices, col_indices, values, nnz, rows, row_offset);
}

__global__ void dense_csr_gather_kernel(const double* block, const long long* indptr, const long long* indices,
                                        double* values, unsigned long long nnz, unsigned long long m,
                                        unsigned long long row_offset) {
    csr_row(DenseEntry{block, m}, indptr, indices, values, nnz, m, row_offset);
}

__global__ void dense_coo_gather_kernel(const double* block, const long long* row_indices,
                                        const long long* col_indices, double* values, unsigned long long nnz,
                                        unsigned long long m, unsigned long long row_offset) {
    coo_entry(DenseEntry{block, m}, row_indices, col_indices, values, nnz, m, row_offset);
}

__global__ void psd_w_csr_gather_kernel(const double* w, const long long* indptr, const long long* indices,
                                        double* values, unsigned long long nnz, unsigned long long m,
                                        unsigned long long n, unsigned long long row_offset) {
    csr_row(PsdWEntry{w, n}, indptr, indices, values, nnz, m, row_offset);
}

__global__ void psd_w_coo_gather_kernel(const double* w, const long long* row_indices, const long long* col_indices,
                                        double* values, unsigned long long nnz, unsigned long long m,
                                        unsigned long long n, unsigned long long row_offset) {
    coo_entry(PsdWEntry{w, n}, row_indices, col_indices, values, nnz, m, row_offset);
}

/// One block per row of the cone, saturated rather than wrapped.
unsigned row_blocks(std::uint64_t rows) { return rows > 0xffffffffu ? 0xffffffffu : static_cast<unsigned>(rows); }

const long long* as_index(const std::int64_t* p) { return reinterpret_cast<const long long*>(p); }

/// A direct fill of a block of `rows` rows: each entry computed from s and z by the kernel.
void direct_fill(bool csr, int kind, std::uint64_t rows, const DeviceSparseFill& f) {
    use_device(f.device);
    if (csr && rows != 0) {  // an empty grid is no launch
        launch_kernel("direct_csr_kernel", &direct_csr_kernel, dim3(row_blocks(rows)), dim3(kThreads), 0,
                      as_stream(f.stream), kind, f.s, f.z, as_index(f.first), as_index(f.second), f.values, f.nnz,
                      rows, f.row_offset);
    } else if (!csr && f.nnz != 0) {
        launch_kernel("direct_coo_kernel", &direct_coo_kernel, dim3(grid_blocks(f.nnz)), dim3(kThreads), 0,
                      as_stream(f.stream), kind, f.s, f.z, as_index(f.first), as_index(f.second), f.values, f.nnz,
                      rows, f.row_offset);
    }
}

/// Gathers the pattern's entries from a dense m × m block on the stream.
void dense_gather(bool csr, const double* block, std::uint64_t m, const DeviceSparseFill& f) {
    if (csr) {
        launch_kernel("dense_csr_gather_kernel", &dense_csr_gather_kernel, dim3(row_blocks(m)), dim3(kThreads), 0,
                      as_stream(f.stream), block, as_index(f.first), as_index(f.second), f.values, f.nnz, m,
                      f.row_offset);
    } else if (f.nnz != 0) {
        launch_kernel("dense_coo_gather_kernel", &dense_coo_gather_kernel, dim3(grid_blocks(f.nnz)), dim3(kThreads),
                      0, as_stream(f.stream), block, as_index(f.first), as_index(f.second), f.values, f.nnz, m,
                      f.row_offset);
    }
}

/// Gathers the pattern's entries of the operator of X ↦ W·X·W from the n × n W.
void psd_w_gather(bool csr, const double* w, std::uint64_t n, const DeviceSparseFill& f) {
    const std::uint64_t m = n * (n + 1) / 2;
    const cudaStream_t stream = as_stream(f.stream);
    if (csr) {
        launch_kernel("psd_w_csr_gather_kernel", &psd_w_csr_gather_kernel, dim3(row_blocks(m)), dim3(kThreads), 0,
                      stream, w, as_index(f.first), as_index(f.second), f.values, f.nnz, m, n, f.row_offset);
    } else if (f.nnz != 0) {
        launch_kernel("psd_w_coo_gather_kernel", &psd_w_coo_gather_kernel, dim3(grid_blocks(f.nnz)), dim3(kThreads),
                      0, stream, w, as_index(f.first), as_index(f.second), f.values, f.nnz, m, n, f.row_offset);
    }
}

/// The second-order block built densely on the stream (custom method, batch 1),
/// gathered into the pattern, released on the stream.
void soc_fill(bool csr, const DeviceSparseFill& f) {
    use_device(f.device);
    const std::uint64_t dim = f.size;
    StreamBuffer block(dim * dim * sizeof(double), as_stream(f.stream), "cudaMallocAsync");
    soc_nt_scaling_cuda(f.s, f.z, block.get(), dim, 1, f.device, f.stream);
    dense_gather(csr, block.get(), dim, f);
    block.release("cudaFreeAsync");
}

/// The PSD block: for orders 1 and 2 the dense svec-space operator, gathered;
/// from order 3 only W, each entry computed from it. The order's limit is
/// checked before anything is allocated.
void psd_fill(bool csr, const DeviceSparseFill& f) {
    use_device(f.device);
    const std::uint64_t n = f.size;
    if (n > 128) {  // the limit of psd_w_cuda and psd_nt_scaling_cuda
        fail("CUDA PSD NT scaling currently supports dim <= 128");
    }
    const cudaStream_t stream = as_stream(f.stream);
    const std::uint64_t m = n * (n + 1) / 2;
    if (n <= 2) {
        StreamBuffer block(m * m * sizeof(double), stream, "cudaMallocAsync");
        psd_nt_scaling_cuda(f.s, f.z, block.get(), n, 1, f.device, f.stream);
        dense_gather(csr, block.get(), m, f);
        block.release("cudaFreeAsync");
        return;
    }
    StreamBuffer w(n * n * sizeof(double), stream, "cudaMallocAsync");
    psd_w_cuda(f.s, f.z, w.get(), n, 1, f.device, f.stream);
    psd_w_gather(csr, w.get(), n, f);
    w.release("cudaFreeAsync");
}

}  // namespace

void zero_hmatrix_csr_cuda(const DeviceSparseFill& fill) { direct_fill(true, kZeroFill, fill.size, fill); }
void zero_hmatrix_coo_cuda(const DeviceSparseFill& fill) { direct_fill(false, kZeroFill, fill.size, fill); }
void nonnegative_hmatrix_csr_cuda(const DeviceSparseFill& fill) {
    direct_fill(true, kNonnegativeFill, fill.size, fill);
}
void nonnegative_hmatrix_coo_cuda(const DeviceSparseFill& fill) {
    direct_fill(false, kNonnegativeFill, fill.size, fill);
}
void exp_hmatrix_csr_cuda(const DeviceSparseFill& fill) { direct_fill(true, kExponentialFill, 3 * fill.size, fill); }
void exp_hmatrix_coo_cuda(const DeviceSparseFill& fill) { direct_fill(false, kExponentialFill, 3 * fill.size, fill); }
void soc_hmatrix_csr_cuda(const DeviceSparseFill& fill) { soc_fill(true, fill); }
void soc_hmatrix_coo_cuda(const DeviceSparseFill& fill) { soc_fill(false, fill); }
void psd_hmatrix_csr_cuda(const DeviceSparseFill& fill) { psd_fill(true, fill); }
void psd_hmatrix_coo_cuda(const DeviceSparseFill& fill) { psd_fill(false, fill); }

// --- the symmetric blocks of the toolkit ----------------------------------------------------------

namespace {

/// The toolkit's arguments of one pair (s, z) of a fill.
ToolkitArgs fill_pair(const DeviceSparseFill& f, const double* s, const double* z, double* out) {
    ToolkitArgs args;
    args.a = s;
    args.b = z;
    args.out = out;
    args.size = f.size;
    args.batch = 1;
    return args;
}

}  // namespace

std::uint64_t zero_symmetric_fill_cuda(const DeviceSparseFill& fill, bool csr, bool) {
    direct_fill(csr, kZeroSymmetricFill, fill.size, fill);
    return 0;
}

std::uint64_t nonnegative_symmetric_fill_cuda(const DeviceSparseFill& fill, bool csr, bool inverse) {
    direct_fill(csr, inverse ? kNonnegativeInverseFill : kNonnegativeFill, fill.size, fill);
    return 0;
}

/// H (or H⁻¹) built densely on the stream by the toolkit, gathered, released.
std::uint64_t soc_symmetric_fill_cuda(const DeviceSparseFill& fill, bool csr, bool inverse) {
    use_device(fill.device);
    const std::uint64_t dim = fill.size;
    StreamBuffer block(dim * dim * sizeof(double), as_stream(fill.stream), "cudaMallocAsync");
    soc_toolkit_cuda(inverse ? ToolkitOp::symmetric_scaling_inverse : ToolkitOp::symmetric_scaling,
                     fill_pair(fill, fill.s, fill.z, block.get()), fill.device, fill.stream);
    dense_gather(csr, block.get(), dim, fill);
    block.release("cudaFreeAsync");
    return 0;
}

/// W from the toolkit's scaling point (W⁻¹: the scaling point of (z, s), whose
/// W'·Z·W' = S), unpacked, and each stored entry computed from it.
std::uint64_t psd_symmetric_fill_cuda(const DeviceSparseFill& fill, bool csr, bool inverse) {
    use_device(fill.device);
    const cudaStream_t stream = as_stream(fill.stream);
    const std::uint64_t n = fill.size;
    StreamBuffer packed(n * (n + 1) / 2 * sizeof(double), stream, "cudaMallocAsync");
    StreamBuffer w(n * n * sizeof(double), stream, "cudaMallocAsync");
    psd_toolkit_cuda(ToolkitOp::scaling_point,
                     inverse ? fill_pair(fill, fill.z, fill.s, packed.get()) : fill_pair(fill, fill.s, fill.z, packed.get()),
                     fill.device, fill.stream);
    psd_smat_cuda(packed.get(), w.get(), n, fill.device, fill.stream);
    psd_w_gather(csr, w.get(), n, fill);
    w.release("cudaFreeAsync");
    packed.release("cudaFreeAsync");
    return 0;
}

namespace {

/// Thread k: the Dahl–Andersen block of triple k (or its inverse), with
/// flags[2k] = 1 where it took the dual scaling.
__global__ void exp_da_blocks_kernel(const double* s, const double* z, double* m, double* flags,
                                     unsigned long long triples, int inverse) {
    const std::uint64_t k = global_index();
    if (k < triples) {
        flags[2 * k] = exp_da_scaling_unchecked(s + 3 * k, z + 3 * k, m + 9 * k, inverse != 0) ? 1.0 : 0.0;
        flags[2 * k + 1] = 0.0;
    }
}

/// Entry (r, q) of a block-diagonal matrix of 3 × 3 blocks held 9 to a triple.
struct TripleBlocksEntry {
    const double* m;
    __device__ double operator()(std::uint64_t r, std::uint64_t q) const {
        return r / 3 == q / 3 ? m[9 * (r / 3) + 3 * (r % 3) + q % 3] : 0.0;
    }
};

__global__ void triple_csr_gather_kernel(const double* m, const long long* indptr, const long long* indices,
                                         double* values, unsigned long long nnz, unsigned long long rows,
                                         unsigned long long row_offset) {
    csr_row(TripleBlocksEntry{m}, indptr, indices, values, nnz, rows, row_offset);
}

__global__ void triple_coo_gather_kernel(const double* m, const long long* row_indices, const long long* col_indices,
                                         double* values, unsigned long long nnz, unsigned long long rows,
                                         unsigned long long row_offset) {
    coo_entry(TripleBlocksEntry{m}, row_indices, col_indices, values, nnz, rows, row_offset);
}

}  // namespace

/// The blocks of every triple on the stream, gathered into the pattern; the
/// count of dual scalings waits for the stream.
std::uint64_t exp_symmetric_fill_cuda(const DeviceSparseFill& fill, bool csr, bool inverse) {
    use_device(fill.device);
    const cudaStream_t stream = as_stream(fill.stream);
    const std::uint64_t triples = fill.size;
    const std::uint64_t rows = 3 * triples;
    StreamBuffer blocks(11 * triples * sizeof(double), stream, "cudaMallocAsync");
    double* m = blocks.get();
    double* flags = m + 9 * triples;
    launch_kernel("exp_da_blocks_kernel", &exp_da_blocks_kernel, dim3(grid_blocks(triples)), dim3(kThreads), 0,
                  stream, fill.s, fill.z, m, flags, triples, inverse ? 1 : 0);
    if (csr) {
        launch_kernel("triple_csr_gather_kernel", &triple_csr_gather_kernel, dim3(row_blocks(rows)), dim3(kThreads), 0,
                      stream, static_cast<const double*>(m), as_index(fill.first), as_index(fill.second),
                      fill.values, fill.nnz, rows, fill.row_offset);
    } else if (fill.nnz != 0) {
        launch_kernel("triple_coo_gather_kernel", &triple_coo_gather_kernel, dim3(grid_blocks(fill.nnz)),
                      dim3(kThreads), 0, stream, static_cast<const double*>(m), as_index(fill.first),
                      as_index(fill.second), fill.values, fill.nnz, rows, fill.row_offset);
    }
    const auto count = static_cast<std::uint64_t>(device_fold_pairs(flags, triples, false, stream).value);
    blocks.release("cudaFreeAsync");
    return count;
}

}  // namespace velmora::bexa::cones::cpp
