#!/usr/bin/env python3
"""koralib from Python against pandas and koratool on a day of the demo plant (1,000,000 records
of ".jsons"), each method in a process of its own, the methods in turn, REPS times.

    bench/bench_python.py BUILD [REPS [METHOD ...]] [--xz] [--file=RECORDING]

Times: the call alone for the Python methods (after the imports), the whole process for
koratool; each as the least, the median and the greatest of the runs. Peak: the process's
resident peak (ru_maxrss), the interpreter with numpy and pandas included for the Python
methods ("imports only" shows that part). Ratios are taken run by run (the methods of one
round ran one after another), so a machine whose speed drifts between rounds moves both.

The data is written once by simulate_plant into BUILD/bench-data/python; --xz reads it as
".jsons.xz" (written once by koratool convert), --file any other recording (".jsons" or
".jsons.xz", which pandas reads too).
"""
import json
import os
import statistics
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
FRAME, BASELINE = "koralib.load_frame()", "pandas.read_json(lines=True)"


def data(build, xz=False):
    d = os.path.join(build, "bench-data", "python")
    fn = os.path.join(d, "day.jsons")
    if not os.path.exists(os.path.join(d, ".done-" + SPAN)):
        subprocess.run(["rm", "-rf", d], check=True)
        subprocess.run([os.path.join(build, "demo", "simulate_plant"), f"--span={SPAN}",
                        f"--end={END}", "--file-length=all", "--formats=jsons", "--name=day",
                        "--seed=1", d], check=True)
        open(os.path.join(d, ".done-" + SPAN), "w").close()
    if xz:
        if not os.path.exists(fn + ".xz"):
            subprocess.run([os.path.join(build, "koratool", "koratool"), "convert", fn,
                            fn + ".xz"], check=True)
        fn += ".xz"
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


def spread(values, digits=3):
    """least / median / greatest"""
    return " / ".join(f"{v:.{digits}f}" for v in
                      (min(values), statistics.median(values), max(values)))


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    options = [a for a in sys.argv[1:] if a.startswith("--")]
    if not args or any(o != "--xz" and not o.startswith("--file=") for o in options):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build = args[0]
    reps = int(args[1]) if len(args) > 1 else 3
    methods = args[2:] or [*CALLS, KORATOOL]
    files = [o[len("--file="):] for o in options if o.startswith("--file=")]
    fn = files[-1] if files else data(build, "--xz" in options)
    runs = {m: [] for m in methods}
    for _ in range(reps):
        for m in methods:
            runs[m].append(run(build, m, fn))
    peak = {m: max(r["peak"] for r in runs[m]) for m in methods}
    print(f"{fn}: {os.path.getsize(fn) / 1e6:.1f} MB, {reps} runs; seconds least / median / "
          "greatest")
    print("| method | rows | seconds | peak MB |")
    print("|---|---|---|---|")
    for m in methods:
        print(f"| {m} | {runs[m][0]['rows']} | {spread([r['seconds'] for r in runs[m]])} | "
              f"{peak[m]:.0f} |")
    if FRAME in runs and BASELINE in runs:
        ratios = [b["seconds"] / f["seconds"] for b, f in zip(runs[BASELINE], runs[FRAME])]
        print(f"load_frame: {spread(ratios, 1)} times faster than read_json (goal 15), at "
              f"{peak[FRAME] / peak[BASELINE]:.2f} of its peak (goal 0.25)")
    if "koralib.load()" in runs and KORATOOL in runs:
        ratios = [a["seconds"] / k["seconds"] for a, k in zip(runs["koralib.load()"],
                                                              runs[KORATOOL])]
        print(f"load: {spread(ratios, 2)} times koratool series --summary (goal at most 1.1)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
