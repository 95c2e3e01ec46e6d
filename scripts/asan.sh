#!/usr/bin/env bash
# Builds the module with AddressSanitizer into .venv-asan and runs the given
# tests (by default the sparse-fill and array-rule tests) under it.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
VENV="${ROOT}/.venv-asan"
ensure_venv
CONES_SANITIZE=address "${VENV}/bin/python" -m pip install -q "${ROOT}"
cd "${ROOT}"
if (($# == 0)); then
    set -- tests/test_hmatrix.py tests/test_array_rules.py
fi
LD_PRELOAD="$(gcc -print-file-name=libasan.so)" ASAN_OPTIONS=detect_leaks=0 \
    "${VENV}/bin/python" -m pytest -q -p no:cacheprovider "$@"
