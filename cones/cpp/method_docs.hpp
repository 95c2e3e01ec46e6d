// Binding layer: the docstrings of the cone methods, composed from phrases
// every cone shares and the phrases that say what each cone computes.
#pragma once

#include <string>

namespace velmora::bexa::cones::cpp {

/// What one cone class computes, in the words of its docstrings.
struct ConeDocs {
    // Spliced between "Writes " and " of `input`", so this must read as a noun phrase.
    const char* cone;         ///< the class: which cone, dim and rows
    const char* projection;   ///< what project_into writes
    // Followed directly by ".", so the text carries no final period of its own.
    const char* violation;    ///< what violation returns
    // Comes after a colon and before ".", so it is a clause with no final period.
    const char* membership;   ///< when contains is true
    const char* block;        ///< what the scaling block H is
    // The scaling forms splice it between sentences, so it must end with a full stop. It is
    // followed either by kChecks, by a method note, or by " CUDA arrays…", each of which supplies
    // the space.
    const char* inputs;       ///< what the dense scaling forms accept, and what they raise
    // Followed directly by " On CUDA arrays…", so it must end a sentence.
    const char* fill_inputs;  ///< what the sparse fill accepts on host arrays, and what it raises
    // Appended right after "…non-finite entries." and before kQueued, so a non-empty note must
    // start with a space.
    const char* device_note;  ///< limits of the device scaling ("" when none)
};

namespace docs {

// Starts with a space so it can follow any sentence that ends in a period. It closes the device
// paragraph of every writing method: project, scaling_into, scaling_batch and sparse_fill.
inline constexpr const char* kQueued =
    " CUDA arrays (all on one device) run there: the work is enqueued on `stream` (a cudaStream_t as an int;"
    " 0 is the legacy default stream) and the call returns without waiting, so keep the arrays alive until"
    " the stream has run it. `stream` is ignored for host arrays.";
// The reducing methods (violation, contains) use this instead of kQueued, because they return a
// value and so must wait for the device.
inline constexpr const char* kWaits =
    " CUDA arrays run on their device: the reduction runs on the legacy default stream and the call waits for"
    " its result (synchronise a non-blocking stream that wrote `input` first).";
// Ends every composed docstring. Because of its leading space, the text before it must end with a
// full stop.
inline constexpr const char* kChecks =
    " Raises RuntimeError with a fixed message for a wrong length (\"<name> expected <n> entries, got <m>\"),"
    " arrays on different devices, or CUDA arrays without a usable device; TypeError for another dtype, shape,"
    " layout or alignment.";

// For example, a projection of "the nearest point of the cone" yields "Writes the nearest point of
// the cone of `input` into `output` (…)", followed by the queue and check sentences.
inline std::string project(const ConeDocs& d) {
    return std::string("Writes ") + d.projection +
           " of `input` into `output` (each `rows` entries; `output` may be `input`)." + kQueued + kChecks;
}

inline std::string violation(const ConeDocs& d) { return std::string(d.violation) + "." + kWaits + kChecks; }

// The cone's own membership clause follows a fixed opening and a colon.
inline std::string contains(const ConeDocs& d) {
    return std::string("True when `input` (`rows` entries) lies in the cone within `atol`: ") + d.membership +
           "." + kWaits + kChecks;
}

// The three unit-vector docstrings are fixed texts shared by every cone. They differ only in how
// the vector is returned.
inline constexpr const char* kUnitVector =
    "The standard basis vector e_index of length `rows`, as a list of floats. Raises RuntimeError \"unit vector"
    " index out of range\" unless index < rows.";
inline constexpr const char* kUnitVectorArray =
    "The standard basis vector e_index of length `rows`, as a new NumPy float64 array. Raises RuntimeError"
    " \"unit vector index out of range\" unless index < rows.";
inline constexpr const char* kUnitVectorInto =
    "Writes e_index into `output` (`rows` entries, a host array). Raises RuntimeError \"unit vector index out"
    " of range\" unless index < rows, or \"output must be a CPU vector for dense helper output\".";

// `result` sits between the block sentence and the sentence about s and z. Any trailing space it
// needs is already supplied by the literal after it.
inline std::string dense_scaling(const ConeDocs& d, const char* result) {
    return std::string("The scaling block H with H·s = z: ") + d.block + ". " + result +
           " s and z (`rows` entries each) are host arrays (a CUDA array raises \"<name> must be a CPU vector for"
           " dense NT scaling\"). " + d.inputs + kChecks;
}

// Unlike dense_scaling, this states that device inputs go unchecked, and it can run queued on CUDA
// arrays.
inline std::string scaling_into(const ConeDocs& d) {
    return std::string("Writes the scaling block H with H·s = z (") + d.block +
           ") into `output`, row-major (`rows`² entries). On host arrays " + d.inputs +
           " CUDA arrays are not tested: inputs outside the cone give non-finite entries." + d.device_note + kQueued +
           kChecks;
}

// `method` is inserted after the host-input text; kCustomMethod and kCublasMethod fit there
// because each begins with a space.
inline std::string scaling_batch(const ConeDocs& d, const char* method) {
    return std::string("Writes `batch` scaling blocks H_b with H_b·s_b = z_b (") + d.block +
           ") end to end into `output`: s and z hold `batch` vectors of `rows` entries, `output` `batch`"
           " row-major `rows` × `rows` matrices. On host arrays " + d.inputs + method +
           " CUDA arrays are not tested: inputs outside the cone give non-finite entries." + d.device_note + kQueued +
           kChecks;
}

// `form` names the sparse layout and completes the phrase "in … form".
inline std::string sparse_fill(const ConeDocs& d, const char* form) {
    return std::string("Writes the scaling block H (") + d.block + ") into the values of a sparse matrix in " +
           form +
           " form whose rows and columns row_offset … row_offset + rows − 1 hold this cone: a stored entry there"
           " gets H's entry, a stored entry of those rows in another column gets 0.0, other rows are left alone."
           " `values` has one entry per stored entry; s and z have `rows` entries. On host arrays the pattern is"
           " checked as it is walked (a bad index raises RuntimeError; entries of earlier rows stay written) and " +
           d.fill_inputs +
           " On CUDA arrays bad index contents are never reported: negative or out-of-block columns give 0.0,"
           " entries at or beyond len(values) and malformed rows are skipped, and s and z are not tested." +
           kQueued + kChecks;
}

// A complete docstring on its own, built from no ConeDocs.
inline constexpr const char* kDefaultMethod =
    "The device method that nt_scaling_matrix_batch_into uses for this cone and `batch`: \"custom\" (the"
    " module's own kernels), \"cublas\" (strided-batched cuBLAS products) or, for PSD orders 1 and 2,"
    " \"analytic\" (closed forms). Touches no device.";
inline constexpr const char* kCustomMethod =
    " This form always takes the \"custom\" device method (on host arrays it is nt_scaling_matrix_batch_into).";
inline constexpr const char* kCublasMethod =
    " This form always takes the \"cublas\" device method, through cuBLAS strided-batched products, and"
    " accepts CUDA arrays only (host arrays raise RuntimeError \"<cone> cuBLAS NT scaling requires CUDA"
    " arrays\").";

}  // namespace docs

}  // namespace velmora::bexa::cones::cpp
