// Binding layer: the toolkit methods every cone class shares, bound after the
// scaling and fill methods. Each builds its views in signature order (each
// array's length, then its device kind), checks device agreement (inputs
// against the first, then the output), CUDA availability and alpha_max, and
// hands the raw buffers to the cone's host or device entry point, which tests
// the inputs themselves.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include <nanobind/nanobind.h>

#include "array_views.hpp"
#include "parallel.hpp"
#include "cone_methods.hpp"
#include "hmatrix.hpp"
#include "toolkit.hpp"
#include "toolkit_docs.hpp"

namespace velmora::bexa::cones::cpp {

namespace nb = nanobind;

/// The toolkit's entry points of one cone class, which its Ops inherit: host
/// and device, array and float operations, the device symmetric fill and the
/// host symmetric fill block.
template <auto Host, auto ScalarHost, auto Device, auto ScalarDevice, auto FillDevice, class FillBlock>
struct ToolkitEntryPoints {
    static constexpr auto toolkit_host = Host;
    static constexpr auto toolkit_scalar_host = ScalarHost;
    static constexpr auto toolkit_device = Device;
    static constexpr auto toolkit_scalar_device = ScalarDevice;
    static constexpr auto symmetric_fill_cuda = FillDevice;
    using SymmetricFillBlock = FillBlock;
};

/// Runs `op` over `batch` cones (inputs[k] are its arrays in signature order);
/// returns how many triples of an exponential cone's symmetric blocks took the
/// dual scaling (0 for every other operation and cone).
template <class Ops, class Bound>
std::uint64_t run_toolkit(const Bound& self, ToolkitOp op, const ReadArray* const* inputs, const WriteArray& output,
                          std::uint64_t batch, std::uint64_t stream) {
    const std::uint64_t rows = Ops::rows(self);
    const unsigned count = toolkit_inputs(op);
    ArrayView<const double> views[3];
    for (unsigned k = 0; k < count; ++k) {
        const char* name = toolkit_input_name(op, k);
        views[k] = make_view_of_length(*inputs[k], expected_length(batch, rows, name), name);
    }
    const std::uint64_t length = toolkit_writes_matrix(op)
                                     ? expected_length(expected_length(rows, rows, "output"), batch, "output")
                                     : expected_length(batch, rows, "output");
    const auto out = make_view_of_length(output, length, "output");
    for (unsigned k = 1; k < count; ++k) {
        require_same_input_device(views[0], views[k]);
    }
    require_same_output_device(views[0], out);
    ToolkitArgs args;
    args.a = views[0].data;
    args.b = count >= 2 ? views[1].data : nullptr;
    args.c = count >= 3 ? views[2].data : nullptr;
    args.out = out.data;
    args.size = Ops::toolkit_size(self);
    args.batch = batch;
    std::uint64_t fallbacks = 0;
    args.fallbacks = &fallbacks;
    if (views[0].on_cuda()) {
        require_cuda_runtime();
        Ops::toolkit_device(op, args, views[0].device_id, stream);
        return fallbacks;
    }
    // Inputs that share memory with the output are read from copies; a vector
    // output that is one of the inputs exactly stays in place.
    std::vector<double> copies[3];
    const double** inputs_of[3] = {&args.a, &args.b, &args.c};
    for (unsigned k = 0; k < count; ++k) {
        *inputs_of[k] = disjoint_from(views[k], out, !toolkit_writes_matrix(op), copies[k]);
    }
    Ops::toolkit_host(op, args);
    return fallbacks;
}

/// The dual scalings a host fill block counted (the exponential cone's; 0 else).
template <class Block, class = void>
struct counts_fallbacks : std::false_type {};
template <class Block>
struct counts_fallbacks<Block, std::void_t<decltype(std::declval<const Block&>().fallbacks())>> : std::true_type {};

template <class Block>
std::uint64_t fallbacks_of(const Block& block) {
    if constexpr (counts_fallbacks<Block>::value) {
        return block.fallbacks();
    } else {
        return 0;
    }
}

/// Runs a float-returning operation over `batch` cones (b null for barrier_value).
template <class Ops, class Bound>
double run_toolkit_scalar(const Bound& self, ToolkitScalar op, const ReadArray& a, const ReadArray* b,
                          double alpha_max, std::uint64_t batch, std::uint64_t stream) {
    const std::uint64_t rows = Ops::rows(self);
    const char* a_name = toolkit_input_name(op, 0);
    const auto av = make_view_of_length(a, expected_length(batch, rows, a_name), a_name);
    ToolkitArgs args;
    args.a = av.data;
    if (b != nullptr) {
        const char* b_name = toolkit_input_name(op, 1);
        const auto bv = make_view_of_length(*b, expected_length(batch, rows, b_name), b_name);
        require_same_input_device(av, bv);
        args.b = bv.data;
    }
    args.size = Ops::toolkit_size(self);
    args.batch = batch;
    args.alpha_max = alpha_max;
    if (av.on_cuda()) {
        require_cuda_runtime();
    }
    if (is_step(op)) {
        check_alpha_max(op, alpha_max);
    }
    if (av.on_cuda()) {
        return Ops::toolkit_scalar_device(op, args, av.device_id, stream);
    }
    return Ops::toolkit_scalar_host(op, args);
}

/// The symmetric sparse fills: the hmatrix fills' checks in their order, then
/// the device fill, or on the host the cone's symmetric block (which tests s
/// and z) and the pattern walk.
template <class Ops, class Bound>
void bind_symmetric_fills(nb::class_<Bound>& cls) {
    using nb::arg;
    const ToolkitDocs& d = Ops::toolkit_docs;
    cls.def(
           "symmetric_hmatrix_csr_values_into",
           [](const Bound& self, ReadArray s, ReadArray z, IndexArray indptr, IndexArray indices, WriteArray values,
              std::uint64_t row_offset, std::uint64_t stream, bool inverse) {
               std::uint64_t fallbacks = 0;
               csr_fill_call<Ops>(
                   self, s, z, indptr, indices, values, row_offset, stream, Ops::toolkit_size(self),
                   [&](const DeviceSparseFill& fill) { fallbacks = Ops::symmetric_fill_cuda(fill, true, inverse); },
                   [&](const double* sd, const double* zd, const CsrPattern& pattern) {
                       const typename Ops::SymmetricFillBlock block(sd, zd, Ops::toolkit_size(self), inverse,
                                                                    "symmetric_hmatrix_csr_values_into");
                       csr_fill(pattern, Ops::rows(self), row_offset, block);
                       fallbacks = fallbacks_of(block);
                   });
               return fallbacks;
           },
           arg("s").noconvert(), arg("z").noconvert(), arg("indptr").noconvert(), arg("indices").noconvert(),
           arg("values").noconvert(), arg("row_offset") = 0, arg("stream") = 0, nb::kw_only(), arg("inverse") = false,
           docs::symmetric_fill(d, "symmetric_hmatrix_csr_values_into", "CSR (`indptr`, `indices`)").c_str())
        .def(
            "symmetric_hmatrix_coo_values_into",
            [](const Bound& self, ReadArray s, ReadArray z, IndexArray row_indices, IndexArray col_indices,
               WriteArray values, std::uint64_t row_offset, std::uint64_t stream, bool inverse) {
                std::uint64_t fallbacks = 0;
                coo_fill_call<Ops>(
                    self, s, z, row_indices, col_indices, values, row_offset, stream, Ops::toolkit_size(self),
                    [&](const DeviceSparseFill& fill) { fallbacks = Ops::symmetric_fill_cuda(fill, false, inverse); },
                    [&](const double* sd, const double* zd, const CooPattern& pattern) {
                        const typename Ops::SymmetricFillBlock block(sd, zd, Ops::toolkit_size(self), inverse,
                                                                     "symmetric_hmatrix_coo_values_into");
                        coo_fill(pattern, Ops::rows(self), row_offset, block);
                        fallbacks = fallbacks_of(block);
                    });
                return fallbacks;
            },
            arg("s").noconvert(), arg("z").noconvert(), arg("row_indices").noconvert(),
            arg("col_indices").noconvert(), arg("values").noconvert(), arg("row_offset") = 0, arg("stream") = 0,
            nb::kw_only(), arg("inverse") = false,
            docs::symmetric_fill(d, "symmetric_hmatrix_coo_values_into",
                                 "COO (`row_indices`, `col_indices`, one pair per stored entry)")
                .c_str());
}

/// The defined projection of `batch` cones end to end, one cone after another
/// through Ops::project_host; in parallel over cones when each cone's own
/// projection runs on one thread (so that every cone gets exactly the result of
/// project_into).
template <class Ops, class Bound>
void project_cones_host(const Bound& self, const double* in, double* out, std::uint64_t batch) {
    const std::uint64_t rows = Ops::rows(self);
    if (batch > 1 && rows <= kParallelEntries && batch * rows > kParallelEntries) {
        const auto count = static_cast<std::int64_t>(batch);
#pragma omp parallel for schedule(static)
        for (std::int64_t t = 0; t < count; ++t) {
            Ops::project_host(self, in + static_cast<std::uint64_t>(t) * rows, out + static_cast<std::uint64_t>(t) * rows);
        }
        return;
    }
    for (std::uint64_t t = 0; t < batch; ++t) {
        Ops::project_host(self, in + t * rows, out + t * rows);
    }
}

/// Checks of the batched projections (input, output: batch·rows entries;
/// devices), then the primal (Ops::project_batch_*) or dual (Ops::project_dual_*)
/// projection of every cone; on host arrays an output that overlaps its input
/// other than exactly reads a private copy.
template <class Ops, class Bound>
void projection_call(const Bound& self, const ReadArray& input, const WriteArray& output, std::uint64_t batch,
                     std::uint64_t stream, bool dual) {
    const std::uint64_t rows = Ops::rows(self);
    const auto in = make_view_of_length(input, expected_length(batch, rows, "input"), "input");
    const auto out = make_view_of_length(output, expected_length(batch, rows, "output"), "output");
    require_same_output_device(in, out);
    if (in.on_cuda()) {
        require_cuda_runtime();
        if (dual) {
            Ops::project_dual_device(self, in.data, out.data, batch, in.device_id, stream);
        } else {
            Ops::project_batch_device(self, in.data, out.data, batch, in.device_id, stream);
        }
        return;
    }
    std::vector<double> copy;
    const double* source = disjoint_from(in, out, true, copy);
    if (dual) {
        Ops::project_dual_host(self, source, out.data, batch);
    } else {
        Ops::project_batch_host(self, source, out.data, batch);
    }
}

/// Binds project_batch_into and project_dual_into.
template <class Ops, class Bound>
void bind_projection_methods(nb::class_<Bound>& cls) {
    using nb::arg;
    cls.def(
           "project_batch_into",
           [](const Bound& self, ReadArray input, WriteArray output, std::uint64_t batch, std::uint64_t stream) {
               projection_call<Ops>(self, input, output, batch, stream, false);
           },
           arg("input").noconvert(), arg("output").noconvert(), arg("batch"), arg("stream") = 0,
           docs::project_batch(Ops::docs, Ops::batch_projection_note).c_str())
        .def(
            "project_dual_into",
            [](const Bound& self, ReadArray input, WriteArray output, std::uint64_t batch, std::uint64_t stream) {
                projection_call<Ops>(self, input, output, batch, stream, true);
            },
            arg("input").noconvert(), arg("output").noconvert(), arg("batch") = 1, arg("stream") = 0,
            docs::project_dual(Ops::dual_projection).c_str());
}

/// Binds barrier_degree and the toolkit methods, in the order of the README's table.
template <class Ops, class Bound>
void bind_toolkit_methods(nb::class_<Bound>& cls) {
    using nb::arg;
    const ToolkitDocs& d = Ops::toolkit_docs;
    // A method of one input: (input, output, batch, stream).
    auto one = [](ToolkitOp op) {
        return [op](const Bound& self, ReadArray a, WriteArray output, std::uint64_t batch, std::uint64_t stream) {
            const ReadArray* inputs[] = {&a};
            run_toolkit<Ops>(self, op, inputs, output, batch, stream);
        };
    };
    // A method of two inputs: (a, b, output, batch, stream).
    auto two = [](ToolkitOp op) {
        return [op](const Bound& self, ReadArray a, ReadArray b, WriteArray output, std::uint64_t batch,
                    std::uint64_t stream) {
            const ReadArray* inputs[] = {&a, &b};
            run_toolkit<Ops>(self, op, inputs, output, batch, stream);
        };
    };
    auto step = [](ToolkitScalar op) {
        return [op](const Bound& self, ReadArray x, ReadArray dx, double alpha_max, std::uint64_t batch,
                    std::uint64_t stream) {
            return run_toolkit_scalar<Ops>(self, op, x, &dx, alpha_max, batch, stream);
        };
    };
    cls.def_prop_ro(
           "barrier_degree", [](const Bound& self) { return Ops::barrier_degree(self); },
           docs::barrier_degree(d).c_str())
        .def(
            "barrier_value",
            [](const Bound& self, ReadArray s, std::uint64_t batch, std::uint64_t stream) {
                return run_toolkit_scalar<Ops>(self, ToolkitScalar::barrier_value, s, nullptr, 0.0, batch, stream);
            },
            arg("s").noconvert(), arg("batch") = 1, arg("stream") = 0, docs::barrier_value(d).c_str())
        .def("barrier_gradient_into", one(ToolkitOp::barrier_gradient), arg("s").noconvert(),
             arg("output").noconvert(), arg("batch") = 1, arg("stream") = 0, docs::barrier_gradient(d).c_str())
        .def("barrier_hessian_into", one(ToolkitOp::barrier_hessian), arg("s").noconvert(),
             arg("output").noconvert(), arg("batch") = 1, arg("stream") = 0, docs::barrier_hessian(d).c_str())
        .def("dual_barrier_gradient_into", one(ToolkitOp::dual_barrier_gradient), arg("z").noconvert(),
             arg("output").noconvert(), arg("batch") = 1, arg("stream") = 0,
             docs::dual_barrier_gradient(d).c_str())
        .def("scaling_point_into", two(ToolkitOp::scaling_point), arg("s").noconvert(), arg("z").noconvert(),
             arg("output").noconvert(), arg("batch") = 1, arg("stream") = 0, docs::scaling_point(d).c_str())
        .def("scaled_point_into", two(ToolkitOp::scaled_point), arg("s").noconvert(), arg("z").noconvert(),
             arg("output").noconvert(), arg("batch") = 1, arg("stream") = 0, docs::scaled_point(d).c_str())
        .def(
            "scaling_apply_into",
            [](const Bound& self, ReadArray s, ReadArray z, ReadArray x, WriteArray output, std::uint64_t batch,
               std::uint64_t stream, bool inverse) {
                const ReadArray* inputs[] = {&s, &z, &x};
                run_toolkit<Ops>(self, inverse ? ToolkitOp::scaling_apply_inverse : ToolkitOp::scaling_apply, inputs,
                                 output, batch, stream);
            },
            arg("s").noconvert(), arg("z").noconvert(), arg("x").noconvert(), arg("output").noconvert(),
            arg("batch") = 1, arg("stream") = 0, nb::kw_only(), arg("inverse") = false,
            docs::scaling_apply(d).c_str())
        .def(
            "symmetric_scaling_matrix_into",
            [](const Bound& self, ReadArray s, ReadArray z, WriteArray output, std::uint64_t batch,
               std::uint64_t stream, bool inverse) {
                const ReadArray* inputs[] = {&s, &z};
                return run_toolkit<Ops>(self,
                                        inverse ? ToolkitOp::symmetric_scaling_inverse : ToolkitOp::symmetric_scaling,
                                        inputs, output, batch, stream);
            },
            arg("s").noconvert(), arg("z").noconvert(), arg("output").noconvert(), arg("batch") = 1,
            arg("stream") = 0, nb::kw_only(), arg("inverse") = false, docs::symmetric_block(d).c_str());
    bind_symmetric_fills<Ops>(cls);
    cls.def("jordan_product_into", two(ToolkitOp::jordan_product), arg("u").noconvert(), arg("v").noconvert(),
            arg("output").noconvert(), arg("batch") = 1, arg("stream") = 0, docs::jordan_product(d).c_str())
        .def("jordan_divide_into", two(ToolkitOp::jordan_divide), arg("lam").noconvert(), arg("r").noconvert(),
             arg("output").noconvert(), arg("batch") = 1, arg("stream") = 0, docs::jordan_divide(d).c_str())
        .def("step_length", step(ToolkitScalar::step_length), arg("s").noconvert(), arg("ds").noconvert(),
             arg("alpha_max") = 1.0, arg("batch") = 1, arg("stream") = 0, docs::step_length(d, false).c_str())
        .def("dual_step_length", step(ToolkitScalar::dual_step_length), arg("z").noconvert(),
             arg("dz").noconvert(), arg("alpha_max") = 1.0, arg("batch") = 1, arg("stream") = 0,
             docs::step_length(d, true).c_str());
}

}  // namespace velmora::bexa::cones::cpp
