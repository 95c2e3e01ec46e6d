// Sparse fill of scaling blocks: the walks over a CSR or COO pattern that
// write a cone's block into the stored values. The cone supplies its block as
// a rule block(i, j) over local indices (0.0 off its block structure).
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "errors.hpp"
#include "host_kernels.hpp"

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
inline void check_csr_indptr_length(std::uint64_t indptr_length, std::uint64_t row_offset, std::uint64_t rows) {
    if (indptr_length == 0 || rows > indptr_length - 1 || row_offset > indptr_length - 1 - rows) {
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

/// True when the cone's rows of a CSR pattern pass every check of the walk
/// below: indptr nonnegative, monotone and within the values, indices
/// nonnegative. `one_per_row` tells whether each row stores exactly one entry.
/// The tests run without branches, so that they vectorise.
inline bool csr_rows_well_formed(const CsrPattern& pattern, std::uint64_t rows, std::uint64_t row_offset,
                                 bool* one_per_row) {
    const std::int64_t* ptr = pattern.indptr + row_offset;
    if (ptr[0] < 0 || ptr[rows] < ptr[0] || static_cast<std::uint64_t>(ptr[rows]) > pattern.nnz) {
        return false;
    }
    return host_kernels().csr_rows_nonnegative(ptr, rows, pattern.indices, one_per_row);
}

/// Whether a block is diagonal and says so with diagonal(i), its entry (i, i),
/// and diagonal_values(column, out, count, first_column), the values of rows
/// that store one entry each (HostKernels::diagonal_values).
template <class Block, class = void>
struct is_diagonal_block : std::false_type {};
template <class Block>
struct is_diagonal_block<Block, std::void_t<decltype(std::declval<const Block&>().diagonal(0))>> : std::true_type {};

/// The walk below for a diagonal block over rows that pass every check: each
/// stored entry gets diagonal(i) in column row_offset + i, else 0.0.
template <class Block>
void csr_fill_diagonal(const CsrPattern& pattern, std::uint64_t rows, std::uint64_t row_offset, const Block& block,
                       bool one_per_row) {
    const std::int64_t* ptr = pattern.indptr + row_offset;
    const std::int64_t* indices = pattern.indices;
    double* values = pattern.values;
    if (one_per_row) {  // the common case: entry ptr[0] + i is row i's
        block.diagonal_values(indices + ptr[0], values + ptr[0], rows, row_offset);
        return;
    }
    for (std::uint64_t i = 0; i < rows; ++i) {
        const double entry = block.diagonal(i);
        for (std::int64_t k = ptr[i]; k < ptr[i + 1]; ++k) {
            values[k] = static_cast<std::uint64_t>(indices[k]) == row_offset + i ? entry : 0.0;
        }
    }
}

/// Writes the cone's rows of a CSR pattern: in-block entries get block(i, j),
/// every other stored entry of those rows 0.0. Checks indptr and indices as it
/// goes; entries of earlier rows stay written when a later check fails. A
/// diagonal block over rows that pass every check takes a tight loop, which
/// writes the same values.
template <class Block>
void csr_fill(const CsrPattern& pattern, std::uint64_t rows, std::uint64_t row_offset, const Block& block) {
    check_csr_indptr_length(pattern.indptr_length, row_offset, rows);
    if constexpr (is_diagonal_block<Block>::value) {
        bool one_per_row = false;
        if (csr_rows_well_formed(pattern, rows, row_offset, &one_per_row)) {
            csr_fill_diagonal(pattern, rows, row_offset, block, one_per_row);
            return;
        }
    }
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
