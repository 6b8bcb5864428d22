#!/usr/bin/python3
"""Lists what the sanitizers reported in a run of scripts/sanitize.sh, one line per report.

    sanitizer_summary.py LOG_FOLDER [RUNNER_LOG...]

LOG_FOLDER holds the sanitizers' report files (log_path: one per process); each report is named
by its summary line, prefixed with its file's name. A report without one was cut short (its
process ended while one of its threads wrote it): it still counts, named by its sanitizer and
kind and by the first line that says where, as far as it got. Whatever else a file holds (a
warning, a failed check) counts as a report too: nothing written there is a clean run. The
RUNNER_LOGs (ctest's and pytest's output) are searched for undefined-behaviour messages that went
to a process's error output instead, each distinct message counted once.

Prints the reports and, last, "N report(s)"; exits 1 when there is one, else 0.
"""
import collections
import os
import re
import sys

START = re.compile(r"^==\d+==ERROR: (\w+Sanitizer): (\S+)")
SUMMARY = re.compile(r"^SUMMARY: \w+Sanitizer: ")
RUNTIME_ERROR = re.compile(r"runtime error: ")
CHECK_FAILED = re.compile(r"CHECK failed")
SEPARATOR = re.compile(r"^=+$")
# The first lines after a report's start that say where: the access, then the first frame.
WHERE = re.compile(r"^(READ|WRITE) of size|^\s*#0 ")


def reports_in(text):
    """The reports of one log file, each as one line."""
    out = []
    # The report being read, until its summary: [sanitizer, kind, where] of a memory report, or
    # the message of an undefined-behaviour one (which says more than its summary).
    open_report = None

    def close():
        if isinstance(open_report, str):
            out.append(open_report)
        elif open_report:
            out.append(cut_short(*open_report))

    for line in text.splitlines():
        line = line.rstrip()
        start = START.match(line)
        if start or RUNTIME_ERROR.search(line):
            close()
            open_report = [start.group(1), start.group(2), []] if start else line.strip()
        elif SUMMARY.match(line):
            out.append(open_report if isinstance(open_report, str) else line)
            open_report = None
        elif CHECK_FAILED.search(line):
            out.append(line.strip())
        elif isinstance(open_report, list) and WHERE.search(line) and len(open_report[2]) < 2:
            open_report[2].append(line.strip())
    close()
    if not out:
        # Neither a report nor a failed check: still something the run must not write.
        first = next((l.strip() for l in text.splitlines() if l.strip() and not SEPARATOR.match(l.strip())), None)
        if first is not None:
            out.append(first)
    return out


def cut_short(sanitizer, kind, where):
    text = f"{sanitizer}: {kind} (cut short: the process ended while the report was written"
    return text + (f"; {'; '.join(where)})" if where else "; nothing says where)")


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    folder, runner_logs = argv[1], argv[2:]
    count = 0
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        with open(os.path.join(folder, name), errors="replace") as f:
            for report in reports_in(f.read()):
                print(f"{name}: {report}")
                count += 1
    messages = collections.Counter()
    for path in runner_logs:
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                messages.update(line.strip() for line in f if RUNTIME_ERROR.search(line))
    for message, times in sorted(messages.items()):
        print(f"{times:7d} {message}")
        count += 1
    print(f"{count} report(s)")
    return 1 if count else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
