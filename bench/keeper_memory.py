#!/usr/bin/python3
"""The memory of the keepers that external agent runs start under, against their host's.

A host interpreter holds a 256 MiB working set that a thread keeps writing, and starts 8 runs of a
fake Claude Code (pinned through GAX_CLAUDE_CODE_BIN) half a second apart; each agent reads its task
and waits. Once all 8 wait, the private dirty memory (/proc/<pid>/smaps_rollup) of the host and of
each keeper (its children that run gax-keeper) is read. Printed: the host's, each keeper's and the
keepers' sum, and the sum as a share of the host's (aim: a small program's few pages each, well
under 1% of the host in all).

Usage: PYTHONPATH=build/python bench/keeper_memory.py
"""
import os
import subprocess
import sys
import tempfile
import textwrap
import time

RUNS = 8

HOST = """
import threading, time, gax_runtime as g
block = bytearray(256 << 20)
def scribble():
    while True:
        for i in range(0, len(block), 4096):
            block[i] = (block[i] + 1) & 0xFF
threading.Thread(target=scribble, daemon=True).start()
for _ in range(%d):
    threading.Thread(target=lambda: g.agents_invoke_external("claude-code", "t", '{"timeout_secs": 300}'),
                     daemon=True).start()
    time.sleep(0.5)
print("started", flush=True)
threading.Event().wait()
""" % RUNS


def private_dirty_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    return 0


def keepers_of(pid):
    out = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/children") as f:
            for child in map(int, f.read().split()):
                try:
                    if os.path.basename(os.readlink(f"/proc/{child}/exe")) == "gax-keeper":
                        out.append(child)
                except OSError:
                    pass
    return out


def main():
    with tempfile.TemporaryDirectory() as d:
        ready = os.path.join(d, "ready")
        agent = os.path.join(d, "claude")
        with open(agent, "w") as f:
            f.write('#!/bin/sh\nif [ "$1" = --version ]; then echo 1.0; exit 0; fi\n'
                    f"cat > /dev/null\necho $$ >> '{ready}'\nexec sleep 300\n")
        os.chmod(agent, 0o755)
        env = dict(os.environ, GAX_CLAUDE_CODE_BIN=agent, GAX_HOME=os.path.join(d, "home"), TMPDIR=d)
        host = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOST)], env=env, stdout=subprocess.PIPE,
                                text=True)
        try:
            if host.stdout.readline().strip() != "started":
                sys.exit("the host did not start its runs")
            end = time.monotonic() + 60
            while time.monotonic() < end:
                if os.path.exists(ready) and len(open(ready).read().split()) == RUNS:
                    break
                time.sleep(0.05)
            else:
                sys.exit("the agents did not all start")
            keepers = keepers_of(host.pid)
            host_kib = private_dirty_kib(host.pid)
            each = [private_dirty_kib(k) for k in keepers]
            print(f"host private dirty: {host_kib} KiB")
            print(f"{len(keepers)} keepers: {each} KiB, {sum(each)} KiB in all "
                  f"({100.0 * sum(each) / max(host_kib, 1):.2f}% of the host)")
        finally:
            host.kill()
            host.wait()


if __name__ == "__main__":
    main()
