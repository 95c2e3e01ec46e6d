#!/usr/bin/env bash
# Sets up the environment, builds the module and runs the benchmarks.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_venv
install_module
cd "${ROOT}"
for bench in bench/bench_*.py; do
    "${VENV}/bin/python" "${bench}" "$@"
done
