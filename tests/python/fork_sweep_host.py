"""A host interpreter that uses one family of entries, forks while it is quiet and while its threads
run and log, and reports as one JSON line on stdout what each child and the host itself answered.

    python3 fork_sweep_host.py FAMILY CONFIG_JSON

The host makes the family's calls once ("before"), forks two children while no thread of its own
runs, starts its busy threads (the family's own calls in a loop beside failing workflows that log
warnings), forks two more while they run, stops them, waits for the four children side by side and
makes the family's calls again ("after"). Of each pair of children, one calls through the objects
it inherited and one through objects it makes itself (a new GaxRuntime). A child answers through a
pipe and leaves by an ordinary interpreter exit, so whatever runs at exit runs in it; a child that
has not ended within the limit is killed and reported as hung.

Each family's `call` returns its answers normalised to what does not change from one process to
another, so that the test compares them with fixed values.
"""
import base64
import faulthandler
import json
import math
import os
import select
import signal
import sys
import threading
import time

import gax_runtime as g

CHILD_LIMIT = 30.0
BUSY_START_LIMIT = 60.0
HOST_LIMIT = 150.0  # within the test's limit on the whole host

# A workflow whose one stage fails an assertion: the engine logs a warning for it on every run.
FAILING_WORKFLOW = json.dumps({
    "id": "w", "name": "W", "start": "a", "edges": [],
    "stages": [{"id": "a", "name": "A", "step": {"type": "proposal", "proposal": {"id": "p", "actions": [
        {"type": "assertion", "parameters": {"key": "k", "expected": "never"}}]}}}]})


def failing_workflow():
    """Runs the failing workflow (logging its warning); its status."""
    return json.loads(g.run_workflow(FAILING_WORKFLOW))["status"]


def excerpt(text, limit=600):
    return text if len(text) <= limit else text[:limit] + "..."


def outcome(fn, *args):
    """{"ok": fn(*args)}, or {"error": [type, text]} for the exception it raised."""
    try:
        return {"ok": fn(*args)}
    except Exception as e:  # noqa: BLE001 - the test reads the type and text
        return {"error": [type(e).__name__, excerpt(str(e))]}


def agent_output(name, answer):
    return json.dumps({"name": name, "answer": answer, "turns": 1, "tool_calls": 0, "duration_ms": 1.0,
                       "error": None})


def pid_agent(spec_json, task):
    """A Python agent answering with the pid of the process it runs in."""
    return agent_output(json.loads(spec_json)["name"], str(os.getpid()))


# ----- the families -------------------------------------------------------------------------------

class Family:
    """One family of entries: what the host does first, the call made in each process, and one
    iteration of the work its busy threads repeat."""

    def __init__(self, cfg):
        self.cfg = cfg
        self.rt = g.GaxRuntime()

    def use(self):
        """The host's first use, beyond `call`."""

    def call(self, rt):
        raise NotImplementedError

    def host_call(self):
        """What the host answers before and after its children."""
        return self.call(self.rt)

    def busy(self):
        self.call(self.rt)


class Browser(Family):
    """A session that navigated and typed into a page: its tab holds the typed title. A child's
    calls may start a browser of its own or fail at once naming the fork; neither may touch the
    host's tab, now or when the child exits."""

    def run(self, rt, ops):
        return json.loads(rt.browser_run(json.dumps({"operations": ops})))["steps"]

    def use(self):
        steps = self.run(self.rt, [{"op": "navigate", "url": self.cfg["site"] + "/form"}, {"op": "observe"},
                                   {"op": "type", "element_id": "el_0", "text": "host"}])
        assert [s["status"] for s in steps] == ["ok", "ok", "ok"], steps

    def observe(self, rt):
        data = self.run(rt, [{"op": "observe"}])[0]["data"]
        return [data["url"], data["title"]]

    def host_call(self):
        return {"host_page": self.observe(self.rt)}

    def call(self, rt):
        steps = outcome(self.run, rt, [{"op": "navigate", "url": self.cfg["site"] + "/form?child"}, {"op": "observe"}])
        if "ok" in steps:
            steps = {"ok": [[s["status"] for s in steps["ok"]], steps["ok"][-1]["data"]["title"]]}
        return {"steps": steps, "close": outcome(rt.browser_close)}

    def busy(self):
        self.observe(self.rt)


class Secrets(Family):
    """The keychain, used by the host before the fork."""

    def use(self):
        self.rt.secret_put("FORK_SWEEP", "host value")

    def call(self, rt):
        return [json.loads(rt.secret_get("FORK_SWEEP"))["value"], json.loads(rt.secret_available())["available"]]

    def busy(self):
        self.rt.secret_get("FORK_SWEEP")


