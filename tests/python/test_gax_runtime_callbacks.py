"""Daemon-to-client traffic reaching Python: the voice, tool-cancel and chat
threads of GaxRuntime, the registration functions, Python daemon handlers on
their own threads, re-entrant blocking calls from callbacks, and the life of
the per-object threads."""
import gc
import json
import queue
import threading

import pytest

import gax_runtime
from daemon.runtime_env import captured_output, daemon_env, eventually, thread_ids, thread_names, threads_named  # noqa: F401


@pytest.fixture(autouse=True)
def clean_slots():
    yield
    gax_runtime.unregister_chat_handler()
    gax_runtime.unregister_tool_cancel_handler()
    gax_runtime.unregister_tool_handler()
    gax_runtime.register_voice_event_handler(lambda *a: None)


def connected(d, script_methods=None):
    """A GaxRuntime whose connection to `d` is open."""
    rt = gax_runtime.GaxRuntime()
    assert rt.daemon_call("ping", "null") == "true"
    return rt


PING = {"methods": {"ping": {"result": True}}}


def test_object_threads_are_named_and_end_when_the_object_is_dropped(daemon_env):
    d = daemon_env(PING)
    # Linux keeps 15 bytes of a thread's name.
    ours = ("gax-voice-event", "gax-tools-cancel"[:15], "gax-agent-chat")
    gc.collect()

    def counts():
        names = thread_names()
        return [names.count(n) for n in ours]

    # Objects of earlier tests are collected, but their threads end in their own time: start once
    # they have.
    assert eventually(lambda: counts() == [0, 0, 0]), counts()
    rt = connected(d)
    assert counts() == [1, 1, 1]
    del rt
    gc.collect()
    # The client goes with its object: the daemon sees the socket close.
    assert d.wait_for(lambda: any(e.get("event") == "disconnect" for e in d.events))
    assert eventually(lambda: counts() == [0, 0, 0])


def test_a_thousand_objects_leave_the_thread_count_where_it_started(daemon_env):
    daemon_env({})
    gax_runtime.GaxRuntime()  # whatever is built once per process
    gc.collect()
    assert eventually(lambda: "gax-voice-event" not in thread_names())
    # Threads by id: one of an earlier test that ends meanwhile must not read as a leak (a count
    # would then stay below its start for good), and a thread started here that stays must.
    start = thread_ids()
    for _ in range(1000):
        gax_runtime.GaxRuntime()
    gc.collect()
    assert eventually(lambda: not (thread_ids() - start), timeout=30), sorted(thread_ids() - start)


def test_voice_events_reach_the_one_handler_of_every_object_in_order(daemon_env):
    d = daemon_env(PING)
    got = queue.Queue()
    gax_runtime.register_voice_event_handler(lambda s, e: got.put((s, e)))
    a = connected(d)
    b = connected(d)
    d.notify_client("voice.event", {"session_id": "s1", "event": {"b": 2, "a": 1}}, conn=0)
    d.notify_client("voice.event", {"event": None}, conn=1)
    d.notify_client("voice.event", {"session_id": 7}, conn=1)
    # Each object has its own thread: order holds per object, not across them.
    first = [got.get(timeout=10) for _ in range(3)]
    assert sorted(first) == sorted([("s1", '{"a":1,"b":2}'), ("", "null"), ("", "")])
    assert first.index(("", "null")) < first.index(("", ""))
    for i in range(50):
        d.notify_client("voice.event", {"session_id": "s", "event": i}, conn=0)
    assert [got.get(timeout=10)[1] for _ in range(50)] == [str(i) for i in range(50)]
    del a, b


