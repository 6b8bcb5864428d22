"""Forks that land while another thread makes a process's first call of an entry family.

    python3 fork_first_call_host.py FAMILY CONFIG_JSON FORKS

runs fresh interpreters one after another (each `--one FAMILY CONFIG_JSON`) until FORKS forks in
all have started while a first call was under way, and reports as one JSON line on stdout what
they counted. In each fresh interpreter a thread makes the family's first call while the main
thread forks every few milliseconds; each child makes a small call of the family's own (or a
trivial one where the family's own would start a program) and leaves by os._exit. A child that has
not ended within its bound is killed and counted as hung; any other exit status but 0 is a failure.
"""
import base64
import json
import math
import os
import select
import signal
import subprocess
import sys
import threading
import time

CHILD_LIMIT = 20.0  # a child's call on two busy CPUs, with room to spare
ONE_LIMIT = 90.0  # one fresh interpreter, its children included
MAX_CHILDREN = 12  # alive at once: a fork waits for one to end past this
FORK_EVERY = 0.001
MAX_ROUNDS = 600

FAILING_WORKFLOW = json.dumps({
    "id": "w", "name": "W", "start": "a", "edges": [],
    "stages": [{"id": "a", "name": "A", "step": {"type": "proposal", "proposal": {"id": "p", "actions": [
        {"type": "assertion", "parameters": {"key": "k", "expected": "never"}}]}}}]})
PROPOSAL = json.dumps({"id": "p1", "actions": [{"id": "a1", "type": "tool_call", "tool": "t", "parameters": {"n": 1}}]})


