// Sparse fill of scaling blocks: the walks over a CSR or COO pattern that
// write a cone's block into the stored values. The cone supplies its block as
// a rule block(i, j) over local indices (0.0 off its block structure).
#pragma once

#include <cstdint>

#include "errors.hpp"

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

/// Writes the cone's rows of a CSR pattern: in-block entries get block(i, j),
/// every other stored entry of those rows 0.0. Checks indptr and indices as it
/// goes; entries of earlier rows stay written when a later check fails.
template <class Block>
void csr_fill(const CsrPattern& pattern, std::uint64_t rows, std::uint64_t row_offset, const Block& block) {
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
