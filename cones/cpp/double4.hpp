// Four doubles as one GCC vector, which each instruction-set variant of the
// host kernels compiles at its own width (two SSE2 registers, one AVX
// register). Element-wise arithmetic on it rounds exactly as the scalar
// operations do, lane by lane.
#pragma once

#include <cstdint>
#include <cstring>

// Double4 values pass only between always-inline functions, never across a
// call, so the ABI note GCC gives for 32-byte vectors without AVX is moot.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace velmora::bexa::cones::cpp {

using Double4 = double __attribute__((vector_size(32)));

/// Loads and stores that need no alignment.
__attribute__((always_inline)) inline Double4 load4(const double* p) {
    Double4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

__attribute__((always_inline)) inline void store4(double* p, const Double4& v) { std::memcpy(p, &v, sizeof v); }

}  // namespace velmora::bexa::cones::cpp

#pragma GCC diagnostic pop