def agents(n):
    return json.dumps([{"name": f"a{i}", "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}}
                       for i in range(n)])


def pid_agent(spec_json, task):
    return json.dumps({"name": json.loads(spec_json)["name"], "answer": str(os.getpid()), "turns": 1,
                       "tool_calls": 0, "duration_ms": 1.0, "error": None})


def speech():
    samples = b"".join(int(8000 * math.sin(2 * math.pi * 220 * i / 16000)).to_bytes(2, "little", signed=True)
                       for i in range(4000))
    return json.dumps({"kind": "pcm", "sample_rate": 16000, "data_b64": base64.b64encode(samples).decode()})


# Each family: (the first call, made by a thread; the child's call). Each returns whether it answered
# as it should; an exception of the child's call is its answer too (a refusal is not a hang).
def families(g, cfg):
    def execute():
        out = json.loads(g.execute(PROPOSAL, ["t"], lambda name, params: json.dumps({"ok": 1})))
        return out["results"][0]["status"] == "succeeded"

    def workflow():
        return json.loads(g.run_workflow(FAILING_WORKFLOW))["status"] == "failed"

    def pattern(n):
        return lambda: all(o["error"] is None for o in json.loads(g.run_swarm("parallel", agents(n), "T",
                                                                              pid_agent))["outputs"])

    def secret():
        rt = g.GaxRuntime()
        try:
            rt.secret_get("FIRST_CALL")
        except RuntimeError:
            pass  # no such secret: the keychain answered
        return json.loads(rt.secret_available())["available"] is True

    def browse():
        rt = g.GaxRuntime()
        try:
            steps = json.loads(rt.browser_run(json.dumps({"operations": [
                {"op": "navigate", "url": cfg["site"] + "/form"}, {"op": "observe"}]})))["steps"]
            return [s["status"] for s in steps] == ["ok", "ok"]
        finally:
            rt.browser_close()

    def daemon():
        rt = g.GaxRuntime()
        return json.loads(rt.daemon_call("echo", json.dumps({"pid": os.getpid()}))) == {"pid": os.getpid()}

    audio = speech()

    def voice():
        return (json.loads(g.enroll_speaker("first", audio))["model_id"] == "fbank-stats-v1"
                and json.loads(g.list_voice_sessions()) == {"sessions": []})

    def infer():
        return g.GaxRuntime().infer("p") == "hi"

    return {
        "execute": (execute, execute),
        "workflows": (workflow, workflow),
        "patterns": (pattern(4), pattern(1)),
        # A child's own keychain call would start a helper of its own per child: it answers a call
        # that needs none, on a runtime of its own.
        "secrets": (secret, lambda: g.GaxRuntime() is not None and g.client_version() != ""),
        # Likewise a browser per child: closing its own runtime's (absent) browser launches none.
        "browser": (browse, lambda: g.GaxRuntime().browser_close() is None),
        "daemon": (daemon, daemon),
        "voice": (voice, lambda: json.loads(g.list_voice_sessions()) == {"sessions": []}),
        "inference": (infer, infer),
    }


def child_part(call):
    code = 3
    try:
        code = 0 if call() else 3
    except Exception:  # noqa: BLE001 - an error answer is an answer, told apart by its status
        code = 4
    finally:
        os._exit(code)


def reap(children, hung, failed, block_until=None):
    """Collects children that ended (all of them when `block_until` is a deadline), killing those
    past it."""
    while children:
        if block_until is None:
            ready = select.select(list(children), [], [], 0)[0]
            if not ready:
                return
        else:
            left = block_until - time.monotonic()
            ready = select.select(list(children), [], [], max(left, 0))[0] if left > 0 else []
            if not ready:
                for fd, pid in children.items():
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    os.close(fd)
                    hung.append(pid)
                children.clear()
                return
        for fd in ready:
            pid = children.pop(fd)
            _, status = os.waitpid(pid, 0)
            os.close(fd)
            code = os.waitstatus_to_exitcode(status)
            if code != 0:
                failed.append(code)


def one(family, cfg):
    """One fresh interpreter: the first call in a thread, forks beside it."""
    import gax_runtime as g

    first, child_call = families(g, cfg)[family]
    started = threading.Event()
    done = threading.Event()
    answer = {}

    def first_call():
        started.set()
        try:
            answer["ok"] = first()
        except Exception as e:  # noqa: BLE001 - reported
            answer["error"] = f"{type(e).__name__}: {str(e)[:300]}"
        finally:
            done.set()

    worker = threading.Thread(target=first_call, daemon=True)
    worker.start()
    started.wait(10)
    children, hung, failed = {}, [], []
    during = 0
    while not done.is_set():
        if len(children) >= MAX_CHILDREN:
            reap(children, hung, failed, block_until=time.monotonic() + CHILD_LIMIT)
            continue
        landed = not done.is_set()
        pid = os.fork()
        if pid == 0:
            child_part(child_call)
        during += landed
        children[os.pidfd_open(pid)] = pid
        reap(children, hung, failed)
        done.wait(FORK_EVERY)
    worker.join(ONE_LIMIT)
    reap(children, hung, failed, block_until=time.monotonic() + CHILD_LIMIT)
    print(json.dumps({"during": during, "hung": len(hung), "failed": failed, "first": answer}), flush=True)


def drive(family, cfg, forks):
    """Fresh interpreters until `forks` forks landed during first calls (or the rounds are spent)."""
    total = {"during": 0, "hung": 0, "failed": [], "rounds": 0, "first_errors": []}
    while total["during"] < forks and total["rounds"] < MAX_ROUNDS:
        out = subprocess.run([sys.executable, __file__, "--one", family, json.dumps(cfg)], stdout=subprocess.PIPE,
                             text=True, timeout=ONE_LIMIT)
        total["rounds"] += 1
        if out.returncode != 0:
            total["first_errors"].append(f"interpreter exit status {out.returncode}")
            continue
        got = json.loads(out.stdout.strip().splitlines()[-1])
        total["during"] += got["during"]
        total["hung"] += got["hung"]
        total["failed"] += got["failed"]
        if got["first"] != {"ok": True}:
            total["first_errors"].append(got["first"])
    print(json.dumps(total), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "--one":
        one(sys.argv[2], json.loads(sys.argv[3]))
    else:
        # Two CPUs: a thread is preempted in the middle of a first build there, as on a small machine.
        cpus = sorted(os.sched_getaffinity(0))[:2]
        os.sched_setaffinity(0, cpus)
        drive(sys.argv[1], json.loads(sys.argv[2]), int(sys.argv[3]))
