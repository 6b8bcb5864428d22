"""The module as an ordinary Python program uses it: interpreter exit with
threads still inside the runtime, Ctrl-C in the middle of a level, fork after
use, references dropped by the runtime's own threads, handlers that capture
their runtime, and outside text (URLs, the daemon's version) shown to the user.

Whatever could end or hang the process runs in a child interpreter, bounded by
a timeout."""
import gc
import json
import os
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

import gax_runtime
from daemon.runtime_env import captured_output, daemon_env, eventually, threads_named  # noqa: F401

HERE = os.path.dirname(os.path.abspath(__file__))


def run_script(tmp_path, source, *args, timeout=120, env=None):
    script = tmp_path / "script.py"
    script.write_text(textwrap.dedent(source))
    full_env = dict(os.environ, XDG_RUNTIME_DIR=str(tmp_path), GAX_NO_VERSION_WARNING="1")
    full_env.pop("GAX_AUTH_TOKEN", None)
    full_env.update(env or {})
    return subprocess.run([sys.executable, str(script), HERE, *args], env=full_env, capture_output=True, text=True,
                          timeout=timeout)


# ---------------------------------------------------------------------------
# Interpreter exit while daemon threads are inside the runtime

EXIT_WHILE_CALLING = """
import json, os, sys, threading
sys.path.insert(0, sys.argv[1])
import gax_runtime
kind = sys.argv[2]
ran = threading.Semaphore(0)
if kind == "execute":
    p = json.dumps({"id": "p", "actions": [{"id": "a", "type": "tool_call", "tool": "t", "parameters": {}}]})
    def call():
        gax_runtime.execute(p, ["t"], lambda name, params: '"ok"')
elif kind == "execute_level":
    # A level whose calls run in one batch on the calling thread; each call lets go of the GIL (a
    # system call made without it), so the interpreter may begin to exit in the middle of a batch.
    p = json.dumps({"id": "p", "actions": [{"id": f"a{i}", "type": "tool_call", "tool": "t", "parameters": {},
                                            "failure_behavior": "skip"} for i in range(8)]})
    def nap(name, params):
        os.stat(sys.argv[1])
        return '"ok"'
    def call():
        gax_runtime.execute(p, ["t"], nap)
else:
    # The daemon in a process of its own, so that it keeps answering while
    # this interpreter exits; it ends when this process has gone.
    import subprocess
    script = os.path.join(os.environ["XDG_RUNTIME_DIR"], "daemon.json")
    with open(script, "w") as f:
        json.dump({"methods": {"ping": {"result": True}}}, f)
    daemon = subprocess.Popen([sys.executable, os.path.join(sys.argv[1], "daemon", "scripted_daemon.py"),
                               "--script", script, "--exit-on-stdin-eof"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    os.environ["GAX_DAEMON_URL"] = f"ws://127.0.0.1:{daemon.stdout.readline().strip()}"
    rt = gax_runtime.GaxRuntime()
    def call():
        rt.daemon_call("ping", "null")
def loop():
    call()
    ran.release()
    while True:
        call()
for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
for _ in range(4):
    assert ran.acquire(timeout=60)
print("exiting", flush=True)
"""


@pytest.mark.parametrize("kind", ["execute", "execute_level", "daemon_call"])
def test_interpreter_exit_with_daemon_threads_inside_the_runtime_is_clean(tmp_path, kind):
    # The interpreter ends such threads by unwinding them; a guard that
    # swallowed the unwind aborted the process ("exception not rethrown"), and
    # an unwind that touched static objects after exit had destroyed them
    # corrupted the heap. Both happen in a narrow window: several runs.
    for _ in range(10):
        p = run_script(tmp_path, EXIT_WHILE_CALLING, kind)
        assert p.returncode == 0, p.stderr[-2000:]
        assert p.stdout.strip() == "exiting"


# ---------------------------------------------------------------------------
# Ctrl-C in the middle of a level

