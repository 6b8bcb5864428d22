#!/usr/bin/python3
"""Map-reduce over 1,000 items and a parallel swarm of 1,000 agents, each
agent a no-op Python function, against a plain
concurrent.futures.ThreadPoolExecutor making the same calls (the agent
function, then json.loads of its reply, as the pattern reads it) in the same
run.

Prints microseconds per agent call for both, the pattern's overhead per call
over the pool, their ratio (aim: within 2x of the pool's per-call cost), and
the peak memory (high-water RSS above the interpreter's baseline) of each
pattern at 250, 500 and 1,000 agents, each measured in a fresh child process,
so that growth with the number of agents shows (aim: linear).

Then agents that wait: five agents that each sleep 0.3 s (standing for a
model or HTTP call, which releases the GIL) in a parallel swarm, a vote and a
map-reduce of five items, against a ThreadPoolExecutor of five workers making
the same calls; prints the wall times and their ratio (aim: <= 1.3x, the
agents overlap as the pool's calls do).

Usage: PYTHONPATH=build/python bench/multi_patterns.py [rounds]
"""
import concurrent.futures
import json
import statistics
import subprocess
import sys
import time

import gax_runtime

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1] != "--child" else 5
N = 1000

OUT = json.dumps({"name": "a", "answer": "ok", "turns": 1, "tool_calls": 0, "duration_ms": 0})


def agent(spec_json, task):
    return OUT


def spec(name):
    return {"name": name, "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}}


def map_reduce(n):
    return gax_runtime.run_map_reduce(json.dumps(spec("m")), json.dumps(spec("r")), "T",
                                      json.dumps([f"item {i}" for i in range(n)]), agent)


def swarm(n):
    return gax_runtime.run_swarm("parallel", json.dumps([spec(f"a{i}") for i in range(n)]), "T", agent)


def pool(n, workers):
    spec_json = json.dumps(spec("a"))
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as ex:
        futures = [ex.submit(lambda i: json.loads(agent(spec_json, f"T\n\nProcess this item: item {i}")), i)
                   for i in range(n)]
        return [f.result() for f in futures]


SLEEP_S = 0.3


def sleeping_agent(spec_json, task):
    time.sleep(SLEEP_S)
    return OUT


def five(prefix):
    return json.dumps([spec(f"{prefix}{i}") for i in range(5)])


def sleeping_pool(reduce=False):
    spec_json = json.dumps(spec("a"))
    with concurrent.futures.ThreadPoolExecutor(max_workers=5) as ex:
        futures = [ex.submit(lambda: json.loads(sleeping_agent(spec_json, "T"))) for _ in range(5)]
        outs = [f.result() for f in futures]
    if reduce:  # the reducer's call, after the mappers
        outs.append(json.loads(sleeping_agent(spec_json, "T")))
    return outs


def wall_s(fn):
    times = []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def per_call_us(fn, calls):
    times = []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times) / calls * 1e6


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def child(kind, n):
    run = map_reduce if kind == "map_reduce" else swarm
    run(10)  # the runtime's threads and the module's first-use state are not per agent
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # restart the high-water mark at the current RSS
    base = status_kib("VmRSS")
    run(n)
    print(status_kib("VmHWM") - base)


def peak_kib(kind, n):
    out = subprocess.run([sys.executable, __file__, "--child", kind, str(n)], capture_output=True, text=True,
                         check=True)
    return int(out.stdout.strip())


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]))
        return
    map_reduce(N)  # warm-up: the runtime, the lane, allocators
    swarm(N)
    cases = [
        # map-reduce: 1,000 mappers and one reducer, at most 5 mappers at once; the pool has 5 workers
        ("map-reduce", lambda: map_reduce(N), N + 1, lambda: pool(N + 1, 5)),
        # parallel swarm: 1,000 agents, at most 64 at once; the pool has its default workers
        ("parallel swarm", lambda: swarm(N), N, lambda: pool(N, None)),
    ]
    for name, run, calls, peer in cases:
        ours = per_call_us(run, calls)
        theirs = per_call_us(peer, calls)
        print(f"{name}, {N} agents: {ours:.2f} us per agent call, ThreadPoolExecutor {theirs:.2f} us; "
              f"overhead {ours - theirs:+.2f} us per call; ratio {ours / theirs:.2f}x (aim: <= 2x)")
    waiting = [
        ("parallel swarm", lambda: gax_runtime.run_swarm("parallel", five("a"), "T", sleeping_agent), sleeping_pool),
        ("vote", lambda: gax_runtime.run_vote(five("a"), "T", sleeping_agent), sleeping_pool),
        # five mappers at once, then the reducer: the pool makes the reducer's call after its five
        ("map-reduce of 5 items", lambda: gax_runtime.run_map_reduce(
            json.dumps(spec("m")), json.dumps(spec("r")), "T", json.dumps([f"item {i}" for i in range(5)]),
            sleeping_agent), lambda: sleeping_pool(reduce=True)),
    ]
    for name, run, peer in waiting:
        ours = wall_s(run)
        theirs = wall_s(peer)
        print(f"{name}, 5 agents sleeping {SLEEP_S} s: {ours:.3f} s, ThreadPoolExecutor {theirs:.3f} s; "
              f"ratio {ours / theirs:.2f}x (aim: <= 1.3x)")
    for kind in ["map_reduce", "swarm"]:
        peaks = {n: peak_kib(kind, n) for n in (250, 500, 1000)}
        per = {n: peaks[n] / n for n in peaks}
        print(f"{kind} peak memory above baseline: " +
              ", ".join(f"{n} agents {peaks[n]} KiB ({per[n]:.1f} KiB/agent)" for n in peaks))


if __name__ == "__main__":
    main()