def test_a_raising_or_uncallable_voice_handler_is_logged_and_delivery_goes_on(daemon_env, capfd):
    d = daemon_env(PING)
    got = queue.Queue()
    calls = []

    def handler(s, e):
        calls.append(e)
        if len(calls) == 1:
            raise ValueError("boom")
        got.put(e)

    gax_runtime.register_voice_event_handler(handler)
    rt = connected(d)
    d.notify_client("voice.event", {"event": 1})
    d.notify_client("voice.event", {"event": 2})
    assert got.get(timeout=10) == "2"
    assert eventually(lambda: "voice.event Python handler raised: ValueError: boom" in captured_output(capfd))
    gax_runtime.register_voice_event_handler(42)
    d.notify_client("voice.event", {"event": 3})
    assert eventually(lambda: "voice.event Python handler raised: TypeError: 'int' object is not callable"
                      in captured_output(capfd))
    gax_runtime.register_voice_event_handler(handler)
    d.notify_client("voice.event", {"event": 4})
    assert got.get(timeout=10) == "4"
    del rt


def test_tool_cancel_reaches_python_only_with_a_request_id(daemon_env):
    d = daemon_env(PING)
    got = queue.Queue()
    gax_runtime.register_tool_cancel_handler(got.put)
    rt = connected(d)
    for params in ({"request_id": ""}, {"request_id": 5}, {}, None, {"request_id": "r1"}):
        d.notify_client("tools.cancel", params)
    assert got.get(timeout=10) == "r1"
    # The slot is read when an item comes up: r3, queued while the thread is
    # busy with r2, is dropped once the handler was unregistered meanwhile.
    busy, release = threading.Event(), threading.Event()

    def blocking(request_id):
        got.put("blocking:" + request_id)
        busy.set()
        release.wait(10)

    gax_runtime.register_tool_cancel_handler(blocking)
    d.notify_client("tools.cancel", {"request_id": "r2"})
    assert busy.wait(10)
    d.notify_client("tools.cancel", {"request_id": "r3"})
    d.notify_client("tools.cancel", {"request_id": "r4"})
    gax_runtime.unregister_tool_cancel_handler()
    release.set()
    assert got.get(timeout=10) == "blocking:r2"
    gax_runtime.register_tool_cancel_handler(got.put)
    d.notify_client("tools.cancel", {"request_id": "r5"})
    # r3 and r4 were either dropped (slot empty) or, when the thread reached
    # them after r5's handler was in place, delivered to it; never to `blocking`.
    rest = []
    while "r5" not in rest:
        rest.append(got.get(timeout=10))
    assert set(rest) <= {"r3", "r4", "r5"} and rest[-1] == "r5"
    del rt


def test_agent_chat_accepted_only_with_a_handler(daemon_env, capfd):
    d = daemon_env(PING)
    rt = connected(d)
    refused = d.call_client("agent.chat", {"session_id": "s1", "prompt": "hi"})
    assert refused["error"] == {"code": -32000, "message": "no agent.chat handler registered on this agent"}

    got = queue.Queue()
    gax_runtime.register_chat_handler(got.put)
    accepted = d.call_client("agent.chat", {"session_id": "s1", "prompt": "hi"})
    assert accepted["result"] == {"accepted": True}
    assert got.get(timeout=10) == '{"prompt":"hi","session_id":"s1"}'

    # A second handler replaces the first.
    second = queue.Queue()
    gax_runtime.register_chat_handler(second.put)
    d.call_client("agent.chat", {"session_id": "s2", "prompt": "x"})
    assert json.loads(second.get(timeout=10))["session_id"] == "s2"
    assert got.empty()

    # None is stored like any object: accepted, and each delivery logs a TypeError.
    gax_runtime.register_chat_handler(None)
    assert d.call_client("agent.chat", {"prompt": "y"})["result"] == {"accepted": True}
    assert eventually(lambda: "agent.chat Python handler raised: TypeError" in captured_output(capfd))

    gax_runtime.unregister_chat_handler()
    again = d.call_client("agent.chat", {"prompt": "z"})
    assert again["error"]["message"] == "no agent.chat handler registered on this agent"
    del rt