INTERRUPT_IN_A_LEVEL = """
import json, os, signal, sys, threading, time, weakref
sys.path.insert(0, sys.argv[1])
import gax_runtime
n, wait_for_release = int(sys.argv[2]), sys.argv[3] == "wait"
lock = threading.Lock()
calls, running, most = [], 0, 0
class Tool:
    def __call__(self, name, params):
        global running, most
        with lock:
            calls.append(name)
            running += 1
            most = max(most, running)
            first = len(calls) == 1
        try:
            if first:
                signal.raise_signal(signal.SIGINT)  # Ctrl-C, taken by this thread
                for _ in range(10**8):  # the KeyboardInterrupt ends this loop
                    pass
            return '"ok"'
        finally:
            with lock:
                running -= 1
actions = [{"id": f"a{i}", "type": "tool_call", "tool": "t", "parameters": {"i": i},
            "max_retries": 3, "failure_behavior": "retry"} for i in range(n)]
tool = Tool()
released = threading.Event()
weakref.finalize(tool, released.set)
try:
    gax_runtime.execute(json.dumps({"id": "p", "actions": actions}), ["t"], tool)
    print("not interrupted", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
del tool
if wait_for_release:
    # The run lets go of the tool function once it has wound down: every
    # call that was ever going to start has started by then.
    end = time.monotonic() + 60
    while not released.is_set() and time.monotonic() < end:
        gax_runtime.client_version()  # releases what the runtime's threads let go
        released.wait(0.01)
    print(released.is_set(), len(calls), most, flush=True)
"""


def test_ctrl_c_in_a_level_starts_no_further_tool_call(tmp_path):
    p = run_script(tmp_path, INTERRUPT_IN_A_LEVEL, "20", "wait")
    assert p.returncode == 0, p.stderr[-2000:]
    lines = p.stdout.split()
    assert lines[0] == "interrupted", p.stdout
    released, calls, most = lines[1] == "True", int(lines[2]), int(lines[3])
    assert released, p.stdout
    # Only the call that took the Ctrl-C ran: the 19 queued behind it were
    # dropped, not moved to other threads to run there side by side.
    assert (calls, most) == (1, 1), p.stdout


def test_exit_right_after_ctrl_c_in_a_wide_level_is_clean(tmp_path):
    for _ in range(3):
        p = run_script(tmp_path, INTERRUPT_IN_A_LEVEL, "200", "exit")
        assert p.returncode == 0, p.stderr[-2000:]
        assert p.stdout.strip() == "interrupted"


# ---------------------------------------------------------------------------
# fork() after the runtime was used

FORK_AFTER_USE = """
import json, os, signal, sys
sys.path.insert(0, sys.argv[1])
from daemon.scripted_daemon import ScriptedDaemon
import gax_runtime
# proposal.submit makes the daemon ask for a host tool (tools.execute) and
# answers with the client's reply to that.
tool_call = {"call": {"method": "tools.execute", "params": {"tool": "t"}, "timeout": 10}}
d = ScriptedDaemon({"methods": {"ping": {"result": True},
                                "proposal.submit": {"steps": [tool_call, {"reply": {"result": "$last_client_reply"}}]}}}).start()
os.environ["GAX_DAEMON_URL"] = d.url
p = json.dumps({"id": "p", "actions": [{"id": "a", "type": "tool_call", "tool": "t", "parameters": {"x": 1}}]})
def run():
    return json.loads(gax_runtime.execute(p, ["t"], lambda name, params: params))["results"][0]["output"]
def host_tool():
    return json.loads(rt.submit_proposal("{}")).get("result", "refused")
def swarm():
    # Agents that run at once: their calls go through the queue served on the blocking pool.
    specs = json.dumps([{"name": f"a{i}", "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}}
                        for i in range(8)])
    agent = lambda spec, task: json.dumps({"name": json.loads(spec)["name"], "answer": str(os.getpid()),
                                           "turns": 1, "tool_calls": 0, "duration_ms": 0})
    outs = json.loads(gax_runtime.run_swarm("parallel", specs, "T", agent))["outputs"]
    return all(o["error"] is None and o["answer"] == str(os.getpid()) for o in outs) and len(outs) == 8
gax_runtime.register_tool_handler(lambda request: json.dumps("served in " + str(os.getpid())))
rt = gax_runtime.GaxRuntime()
assert run() == {"x": 1}
assert rt.daemon_call("ping", "null") == "true"
assert host_tool() == "served in " + str(os.getpid())
assert swarm()
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    signal.alarm(30)  # a hang ends the child, not the test
    try:
        out = [run(), rt.daemon_call("ping", "null"), gax_runtime.GaxRuntime().daemon_call("ping", "null"),
               host_tool() == "served in " + str(os.getpid()), swarm()]
        os.write(w, json.dumps(out).encode())
        os._exit(0)
    except BaseException as e:
        os.write(w, repr(e).encode())
        os._exit(1)
os.close(w)
_, status = os.waitpid(pid, 0)
print(os.read(r, 100000).decode())
print(os.waitstatus_to_exitcode(status))
print(json.dumps([run(), rt.daemon_call("ping", "null"), swarm()]))  # the parent goes on as before
"""


