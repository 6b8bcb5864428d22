"""The agent-to-agent server and agent-UI surface module functions against
the scripted daemon: the exact request of each function, the whole result
as sorted compact JSON, the share-session tool-handler precondition and the
tool bridge it installs, the fault texts (nothing sent on a malformed
argument), and the local A2UI payload size check."""
import json

import pytest

import gax_runtime
from daemon.runtime_env import daemon_env  # noqa: F401  (fixture)
from daemon.runtime_env import sent_frames, without_id

SHARE = ("share_session_runtime=true requires a tool handler \u2014 call `register_tool_handler` before "
         "`start_a2a_server`. Without one, A2A peer tool dispatch would reject every call with -32601 on this WS "
         "connection.")


@pytest.fixture(autouse=True)
def empty_tool_handler():
    """The tool handler slot is process-wide: every test starts and ends without one."""
    gax_runtime.unregister_tool_handler()
    yield
    gax_runtime.unregister_tool_handler()


def frame(method, params):
    return '{"jsonrpc":"2.0","method":%s,"params":%s}' % (json.dumps(method), params)


# (function, arguments after rt, daemon method, params sent, daemon result, returned text)
ROWS = [
    ("start_a2a_server", (' {"port": 9, "b": [1]} ',), "a2a.start", '{"b":[1],"port":9}', {"ok": True},
     '{"ok":true}'),
    ("start_a2a_server", ("[]",), "a2a.start", "[]", None, "null"),
    ("start_a2a_server", ("null",), "a2a.start", "null", "up", '"up"'),
    ("start_a2a_server", ('{"share_session_runtime":"true"}',), "a2a.start", '{"share_session_runtime":"true"}',
     {}, "{}"),
    ("start_a2a_server", ('{"share_session_runtime":1}',), "a2a.start", '{"share_session_runtime":1}', {}, "{}"),
    ("start_a2a_server", ('{"share_session_runtime":false}',), "a2a.start", '{"share_session_runtime":false}', {},
     "{}"),
    ("stop_a2a_server", (), "a2a.stop", "null", {"stopped": True}, '{"stopped":true}'),
    ("a2a_server_status", (), "a2a.status", "null", {"b": 1, "a": {"d": 2, "c": "\u00e9"}},
     '{"a":{"c":"\u00e9","d":2},"b":1}'),
    ("send_a2a_message", ('{"endpoint":"http://p","message":{"text":"hi"},"blocking":true}',), "a2a.send",
     '{"blocking":true,"endpoint":"http://p","message":{"text":"hi"}}', {"task": "t"}, '{"task":"t"}'),
    ("a2a_dispatch", ("a2a.peers.list", "{}"), "a2a.peers.list", "{}", [], "[]"),
    ("a2a_dispatch", ("any.method", " 7 "), "any.method", "7", 18446744073709551615, "18446744073709551615"),
    ("a2ui_apply", ("null",), "a2ui.apply", "null", {}, "{}"),
    ("a2ui_apply", ('{"surfaceUpdate":{"surfaceId":"s","components":[]}}',), "a2ui.apply",
     '{"surfaceUpdate":{"components":[],"surfaceId":"s"}}', {"applied": True}, '{"applied":true}'),
    ("a2ui_action", ('{"surface_id":"s","name":"click","source_component_id":"b1","x":1}',), "a2ui.action",
     '{"name":"click","source_component_id":"b1","surface_id":"s","x":1}', {"route": "r", "event": {"n": 1}},
     '{"event":{"n":1},"route":"r"}'),
    ("a2ui_ingest", ("[1,2]",), "a2ui.ingest", "[1,2]", {"ingested": 2}, '{"ingested":2}'),
    ("a2ui_surfaces", (), "a2ui.surfaces", "null", [{"id": "s"}], '[{"id":"s"}]'),
    ("a2ui_get", ("",), "a2ui.get", '{"surface_id":""}', None, "null"),
    ("a2ui_get", ("s \u00e9",), "a2ui.get", '{"surface_id":"s \u00e9"}', {"id": "s"}, '{"id":"s"}'),
    ("a2ui_reap", (), "a2ui.reap", "null", {"reaped": 0}, '{"reaped":0}'),
    ("a2ui_capabilities", (), "a2ui.capabilities", "null", {"catalog": ["Text"]}, '{"catalog":["Text"]}'),
]


def script(rows):
    seq = {}
    for row in rows:
        seq.setdefault(row[2], []).append({"result": row[4]})
    return {"methods": {m: {"sequence": s} for m, s in seq.items()}}


def test_each_function_sends_its_request_and_returns_the_whole_result(daemon_env):
    d = daemon_env(script(ROWS))
    rt = gax_runtime.GaxRuntime()
    seen = {}
    for name, args, method, params, _result, text in ROWS:
        got = getattr(gax_runtime, name)(rt, *args)
        assert got == text and type(got) is str, (name, args, got)
        i = seen.get(method, 0)
        seen[method] = i + 1
        assert without_id(sent_frames(d, method)[i]) == frame(method, params), (name, args)


def test_keyword_arguments_bind_by_name(daemon_env):
    d = daemon_env({"default": {"echo": True}})
    rt = gax_runtime.GaxRuntime()
    assert gax_runtime.a2a_dispatch(rt=rt, method="m.x", params_json='{"k":1}') == '{"k":1}'
    assert gax_runtime.a2ui_get(rt, surface_id="s") == '{"surface_id":"s"}'
    assert len(sent_frames(d, "m.x")) == 1


