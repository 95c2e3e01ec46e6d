// Size thresholds of the host loops: below them a loop stays on the calling
// thread, so small calls pay no thread start-up.
#pragma once

#include <omp.h>

#include <cstdint>

namespace velmora::bexa::cones::cpp {

inline constexpr std::uint64_t kParallelEntries = 8192;       ///< vector loops
inline constexpr std::uint64_t kParallelTriples = 4096;       ///< exponential cone triples
inline constexpr std::uint64_t kParallelIdentityRows = 2048;  ///< identity / diagonal fills of one matrix
inline constexpr std::uint64_t kParallelSocColumns = 256;     ///< second-order scaling columns

/// The calling OpenMP thread's contiguous share [first, last) of n items.
struct ThreadShare {
    std::uint64_t first;
    std::uint64_t last;
};

inline ThreadShare thread_share(std::uint64_t n) {
    const auto threads = static_cast<std::uint64_t>(omp_get_num_threads());
    const auto t = static_cast<std::uint64_t>(omp_get_thread_num());
    return {n * t / threads, n * (t + 1) / threads};
}

/// Runs body(first, last) over n entries: one contiguous share per OpenMP
/// thread above kParallelEntries, else once on the calling thread.
template <class Body>
void split_entries(std::uint64_t n, Body body) {
    if (n > kParallelEntries) {
#pragma omp parallel
        {
            const ThreadShare share = thread_share(n);
            body(share.first, share.last);
        }
    } else if (n > 0) {
        body(0, n);
    }
}

}  // namespace velmora::bexa::cones::cpp