def test_execute_and_daemon_calls_work_in_a_child_forked_after_use(tmp_path):
    p = run_script(tmp_path, FORK_AFTER_USE, timeout=90)
    assert p.returncode == 0, p.stderr[-2000:]
    child, code, parent = p.stdout.strip().split("\n")
    assert code == "0", (child, p.stderr[-2000:])
    assert json.loads(child) == [{"x": 1}, "true", "true", True, True]
    assert json.loads(parent) == [{"x": 1}, "true", True]


# ---------------------------------------------------------------------------
# References dropped by the runtime's threads

REFCOUNT_WITH_A_SUBINTERPRETER = """
import json, sys, threading
import _xxsubinterpreters
import gax_runtime
_xxsubinterpreters.create()  # from now on PyGILState_Check() says yes on every thread
p = json.dumps({"id": "p", "actions": [{"id": "a", "type": "tool_call", "tool": "t", "parameters": {}},
                                       {"id": "b", "type": "tool_call", "tool": "t", "parameters": {}}]})
def tool(name, params):
    return '"ok"'
base = sys.getrefcount(tool)
def work():
    for _ in range(1000):
        gax_runtime.execute(p, ["t"], tool)
threads = [threading.Thread(target=work) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
gax_runtime.client_version()  # releases what the runtime's threads let go
print(sys.getrefcount(tool) - base)
"""


def test_references_balance_even_with_a_subinterpreter(tmp_path):
    p = run_script(tmp_path, REFCOUNT_WITH_A_SUBINTERPRETER)
    assert p.returncode == 0, p.stderr[-2000:]
    assert p.stdout.strip() == "0"


# ---------------------------------------------------------------------------
# Handlers that hold their runtime

HANDLER_THREADS = ("gax-daemon-hand", "gax-daemon-noti", "gax-voice-event")


def handler_threads():
    """The process's handler threads by identity, with their names."""
    return threads_named(HANDLER_THREADS)


def started_since(before):
    """The names of the handler threads started since `before` was taken, sorted."""
    return sorted(name for t, name in handler_threads().items() if t not in before)


def runtime_held_by_its_handlers():
    rt = gax_runtime.GaxRuntime()
    rt.register_daemon_handler("m.req", lambda params: rt.daemon_call("ping", params))
    rt.register_daemon_notification_handler("m.note", lambda params: rt.close())
    return weakref.ref(rt)


def test_a_runtime_whose_handlers_capture_it_is_collected_with_its_threads(daemon_env):
    daemon_env({})
    # As an earlier test may leave one: garbage whose threads end while this test waits.
    runtime_held_by_its_handlers()
    before = handler_threads()
    refs = [runtime_held_by_its_handlers() for _ in range(3)]
    ours = handler_threads().keys() - before.keys()
    assert started_since(before) == sorted(HANDLER_THREADS * 3)
    gc.collect()
    assert [r() for r in refs] == [None, None, None]
    assert eventually(lambda: not (ours & handler_threads().keys())), started_since(before)


