#!/usr/bin/env bash
# Sets up the environment, builds the module and runs every test.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_system_packages cmake g++ libgtest-dev
ensure_venv
run_cpp_tests
install_module
cd "${ROOT}"
"${VENV}/bin/python" -m pytest "$@"
