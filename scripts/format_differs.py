#!/usr/bin/python3
"""Prints, one per line, each of the files named on standard input (NUL-separated) whose text
differs from what clang-format makes of it under the style file; exits 2 when clang-format fails.

    format_differs.py CLANG_FORMAT < paths

A clang-format process starts in tens of milliseconds of CPU time (it loads LLVM's libraries), more
than it takes to format most files, so each process is given a batch of files and asked for its
replacements (one XML document per file, in order). Those are applied here and the result compared
with the file: clang-format also lists replacements that put back the very text they replace (a
namespace's closing comment, say), so a file with replacements may well be formatted already.
"""
import os
import subprocess
import sys
import xml.etree.ElementTree as ET
from concurrent.futures import ThreadPoolExecutor

BATCH = 64
DOCUMENT = b"<?xml version='1.0'?>"


def formatted(data, replacements):
    """data with each (offset, length, text) replacement applied; offsets are into data's bytes."""
    out, at = [], 0
    for offset, length, text in sorted(replacements):
        out.append(data[at:offset])
        out.append(text)
        at = offset + length
    out.append(data[at:])
    return b"".join(out)


def differing(fmt, paths):
    run = subprocess.run([fmt, "--style=file", "--output-replacements-xml", *paths], capture_output=True)
    if run.returncode != 0:
        raise RuntimeError(f"{fmt} failed ({run.returncode}) on {paths[0]}…: {run.stderr.decode(errors='replace')}")
    documents = [d for d in run.stdout.split(DOCUMENT) if d.strip()]
    if len(documents) != len(paths):
        raise RuntimeError(f"{fmt} gave {len(documents)} replacement lists for {len(paths)} files")
    named = []
    for path, document in zip(paths, documents):
        root = ET.fromstring(DOCUMENT + document)
        replacements = [(int(r.get("offset")), int(r.get("length")), (r.text or "").encode())
                        for r in root.iter("replacement")]
        if not replacements:
            continue
        with open(path, "rb") as f:
            data = f.read()
        if formatted(data, replacements) != data:
            named.append(path)
    return named


def main():
    fmt = sys.argv[1]
    paths = [p for p in sys.stdin.buffer.read().decode().split("\0") if p]
    batches = [paths[i:i + BATCH] for i in range(0, len(paths), BATCH)]
    try:
        with ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
            results = list(pool.map(lambda b: differing(fmt, b), batches))
    except RuntimeError as e:
        print(f"check_format: {e}", file=sys.stderr)
        return 2
    for path in sorted(p for named in results for p in named):
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