def test_close_releases_the_handlers(daemon_env):
    daemon_env({})
    before = handler_threads()
    rt = gax_runtime.GaxRuntime()
    released = threading.Event()

    class Handler:
        def __call__(self, params):
            return "null"

    h = Handler()
    weakref.finalize(h, released.set)
    rt.register_daemon_handler("m.req", h)
    rt.register_daemon_notification_handler("m.note", h)
    ours = {t for t, name in handler_threads().items() if t not in before and name != "gax-voice-event"}
    assert len(ours) == 2
    del h
    assert not released.is_set()
    rt.close()
    assert released.is_set()
    assert eventually(lambda: not (ours & handler_threads().keys())), started_since(before)


# ---------------------------------------------------------------------------
# Memory and lengths the caller claims

def test_a_length_that_lies_is_not_reserved_and_never_an_internal_error():
    class Liar(list):
        def __len__(self):
            return 10**12

    with pytest.raises(IndexError):
        gax_runtime.execute('{"actions":[]}', Liar(), None)


# ---------------------------------------------------------------------------
# Outside text shown to the user

def test_credentials_in_the_daemon_url_are_never_shown(daemon_env, monkeypatch):
    d = daemon_env({})
    port = d.url.rsplit(":", 1)[1]
    d.stop()  # nobody listens there any more
    monkeypatch.setenv("GAX_DAEMON_URL", f"ws://alice:s3cret@127.0.0.1:{port}")
    with pytest.raises(RuntimeError) as e:
        gax_runtime.GaxRuntime().daemon_call("ping", "null")
    assert "s3cret" not in str(e.value) and "alice" not in str(e.value)
    assert str(e.value).startswith(f"connect daemon at ws://***@127.0.0.1:{port}")


@pytest.mark.parametrize("version", [
    "1.0.0\n2026-01-01 ERROR forged log line",
    "1.0.0\x1b[2J",
    "1.0.0 --extra-index-url https://evil.example/simple",
    "9" * 100000,
], ids=["forged line", "escape sequence", "pip option", "huge"])
def test_a_forged_daemon_version_is_neither_echoed_raw_nor_made_into_advice(daemon_env, monkeypatch, capfd, version):
    d = daemon_env({"methods": {"ping": {"result": True}},
                    "handshake": {"result": {"protocol_version": 3, "server_version": version,
                                             "negotiated_capabilities": []}}})
    monkeypatch.delenv("GAX_NO_VERSION_WARNING")
    rt = gax_runtime.GaxRuntime()
    assert rt.daemon_call("ping", "null") == "true"
    assert eventually(lambda: "version skew" in captured_output(capfd))
    out = captured_output(capfd)
    notice = out[out.index("⚠ GAX version skew"):].split("\n")[0]
    assert "pip install" not in notice
    assert "--extra-index-url https" not in notice
    assert "\x1b" not in out
    assert "\nERROR forged" not in out and "\n2026-01-01 ERROR" not in out
    assert len(notice) < 1000
    del rt
    d.stop()


def test_a_handler_failure_carrying_the_daemons_text_is_logged_on_one_line(daemon_env, capfd):
    d = daemon_env({"methods": {"ping": {"result": True}}})
    rt = gax_runtime.GaxRuntime()
    assert rt.daemon_call("ping", "null") == "true"

    def handler(params):
        raise ValueError(json.loads(params)["text"])

    rt.register_daemon_notification_handler("n", handler)
    d.notify_client("n", {"text": "x\n2026-01-01 ERROR forged\x1b[2J"})
    assert eventually(lambda: "Python handler raised: ValueError: x\\x0a2026-01-01 ERROR forged\\x1b[2J"
                      in captured_output(capfd))
    out = captured_output(capfd)
    assert "\n2026-01-01 ERROR forged" not in out and "\x1b" not in out
    del rt
