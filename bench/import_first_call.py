#!/usr/bin/python3
"""The first moments of a process: importing gax_runtime and its first execute (one action), each
in a fresh process, for one or more builds of the module taken in turn in the same run (so a busy
machine weighs on all of them alike). Prints per build the medians of the import and of the first
execute, the page faults of each, the shared libraries the import loaded, and the ratios against
the first build named (the import and the first execute together too: a process pays both, and
a change can move work from one into the other).

Aims: import under 8 ms, first execute under 0.8 ms, on a quiet machine.

Usage: bench/import_first_call.py [runs] [module dir ...]   (default: 21 runs of build/python)
Compare a change: copy the old build's gax_runtime*.so into a folder of its own and name both
folders, the old one first."""

import os
import statistics
import subprocess
import sys
from pathlib import Path

CHILD = r"""
import json, resource, time
def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt
f0 = faults(); t0 = time.perf_counter()
import gax_runtime
t1 = time.perf_counter(); f1 = faults()
libs = sum(1 for line in open("/proc/self/maps") if ".so" in line and "r-xp" in line)
def tool(name, params_json):
    return json.dumps({"ok": True})
p = json.dumps({"id": "cold", "actions": [{"id": "a", "type": "tool_call", "tool": "echo", "parameters": {}}]})
f2 = faults(); t2 = time.perf_counter(); gax_runtime.execute(p, ["echo"], tool); t3 = time.perf_counter(); f3 = faults()
print((t1 - t0) * 1e3, (t3 - t2) * 1e3, f1 - f0, f3 - f2, libs)
"""

BASELINE = r"""
import resource
libs = sum(1 for line in open("/proc/self/maps") if ".so" in line and "r-xp" in line)
print(libs)
"""


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 21
    here = Path(__file__).resolve().parent.parent
    dirs = sys.argv[2:] or [str(here / "build" / "python")]
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    plain = subprocess.run([sys.executable, "-c", BASELINE], env=env, capture_output=True, text=True, check=True)
    interpreter_libs = int(plain.stdout)
    rows = {d: [] for d in dirs}
    for _ in range(runs):
        for d in dirs:
            out = subprocess.run([sys.executable, "-c", CHILD], env=dict(env, PYTHONPATH=d), capture_output=True,
                                 text=True, check=True)
            rows[d].append([float(x) for x in out.stdout.split()])

    def med(d, i):
        return statistics.median(r[i] for r in rows[d])

    first = dirs[0]
    for d in dirs:
        line = (f"{d}: import {med(d, 0):6.2f} ms ({med(d, 2):.0f} page faults, "
                f"{med(d, 4) - interpreter_libs:.0f} shared objects mapped by the import), "
                f"first execute {med(d, 1):5.2f} ms ({med(d, 3):.0f} page faults)")
        if d != first:
            both = statistics.median(r[0] + r[1] for r in rows[d])
            both_first = statistics.median(r[0] + r[1] for r in rows[first])
            line += (f"; against the first: import {med(d, 0) / med(first, 0):.2f}x, first execute "
                     f"{med(d, 1) / med(first, 1):.2f}x, the two together {both / both_first:.2f}x")
        print(line)
    print(f"median of {runs} fresh processes per build, taken in turn; aims: import < 8 ms, first execute < 0.8 ms")


if __name__ == "__main__":
    main()