def test_a_raising_chat_handler_is_reported_to_the_daemon_for_its_session(daemon_env):
    d = daemon_env(PING)
    rt = connected(d)

    def handler(params):
        raise ValueError("boom")

    gax_runtime.register_chat_handler(handler)
    d.call_client("agent.chat", {"session_id": "s1", "prompt": "hi"})
    assert d.wait_for(lambda: len(d.frames(method="agent.chat.event")) == 1)
    report = d.frames(method="agent.chat.event")[0]
    assert "id" not in report
    assert report["params"] == {"delta": "agent chat handler raised: ValueError: boom",
                                "kind": "error", "session_id": "s1"}
    # Without a session id only the warning is logged.
    d.call_client("agent.chat", {"prompt": "hi"})
    d.call_client("agent.chat", {"session_id": "s3", "prompt": "hi"})
    assert d.wait_for(lambda: len(d.frames(method="agent.chat.event")) == 2)
    assert d.frames(method="agent.chat.event")[1]["params"]["session_id"] == "s3"
    del rt


def test_register_tool_handler_starts_one_execute_thread_per_process():
    for _ in range(3):
        gax_runtime.register_tool_handler(lambda call: "null")
    assert thread_names().count("gax-tools-execute"[:15]) == 1


@pytest.mark.parametrize("fn", ["register_tool_handler", "register_tool_cancel_handler", "register_chat_handler",
                                "register_voice_event_handler", "register_agent_runner"])
def test_register_functions_take_one_object(fn):
    f = getattr(gax_runtime, fn)
    with pytest.raises(TypeError):
        f()
    with pytest.raises(TypeError):
        f(1, 2)
    with pytest.raises(TypeError):
        f(nope=1)
    assert f(print) is None


@pytest.mark.parametrize("fn", ["unregister_tool_handler", "unregister_tool_cancel_handler",
                                "unregister_chat_handler"])
def test_unregister_functions_take_nothing_and_empty_slots_twice(fn):
    f = getattr(gax_runtime, fn)
    assert f() is None
    assert f() is None
    with pytest.raises(TypeError):
        f(1)


def test_replaced_handler_is_released_after_the_swap():
    import weakref

    class Handler:
        def __call__(self, *a):
            return None

    h = Handler()
    ref = weakref.ref(h)
    gax_runtime.register_chat_handler(h)
    del h
    assert ref() is not None
    gax_runtime.register_chat_handler(print)
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------------------
# Python daemon handlers


def test_daemon_request_handler_results_and_failures(daemon_env):
    d = daemon_env(PING)
    rt = connected(d)
    seen = []

    def handler(params):
        seen.append(params)
        p = json.loads(params)
        kind = p.get("kind")
        if kind == "ok":
            return '{"ok": true}'
        if kind == "bytes":
            return b"{}"
        if kind == "bad":
            return "{oops"
        if kind == "terminal":
            raise gax_runtime.TerminalToolError("stop")
        if kind == "null":
            return "null"
        raise KeyError("x")

    assert rt.register_daemon_handler("host.ask", handler) is None
    assert d.call_client("host.ask", {"kind": "ok", "a": 1})["result"] == {"ok": True}
    assert seen[0] == '{"a":1,"kind":"ok"}'
    assert d.call_client("host.ask", {"kind": "null"})["result"] is None
    e = d.call_client("host.ask", {"kind": "bytes"})["error"]
    assert e["code"] == -32000 and e["message"].startswith("Python daemon handler must return str: ")
    e = d.call_client("host.ask", {"kind": "bad"})["error"]
    assert e["message"].startswith("Python daemon handler returned invalid JSON: ")
    e = d.call_client("host.ask", {"kind": "terminal"})["error"]
    assert e == {"code": -32000, "message": "Python daemon handler raised: TerminalToolError: stop"}
    e = d.call_client("host.ask", {"kind": "other"})["error"]
    assert e == {"code": -32000, "message": "Python daemon handler raised: KeyError: 'x'"}
    assert "gax-daemon-hand" in thread_names()
    del rt


def test_second_registration_replaces_the_first_and_its_thread_ends(daemon_env):
    d = daemon_env(PING)
    rt = connected(d)

    def handler_threads():
        return set(threads_named(("gax-daemon-hand",)))

    before = handler_threads()
    rt.register_daemon_handler("m.one", lambda p: '"first"')
    assert d.call_client("m.one", {})["result"] == "first"
    first = handler_threads() - before
    rt.register_daemon_handler("m.one", lambda p: '"second"')
    assert d.call_client("m.one", {})["result"] == "second"
    second = handler_threads() - before - first
    assert (len(first), len(second)) == (1, 1)
    assert eventually(lambda: not (first & handler_threads()))
    assert second <= handler_threads()
    del rt


