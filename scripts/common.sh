# Shared by the setup, tour, test and bench scripts: picks the newest CPython
# on the machine (3.12 or later) and keeps the project's virtual environment.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${ROOT}/.venv"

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

ensure_venv() {
    if [[ ! -x "${VENV}/bin/python" ]]; then
        "$(newest_python)" -m venv "${VENV}"
    fi
    "${VENV}/bin/python" -m pip install -q --upgrade pip
    "${VENV}/bin/python" -m pip install -q -r "${ROOT}/requirements-dev.txt"
}

# Builds and installs the module into the project's environment.
install_module() {
    "${VENV}/bin/python" -m pip install -q "${ROOT}"
}
