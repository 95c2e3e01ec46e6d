// The device methods of the scaling matrices, by which the device code is
// dispatched, and their names as Python reports them.
#pragma once

namespace velmora::bexa::cones::cpp {

enum class ScalingMethod : int { analytic, custom, cublas };

/// "analytic", "custom" or "cublas".
inline const char* method_name(ScalingMethod method) {
    switch (method) {
        case ScalingMethod::analytic: return "analytic";
        case ScalingMethod::cublas: return "cublas";
        case ScalingMethod::custom: break;
    }
    return "custom";
}

}  // namespace velmora::bexa::cones::cpp
