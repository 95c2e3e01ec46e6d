// The solver toolkit: the per-cone work of an interior-point method beyond
// the scaling blocks (barrier oracles, scaling point, symmetric scaling
// blocks, Jordan operations, step lengths). Every cone has one host and one
// device entry point for the operations that write arrays, and one of each
// for those that return a float; ToolkitArgs carries the raw buffers.
#pragma once

#include <cstdint>
#include <type_traits>

#include "host_device.hpp"

namespace velmora::bexa::cones::cpp {

/// The operations that write an output array.
enum class ToolkitOp : int {
    barrier_gradient,           ///< ∇F(s)
    barrier_hessian,            ///< ∇²F(s), dense rows × rows per cone
    dual_barrier_gradient,      ///< ∇F*(z)
    scaling_point,              ///< w with P(w)·s = z
    scaled_point,               ///< λ = W·s = W⁻¹·z
    scaling_apply,              ///< W·x
    scaling_apply_inverse,      ///< W⁻¹·x
    symmetric_scaling,          ///< H = W², dense
    symmetric_scaling_inverse,  ///< H⁻¹, dense
    jordan_product,             ///< u ∘ v
    jordan_divide,              ///< x with lam ∘ x = r
};

/// The operations that return one float over the batch.
enum class ToolkitScalar : int { barrier_value, step_length, dual_step_length };

/// The buffers of one call, inputs in signature order (a: s, z, u or lam;
/// b: z, v, r, ds or dz; c: x), `batch` cones end to end.
struct ToolkitArgs {
    const double* a = nullptr;
    const double* b = nullptr;
    const double* c = nullptr;
    double* out = nullptr;
    std::uint64_t size = 0;  ///< the cone's dim (the matrix order for PSD, the blocks of the exponential cone)
    std::uint64_t batch = 1;
    double alpha_max = 1.0;
    /// Where the exponential cone counts the triples whose symmetric block
    /// took the dual scaling (null: not asked; the other cones count none).
    std::uint64_t* fallbacks = nullptr;
};

// --- input statuses --------------------------------------------------------------------------------
// A cone's inputs are tested into a bit set: bit 2k when input k holds a
// non-finite entry, bit 2k + 1 when input k is not strictly inside the cone
// (tested only where finite). Sets of many cones are joined by OR; the lowest
// bit names the failure reported, so host and device report the same one.

CONES_HOST_DEVICE inline constexpr unsigned status_not_finite(unsigned input) { return 1u << (2 * input); }
CONES_HOST_DEVICE inline constexpr unsigned status_not_interior(unsigned input) { return 1u << (2 * input + 1); }

/// The Python name of an operation's method.
const char* toolkit_method(ToolkitOp op);
const char* toolkit_method(ToolkitScalar op);

/// The Python names of an operation's inputs, in signature order.
const char* toolkit_input_name(ToolkitOp op, unsigned input);
const char* toolkit_input_name(ToolkitScalar op, unsigned input);

/// Raises the message of the lowest bit of a nonzero status for `method`:
/// "<method> requires finite entries in <input>" or "<method> requires
/// <input> strictly inside the <cone> cone".
[[noreturn]] void refuse_toolkit_inputs(const char* method, const char* const* names, unsigned status,
                                        const char* cone);
[[noreturn]] void refuse_toolkit_inputs(ToolkitOp op, unsigned status, const char* cone);
[[noreturn]] void refuse_toolkit_inputs(ToolkitScalar op, unsigned status, const char* cone);

/// Raises "<method> is not defined for the zero cone".
[[noreturn]] void refuse_for_zero_cone(ToolkitOp op);

/// Refuses an alpha_max that is negative or not finite:
/// "<method> requires a finite, nonnegative alpha_max".
void check_alpha_max(ToolkitScalar op, double alpha_max);

/// The step-length operations of a cone, and whether an op is the inverse form.
/// Whether op needs a Jordan algebra (the scaling point, scaled point, scaling
/// application and Jordan operations); the zero and exponential cones offer
/// only the barrier oracles and the symmetric blocks.
CONES_HOST_DEVICE inline bool toolkit_needs_jordan_algebra(ToolkitOp op) {
    switch (op) {
        case ToolkitOp::barrier_gradient:
        case ToolkitOp::barrier_hessian:
        case ToolkitOp::dual_barrier_gradient:
        case ToolkitOp::symmetric_scaling:
        case ToolkitOp::symmetric_scaling_inverse: return false;
        default: return true;
    }
}

CONES_HOST_DEVICE inline bool is_step(ToolkitScalar op) { return op != ToolkitScalar::barrier_value; }
CONES_HOST_DEVICE inline bool is_inverse(ToolkitOp op) {
    return op == ToolkitOp::scaling_apply_inverse || op == ToolkitOp::symmetric_scaling_inverse;
}

/// Whether an operation writes a dense rows × rows block per cone.
CONES_HOST_DEVICE inline constexpr bool toolkit_writes_matrix(ToolkitOp op) {
    return op == ToolkitOp::barrier_hessian || op == ToolkitOp::symmetric_scaling ||
           op == ToolkitOp::symmetric_scaling_inverse;
}

/// f(std::integral_constant<ToolkitOp, op>{}) for the operation `op`.
template <class F>
CONES_HOST_DEVICE inline void toolkit_dispatch(ToolkitOp op, F f) {
    switch (op) {
        case ToolkitOp::barrier_gradient: return f(std::integral_constant<ToolkitOp, ToolkitOp::barrier_gradient>{});
        case ToolkitOp::barrier_hessian: return f(std::integral_constant<ToolkitOp, ToolkitOp::barrier_hessian>{});
        case ToolkitOp::dual_barrier_gradient:
            return f(std::integral_constant<ToolkitOp, ToolkitOp::dual_barrier_gradient>{});
        case ToolkitOp::scaling_point: return f(std::integral_constant<ToolkitOp, ToolkitOp::scaling_point>{});
        case ToolkitOp::scaled_point: return f(std::integral_constant<ToolkitOp, ToolkitOp::scaled_point>{});
        case ToolkitOp::scaling_apply: return f(std::integral_constant<ToolkitOp, ToolkitOp::scaling_apply>{});
        case ToolkitOp::scaling_apply_inverse:
            return f(std::integral_constant<ToolkitOp, ToolkitOp::scaling_apply_inverse>{});
        case ToolkitOp::symmetric_scaling: return f(std::integral_constant<ToolkitOp, ToolkitOp::symmetric_scaling>{});
        case ToolkitOp::symmetric_scaling_inverse:
            return f(std::integral_constant<ToolkitOp, ToolkitOp::symmetric_scaling_inverse>{});
        case ToolkitOp::jordan_product: return f(std::integral_constant<ToolkitOp, ToolkitOp::jordan_product>{});
        case ToolkitOp::jordan_divide: return f(std::integral_constant<ToolkitOp, ToolkitOp::jordan_divide>{});
    }
}

/// Number of array inputs an operation reads.
CONES_HOST_DEVICE inline unsigned toolkit_inputs(ToolkitOp op) {
    switch (op) {
        case ToolkitOp::barrier_gradient:
        case ToolkitOp::barrier_hessian:
        case ToolkitOp::dual_barrier_gradient: return 1;
        case ToolkitOp::scaling_apply:
        case ToolkitOp::scaling_apply_inverse: return 3;
        default: return 2;
    }
}

}  // namespace velmora::bexa::cones::cpp
