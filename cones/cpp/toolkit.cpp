/*
 * Turns the toolkit's operations into the method names and input names used in error messages, and
 * turns a nonzero status word from the second-order kernels into one failure message. Each
 * operation enum has its own overload of the naming, input-name and refusal functions, and the
 * refusals share one core. That core reads status bits in pairs: bits 2k and 2k+1 belong to input
 * k, where the even bit means a non-finite entry and the odd bit means not strictly inside the
 * cone.
 */
#include "toolkit.hpp"

#include <cmath>
#include <string>

#include "errors.hpp"

namespace velmora::bexa::cones::cpp {

// Each inverse operation maps to the same method name as its forward one. The empty string after
// the switch comes back only for a value outside the enumerators.
const char* toolkit_method(ToolkitOp op) {
    switch (op) {
        case ToolkitOp::barrier_gradient: return "barrier_gradient_into";
        case ToolkitOp::barrier_hessian: return "barrier_hessian_into";
        case ToolkitOp::dual_barrier_gradient: return "dual_barrier_gradient_into";
        case ToolkitOp::scaling_point: return "scaling_point_into";
        case ToolkitOp::scaled_point: return "scaled_point_into";
        case ToolkitOp::scaling_apply:
        case ToolkitOp::scaling_apply_inverse: return "scaling_apply_into";
        case ToolkitOp::symmetric_scaling:
        case ToolkitOp::symmetric_scaling_inverse: return "symmetric_scaling_matrix_into";
        case ToolkitOp::jordan_product: return "jordan_product_into";
        case ToolkitOp::jordan_divide: return "jordan_divide_into";
    }
    return "";
}

const char* toolkit_method(ToolkitScalar op) {
    switch (op) {
        case ToolkitScalar::barrier_value: return "barrier_value";
        case ToolkitScalar::step_length: return "step_length";
        case ToolkitScalar::dual_step_length: return "dual_step_length";
    }
    return "";
}

namespace {

// Each table holds three names, indexed by input number, so that names[k] is input k. An empty
// slot marks an input the operation does not take.
constexpr const char* kSZX[3] = {"s", "z", "x"};
constexpr const char* kS[3] = {"s", "", ""};
constexpr const char* kZ[3] = {"z", "", ""};
constexpr const char* kUV[3] = {"u", "v", ""};
constexpr const char* kLamR[3] = {"lam", "r", ""};
constexpr const char* kSDs[3] = {"s", "ds", ""};
constexpr const char* kZDz[3] = {"z", "dz", ""};

// Every pair operation falls to the default, including the scaling application with its third
// input x.
const char* const* input_names(ToolkitOp op) {
    switch (op) {
        case ToolkitOp::barrier_gradient:
        case ToolkitOp::barrier_hessian: return kS;
        case ToolkitOp::dual_barrier_gradient: return kZ;
        case ToolkitOp::jordan_product: return kUV;
        case ToolkitOp::jordan_divide: return kLamR;
        default: return kSZX;
    }
}

const char* const* input_names(ToolkitScalar op) {
    switch (op) {
        case ToolkitScalar::barrier_value: return kS;
        case ToolkitScalar::step_length: return kSDs;
        case ToolkitScalar::dual_step_length: return kZDz;
    }
    return kS;
}

}  // namespace

const char* toolkit_input_name(ToolkitOp op, unsigned input) { return input_names(op)[input]; }
const char* toolkit_input_name(ToolkitScalar op, unsigned input) { return input_names(op)[input]; }

void refuse_toolkit_inputs(const char* method, const char* const* names, unsigned status, const char* cone) {
    unsigned bit = 0;
    // Example: status 0b1000 stops at bit 3, which names input 1 as not strictly inside. Status
    // 0b0001 stops at bit 0, which names input 0 as not finite.
    while (bit < 31 && (status & (1u << bit)) == 0) {
        ++bit;
    }
    // Only the lowest set bit is reported. An earlier input wins over a later one, and for the
    // same input, not finite wins over not interior.
    const std::string input = names[bit / 2];
    if (bit % 2 == 0) {
        fail(std::string(method) + " requires finite entries in " + input);
    }
    fail(std::string(method) + " requires " + input + " strictly inside the " + cone + " cone");
}

void refuse_toolkit_inputs(ToolkitOp op, unsigned status, const char* cone) {
    refuse_toolkit_inputs(toolkit_method(op), input_names(op), status, cone);
}

void refuse_toolkit_inputs(ToolkitScalar op, unsigned status, const char* cone) {
    refuse_toolkit_inputs(toolkit_method(op), input_names(op), status, cone);
}

void refuse_for_zero_cone(ToolkitOp op) {
    fail(std::string(toolkit_method(op)) + " is not defined for the zero cone");
}

void check_alpha_max(ToolkitScalar op, double alpha_max) {
    // The negated comparison also rejects NaN, because NaN fails every comparison. isfinite then
    // rejects +∞.
    if (!(alpha_max >= 0.0) || !std::isfinite(alpha_max)) {
        fail(std::string(toolkit_method(op)) + " requires a finite, nonnegative alpha_max");
    }
}

}  // namespace velmora::bexa::cones::cpp
