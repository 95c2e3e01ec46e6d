#!/usr/bin/env bash
# Builds the module with AddressSanitizer into .venv-asan, both variants, and
# runs the given tests (by default all of them) under it: the production build
# for the host paths, then the emulated device build for the device paths too.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
VENV="${ROOT}/.venv-asan"
ensure_venv
cd "${ROOT}"
if (($# == 0)); then
    set -- tests
fi
# libstdc++ is preloaded too: the interpreter does not link it, and ASan must
# find the real __cxa_throw when it starts.
run_under_asan() {
    LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libstdc++.so)" ASAN_OPTIONS=detect_leaks=0 \
        "${VENV}/bin/python" -m pytest -q -p no:cacheprovider "$@"
}
echo "== production build under AddressSanitizer =="
CONES_SANITIZE=address "${VENV}/bin/python" -m pip install -q "${ROOT}" -C build-dir="build/asan-{wheel_tag}"
run_under_asan "$@"
echo "== emulated device build under AddressSanitizer =="
CONES_EMULATED_DEVICE=ON CONES_SANITIZE=address "${VENV}/bin/python" -m pip install -q "${ROOT}" \
    -C build-dir="build/asan-emulated-{wheel_tag}"
run_under_asan "$@"
echo "== emulated device build under AddressSanitizer, deferred streams =="
run_under_asan -m device --streams=deferred "$@"
