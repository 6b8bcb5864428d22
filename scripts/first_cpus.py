#!/usr/bin/env python3
"""Prints the first N CPUs this process may run on, comma-separated (for taskset -c).

    scripts/first_cpus.py N|all [--or-fewer] [--besides LIST]

Fails when fewer than N are allowed, unless --or-fewer: then prints those there are.
--besides LIST (comma-separated) leaves those CPUs out first.
"""
import os
import sys

args = sys.argv[1:]
besides = set()
if "--besides" in args:
    i = args.index("--besides")
    besides = {int(c) for c in args[i + 1].split(",") if c}
    del args[i:i + 2]
cpus = sorted(os.sched_getaffinity(0) - besides)
n = len(cpus) if args[0] == "all" else int(args[0])
if len(cpus) < n and "--or-fewer" not in args[1:]:
    sys.exit(f"this process may use {len(cpus)} CPU(s), fewer than {n}")
print(",".join(map(str, cpus[:n])))