def test_request_handler_and_notification_handler_share_a_method_name(daemon_env, capfd):
    d = daemon_env(PING)
    rt = connected(d)
    notes = queue.Queue()

    def note(params):
        notes.put(params)
        raise RuntimeError("every time")

    rt.register_daemon_notification_handler("m.both", note)
    rt.register_daemon_handler("m.both", lambda p: "1")
    d.notify_client("m.both", {"z": 1, "a": 2})
    assert notes.get(timeout=10) == '{"a":2,"z":1}'
    assert d.call_client("m.both", {})["result"] == 1
    assert eventually(lambda: "daemon notification Python handler raised: RuntimeError: every time"
                      in captured_output(capfd))
    del rt


def test_handlers_of_two_methods_run_independently(daemon_env):
    d = daemon_env(PING)
    rt = connected(d)
    release = threading.Event()

    def slow(p):
        release.wait(10)
        return '"slow"'

    rt.register_daemon_handler("m.slow", slow)
    rt.register_daemon_handler("m.fast", lambda p: '"fast"')
    result = {}
    t = threading.Thread(target=lambda: result.setdefault("slow", d.call_client("m.slow", {})))
    t.start()
    assert d.call_client("m.fast", {})["result"] == "fast"  # not held behind the slow one
    release.set()
    t.join(15)
    assert result["slow"]["result"] == "slow"
    del rt


def test_long_or_odd_method_names_are_accepted(daemon_env):
    d = daemon_env(PING)
    rt = connected(d)
    name = "m." + "x" * 300
    rt.register_daemon_handler(name, lambda p: "2")
    assert d.call_client(name, {})["result"] == 2
    rt.register_daemon_handler("bad\x00name", lambda p: "3")
    del rt


# ---------------------------------------------------------------------------
# Re-entrancy: callbacks that make blocking calls


def test_handler_that_calls_the_daemon_from_inside_a_callback(daemon_env):
    d = daemon_env({"methods": {"ping": {"result": True}, "inner": {"result": {"v": 1}}}})
    rt = connected(d)
    rt.register_daemon_handler("host.ask", lambda p: rt.daemon_call("inner", "{}"))
    assert d.call_client("host.ask", {})["result"] == {"v": 1}
    chat_done = queue.Queue()
    gax_runtime.register_chat_handler(lambda p: chat_done.put(rt.daemon_call("inner", "{}")))
    d.call_client("agent.chat", {"prompt": "x"})
    assert chat_done.get(timeout=10) == '{"v":1}'
    del rt


def test_nested_request_for_the_same_handler_while_it_blocks(daemon_env):
    # host.ask(depth 1) calls the daemon's "inner", which before answering asks
    # this client host.ask(depth 2): the second request is queued behind the
    # first on the same thread, which must serve it while it waits.
    d = daemon_env({"methods": {
        "ping": {"result": True},
        "inner": {"steps": [{"call": {"method": "host.ask", "params": {"depth": 2}, "timeout": 20}},
                            {"reply": {"result": "$last_client_reply"}}]}}})
    rt = connected(d)

    def handler(params):
        if json.loads(params)["depth"] == 2:
            return '"leaf"'
        inner = json.loads(rt.daemon_call("inner", "{}"))
        return json.dumps({"nested": inner["result"]})

    rt.register_daemon_handler("host.ask", handler)
    reply = d.call_client("host.ask", {"depth": 1}, timeout=30)
    assert reply["result"] == {"nested": "leaf"}
    del rt


