#!/usr/bin/python3
"""redact_credentials over texts dense with credential spellings, in instructions, against other trees.

Each build folder given holds a bench/bench_redact_dense built from bench/redact_dense.cpp (a tree
before this file had it: copy the file and its .deps into that tree's bench/ and build the target
there). Each binary is run once under `valgrind --tool=callgrind` with --instructions: it runs every
kind of text (ordinary words, names in every spelling, identifiers after a key's name, the rarer
spellings; about 400 bytes and 60 KiB) a fixed number of times between callgrind's client requests,
one dump per kind. The trees are run one after the other in this one run.

Printed: the instructions per call of each kind in each tree, and the first tree's over each other
tree's (callgrind counts instructions steadily; wall time is shared with the machine's other work).

Usage: bench/redact_dense_compare.py BUILD [BUILD ...]   (default: build/ of this checkout)
"""
import glob
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def count(build):
    """{kind label: instructions per call} of one build's bench."""
    binary = os.path.join(build, "bench", "bench_redact_dense")
    if not os.access(binary, os.X_OK):
        sys.exit(f"no {binary}: build the target bench_redact_dense there")
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "cg.out")
        run = subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", binary, "--instructions"],
            capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit(f"{binary} under callgrind failed ({run.returncode}):\n{run.stderr[-2000:]}")
        counts = {}
        for dump in sorted(glob.glob(out + "*"), key=lambda d: int(d.rsplit(".", 1)[-1]) if d[-1].isdigit() else 0):
            with open(dump) as f:
                text = f.read()
            trigger = re.search(r"^desc: Trigger: Client Request: (.+)$", text, re.M)
            totals = re.search(r"^(?:totals|summary): (\d+)", text, re.M)
            if not trigger or not totals:
                continue
            label = trigger.group(1)
            kind, size, calls = label.rsplit("/", 2)
            counts[f"{kind}/{size}"] = int(totals.group(1)) / int(calls.split()[0])
        return counts


def main():
    builds = sys.argv[1:] or [os.path.join(os.path.dirname(HERE), "build")]
    results = [(b, count(b)) for b in builds]
    labels = list(results[0][1])
    print(f"{'kind':28}" + "".join(f"{os.path.basename(os.path.dirname(os.path.abspath(b)))[-18:]:>20}"
                                   for b, _ in results))
    for label in labels:
        row = f"{label:28}"
        for _, c in results:
            row += f"{c.get(label, float('nan')):>20,.0f}"
        print(row + "  instructions per call")
    first_name, first = results[0]
    for name, other in results[1:]:
        print(f"\n{first_name} over {name}:")
        for label in labels:
            if label in other:
                print(f"  {label:28} {first[label] / other[label]:6.3f}x")


if __name__ == "__main__":
    main()
