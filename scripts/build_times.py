#!/usr/bin/env python3
"""Compile seconds per component, from the build's timing log (.ninja_log).

    scripts/build_times.py [build-dir] [--top N] [--cpu-log FILE]

Each output counts once, with its latest recorded run, so the figures are what
building the whole tree costs today, even after incremental builds. Objects
(and precompiled headers) are compile time, split into the component's library
and its tests; archives, executables and the module are link time.

The log holds wall times: on an idle machine with no more jobs than cores they
are CPU seconds. On a busy machine, build with scripts/cpu_time_launcher.sh as
the compiler launcher and pass the CPU log it writes (--cpu-log): each output's
user+sys seconds then replace its wall time.
"""
import argparse
import collections
import os
import re
import sys
from pathlib import Path

OBJECT = re.compile(r"\.(o|obj|gch)$")
# src/<component>/CMakeFiles/<target>.dir/<file>, and the same under bench/ and fuzz/.
TARGET = re.compile(r"^(?:(src)/([^/]+)|(bench|fuzz|pch))/CMakeFiles/([^/]+)\.dir/")


def read_ninja_log(path):
    latest = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        first = f.readline()
        if not first.startswith("# ninja log"):
            sys.exit(f"{path}: not a ninja log")
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 4:
                continue
            start, end, output = int(parts[0]), int(parts[1]), parts[3]
            latest[output] = (start, end, parts[4] if len(parts) > 4 else "")
    # A step with several outputs (a test binary and its test list) is logged once per output.
    times, seen = {}, set()
    for output, step in latest.items():
        if step not in seen:
            seen.add(step)
            times[output] = (step[1] - step[0]) / 1000.0
    return times


def read_cpu_log(path, build):
    """Lines "user sys wall output" (output as the compiler was given it, relative to the build dir)."""
    cpu = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.split(maxsplit=3)
            if len(parts) < 4:
                continue
            try:
                seconds = float(parts[0]) + float(parts[1])
            except ValueError:
                continue  # a line the time tool wrote about a failed command
            out = parts[3].strip()
            if os.path.isabs(out):
                out = os.path.relpath(out, build)
            cpu[out] = seconds
    return cpu


def classify(output):
    """(component, part) where part is lib, test, link or other."""
    m = TARGET.match(output)
    if OBJECT.search(output):
        if not m:
            return "(other)", "lib"
        return m.group(2) or m.group(3), "test" if m.group(4).endswith("_test") else "lib"
    parts = output.split("/")
    if output.endswith(("verify_globs", ".cmake")) or len(parts) < 2:
        return "(other)", "other"
    if parts[0] == "src" and len(parts) > 2:
        return parts[1], "link"
    if parts[0] == "python":
        return "gax_runtime", "link"
    if parts[0] in ("bench", "fuzz"):
        return parts[0], "link"
    return "(other)", "other"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build", nargs="?", default=os.environ.get("GAX_BUILD_DIR", "build"))
    ap.add_argument("--top", type=int, default=10, help="also list the N slowest compiles (0: none)")
    ap.add_argument("--cpu-log", help="user+sys seconds per output, from scripts/cpu_time_launcher.sh")
    args = ap.parse_args()

    build = Path(args.build)
    times = read_ninja_log(build / ".ninja_log")
    if args.cpu_log:
        cpu = read_cpu_log(args.cpu_log, build)
        missing = [o for o in times if OBJECT.search(o) and o not in cpu]
        if missing:
            print(f"note: {len(missing)} compiles have no CPU record; their wall time is used", file=sys.stderr)
        times = {o: cpu.get(o, s) for o, s in times.items()}

    rows = collections.defaultdict(lambda: collections.Counter())
    files = []
    for output, seconds in times.items():
        component, part = classify(output)
        rows[component][part] += seconds
        if part in ("lib", "test"):
            rows[component]["files"] += 1
            files.append((seconds, output))

    what = "CPU" if args.cpu_log else "wall"
    print(f"compile {what} seconds per component ({build / '.ninja_log'})")
    print(f"{'component':28} {'library':>9} {'tests':>9} {'compile':>9} {'files':>6} {'link':>8}")
    total = collections.Counter()
    for component, c in sorted(rows.items(), key=lambda kv: -(kv[1]["lib"] + kv[1]["test"])):
        compile_s = c["lib"] + c["test"]
        if compile_s == 0 and c["link"] == 0:
            continue
        print(f"{component:28} {c['lib']:9.1f} {c['test']:9.1f} {compile_s:9.1f} {c['files']:6d} {c['link']:8.1f}")
        total.update(c)
    print(f"{'total':28} {total['lib']:9.1f} {total['test']:9.1f} {total['lib'] + total['test']:9.1f} "
          f"{total['files']:6d} {total['link']:8.1f}")
    if args.top:
        print(f"\nslowest {args.top} compiles:")
        for seconds, output in sorted(files, reverse=True)[: args.top]:
            print(f"{seconds:8.1f}  {output}")


if __name__ == "__main__":
    main()
