#!/usr/bin/env bash
# Sets up the environment and builds the module quietly (output in the setup
# log), then runs the tour.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
mkdir -p "$(dirname "${SETUP_LOG}")"
: >"${SETUP_LOG}"
quietly "system packages" ensure_system_packages "${SYSTEM_PACKAGES[@]}"
quietly "Python environment (.venv)" ensure_venv
quietly "the module (production build)" install_module
echo
"${VENV}/bin/python" "${ROOT}/examples/tour.py"
