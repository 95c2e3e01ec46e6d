// Size thresholds of the host loops: below them a loop stays on the calling
// thread, so small calls pay no thread start-up.
#pragma once

#include <cstdint>

namespace velmora::bexa::cones::cpp {

inline constexpr std::uint64_t kParallelEntries = 8192;       ///< vector loops
inline constexpr std::uint64_t kParallelTriples = 4096;       ///< exponential cone triples
inline constexpr std::uint64_t kParallelIdentityRows = 2048;  ///< identity / diagonal fills of one matrix
inline constexpr std::uint64_t kParallelSocColumns = 256;     ///< second-order scaling columns

}  // namespace velmora::bexa::cones::cpp
