#!/usr/bin/env python3
"""Supervised agents and the heartbeat registry, per operation, against the same work done by a
plain Python script (subprocess with its own session, JSON files written durably) in the same run.

  1. start and stop 100 shell agents: gax_runtime.agents_upsert + agents_start + agents_wait(running)
     + agents_stop, against Popen(start_new_session) + a rewritten state file + terminate/wait;
  2. 10,000 heartbeat registry writes plus one listing, in rounds the two sides take in turn (after the
     flood above is on disk): gax_runtime.agent_heartbeat (a durable
     owner-private replace per write), against json.dump to a temporary file, fsync, os.replace and a
     directory fsync, then a listing that reads every file.

Run with PYTHONPATH=build/python python3 bench/agents_supervisor.py [agents] [writes]."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path


def durable_write(path: Path, doc) -> None:
    tmp = path.with_name("." + path.name + "." + uuid.uuid4().hex + ".tmp")
    with open(tmp, "w") as f:
        json.dump(doc, f, indent=2)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    dfd = os.open(path.parent, os.O_RDONLY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


# Counted apart from the timings (they do not depend on the machine's load): the system calls one
# heartbeat and one start+stop make on each side, read from strace between two marker look-ups.
COUNTED = ("fsync", "fdatasync", "openat", "newfstatat", "fstat", "statx", "getdents64", "renameat", "rename")

COUNT_CHILD = r"""
import json, os, subprocess, sys, time, uuid
from pathlib import Path
sys.path[:0] = [os.environ["GAX_BENCH_PYPATH"], os.environ["GAX_BENCH_HERE"]]
import agents_supervisor as bench
import gax_runtime
n = int(sys.argv[2]); prog = sys.argv[3]; home = Path(os.environ["GAX_HOME"])
reg = home / "registry-count"; peer = home / "peer"; peer.mkdir()
gax_runtime.register_agent(json.dumps({"name": "a", "dashboard_url": "http://127.0.0.1:1"}), str(reg))
bench.durable_write(peer / "a.json", {"name": "a", "dashboard_url": "http://127.0.0.1:1", "last_heartbeat_at": 0})
def mark(what):
    try: os.stat("/gax-bench-mark-" + what)
    except OSError: pass
if sys.argv[1] == "heartbeat":
    gax_runtime.agent_heartbeat("a", str(reg))
    mark("begin")
    for _ in range(n): gax_runtime.agent_heartbeat("a", str(reg))
    mark("end")
elif sys.argv[1] == "heartbeat-peer":
    mark("begin")
    for _ in range(n):
        path = peer / "a.json"; entry = json.loads(path.read_text())
        entry["last_heartbeat_at"] = int(time.time()); bench.durable_write(path, entry)
    mark("end")
elif sys.argv[1] == "agent":
    gax_runtime.agents_upsert(json.dumps({"id": "w", "name": "W", "command": prog}))
    gax_runtime.agents_start("w"); gax_runtime.agents_wait("w", None, 30.0, 10.0); gax_runtime.agents_stop("w")
    mark("begin")
    for i in range(n):
        gax_runtime.agents_upsert(json.dumps({"id": f"a{i}", "name": f"A{i}", "command": prog}))
        gax_runtime.agents_start(f"a{i}")
        gax_runtime.agents_wait(f"a{i}", None, 30.0, 10.0)
        gax_runtime.agents_stop(f"a{i}")
    mark("end")
else:
    state = {"agents": []}
    mark("begin")
    for i in range(n):
        out = open(peer / f"a{i}.stdout.log", "ab"); err = open(peer / f"a{i}.stderr.log", "ab")
        p = subprocess.Popen([prog], stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True)
        out.close(); err.close()
        state["agents"].append({"id": f"a{i}", "command": prog, "pid": p.pid})
        bench.durable_write(peer / "agents.json", state)
        p.terminate(); p.wait()
    mark("end")
