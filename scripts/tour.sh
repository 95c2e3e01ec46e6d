#!/usr/bin/env bash
# Sets up the environment, builds the module and runs the tour.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_system_packages "${SYSTEM_PACKAGES[@]}"
ensure_venv
install_module
"${VENV}/bin/python" "${ROOT}/examples/tour.py"
