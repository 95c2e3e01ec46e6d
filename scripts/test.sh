#!/usr/bin/env bash
# Sets up the environments, builds both variants of the module and runs every
# test: the C++ tests, then the pytest suite against the production build
# (device tests there need a GPU) and against the emulated device build.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_system_packages "${SYSTEM_PACKAGES[@]}"
run_cpp_tests
cd "${ROOT}"

echo "== production build (nvcc) =="
ensure_venv "${VENV}"
install_module "${VENV}"
"${VENV}/bin/python" -m pytest "$@"

echo "== emulated device build (CPU stand-in) =="
ensure_venv "${EMULATED_VENV}"
install_emulated_module "${EMULATED_VENV}"
"${EMULATED_VENV}/bin/python" -m pytest "$@"
