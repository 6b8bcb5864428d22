"""GaxRuntime's daemon-forwarding methods (coder sessions and the other
daemon services whose params the method builds) against the scripted
daemon: the exact params of each call, the whole reply as sorted compact
JSON, the client-side checks, and the RuntimeError texts of malformed JSON,
error replies and lost connections."""
import os
import re
import signal
import threading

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

CODER += [
    ("coder_start", ("", "do it"), {}, "coder.start", '{"intent":"do it","repo":""}', {"id": "s"}, '{"id":"s"}'),
    ("coder_start", ("/r", " i "), {"engine": " e1 ", "model": "   ", "workers": [], "max_iterations": 0,
                                    "subscribe": False, "headless": True, "contract_json": "[1]",
                                    "lattice_json": '"n"', "repair_invokes": 4294967295, "base": "",
                                    "contract_source": "\u3000src\n", "personal": None},
     "coder.start", '{"contract":[1],"contract_source":"src","engine":"e1","headless":true,"intent":" i ",'
     '"lattice":"n","max_iterations":0,"repair_invokes":4294967295,"repo":"/r"}', {}, "{}"),
    ("coder_start", ("r", "i"), {"workers": ["w1", "w2"], "transient_retries": 2, "browser": True,
                                 "isolate_external_network": True, "distributed": True, "discussion_id": "d",
                                 "trust_source_repo": "t", "organization_id": "o"},
     "coder.start", '{"browser":true,"discussion_id":"d","distributed":true,"intent":"i",'
     '"isolate_external_network":true,"organization_id":"o","repo":"r","transient_retries":2,'
     '"trust_source_repo":"t","workers":["w1","w2"]}', None, "null"),
]

DISCUSS = [
    ("coder_discuss_start", (" r ",), {}, "coder.discuss.start", '{"repo":" r "}', {"discussion_id": "d"},
     '{"discussion_id":"d"}'),
    ("coder_discuss_start", ("r",), {"resume_id": "", "model": " ", "organization_id": "o", "personal": True},
     "coder.discuss.start", '{"model":" ","organization_id":"o","personal":true,"repo":"r","resume_id":""}', {},
     "{}"),
    ("coder_discuss_list", (), {}, "coder.discuss.list", "{}", [], "[]"),
    ("coder_discuss_send", ("d", "hi"), {}, "coder.discuss.send", '{"discussion_id":"d","text":"hi"}',
     {"seq": 1}, '{"seq":1}'),
    ("coder_discuss_close", ("d",), {}, "coder.discuss.close", '{"discussion_id":"d"}', True, "true"),
    ("coder_discuss_promote", ("d",), {}, "coder.discuss.promote", '{"discussion_id":"d"}', {"intent": "x"},
     '{"intent":"x"}'),
]

DECLAGENTS = [
    ("declagent_list", (), {}, "declagents.list", "{}", [], "[]"),
    ("declagent_get", ("a",), {}, "declagents.get", '{"id":"a"}', NESTED, NESTED_TEXT),
    ("declagent_remove", ("",), {}, "declagents.remove", '{"id":""}', {}, "{}"),
    ("declagent_revert", ("a",), {}, "declagents.revert", '{"id":"a"}', {}, "{}"),
    ("declagent_run_scenarios", ("a",), {}, "declagents.run_scenarios", '{"id":"a"}', [], "[]"),
    ("declagent_set_enabled", ("a", False), {}, "declagents.set_enabled", '{"enabled":false,"id":"a"}', {}, "{}"),
    ("declagent_routing_stats", (), {}, "declagents.routing_stats", "{}", {}, "{}"),
    ("declagent_route", ("n", True), {}, "declagents.route", '{"invoke":true,"need":"n"}', {}, "{}"),
    ("declagent_invoke", ("a", '{"x":1}'), {}, "declagents.invoke", '{"id":"a","input":"{\\"x\\":1}"}', "r", '"r"'),
    ("declagent_route_split", ("n", False), {}, "declagents.route_split", '{"invoke":false,"need":"n"}', {}, "{}"),
    ("declagent_route_split", ("n", True, 0, "", 1, 2, 1), {}, "declagents.route_split",
     '{"decomposition_mode":"","invoke":true,"max_subtasks":0,"need":"n","sad_convergence_jaccard":1.0,'
     '"sad_hints":1,"sad_iterations":2}', {}, "{}"),
    ("declagent_route_split", ("n", True), {"sad_convergence_jaccard": float("nan")}, "declagents.route_split",
     '{"invoke":true,"need":"n","sad_convergence_jaccard":null}', {}, "{}"),
]

