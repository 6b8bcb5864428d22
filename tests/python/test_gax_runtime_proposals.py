"""Proposal submission against the scripted daemon: the exact
"proposal.submit" frame, the daemon calling "tools.execute" back into the
Python tool handler while the submission waits (good results, a handler that
raises, returns a non-str or text that is not JSON), the decoded result, the
argument faults and their order, error replies and a closed connection."""
import json
import socket
import threading

import pytest

import gax_runtime
from daemon.runtime_env import daemon_env  # noqa: F401  (fixture)
from daemon.runtime_env import client_replies, sent_frames, without_id

NO_HANDLER = ("no tool handler registered \u2014 call `register_tool_handler` before `submit_proposal`. "
              "Proposals carrying host-tool actions cannot be executed without one.")


@pytest.fixture(autouse=True)
def empty_tool_handler():
    """The tool handler slot is process-wide: every test starts and ends without one."""
    gax_runtime.unregister_tool_handler()
    yield
    gax_runtime.unregister_tool_handler()


def submit_frame(params):
    return '{"jsonrpc":"2.0","method":"proposal.submit","params":%s}' % params


def tool_calls(*params):
    return [{"call": {"method": "tools.execute", "params": p, "timeout": 30}} for p in params]


def native_thread_name():
    with open(f"/proc/self/task/{threading.get_native_id()}/comm", encoding="utf-8") as f:
        return f.read().strip()


class Recorder:
    """A tool handler that records each call and the native thread it ran on."""

    def __init__(self, answer=lambda call: json.dumps({"ok": call["tool"]})):
        self.calls = []
        self.threads = []
        self.answer = answer

    def __call__(self, request_json):
        self.calls.append(request_json)
        self.threads.append(native_thread_name())
        return self.answer(json.loads(request_json))


# --- the request frame ------------------------------------------------------------------------

# (args, kwargs, params sent byte for byte)
FRAMES = [
    (('{"id":"p1","actions":[]}',), {}, '{"proposal":{"actions":[],"id":"p1"}}'),
    (('{"b":{"d":1,"c":2},"a":null}', "sess"), {}, '{"proposal":{"a":null,"b":{"c":2,"d":1}},"session_id":"sess"}'),
    (("[1,2]",), {"session_id": ""}, '{"proposal":[1,2],"session_id":""}'),
    (("{}",), {"scope_json": ""}, '{"proposal":{}}'),
    (("{}",), {"scope_json": " \t\n "}, '{"proposal":{}}'),
    (("{}",), {"scope_json": "\u00a0\u3000"}, '{"proposal":{}}'),
    (("{}",), {"scope_json": "null"}, '{"proposal":{},"scope":null}'),
    (("{}", None, ' {"tenantId":"t","callerId":"c","claims":["x"]} '), {},
     '{"proposal":{},"scope":{"callerId":"c","claims":["x"],"tenantId":"t"}}'),
    (("{}",), {"session_id": "s", "scope_json": '{"claims":{}}'},
     '{"proposal":{},"scope":{"claims":{}},"session_id":"s"}'),
    (('"text \u00e9"',), {"session_id": None, "scope_json": None}, '{"proposal":"text \u00e9"}'),
]


@pytest.mark.parametrize("args,kwargs,params", FRAMES)
def test_submit_sends_one_exact_frame(daemon_env, args, kwargs, params):
    d = daemon_env({"methods": {"proposal.submit": {"result": {"proposal_id": "p1"}}}})
    gax_runtime.register_tool_handler(Recorder())
    assert gax_runtime.GaxRuntime().submit_proposal(*args, **kwargs) == '{"proposal_id":"p1"}'
    frames = sent_frames(d, "proposal.submit")
    assert [without_id(f) for f in frames] == [submit_frame(params)]


