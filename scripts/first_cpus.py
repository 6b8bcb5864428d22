#!/usr/bin/env python3
"""Prints the first N CPUs this process may run on, comma-separated (for taskset -c).

    scripts/first_cpus.py N [--or-fewer]

Fails when fewer than N are allowed, unless --or-fewer: then prints those there are.
"""
import os
import sys

n = int(sys.argv[1])
cpus = sorted(os.sched_getaffinity(0))
if len(cpus) < n and "--or-fewer" not in sys.argv[2:]:
    sys.exit(f"this process may use {len(cpus)} CPU(s), fewer than {n}")
print(",".join(map(str, cpus[:n])))
