"""Timing helpers shared by the benchmarks: best-of-rounds wall time per call,
the machine's streaming copy bandwidth, and the table printer."""

import time

import numpy as np


def best_time(call, min_seconds=0.2, rounds=5):
    """Best mean time per call over `rounds`, each running long enough to time."""
    call()
    loops = 1
    while True:
        start = time.perf_counter()
        for _ in range(loops):
            call()
        elapsed = time.perf_counter() - start
        if elapsed >= min_seconds / rounds or loops >= 1 << 24:
            break
        loops *= 4
    best = elapsed / loops
    for _ in range(rounds - 1):
        start = time.perf_counter()
        for _ in range(loops):
            call()
        best = min(best, (time.perf_counter() - start) / loops)
    return best


def copy_bandwidth(n):
    """Bytes per second of np.copyto over n float64 entries (read + write)."""
    x = np.random.default_rng(0).standard_normal(n)
    y = np.empty_like(x)
    t = best_time(lambda: np.copyto(y, x))
    return 16.0 * n / t


def fmt_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:8.2f} {unit}"
    return f"{seconds / 1e-9:8.2f} ns"


def print_table(title, header, rows):
    widths = [max(len(str(h)), *(len(str(r[i])) for r in rows)) for i, h in enumerate(header)]
    print(f"\n{title}")
    print("  ".join(str(h).rjust(w) for h, w in zip(header, widths)))
    for r in rows:
        print("  ".join(str(c).rjust(w) for c, w in zip(r, widths)))
