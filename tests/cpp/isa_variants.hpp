// A test fixture that runs its test once per instruction-set variant of the
// host kernels, forcing that variant and restoring the widest afterwards.
#pragma once

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "host_kernels.hpp"

namespace velmora::bexa::cones::cpp {

// The order of these names must follow HostIsa's integer values, because both PrintTo and isa_name
// index this array with the enum cast to int.
inline const char* const kIsaNames[] = {"sse2", "avx2", "avx512"};

// Declared in HostIsa's own namespace so that GoogleTest finds it by argument-dependent lookup
// when it prints a parameter value.
inline void PrintTo(HostIsa isa, std::ostream* out) { *out << kIsaNames[static_cast<int>(isa)]; }

}  // namespace velmora::bexa::cones::cpp

class IsaVariant : public ::testing::TestWithParam<velmora::bexa::cones::cpp::HostIsa> {
protected:
    using HostIsa = velmora::bexa::cones::cpp::HostIsa;

    void SetUp() override {
        if (!velmora::bexa::cones::cpp::select_host_isa(GetParam())) {
            // A variant the processor cannot run is skipped rather than failed.
            GTEST_SKIP() << "the processor lacks this instruction set";
        }
    }
    void TearDown() override {
        // Reselects the widest variant the processor accepts, so later tests start from it; sse2
        // comes last.
        for (auto isa : {HostIsa::avx512, HostIsa::avx2, HostIsa::sse2}) {
            if (velmora::bexa::cones::cpp::select_host_isa(isa)) {
                break;
            }
        }
    }
};

inline const auto kEveryIsa =
    ::testing::Values(velmora::bexa::cones::cpp::HostIsa::sse2, velmora::bexa::cones::cpp::HostIsa::avx2,
                      velmora::bexa::cones::cpp::HostIsa::avx512);

inline std::string isa_name(const ::testing::TestParamInfo<velmora::bexa::cones::cpp::HostIsa>& info) {
    return velmora::bexa::cones::cpp::kIsaNames[static_cast<int>(info.param)];
}
