#!/usr/bin/env bash
# hide_cuda_toolkit.sh COMMAND...: runs COMMAND on this machine as a fresh one
# would see it, with the system CUDA toolkit hidden. It re-executes itself in a
# private mount namespace (unshare --mount, root only) and covers, there only:
#   - every toolkit directory (/usr/local/cuda*, /opt/cuda*) with an empty one;
#   - in /usr/local/bin, /usr/local/lib and /usr/local/include, every entry that
#     leads into the toolkit (symlinks into it, small wrapper scripts naming it);
#   - the ld.so.conf and profile files that name it (the ld.so.cache entries
#     into it are left dangling);
# and drops its entries from PATH, LD_LIBRARY_PATH, LIBRARY_PATH and the
# compilers' include paths, and CUDA_HOME, CUDA_PATH and friends. Before it
# runs COMMAND it checks that nothing of the toolkit still answers.
set -euo pipefail

if [[ "${CONES_TOOLKIT_HIDDEN:-}" != "namespace" ]]; then
    if ((EUID != 0)); then
        echo "hide_cuda_toolkit.sh: needs root for a private mount namespace" >&2
        exit 1
    fi
    CONES_TOOLKIT_HIDDEN=namespace exec unshare --mount --propagation private \
        bash "${BASH_SOURCE[0]}" "$@"
fi

shopt -s nullglob dotglob
toolkit_dirs=()
for dir in /usr/local/cuda* /opt/cuda* /opt/nvidia/cuda*; do
    [[ -d "${dir}" && ! -L "${dir}" ]] && toolkit_dirs+=("$(realpath "${dir}")")
done
if ((${#toolkit_dirs[@]} == 0)); then
    echo "no system CUDA toolkit here: nothing to hide"
fi

in_toolkit() {  # in_toolkit PATH: whether PATH lies in a toolkit directory
    local dir
    for dir in "${toolkit_dirs[@]}" /usr/local/cuda; do
        [[ "$1" == "${dir}" || "$1" == "${dir}"/* ]] && return 0
    done
    return 1
}

leads_into_toolkit() {  # a symlink into the toolkit, or a small file naming it
    local entry="$1" target dir
    if [[ -L "${entry}" ]]; then
        target="$(readlink -m "${entry}")"
        in_toolkit "${target}" && return 0
        in_toolkit "$(readlink "${entry}")" && return 0
        return 1
    fi
    if [[ -f "${entry}" ]] && (($(stat -c %s "${entry}") < 65536)); then
        for dir in "${toolkit_dirs[@]}" /usr/local/cuda; do
            grep -qF "${dir}" "${entry}" 2>/dev/null && return 0
        done
    fi
    return 1
}

scratch="$(mktemp -d /tmp/hidden-toolkit.XXXXXX)"
mount -t tmpfs tmpfs "${scratch}"
hidden=()

# The toolkit itself: empty, read-only directories in its place.
for dir in "${toolkit_dirs[@]}"; do
    mount -t tmpfs -o ro,size=4k tmpfs "${dir}"
    hidden+=("${dir}/")
done

# Directories that mix toolkit entries with others: a tmpfs in their place
# holding symlinks to the other entries (the original stays reachable under
# the scratch directory).
for dir in /usr/local/bin /usr/local/sbin /usr/local/lib /usr/local/include; do
    [[ -d "${dir}" ]] || continue
    original="${scratch}/original${dir//\//-}"
    mkdir -p "${original}"
    mount --bind "${dir}" "${original}"
    mount -t tmpfs tmpfs "${dir}"
    for entry in "${original}"/*; do
        name="$(basename "${entry}")"
        if leads_into_toolkit "${entry}"; then
            hidden+=("${dir}/${name}")
        else
            ln -s "${entry}" "${dir}/${name}"
        fi
    done
done

# Configuration that names the toolkit: covered by an empty file.
: >"${scratch}/empty"
for file in /etc/ld.so.conf /etc/ld.so.conf.d/* /etc/profile.d/* /etc/environment; do
    [[ -f "${file}" ]] && leads_into_toolkit "${file}" || continue
    mount --bind "${scratch}/empty" "${file}"
    hidden+=("${file}")
done

# The environment: toolkit entries out of the search paths, its variables gone.
strip_toolkit() {  # strip_toolkit VALUE: VALUE without entries in the toolkit
    local kept=() entry
    IFS=: read -r -a entries <<<"$1"
    for entry in "${entries[@]}"; do
        [[ -n "${entry}" ]] && ! in_toolkit "$(readlink -m "${entry}")" && ! in_toolkit "${entry}" \
            && kept+=("${entry}")
    done
    (IFS=:; echo "${kept[*]}")
}
for var in PATH LD_LIBRARY_PATH LIBRARY_PATH CPATH C_INCLUDE_PATH CPLUS_INCLUDE_PATH; do
    if [[ -n "${!var:-}" ]]; then
        value="$(strip_toolkit "${!var}")"
        if [[ -n "${value}" ]]; then export "${var}=${value}"; else unset "${var}"; fi
    fi
done
unset CUDA_HOME CUDA_PATH CUDA_ROOT CUDA_TOOLKIT_ROOT_DIR CUDAToolkit_ROOT CUDACXX \
    NVCC_PREPEND_FLAGS NVCC_APPEND_FLAGS CONES_TOOLKIT_HIDDEN

echo "hidden: ${#hidden[@]} entries:"
printf '%s\n' "${hidden[@]}" | sed -E 's|/[^/]*$||' | sort | uniq -c | sed 's/^/   /'


# Nothing of the toolkit answers any more.
failures=0
for tool in nvcc ptxas nvlink fatbinary cudafe++ cicc bin2c nvdisasm cuobjdump; do
    if command -v "${tool}" >/dev/null 2>&1; then
        echo "still answers: ${tool} at $(command -v "${tool}")" >&2
        failures=$((failures + 1))
    fi
done
while read -r name path; do
    if [[ -e "${path}" ]]; then
        echo "still answers: ld.so.cache entry ${name} => ${path}" >&2
        failures=$((failures + 1))
    fi
done < <(ldconfig -p | sed -nE 's/^\s*(lib(cudart|cublas|cublasLt|cusolver|cusparse|nvJitLink|nvrtc|nvvm|nvblas|cufft|curand)\.so[^ ]*) .* => (.*)$/\1 \3/p')
if echo '#include <cuda_runtime.h>' | "${CXX:-c++}" -E -x c++ - >/dev/null 2>&1; then
    echo "still answers: the host compiler finds cuda_runtime.h" >&2
    failures=$((failures + 1))
fi
if echo 'int main(){}' | "${CXX:-c++}" -x c++ - -o "${scratch}/a.out" -lcublas >/dev/null 2>&1; then
    echo "still answers: the linker finds libcublas" >&2
    failures=$((failures + 1))
fi
if ((failures)); then
    echo "hide_cuda_toolkit.sh: the toolkit is not hidden (${failures} leaks)" >&2
    exit 1
fi
echo "the system CUDA toolkit is hidden: no nvcc on PATH, no header, no library, ld.so.cache entries dangling"

"$@"