@pytest.mark.parametrize("result,text", [
    (None, "null"),
    ({"results": [{"action_id": "a", "rolled_back": True, "status": "succeeded"}], "proposal_id": "p"},
     '{"proposal_id":"p","results":[{"action_id":"a","rolled_back":true,"status":"succeeded"}]}'),
    ([], "[]"),
    ("done", '"done"'),
    (18446744073709551615, "18446744073709551615"),
])
def test_result_comes_back_as_compact_sorted_json(daemon_env, result, text):
    daemon_env({"methods": {"proposal.submit": {"result": result}}})
    gax_runtime.register_tool_handler(Recorder())
    assert gax_runtime.GaxRuntime().submit_proposal("{}") == text


def test_execute_proposal_sends_the_same_frame_with_its_argument_positions(daemon_env):
    d = daemon_env({"methods": {"proposal.submit": {"echo": True}}})
    rt = gax_runtime.GaxRuntime()
    out = rt.execute_proposal('{"id":"p"}', Recorder(), "s", '{"tenantId":"t"}')
    assert out == '{"proposal":{"id":"p"},"scope":{"tenantId":"t"},"session_id":"s"}'
    out = rt.execute_proposal(proposal_json="{}", tool_fn=Recorder(), scope_json="  ")
    assert out == '{"proposal":{}}'
    assert [without_id(f) for f in sent_frames(d, "proposal.submit")] == [
        submit_frame('{"proposal":{"id":"p"},"scope":{"tenantId":"t"},"session_id":"s"}'),
        submit_frame('{"proposal":{}}'),
    ]


# --- the tool bridge while the submission waits ------------------------------------------------

FULL_CALL = {"tool": "echo", "parameters": {"x": [1, "y"]}, "action_id": "a1", "request_id": "r1",
             "timeout_ms": 5000, "session_id": "s1", "attempt": 3, "ignored": True}


# (daemon's tools.execute params, call JSON text the handler receives)
CALL_SHAPES = [
    (FULL_CALL, '{"action_id":"a1","attempt":3,"params":{"x":[1,"y"]},"request_id":"r1","session_id":"s1",'
                '"timeout_ms":5000,"tool":"echo"}'),
    ({}, '{"action_id":"","attempt":1,"params":null,"request_id":"","session_id":null,"timeout_ms":null,"tool":""}'),
    (7, '{"action_id":"","attempt":1,"params":null,"request_id":"","session_id":null,"timeout_ms":null,"tool":""}'),
    ({"tool": 5, "parameters": None, "action_id": [], "request_id": {}, "timeout_ms": -1, "session_id": 4,
      "attempt": -2},
     '{"action_id":"","attempt":1,"params":null,"request_id":"","session_id":null,"timeout_ms":null,"tool":""}'),
    ({"tool": "t", "parameters": "p", "timeout_ms": 1.0, "attempt": 2.5},
     '{"action_id":"","attempt":1,"params":"p","request_id":"","session_id":null,"timeout_ms":null,"tool":"t"}'),
    ({"tool": "t", "timeout_ms": 0, "attempt": 0, "session_id": ""},
     '{"action_id":"","attempt":0,"params":null,"request_id":"","session_id":"","timeout_ms":0,"tool":"t"}'),
]


def test_daemon_tool_calls_reach_the_handler_mid_submission(daemon_env):
    """Every tools.execute the daemon sends before answering runs the Python
    handler on the one drain thread, and the daemon gets the handler's JSON."""
    steps = tool_calls(*[p for p, _ in CALL_SHAPES]) + [{"reply": {"result": "$last_client_reply"}}]
    d = daemon_env({"methods": {"proposal.submit": {"steps": steps}}})
    rec = Recorder(lambda call: json.dumps({"tool": call["tool"], "n": 1}))
    gax_runtime.register_tool_handler(rec)
    out = gax_runtime.GaxRuntime().submit_proposal('{"actions":[]}')

    assert rec.calls == [text for _, text in CALL_SHAPES]
    assert set(rec.threads) == {"gax-tools-execute"[:15]}
    replies = [without_id(r) for r in client_replies(d)]
    assert replies == ['{"jsonrpc":"2.0","result":{"n":1,"tool":%s}}' % json.dumps(json.loads(t)["tool"])
                       for _, t in CALL_SHAPES]
    # The submission's own result is what the daemon answered after the tools ran.
    assert json.loads(out)["result"] == {"n": 1, "tool": "t"}


