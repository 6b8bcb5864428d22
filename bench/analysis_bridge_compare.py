#!/usr/bin/python3
"""The module's analysis functions from Python against the same adapters from C++, same inputs,
same run.

Runs bench_analysis_bridge with --export to write the inputs (a mixed proposal and a multi-agent
schedule of 100 and 10,000 actions, and the tool labels), then its Google Benchmark runs for the
C++ timings (the whole adapter: read the JSON text once, analyse, write the result once; and the
analysis alone on records already read), then times gax_runtime.verify, check_information_flow
and analyze_concurrency on the same texts. Printed per call and size: the medians and the ratio
Python / C++ adapter, which should stay at or below 1.2, and Python / analysis alone.

Usage: bench/analysis_bridge_compare.py [path to bench_analysis_bridge] (module from build/python)
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def median_seconds(fn, min_total=1.0, min_reps=3, max_reps=200):
    times = []
    start = time.perf_counter()
    while len(times) < min_reps or (time.perf_counter() - start < min_total and len(times) < max_reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "bench", "bench_analysis_bridge")
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(binary))), "python"))
    import gax_runtime as g

    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([binary, f"--export={tmp}"], check=True)
        texts = {}
        for name in os.listdir(tmp):
            with open(os.path.join(tmp, name)) as f:
                texts[name] = f.read()
        out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=0.5",
                              "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"],
                             check=True, capture_output=True, text=True).stdout
    cpp = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
            cpp[b["run_name"]] = b["real_time"] * unit

    labels = texts["labels.json"]
    calls = {
        "verify": ("Verify", lambda n: (lambda p=texts[f"proposal_{n}.json"]: g.verify(p, max_actions=100000))),
        "check_information_flow": ("InformationFlow",
                                   lambda n: (lambda p=texts[f"proposal_{n}.json"]: g.check_information_flow(p, labels))),
        "analyze_concurrency": ("Concurrency", lambda n: (lambda o=texts[f"ops_{n}.json"]: g.analyze_concurrency(o))),
    }
    print(f"{'function':<24}{'actions':>8}{'python':>13}{'C++ adapter':>13}{'analysis':>13}"
          f"{'py/adapter':>12}{'py/analysis':>13}")
    worst = 0.0
    for name, (stem, make) in calls.items():
        for n in (100, 10000):
            py = median_seconds(make(n), min_total=1.0 if n == 100 else 3.0)
            adapter = cpp[f"BM_Adapter{stem}/{n}"]
            analysis = cpp[f"BM_Analysis{stem}/{n}"]
            worst = max(worst, py / adapter)
            print(f"{name:<24}{n:>8}{py * 1e6:>11.0f}us{adapter * 1e6:>11.0f}us{analysis * 1e6:>11.0f}us"
                  f"{py / adapter:>12.3f}{py / analysis:>13.3f}")
    print(f"worst python / C++ adapter ratio: {worst:.3f} (goal: at most 1.2)")


if __name__ == "__main__":
    main()
