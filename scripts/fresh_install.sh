#!/usr/bin/env bash
# fresh_install.sh: installs the module the way a user on a machine without a
# CUDA toolkit would, and tests what gets installed. Run it through
# hide_cuda_toolkit.sh (scripts/test.sh does). Builds an sdist and from it a
# wheel (python -m build: nvcc and the CUDA libraries come from PyPI packages),
# installs the wheel into a new virtual environment, checks that the module's
# RUNPATH holds no absolute entry and that every CUDA library it loads resolves
# inside that environment's site-packages, then runs the tests (those on
# devices skip without a GPU) and the tour against it.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "${ROOT}"

if command -v nvcc >/dev/null 2>&1 || [[ -n "${CUDA_HOME:-}" ]]; then
    echo "fresh_install.sh: a CUDA toolkit is visible (run it through hide_cuda_toolkit.sh)" >&2
    exit 1
fi

work="${ROOT}/build/fresh-install"
rm -rf "${work}"
mkdir -p "${work}"
python="$(newest_python)"

# The build front end, in an environment of its own.
"${python}" -m venv "${work}/tools"
"${work}/tools/bin/python" -m pip install -q --upgrade pip build
"${work}/tools/bin/python" -m build --outdir "${work}/dist" "${ROOT}" >"${work}/build.log" 2>&1 || {
    tail -n 40 "${work}/build.log" >&2
    exit 1
}
grep -E "^Successfully built" "${work}/build.log"
du -h "${work}"/dist/*

# A new environment with the wheel and the test requirements only.
"${python}" -m venv "${work}/venv"
"${work}/venv/bin/python" -m pip install -q --upgrade pip
"${work}/venv/bin/python" -m pip install -q "${work}"/dist/*.whl -r "${ROOT}/requirements-dev.txt"
site="$("${work}/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')"
module="$(echo "${site}"/_cpp_cuda*.so)"

runpath="$(readelf -d "${module}" | sed -nE 's/.*\((RUNPATH|RPATH)\).*\[(.*)\]/\2/p')"
echo "RUNPATH of the installed module: ${runpath:-none}"
IFS=: read -r -a entries <<<"${runpath}"
for entry in "${entries[@]}"; do
    if [[ "${entry}" != '$ORIGIN'* ]]; then
        echo "fresh_install.sh: RUNPATH entry '${entry}' is not relative to the module" >&2
        exit 1
    fi
done

ldd "${module}" >"${work}/ldd.txt"
if grep -q "not found" "${work}/ldd.txt"; then
    grep "not found" "${work}/ldd.txt" >&2
    exit 1
fi
cuda_libraries="$(grep -E '^\s*lib(cu|nv)' "${work}/ldd.txt" || true)"
if [[ -z "${cuda_libraries}" ]]; then
    echo "fresh_install.sh: the module loads no CUDA library" >&2
    exit 1
fi
while read -r name _ path _; do
    if [[ "$(realpath "${path}")" != "$(realpath "${site}")"/* ]]; then
        echo "fresh_install.sh: ${name} resolves outside site-packages: ${path}" >&2
        exit 1
    fi
done <<<"${cuda_libraries}"
echo "CUDA libraries of the module, all in ${site}:"
sed -E 's/ \(0x[0-9a-f]+\)//' <<<"${cuda_libraries}"

"${work}/venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
"${work}/venv/bin/python" "${ROOT}/examples/tour.py" >"${work}/tour.txt"
echo "the tour ran: $(wc -l <"${work}/tour.txt") lines in ${work}/tour.txt"
