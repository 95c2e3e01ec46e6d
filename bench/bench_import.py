"""Import cost of _cpp_cuda: wall time of `import _cpp_cuda` and the resident
memory it adds, median over fresh interpreters, for each Python given.

    python bench/bench_import.py [PYTHON ...]   (default: this interpreter)

The module loads cuBLAS, cuSOLVER and cuSPARSE at import. How much of those
files the kernel maps at first touch depends on how they sit in the page cache
(freshly written files come in large folios and inflate the resident set), so
the page cache of the module and every library it loads is dropped first; a
warm-up run then reads them back as any later import would find them.
"""

import os
import re
import statistics
import subprocess
import sys

RUNS = 25

PROBE = """
import time
def rss_kib():
    with open('/proc/self/status') as status:
        return next(int(line.split()[1]) for line in status if line.startswith('VmRSS'))
before = rss_kib()
start = time.perf_counter()
import _cpp_cuda
elapsed = time.perf_counter() - start
print(elapsed * 1e3, (rss_kib() - before) / 1024, _cpp_cuda.__file__)
"""


def probe(python):
    fields = subprocess.run([python, "-c", PROBE], capture_output=True, text=True, check=True).stdout.split()
    return float(fields[0]), float(fields[1]), fields[2]


def loaded_files(module):
    files = [module]
    for line in subprocess.run(["ldd", module], capture_output=True, text=True, check=True).stdout.splitlines():
        match = re.search(r"=> (/\S+)", line)
        if match:
            files.append(os.path.realpath(match.group(1)))
    return files


def drop_page_cache(paths):
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)  # a freshly written file keeps its dirty pages otherwise
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def main():
    for python in sys.argv[1:] or [sys.executable]:
        module = probe(python)[2]
        files = loaded_files(module)
        drop_page_cache(files)
        probe(python)  # reads the files back into the page cache
        runs = [probe(python) for _ in range(RUNS)]
        libraries = sorted({os.path.dirname(f) for f in files[1:] if "/libcu" in f or "/libnvJitLink" in f})
        print(f"{python}: import _cpp_cuda {statistics.median(r[0] for r in runs):.1f} ms, "
              f"+{statistics.median(r[1] for r in runs):.1f} MiB resident "
              f"(median of {RUNS}; CUDA libraries from {', '.join(libraries)})")


if __name__ == "__main__":
    main()
