// Binding layer: the method table shared by every cone class. Each method
// builds its views in signature order, checks device agreement, then hands the
// raw buffers to the cone's host routine or, for CUDA arrays, to its device
// routine. `Ops` is a plain struct of static functions (no virtual calls).
#pragma once

#include <cstdint>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "hmatrix.hpp"
#include "method_docs.hpp"
#include "results.hpp"
#include "array_views.hpp"

namespace velmora::bexa::cones::cpp {

namespace nb = nanobind;

/// The host batch routine of a cone, bound to one cone record.
template <class Ops, class Bound>
auto host_scaling(const Bound& self) {
    // Captures self by reference, so the callable is valid only while the cone record lives; each
    // binding builds it and passes it straight into scaling_batch_call within one Python call.
    return [&self](const double* s, const double* z, double* out, std::uint64_t batch) {
        Ops::scaling_batch_host(self, s, z, out, batch);
    };
}

/// A device batch routine of a cone (by default the one that
/// nt_scaling_matrix_batch_into uses), bound to one cone record.
template <class Ops, class Bound>
auto device_scaling(const Bound& self,
                    void (*routine)(const Bound&, const double*, const double*, double*, std::uint64_t, int,
                                    std::uint64_t) = &Ops::scaling_batch_device) {
    // The routine pointer is copied into the closure while self is taken by reference;
    // bind_device_method_choice passes the custom or cuBLAS routine here, and the plain bindings
    // keep the default.
    return [&self, routine](const double* s, const double* z, double* out, std::uint64_t batch, int device,
                            std::uint64_t stream) { routine(self, s, z, out, batch, device, stream); };
}

/// Checks of every scaling `_into` form (s, z: batch·rows; output:
/// rows·rows·batch, each product refused if it does not fit in 64 bits), then
/// host(s, z, output, batch) or, for CUDA arrays, device(s, z, output, batch,
/// device id, stream).
template <class Ops, class Bound, class Host, class Device>
void scaling_batch_call(const Bound& self, const ReadArray& s, const ReadArray& z, const WriteArray& output,
                        std::uint64_t batch, std::uint64_t stream, Host host, Device device) {
    // Every length checked below derives from rows, the entries of one cone vector.
    const std::uint64_t rows = Ops::rows(self);
    // s must hold exactly batch·rows entries; for example, batch 4 and rows 3 require 12.
    const auto sv = make_view_of_length(s, expected_length(batch, rows, "s"), "s");
    const auto zv = make_view_of_length(z, expected_length(batch, rows, "z"), "z");
    // The output length is built from two checked products, rows·rows and then that times batch,
    // so each multiplication is refused on its own if it overflows 64 bits; rows 3 and batch 4
    // give 9, then 36.
    const std::uint64_t square = expected_length(rows, rows, "output");
    const auto out = make_view_of_length(output, expected_length(square, batch, "output"), "output");
    // Device agreement is checked only after every length, z against s first and then the output
    // against s, so a caller with both faults sees the length error.
    require_same_input_device(sv, zv);
    require_same_output_device(sv, out);
    // s decides the path; the checks above ensure z and the output sit on the same device, so
    // sv.device_id serves all three.
    if (sv.on_cuda()) {
        // Confirmed before the device routine is called, as in every CUDA branch of this file.
        require_cuda_runtime();
        device(sv.data, zv.data, out.data, batch, sv.device_id, stream);
    } else {
        // The copy buffers live until host returns, so any pointer that disjoint_from hands back
        // into them stays valid for the whole host call.
        std::vector<double> s_copy, z_copy;
        host(disjoint_from(sv, out, false, s_copy), disjoint_from(zv, out, false, z_copy), out.data, batch);
    }
}

/// Binds dim, rows and the methods from project_into through
/// nt_scaling_matrix_batch_into, in their registration order.
template <class Ops, class Bound>
void bind_cone_methods(nb::class_<Bound>& cls) {
    using nb::arg;
    // The per-cone documentation table, from which the docs builders produce the text of each
    // method below.
    const ConeDocs& d = Ops::docs;
    cls.def_prop_ro("dim", [](const Bound& self) { return Ops::dim(self); }, "The cone's dimension, as constructed.")
        .def_prop_ro(
            "rows", [](const Bound& self) { return Ops::rows(self); },
            "The length of one cone vector: the entries of `input`, `s`, `z` and every unit vector.")
        .def(
            "project_into",
            [](const Bound& self, ReadArray input, WriteArray output, std::uint64_t stream) {
                // input and output must both be exactly rows long; there is no batch here, so no
                // product check.
                const std::uint64_t rows = Ops::rows(self);
                const auto in = make_view_of_length(input, rows, "input");
                const auto out = make_view_of_length(output, rows, "output");
                // With a single input, only the output needs a device check against it.
                require_same_output_device(in, out);
                if (in.on_cuda()) {
                    require_cuda_runtime();
                    Ops::project_device(self, in.data, out.data, in.device_id, stream);
                } else {
                    // copy lives until project_host returns; here disjoint_from gets true, where
                    // every scaling and sparse call passes false.
                    std::vector<double> copy;
                    Ops::project_host(self, disjoint_from(in, out, true, copy), out.data);
                }
            },
            arg("input").noconvert(), arg("output").noconvert(), arg("stream") = 0, docs::project(d).c_str())
        .def(
            "violation",
            [](const Bound& self, ReadArray input) {
                // violation takes no stream: the device routine gets only the device id, and the
                // double it returns goes straight back to Python.
                const auto in = make_view_of_length(input, Ops::rows(self), "input");
                if (in.on_cuda()) {
                    require_cuda_runtime();
                    return Ops::violation_device(self, in.data, in.device_id);
                }
                return Ops::violation_host(self, in.data);
            },
            arg("input").noconvert(), docs::violation(d).c_str())
        .def(
            "contains",
            [](const Bound& self, ReadArray input, double atol) {
                // atol is passed unchanged to the host or device membership test; its default of
                // 1e-8 comes from the argument declaration below.
                const auto in = make_view_of_length(input, Ops::rows(self), "input");
                if (in.on_cuda()) {
                    require_cuda_runtime();
                    return Ops::contains_device(self, in.data, atol, in.device_id);
                }
                return Ops::contains_host(self, in.data, atol);
            },
            arg("input").noconvert(), arg("atol") = 1e-8, docs::contains(d).c_str())
        .def(
            "unit_vector",
            [](const Bound& self, std::uint64_t index) { return make_unit_vector_list(Ops::rows(self), index); },
            arg("index"), docs::kUnitVector)
        .def(
            "unit_vector_array",
            [](const Bound& self, std::uint64_t index) { return make_unit_vector_array(Ops::rows(self), index); },
            arg("index"), docs::kUnitVectorArray)
        .def(
            "unit_vector_into",
            [](const Bound& self, std::uint64_t index, WriteArray output) {
                // There is no device branch here: write_unit_vector writes through out.data, and
                // the output view must be dense and rows long.
                const std::uint64_t rows = Ops::rows(self);
                const auto out = make_dense_output_view(output, rows, "output");
                write_unit_vector(out.data, rows, index);
            },
            arg("index"), arg("output").noconvert(), docs::kUnitVectorInto)
        .def(
            "nt_scaling_matrix",
            [](const Bound& self, ReadArray s, ReadArray z) {
                // The list form accepts dense input views only, with no device branch, and hands
                // the raw pointers to Ops::scaling_list, which builds the rows² values returned.
                const std::uint64_t rows = Ops::rows(self);
                const auto sv = make_dense_nt_input_view(s, rows, "s");
                const auto zv = make_dense_nt_input_view(z, rows, "z");
                return Ops::scaling_list(self, sv.data, zv.data);
            },
            arg("s").noconvert(), arg("z").noconvert(),
            docs::dense_scaling(d, "Returned as a flat row-major list of `rows`² floats.").c_str())
        .def(
            "nt_scaling_matrix_array",
            [](const Bound& self, ReadArray s, ReadArray z) {
                // The checks match nt_scaling_matrix; only the returned container differs, built
                // by Ops::scaling_array.
                const std::uint64_t rows = Ops::rows(self);
                const auto sv = make_dense_nt_input_view(s, rows, "s");
                const auto zv = make_dense_nt_input_view(z, rows, "z");
                return Ops::scaling_array(self, sv.data, zv.data);
            },
            arg("s").noconvert(), arg("z").noconvert(),
            docs::dense_scaling(d, "Returned as a new (`rows`, `rows`) NumPy float64 array.").c_str())
        .def(
            "nt_scaling_matrix_into",
            [](const Bound& self, ReadArray s, ReadArray z, WriteArray output, std::uint64_t stream) {
                // batch is fixed at 1, so s and z need rows entries and the output needs rows²;
                // the host and device routines are the plain batch ones.
                scaling_batch_call<Ops>(self, s, z, output, 1, stream, host_scaling<Ops>(self),
                                        device_scaling<Ops>(self));
            },
            arg("s").noconvert(), arg("z").noconvert(), arg("output").noconvert(), arg("stream") = 0,
            docs::scaling_into(d).c_str())
        .def(
            "nt_scaling_matrix_batch_into",
            [](const Bound& self, ReadArray s, ReadArray z, WriteArray output, std::uint64_t batch,
               std::uint64_t stream) {
                // This takes the same path as nt_scaling_matrix_into with the caller's batch, so
                // one call covers batch pairs of s and z stored end to end.
                scaling_batch_call<Ops>(self, s, z, output, batch, stream, host_scaling<Ops>(self),
                                        device_scaling<Ops>(self));
            },
            arg("s").noconvert(), arg("z").noconvert(), arg("output").noconvert(), arg("batch"),
            arg("stream") = 0, docs::scaling_batch(d, "").c_str());
}

/// Binds nt_scaling_matrix_default_method, nt_scaling_matrix_batch_custom_into
/// and nt_scaling_matrix_batch_cublas_into (second-order and PSD cones). On host
/// arrays the custom form is the plain batch and the cuBLAS form is refused
/// with `cublas_host_message` after the length and device checks.
template <class Ops, class Bound>
void bind_device_method_choice(nb::class_<Bound>& cls, const char* cublas_host_message) {
    using nb::arg;
    cls.def(
           "nt_scaling_matrix_default_method",
           [](const Bound& self, std::uint64_t batch) {
               // The method chosen by default_method for this batch goes through method_name and
               // is copied into a std::string, so Python receives an owned string.
               return std::string(method_name(Ops::default_method(self, batch)));
           },
           arg("batch") = 1, docs::kDefaultMethod)
        .def(
            "nt_scaling_matrix_batch_custom_into",
            [](const Bound& self, ReadArray s, ReadArray z, WriteArray output, std::uint64_t batch,
               std::uint64_t stream) {
                // On the host, the custom form runs the plain host batch; only the device routine
                // differs.
                scaling_batch_call<Ops>(self, s, z, output, batch, stream, host_scaling<Ops>(self),
                                        device_scaling<Ops>(self, &Ops::scaling_batch_custom_device));
            },
            arg("s").noconvert(), arg("z").noconvert(), arg("output").noconvert(), arg("batch"),
            arg("stream") = 0, docs::scaling_batch(Ops::docs, docs::kCustomMethod).c_str())
        .def(
            "nt_scaling_matrix_batch_cublas_into",
            [cublas_host_message](const Bound& self, ReadArray s, ReadArray z, WriteArray output,
                                  std::uint64_t batch, std::uint64_t stream) {
                // The host callable runs only after every length and device check, so a host array
                // of the wrong length reports the length error rather than cublas_host_message.
                scaling_batch_call<Ops>(
                    self, s, z, output, batch, stream,
                    [cublas_host_message](const double*, const double*, double*, std::uint64_t) {
                        // Reached only on the host path; this callable writes nothing to output.
                        fail(cublas_host_message);
                    },
                    device_scaling<Ops>(self, &Ops::scaling_batch_cublas_device));
            },
            arg("s").noconvert(), arg("z").noconvert(), arg("output").noconvert(), arg("batch"),
            arg("stream") = 0, docs::scaling_batch(Ops::docs, docs::kCublasMethod).c_str());
}

/// Device agreement of a sparse fill, all against s: z, the values, then the
/// first and the second index array.
template <class I>
void require_pattern_devices(const ArrayView<const double>& s, const ArrayView<const double>& z,
                             const ArrayView<double>& values, const ArrayView<I>& first, const ArrayView<I>& second) {
    // s is the reference for every check, and this order decides which message appears when
    // several arrays disagree.
    require_same_input_device(s, z);
    require_same_output_device(s, values);
    if (!same_device(s, first)) {
        fail("first sparse index must live on the same device as the cone vectors");
    }
    if (!same_device(s, second)) {
        fail("second sparse index must live on the same device as the cone vectors");
    }
}

/// The checks of a CSR fill in their fixed order, then device(fill) for CUDA
/// arrays (after the indptr length check) or host(s, z, pattern) on the host;
/// `size` is the cone's dim, blocks or order for the device.
template <class Ops, class Bound, class Device, class Host>
void csr_fill_call(const Bound& self, const ReadArray& s, const ReadArray& z, const IndexArray& indptr,
                   const IndexArray& indices, const WriteArray& values, std::uint64_t row_offset, std::uint64_t stream,
                   std::uint64_t size, Device device, Host host) {
    // s and z are rows long; values must match indices in length, one value per stored entry.
    const std::uint64_t rows = Ops::rows(self);
    const auto sv = make_view_of_length(s, rows, "s");
    const auto zv = make_view_of_length(z, rows, "z");
    const auto pv = make_view(indptr, "indptr");
    const auto iv = make_view(indices, "indices");
    const auto vv = make_view_of_length(values, iv.length, "values");
    // Device agreement follows all the lengths, in the fixed order of require_pattern_devices.
    require_pattern_devices(sv, zv, vv, pv, iv);
    if (sv.on_cuda()) {
        require_cuda_runtime();
        // The indptr length is checked against row_offset and rows only on this path; on the host,
        // csr_fill receives pv.length inside the pattern instead.
        check_csr_indptr_length(pv.length, row_offset, rows);
        // first carries indptr and second carries indices; nnz is the values length, and size is
        // the cone-specific count passed in by the binding.
        device(DeviceSparseFill{sv.data, zv.data, pv.data, iv.data, vv.data, vv.length, size, row_offset,
                                sv.device_id, stream});
        return;
    }
    // The index copies are std::int64_t buffers, scoped like the double ones so they stay alive
    // until host returns.
    std::vector<double> s_copy, z_copy;
    std::vector<std::int64_t> p_copy, i_copy;
    host(disjoint_from(sv, vv, false, s_copy), disjoint_from(zv, vv, false, z_copy),
         CsrPattern{disjoint_from(pv, vv, false, p_copy), pv.length, disjoint_from(iv, vv, false, i_copy), vv.data,
                    vv.length});
}

/// The checks of a COO fill in their fixed order, then device(fill) or host(s, z, pattern).
template <class Ops, class Bound, class Device, class Host>
void coo_fill_call(const Bound& self, const ReadArray& s, const ReadArray& z, const IndexArray& row_indices,
                   const IndexArray& col_indices, const WriteArray& values, std::uint64_t row_offset,
                   std::uint64_t stream, std::uint64_t size, Device device, Host host) {
    // row_indices sets the entry count, and values must match it.
    const std::uint64_t rows = Ops::rows(self);
    const auto sv = make_view_of_length(s, rows, "s");
    const auto zv = make_view_of_length(z, rows, "z");
    const auto rv = make_view(row_indices, "row_indices");
    const auto cv = make_view(col_indices, "col_indices");
    const auto vv = make_view_of_length(values, rv.length, "values");
    // col_indices must pair one to one with row_indices; this is checked before device agreement,
    // so a length mismatch is reported ahead of a device mismatch.
    check_vector_length(cv.length, rv.length, "COO col_indices");
    require_pattern_devices(sv, zv, vv, rv, cv);
    if (sv.on_cuda()) {
        require_cuda_runtime();
        // For COO, first is row_indices and second is col_indices.
        device(DeviceSparseFill{sv.data, zv.data, rv.data, cv.data, vv.data, vv.length, size, row_offset,
                                sv.device_id, stream});
        return;
    }
    std::vector<double> s_copy, z_copy;
    std::vector<std::int64_t> r_copy, c_copy;
    // Every read array is made disjoint from values, the only buffer written.
    host(disjoint_from(sv, vv, false, s_copy), disjoint_from(zv, vv, false, z_copy),
         CooPattern{disjoint_from(rv, vv, false, r_copy), disjoint_from(cv, vv, false, c_copy), vv.data, vv.length});
}

/// Binds hmatrix_csr_values_into and hmatrix_coo_values_into: checks in their
/// fixed order, then the device fill, or on the host the cone's input test and
/// block (Ops::fill_block) followed by the pattern walk. Ops names its device
/// entry points (hmatrix_csr_cuda, hmatrix_coo_cuda) and the size they take.
template <class Ops, class Bound>
void bind_hmatrix_methods(nb::class_<Bound>& cls) {
    using nb::arg;
    cls.def(
           "hmatrix_csr_values_into",
           [](const Bound& self, ReadArray s, ReadArray z, IndexArray indptr, IndexArray indices, WriteArray values,
              std::uint64_t row_offset, std::uint64_t stream) {
               // Ops::device_size supplies the dim, blocks or order that the device fill takes;
               // the host lambda captures self and row_offset by reference, and both outlive this
               // call.
               csr_fill_call<Ops>(
                   self, s, z, indptr, indices, values, row_offset, stream, Ops::device_size(self),
                   [](const DeviceSparseFill& fill) { Ops::hmatrix_csr_cuda(fill); },
                   [&](const double* sd, const double* zd, const CsrPattern& pattern) {
                       // Ops::fill_block builds the cone's block from s and z, then csr_fill walks
                       // the pattern with the cone's rows and row_offset.
                       csr_fill(pattern, Ops::rows(self), row_offset, Ops::fill_block(self, sd, zd));
                   });
           },
           arg("s").noconvert(), arg("z").noconvert(), arg("indptr").noconvert(), arg("indices").noconvert(),
           arg("values").noconvert(), arg("row_offset") = 0, arg("stream") = 0,
           docs::sparse_fill(Ops::docs, "CSR (`indptr`, `indices`)").c_str())
        .def(
            "hmatrix_coo_values_into",
            [](const Bound& self, ReadArray s, ReadArray z, IndexArray row_indices, IndexArray col_indices,
               WriteArray values, std::uint64_t row_offset, std::uint64_t stream) {
                // The COO fill uses the same size and capture scheme as the CSR binding, with the
                // COO device entry point.
                coo_fill_call<Ops>(
                    self, s, z, row_indices, col_indices, values, row_offset, stream, Ops::device_size(self),
                    [](const DeviceSparseFill& fill) { Ops::hmatrix_coo_cuda(fill); },
                    [&](const double* sd, const double* zd, const CooPattern& pattern) {
                        // coo_fill walks each stored (row, column) pair against the block from
                        // Ops::fill_block, offset by row_offset.
                        coo_fill(pattern, Ops::rows(self), row_offset, Ops::fill_block(self, sd, zd));
                    });
            },
            arg("s").noconvert(), arg("z").noconvert(), arg("row_indices").noconvert(),
            arg("col_indices").noconvert(), arg("values").noconvert(), arg("row_offset") = 0, arg("stream") = 0,
            docs::sparse_fill(Ops::docs, "COO (`row_indices`, `col_indices`, one pair per stored entry)").c_str());
}

}  // namespace velmora::bexa::cones::cpp