def test_error_replies_and_lost_connections_raise_runtime_error_with_the_client_text(daemon_env):
    daemon_env({"default": {"error": {"code": -32601, "message": "no such method", "data": {"x": 1}}}})
    rt = gax_runtime.GaxRuntime()
    for name, args, method, *_ in ROWS:
        with pytest.raises(RuntimeError) as e:
            getattr(gax_runtime, name)(rt, *args)
        assert type(e.value) is RuntimeError and str(e.value) == "-32601 no such method", name
    daemon_env({"default": {"close": True}})
    rt = gax_runtime.GaxRuntime()
    for name, args, method, *_ in ROWS:
        with pytest.raises(RuntimeError, match="^rpc channel closed for %s$" % method.replace(".", r"\.")):
            getattr(gax_runtime, name)(rt, *args)


# (function, arguments after rt, exception type, message prefix)
MALFORMED = [
    ("start_a2a_server", ("{",), RuntimeError, "invalid a2a.start params JSON: "),
    ("start_a2a_server", ("",), RuntimeError, "invalid a2a.start params JSON: "),
    ("send_a2a_message", ("{'a':1}",), RuntimeError, "invalid a2a.send params JSON: "),
    ("a2a_dispatch", ("a2a.start", "{"), ValueError, "invalid a2a.dispatch params JSON: "),
    ("a2ui_apply", ("[1,",), RuntimeError, "invalid A2UI envelope: "),
    ("a2ui_action", ("nope",), RuntimeError, "invalid A2UI action JSON: "),
    ("a2ui_ingest", ("{} {}",), RuntimeError, "invalid A2UI payload: "),
]


@pytest.mark.parametrize("name,args,exc,prefix", MALFORMED)
def test_malformed_json_is_refused_before_anything_is_sent(daemon_env, name, args, exc, prefix):
    d = daemon_env({"default": {"result": {}}})
    with pytest.raises(exc) as e:
        getattr(gax_runtime, name)(gax_runtime.GaxRuntime(), *args)
    assert type(e.value) is exc
    assert str(e.value).startswith(prefix) and len(str(e.value)) > len(prefix), str(e.value)
    assert [f for f in d.frames() if f.get("method", "").startswith(("a2a", "a2ui"))] == []


def test_share_session_without_a_tool_handler_sends_nothing(daemon_env):
    d = daemon_env({"methods": {"a2a.start": {"result": {}}}})
    with pytest.raises(RuntimeError) as e:
        gax_runtime.start_a2a_server(gax_runtime.GaxRuntime(), '{"share_session_runtime": true, "port": 1}')
    assert type(e.value) is RuntimeError and str(e.value) == SHARE
    assert sent_frames(d, "a2a.start") == []


def test_share_session_installs_the_bridge_on_each_runtime_own_connection(daemon_env):
    """Peers' tool calls come back over the runtime that started the server; a
    second runtime gets its own bridge when it starts with the flag too."""
    d = daemon_env({"methods": {"a2a.start": {"result": {"started": True}}}})
    calls = []

    def handler(request_json):
        calls.append(json.loads(request_json)["tool"])
        return json.dumps({"ok": True})

    gax_runtime.register_tool_handler(handler)
    first, second, plain = gax_runtime.GaxRuntime(), gax_runtime.GaxRuntime(), gax_runtime.GaxRuntime()
    params = '{"share_session_runtime":true,"port":1}'
    assert gax_runtime.start_a2a_server(first, params) == '{"started":true}'
    assert gax_runtime.start_a2a_server(plain, '{"share_session_runtime":"true"}') == '{"started":true}'
    assert gax_runtime.start_a2a_server(second, params) == '{"started":true}'
    assert [without_id(f) for f in sent_frames(d, "a2a.start")] == [
        frame("a2a.start", '{"port":1,"share_session_runtime":true}'),
        frame("a2a.start", '{"share_session_runtime":"true"}'),
        frame("a2a.start", '{"port":1,"share_session_runtime":true}')]
    # Connections in the order the runtimes first called: first, plain, second.
    for conn, tool in ((0, "on-first"), (2, "on-second")):
        reply = d.call_client("tools.execute", {"tool": tool, "parameters": {}}, conn=conn)
        assert reply is not None and "error" not in reply, reply
    assert calls == ["on-first", "on-second"]
    refused = d.call_client("tools.execute", {"tool": "on-plain", "parameters": {}}, conn=1)
    assert refused["error"]["code"] == -32601 and calls == ["on-first", "on-second"]


def test_rt_must_be_a_gax_runtime():
    for name, args, *_ in ROWS[:3] + ROWS[-3:]:
        with pytest.raises(TypeError):
            getattr(gax_runtime, name)(object(), *args)
    with pytest.raises(TypeError):
        gax_runtime.a2ui_get(None, "s")


LIMIT = 524288


def string_of(size):
    """A JSON string whose compact form is `size` bytes."""
    return json.dumps("x" * (size - 2))


@pytest.mark.parametrize("payload,error", [
    ("{}", None),
    ("[]", None),
    ("null", None),
    (string_of(LIMIT), None),
    ("[ %s ]" % ("\n" * 1000 + string_of(LIMIT - 2)), None),
    (string_of(LIMIT + 1), "A2UI limit exceeded: payload is 524289 bytes; max is 524288"),
    ('{"a": %s}' % string_of(LIMIT), "A2UI limit exceeded: payload is 524294 bytes; max is 524288"),
])
def test_validate_payload_measures_the_compact_form(payload, error):
    if error is None:
        assert gax_runtime.a2ui_validate_payload(payload) == "null"
    else:
        with pytest.raises(RuntimeError) as e:
            gax_runtime.a2ui_validate_payload(payload)
        assert type(e.value) is RuntimeError and str(e.value) == error


def test_validate_payload_refuses_text_that_is_not_json():
    for bad in ("", "{", "[1,]"):
        with pytest.raises(RuntimeError, match="^invalid JSON payload: .+"):
            gax_runtime.a2ui_validate_payload(bad)