class Boom(Exception):
    def __str__(self):
        return "went wrong"


class Finished(gax_runtime.TerminalToolError):
    pass


def raise_(exc):
    def handler(_request_json):
        raise exc
    return handler


# (handler, the error object of the client's reply to the daemon)
FAILING_HANDLERS = [
    (raise_(ValueError("boom")), {"code": -32000, "message": "Python tool callback raised: ValueError: boom"}),
    (raise_(Boom()), {"code": -32000, "message": "Python tool callback raised: Boom: went wrong"}),
    (raise_(gax_runtime.TerminalToolError("stop")),
     {"code": -32000, "data": {"terminal": True}, "message": "Python tool callback raised: TerminalToolError: stop"}),
    (raise_(Finished("done")),
     {"code": -32000, "data": {"terminal": True}, "message": "Python tool callback raised: Finished: done"}),
    (lambda _s: 5, {"code": -32000, "message": "Python tool callback must return str, got: "
                                                "TypeError: expected str, got int"}),
    (lambda _s: None, {"code": -32000, "message": "Python tool callback must return str, got: "
                                                   "TypeError: expected str, got NoneType"}),
    (lambda _s: b"{}", {"code": -32000, "message": "Python tool callback must return str, got: "
                                                    "TypeError: expected str, got bytes"}),
    (lambda _s: "{", {"code": -32000,
                      "message": "invalid tool result JSON: EOF while parsing an object at line 1 column 1"}),
    (lambda _s: "", {"code": -32000, "message": "invalid tool result JSON: EOF while parsing a value at line 1 column 0"}),
]


@pytest.mark.parametrize("handler,error", FAILING_HANDLERS)
def test_a_failing_tool_is_the_daemons_error_reply_not_the_submissions(daemon_env, handler, error):
    steps = tool_calls({"tool": "t", "action_id": "a"}) + [{"reply": {"result": {"status": "failed"}}}]
    d = daemon_env({"methods": {"proposal.submit": {"steps": steps}}})
    assert gax_runtime.GaxRuntime().execute_proposal("{}", handler) == '{"status":"failed"}'
    (reply,) = client_replies(d)
    frame = json.loads(reply)
    assert frame["error"] == error and "result" not in frame


def test_a_handler_that_raised_leaves_the_bridge_serving(daemon_env):
    """After a raising call, the next tool call of the same submission and the
    next submission are served as usual."""
    steps = tool_calls({"tool": "fail"}, {"tool": "ok"}) + [{"reply": {"result": "$last_client_reply"}}]
    d = daemon_env({"methods": {"proposal.submit": {"steps": steps}}})

    def handler(request_json):
        if json.loads(request_json)["tool"] == "fail":
            raise RuntimeError("tool broke")
        return '{"fine":true}'

    rt = gax_runtime.GaxRuntime()
    for _ in range(2):
        assert json.loads(rt.execute_proposal("{}", handler))["result"] == {"fine": True}
    errors = [json.loads(r).get("error") for r in client_replies(d)]
    assert errors == [{"code": -32000, "message": "Python tool callback raised: RuntimeError: tool broke"}, None] * 2


def test_handler_can_call_the_runtime_while_its_submission_waits(daemon_env):
    """The submitting thread holds no GIL and no lock the handler needs: the
    tool may itself call the daemon on the same object."""
    steps = tool_calls({"tool": "t"}) + [{"reply": {"result": "$last_client_reply"}}]
    daemon_env({"methods": {"proposal.submit": {"steps": steps}, "state.get": {"result": {"v": 41}}}})
    rt = gax_runtime.GaxRuntime()

    def handler(_request_json):
        return rt.state_get("k")

    assert json.loads(rt.execute_proposal("{}", handler))["result"] == {"v": 41}


