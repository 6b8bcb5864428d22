#!/usr/bin/python3
"""The start and end of an external agent run against subprocess.run(["/bin/true"]), beside 200 and
2,000 other idle processes on the machine.

A fake Claude Code (pinned through GAX_CLAUDE_CODE_BIN) reads its task, prints a result line and
exits at once. Timed, median of many runs taken in turn with the peer (the ratio is the median of
each run's against the peer's right after it):

- ours: gax_runtime.agents_invoke_external("claude-code", ...): the launch under the keeper, the
  reading of the stream, and the end of the run (what is left of the run's tree, what still holds its
  pipes);
- peer: subprocess.run(["/bin/true"]), Python's own start and reaping of one program.

The end of a run must cost what the run made, not what the machine runs: the ratio of ours to the
peer must stay flat as the idle processes grow from 200 to 2,000. Printed: both medians and their
ratio for each count, and the ratio's growth from the first count to the last.

As root, where `unshare` may make a private PID namespace, the whole measurement runs in one
(`unshare --pid --fork --mount-proc`), so that the idle processes started here are all there is; elsewhere
they come on top of what the machine runs, whose count is printed.

Usage: PYTHONPATH=build/python bench/external_agent_start.py [runs]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

COUNTS = (200, 2000)
INSIDE = "GAX_BENCH_PRIVATE_PIDS"
AGENT = """#!/bin/sh
if [ "$1" = --version ] || [ "$1" = --help ]; then echo "x version 1.0"; exit 0; fi
cat > /dev/null
echo '{"type":"result","subtype":"success","is_error":false,"session_id":"S","result":"done","duration_ms":1}'
"""


def processes():
    return sum(1 for e in os.listdir("/proc") if e.isdigit())


def start_idle(n, into):
    """`n` more idle processes, each a sleep holding its three standard streams."""
    while len(into) < n:
        into.append(subprocess.Popen(["sleep", "100000"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL))


def measure(runs):
    import gax_runtime
    import json

    work = tempfile.mkdtemp(prefix="gax-bench-start-")
    idle = []
    try:
        agent = os.path.join(work, "claude")
        with open(agent, "w") as f:
            f.write(AGENT)
        os.chmod(agent, 0o755)
        os.environ.update(GAX_CLAUDE_CODE_BIN=agent, GAX_HOME=os.path.join(work, "home"), TMPDIR=work)

        def ours():
            t = time.perf_counter()
            r = json.loads(gax_runtime.agents_invoke_external("claude-code", "t", '{"timeout_secs": 30}'))
            took = time.perf_counter() - t
            if r.get("answer") != "done" or r.get("is_error"):
                sys.exit(f"the agent run failed: {r}")
            return took

        def peer():
            t = time.perf_counter()
            subprocess.run(["/bin/true"], check=True)
            return time.perf_counter() - t

        ours()  # detection and the first launch's one-time costs
        peer()
        ratios = []
        for n in COUNTS:
            start_idle(n, idle)
            ours_t, peer_t = [], []
            for _ in range(runs):
                ours_t.append(ours())
                peer_t.append(peer())
            o, p = statistics.median(ours_t), statistics.median(peer_t)
            # Each run against the peer's right after it: a busy machine's drifts touch both alike.
            ratio = statistics.median(a / b for a, b in zip(ours_t, peer_t))
            ratios.append(ratio)
            print(f"{n} idle processes ({processes()} in all): agents_invoke_external {o * 1e3:.2f} ms, "
                  f"subprocess.run(/bin/true) {p * 1e3:.2f} ms, ratio {ratio:.2f}x", flush=True)
        print(f"ratio growth from {COUNTS[0]} to {COUNTS[-1]} idle processes: {ratios[-1] / ratios[0]:.2f}x "
              "(aim: about 1x, flat)")
    finally:
        for p in idle:
            p.kill()
        for p in idle:
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


def init(argv):
    """PID 1 of the private namespace: runs the measurement as its child and reaps every orphan."""
    child = subprocess.Popen([sys.executable] + argv, env=dict(os.environ, **{INSIDE: "measure"}))
    while True:
        pid, status = os.wait()
        if pid == child.pid:
            return os.waitstatus_to_exitcode(status)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    here = os.environ.get(INSIDE)
    if here == "measure":
        measure(runs)
        return 0
    if here == "init":
        return init(sys.argv)
    if os.geteuid() == 0 and shutil.which("unshare"):
        probe = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"], capture_output=True)
        if probe.returncode == 0:
            print("in a private PID namespace (unshare --pid --fork --mount-proc)", flush=True)
            return subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", sys.executable] + sys.argv,
                                  env=dict(os.environ, **{INSIDE: "init"})).returncode
    print(f"on the machine as it is: {processes()} processes before the idle ones", flush=True)
    measure(runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