DISCOVERY = [
    ("discovery_report", ("i", "ok"), {}, "discovery.report", '{"identifier":"i","outcome":"ok"}', {}, "{}"),
    ("discovery_resolve", ("n",), {}, "discovery.resolve", '{"need":"n"}', [], "[]"),
    ("discovery_resolve", ("n", 0), {}, "discovery.resolve", '{"limit":0,"need":"n"}', [], "[]"),
    ("discovery_route_compose", ("n",), {}, "discovery.route_compose", '{"need":"n","rerank":false}', {}, "{}"),
    ("discovery_route_compose", ("n", 1, "m", 2, 3, 0.5, 4, True), {}, "discovery.route_compose",
     '{"candidates_per_step":4,"decomposition_mode":"m","max_subtasks":1,"need":"n","rerank":true,'
     '"sad_convergence_jaccard":0.5,"sad_hints":2,"sad_iterations":3}', {}, "{}"),
    ("project_create", ("p",), {}, "coder.projects.create", '{"name":"p"}', {"slug": "p"}, '{"slug":"p"}'),
    ("project_create", ("p", "k"), {"existing_agent_id": "a", "builder_draft_json": "null"}, "coder.projects.create",
     '{"builder_draft":null,"existing_agent_id":"a","kind":"k","name":"p"}', {}, "{}"),
    ("project_get", ("s",), {}, "coder.projects.get", '{"slug":"s"}', {}, "{}"),
    ("project_list", (), {}, "coder.projects.list", "{}", [], "[]"),
]

MEETINGS = [
    ("start_meeting", (' {"title":"t"} ',), {}, "meeting.start", '{"title":"t"}', {"meeting_id": "m"},
     '{"meeting_id":"m"}'),
    ("start_meeting", ("[]",), {}, "meeting.start", "[]", {}, "{}"),
    ("stop_meeting", ("m",), {}, "meeting.stop", '{"meeting_id":"m","summarize":true}', {}, "{}"),
    ("stop_meeting", ("m", False), {}, "meeting.stop", '{"meeting_id":"m","summarize":false}', {}, "{}"),
    ("get_meeting", ("m",), {}, "meeting.get", '{"meeting_id":"m"}', {}, "{}"),
    ("get_meeting", ("m", ""), {}, "meeting.get", '{"meeting_id":"m","root":""}', {}, "{}"),
    ("list_meetings", (), {}, "meeting.list", "{}", [], "[]"),
    ("list_meetings", ("/r",), {}, "meeting.list", '{"root":"/r"}', [], "[]"),
    ("tindlow_capabilities", (), {}, "tindlow.capabilities", "{}", {"m365": True}, '{"m365":true}'),
    ("tindlow_m365_generate_document", ("b", "/o.docx"), {}, "tindlow.m365.generate_document",
     '{"content_brief":"b","output_file_path":"/o.docx"}', {}, "{}"),
    ("tindlow_m365_generate_document", ("b", "o"), {"document_type": "memo", "title": "", "author": "a"},
     "tindlow.m365.generate_document",
     '{"author":"a","content_brief":"b","document_type":"memo","output_file_path":"o","title":""}', {}, "{}"),
]

MESSAGING = [
    ("messaging_status", (), {}, "messaging.status", "{}", {"enabled": True}, '{"enabled":true}'),
    ("messaging_status", (" \n",), {}, "messaging.status", "{}", {}, "{}"),
    ("messaging_test_send", ('{"channel":"slack"}',), {}, "messaging.test_send", '{"channel":"slack"}',
     {"ok": True, "error": None}, '{"error":null,"ok":true}'),
    ("messaging_config_get", ("[1]",), {}, "messaging.config.get", "[1]", {}, "{}"),
    ("messaging_config_get", (None,), {}, "messaging.config.get", "{}", {}, "{}"),
    ("messaging_config_set", ('{"enabled":false}',), {}, "messaging.config.set", '{"enabled":false}', {}, "{}"),
    ("messaging_pairing_start", ('"imessage"',), {}, "messaging.pairing.start", '"imessage"', {"pairing_code": "c"},
     '{"pairing_code":"c"}'),
    ("messaging_pairing_status", (), {}, "messaging.pairing.status", "{}", {}, "{}"),
    ("assistant_identity_get", (), {}, "assistant.identity.get", "null", {"name": "N"}, '{"name":"N"}'),
    ("assistant_identity_set", ("null",), {}, "assistant.identity.set", "null", {"name": "N"}, '{"name":"N"}'),
]

