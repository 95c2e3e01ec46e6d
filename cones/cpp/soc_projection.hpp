// The cases of the second-order projection, shared by the host code and the
// device kernels: for head t and tail norm d = ‖x̄‖, Π(x) is x itself
// (t ≥ d), 0 (−t ≥ d), or the boundary point with head a = (d + t)/2 and tail
// (a/d)·x̄. Each caller forms the tail factor itself, as its rule for d = 0
// differs.
#pragma once

#include "host_device.hpp"

namespace velmora::bexa::cones::cpp {

struct SocProjectionCase {
    enum Which { inside, polar, boundary } which;
    double a;  ///< head of the boundary point (0 in the other cases)
};

CONES_HOST_DEVICE inline SocProjectionCase soc_projection_case(double t, double d) {
    if (t >= d) {
        return {SocProjectionCase::inside, 0.0};
    }
    if (-t >= d) {
        return {SocProjectionCase::polar, 0.0};
    }
    return {SocProjectionCase::boundary, (d + t) * 0.5};
}

}  // namespace velmora::bexa::cones::cpp
