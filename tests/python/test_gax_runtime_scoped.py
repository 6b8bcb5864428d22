"""GaxRuntime.with_scoped_consumer and ScopedInferenceRuntime against the
scripted daemon: receipt checks in order, eager authentication as the
consumer, the granted-method scope, refusals and reconnecting after close."""
import json
import time

import pytest

import gax_runtime
from daemon.runtime_env import daemon_env  # noqa: F401

CTX = {"api_base": "https://api.example.com", "account_id": "acct-1"}
PARENT = "agent-1"
RESOURCE = "context-private:work-42"


def receipt(methods=("infer",), **over):
    now = int(time.time() * 1000)
    r = {"token": "bearer-1", "consumer_id": "c-1", "role": "inference_consumer",
         "parent_agent_id": PARENT, "resource_key": RESOURCE, "work_context": CTX,
         "methods": list(methods), "issued_at_ms": now - 1000, "expires_at_ms": now + 600000}
    r.update(over)
    return r


def echoed(r):
    e = {k: v for k, v in r.items() if k != "token"}
    e.update(ok=True, auth_enabled=True)
    return e


def make(d, r, parent=PARENT, ctx=CTX, url=None):
    return gax_runtime.GaxRuntime.with_scoped_consumer(
        url or d.url, json.dumps(r), parent, RESOURCE, json.dumps(ctx))


@pytest.mark.parametrize("url, receipt_text, ctx_text, parent, error", [
    ("ws://example.com:1", "{", json.dumps(CTX), PARENT, "malformed consumer receipt JSON"),
    ("ws://example.com:1", None, "{", PARENT, "malformed original work context JSON"),
    ("ws://example.com:1", None, json.dumps(CTX), PARENT, "scoped consumers require a loopback daemon URL"),
    ("ws://127.0.0.1.evil.example:1", None, json.dumps(CTX), PARENT, "scoped consumers require a loopback daemon URL"),
    (None, None, json.dumps({"api_base": "https://api.example.com"}), PARENT,
     "malformed expected original work context"),
    (None, None, json.dumps(CTX), "agent-2",
     "consumer receipt does not match the original ownership and bounded inference scope"),
])
def test_factory_refusals_come_in_order_and_open_nothing(daemon_env, url, receipt_text, ctx_text, parent, error):
    d = daemon_env({})
    with pytest.raises(ValueError) as e:
        gax_runtime.GaxRuntime.with_scoped_consumer(
            url or d.url, receipt_text if receipt_text is not None else json.dumps(receipt()),
            parent, RESOURCE, ctx_text)
    assert str(e.value) == error
    assert d.connection_count() == 0


def test_factory_connects_as_the_consumer_and_admits_only_granted_methods(daemon_env):
    r = receipt(methods=("infer", "infer.cancel"))
    d = daemon_env({"auth": {"result": echoed(r)},
                    "methods": {"infer": {"result": {"text": "hi"}}, "infer.cancel": {"result": None},
                                "classify": {"result": 1}}})
    rt = make(d, r, url=d.url.replace("127.0.0.1", "LOCALHOST").replace("LOCALHOST", "localhost"))
    assert isinstance(rt, gax_runtime.ScopedInferenceRuntime)
    assert d.connection_count() == 1  # connected before returning
    auth = d.frames(method="session.auth")[0]
    assert auth["id"] == 0 and auth["params"] == {"consumer_id": "c-1", "token": "bearer-1"}
    assert rt.daemon_call("infer.cancel", "{}") == "null"
    with pytest.raises(RuntimeError, match="^classify is outside this consumer's issued inference scope$"):
        rt.daemon_call("classify", "{}")
    assert d.frames(method="classify") == []
    # Also callable on an instance; it uses no instance state.
    rt2 = gax_runtime.GaxRuntime().with_scoped_consumer(d.url, json.dumps(r), PARENT, RESOURCE, json.dumps(CTX))
    assert rt2.daemon_call("infer", "{}") == '{"text":"hi"}'


def test_changed_permissions_at_authentication_fail_the_factory(daemon_env):
    r = receipt()
    wider = echoed(r)
    wider["methods"] = ["classify", "infer"]
    d = daemon_env({"auth": {"result": wider}})
    with pytest.raises(RuntimeError, match="^consumer ownership or permissions changed; request a new original-context grant$"):
        make(d, r)


def test_host_management_always_refused_after_params_check(daemon_env):
    r = receipt()
    d = daemon_env({"auth": {"result": echoed(r)}})
    rt = make(d, r)
    with pytest.raises(ValueError, match="^invalid params JSON for daemon_call_host_management: "):
        rt.daemon_call_host_management("m", "{")
    with pytest.raises(RuntimeError, match="^supervised clients cannot acquire host-management authority$"):
        rt.daemon_call_host_management("m", "{}")


def test_close_then_call_reauthenticates_and_daemon_errors_map(daemon_env):
    r = receipt()
    d = daemon_env({"auth": {"result": echoed(r)},
                    "methods": {"infer": {"sequence": [{"result": 1},
                                                       {"error": {"code": 7, "message": "busy", "data": [1]}}]}}})
    rt = make(d, r)
    assert rt.daemon_call("infer", "{}") == "1"
    assert rt.close() is None
    assert rt.disconnect() is None
    with pytest.raises(gax_runtime.DaemonRpcError) as e:
        rt.daemon_call("infer", "{}")
    assert (e.value.code, e.value.message, e.value.data) == (7, "busy", [1])
    assert len(d.frames(method="session.auth")) == 2
    assert d.connection_count() == 2


def test_refused_authentication_leaves_nothing(daemon_env):
    d = daemon_env({"auth": {"mode": "reject", "message": "revoked"}})
    with pytest.raises(RuntimeError, match="consumer refused, expired, revoked, or daemon restarted"):
        make(d, receipt())
    assert d.wait_for(lambda: any(e.get("event") == "disconnect" for e in d.events))


def test_scoped_class_methods_and_signatures():
    cls = gax_runtime.ScopedInferenceRuntime
    for name in ("close", "disconnect", "daemon_call", "daemon_call_host_management"):
        assert callable(getattr(cls, name))
    assert cls.daemon_call.__text_signature__ == "($self, method, params_json)"
    assert "admits only methods in the original issuance receipt" in cls.daemon_call.__doc__
