/*
 * Builds the results the bindings return to Python: identity matrices and one-hot vectors, either
 * as float lists or as NumPy float64 arrays. Array results start as a zeroed calloc block, which
 * wrap_block hands to a capsule that frees it, so the array owns its memory. Size and index checks
 * run before any allocation, and failures raise through fail.
 */
#include "results.hpp"

#include <cstring>

#include "errors.hpp"
#include "vector_ops.hpp"

namespace velmora::bexa::cones::cpp {

DenseBlock allocate_dense(std::uint64_t count, const std::string& label) {
    // calloc refuses a count whose byte size would overflow; one element at
    // least so that an empty result still owns a distinct block.
    auto* block = static_cast<double*>(std::calloc(count == 0 ? 1 : count, sizeof(double)));
    if (block == nullptr) {
        fail(label + " allocation failed");
    }
    return DenseBlock(block);
}

namespace {

OwnedArrayResult wrap_block(DenseBlock block, std::size_t ndim, const std::size_t* shape) {
    double* data = block.get();
    // The capsule owns the block from here on; if it cannot be made, the
    // unique_ptr still releases it.
    nb::capsule owner(data, [](void* p) noexcept { std::free(p); });
    // Released only once the capsule exists, so the block has exactly one owner at every point.
    block.release();
    return OwnedArrayResult(data, ndim, shape, owner);
}

void check_unit_index(std::uint64_t rows, std::uint64_t index) {
    if (index >= rows) {
        fail("unit vector index out of range");
    }
}

}  // namespace

OwnedArrayResult wrap_vector(DenseBlock block, std::uint64_t n) {
    const std::size_t shape[1] = {static_cast<std::size_t>(n)};
    return wrap_block(std::move(block), 1, shape);
}

OwnedArrayResult wrap_square(DenseBlock block, std::uint64_t n) {
    const std::size_t shape[2] = {static_cast<std::size_t>(n), static_cast<std::size_t>(n)};
    return wrap_block(std::move(block), 2, shape);
}

std::vector<double> make_identity_list(std::uint64_t n) {
    std::vector<double> identity(checked_mul(n, n, "identity matrix size"), 0.0);
    for (std::uint64_t i = 0; i < n; ++i) {
        // Row-major entry (i, i) sits at i·n + i = i·(n + 1): for n = 3, indices 0, 4 and 8.
        identity[i * (n + 1)] = 1.0;
    }
    return identity;
}

OwnedArrayResult make_identity_array(std::uint64_t n) {
    // checked_mul refuses an n·n that overflows before anything is allocated. Because the block is
    // zeroed, only the diagonal needs writing.
    DenseBlock block = allocate_dense(checked_mul(n, n, "identity matrix size"), "identity matrix");
    write_diagonal_of_zeroed(block.get(), n, [](std::uint64_t) { return 1.0; });
    return wrap_square(std::move(block), n);
}

std::vector<double> make_unit_vector_list(std::uint64_t rows, std::uint64_t index) {
    check_unit_index(rows, index);
    std::vector<double> unit(rows, 0.0);
    unit[index] = 1.0;
    return unit;
}

OwnedArrayResult make_unit_vector_array(std::uint64_t rows, std::uint64_t index) {
    // Checked before allocating, so an out-of-range index allocates nothing.
    check_unit_index(rows, index);
    DenseBlock block = allocate_dense(rows, "unit vector");
    // calloc already zeroed every other entry.
    block[index] = 1.0;
    return wrap_vector(std::move(block), rows);
}

void write_unit_vector(double* data, std::uint64_t rows, std::uint64_t index) {
    // The index is tested before clearing, so a failing call leaves the caller's buffer untouched.
    // The buffer must hold `rows` doubles.
    check_unit_index(rows, index);
    std::memset(data, 0, rows * sizeof(double));
    data[index] = 1.0;
}

}  // namespace velmora::bexa::cones::cpp
