"""Forking a process that is busy inside the module: children forked from the main thread while
other threads run failing workflows and parallel swarms (each failure writes a warning) must
never inherit a lock held by one of those threads. Every child runs a failing workflow and a
swarm of its own and answers within a bounded wait; the parent goes on working after.

The storm runs in a child interpreter of its own, so that what it forks never shares a process
with the test runner."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from sanitizer_env import FORKED_THREADS_SKIP, sanitized

STORM = """
import json, os, select, signal, sys, threading, time
import gax_runtime

CHILDREN = int(sys.argv[1])
SIDE_BY_SIDE = int(sys.argv[2])
LIMIT = float(sys.argv[3])

def spec(name):
    return {"name": name, "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}}

AGENTS = json.dumps([spec("ok")] + [spec(f"bad{i}") for i in range(7)])

def agent(spec_json, task):
    name = json.loads(spec_json)["name"]
    if name != "ok":
        raise ValueError("agent down: " + name)
    return json.dumps({"name": name, "answer": "fine", "turns": 1, "tool_calls": 0, "duration_ms": 1})

# A first stage that writes, a second whose check never holds: the run fails and compensates,
# logging a warning each time.
WORKFLOW = json.dumps({
    "id": "w", "name": "W", "start": "a",
    "stages": [
        {"id": "a", "name": "A", "step": {"type": "proposal", "proposal": {"id": "p", "actions": [
            {"type": "state_write", "parameters": {"key": "k", "value": 1}}]}},
         "compensation": {"type": "proposal", "proposal": {"actions": [
            {"type": "state_write", "parameters": {"key": "k", "value": 0}}]}}},
        {"id": "b", "name": "B", "step": {"type": "proposal", "proposal": {"id": "q", "actions": [
            {"type": "assertion", "parameters": {"key": "k", "expected": "never"}}]}}},
    ],
    "edges": [{"from": "a", "to": "b"}],
})

def once():
    w = json.loads(gax_runtime.run_workflow(WORKFLOW))
    s = json.loads(gax_runtime.run_swarm("parallel", AGENTS, "T", agent))
    return [w["status"], [o["error"] is None for o in s["outputs"]]]

stop = threading.Event()
busy = threading.Barrier(9)
failures = []

def churn():
    try:
        once()
        busy.wait()
        while not stop.is_set():
            once()
    except BaseException as e:
        failures.append(repr(e))
        busy.abort()

expected = once()
threads = [threading.Thread(target=churn) for _ in range(8)]
for t in threads:
    t.start()
busy.wait(timeout=60)  # every thread has run once and goes on

def child(w):
    signal.alarm(int(LIMIT) + 5)  # a child that outlives the parent's wait ends itself
    try:
        os.write(w, json.dumps(once()).encode())
        os._exit(0)
    except BaseException as e:
        os.write(w, repr(e).encode())
        os._exit(1)

running = {}  # pidfd -> (pid, read end, deadline)
answers, hung, launched = [], 0, 0
while launched < CHILDREN or running:
    while launched < CHILDREN and len(running) < SIDE_BY_SIDE:
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            child(w)
        os.close(w)
        running[os.pidfd_open(pid)] = (pid, r, time.monotonic() + LIMIT)
        launched += 1
    now = time.monotonic()
    soonest = min(d for _, _, d in running.values())
    ready, _, _ = select.select(list(running), [], [], max(0.0, soonest - now))
    for fd in list(running):
        pid, r, deadline = running[fd]
        if fd not in ready and time.monotonic() < deadline:
            continue
        if fd not in ready:
            hung += 1
            os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
        out = os.read(r, 65536).decode(errors="replace")
        os.close(r)
        os.close(fd)
        del running[fd]
        if fd in ready:
            answers.append([os.waitstatus_to_exitcode(status), out])

stop.set()
for t in threads:
    t.join(timeout=60)
print(json.dumps({"expected": expected, "hung": hung, "answers": answers, "failures": failures,
                  "threads_left": sum(t.is_alive() for t in threads), "after": once()}))
"""

CHILDREN = 200


@pytest.mark.skipif(sanitized(), reason=FORKED_THREADS_SKIP)
def test_children_forked_beside_logging_threads_never_hang(tmp_path):
    script = tmp_path / "storm.py"
    script.write_text(textwrap.dedent(STORM))
    # At debug level every agent's span and failure is written too: the log's locks are held
    # most of the time, as in a host that logs that much.
    env = dict(os.environ, XDG_RUNTIME_DIR=str(tmp_path), GAX_HOME=str(tmp_path / "home"),
               GAX_NO_VERSION_WARNING="1", SPDLOG_LEVEL="debug")
    env.pop("GAX_AUTH_TOKEN", None)
    with open(tmp_path / "stderr", "w+") as err:
        # The children are killed by the storm itself past their limit; this bounds the whole.
        p = subprocess.run([sys.executable, str(script), str(CHILDREN), "8", "10"], env=env,
                           stdout=subprocess.PIPE, stderr=err, text=True, timeout=240)
        err.seek(max(0, err.seek(0, os.SEEK_END) - 2000))
        tail = err.read()
    assert p.returncode == 0, tail
    r = json.loads(p.stdout)
    assert r["failures"] == [] and r["threads_left"] == 0, r["failures"]
    # A failing workflow compensates; the swarm reports its failing agents as data.
    assert r["expected"] == ["compensated", [True] + [False] * 7]
    assert r["hung"] == 0, f"{r['hung']} of {CHILDREN} children hung"
    assert len(r["answers"]) == CHILDREN
    bad = [a for a in r["answers"] if a != [0, json.dumps(r["expected"])]]
    assert bad == [], bad[:5]
    assert r["after"] == r["expected"]
