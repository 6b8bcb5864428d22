"""Raw daemon calls of GaxRuntime: results, the mapping of failures to
DaemonRpcError / RuntimeError, closing, a daemon that drops mid-call, and
Ctrl-C during a long call."""
import os
import signal
import threading

import pytest

import gax_runtime
from daemon.runtime_env import daemon_env  # noqa: F401  (fixture)


def test_construction_opens_nothing_and_takes_no_arguments(daemon_env):
    d = daemon_env({})
    rt = gax_runtime.GaxRuntime()
    assert isinstance(rt, gax_runtime.GaxRuntime)
    assert d.connection_count() == 0
    with pytest.raises(TypeError):
        gax_runtime.GaxRuntime(1)
    with pytest.raises(TypeError):
        gax_runtime.GaxRuntime(url="x")
    assert gax_runtime.GaxRuntime.__text_signature__ == "()"


def test_class_shape():
    import weakref

    rt = gax_runtime.GaxRuntime()
    assert weakref.ref(rt)() is rt
    with pytest.raises(AttributeError):
        rt.anything = 1  # no attribute dictionary
    with pytest.raises(TypeError):
        class Sub(gax_runtime.GaxRuntime):  # noqa: F841
            pass
    with pytest.raises(TypeError, match="^No constructor defined for ScopedInferenceRuntime$"):
        gax_runtime.ScopedInferenceRuntime()
    assert gax_runtime.ScopedInferenceRuntime.__doc__ == (
        "Created only by the receipt-validating eager factory, never by Python init.")
    assert gax_runtime.GaxRuntime.daemon_call.__text_signature__ == "($self, method, params_json)"
    assert gax_runtime.GaxRuntime.close.__text_signature__ == "($self)"
    assert gax_runtime.GaxRuntime.close_session.__text_signature__ == "($self, _session_id)"
    assert gax_runtime.GaxRuntime.with_scoped_consumer.__text_signature__ == (
        "(daemon_url, issuance_receipt_json, expected_parent_agent_id, expected_resource_key, "
        "expected_work_context_json)")
    assert "Generic JSON-RPC escape hatch" in gax_runtime.GaxRuntime.daemon_call.__doc__


@pytest.mark.parametrize("result, text", [
    ({"b": 1, "a": [True, None]}, '{"a":[true,null],"b":1}'),
    (None, "null"),
    ("x", '"x"'),
    (1.5, "1.5"),
])
def test_result_comes_back_as_compact_sorted_json(daemon_env, result, text):
    daemon_env({"methods": {"m": {"result": result}}})
    rt = gax_runtime.GaxRuntime()
    assert rt.daemon_call("m", "{}") == text


@pytest.mark.parametrize("params", ["null", "[1,2]", "7", '"s"', '{"z":1,"a":2}'])
def test_any_json_params_are_sent_as_given(daemon_env, params):
    import json

    d = daemon_env({"methods": {"m": {"echo": True}}})
    rt = gax_runtime.GaxRuntime()
    assert json.loads(rt.daemon_call("m", params)) == json.loads(params)
    assert d.frames(method="m")[0]["params"] == json.loads(params)


@pytest.mark.parametrize("method", ["daemon_call", "daemon_call_host_management"])
@pytest.mark.parametrize("params", ["{", "", "[1,", "nul", "{\"a\":}", "[" * 100000])
def test_malformed_params_raise_value_error_before_connecting(daemon_env, method, params):
    d = daemon_env({})
    rt = gax_runtime.GaxRuntime()
    with pytest.raises(ValueError) as e:
        getattr(rt, method)("m", params)
    assert str(e.value).startswith(f"invalid params JSON for {method}: ")
    assert d.connection_count() == 0


def test_daemon_error_reply_raises_daemon_rpc_error_with_attributes(daemon_env):
    daemon_env({"methods": {
        "plain": {"error": {"code": -32601, "message": "no such method"}},
        "nulldata": {"error": {"code": 5, "message": "m", "data": None}},
        "dict": {"error": {"code": -32000, "message": "bad", "data": {"terminal": True}}},
        "text": {"error": {"code": 9, "message": "t", "data": "why"}},
    }})
    rt = gax_runtime.GaxRuntime()
    with pytest.raises(gax_runtime.DaemonRpcError) as e:
        rt.daemon_call("plain", "{}")
    assert e.value.code == -32601 and isinstance(e.value.code, int)
    assert e.value.message == "no such method" == str(e.value)
    assert not hasattr(e.value, "data")
    with pytest.raises(gax_runtime.DaemonRpcError) as e:
        rt.daemon_call("nulldata", "{}")
    assert not hasattr(e.value, "data")
    with pytest.raises(gax_runtime.DaemonRpcError) as e:
        rt.daemon_call("dict", "{}")
    assert e.value.data == {"terminal": True}
    with pytest.raises(gax_runtime.DaemonRpcError) as e:
        rt.daemon_call("text", "{}")
    assert e.value.data == "why"


