#!/usr/bin/env python3
"""Whole-process timings side by side: each command runs N times, the commands in turn (so a
drift of the machine touches all alike), and the median wall time, the median user time and
the peak resident memory of each are printed.

    bench/runs.py N LABEL COMMAND [LABEL COMMAND ...]
    bench/runs.py 9 "xz -dc" "xz -dc f.jsons.xz" "load" "build/koratool/koratool series --summary f.jsons.xz"
"""
import os
import statistics
import subprocess
import sys
import time


def main():
    if len(sys.argv) < 4 or len(sys.argv) % 2 != 0:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    n = int(sys.argv[1])
    pairs = list(zip(sys.argv[2::2], sys.argv[3::2]))
    runs = {label: [] for label, _ in pairs}
    for _ in range(n):
        for label, cmd in pairs:
            t0 = time.perf_counter()
            p = subprocess.Popen(["bash", "-c", cmd], stdout=subprocess.DEVNULL)
            _, status, ru = os.wait4(p.pid, 0)
            if status != 0:
                print(f"{label}: failed ({cmd})", file=sys.stderr)
                return 1
            runs[label].append((time.perf_counter() - t0, ru.ru_utime, ru.ru_maxrss / 1024))
    for label, _ in pairs:
        r = runs[label]
        print(f"{label:28s} wall {statistics.median(x[0] for x in r):7.3f} s "
              f"(least {min(x[0] for x in r):.3f})  user {statistics.median(x[1] for x in r):7.3f} s  "
              f"peak {max(x[2] for x in r):6.1f} MB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
