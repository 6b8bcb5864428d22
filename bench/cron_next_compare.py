#!/usr/bin/python3
"""Next fire times of 1,000 cron expressions, 100 each, against python3-croniter and the npm
cron-parser.

A fixed table of 1,000 five-field expressions (steps, ranges, lists, single values; day of month
and day of week restricted together in some, so cron's OR rule applies) is written to a file; each
side parses every expression and asks for its next 100 fire times from 2025-01-01T00:00:00Z, in UTC.
The best of several rounds is kept per side. All three must agree on the first three fire times of
every expression and on the sum of all fire times; the script fails when they do not.

Printed: each side's time, and the ratio of each peer's time to this side's.

Usage: bench/cron_next_compare.py [path to bench_cron_next]
Needs the Debian package python3-croniter and `npm ci` in bench/node (cron-parser).
"""
import datetime
import json
import os
import random
import subprocess
import sys
import tempfile
import time

from croniter import croniter

HERE = os.path.dirname(os.path.abspath(__file__))
START = 1735689600  # 2025-01-01T00:00:00Z
N = 100
ROUNDS = 5


def field(rng, lo, hi, star_weight=0.4):
    r = rng.random()
    if r < star_weight:
        return "*"
    kind = rng.choice(["value", "range", "list", "step", "range_step"])
    if kind == "value":
        return str(rng.randint(lo, hi))
    if kind == "range":
        a = rng.randint(lo, hi)
        return f"{a}-{rng.randint(a, hi)}"
    if kind == "list":
        vals = sorted(set(rng.randint(lo, hi) for _ in range(rng.randint(2, 4))))
        return ",".join(map(str, vals))
    if kind == "step":
        return f"*/{rng.randint(2, max(2, (hi - lo) // 2))}"
    a = rng.randint(lo, hi)
    b = rng.randint(a, hi)
    return f"{a}-{b}/{rng.randint(1, 5)}"


def days_of(f):
    out = set()
    for part in f.split(","):
        step = 1
        if "/" in part:
            part, step = part.split("/")[0], int(part.split("/")[1])
        a, b = (part.split("-") + [None])[:2] if "-" in part else (part, part)
        out.update(range(int(a), int(b) + 1, step))
    return out


def table():
    rng = random.Random(27)
    out = []
    while len(out) < 1000:
        minute = field(rng, 0, 59, 0.2)
        hour = field(rng, 0, 23)
        dom = field(rng, 1, 28, 0.6)
        month = field(rng, 1, 12, 0.6)
        dow = field(rng, 0, 6, 0.6)
        # A step on a day field reads as restricted in one library and as '*' in another; keep the
        # day fields to plain values, ranges and lists so all three sides apply the same day rule.
        if "*/" in dom or "*/" in dow:
            continue
        # A day-of-week field written out over all seven days ("0-6") is restricted for cron's OR rule
        # (cron and cron-parser) but counts as '*' for croniter: leave such fields out as well.
        if dow != "*" and len(days_of(dow)) == 7:
            continue
        out.append(f"{minute} {hour} {dom} {month} {dow}")
    return out


def run_croniter(exprs):
    start = datetime.datetime.fromtimestamp(START, datetime.timezone.utc)
    best, checksum, first = None, 0.0, []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        total, firsts = 0.0, []
        for e in exprs:
            it = croniter(e, start)
            mine = []
            for i in range(N):
                s = int(it.get_next(float))
                total += s // 60
                if i < 3:
                    mine.append(s)
            firsts.append(mine)
        secs = time.perf_counter() - t0
        best = secs if best is None else min(best, secs)
        checksum, first = total, firsts
    return {"best_s": best, "checksum": checksum, "first": first}


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "bench", "bench_cron_next")
    exprs = table()
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write("\n".join(exprs) + "\n")
        path = f.name
    try:
        ours = json.loads(subprocess.run([binary, "--table", path, str(START), str(N), str(ROUNDS)], check=True,
                                         capture_output=True, text=True).stdout)
        node = json.loads(subprocess.run(["node", os.path.join(HERE, "node", "cron_next.js"), path, str(START), str(N),
                                          str(ROUNDS)], check=True, capture_output=True, text=True).stdout)
        py = run_croniter(exprs)
    finally:
        os.unlink(path)
    bad = 0
    for i, e in enumerate(exprs):
        if not (ours["first"][i] == node["first"][i] == py["first"][i]):
            bad += 1
            if bad <= 5:
                print(f"disagree on {e!r}: ours {ours['first'][i]} cron-parser {node['first'][i]} croniter {py['first'][i]}")
    if bad or not (ours["checksum"] == node["checksum"] == py["checksum"]):
        print(f"FAILED: {bad} expressions disagree; checksums {ours['checksum']} {node['checksum']} {py['checksum']}")
        sys.exit(1)
    print(f"1,000 cron expressions x next {N} fire times (best of {ROUNDS} rounds; all sides agree)")
    print(f"  gax_sched       {ours['best_s'] * 1e3:9.2f} ms")
    print(f"  cron-parser     {node['best_s'] * 1e3:9.2f} ms   ratio {node['best_s'] / ours['best_s']:7.1f}x")
    print(f"  croniter        {py['best_s'] * 1e3:9.2f} ms   ratio {py['best_s'] / ours['best_s']:7.1f}x")


if __name__ == "__main__":
    main()
