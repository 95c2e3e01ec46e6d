#!/usr/bin/env bash
# Sets up the environment, builds the module and runs the benchmarks.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_system_packages "${SYSTEM_PACKAGES[@]}"
ensure_venv
install_module
cd "${ROOT}"
# The C++ benchmarks: host kernels against their earlier forms, in one run.
cmake -S bench/cpp -B build/bench-cpp -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench-cpp -j "$(nproc)" >/dev/null
build/bench-cpp/bench_jacobi
# The same with the AVX2 kernels, as on processors without AVX-512.
build/bench-cpp/bench_jacobi avx2 || true
# NumPy's BLAS runs at its own speed, whatever OpenBLAS tuning the machine sets.
for bench in bench/bench_*.py; do
    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "${VENV}/bin/python" "${bench}" "$@"
done