def test_handler_running_execute_whose_tool_causes_a_nested_request(daemon_env):
    # The handler's thread waits in execute(): it runs the run's tool call
    # itself, and that tool's daemon call makes the daemon ask this client
    # host.ask(depth 2) before answering. The one waiting thread has to serve
    # the run's tool and its own queued request, or nothing ever finishes.
    d = daemon_env({"methods": {
        "ping": {"result": True},
        "inner": {"steps": [{"call": {"method": "host.ask", "params": {"depth": 2}, "timeout": 20}},
                            {"reply": {"result": "$last_client_reply"}}]}}})
    rt = connected(d)
    handler_thread, tool_thread = [], []

    def tool_fn(name, params):
        tool_thread.append(threading.get_ident())
        return rt.daemon_call("inner", "{}")

    def handler(params):
        if json.loads(params)["depth"] == 2:
            return '"leaf"'
        handler_thread.append(threading.get_ident())
        run = json.loads(gax_runtime.execute(
            json.dumps({"id": "p", "actions": [{"id": "a", "type": "tool_call", "tool": "t", "parameters": {}}]}),
            ["t"], tool_fn))
        return json.dumps({"status": run["results"][0]["status"], "out": run["results"][0]["output"]})

    rt.register_daemon_handler("host.ask", handler)
    reply = d.call_client("host.ask", {"depth": 1}, timeout=30)
    assert reply["result"]["status"] == "succeeded", reply
    assert reply["result"]["out"]["result"] == "leaf", reply
    assert tool_thread == handler_thread
    del rt


def test_daemon_that_drops_while_a_handler_runs(daemon_env):
    # The connection dies while Python is still answering: the answer is
    # dropped, the thread lives on, and the next connection is served.
    d = daemon_env({"methods": {"ping": {"result": True}}})
    rt = connected(d)
    started, release = threading.Event(), threading.Event()

    def handler(params):
        if json.loads(params).get("slow"):
            started.set()
            release.wait(10)
        return '"done"'

    rt.register_daemon_handler("host.work", handler)
    d.send_raw(json.dumps({"jsonrpc": "2.0", "id": 77, "method": "host.work", "params": {"slow": True}}))
    assert started.wait(10)
    d.drop()
    assert d.wait_for(lambda: any(e.get("event") == "disconnect" for e in d.events))
    release.set()
    # A call that races the client's own discovery of the drop fails; the
    # one after it reconnects.
    try:
        assert rt.daemon_call("ping", "null") == "true"
    except RuntimeError:
        assert rt.daemon_call("ping", "null") == "true"
    assert d.connection_count() == 2
    assert d.call_client("host.work", {}, conn=1)["result"] == "done"
    del rt


EXIT_SCRIPT = r"""
import os, sys, threading, time
sys.path.insert(0, sys.argv[1])
from daemon.scripted_daemon import ScriptedDaemon
import gax_runtime
d = ScriptedDaemon({"methods": {"ping": {"result": True}}}).start()
os.environ["GAX_DAEMON_URL"] = d.url
first = threading.Event()
def slow(*args):
    first.set()
    os.sched_yield()  # gives up the GIL mid-callback and takes it back
gax_runtime.register_voice_event_handler(slow)
gax_runtime.register_tool_handler(lambda c: "null")
rt = gax_runtime.GaxRuntime()
rt.daemon_call("ping", "null")
rt.register_daemon_notification_handler("n", slow)
def flood():
    for i in range(2000):
        try:
            d.notify_client("voice.event", {"event": i})
            d.notify_client("n", {"i": i})
        except Exception:
            return
threading.Thread(target=flood, daemon=True).start()
first.wait(10)
print("exiting", flush=True)
"""


def test_interpreter_exits_cleanly_while_callbacks_are_delivered(tmp_path):
    import os
    import subprocess
    import sys

    script = tmp_path / "exit_script.py"
    script.write_text(EXIT_SCRIPT)
    env = dict(os.environ, XDG_RUNTIME_DIR=str(tmp_path), GAX_NO_VERSION_WARNING="1")
    env.pop("GAX_AUTH_TOKEN", None)
    here = os.path.dirname(os.path.abspath(__file__))
    for _ in range(3):
        p = subprocess.run([sys.executable, str(script), here], env=env, capture_output=True, text=True, timeout=60)
        assert p.returncode == 0, p.stderr[-2000:]
        assert p.stdout.strip() == "exiting"
