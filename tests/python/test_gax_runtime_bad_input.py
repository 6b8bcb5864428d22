"""Bad input to every entry of GaxRuntime, ScopedInferenceRuntime and the
callback registration functions: each raises its own exception type with a
clear text before anything is sent, and the interpreter goes on."""
import json
import time

import pytest

import gax_runtime
from daemon.runtime_env import daemon_env  # noqa: F401

SURROGATE = "\ud800"
HUGE = 2 ** 200


def str_params_cases(name, arity):
    """Calls with a wrong value in each str position of an `arity`-parameter entry."""
    good = ["m"] * arity
    cases = []
    for i in range(arity):
        for bad, exc in ((5, TypeError), (None, TypeError), (b"m", TypeError), (HUGE, TypeError),
                         (-1, TypeError), (["m"], TypeError), (SURROGATE, UnicodeEncodeError)):
            args = list(good)
            args[i] = bad
            cases.append(pytest.param(name, tuple(args), {}, exc, id=f"{name}-{i}-{type(bad).__name__}"))
    cases.append(pytest.param(name, tuple(good[:-1]), {}, TypeError, id=f"{name}-missing"))
    cases.append(pytest.param(name, tuple(good + ["x"]), {}, TypeError, id=f"{name}-extra"))
    cases.append(pytest.param(name, tuple(good), {"nope": 1}, TypeError, id=f"{name}-keyword"))
    return cases


RUNTIME_CASES = (
    str_params_cases("daemon_call", 2)
    + str_params_cases("daemon_call_host_management", 2)
    + str_params_cases("close_session", 1)
    + [pytest.param(n, (1,), {}, TypeError, id=f"{n}-arg") for n in ("close", "disconnect", "open_session")]
    + [pytest.param(n, (5, print), {}, TypeError, id=f"{n}-method-int")
       for n in ("register_daemon_handler", "register_daemon_notification_handler")]
    + [pytest.param(n, ("m",), {}, TypeError, id=f"{n}-missing")
       for n in ("register_daemon_handler", "register_daemon_notification_handler")]
    + [pytest.param(n, (SURROGATE, print), {}, UnicodeEncodeError, id=f"{n}-surrogate")
       for n in ("register_daemon_handler", "register_daemon_notification_handler")]
    + str_params_cases("with_scoped_consumer", 5)
)


@pytest.mark.parametrize("method, args, kwargs, exc", RUNTIME_CASES)
def test_runtime_entries_refuse_bad_arguments(daemon_env, method, args, kwargs, exc):
    d = daemon_env({})
    rt = gax_runtime.GaxRuntime()
    with pytest.raises(exc) as e:
        getattr(rt, method)(*args, **kwargs)
    assert str(e.value)
    assert d.connection_count() == 0


@pytest.mark.parametrize("text", ["{", "", "[1,", "{\"a\":1}}", "[" * 200000, "{\"a\":" * 50000, "NaN", "'x'",
                                  "\"\\ud800\"", "1e99999"])
@pytest.mark.parametrize("method", ["daemon_call", "daemon_call_host_management"])
def test_malformed_or_too_deep_params_json(daemon_env, method, text):
    d = daemon_env({"methods": {"m": {"echo": True}}})
    rt = gax_runtime.GaxRuntime()
    try:
        out = getattr(rt, method)("m", text)
    except ValueError as e:
        assert str(e).startswith(f"invalid params JSON for {method}: ")
        assert d.connection_count() == 0
    except RuntimeError as e:
        # Only a text the reader accepts may go further (then the host-management
        # allowlist refuses "m").
        assert method == "daemon_call_host_management" and "not a host-management method" in str(e)
    else:
        # A text the reader accepts reaches the daemon intact.
        assert json.loads(out) == json.loads(text)


@pytest.mark.parametrize("fn", ["register_tool_handler", "register_tool_cancel_handler", "register_chat_handler",
                                "register_voice_event_handler", "register_agent_runner"])
@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((), {"nope": print}), ((print,), {"handler": print})])
def test_registration_functions_refuse_bad_calls(fn, args, kwargs):
    with pytest.raises(TypeError) as e:
        getattr(gax_runtime, fn)(*args, **kwargs)
    assert fn in str(e.value) or "argument" in str(e.value)


def test_registration_functions_accept_any_object_by_keyword():
    gax_runtime.register_tool_handler(handler=None)
    gax_runtime.register_agent_runner(agent_fn=42)
    gax_runtime.register_voice_event_handler(handler="not callable")
    gax_runtime.unregister_tool_handler()
    gax_runtime.register_voice_event_handler(lambda *a: None)


def test_scoped_runtime_entries_refuse_bad_arguments(daemon_env):
    now = int(time.time() * 1000)
    ctx = {"api_base": "https://api.example.com", "account_id": "acct-1"}
    r = {"token": "t", "consumer_id": "c-1", "role": "inference_consumer", "parent_agent_id": "agent-1",
         "resource_key": "context-private:work-42", "work_context": ctx, "methods": ["infer"],
         "issued_at_ms": now - 1000, "expires_at_ms": now + 600000}
    echoed = {k: v for k, v in r.items() if k != "token"}
    echoed.update(ok=True, auth_enabled=True)
    d = daemon_env({"auth": {"result": echoed}})
    rt = gax_runtime.GaxRuntime.with_scoped_consumer(d.url, json.dumps(r), "agent-1", "context-private:work-42", json.dumps(ctx))
    for method in ("daemon_call", "daemon_call_host_management"):
        for args in ((5, "{}"), ("m", None), ("m",), ("m", "{}", 1), (SURROGATE, "{}"), (b"m", "{}")):
            with pytest.raises((TypeError, UnicodeEncodeError)):
                getattr(rt, method)(*args)
        with pytest.raises(ValueError):
            getattr(rt, method)("infer", "[" * 100000)
    for method in ("close", "disconnect"):
        with pytest.raises(TypeError):
            getattr(rt, method)(1)
    assert len(d.frames(method="infer")) == 0
