#!/usr/bin/env python3
"""Prints the counts of each runner of the test command (passed, failed, skipped) and the reason of
every skip, so that a skip that hides work is seen at the end of the run.

    scripts/test_summary.py <results-dir>

<results-dir> is the folder the test command fills (build/test-results):
  ctest.log       the last ctest round's output (scripts/repeat_tests.sh)
  gtest/*.xml     one GoogleTest report per ctest test (GTEST_OUTPUT, set by cmake/gax_suites.cmake)
  pytest.xml      pytest's JUnit report
  stubtest.log    mypy's stubtest output, stubtest.status its exit status
  package.status  the exit status of the pip install check
  fuzz.log        the fuzz smoke's log, fuzz.status its exit status
A runner whose files are missing is reported as not run.
"""
import re
import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def read(path):
    try:
        return path.read_text(errors="replace")
    except OSError:
        return None


def status(path):
    text = read(path)
    return None if text is None or not text.strip() else int(text.strip())


def short(text, limit=200):
    text = " ".join((text or "").split())
    return text if len(text) <= limit else text[:limit - 3] + "..."


def junit_cases(root):
    """(name, outcome, reason) of each test case of a JUnit/GoogleTest report."""
    for case in root.iter("testcase"):
        name = case.get("classname", "") + "." + case.get("name", "")
        failed = case.find("failure") is not None or case.find("error") is not None
        skipped = case.find("skipped")
        if failed:
            yield name, "failed", None
        elif skipped is not None or case.get("result") == "skipped" or case.get("status") == "notrun":
            reason = skipped.get("message") if skipped is not None else None
            if skipped is not None and not reason:
                reason = skipped.text
            yield name, "skipped", reason
        else:
            yield name, "passed", None


def ctest_lines(results):
    out = []
    log = read(results / "ctest.log")
    if log is None:
        return ["ctest: not run"]
    suites = {"passed": 0, "failed": 0, "skipped": 0}
    failed_suites = []
    for m in re.finditer(r"Test +#\d+: +(\S+) +\.*\s*(\*\*\*)?(Passed|Failed|Skipped|Not Run|Timeout|Exception|SEGFAULT|Subprocess aborted|Child aborted)?",
                         log):
        name, word = m.group(1), m.group(3) or "Failed"
        if word == "Passed":
            suites["passed"] += 1
        elif word in ("Skipped", "Not Run") and "Disabled" not in log[m.end():m.end() + 40]:
            suites["skipped"] += 1
        else:
            suites["failed"] += 1
            failed_suites.append(name)
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    skips = []
    failures = []
    reports = sorted((results / "gtest").glob("*.xml")) if (results / "gtest").is_dir() else []
    for report in reports:
        try:
            root = ET.parse(report).getroot()
        except ET.ParseError:
            continue
        component = report.stem.split(".")[0]  # <component>.<Suite>.xml
        for name, outcome, reason in junit_cases(root):
            counts[outcome] += 1
            if outcome == "skipped":
                skips.append((f"{component}.{name}", reason))
            elif outcome == "failed":
                failures.append(f"{component}.{name}")
    out.append(f"ctest: {sum(suites.values())} suites: {suites['passed']} passed, {suites['failed']} failed, "
               f"{suites['skipped']} skipped; their GoogleTest tests: {counts['passed']} passed, "
               f"{counts['failed']} failed, {counts['skipped']} skipped")
    for name in failed_suites:
        out.append(f"  failed suite: {name}")
    for name in failures:
        out.append(f"  failed test: {name}")
    for name, reason in skips:
        out.append(f"  skipped: {name}: {short(reason) or '(no reason given)'}")
    return out


def pytest_lines(results):
    text = read(results / "pytest.xml")
    if text is None:
        return ["pytest: not run"]
    try:
        root = ET.fromstring(text)
    except ET.ParseError as e:
        return [f"pytest: its report is unreadable ({e})"]
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    skips = []
    failures = []
    for name, outcome, reason in junit_cases(root):
        counts[outcome] += 1
        if outcome == "skipped":
            skips.append((name, reason))
        elif outcome == "failed":
            failures.append(name)
    out = [f"pytest: {counts['passed']} passed, {counts['failed']} failed, {counts['skipped']} skipped"]
    out += [f"  failed: {name}" for name in failures]
    out += [f"  skipped: {name}: {short(reason) or '(no reason given)'}" for name, reason in skips]
    return out


def stubtest_lines(results):
    rc = status(results / "stubtest.status")
    log = read(results / "stubtest.log") or ""
    if rc is None:
        return ["stubtest: not run"]
    errors = len(re.findall(r"^error: ", log, re.M))
    if rc == 0:
        return ["stubtest: 1 module checked: passed, 0 errors, 0 skipped"]
    return [f"stubtest: 1 module checked: FAILED (exit {rc}), {errors} error(s), 0 skipped"]


def package_lines(results):
    rc = status(results / "package.status")
    if rc is None:
        return ["pip install: not run"]
    return ["pip install into a fresh venv: " + ("passed" if rc == 0 else f"FAILED (exit {rc})")]


def fuzz_lines(results):
    log = read(results / "fuzz.log")
    rc = status(results / "fuzz.status")
    if log is None or rc is None:
        return ["fuzz smoke: not run" + ("" if log is None else " to its end")]
    harnesses = re.findall(r"^fuzz smoke: (fuzz_\S+) for ", log, re.M)
    failed = re.findall(r"^fuzz smoke: (fuzz_\S+) FAILED", log, re.M)
    line = (f"fuzz smoke: {len(harnesses)} harnesses: {len(harnesses) - len(failed)} passed, "
            f"{len(failed)} failed, 0 skipped")
    if rc != 0 and not failed:
        line += f" (the smoke itself FAILED, exit {rc}: see {results / 'fuzz.log'})"
    return [line] + [f"  failed: {name}" for name in failed]


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    results = Path(argv[1])
    print("== test command results")
    for lines in (ctest_lines(results), pytest_lines(results), stubtest_lines(results), package_lines(results),
                  fuzz_lines(results)):
        for line in lines:
            print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