def test_unreachable_daemon_is_a_runtime_error(daemon_env, monkeypatch):
    daemon_env({})
    import socket

    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()  # nothing listens there now
    monkeypatch.setenv("GAX_DAEMON_URL", f"ws://127.0.0.1:{port}")
    rt = gax_runtime.GaxRuntime()
    with pytest.raises(RuntimeError) as e:
        rt.daemon_call("m", "{}")
    assert not isinstance(e.value, gax_runtime.DaemonRpcError)
    assert "connect daemon at" in str(e.value)


def test_host_management_refuses_methods_outside_its_allowlist(daemon_env):
    d = daemon_env({})
    rt = gax_runtime.GaxRuntime()
    with pytest.raises(RuntimeError, match="is not a host-management method"):
        rt.daemon_call_host_management("state.get", "{}")
    assert d.connection_count() == 0


def test_close_and_disconnect_reset_and_reconnect(daemon_env):
    d = daemon_env({"methods": {"m": {"result": 1}}})
    rt = gax_runtime.GaxRuntime()
    assert rt.close() is None  # never connected
    assert rt.daemon_call("m", "{}") == "1"
    assert rt.close() is None
    assert rt.close() is None
    assert d.wait_for(lambda: any(e.get("event") == "disconnect" for e in d.events))
    assert rt.daemon_call("m", "{}") == "1"
    assert d.connection_count() == 2
    assert rt.disconnect() is None
    assert rt.daemon_call("m", "{}") == "1"
    assert d.connection_count() == 3


def test_open_and_close_session_refuse(daemon_env):
    d = daemon_env({})
    rt = gax_runtime.GaxRuntime()
    with pytest.raises(RuntimeError, match="^open_session is not exposed in the FFI bindings"):
        rt.open_session()
    with pytest.raises(TypeError):
        rt.open_session(1)
    with pytest.raises(TypeError):
        rt.close_session(5)
    with pytest.raises(RuntimeError, match="^close_session is not exposed in the FFI bindings"):
        rt.close_session("x")
    assert d.connection_count() == 0


def test_daemon_that_drops_mid_call_fails_the_call_and_the_next_call_reconnects(daemon_env):
    d = daemon_env({"methods": {"m": {"result": 1}},
                    "connections": [{"methods": {"m": {"drop": True}}}]})
    rt = gax_runtime.GaxRuntime()
    with pytest.raises(RuntimeError) as e:
        rt.daemon_call("m", "{}")
    assert not isinstance(e.value, gax_runtime.DaemonRpcError)
    assert rt.daemon_call("m", "{}") == "1"


def test_close_fails_a_call_waiting_on_another_thread(daemon_env):
    d = daemon_env({"methods": {"slow": {"never": True}, "m": {"result": 2}}})
    rt = gax_runtime.GaxRuntime()
    caught = []

    def waiter():
        try:
            rt.daemon_call("slow", "{}")
        except BaseException as e:  # noqa: BLE001 - recorded for the assertion
            caught.append(e)

    t = threading.Thread(target=waiter)
    t.start()
    assert d.wait_for(lambda: len(d.frames(method="slow")) == 1)
    rt.close()
    t.join(10)
    assert not t.is_alive()
    assert len(caught) == 1 and type(caught[0]) is RuntimeError
    assert rt.daemon_call("m", "{}") == "2"


def test_ctrl_c_interrupts_a_long_daemon_call(daemon_env):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach Python only on the main thread")
    d = daemon_env({"methods": {"slow": {"never": True}, "m": {"result": 3}}})
    rt = gax_runtime.GaxRuntime()

    def interrupt():
        if d.wait_for(lambda: len(d.frames(method="slow")) == 1):
            os.kill(os.getpid(), signal.SIGINT)

    t = threading.Thread(target=interrupt)
    t.start()
    with pytest.raises(KeyboardInterrupt):
        rt.daemon_call("slow", "{}")
    t.join(10)
    # The connection stays usable: the abandoned call forgot its reply slot.
    assert rt.daemon_call("m", "{}") == "3"


def test_concurrent_calls_share_one_connection(daemon_env):
    d = daemon_env({"methods": {"m": {"echo": True}}})
    rt = gax_runtime.GaxRuntime()
    results = {}

    def worker(i):
        results[i] = [rt.daemon_call("m", f'{{"i":{i},"k":{k}}}') for k in range(20)]

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert d.connection_count() == 1
    for i in range(8):
        assert results[i] == [f'{{"i":{i},"k":{k}}}' for k in range(20)]
