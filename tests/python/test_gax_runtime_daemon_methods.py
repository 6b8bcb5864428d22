"""GaxRuntime's daemon-forwarding methods (coder sessions and the other
daemon services whose params the method builds) against the scripted
daemon: the exact params of each call, the whole reply as sorted compact
JSON, the client-side checks, and the RuntimeError texts of malformed JSON,
error replies and lost connections."""
import re

import pytest

import gax_runtime
from daemon.method_table import check_closed, check_error_reply, check_good, script
from daemon.runtime_env import daemon_env  # noqa: F401  (fixture)
from daemon.runtime_env import sent_frames

NESTED = {"b": 1, "a": {"d": 1, "c": "\u00e9"}}
NESTED_TEXT = '{"a":{"c":"\u00e9","d":1},"b":1}'

# (python method, args, kwargs, daemon method, params sent, daemon result, python value)
CODER = [
    ("coder_list", (), {}, "coder.list", "{}", [{"id": "s"}], '[{"id":"s"}]'),
    ("coder_get", ("s",), {}, "coder.get", '{"session_id":"s"}', NESTED, NESTED_TEXT),
    ("coder_watch", (), {}, "coder.watch", "{}", {"sessions": []}, '{"sessions":[]}'),
    ("coder_watch", (False,), {}, "coder.watch", "{}", {}, "{}"),
    ("coder_watch", (), {"renew": True}, "coder.watch", '{"renew":true}', {"was_registered": False},
     '{"was_registered":false}'),
    ("coder_unwatch", (), {}, "coder.unwatch", "{}", None, "null"),
    ("coder_cancel", ("s",), {}, "coder.cancel", '{"session_id":"s"}', {"state": "x"}, '{"state":"x"}'),
    ("coder_cancel", ("s", ""), {}, "coder.cancel", '{"reason":"","session_id":"s"}', "ok", '"ok"'),
    ("coder_respond", ("s", "t"), {}, "coder.respond", '{"session_id":"s","steer":false,"text":"t"}', {}, "{}"),
    ("coder_approve_merge", ("s", False), {"delivery": "checkout"}, "coder.approve_merge",
     '{"approve":false,"delivery":"checkout","session_id":"s"}', {}, "{}"),
    ("coder_approve_merge", ("s", True, True, "checkout"), {}, "coder.approve_merge",
     '{"accept_finding":true,"approve":true,"delivery":"checkout","session_id":"s"}', {}, "{}"),
    ("coder_approve_merge", ("s", True), {"accept_finding": False, "delivery": "branch"}, "coder.approve_merge",
     '{"approve":true,"delivery":"branch","session_id":"s"}', 1, "1"),
    ("coder_refresh_review", (" s ",), {}, "coder.refresh_review", '{"session_id":" s "}', {}, "{}"),
    ("coder_revise_contract", ("s", "r"), {}, "coder.revise_contract", '{"request":"r","session_id":"s"}',
     {"revised": True}, '{"revised":true}'),
    ("coder_confirm_contract", ("s",), {}, "coder.confirm_contract", '{"session_id":"s"}', {}, "{}"),
    ("coder_confirm_contract", ("s", ' [1, {"b":0,"a":1}] '), {}, "coder.confirm_contract",
     '{"contract":[1,{"a":1,"b":0}],"session_id":"s"}', {}, "{}"),
]

TABLES = {"coder": CODER}


@pytest.mark.parametrize("table", sorted(TABLES))
def test_every_method_sends_its_params_and_returns_the_whole_reply(daemon_env, table):
    d = daemon_env(script(TABLES[table]))
    check_good(d, gax_runtime.GaxRuntime(), TABLES[table])


@pytest.mark.parametrize("table", sorted(TABLES))
def test_error_replies_and_lost_connections_raise_the_client_text(daemon_env, table):
    rows = [r for r in TABLES[table] if not (r[0] == "coder_respond" and r[2].get("steer"))]
    daemon_env({"default": {"error": {"code": -32601, "message": "no such method", "data": {"x": 1}}}})
    check_error_reply(gax_runtime.GaxRuntime(), rows)
    daemon_env({"default": {"close": True}})
    check_closed(gax_runtime.GaxRuntime(), rows)


STEER = "This task or daemon does not support steering now. Wait for a running native task, or update the daemon."
CHECKOUT = "checkout delivery is unavailable for this task; update the daemon or review the retained worktree"


@pytest.mark.parametrize("detail", [{}, {"steering_available": False}, {"steering_available": "true"},
                                    {"steering_available": None}, [True]])
def test_steering_is_refused_unless_the_session_offers_it(daemon_env, detail):
    d = daemon_env({"methods": {"coder.get": {"result": detail}, "coder.respond": {"result": {}}}})
    with pytest.raises(RuntimeError, match="^" + re.escape(STEER) + "$"):
        gax_runtime.GaxRuntime().coder_respond("s", "t", steer=True)
    assert len(sent_frames(d, "coder.get")) == 1 and sent_frames(d, "coder.respond") == []


