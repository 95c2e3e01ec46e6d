// Sparse fill of scaling blocks: the walks over a CSR or COO pattern that
// write a cone's block into the stored values. The cone supplies its block as
// a rule block(i, j) over local indices (0.0 off its block structure).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "errors.hpp"
#include "host_kernels.hpp"
#include "parallel.hpp"

namespace velmora::bexa::cones::cpp {

/// A CSR pattern on the host: indptr and indices (int64) and the values written.
struct CsrPattern {
    const std::int64_t* indptr;
    std::uint64_t indptr_length;
    const std::int64_t* indices;
    double* values;
    std::uint64_t nnz;  ///< length of indices and values
};

/// A COO pattern on the host: row and column indices (int64) and the values written.
struct CooPattern {
    const std::int64_t* row_indices;
    const std::int64_t* col_indices;
    double* values;
    std::uint64_t nnz;
};

/// indptr must reach position row_offset + rows; neither that sum nor rows + 1
/// is formed, so no huge row_offset or rows can wrap around into a short
/// length that passes.
inline bool csr_indptr_reaches(std::uint64_t indptr_length, std::uint64_t row_offset, std::uint64_t rows) {
    return indptr_length > 0 && rows <= indptr_length - 1 && row_offset <= indptr_length - 1 - rows;
}

inline void check_csr_indptr_length(std::uint64_t indptr_length, std::uint64_t row_offset, std::uint64_t rows) {
    if (!csr_indptr_reaches(indptr_length, row_offset, rows)) {
        fail("CSR indptr is too short for the requested cone row range");
    }
}

/// Local index of a global row or column, or false when it lies outside
/// [row_offset, row_offset + rows).
inline bool local_index(std::int64_t global, std::uint64_t row_offset, std::uint64_t rows, std::uint64_t* local) {
    const auto g = static_cast<std::uint64_t>(global);
    if (g < row_offset || g - row_offset >= rows) {
        return false;
    }
    *local = g - row_offset;
    return true;
}

/// True when CSR rows [first, last) of the cone pass every check of the walk
/// below: indptr nonnegative, monotone and within the values, indices
/// nonnegative. `one_per_row` tells whether each of them stores exactly one
/// entry. The tests run without branches, so that they vectorise.
inline bool csr_rows_well_formed(const CsrPattern& pattern, std::uint64_t row_offset, std::uint64_t first,
                                 std::uint64_t last, bool* one_per_row) {
    const std::int64_t* ptr = pattern.indptr + row_offset + first;
    const std::uint64_t rows = last - first;
    if (ptr[0] < 0 || ptr[rows] < ptr[0] || static_cast<std::uint64_t>(ptr[rows]) > pattern.nnz) {
        return false;
    }
    return host_kernels().csr_rows_nonnegative(ptr, rows, pattern.indices, one_per_row);
}

/// Whether a block is diagonal and says so with diagonal(i), its entry (i, i),
/// and diagonal_values(first_row, count, column, out, first_column), the values
/// of `count` rows from first_row that store one entry each, row first_row + k
/// in column first_column + k (HostKernels::diagonal_values). A diagonal block
/// leaves its input test to the walks, which run it before anything else:
/// inputs_pass(first, last) over entries [first, last), and refuse_inputs(),
/// which fails with the cone's message. So the CSR fill can test inputs and
/// pattern in one pass.
template <class Block, class = void>
struct is_diagonal_block : std::false_type {};
template <class Block>
struct is_diagonal_block<Block, std::void_t<decltype(std::declval<const Block&>().diagonal(0))>> : std::true_type {};

/// Runs a diagonal block's input test over `rows` entries (split between the
/// threads above kParallelEntries); other blocks were tested when made.
template <class Block>
void test_block_inputs(const Block& block, std::uint64_t rows) {
    if constexpr (is_diagonal_block<Block>::value) {
        std::atomic<bool> failed{false};
        split_entries(rows, [&](std::uint64_t first, std::uint64_t last) {
            if (!block.inputs_pass(first, last)) {
                failed.store(true, std::memory_order_relaxed);
            }
        });
        if (failed.load(std::memory_order_relaxed)) {
            block.refuse_inputs();
        }
    }
}

/// The walk below for a diagonal block over rows [first, last) that pass every
/// check: each stored entry gets diagonal(i) in column row_offset + i, else 0.0.
template <class Block>
void csr_fill_diagonal_rows(const CsrPattern& pattern, std::uint64_t row_offset, std::uint64_t first,
                            std::uint64_t last, const Block& block, bool one_per_row) {
    const std::int64_t* ptr = pattern.indptr + row_offset;
    const std::int64_t* indices = pattern.indices;
    double* values = pattern.values;
    if (one_per_row) {  // the common case: entry ptr[first] + k is row first + k's
        block.diagonal_values(first, last - first, indices + ptr[first], values + ptr[first], row_offset + first);
        return;
    }
    for (std::uint64_t i = first; i < last; ++i) {
        const double entry = block.diagonal(i);
        for (std::int64_t k = ptr[i]; k < ptr[i + 1]; ++k) {
            values[k] = static_cast<std::uint64_t>(indices[k]) == row_offset + i ? entry : 0.0;
        }
    }
}

/// The CSR fill of a diagonal block whose indptr reaches the cone's rows, the
/// rows split between the threads above kParallelEntries: each tests the
/// inputs and the pattern of its share in one pass, and only when every share
/// passes do they write. Inputs that fail fail here; false, with nothing
/// written, when the pattern fails, for the walk to report.
template <class Block>
bool csr_fill_diagonal(const CsrPattern& pattern, std::uint64_t rows, std::uint64_t row_offset, const Block& block) {
    std::atomic<bool> inputs_failed{false};
    std::atomic<bool> pattern_failed{false};
    // Tests of a share, then (after every share's tests) its writes.
    auto test_share = [&](ThreadShare share, bool* one_per_row) {
        if (!block.inputs_pass(share.first, share.last)) {
            inputs_failed.store(true, std::memory_order_relaxed);
        }
        if (!csr_rows_well_formed(pattern, row_offset, share.first, share.last, one_per_row)) {
            pattern_failed.store(true, std::memory_order_relaxed);
        }
    };
    auto write_share = [&](ThreadShare share, bool one_per_row) {
        if (!inputs_failed.load(std::memory_order_relaxed) && !pattern_failed.load(std::memory_order_relaxed)) {
            csr_fill_diagonal_rows(pattern, row_offset, share.first, share.last, block, one_per_row);
        }
    };
    if (rows > kParallelEntries) {
#pragma omp parallel
        {
            const ThreadShare share = thread_share(rows);
            bool one_per_row = false;
            test_share(share, &one_per_row);
#pragma omp barrier
            write_share(share, one_per_row);
        }
    } else {
        bool one_per_row = false;
        test_share({0, rows}, &one_per_row);
        write_share({0, rows}, one_per_row);
    }
    if (inputs_failed.load(std::memory_order_relaxed)) {
        block.refuse_inputs();
    }
    return !pattern_failed.load(std::memory_order_relaxed);
}

/// Whether a diagonal block stages its entries: stage_rows(first, last, ptr,
/// indices, first_column, staged) tests the inputs and the one-entry pattern
/// of rows [first, last) and forms their entries into `staged` in one pass,
/// returning the kFill* flags of HostKernels::nonnegative_fill_pass.
template <class Block, class = void>
struct stages_rows : std::false_type {};
template <class Block>
struct stages_rows<Block, std::void_t<decltype(&Block::stage_rows)>> : std::true_type {};

/// The CSR fill of a block that stages its entries, over more than
/// kParallelEntries rows that store one entry each (indptr reaching the
/// cone's rows): each thread runs stage_rows over its share, and after every
/// share passed the staged entries go into the values, copied where every
/// entry of the share is on the diagonal. The divisions then overlap the
/// loads of the tests. Inputs that fail fail here; false, with nothing
/// written, when some row does not store exactly one entry, for the fill
/// above to take over.
template <class Block>
bool csr_fill_staged(const CsrPattern& pattern, std::uint64_t rows, std::uint64_t row_offset, const Block& block) {
    const std::int64_t* ptr = pattern.indptr + row_offset;
    // One entry per row puts row i's entry at base + i, inside the values.
    const auto base = static_cast<std::uint64_t>(ptr[0]);
    if (ptr[0] < 0 || static_cast<std::uint64_t>(ptr[rows]) - base != rows || pattern.nnz < rows ||
        base > pattern.nnz - rows) {
        return false;
    }
    // Too many rows to stage in memory: the fill above runs without scratch.
    const std::unique_ptr<double[]> staged(new (std::nothrow) double[rows]);
    if (!staged) {
        return false;
    }
    double* entries = staged.get();
    std::atomic<unsigned> failed{0};
#pragma omp parallel
    {
        const ThreadShare share = thread_share(rows);
        const std::uint64_t count = share.last - share.first;
        const std::int64_t* indices = pattern.indices + base + share.first;
        double* values = pattern.values + base + share.first;
        const unsigned found =
            block.stage_rows(share.first, share.last, ptr + share.first, indices, row_offset + share.first,
                             entries + share.first);
        if ((found & (kFillInputsFail | kFillNotOneEach)) != 0) {
            failed.fetch_or(found, std::memory_order_relaxed);
        }
#pragma omp barrier
        if (failed.load(std::memory_order_relaxed) == 0) {
            if ((found & kFillOffDiagonal) != 0) {
                host_kernels().diagonal_values(entries + share.first, nullptr, indices, values, count,
                                               row_offset + share.first);
            } else {
                std::memcpy(values, entries + share.first, count * sizeof(double));
            }
        }
    }
    if ((failed.load(std::memory_order_relaxed) & kFillInputsFail) != 0) {
        block.refuse_inputs();
    }
    return failed.load(std::memory_order_relaxed) == 0;
}

/// The tight fills of a diagonal block whose indptr reaches the cone's rows:
/// staged when the block stages its entries and the rows are many, else
/// tested and written by shares. False, with nothing written, when the
/// pattern fails, for the walk to report.
template <class Block>
bool csr_fill_tight(const CsrPattern& pattern, std::uint64_t rows, std::uint64_t row_offset, const Block& block) {
    if constexpr (stages_rows<Block>::value) {
        if (rows > kParallelEntries && csr_fill_staged(pattern, rows, row_offset, block)) {
            return true;
        }
    }
    return csr_fill_diagonal(pattern, rows, row_offset, block);
}

/// Writes the cone's rows of a CSR pattern: in-block entries get block(i, j),
/// every other stored entry of those rows 0.0. Checks indptr and indices as it
/// goes; entries of earlier rows stay written when a later check fails. A
/// diagonal block first tests its inputs, and over rows that pass every check
/// it takes the tight loops above, which write the same values.
template <class Block>
void csr_fill(const CsrPattern& pattern, std::uint64_t rows, std::uint64_t row_offset, const Block& block) {
    if constexpr (is_diagonal_block<Block>::value) {
        if (!csr_indptr_reaches(pattern.indptr_length, row_offset, rows)) {
            test_block_inputs(block, rows);
        } else if (csr_fill_tight(pattern, rows, row_offset, block)) {
            return;
        }
    }
    check_csr_indptr_length(pattern.indptr_length, row_offset, rows);
    for (std::uint64_t i = 0; i < rows; ++i) {
        const std::uint64_t r = row_offset + i;
        const std::int64_t start = pattern.indptr[r];
        const std::int64_t end = pattern.indptr[r + 1];
        if (start < 0 || end < 0) {
            fail("CSR indptr must be nonnegative");
        }
        if (end < start || static_cast<std::uint64_t>(end) > pattern.nnz) {
            fail("CSR indptr entries must be monotone and within values length");
        }
        for (auto k = static_cast<std::uint64_t>(start); k < static_cast<std::uint64_t>(end); ++k) {
            const std::int64_t c = pattern.indices[k];
            if (c < 0) {
                fail("CSR indices must be nonnegative");
            }
            std::uint64_t j = 0;
            pattern.values[k] = local_index(c, row_offset, rows, &j) ? block(i, j) : 0.0;
        }
    }
}

/// Writes the stored entries of a COO pattern that lie in the cone's rows.
template <class Block>
void coo_fill(const CooPattern& pattern, std::uint64_t rows, std::uint64_t row_offset, const Block& block) {
    test_block_inputs(block, rows);
    for (std::uint64_t k = 0; k < pattern.nnz; ++k) {
        const std::int64_t r = pattern.row_indices[k];
        if (r < 0) {
            fail("COO row_indices must be nonnegative");
        }
        std::uint64_t i = 0;
        if (!local_index(r, row_offset, rows, &i)) {
            continue;
        }
        const std::int64_t c = pattern.col_indices[k];
        if (c < 0) {
            fail("COO col_indices must be nonnegative");
        }
        std::uint64_t j = 0;
        pattern.values[k] = local_index(c, row_offset, rows, &j) ? block(i, j) : 0.0;
    }
}

}  // namespace velmora::bexa::cones::cpp
