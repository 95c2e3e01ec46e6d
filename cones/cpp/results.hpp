// Results handed back to Python: lists of floats, and new host float64 arrays
// over a zeroed heap block that a capsule owns (OwnedArrayResult).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

namespace velmora::bexa::cones::cpp {

namespace nb = nanobind;

/// New NumPy float64 array whose memory a capsule owns.
using OwnedArrayResult = nb::ndarray<nb::numpy, double>;

struct FreeDeleter {
    void operator()(double* block) const noexcept { std::free(block); }
};

/// A zeroed heap block of float64, released with std::free.
using DenseBlock = std::unique_ptr<double[], FreeDeleter>;

/// Zeroed block of `count` doubles; raises "<label> allocation failed" when refused.
DenseBlock allocate_dense(std::uint64_t count, const std::string& label);

/// Hands the block to a capsule, then wraps it as a (n,) array.
OwnedArrayResult wrap_vector(DenseBlock block, std::uint64_t n);

/// Hands the block to a capsule, then wraps it as an (n, n) array.
OwnedArrayResult wrap_square(DenseBlock block, std::uint64_t n);

/// Flat n·n identity, row-major.
std::vector<double> make_identity_list(std::uint64_t n);

/// (n, n) identity result.
OwnedArrayResult make_identity_array(std::uint64_t n);

/// One-hot vector e_index of length rows.
std::vector<double> make_unit_vector_list(std::uint64_t rows, std::uint64_t index);

/// One-hot (rows,) result.
OwnedArrayResult make_unit_vector_array(std::uint64_t rows, std::uint64_t index);

/// Clears `rows` entries of a host buffer and sets entry `index` to 1.0.
void write_unit_vector(double* data, std::uint64_t rows, std::uint64_t index);

}  // namespace velmora::bexa::cones::cpp
