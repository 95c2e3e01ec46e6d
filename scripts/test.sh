#!/usr/bin/env bash
# Sets up the environments, builds both variants of the module and runs every
# test: the C++ tests, then the pytest suite against the production build
# (device tests there need a GPU) and against the emulated device build, whose
# device tests run twice: work run as it is enqueued, then queued per stream.
# The production build here uses the machine's CUDA toolkit; a last step
# installs the module as on a machine without one (CUDA from PyPI packages,
# the toolkit hidden) and runs the suite and the tour against that install.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "${ROOT}"

step() {  # step NAME COMMAND...: runs a step and reports its wall time
    local name="$1" start="${SECONDS}"
    shift
    echo "== ${name} =="
    "$@"
    echo "== ${name}: $((SECONDS - start)) s =="
}

install_module_system_toolkit() {
    CONES_CUDA_TOOLKIT=system install_module "$@"
}

step "system packages" ensure_system_packages "${SYSTEM_PACKAGES[@]}"
step "C++ tests (host code, device layer and stand-in)" run_cpp_tests
step "environment, production build" ensure_venv "${VENV}"
step "production build (nvcc of the machine's toolkit)" install_module_system_toolkit "${VENV}"
step "tests on the production build" "${VENV}/bin/python" -m pytest "$@"
step "environment, emulated build" ensure_venv "${EMULATED_VENV}"
step "emulated device build (CPU stand-in)" install_emulated_module "${EMULATED_VENV}"
step "tests on the emulated device build" "${EMULATED_VENV}/bin/python" -m pytest "$@"
step "device tests on the emulated build, deferred streams" \
    "${EMULATED_VENV}/bin/python" -m pytest -m device --streams=deferred "$@"
step "fresh machine: wheel from an sdist, CUDA from PyPI, system toolkit hidden" \
    bash scripts/hide_cuda_toolkit.sh bash scripts/fresh_install.sh "$@"