def test_handler_is_never_run_concurrently_with_itself(daemon_env):
    """Two submissions in flight from two threads share the one drain thread:
    the second submission's tool call waits while the first one's handler
    runs, even though that handler lets other Python threads run."""
    steps = tool_calls({"tool": "a"}, {"tool": "b"}) + [{"reply": {"result": "$last_client_reply"}}]
    d = daemon_env({"methods": {"proposal.submit": {"steps": steps}}})
    active = []
    overlap = []
    calls = []
    threads_seen = set()
    lock = threading.Lock()

    def tool_calls_sent():
        return sum(1 for ev in list(d.events) if ev.get("dir") == "out" and '"tools.execute"' in ev.get("text", ""))

    def handler(request_json):
        threads_seen.add(native_thread_name())
        with lock:
            active.append(request_json)
            if len(active) > 1:
                overlap.append(list(active))
            calls.append(request_json)
            first = len(calls) == 1
        if first:
            # Both submissions' first tool calls are out before this returns.
            assert d.wait_for(lambda: tool_calls_sent() >= 2, 30)
        with lock:
            active.remove(request_json)
        return '"ok"'

    gax_runtime.register_tool_handler(handler)
    outs = [None, None]

    def submit(i):
        outs[i] = gax_runtime.GaxRuntime().submit_proposal("{}")

    threads = [threading.Thread(target=submit, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    assert [json.loads(o)["result"] for o in outs] == ["ok", "ok"]
    assert overlap == []
    assert threads_seen == {"gax-tools-execute"[:15]}


# --- the handler slot --------------------------------------------------------------------------

def test_execute_proposal_leaves_its_handler_for_every_later_submission(daemon_env):
    steps = tool_calls({"tool": "t"}) + [{"reply": {"result": "$last_client_reply"}}]
    daemon_env({"methods": {"proposal.submit": {"steps": steps}}})
    first, second = Recorder(lambda c: '"first"'), Recorder(lambda c: '"second"')
    gax_runtime.register_tool_handler(first)
    a, b = gax_runtime.GaxRuntime(), gax_runtime.GaxRuntime()
    assert json.loads(a.submit_proposal("{}"))["result"] == "first"
    assert json.loads(a.execute_proposal("{}", second))["result"] == "second"
    # Another object, never given a handler, uses the one execute_proposal installed.
    assert json.loads(b.submit_proposal("{}"))["result"] == "second"
    assert len(first.calls) == 1 and len(second.calls) == 2


def test_execute_proposal_keeps_its_handler_when_the_submission_fails(daemon_env):
    daemon_env({"methods": {"proposal.submit": {"error": {"code": -32000, "message": "rejected"}}}})
    rt = gax_runtime.GaxRuntime()
    with pytest.raises(ValueError):
        rt.execute_proposal("{", Recorder())
    # The handler stays installed: submit_proposal now passes the handler check.
    with pytest.raises(RuntimeError, match="^-32000 rejected$"):
        rt.submit_proposal("{}")


def test_unregistered_handler_fails_the_tool_call_not_the_submission(daemon_env):
    """Unregistering while a submission waits makes the daemon's next tool
    call fail with the unregistered text."""
    steps = tool_calls({"tool": "first"}, {"tool": "second"}) + [{"reply": {"result": {"done": True}}}]
    d = daemon_env({"methods": {"proposal.submit": {"steps": steps}}})

    def handler(_request_json):
        gax_runtime.unregister_tool_handler()
        return '"ran"'

    assert gax_runtime.GaxRuntime().execute_proposal("{}", handler) == '{"done":true}'
    first, second = [json.loads(r) for r in client_replies(d)]
    assert first["result"] == "ran"
    assert second["error"] == {"code": -32000,
                               "message": "tool handler was unregistered before the request could be dispatched"}


# --- faults and their order ---------------------------------------------------------------------

TRIGGER = {"steps": tool_calls({"tool": "probe"}) + [{"reply": {"result": "$last_client_reply"}}]}


@pytest.mark.parametrize("proposal", ["{}", "{", "not json"])
def test_no_handler_is_reported_first_and_installs_no_bridge(daemon_env, proposal):
    d = daemon_env({"methods": {"proposal.submit": {"result": {}}, "trigger": TRIGGER}})
    rt = gax_runtime.GaxRuntime()
    with pytest.raises(RuntimeError) as e:
        rt.submit_proposal(proposal)
    assert str(e.value) == NO_HANDLER
    assert d.frames() == []  # nothing sent, not even a connection
    # No bridge: with a handler registered now, the daemon's tools.execute is
    # still unknown to this object's connection.
    gax_runtime.register_tool_handler(Recorder())
    reply = json.loads(rt.daemon_call("trigger", "{}"))
    assert "error" in reply and "result" not in reply


@pytest.mark.parametrize("args,kwargs,exc,text", [
    (("{",), {}, ValueError, "invalid proposal JSON: EOF while parsing an object at line 1 column 1"),
    (("",), {}, ValueError, "invalid proposal JSON: EOF while parsing a value at line 1 column 0"),
    (("{} x",), {}, ValueError, "invalid proposal JSON: trailing characters at line 1 column 4"),
    (("{",), {"scope_json": "{x"}, ValueError, "invalid proposal JSON: EOF while parsing an object at line 1 column 1"),
    (("{}",), {"scope_json": "{x"}, ValueError, "invalid scope JSON: key must be a string at line 1 column 2"),
    (("{}",), {"scope_json": " nul "}, ValueError, "invalid scope JSON: expected ident at line 1 column 5"),
])
def test_malformed_json_sends_nothing_and_leaves_the_bridge(daemon_env, args, kwargs, exc, text):
    d = daemon_env({"methods": {"proposal.submit": {"result": {}}, "trigger": TRIGGER}})
    rec = Recorder()
    gax_runtime.register_tool_handler(rec)
    rt = gax_runtime.GaxRuntime()
    with pytest.raises(exc) as e:
        rt.submit_proposal(*args, **kwargs)
    assert str(e.value) == text
    assert d.frames() == []
    # The bridge was installed before the proposal proved malformed.
    reply = json.loads(rt.daemon_call("trigger", "{}"))
    assert reply["result"] == {"ok": "probe"} and len(rec.calls) == 1
    assert sent_frames(d, "proposal.submit") == []


@pytest.mark.parametrize("call,text", [
    (lambda rt: rt.submit_proposal(None), "argument 'proposal_json': must be str, not None"),
    (lambda rt: rt.submit_proposal(), "GaxRuntime.submit_proposal() missing 1 required positional argument: "
                                      "'proposal_json'"),
    (lambda rt: rt.submit_proposal("{}", session_id=5), "argument 'session_id': must be str, not int"),
    (lambda rt: rt.submit_proposal("{}", None, 3), "argument 'scope_json': must be str, not int"),
    (lambda rt: rt.submit_proposal("{}", None, None, None),
     "GaxRuntime.submit_proposal() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda rt: rt.submit_proposal("{}", proposal_json="{}"),
     "GaxRuntime.submit_proposal() got multiple values for argument 'proposal_json'"),
    (lambda rt: rt.submit_proposal("{}", scope=""),
     "GaxRuntime.submit_proposal() got an unexpected keyword argument 'scope'"),
    (lambda rt: rt.execute_proposal("{}"),
     "GaxRuntime.execute_proposal() missing 1 required positional argument: 'tool_fn'"),
])
def test_argument_errors_send_nothing(daemon_env, call, text):
    d = daemon_env({"methods": {"proposal.submit": {"result": {}}}})
    gax_runtime.register_tool_handler(Recorder())
    with pytest.raises(TypeError) as e:
        call(gax_runtime.GaxRuntime())
    assert str(e.value) == text
    assert d.frames() == []


def test_execute_proposal_does_not_inspect_tool_fn_until_a_tool_call(daemon_env):
    """Any object is accepted; a non-callable one fails the tool call only."""
    steps = tool_calls({"tool": "t"}) + [{"reply": {"result": {"status": "failed"}}}]
    d = daemon_env({"methods": {"proposal.submit": {"steps": steps}}})
    assert gax_runtime.GaxRuntime().execute_proposal("{}", 42) == '{"status":"failed"}'
    (reply,) = client_replies(d)
    assert json.loads(reply)["error"] == {"code": -32000, "message": "Python tool callback raised: "
                                                                     "TypeError: 'int' object is not callable"}


@pytest.mark.parametrize("spec,text", [
    ({"error": {"code": -32000, "message": "proposal rejected"}}, "-32000 proposal rejected"),
    ({"error": {"code": 17, "message": "", "data": {"why": 1}}}, "17 "),
    ({"close": True}, "rpc channel closed for proposal.submit"),
    ({"drop": True}, "rpc channel closed for proposal.submit"),
])
def test_daemon_failures_raise_runtime_error(daemon_env, spec, text):
    daemon_env({"methods": {"proposal.submit": spec}})
    gax_runtime.register_tool_handler(Recorder())
    with pytest.raises(RuntimeError) as e:
        gax_runtime.GaxRuntime().submit_proposal("{}")
    assert type(e.value) is RuntimeError
    assert str(e.value) == text


def test_connection_closed_during_a_tool_call_fails_the_submission_and_recovers(daemon_env):
    """The daemon goes away while the handler runs: the submission fails at
    once, the late tool reply is dropped, and the next submission reconnects
    and is served by the same drain thread."""
    closing = {"steps": [{"call": {"method": "tools.execute", "params": {"tool": "slow"}, "timeout": 0.01}},
                         "close"]}
    d = daemon_env({"methods": {"proposal.submit": {"sequence": [closing, {"steps": TRIGGER["steps"]}]}}})
    release = threading.Event()
    entered = threading.Event()

    def handler(request_json):
        if json.loads(request_json)["tool"] == "slow":
            entered.set()
            assert release.wait(30)
        return '"served"'

    rt = gax_runtime.GaxRuntime()
    with pytest.raises(RuntimeError, match="^rpc channel closed for proposal.submit$"):
        rt.execute_proposal("{}", handler)
    assert entered.wait(30)
    release.set()
    assert json.loads(rt.submit_proposal("{}"))["result"] == "served"
    assert d.connection_count() == 2


def test_unreachable_daemon_raises_the_connect_text_on_every_call(daemon_env, monkeypatch):
    daemon_env({})
    gax_runtime.register_tool_handler(Recorder())
    # A closed port on loopback: bound and closed at once.
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    monkeypatch.setenv("GAX_DAEMON_URL", f"ws://127.0.0.1:{port}")
    rt = gax_runtime.GaxRuntime()
    for _ in range(2):  # each call tries to connect again
        with pytest.raises(RuntimeError) as e:
            rt.submit_proposal("{}")
        assert type(e.value) is RuntimeError
        assert str(e.value) == f"connect daemon at ws://127.0.0.1:{port}: Connection refused"


def test_execute_timeout_bounds_a_silent_daemon(daemon_env, monkeypatch):
    monkeypatch.setenv("GAX_EXECUTE_TIMEOUT", " 1 ")
    daemon_env({"methods": {"proposal.submit": {"never": True}}})
    gax_runtime.register_tool_handler(Recorder())
    with pytest.raises(RuntimeError, match=r"^daemon read timeout on proposal\.submit after 1s of silence$"):
        gax_runtime.GaxRuntime().submit_proposal('{"actions":[{"timeout_ms":1000}]}')


def test_close_ends_a_waiting_submission(daemon_env):
    d = daemon_env({"methods": {"proposal.submit": {"never": True}}})
    gax_runtime.register_tool_handler(Recorder())
    rt = gax_runtime.GaxRuntime()
    errors = []

    def submit():
        try:
            rt.submit_proposal("{}")
        except RuntimeError as e:
            errors.append(str(e))

    t = threading.Thread(target=submit)
    t.start()
    assert d.wait_for(lambda: len(sent_frames(d, "proposal.submit")) == 1, 30)
    rt.close()
    t.join(30)
    assert not t.is_alive()
    assert errors == ["rpc channel closed for proposal.submit"]


def test_signatures_and_docs():
    rt = gax_runtime.GaxRuntime
    assert rt.submit_proposal.__text_signature__ == "($self, proposal_json, session_id=None, scope_json=None)"
    assert rt.execute_proposal.__text_signature__ == "($self, proposal_json, tool_fn, session_id=None, scope_json=None)"
    assert "register_tool_handler" in rt.submit_proposal.__doc__
    assert "rolled_back" in rt.execute_proposal.__doc__
