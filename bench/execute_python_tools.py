#!/usr/bin/python3
"""A 100-action proposal of trivial Python tools through gax_runtime.execute,
against a plain Python loop calling the same tool function with
json.dumps / json.loads per call, in the same run.

Both sides call the same function with the same parameter text and parse its
reply; the runtime adds admission, dependency levels, the per-action
pipeline (validation, policy, idempotency, events), run on the thread
waiting in execute() together with the Python calls, and the result document. Prints microseconds per
action for both, their difference (aim: at most 10 us) and the ratio, and
the action runtime's own cost per action (state writes, no Python) so the
share of the Python tool path shows, and the Python tool alone, so the
runtime's own share of the sequential figure shows. The same actions are also run as one
concurrent level (failure_behavior "skip"), where the runtime prepares the
next actions while Python runs a tool.

Also printed: the first call of a fresh process (cold, in a child process)
against a warm one-action call, with the time the same process took to import
the module and the page faults of each (GAX_BENCH_COLD_CHILDREN processes,
default 11, medians), and the CPU time the whole process spends while a
Python tool sleeps (a waiting thread that spins shows up there).

Usage: PYTHONPATH=build/python bench/execute_python_tools.py [rounds]
"""
import json
import os
import statistics
import subprocess
import sys
import time

import gax_runtime

ACTIONS = 100
ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 30


def tool(name, params_json):
    params = json.loads(params_json)
    return json.dumps({"tool": name, "n": params["n"]})


proposal = {
    "id": "bench",
    "actions": [
        {"id": f"a{i}", "type": "tool_call", "tool": "echo", "parameters": {"n": i, "text": "x" * 32}}
        for i in range(ACTIONS)
    ],
}
proposal_json = json.dumps(proposal)
actions = proposal["actions"]
# The same actions with failure_behavior "skip": one level whose actions run
# together (the default, "abort", runs a level's actions one after another).
concurrent_json = json.dumps({"id": "bench-concurrent",
                              "actions": [dict(a, failure_behavior="skip") for a in actions]})


def through_execute():
    result = json.loads(gax_runtime.execute(proposal_json, ["echo"], tool))
    assert len(result["results"]) == ACTIONS and all(r["status"] == "succeeded" for r in result["results"])


def through_execute_concurrent():
    result = json.loads(gax_runtime.execute(concurrent_json, ["echo"], tool))
    assert len(result["results"]) == ACTIONS and all(r["status"] == "succeeded" for r in result["results"])


def plain_loop():
    out = []
    for a in actions:
        reply = tool(a["tool"], json.dumps(a["parameters"], separators=(",", ":"), sort_keys=True))
        out.append(json.loads(reply))
    assert len(out) == ACTIONS


def per_action_us(fn):
    for _ in range(3):  # warm-up
        fn()
    samples = []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        fn()
        samples.append((time.perf_counter() - t0) / ACTIONS * 1e6)
    return statistics.median(samples), min(samples)


# The action runtime's own cost per action, without Python: the same number
# of state writes through execute.
engine_json = json.dumps({"id": "bench-engine", "actions": [
    {"id": f"w{i}", "type": "state_write", "parameters": {"key": f"k{i}", "value": i}} for i in range(ACTIONS)]})


def engine_only():
    json.loads(gax_runtime.execute(engine_json, [], None))


ours, ours_min = per_action_us(through_execute)
together, together_min = per_action_us(through_execute_concurrent)
engine, engine_min = per_action_us(engine_only)
loop, loop_min = per_action_us(plain_loop)
print(f"{ACTIONS}-action proposal of trivial Python tools, {ROUNDS} rounds (median, best):")
print(f"  gax_runtime.execute          {ours:8.2f} us/action  (best {ours_min:.2f})")
print(f"  plain loop + json per call   {loop:8.2f} us/action  (best {loop_min:.2f})")
print(f"  execute - loop               {ours - loop:8.2f} us/action  (aim: <= 10)")
print(f"  ratio execute / loop         {ours / loop:8.1f}x")
print(f"  execute, one concurrent level {together:8.2f} us/action  (best {together_min:.2f}; "
      f"{together / ours:.2f}x the sequential run, {together / loop:.1f}x the loop)")
