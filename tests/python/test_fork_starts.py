"""Starts of child programs beside forks: the main thread forks children that live until every
call has ended, while other threads start external agent runs (each a program under the keeper).
A start whose handshake or output a forked copy could hold open (a pipe end it copied) would wait
for that copy's exit, which here comes only after the calls: so every call must end while the
copies still live.

The scenario runs in a child interpreter of its own, so that what it forks never shares a process
with the test runner."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from sanitizer_env import FORKED_THREADS_SKIP, sanitized

SCENARIO = textwrap.dedent("""
    import json, os, sys, threading, time
    import gax_runtime

    THREADS, CALLS, MOST_FORKS = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])

    def call():
        t = time.monotonic()
        r = json.loads(gax_runtime.agents_invoke_external("claude-code", "t", '{"timeout_secs": 60}'))
        if r.get("answer") != "done" or r.get("is_error"):
            raise RuntimeError(f"the run failed: {r}")
        return time.monotonic() - t

    alone = [call() for _ in range(3)]
    release_r, release_w = os.pipe()
    took, failures = [], []
    started = threading.Barrier(THREADS + 1)

    # A fork follows each start of a call, so that forks land while calls set up their programs.
    starts = threading.Condition()
    begun = [0]

    def begin():
        with starts:
            begun[0] += 1
            starts.notify()

    def worker():
        started.wait()
        for _ in range(CALLS):
            begin()
            try:
                took.append(call())
            except Exception as e:
                failures.append(repr(e))
        begin()  # and wakes the forker to look at the threads

    threads = [threading.Thread(target=worker) for _ in range(THREADS)]
    for t in threads:
        t.start()
    started.wait()
    forked = []
    seen = 0
    while any(t.is_alive() for t in threads) and len(forked) < MOST_FORKS:
        with starts:
            if not starts.wait_for(lambda: begun[0] != seen, timeout=10):
                continue
            seen = begun[0]
        pid = os.fork()
        if pid == 0:
            # Holds whatever it got until the parent lets every copy go, after the calls.
            os.close(release_w)
            os.read(release_r, 1)
            os._exit(0)
        forked.append(pid)
    for t in threads:
        t.join(120)
    hung = sum(t.is_alive() for t in threads)
    os.close(release_w)
    statuses = [os.waitpid(pid, 0)[1] for pid in forked]
    print(json.dumps({"hung": hung, "failures": failures, "calls": len(took), "forks": len(forked),
                      "clean_forks": sum(os.waitstatus_to_exitcode(s) == 0 for s in statuses),
                      "slowest": max(took, default=0), "alone": max(alone)}))
    sys.stdout.flush()
    os._exit(0)
""")

AGENT = """#!/bin/sh
if [ "$1" = --version ] || [ "$1" = --help ]; then echo "x version 1.0"; exit 0; fi
cat > /dev/null
echo '{"type":"result","subtype":"success","is_error":false,"session_id":"S","result":"done","duration_ms":1}'
"""


# A forked copy whose interpreter allocates after the fork meets the sanitizer's allocator lock held.
@pytest.mark.skipif(sanitized(), reason=FORKED_THREADS_SKIP)
def test_external_runs_beside_forks_that_outlive_them_all_end(tmp_path):
    agent = tmp_path / "claude"
    agent.write_text(AGENT)
    agent.chmod(0o755)
    env = dict(os.environ, GAX_CLAUDE_CODE_BIN=str(agent), GAX_HOME=str(tmp_path / "home"))
    out = subprocess.run([sys.executable, "-c", SCENARIO, "4", "80", "300"], env=env, cwd=tmp_path,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-4000:]
    r = json.loads(out.stdout.strip().splitlines()[-1])
    assert r["hung"] == 0, f"calls waited for forked copies of the process: {r}"
    assert r["failures"] == [], r
    assert r["calls"] == 4 * 80
    assert r["forks"] > 0 and r["clean_forks"] == r["forks"], r
