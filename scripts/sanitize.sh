#!/usr/bin/env bash
# Builds both variants of the module with AddressSanitizer and
# UndefinedBehaviorSanitizer into .venv-sanitize and runs the given tests (by
# default all of them) under them, halting at the first report: the production
# build for the host paths, then the emulated device build for the device
# paths too, its device tests also with deferred streams.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
VENV="${ROOT}/.venv-sanitize"
SANITIZERS="address,undefined"
ensure_venv
cd "${ROOT}"
if (($# == 0)); then
    set -- tests
fi
# The interpreter is not instrumented: the ASan runtime is preloaded, and
# libstdc++ with it, so that ASan finds the real __cxa_throw when it starts.
# Output is captured at the Python level only, so that a report, written to
# file descriptor 2 just before the process ends, reaches the terminal.
run_sanitized() {
    PYTHONUNBUFFERED=1 LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libstdc++.so)" \
        ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "${VENV}/bin/python" -m pytest -q -p no:cacheprovider --capture=sys "$@"
}
echo "== production build under ${SANITIZERS} =="
CONES_SANITIZE="${SANITIZERS}" "${VENV}/bin/python" -m pip install -q "${ROOT}" -C build-dir="build/sanitize-{wheel_tag}"
run_sanitized "$@"
echo "== emulated device build under ${SANITIZERS} =="
CONES_EMULATED_DEVICE=ON CONES_SANITIZE="${SANITIZERS}" "${VENV}/bin/python" -m pip install -q "${ROOT}" \
    -C build-dir="build/sanitize-emulated-{wheel_tag}"
run_sanitized "$@"
echo "== emulated device build under ${SANITIZERS}, deferred streams =="
run_sanitized -m device --streams=deferred "$@"
