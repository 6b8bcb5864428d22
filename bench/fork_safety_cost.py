#!/usr/bin/python3
"""What a process pays for starts and forks that no forked copy can hold: this tree's module
against another build of it (the tree before a change), in one run, taken in turn.

A start opens a section that a fork waits for, from the making of the child's pipe ends to the
close of our copies, and our ends (the child's stdin, a keeper's control socket) are registered
to be closed in forked copies; every fork takes the section's gate and closes those ends in the
child. Measured, medians of many runs, each interpreter loading one of the two modules:

- start: `agents_invoke_external` of a fake agent that prints its result at once: a program
  started under the keeper, its output read to its end, the run ended;
- fork: `os.fork()` of an interpreter that has used the module, the child exiting at once, and
  its reaping: every fork handler of the module, in the parent and the child;
- execute: one proposal of one Python tool, the ordinary call that starts nothing.

The peer of the start is Python's own `subprocess.run(["/bin/true"])`, and of the fork a fork of
a bare interpreter: each is printed beside ours, with the ratio of this tree to the other.

Usage: bench/fork_safety_cost.py OTHER_BUILD_PYTHON_DIR [runs]
  (this tree's module is build/python; OTHER_... holds the other build's gax_runtime*.so)
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OURS = os.path.join(os.path.dirname(HERE), "build", "python")

AGENT = """#!/bin/sh
if [ "$1" = --version ] || [ "$1" = --help ]; then echo "x version 1.0"; exit 0; fi
cat > /dev/null
echo '{"type":"result","subtype":"success","is_error":false,"session_id":"S","result":"done","duration_ms":1}'
"""

MEASURE = r"""
import json, os, statistics, subprocess, sys, time
runs = int(sys.argv[1])
use_module = sys.argv[2] == "module"
out = {}
if use_module:
    import gax_runtime

    def start():
        t = time.perf_counter()
        r = json.loads(gax_runtime.agents_invoke_external("claude-code", "t", '{"timeout_secs": 30}'))
        took = time.perf_counter() - t
        assert r.get("answer") == "done", r
        return took

    def tools(name, params):
        return "1"

    proposal = json.dumps({"id": "p", "actions": [{"id": "a", "type": "tool_call", "tool": "t", "parameters": {}}]})

    def execute():
        t = time.perf_counter()
        gax_runtime.execute(proposal, ["t"], tools)
        return time.perf_counter() - t

    start(); execute()
    out["start"] = statistics.median(start() for _ in range(runs))
    out["execute"] = statistics.median(execute() for _ in range(runs * 20))
else:
    def true():
        t = time.perf_counter()
        subprocess.run(["/bin/true"], check=True)
        return time.perf_counter() - t
    true()
    out["start"] = statistics.median(true() for _ in range(runs))

def fork():
    t = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    return time.perf_counter() - t
fork()
out["fork"] = statistics.median(fork() for _ in range(runs))
print(json.dumps(out))
"""


def measure(path, runs, env):
    e = dict(env, PYTHONPATH=path) if path else dict(env)
    r = subprocess.run([sys.executable, "-c", MEASURE, str(runs), "module" if path else "peer"], env=e,
                       capture_output=True, text=True, timeout=600, check=True)
    return json.loads(r.stdout)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    other = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    work = tempfile.mkdtemp(prefix="gax-bench-fork-")
    agent = os.path.join(work, "claude")
    with open(agent, "w") as f:
        f.write(AGENT)
    os.chmod(agent, 0o755)
    env = dict(os.environ, GAX_CLAUDE_CODE_BIN=agent, GAX_HOME=os.path.join(work, "home"), TMPDIR=work)
    rounds = {"ours": [], "other": [], "peer": []}
    for _ in range(5):  # in turn, so that a change of the machine's load falls on all three
        rounds["ours"].append(measure(OURS, runs, env))
        rounds["other"].append(measure(other, runs, env))
        rounds["peer"].append(measure(None, runs, env))
    med = {k: {m: statistics.median(r[m] for r in v) for m in v[0]} for k, v in rounds.items()}
    print(f"{'':10} {'this tree':>12} {'other':>12} {'peer':>12} {'this/other':>11} {'this/peer':>10}")
    for m in ("start", "fork", "execute"):
        ours, oth = med["ours"][m], med["other"][m]
        peer = med["peer"].get(m)
        peer_text = f"{peer * 1e6:10.1f}us" if peer else f"{'-':>12}"
        ratio_peer = f"{ours / peer:10.2f}" if peer else f"{'-':>10}"
        print(f"{m:10} {ours * 1e6:10.1f}us {oth * 1e6:10.1f}us {peer_text} {ours / oth:11.3f} {ratio_peer}")


if __name__ == "__main__":
    main()