class Daemon(Family):
    """The daemon link: a call the daemon echoes, a proposal whose host tool the daemon asks this
    process to run (tools.execute over the same link), and a request handler's thread."""

    def use(self):
        g.register_tool_handler(lambda request: json.dumps("served in %d" % os.getpid()))
        self.rt.register_daemon_handler("fork.sweep", lambda params: "null")

    def call(self, rt):
        echoed = json.loads(rt.daemon_call("echo", json.dumps({"pid": os.getpid()})))
        served = json.loads(rt.submit_proposal("{}"))["result"]
        return [echoed == {"pid": os.getpid()}, served == "served in %d" % os.getpid()]

    def busy(self):
        self.rt.daemon_call("echo", json.dumps({"pid": os.getpid()}))


class Broker(Family):
    """A supervised agent's child: its Graph token comes from the daemon's secret broker."""

    def call(self, rt):
        return json.loads(rt.mail_messages('{"limit":1}'))["available"]


class Personal(Family):
    """Mail through Graph with a token the keychain holds."""

    def use(self):
        self.rt.secret_put("GAX_MSGRAPH_TOKEN", "from-keychain")

    def call(self, rt):
        return json.loads(rt.mail_messages('{"limit":1}'))["available"]


class Workflows(Family):
    """A workflow whose stages run a Python tool and a pattern of Python agents, and a parallel
    swarm of Python agents; both run on the runtime's pools."""

    WORKFLOW = json.dumps({
        "id": "w", "name": "W", "start": "fetch",
        "stages": [
            {"id": "fetch", "name": "FETCH", "step": {"type": "proposal", "proposal": {"id": "p", "actions": [
                {"type": "tool_call", "tool": "fetch", "parameters": {"n": 1}, "max_retries": 0}]}}},
            {"id": "draft", "name": "DRAFT", "step": {"type": "pattern", "pattern": "pipeline", "task": "write",
                                                      "agents": [{"name": "writer", "system_prompt": "", "tools": [],
                                                                  "max_turns": 1, "metadata": {}}]}}],
        "edges": [{"from": "fetch", "to": "draft"}]})
    AGENTS = json.dumps([{"name": f"a{i}", "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}}
                         for i in range(6)])

    def use(self):
        g.register_agent_runner(pid_agent)

    def call(self, rt):
        me = str(os.getpid())
        wf = json.loads(g.run_workflow(self.WORKFLOW, tool_names=["fetch"],
                                       tool_fn=lambda name, params: json.dumps(os.getpid())))
        swarm = json.loads(g.run_swarm("parallel", self.AGENTS, "T", pid_agent))["outputs"]
        return [wf["status"], wf["final_state"]["stage.fetch.answer"] == me,
                wf["stages"][1]["output"]["final_answer"] == me,
                [o["error"] is None and o["answer"] == me for o in swarm]]


class ExternalAgents(Family):
    """A fake coding agent on PATH, found by detection and run under the keeper."""

    def call(self, rt):
        ids = [a["id"] for a in json.loads(g.agents_list_external())]
        result = json.loads(g.agents_invoke_external("gemini", "t"))
        return [ids, result["answer"], result["is_error"]]


class Tasks(Family):
    """Task occurrences run with a Python agent: one at once, and a loop on a one-second interval
    (a timer of the runtime between its two occurrences)."""

    def call(self, rt):
        once = json.loads(g.create_task("once", "do it", "once", ""))
        ran = json.loads(g.run_task(json.dumps(once), pid_agent))["execution"]
        every = json.loads(g.create_task("every", "again", "interval", "1s"))
        loop = json.loads(g.run_task_loop(json.dumps(every), pid_agent, 2))
        me = str(os.getpid())
        return [[ran["status"], ran["answer"] == me], [(e["status"], e["answer"] == me) for e in loop]]

    def busy(self):
        json.loads(g.run_task(g.create_task("busy", "p", "manual", ""), pid_agent))


class Voice(Family):
    """An enrolment on the blocking pool, and the session registry with its sweeper."""

    def __init__(self, cfg):
        super().__init__(cfg)
        samples = b"".join(int(8000 * math.sin(2 * math.pi * 220 * i / 16000)).to_bytes(2, "little", signed=True)
                           for i in range(4000))
        self.audio = json.dumps({"kind": "pcm", "sample_rate": 16000, "data_b64": base64.b64encode(samples).decode()})

    def call(self, rt):
        enrolled = json.loads(g.enroll_speaker("sweep%d" % os.getpid(), self.audio))["model_id"]
        return [enrolled, json.loads(g.list_voice_sessions()), outcome(g.transcribe_stream_stop, "none"),
                json.loads(g.list_tts_streams())]

    def busy(self):
        g.enroll_speaker("busy", self.audio)
        g.list_voice_sessions()


class VoiceEvents(Family):
    """Voice events the daemon sends over a runtime's link, delivered on that runtime's own thread
    to the handler the process registered."""

    def call(self, rt):
        got = []
        arrived = threading.Event()

        def handler(session, event):
            got.append([session, json.loads(event)])
            arrived.set()

        g.register_voice_event_handler(handler)
        # The daemon answers with a voice event on the link the request came over.
        kicked = json.loads(rt.daemon_call("voice.kick", "null"))
        return [kicked, arrived.wait(5) and got[0]]


FAMILIES = {"browser": Browser, "secrets": Secrets, "daemon": Daemon, "broker": Broker, "personal": Personal,
            "workflows": Workflows, "external_agents": ExternalAgents, "tasks": Tasks, "voice": Voice,
            "voice_events": VoiceEvents}


# ----- forking and waiting ------------------------------------------------------------------------

def child(family, variant, w):
    """The child's part: the family's call, then one that logs, each answer written to `w` as a
    line as soon as it is there; then an ordinary exit."""
    # A child that hangs shows where, in the host's log, before the host kills it.
    faulthandler.dump_traceback_later(CHILD_LIMIT - 5)
    rt = family.rt if variant == "inherited" else g.GaxRuntime()
    os.write(w, json.dumps({"answer": outcome(family.call, rt)}).encode() + b"\n")
    os.write(w, json.dumps({"logged": outcome(failing_workflow)}).encode() + b"\n")
    os.close(w)
    sys.exit(0)


def fork(family, variant):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        child(family, variant, w)
    os.close(w)
    os.set_blocking(r, False)
    return {"pid": pid, "pidfd": os.pidfd_open(pid), "pipe": r}


def read_all(fd):
    """What the pipe holds now. It is non-blocking, so this never waits: an empty pipe ends the
    read as its end of file does."""
    parts = []
    try:
        while part := os.read(fd, 65536):
            parts.append(part)
    except BlockingIOError:
        pass
    return b"".join(parts)


def wait_children(children, limit):
    """Waits for every child (side by side) until `limit` seconds have passed; kills what is left.
    Each child's report: its exit status (None when it hung) and its answer."""
    end = time.monotonic() + limit
    pending = dict(children)
    reports = {}
    while pending:
        left = end - time.monotonic()
        ready = select.select([c["pidfd"] for c in pending.values()], [], [], max(left, 0))[0] if left > 0 else []
        if not ready:
            break
        for name, c in list(pending.items()):
            if c["pidfd"] in ready:
                _, status = os.waitpid(c["pid"], 0)
                reports[name] = {"exit": os.waitstatus_to_exitcode(status)}
                del pending[name]
    for name, c in pending.items():
        os.kill(c["pid"], signal.SIGKILL)
        os.waitpid(c["pid"], 0)
        reports[name] = {"exit": None}
    for name, c in children.items():
        lines = read_all(c["pipe"]).decode("utf-8", "replace").splitlines()
        os.close(c["pipe"])
        os.close(c["pidfd"])
        # What the child had answered, also when it hung or died later.
        reports[name]["answer"] = {k: v for line in lines for k, v in json.loads(line).items()}
    return reports


class Busy:
    """Threads that repeat their work until stopped; `running()` once each has done it once."""

    def __init__(self, works):
        self.stop = threading.Event()
        self.errors = []
        self.started = [threading.Event() for _ in works]
        self.threads = [threading.Thread(target=self.loop, args=(work, ev), daemon=True)
                        for work, ev in zip(works, self.started)]
        for t in self.threads:
            t.start()

    def loop(self, work, started):
        while not self.stop.is_set():
            try:
                work()
            except Exception as e:  # noqa: BLE001 - reported to the test
                self.errors.append(excerpt(f"{type(e).__name__}: {e}"))
            started.set()

    def running(self, limit):
        end = time.monotonic() + limit
        return all(ev.wait(max(end - time.monotonic(), 0)) for ev in self.started)

    def end(self, limit):
        self.stop.set()
        for t in self.threads:
            t.join(limit)
        return [t.name for t in self.threads if t.is_alive()]


def main():
    # A host that hangs itself shows where in its log before the test's limit ends it. Not while it
    # forks: a child that inherited the armed dump could not arm its own (the dump's thread, which
    # arming again first stops, stayed in the host).
    faulthandler.dump_traceback_later(HOST_LIMIT)
    family = FAMILIES[sys.argv[1]](json.loads(sys.argv[2]))
    family.use()
    report = {"before": outcome(family.host_call)}
    faulthandler.cancel_dump_traceback_later()
    children = {f"quiet/{v}": fork(family, v) for v in ("inherited", "new")}
    busy = Busy([family.busy, failing_workflow, failing_workflow])
    report["busy_started"] = busy.running(BUSY_START_LIMIT)
    children.update({f"busy/{v}": fork(family, v) for v in ("inherited", "new")})
    faulthandler.dump_traceback_later(HOST_LIMIT)
    report["busy_left"] = busy.end(CHILD_LIMIT)
    report["busy_errors"] = busy.errors[:5]
    report["cases"] = wait_children(children, CHILD_LIMIT)
    report["after"] = outcome(family.host_call)
    family.rt.close()
    print(json.dumps(report), flush=True)


if __name__ == "__main__":
    main()
