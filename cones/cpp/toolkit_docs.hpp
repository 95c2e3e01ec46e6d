// Binding layer: the docstrings of the toolkit methods, composed from phrases
// every cone shares and the phrases that say what each cone computes.
#pragma once

#include <string>

#include "method_docs.hpp"

namespace velmora::bexa::cones::cpp {

/// What one cone's toolkit computes, in the words of its docstrings.
struct ToolkitDocs {
    // Spliced into the RuntimeError texts of toolkit_host_test and scalar_refusals right after
    // "strictly inside the ", so it must read correctly in that position as well as in the
    // docstring prose.
    const char* cone;      ///< "the second-order cone" (messages name it "second-order")
    const char* barrier;   ///< the barrier F and its degree
    // A null here drops the interior clause from both toolkit_host_test and scalar_refusals, so
    // the docstrings of such a cone promise only the finiteness test.
    const char* interior;  ///< what strictly inside means
    const char* point;     ///< the scaling point w
    const char* block;     ///< H = P(w) and its inverse
    const char* jordan;    ///< the Jordan product
    const char* step;      ///< how the step length is found
    // Only dual_barrier_gradient reads this; a cone that is not self-scaled has to replace the
    // default, since the default asserts ∇F*(z) = ∇F(z).
    const char* conjugate = "for this self-scaled cone it equals ∇F(z), so −∇F*(z) is the primal point whose"
                            " −∇F is z";  ///< what ∇F* is
    const char* dual_cone = nullptr;       ///< the dual cone's name in messages, when not the cone's own
};

namespace docs {

// Every phrase constant starts with a space and ends a sentence, so the builders below can append
// them with plain concatenation after a period.
inline constexpr const char* kToolkitBatch =
    " `batch` cones end to end (every array `batch`·`rows` entries unless said otherwise).";
inline constexpr const char* kToolkitChecks =
    " Raises RuntimeError with a fixed message for a wrong length (\"<name> expected <n> entries, got <m>\"),"
    " arrays on different devices, or CUDA arrays without a usable device; TypeError for another dtype, shape,"
    " layout or alignment.";
// Used by the array-writing methods, which return before the stream finishes; kToolkitWaits goes
// with barrier_value and the step lengths, which must hand back a float and so test their inputs
// on the device as well.
inline constexpr const char* kToolkitQueued =
    " CUDA arrays (all on one device) run there, enqueued on `stream` (a cudaStream_t as an int; 0 is the legacy"
    " default stream) without waiting; their inputs are not tested (inputs outside the cone give non-finite"
    " entries). `stream` is ignored for host arrays.";
inline constexpr const char* kToolkitWaits =
    " CUDA arrays (all on one device) run there on `stream` (a cudaStream_t as an int; 0 is the legacy default"
    " stream); the call waits for that stream only, so it is safe on non-blocking streams, and tests the inputs"
    " there as on the host.";

// Builds the host-side refusal clause: finiteness is always stated, and the interior sentence is
// added only when the operation names inputs to test and the cone defines interior. For example,
// jordan_product passes no interior inputs and gets only the finiteness sentence, while
// jordan_divide passes "lam".
inline std::string toolkit_host_test(const ToolkitDocs& d, const char* method, const char* interior_inputs,
                                     const char* finite_inputs) {
    std::string text = " On host arrays every entry must be finite (else RuntimeError \"";
    text += method;
    text += " requires finite entries in <input>\")";
    if (interior_inputs[0] != '\0' && d.interior != nullptr) {
        text += std::string(", and ") + interior_inputs + " strictly inside the cone (" + d.interior +
                "; else RuntimeError \"" + method + " requires <input> strictly inside the " + d.cone + "\")";
    }
    (void)finite_inputs;
    // The closing promise that a refused call writes no output; symmetric_block qualifies it
    // afterwards with the partial-write exception.
    return text + "; nothing is written then.";
}

inline std::string barrier_degree(const ToolkitDocs& d) {
    // For example, a barrier phrase "F(s) = −log s, ν = 1" gives "The degree ν of the cone's
    // barrier: F(s) = −log s, ν = 1.".
    return std::string("The degree ν of the cone's barrier: ") + d.barrier + ".";
}

/// The RuntimeError clause of a float-returning method.
inline std::string scalar_refusals(const ToolkitDocs& d, const char* method, const char* x) {
    // For method "step_length" and x "s", this yields ' RuntimeError "step_length requires finite
    // entries in <input>" or "step_length requires s strictly inside the …" (interior).', with the
    // second message omitted when d.interior is null.
    std::string text = std::string(" RuntimeError \"") + method + " requires finite entries in <input>\"";
    if (d.interior != nullptr) {
        text += std::string(" or \"") + method + " requires " + x + " strictly inside the " + d.cone + "\" (" +
                d.interior + ")";
    }
    return text + ".";
}

inline std::string barrier_value(const ToolkitDocs& d) {
    // Float-returning, so it takes kToolkitWaits rather than kToolkitQueued, and its refusals come
    // from scalar_refusals rather than toolkit_host_test.
    return std::string("The barrier value F(s), summed over the batch: ") + d.barrier + "." + kToolkitBatch +
           scalar_refusals(d, "barrier_value", "s") + kToolkitWaits + kToolkitChecks;
}

inline std::string barrier_gradient(const ToolkitDocs& d) {
    return std::string("Writes the barrier gradient ∇F(s) into `output`: ") + d.barrier + "." + kToolkitBatch +
           toolkit_host_test(d, "barrier_gradient_into", "s", "") + kToolkitQueued + kToolkitChecks;
}

inline std::string barrier_hessian(const ToolkitDocs& d) {
    // kToolkitBatch is left out here because the output length differs from batch·rows and is
    // stated inline as batch·rows².
    return std::string("Writes the barrier Hessian ∇²F(s) into `output`, dense and row-major, `rows` × `rows` per"
                       " cone (`output` `batch`·`rows`² entries): ") +
           d.barrier + "." + toolkit_host_test(d, "barrier_hessian_into", "s", "") + kToolkitQueued + kToolkitChecks;
}

inline std::string dual_barrier_gradient(const ToolkitDocs& d) {
    return std::string("Writes ∇F*(z), the gradient of the conjugate barrier, into `output`: ") + d.conjugate +
           "." + kToolkitBatch + toolkit_host_test(d, "dual_barrier_gradient_into", "z", "") + kToolkitQueued +
           kToolkitChecks;
}

inline std::string scaling_point(const ToolkitDocs& d) {
    // The method name passed to toolkit_host_test must match the bound Python name, since it
    // appears verbatim in the documented error message.
    return std::string("Writes the scaling point w of the pair (s, z) into `output`: the interior point with"
                       " P(w)·s = z (P the quadratic representation); ") +
           d.point + "." + kToolkitBatch + toolkit_host_test(d, "scaling_point_into", "s and z", "") +
           kToolkitQueued + kToolkitChecks;
}

inline std::string scaled_point(const ToolkitDocs& d) {
    // No per-cone phrase is used; W is defined through P(w^½) for every cone that has a Jordan
    // algebra.
    return std::string("Writes the scaled point λ = W·s = W⁻¹·z into `output`, W = P(w^½) the symmetric positive"
                       " definite scaling with W² = H = P(w).") +
           kToolkitBatch + toolkit_host_test(d, "scaled_point_into", "s and z", "") + kToolkitQueued +
           kToolkitChecks;
}

inline std::string scaling_apply(const ToolkitDocs& d) {
    // Only s and z are named for the interior test; x goes through the finiteness test alone.
    return std::string("Writes W·x (or W⁻¹·x with inverse=True) into `output`, W = P(w^½) the scaling of the pair"
                       " (s, z), without forming W (O(rows) per second-order cone).") +
           kToolkitBatch + toolkit_host_test(d, "scaling_apply_into", "s and z", "x") + kToolkitQueued +
           kToolkitChecks;
}

inline std::string symmetric_block(const ToolkitDocs& d) {
    // The partial-write sentence follows the host test because the symmetric blocks write the
    // cones before the first failing one, matching checked_cones, which does not refuse these two
    // operations up front.
    return std::string("Writes the symmetric scaling block H with H·s = z (inverse=True: H⁻¹, for KKT forms that"
                       " hold −H⁻¹) into `output`, row-major, `rows` × `rows` per cone (`output` `batch`·`rows`²"
                       " entries), and returns how many triples took the dual scaling (0 but for the exponential"
                       " cone): ") +
           d.block + "." + kToolkitBatch + toolkit_host_test(d, "symmetric_scaling_matrix_into", "s and z", "") +
           " (except that the blocks before the first failing cone are written)." + kToolkitQueued + kToolkitChecks;
}

inline std::string symmetric_fill(const ToolkitDocs& d, const char* method, const char* form) {
    // `form` names the sparse layout and `method` the bound fill; the text reuses d.block and
    // points to the hmatrix fills for the pattern rules instead of restating them.
    return std::string("Writes the symmetric scaling block H (inverse=True: H⁻¹; ") + d.block +
           ") into the values of a sparse matrix in " + form +
           " form whose rows and columns row_offset … row_offset + rows − 1 hold this cone: a stored entry there"
           " gets H's entry, a stored entry of those rows in another column gets 0.0, other rows are left alone."
           " `values` has one entry per stored entry; s and z have `rows` entries. Returns how many triples took"
           " the dual scaling (0 but for the exponential cone). The pattern's checks, messages and partial writes"
           " are those of the hmatrix fills." + toolkit_host_test(d, method, "s and z", "") +
           " On CUDA arrays bad index contents are never reported (as for the hmatrix fills), and s and z are not"
           " tested." + kToolkitQueued + kToolkitChecks;
}

inline std::string jordan_product(const ToolkitDocs& d) {
    // An empty list of interior inputs: u and v are only required to be finite.
    return std::string("Writes the Jordan product u∘v into `output`: ") + d.jordan + "." + kToolkitBatch +
           toolkit_host_test(d, "jordan_product_into", "", "u and v") + kToolkitQueued + kToolkitChecks;
}

inline std::string jordan_divide(const ToolkitDocs& d) {
    // lam must be interior, since dividing by it in the Jordan sense needs that, while r is only
    // tested for finiteness.
    return std::string("Writes x with lam∘x = r into `output` (") + d.jordan + ")." + kToolkitBatch +
           toolkit_host_test(d, "jordan_divide_into", "lam", "r") + kToolkitQueued + kToolkitChecks;
}

inline std::string step_length(const ToolkitDocs& d, bool dual) {
    // The dual flag switches the method name, the input names and "cone" versus "dual cone"
    // together; with dual=true the text reads "The largest α in [0, alpha_max] with z + α·dz in
    // the closed dual cone".
    const char* method = dual ? "dual_step_length" : "step_length";
    const char* x = dual ? "z" : "s";
    const char* dx = dual ? "dz" : "ds";
    // The alpha_max refusal comes before the input refusals, the order in which run_toolkit_scalar
    // checks them.
    return std::string("The largest α in [0, alpha_max] with ") + x + " + α·" + dx + " in the closed " +
           (dual ? "dual cone" : "cone") + ", the minimum over the batch: " + d.step + "." + kToolkitBatch +
           " RuntimeError \"" + method + " requires a finite, nonnegative alpha_max\";" +
           scalar_refusals(d, method, x) + kToolkitWaits + kToolkitChecks;
}

inline std::string project_batch(const ConeDocs& d, const char* note) {
    // Uses ConeDocs and the kQueued and kChecks phrases from method_docs.hpp rather than the
    // toolkit ones; `note` is appended right after "cone.", so it must supply its own leading
    // space.
    return std::string("Writes ") + d.projection + " of each of `batch` cone vectors, end to end in `input` and"
           " `output` (`batch`·`rows` entries each): on host arrays exactly what project_into writes for each" +
           " cone." + note + kQueued + kChecks;
}

inline std::string project_dual(const char* what) {
    // `what` describes the per-cone result and should carry no final period, since one is added
    // before the no-raise sentence.
    return std::string("Writes the Euclidean projection onto the dual cone of each of `batch` cone vectors, end to"
                       " end in `input` and `output` (`batch`·`rows` entries each): ") +
           what + ". Projections raise nothing for values." + kQueued + kChecks;
}

}  // namespace docs

}  // namespace velmora::bexa::cones::cpp
