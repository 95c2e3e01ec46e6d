#!/usr/bin/env bash
# Sets up the environment, builds the module and runs every test.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_venv
install_module
cd "${ROOT}"
"${VENV}/bin/python" -m pytest "$@"
