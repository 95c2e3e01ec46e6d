#!/usr/bin/env bash
# Builds the module with AddressSanitizer into .venv-asan and runs the given
# tests (by default all of them) under it.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
VENV="${ROOT}/.venv-asan"
ensure_venv
CONES_SANITIZE=address "${VENV}/bin/python" -m pip install -q "${ROOT}" -C build-dir="build/asan-{wheel_tag}"
cd "${ROOT}"
if (($# == 0)); then
    set -- tests
fi
# libstdc++ is preloaded too: the interpreter does not link it, and ASan must
# find the real __cxa_throw when it starts.
LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libstdc++.so)" ASAN_OPTIONS=detect_leaks=0 \
    "${VENV}/bin/python" -m pytest -q -p no:cacheprovider "$@"