"""


def syscall_counts(kind: str, n: int, prog: str) -> dict:
    """System calls per operation of `kind`, from strace (all threads), between the two markers."""
    import re
    home = Path(tempfile.mkdtemp(prefix="gax-bench-count-"))
    log = home / "strace.log"
    env = dict(os.environ, GAX_HOME=str(home), GAX_BENCH_HERE=os.path.dirname(os.path.abspath(__file__)),
               GAX_BENCH_PYPATH=str(Path(__import__("gax_runtime").__file__).resolve().parent.parent))
    try:
        subprocess.run(["strace", "-f", "-qq", "-o", str(log), "-e", "trace=" + ",".join(COUNTED + ("stat",)),
                        sys.executable, "-c", COUNT_CHILD, kind, str(n), prog],
                       env=env, check=True, timeout=300)
        counts, inside = {c: 0 for c in COUNTED}, False
        for line in log.read_text().splitlines():
            if "gax-bench-mark-begin" in line:
                inside = True
            elif "gax-bench-mark-end" in line:
                break
            elif inside:
                m = re.match(r"^(?:\d+\s+)?(\w+)\(", line)
                if m and m.group(1) in counts:
                    counts[m.group(1)] += 1
        return {k: v / n for k, v in counts.items() if v}
    finally:
        shutil.rmtree(home, ignore_errors=True)


def print_counts(what: str, ours: dict, peer: dict) -> None:
    keys = sorted(set(ours) | set(peer))
    print(f"{what} system calls per operation (strace): " +
          ", ".join(f"{k} {ours.get(k, 0):.1f} vs {peer.get(k, 0):.1f}" for k in keys) + " (gax_runtime vs plain Python)")


def main() -> None:
    n_agents = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    n_writes = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000
    home = Path(tempfile.mkdtemp(prefix="gax-bench-home-"))
    os.environ["GAX_HOME"] = str(home)
    os.environ["GAX_DAEMON_URL"] = "ws://127.0.0.1:9"
    import gax_runtime  # after GAX_HOME: the supervisor opens there

    # Agent programs must not live under /tmp (the command check refuses it).
    scripts = Path(gax_runtime.__file__).resolve().parent.parent / "bench_agents" / uuid.uuid4().hex
    scripts.mkdir(parents=True)
    prog = scripts / "agent.sh"
    prog.write_text("#!/bin/sh\nexec sleep 1000\n")
    prog.chmod(0o755)
    try:
        # --- 1. start and stop agents -------------------------------------------------------
        t0 = time.perf_counter()
        for i in range(n_agents):
            gax_runtime.agents_upsert(json.dumps({"id": f"a{i}", "name": f"A{i}", "command": str(prog)}))
            gax_runtime.agents_start(f"a{i}")
        for i in range(n_agents):
            gax_runtime.agents_wait(f"a{i}", None, 30.0, 10.0)
        for i in range(n_agents):
            gax_runtime.agents_stop(f"a{i}")
        ours = (time.perf_counter() - t0) / n_agents

        peer_dir = Path(tempfile.mkdtemp(prefix="gax-bench-peer-"))
        t0 = time.perf_counter()
        procs, state = [], {"agents": []}
        for i in range(n_agents):
            out = open(peer_dir / f"a{i}.stdout.log", "ab")
            err = open(peer_dir / f"a{i}.stderr.log", "ab")
            procs.append(subprocess.Popen([str(prog)], stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                          start_new_session=True))
            out.close()
            err.close()
            state["agents"].append({"id": f"a{i}", "command": str(prog), "pid": procs[-1].pid})
            durable_write(peer_dir / "agents.json", state)
        for p in procs:
            p.terminate()
            p.wait()
        peer = (time.perf_counter() - t0) / n_agents
        shutil.rmtree(peer_dir, ignore_errors=True)
        print(f"start+stop per agent ({n_agents} shell agents): gax_runtime {ours * 1e3:.2f} ms, "
              f"plain Python {peer * 1e3:.2f} ms, ratio {ours / peer:.2f}")

        # --- flood: the agent's output goes straight to its log file, never through the host --------
        def rss_kib() -> int:
            for line in open("/proc/self/status"):
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
            return 0
        flood = scripts / "flood.sh"
        flood.write_text("#!/bin/sh\nhead -c 100000000 /dev/zero | tr '\\0' 'x'\n")
        flood.chmod(0o755)
        before = rss_kib()
        gax_runtime.agents_upsert(json.dumps({"id": "flood", "name": "F", "command": str(flood), "restart": "never"}))
        gax_runtime.agents_start("flood")
        gax_runtime.agents_wait("flood", '["stopped"]', 300.0, 50.0)
        tail = json.loads(gax_runtime.agents_tail_log("flood", 1))
        after = rss_kib()
        size = (home / "logs" / "flood.stdout.log").stat().st_size
        print(f"100 MB agent output: log {size / 1e6:.0f} MB, host RSS growth {(after - before) / 1024:.1f} MiB "
              f"(tail read scanned at most 8 MiB, more={tail['more']})")
        gax_runtime.agents_remove("flood")
        (home / "logs" / "flood.stdout.log").unlink()

        # --- 2. heartbeat registry ------------------------------------------------------------
        reg = home / "registry-bench"
        names = [f"agent-{i}" for i in range(100)]
        for n in names:
            gax_runtime.register_agent(json.dumps({"name": n, "dashboard_url": "http://127.0.0.1:1"}), str(reg))
        preg = Path(tempfile.mkdtemp(prefix="gax-bench-reg-"))
        for n in names:
            durable_write(preg / f"{n}.json", {"name": n, "dashboard_url": "http://127.0.0.1:1", "last_heartbeat_at": 0})

        def ours_round(writes: int) -> float:
            t0 = time.perf_counter()
            for i in range(writes):
                gax_runtime.agent_heartbeat(names[i % len(names)], str(reg))
            listed = json.loads(gax_runtime.list_agents(str(reg)))
            assert len(listed) == len(names)
            return (time.perf_counter() - t0) / writes

        def peer_round(writes: int) -> float:
            t0 = time.perf_counter()
            for i in range(writes):
                path = preg / f"{names[i % len(names)]}.json"
                entry = json.loads(path.read_text())
                entry["last_heartbeat_at"] = int(time.time())
                durable_write(path, entry)
            plisted = sorted((json.loads(p.read_text()) for p in preg.glob("*.json")), key=lambda e: e["name"])
            assert len(plisted) == len(names)
            return (time.perf_counter() - t0) / writes

        # The flood's 100 MB go to disk first, so neither side pays for their writeback; then the
        # two sides take turns, in rounds, and each ratio is taken within its round (the disk's
        # speed changes with what else the machine does).
        os.sync()
        rounds = 5
        per_round = max(1, n_writes // rounds)
        ratios, ours_all, peer_all = [], [], []
        for r in range(rounds):
            if r % 2 == 0:
                o = ours_round(per_round)
                p = peer_round(per_round)
            else:
                p = peer_round(per_round)
                o = ours_round(per_round)
            ours_all.append(o)
            peer_all.append(p)
            ratios.append(o / p)
        shutil.rmtree(preg, ignore_errors=True)
        ours, peer = statistics.median(ours_all), statistics.median(peer_all)
        print(f"heartbeat write ({rounds} rounds of {per_round} writes + one listing, medians): gax_runtime "
              f"{ours * 1e6:.1f} us, plain Python {peer * 1e6:.1f} us, ratio {statistics.median(ratios):.2f} "
              f"(per round: {', '.join(f'{x:.2f}' for x in ratios)})")

        if shutil.which("strace"):
            print_counts("heartbeat", syscall_counts("heartbeat", 50, str(prog)),
                         syscall_counts("heartbeat-peer", 50, str(prog)))
            print_counts("start+stop", syscall_counts("agent", 10, str(prog)), syscall_counts("agent-peer", 10, str(prog)))
    finally:
        shutil.rmtree(scripts, ignore_errors=True)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