def test_steering_sends_the_answer_after_the_check(daemon_env):
    d = daemon_env({"methods": {"coder.get": {"result": {"steering_available": True}},
                                "coder.respond": {"result": {"queued": True}}}})
    assert gax_runtime.GaxRuntime().coder_respond("s", "t", True) == '{"queued":true}'
    assert sent_frames(d, "coder.respond")[0].endswith('"params":{"session_id":"s","steer":true,"text":"t"}}')


@pytest.mark.parametrize("detail, sent", [({"checkout_delivery_available": True}, True),
                                          ({"checkout_delivery_available": 1}, False), ({}, False)])
def test_checkout_delivery_is_checked_first(daemon_env, detail, sent):
    d = daemon_env({"methods": {"coder.get": {"result": detail}, "coder.approve_merge": {"result": {}}}})
    rt = gax_runtime.GaxRuntime()
    if sent:
        assert rt.coder_approve_merge("s", True, delivery="checkout") == "{}"
    else:
        with pytest.raises(RuntimeError, match="^" + re.escape(CHECKOUT) + "$"):
            rt.coder_approve_merge("s", True, delivery="checkout")
    assert len(sent_frames(d, "coder.get")) == 1 and len(sent_frames(d, "coder.approve_merge")) == int(sent)


def test_a_failed_check_ends_the_call_with_its_text(daemon_env):
    d = daemon_env({"methods": {"coder.get": {"error": {"code": 4, "message": "gone"}}}})
    rt = gax_runtime.GaxRuntime()
    for call in (lambda: rt.coder_respond("s", "t", True), lambda: rt.coder_approve_merge("s", True, None, "checkout")):
        with pytest.raises(RuntimeError, match="^4 gone$"):
            call()
    assert sent_frames(d, "coder.respond") == [] and sent_frames(d, "coder.approve_merge") == []


# (call, exception, text or prefix): refused before anything is sent
REFUSED = [
    (lambda rt: rt.coder_approve_merge("s", True, delivery="Checkout"), RuntimeError,
     "delivery must be checkout or branch"),
    (lambda rt: rt.coder_approve_merge("s", False, delivery=" branch"), RuntimeError,
     "delivery must be checkout or branch"),
    (lambda rt: rt.coder_confirm_contract("s", ""), RuntimeError, "invalid contract JSON: "),
    (lambda rt: rt.coder_confirm_contract("s", "{"), RuntimeError, "invalid contract JSON: "),
    (lambda rt: rt.coder_respond("s", "t", None), TypeError, "argument 'steer'"),
    (lambda rt: rt.coder_respond("s", "t", 1), TypeError, "argument 'steer'"),
    (lambda rt: rt.coder_approve_merge("s", None), TypeError, "argument 'approve'"),
    (lambda rt: rt.coder_get(1), TypeError, "argument 'session_id'"),
    (lambda rt: rt.coder_get("s", "x"), TypeError, ""),
    (lambda rt: rt.coder_cancel("s", bogus=1), TypeError, ""),
    (lambda rt: rt.coder_watch(0), TypeError, "argument 'renew'"),
]


@pytest.mark.parametrize("call, exc, prefix", REFUSED)
def test_refused_arguments_send_nothing(daemon_env, call, exc, prefix):
    d = daemon_env({"default": {"result": None}})
    with pytest.raises(exc) as e:
        call(gax_runtime.GaxRuntime())
    assert type(e.value) is exc and str(e.value).startswith(prefix), str(e.value)
    assert d.connection_count() == 0


def test_idle_limits_of_the_coder_methods(daemon_env, monkeypatch):
    # coder.get waits under the default idle limit; the long coder methods wait
    # without one until the reply (here later than the default limit).
    monkeypatch.setenv("GAX_DAEMON_TIMEOUT", "1")
    daemon_env({"methods": {"coder.get": {"never": True}, "coder.refresh_review": {"delay": 1.6, "result": 1}}})
    rt = gax_runtime.GaxRuntime()
    with pytest.raises(RuntimeError, match="^daemon read timeout on coder.get after 1s of silence$"):
        rt.coder_get("s")
    assert rt.coder_refresh_review("s") == "1"


@pytest.mark.parametrize("name, signature", [
    ("coder_list", "($self)"),
    ("coder_get", "($self, session_id)"),
    ("coder_watch", "($self, renew=None)"),
    ("coder_cancel", "($self, session_id, reason=None)"),
    ("coder_respond", "($self, session_id, text, steer=False)"),
    ("coder_approve_merge", "($self, session_id, approve, accept_finding=None, delivery=None)"),
    ("coder_confirm_contract", "($self, session_id, contract_json=None)"),
])
def test_text_signatures_and_docs(name, signature):
    m = getattr(gax_runtime.GaxRuntime, name)
    assert m.__text_signature__ == signature and m.__doc__
