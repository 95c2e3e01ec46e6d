# Shared by the setup, tour, test and bench scripts: picks the newest CPython
# on the machine (3.12 or later) and keeps the project's virtual environment.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${ROOT}/.venv"                    # production build (nvcc, real CUDA libraries)
EMULATED_VENV="${ROOT}/.venv-emulated"  # emulated device build (CPU stand-in)

# Output of the setup steps that run quietly (see quietly below).
SETUP_LOG="${ROOT}/build/setup.log"

# Debian packages of the builds and tests: the C++ test framework, and the
# fiber library and LAPACK behind the CPU stand-in of the CUDA platform.
SYSTEM_PACKAGES=(cmake g++ libgtest-dev libboost-context-dev liblapack-dev)

newest_python() {
    local candidates=()
    for minor in 20 19 18 17 16 15 14 13 12; do
        command -v "python3.${minor}" >/dev/null 2>&1 && candidates+=("$(command -v "python3.${minor}")")
        if command -v pyenv >/dev/null 2>&1; then
            local dir
            for dir in "$(pyenv root)"/versions/3."${minor}".*; do
                [[ -x "${dir}/bin/python3" ]] && candidates+=("${dir}/bin/python3")
            done
        fi
        if ((${#candidates[@]})); then
            # newest patch release of the newest minor version
            printf '%s\n' "${candidates[@]}" | sort -V | tail -n 1
            return 0
        fi
    done
    echo "no CPython 3.12 or newer found" >&2
    return 1
}

# Debian packages the builds and tests need (GoogleTest for the C++ tests).
ensure_system_packages() {
    local missing=()
    for package in "$@"; do
        dpkg -s "${package}" >/dev/null 2>&1 || missing+=("${package}")
    done
    if ((${#missing[@]})); then
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
    fi
}

# Creates (once) the virtual environment $1 and installs the test requirements.
ensure_venv() {
    local venv="${1:-${VENV}}"
    if [[ ! -x "${venv}/bin/python" ]]; then
        "$(newest_python)" -m venv "${venv}"
    fi
    "${venv}/bin/python" -m pip install -q --upgrade pip
    "${venv}/bin/python" -m pip install -q -r "${ROOT}/requirements-dev.txt"
}

# Builds and runs the C++ tests of the host code (GoogleTest through CTest).
run_cpp_tests() {
    cmake -S "${ROOT}/tests/cpp" -B "${ROOT}/build/cpp-tests" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "${ROOT}/build/cpp-tests" -j "$(nproc)" >/dev/null
    ctest --test-dir "${ROOT}/build/cpp-tests" --output-on-failure
}

# Builds and installs the production module into the environment $1, with
# CUDA 13 from its PyPI packages (the default) or, with CONES_CUDA_TOOLKIT=system
# in the environment, from the machine's toolkit.
install_module() {
    "${1:-${VENV}}/bin/python" -m pip install -q "${ROOT}"
}

# Builds and installs the emulated device build into the environment $1. It
# loads no CUDA library, so the CUDA packages the module depends on are left
# out (its one other dependency, NumPy, is in the test requirements).
install_emulated_module() {
    CONES_EMULATED_DEVICE=ON "${1:-${EMULATED_VENV}}/bin/python" -m pip install -q --no-deps "${ROOT}" \
        -C build-dir="build/emulated-{wheel_tag}"
}

# quietly WHAT COMMAND...: runs a setup step with its output in the setup log,
# printing one line, and on failure the log's path.
quietly() {
    local what="$1"
    shift
    mkdir -p "$(dirname "${SETUP_LOG}")"
    echo "setting up: ${what}"
    if ! "$@" >>"${SETUP_LOG}" 2>&1; then
        echo "failed: ${what}; its output is in ${SETUP_LOG}" >&2
        return 1
    fi
}