TABLES = {"coder": CODER, "discussions": DISCUSS, "declagents": DECLAGENTS, "discovery": DISCOVERY,
          "meetings": MEETINGS, "messaging": MESSAGING}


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
    (lambda rt: rt.coder_start("r", "i", "{}"), TypeError, ""),
    (lambda rt: rt.coder_start("r", "i", contract_json="", lattice_json="{"), RuntimeError,
     "invalid contract JSON: "),
    (lambda rt: rt.coder_start("r", "i", lattice_json="{"), RuntimeError, "invalid node JSON: "),
    (lambda rt: rt.coder_start("r", "i", workers="w"), TypeError, "argument 'workers'"),
    (lambda rt: rt.coder_start("r", "i", max_iterations=-1), OverflowError, ""),
    (lambda rt: rt.coder_discuss_start("r", "id"), TypeError, ""),
    (lambda rt: rt.project_create("p", "k", "a"), TypeError, ""),
    (lambda rt: rt.project_create("p", builder_draft_json="{"), RuntimeError, "invalid builder_draft JSON: "),
    (lambda rt: rt.declagent_set_enabled("a", None), TypeError, "argument 'enabled'"),
    (lambda rt: rt.declagent_route_split("n", True, 4294967296), OverflowError, ""),
    (lambda rt: rt.discovery_route_compose("n", rerank=None), TypeError, "argument 'rerank'"),
    (lambda rt: rt.start_meeting("{"), RuntimeError, "invalid meeting.start request JSON: "),
    (lambda rt: rt.stop_meeting("m", None), TypeError, "argument 'summarize'"),
    (lambda rt: rt.messaging_config_get("{"), ValueError, "invalid messaging channel JSON: "),
    (lambda rt: rt.messaging_status("x"), ValueError, "invalid messaging channel JSON: "),
    (lambda rt: rt.messaging_config_set("{"), RuntimeError, "invalid messaging.config.set JSON: "),
    (lambda rt: rt.messaging_config_set(" "), RuntimeError, "invalid messaging.config.set JSON: "),
    (lambda rt: rt.assistant_identity_set(""), RuntimeError, "invalid assistant.identity.set JSON: "),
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
    ("coder_start", "($self, repo, intent, *, contract_json=None, contract_source=None, subscribe=None, "
                    "headless=None, engine=None, max_iterations=None, model=None, repair_invokes=None, "
                    "transient_retries=None, browser=None, lattice_json=None, isolate_external_network=None, "
                    "distributed=None, workers=None, discussion_id=None, base=None, trust_source_repo=None, "
                    "organization_id=None, personal=None)"),
    ("coder_discuss_start", "($self, repo, *, resume_id=None, model=None, organization_id=None, personal=None)"),
    ("declagent_route_split", "($self, need, invoke, max_subtasks=None, decomposition_mode=None, sad_hints=None, "
                              "sad_iterations=None, sad_convergence_jaccard=None)"),
    ("discovery_route_compose", "($self, need, max_subtasks=None, decomposition_mode=None, sad_hints=None, "
                                "sad_iterations=None, sad_convergence_jaccard=None, candidates_per_step=None, "
                                "rerank=False)"),
    ("project_create", "($self, name, kind=None, *, existing_agent_id=None, builder_draft_json=None)"),
    ("stop_meeting", "($self, meeting_id, summarize=True)"),
    ("tindlow_m365_generate_document", "($self, content_brief, output_file_path, document_type=None, title=None, "
                                       "author=None)"),
    ("messaging_status", "($self, request_json=None)"),
    ("messaging_config_set", "($self, request_json)"),
    ("assistant_identity_get", "($self)"),
])
def test_text_signatures(name, signature):
    assert getattr(gax_runtime.GaxRuntime, name).__text_signature__ == signature


def test_declarative_agent_basics_carry_no_doc_and_the_rest_do():
    for name in ("declagent_list", "declagent_get", "declagent_remove", "declagent_revert",
                 "declagent_run_scenarios", "declagent_set_enabled"):
        assert getattr(gax_runtime.GaxRuntime, name).__doc__ is None, name
    for table in TABLES.values():
        for name, *_ in table:
            if not name.startswith("declagent_") or name in ("declagent_routing_stats", "declagent_route",
                                                              "declagent_invoke", "declagent_route_split"):
                assert getattr(gax_runtime.GaxRuntime, name).__doc__, name


def test_the_long_coder_start_waits_without_an_idle_limit(daemon_env, monkeypatch):
    monkeypatch.setenv("GAX_DAEMON_TIMEOUT", "1")
    d = daemon_env({"methods": {"coder.start": {"delay": 1.6, "result": {"id": "s"}},
                                "declagents.invoke": {"never": True}}})
    rt = gax_runtime.GaxRuntime()
    assert rt.coder_start("r", "i") == '{"id":"s"}'
    with pytest.raises(RuntimeError, match="^daemon read timeout on declagents.invoke after 1s of silence$"):
        rt.declagent_invoke("a", "x")
    assert len(sent_frames(d, "coder.start")) == 1


@pytest.mark.parametrize("call, method, again", [
    (lambda rt: rt.infer("p"), "infer", lambda rt: rt.infer("p")),
    (lambda rt: rt.transcribe("a.wav"), "transcribe", lambda rt: rt.transcribe("a.wav")),
    (lambda rt: rt.coder_start("r", "i"), "coder.start", lambda rt: rt.coder_list()),
    (lambda rt: rt.messaging_status(), "messaging.status", lambda rt: rt.assistant_identity_get()),
])
def test_ctrl_c_interrupts_a_waiting_method_and_the_connection_stays_usable(daemon_env, call, method, again):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach Python only on the main thread")
    d = daemon_env({"methods": {method: {"sequence": [{"never": True}, {"result": {"text": "x"}}]}},
                    "default": {"result": {"text": "x"}}})
    rt = gax_runtime.GaxRuntime()

    def interrupt():
        if d.wait_for(lambda: len(sent_frames(d, method)) == 1):
            os.kill(os.getpid(), signal.SIGINT)

    t = threading.Thread(target=interrupt)
    t.start()
    with pytest.raises(KeyboardInterrupt):
        call(rt)
    t.join(10)
    assert again(rt) in ('{"text":"x"}', "x")
    assert d.connection_count() == 1