print(f"  action runtime alone         {engine:8.2f} us/action  (state writes, no Python)")
print(f"  Python tool path beyond it   {ours - engine:8.2f} us/action  (the loop: {loop:.2f})")

# The caller's share of the sequential figure: reading the result text back
# (it holds the proposal twice, as final_proposal and as the accepted
# preimage, and one result per action).
result_text = gax_runtime.execute(proposal_json, ["echo"], tool)
reads, _ = per_action_us(lambda: json.loads(result_text))
print(f"  of which json.loads(result)  {reads:8.2f} us/action  ({len(result_text)} bytes of result for a "
      f"{len(proposal_json)}-byte proposal)")

# The Python tool itself, called with the parameter texts execute hands it and
# nothing else: what is left of the sequential figure once it and the caller's
# read of the result are taken away is the runtime's own share (reading the
# proposal, admission and its identity digest, the per-action pipeline and
# its events, the Python boundary, the result text).
params_texts = [json.dumps(a["parameters"], separators=(",", ":"), sort_keys=True) for a in actions]


def tool_alone():
    for t in params_texts:
        tool("echo", t)


alone, _ = per_action_us(tool_alone)
print(f"  the Python tool alone        {alone:8.2f} us/action  (the calls execute makes, nothing else)")
print(f"  execute beyond tool + read   {ours - alone - reads:8.2f} us/action  (the runtime's own share; "
      f"the loop beyond the tool: {loop - alone:.2f})")


# The first call of a process: a child process imports the module (timed too:
# what the first call no longer pays must not simply move into the import) and
# times one one-action proposal, then a second one (warm).
COLD_CHILD = r"""
import json, resource, sys, time
def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt
f0 = faults(); t0 = time.perf_counter()
import gax_runtime
t1 = time.perf_counter(); f1 = faults()
def tool(name, params_json):
    return json.dumps({"ok": True})
p = json.dumps({"id": "cold", "actions": [{"id": "a", "type": "tool_call", "tool": "echo", "parameters": {}}]})
f2 = faults(); t2 = time.perf_counter(); gax_runtime.execute(p, ["echo"], tool); t3 = time.perf_counter(); f3 = faults()
gax_runtime.execute(p, ["echo"], tool); t4 = time.perf_counter()
print((t1 - t0) * 1e6, (t3 - t2) * 1e6, (t4 - t3) * 1e6, f1 - f0, f3 - f2)
"""
COLD_CHILDREN = int(os.environ.get("GAX_BENCH_COLD_CHILDREN", "11"))
rows = []
for _ in range(COLD_CHILDREN):
    out = subprocess.run([sys.executable, "-c", COLD_CHILD], capture_output=True, text=True, check=True,
                         env=dict(os.environ))
    rows.append([float(x) for x in out.stdout.split()])


def median_of(i):
    return statistics.median(r[i] for r in rows)


# Page faults are counted too: on a virtual machine each costs tens of microseconds, and unlike
# the times they do not depend on what else the machine is doing.
print(f"  first call of a process      {median_of(1):8.0f} us  (one action; aim: < 1000; "
      f"the second call: {median_of(2):.0f} us; {median_of(4):.0f} page faults; median of {COLD_CHILDREN} processes)")
print(f"  import of the module         {median_of(0):8.0f} us  ({median_of(3):.0f} page faults; import + first call: "
      f"{statistics.median(r[0] + r[1] for r in rows):.0f} us)")

# CPU time of the whole process while a Python tool sleeps: nothing should
# run meanwhile (no thread spinning on the caller's behalf).
SLEEP_S = 0.2


def sleepy(name, params_json):
    time.sleep(SLEEP_S)
    return "null"


for label, behavior in (("in turn", "abort"), ("one concurrent level", "skip")):
    sleepy_json = json.dumps({"id": "sleepy", "actions": [
        {"id": f"s{i}", "type": "tool_call", "tool": "nap", "parameters": {}, "failure_behavior": behavior}
        for i in range(2)]})
    c0, w0 = time.process_time(), time.perf_counter()
    gax_runtime.execute(sleepy_json, ["nap"], sleepy)
    c1, w1 = time.process_time(), time.perf_counter()
    print(f"  CPU while tools sleep ({label}) {(c1 - c0) * 1e3:6.2f} ms of {(w1 - w0) * 1e3:.0f} ms wall")
