#!/usr/bin/env python3
"""koralib from Python against pandas and koratool on a day of the demo plant (1,000,000 records
of ".jsons"), each method in a process of its own, the methods in turn, REPS times.

    bench/bench_python.py BUILD [REPS [METHOD ...]]

Times: the call alone for the Python methods (after the imports), the whole process for
koratool; the least of the runs counts. Peak: the process's resident peak (ru_maxrss), the
interpreter with numpy and pandas included for the Python methods ("imports only" shows that
part). The data is written once by simulate_plant into BUILD/bench-data/python.
"""
import json
import os
import subprocess
import sys
import time

SPAN = "1544m"  # 1,000,000 records of the demo plant
END = "1717444800"  # 3 June 2024, 22:00 in Prague: the same data on every run

CALLS = {
    "imports only": "None",
    "pandas.read_json(lines=True)": "pd.read_json(FN, lines=True)",
    "koralib.load_frame()": "koralib.load_frame(FN)",
    "koralib.load()": "koralib.load(FN)",
}
CHILD = """
import json, resource, sys, time
import numpy as np, pandas as pd, koralib
FN = sys.argv[1]
t0 = time.perf_counter()
result = {call}
seconds = time.perf_counter() - t0
rows = len(result) if result is not None else 0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps({{"seconds": seconds, "peak": peak, "rows": rows}}))
"""
KORATOOL = "koratool series --summary"


def data(build):
    d = os.path.join(build, "bench-data", "python")
    fn = os.path.join(d, "day.jsons")
    if not os.path.exists(os.path.join(d, ".done-" + SPAN)):
        subprocess.run(["rm", "-rf", d], check=True)
        subprocess.run([os.path.join(build, "demo", "simulate_plant"), f"--span={SPAN}",
                        f"--end={END}", "--file-length=all", "--formats=jsons", "--name=day",
                        "--seed=1", d], check=True)
        open(os.path.join(d, ".done-" + SPAN), "w").close()
    return fn


def run(build, method, fn):
    if method == KORATOOL:
        t0 = time.perf_counter()
        p = subprocess.Popen([os.path.join(build, "koratool", "koratool"), "series", "--summary",
                              fn], stdout=subprocess.PIPE)
        out = p.stdout.read()
        _, status, ru = os.wait4(p.pid, 0)
        if status != 0:
            raise SystemExit(f"{method} failed")
        return {"seconds": time.perf_counter() - t0, "peak": ru.ru_maxrss / 1024,
                "rows": json.loads(out)["records"]}
    env = {**os.environ, "PYTHONPATH": os.path.join(build, "python")}
    out = subprocess.run([sys.executable, "-c", CHILD.format(call=CALLS[method]), fn], env=env,
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"{method} failed: {out.stderr}")
    return json.loads(out.stdout)


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build = sys.argv[1]
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    methods = sys.argv[3:] or [*CALLS, KORATOOL]
    fn = data(build)
    runs = {m: [] for m in methods}
    for _ in range(reps):
        for m in methods:
            runs[m].append(run(build, m, fn))
    best = {m: min(r["seconds"] for r in runs[m]) for m in methods}
    peak = {m: max(r["peak"] for r in runs[m]) for m in methods}
    print(f"{fn}: {os.path.getsize(fn) / 1e6:.1f} MB, best of {reps}")
    print("| method | rows | seconds | peak MB |")
    print("|---|---|---|---|")
    for m in methods:
        print(f"| {m} | {runs[m][0]['rows']} | {best[m]:.3f} | {peak[m]:.0f} |")
    frame, baseline = "koralib.load_frame()", "pandas.read_json(lines=True)"
    if frame in best and baseline in best:
        print(f"load_frame: {best[baseline] / best[frame]:.1f} times faster than read_json "
              f"(goal 15), at {peak[frame] / peak[baseline]:.2f} of its peak (goal 0.25)")
    if "koralib.load()" in best and KORATOOL in best:
        print(f"load: {best['koralib.load()'] / best[KORATOOL]:.2f} times koratool series "
              "--summary (goal at most 1.1)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
