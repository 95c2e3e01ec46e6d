// The one error type of the module: every check of our own raises it, and
// nanobind turns it into a Python RuntimeError carrying the message unchanged.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace velmora::bexa::cones::cpp {

using ConeError = std::runtime_error;

/// Raise the module's runtime error with a fixed message.
[[noreturn]] inline void fail(const std::string& message) { throw ConeError(message); }

/// a·b in unsigned 64-bit arithmetic; refuses a product that wraps around.
inline std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b, const std::string& what) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        fail(what + " does not fit in 64 bits");
    }
    return product;
}

/// n(n+1)/2 without wrapping: halve the even factor first, then multiply checked.
inline std::uint64_t checked_triangle(std::uint64_t n, const std::string& what) {
    if (n == UINT64_MAX) {
        fail(what + " does not fit in 64 bits");
    }
    return (n % 2 == 0) ? checked_mul(n / 2, n + 1, what) : checked_mul(n, (n + 1) / 2, what);
}

}  // namespace velmora::bexa::cones::cpp
