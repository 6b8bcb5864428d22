"""GaxRuntime's inference methods (plain, context-aware and tracked
generation, classify, route, rerank, embed, the scoreboard and the streaming
stub) and ScopedInferenceRuntime's share of them, against the scripted
daemon: the exact params each call sends, the value it returns, and the
exception for bad arguments, malformed JSON, error replies and a lost
connection."""
import json
import re
import threading
import time

import pytest

import gax_runtime
from daemon.method_table import check_closed, check_error_reply, check_good, request, script
from daemon.runtime_env import daemon_env  # noqa: F401  (fixture)
from daemon.runtime_env import sent_frames, without_id

P = '"prompt":"p"'
NULLS = '"intent":null,"model":null'

# (python method, args, kwargs, daemon method, params sent, daemon result, python value)
GOOD = [
    # plain: the "text" member when it is a string, else ""
    ("infer", ("p",), {}, "infer", '{%s,"params":{"max_tokens":4096},%s}' % (NULLS, P), {"text": "hi"}, "hi"),
    ("infer", ("",), {"model": "", "max_tokens": 0}, "infer",
     '{"intent":null,"model":"","params":{"max_tokens":0},"prompt":""}', {"text": 5}, ""),
    ("infer", ("p", None, None, " \t\n"), {}, "infer", '{%s,"params":{"max_tokens":4096},%s}' % (NULLS, P),
     {"other": "x"}, ""),
    ("infer", ("p", "m", 18446744073709551615, '"fast"'), {}, "infer",
     '{"intent":"fast","model":"m","params":{"max_tokens":18446744073709551615},%s}' % P, ["text"], ""),
    ("infer", ("p",), {"intent_json": '{"task":"code","exclude_models":["a"]}'}, "infer",
     '{"intent":{"exclude_models":["a"],"task":"code"},"model":null,"params":{"max_tokens":4096},%s}' % P,
     {"text": None}, ""),
    ("infer", ("p",), {"intent_json": ""}, "infer", '{%s,"params":{"max_tokens":4096},%s}' % (NULLS, P), "t", ""),
    ("infer_with_context", ("p",), {}, "infer",
     '{"context_query":"p",%s,"params":{"max_tokens":4096},%s}' % (NULLS, P), {"text": "ctx"}, "ctx"),
    ("infer_with_context", ("p", "m", 7, "3"), {}, "infer",
     '{"context_query":"p","intent":3,"model":"m","params":{"max_tokens":7},%s}' % P, {}, ""),
    # tracked: the whole reply, keys sorted at every depth
    ("infer_with_context_tracked", ("p",), {}, "infer",
     '{"context_query":"p",%s,"params":{"max_tokens":4096},%s}' % (NULLS, P), {"z": 1, "a": {"d": 1, "c": 2}},
     '{"a":{"c":2,"d":1},"z":1}'),
    ("infer_tracked", ("p",), {}, "infer",
     '{"context":null,"images":null,"intent":null,"messages":null,"model":null,'
     '"params":{"max_tokens":4096,"parallel_tool_calls":null,"tool_choice":null},%s,"tools":null}' % P,
     {"text": "t", "usage": {}}, '{"text":"t","usage":{}}'),
    ("infer_tracked", ("p", "m", 1, "c", '{"t":1}', '[{"role":"user"}]', "auto", False, '{"task":"x"}',
                       '[{"type":"image_url","url":"u"}]'), {}, "infer",
     '{"context":"c","images":[{"type":"image_url","url":"u"}],"intent":{"task":"x"},'
     '"messages":[{"role":"user"}],"model":"m","params":{"max_tokens":1,"parallel_tool_calls":false,'
     '"tool_choice":"auto"},%s,"tools":{"t":1}}' % P, None, "null"),
    ("infer_tracked", ("p",), {"parallel_tool_calls": True, "intent_json": "  "}, "infer",
     '{"context":null,"images":null,"intent":null,"messages":null,"model":null,'
     '"params":{"max_tokens":4096,"parallel_tool_calls":true,"tool_choice":null},%s,"tools":null}' % P,
     "s", '"s"'),
    ("infer_tracked_with_request", ('{"prompt":"p","params":{"strict_model":true}}',), {}, "infer",
     '{"params":{"strict_model":true},"prompt":"p"}', {"b": 1, "a": 2}, '{"a":2,"b":1}'),
    ("infer_tracked_with_request", ("[]",), {}, "infer", "[]", {}, "{}"),
    # classify, route, rerank, embed, scoreboard
    ("classify", ("t", ["a", "b"]), {}, "classify", '{"labels":["a","b"],"text":"t"}', {"label": "a"},
     '{"label":"a"}'),
    ("classify", ("t", ("a",), "m"), {}, "classify", '{"labels":["a"],"model":"m","text":"t"}', [], "[]"),
    ("route_model", ("p",), {}, "models.route", '{"prompt":"p"}', {"model": "x"}, '{"model":"x"}'),
    ("route_model", ("p", " "), {}, "models.route", '{"prompt":"p"}', None, "null"),
    ("route_model", ("p", '{"strict_exclusions":true}'), {}, "models.route",
     '{"intent":{"strict_exclusions":true},"prompt":"p"}', 1, "1"),
    ("rerank", ("q", ["d1", "d2"]), {}, "rerank",
     '{"documents":["d1","d2"],"instruction":null,"model":null,"query":"q","top_n":null}', [0.5], "[0.5]"),
    ("rerank", ("q", ()), {"model": "m", "top_n": 0, "instruction": ""}, "rerank",
     '{"documents":[],"instruction":"","model":"m","query":"q","top_n":0}', {}, "{}"),
    ("embed", ([],), {}, "embed", '{"texts":[]}', {"vectors": []}, '{"vectors":[]}'),
    ("embed", (("a", "b"), "m"), {}, "embed", '{"model":"m","texts":["a","b"]}', [[1.5]], "[[1.5]]"),
    ("outcome_scoreboard", (), {}, "outcomes.scoreboard", "null", {"overall_usd_per_success": 0.1},
     '{"overall_usd_per_success":0.1}'),
]


def test_unreachable_daemon_then_a_later_call_connects(daemon_env, monkeypatch):
    d = daemon_env({})
    url = d.url
    d.stop()
    monkeypatch.setenv("GAX_DAEMON_URL", url)
    rt = gax_runtime.GaxRuntime()
    with pytest.raises(RuntimeError) as e:
        rt.infer("p")
    assert type(e.value) is RuntimeError
    d2 = daemon_env({"methods": {"infer": {"result": {"text": "back"}}}})
    monkeypatch.setenv("GAX_DAEMON_URL", d2.url)
    assert gax_runtime.GaxRuntime().infer("p") == "back"


# (call, exception, text prefix): refused before anything is sent
REFUSED = [
    (lambda rt: rt.infer("p", intent_json="fast"), ValueError, "invalid IntentHint JSON: "),
    (lambda rt: rt.infer_with_context("p", intent_json="{"), ValueError, "invalid IntentHint JSON: "),
    (lambda rt: rt.infer_with_context_tracked("p", intent_json="[1,"), ValueError, "invalid IntentHint JSON: "),
    (lambda rt: rt.route_model("p", "nope"), ValueError, "invalid IntentHint JSON: "),
    # tools first, then messages, then images, then the hint
    (lambda rt: rt.infer_tracked("p", tools_json="", intent_json="{"), ValueError, "invalid tools JSON: "),
    (lambda rt: rt.infer_tracked("p", messages_json="{", images_json="{"), ValueError, "invalid messages JSON: "),
    (lambda rt: rt.infer_tracked("p", images_json=" ", intent_json="{"), ValueError, "invalid images JSON: "),
    (lambda rt: rt.infer_tracked("p", tools_json="[]", intent_json="x"), ValueError, "invalid IntentHint JSON: "),
    (lambda rt: rt.infer_tracked_with_request("{"), RuntimeError, "invalid GenerateRequest JSON: "),
    (lambda rt: rt.infer(1), TypeError, "argument 'prompt'"),
    (lambda rt: rt.infer(), TypeError, ""),
    (lambda rt: rt.infer("p", max_tokens=-1), OverflowError, ""),
    (lambda rt: rt.infer("p", max_tokens=2 ** 64), OverflowError, ""),
    (lambda rt: rt.infer("p", max_tokens=1.0), TypeError, "argument 'max_tokens'"),
    (lambda rt: rt.infer_tracked("p", parallel_tool_calls=1), TypeError, "argument 'parallel_tool_calls'"),
    (lambda rt: rt.classify("t", "ab"), TypeError, "argument 'labels'"),
    (lambda rt: rt.classify("t", ["a", 1]), TypeError, "argument 'labels'"),
    (lambda rt: rt.embed("ab"), TypeError, "argument 'texts'"),
    (lambda rt: rt.rerank("q", "d"), TypeError, "argument 'documents'"),
    (lambda rt: rt.rerank("q", [], top_n=-1), OverflowError, ""),
    (lambda rt: rt.infer_tracked_with_request(b"{}"), TypeError, "argument 'request_json'"),
    (lambda rt: rt.infer_stream(1, print), TypeError, "argument '_prompt'"),
]


@pytest.mark.parametrize("call, exc, prefix", REFUSED)
def test_refused_arguments_send_nothing(daemon_env, call, exc, prefix):
    d = daemon_env({"default": {"result": None}})
    rt = gax_runtime.GaxRuntime()
    with pytest.raises(exc) as e:
        call(rt)
    assert type(e.value) is exc and str(e.value).startswith(prefix), str(e.value)
    assert d.connection_count() == 0


def test_infer_stream_is_a_stub_that_never_calls_back(daemon_env):
    d = daemon_env({"default": {"result": None}})
    calls = []
    rt = gax_runtime.GaxRuntime()
    text = ("infer_stream is not exposed in the FFI bindings \u2014 connect to the daemon's WebSocket "
            "(ws://127.0.0.1:9100 by default) and use the infer_stream JSON-RPC method to receive streaming tokens.")
    for args, kwargs in [(("p", calls.append), {}),
                         (("p", calls.append, "m", 1, "c", "[]", "auto", True, "{}"), {})]:
        with pytest.raises(RuntimeError, match="^" + re.escape(text) + "$"):
            rt.infer_stream(*args, **kwargs)
    assert calls == [] and d.connection_count() == 0


def test_long_generation_survives_progress_beyond_the_idle_timeout(daemon_env, monkeypatch):
    # The default idle limit is 1s, but "infer" waits at least 180s and every
    # progress notification of the request restarts the wait.
    monkeypatch.setenv("GAX_DAEMON_TIMEOUT", "1")
    daemon_env({"methods": {"infer": {"progress": {"count": 3, "interval": 0.6}, "result": {"text": "late"}}}})
    assert gax_runtime.GaxRuntime().infer("p") == "late"


def test_the_daemon_answers_while_the_caller_waits(daemon_env, monkeypatch):
    # The scripted daemon is a Python thread of this process: it answers only
    # while the waiting call has released the GIL.
    monkeypatch.setenv("GAX_DAEMON_TIMEOUT", "20")
    d = daemon_env({"methods": {"infer": {"delay": 0.2, "result": {"text": "x"}},
                                "classify": {"delay": 0.2, "result": 1}}})
    rt = gax_runtime.GaxRuntime()
    out = []
    t = threading.Thread(target=lambda: out.append(rt.classify("t", ["a"])))
    t.start()
    assert rt.infer("p") == "x"
    t.join(30)
    assert out == ["1"] and len(sent_frames(d, "classify")) == 1


@pytest.mark.parametrize("name, signature, doc", [
    ("infer", "($self, prompt, model=None, max_tokens=None, intent_json=None)",
     "Generate text using a local Qwen3 model. Returns plain text."),
    ("infer_with_context", "($self, prompt, model=None, max_tokens=None, intent_json=None)",
     "Generate text grounded with memory context from the daemon's\nper-session roderor. Returns plain text."),
    ("infer_with_context_tracked", "($self, prompt, model=None, max_tokens=None, intent_json=None)",
     "Generate text grounded with memory context, with full tracking.\n"
     "Returns the daemon's full InferenceResult JSON."),
    ("infer_tracked", "($self, prompt, model=None, max_tokens=None, context=None, tools_json=None, "
                      "messages_json=None, tool_choice=None, parallel_tool_calls=None, intent_json=None, "
                      "images_json=None)",
     "Generate with full tracking: returns JSON with text, tool_calls, usage, and metadata."),
    ("infer_tracked_with_request", "($self, request_json)",
     "Generate with full tracking from a request-shaped `GenerateRequest`."),
    ("classify", "($self, text, labels, model=None)", "Classify text against candidate labels."),
    ("route_model", "($self, prompt, intent_json=None)", "Route a prompt and return the routing decision as JSON."),
    ("rerank", "($self, query, documents, model=None, top_n=None, instruction=None)",
     "Rerank candidate documents against a query."),
    ("embed", "($self, texts, model=None)", "Generate embeddings for texts."),
    ("outcome_scoreboard", "($self)", "Get the persistent outcome scoreboard as JSON \u2014 per-model\n"
                                      "cost-per-success / tokens-per-success / success-rate folded from the\n"
                                      "durable outcome ledger, plus the deployment-wide"),
    ("infer_stream", "($self, _prompt, _on_event, _model=None, _max_tokens=None, _context=None, _tools_json=None, "
                     "_tool_choice=None, _parallel_tool_calls=None, _intent_json=None)",
     "Unsupported ABI-compatibility stub. Always raises and never calls the\n"
     "callback. Operational streaming is available only over the daemon\n"
     "WebSocket using `infer_stream` plus `inference.stream.event`."),
])
def test_signatures_and_doc_strings(name, signature, doc):
    m = getattr(gax_runtime.GaxRuntime, name)
    assert m.__text_signature__ == signature
    assert m.__doc__.startswith(doc)


def test_infer_doc_explains_the_hint_and_route_model_the_exclusions():
    assert "bias the score profile" in gax_runtime.GaxRuntime.infer.__doc__
    doc = gax_runtime.GaxRuntime.route_model.__doc__
    assert "exclude_models" in doc and "strict_exclusions" in doc
    assert "params.strict_model" in gax_runtime.GaxRuntime.infer_tracked_with_request.__doc__
    assert "image_base64" in gax_runtime.GaxRuntime.infer_tracked.__doc__


# --- ScopedInferenceRuntime: the same operations over its pinned client -------------------------

CTX = {"api_base": "https://api.example.com", "account_id": "acct-1"}
PARENT = "agent-1"
RESOURCE = "context-private:work-42"


def _scoped(daemon_env, scr, methods):
    """A daemon with `scr` that authenticates the consumer, and a scoped runtime on it."""
    now = int(time.time() * 1000)
    r = {"token": "bearer-1", "consumer_id": "c-1", "role": "inference_consumer", "parent_agent_id": PARENT,
         "resource_key": RESOURCE, "work_context": CTX, "methods": list(methods), "issued_at_ms": now - 1000,
         "expires_at_ms": now + 600000}
    echoed = {k: v for k, v in r.items() if k != "token"}
    echoed.update(ok=True, auth_enabled=True)
    d = daemon_env(dict(scr, auth={"result": echoed}))
    return d, gax_runtime.GaxRuntime.with_scoped_consumer(d.url, json.dumps(r), PARENT, RESOURCE, json.dumps(CTX))


SCOPED = [row for row in GOOD if row[0] in ("infer", "classify", "route_model", "infer_tracked",
                                              "infer_tracked_with_request")]


def test_scoped_runtime_sends_the_same_params(daemon_env):
    d, rt = _scoped(daemon_env, script(SCOPED), ("infer", "classify", "models.route"))
    check_good(d, rt, SCOPED)


def test_scoped_runtime_admits_only_granted_methods(daemon_env):
    d, rt = _scoped(daemon_env, {"methods": {"infer": {"result": {"text": "ok"}}}}, ("infer",))
    assert rt.infer("p") == "ok"
    with pytest.raises(RuntimeError, match="^classify is outside this consumer's issued inference scope$"):
        rt.classify("t", ["a"])
    assert sent_frames(d, "classify") == []
    with pytest.raises(ValueError, match="^invalid IntentHint JSON: "):
        rt.route_model("p", "x")


@pytest.mark.parametrize("name", ["infer", "classify", "route_model", "infer_tracked", "infer_tracked_with_request"])
def test_scoped_methods_carry_the_signature_alone(name):
    m = getattr(gax_runtime.ScopedInferenceRuntime, name)
    assert m.__text_signature__ == getattr(gax_runtime.GaxRuntime, name).__text_signature__
    assert m.__doc__ is None


SPEECH = [
    ("synthesize", ("hi",), {}, "synthesize",
     '{"format":"wav","language":null,"model":null,"output_path":null,"reference_audio_path":null,'
     '"reference_text":null,"speed":null,"text":"hi","voice":null,"voice_instruction":null}',
     {"path": "/o.wav", "b": 1}, '{"b":1,"path":"/o.wav"}'),
    ("synthesize", ("", "m", "v", "en", 1.1, "out.wav", "", "r.wav", "rt", "calm"), {}, "synthesize",
     '{"format":"","language":"en","model":"m","output_path":"out.wav","reference_audio_path":"r.wav",'
     '"reference_text":"rt","speed":1.100000023841858,"text":"","voice":"v","voice_instruction":"calm"}', None,
     "null"),
] + [
    ("synthesize", ("t",), {"speed": given}, "synthesize",
     '{"format":"wav","language":null,"model":null,"output_path":null,"reference_audio_path":null,'
     '"reference_text":null,"speed":%s,"text":"t","voice":null,"voice_instruction":null}' % sent, {}, "{}")
    for given, sent in [(1.0, "1.0"), (2, "2.0"), (float("inf"), "null"), (float("nan"), "null"), (1e300, "null"),
                        (-3.4028235e38, "-3.4028234663852886e38"),  # rounds to the largest float
                        (3.4028235677973366e38, "null"), (None, "null")]
] + [
    ("transcribe", ("a.wav",), {}, "transcribe",
     '{"audio_path":"a.wav","language":null,"model":null,"prompt":null,"timestamps":false}', {"text": "x"},
     '{"text":"x"}'),
    ("transcribe", ("/a.wav", "m", "de", "p", True), {}, "transcribe",
     '{"audio_path":"/a.wav","language":"de","model":"m","prompt":"p","timestamps":true}', "x", '"x"'),
    ("transcribe", ("a",), {"timestamps": None}, "transcribe",
     '{"audio_path":"a","language":null,"model":null,"prompt":null,"timestamps":false}', [], "[]"),
    ("prepare_speech_runtime", (), {}, "speech.prepare", "null", "/root/speech", "/root/speech"),
    ("prepare_speech_runtime", (), {}, "speech.prepare", "null", {"path": "/x"}, ""),
    ("prepare_speech_runtime", (), {}, "speech.prepare", "null", None, ""),
    ("prepare_diarizer", (), {}, "voice.prepare_diarizer", "null", {"ready": True}, '{"ready":true}'),
    ("prepare_parakeet", (), {}, "voice.prepare_parakeet", "null", None, "null"),
]

MODELS = [
    ("list_models", (), {}, "models.list", "null", [{"b": 1, "a": 2}], '[{"a":2,"b":1}]'),
    ("list_models_unified", (), {}, "models.list_unified", "null", [], "[]"),
    ("model_stats", (), {}, "models.stats", "null", {}, "{}"),
    ("register_model", ("42",), {}, "models.register", '{"schema":42}', {"ok": True}, '{"ok":true}'),
    ("model_preflight", ("m",), {}, "models.preflight", '{"context_tokens":0,"model_id":"m"}', {"fits": True},
     '{"fits":true}'),
    ("model_preflight", ("m", 8192), {}, "models.preflight", '{"context_tokens":8192,"model_id":"m"}', 1, "1"),
    ("recommend", ("coding", "balanced", False), {}, "models.recommend",
     '{"cloud_ok":false,"tier":"balanced","use_case":"coding"}', [], "[]"),
    ("setup_plan", ("chat", "small", True), {}, "models.setup_plan", '{"cloud_ok":true,"tier":"small","use_case":"chat"}',
     {}, "{}"),
    ("detect_upgrades", (), {}, "models.detect_upgrades", "{}", [], "[]"),
    ("dismiss_upgrade", ("k",), {}, "models.dismiss_upgrade", '{"dismiss_key":"k"}', None, "null"),
    ("check_upgrade_nudge", (True,), {}, "models.check_upgrade_nudge", '{"inference_active":true}', {}, "{}"),
    ("update_prefs_get", (), {}, "models.update_prefs_get", "{}", {"channel": "stable"}, '{"channel":"stable"}'),
    ("update_prefs_set", ("[1,2]",), {}, "models.update_prefs_set", "[1,2]", {}, "{}"),
    ("model_resource_policy_get", (), {}, "models.resource_policy.get", "{}", {"max_gb": 8}, '{"max_gb":8}'),
]

# Changes to the machine's models go with host-management authority.
HOST_MODELS = [
    ("pull_model", ("qwen",), {}, "models.pull", '{"name":"qwen"}', {"path": "/m/qwen", "size": 1}, "/m/qwen"),
    ("pull_model", ("q",), {}, "models.pull", '{"name":"q"}', {"path": 5}, '{"path":5}'),
    ("pull_model", ("q",), {}, "models.pull", '{"name":"q"}', "done", '"done"'),
    ("adopt_model", ("m",), {}, "models.adopt", '{"model_id":"m"}', {}, "{}"),
    ("remove_model", ("m",), {}, "models.remove", '{"model_id":"m"}', None, "null"),
    ("model_resource_policy_set", ('{"max_gb":4}',), {}, "models.resource_policy.set", '{"max_gb":4}', {}, "{}"),
]

MEDIA = [
    ("tokenize", ("m", "hello"), {}, "tokenize", '{"model":"m","text":"hello"}', {"tokens": [101, 2023]},
     "[101,2023]"),
    ("tokenize", ("m", ""), {}, "tokenize", '{"model":"m","text":""}', {"count": 0}, "null"),
    ("detokenize", ("m", []), {}, "detokenize", '{"model":"m","tokens":[]}', {"text": "hi"}, "hi"),
    ("detokenize", ("m", (0, 4294967295)), {}, "detokenize", '{"model":"m","tokens":[0,4294967295]}', {"text": 3},
     ""),
    ("search", ("q",), {}, "search", '{"max_results":null,"query":"q"}', {"results": []}, '{"results":[]}'),
    ("search", ("q", 0), {}, "search", '{"max_results":0,"query":"q"}', {}, "{}"),
    ("search", ("q", 2 ** 32 - 1), {}, "search", '{"max_results":4294967295,"query":"q"}', {}, "{}"),
    ("web_fetch", ("http://x/",), {}, "web_fetch", '{"url":"http://x/"}', {"status": 200}, '{"status":200}'),
    ("generate_image", ("[]",), {}, "image.generate", "[]", {"path": "/i.png"}, '{"path":"/i.png"}'),
    ("generate_video", ('{"prompt":"p"}',), {}, "video.generate", '{"prompt":"p"}', None, "null"),
]

TABLES = {"generation": GOOD, "speech": SPEECH, "models": MODELS, "media": MEDIA}


def _host_token(tmp_path):
    """The host-management token where the loopback daemon keeps it."""
    d = tmp_path / "dev.gax.daemon"
    d.mkdir(mode=0o700, exist_ok=True)
    f = d / "host-token"
    f.write_text("host-secret")
    f.chmod(0o600)


@pytest.mark.parametrize("table", sorted(TABLES))
def test_each_table_sends_its_params_and_returns_its_values(daemon_env, table):
    d = daemon_env(script(TABLES[table]))
    check_good(d, gax_runtime.GaxRuntime(), TABLES[table])


@pytest.mark.parametrize("table", sorted(TABLES))
def test_each_table_raises_the_client_text(daemon_env, table):
    daemon_env({"default": {"error": {"code": -32601, "message": "no such method", "data": 1}}})
    check_error_reply(gax_runtime.GaxRuntime(), TABLES[table])
    daemon_env({"default": {"close": True}})
    check_closed(gax_runtime.GaxRuntime(), TABLES[table])


def test_model_changes_go_with_host_authority(daemon_env, tmp_path):
    d = daemon_env(script(HOST_MODELS))
    rt = gax_runtime.GaxRuntime()
    with pytest.raises(RuntimeError, match="^host-management token is unavailable; "):
        rt.pull_model("q")
    assert d.connection_count() == 0
    _host_token(tmp_path)
    check_good(d, rt, HOST_MODELS)
    host_conns = {ev["conn"] for ev in d.events if ev.get("dir") == "in" and "host-secret" in ev.get("text", "")}
    for method in ("models.pull", "models.adopt", "models.remove", "models.resource_policy.set"):
        assert all(ev["conn"] in host_conns for ev in d.events
                   if ev.get("dir") == "in" and '"method":"%s"' % method in ev.get("text", "")), method


def test_voice_turn_entry_points_need_no_daemon(daemon_env):
    d = daemon_env({"default": {"result": None}})
    rt = gax_runtime.GaxRuntime()
    assert rt.cancel_voice_turn() is None
    text = ("dispatch_voice_turn is not exposed in the FFI bindings \u2014 connect to the daemon's WebSocket "
            "(ws://127.0.0.1:9100/ by default) for the voice-turn flow.")
    with pytest.raises(RuntimeError, match="^" + re.escape(text) + "$"):
        rt.dispatch_voice_turn("{}")
    with pytest.raises(TypeError, match="_request_json"):
        rt.dispatch_voice_turn(5)
    assert d.connection_count() == 0


# (call, exception, text prefix): refused before anything is sent
REFUSED_MORE = [
    (lambda rt: rt.transcribe("a", timestamps=1), TypeError, "argument 'timestamps'"),
    (lambda rt: rt.synthesize("t", speed="1"), TypeError, "argument 'speed'"),
    (lambda rt: rt.synthesize(None), TypeError, "argument 'text'"),
    (lambda rt: rt.model_preflight("m", None), TypeError, "argument 'context_tokens'"),
    (lambda rt: rt.model_preflight("m", -1), OverflowError, ""),
    (lambda rt: rt.recommend("c", "t", 1), TypeError, "argument 'cloud_ok'"),
    (lambda rt: rt.check_upgrade_nudge(None), TypeError, "argument 'inference_active'"),
    (lambda rt: rt.register_model("{"), RuntimeError, "invalid ModelSchema JSON: "),
    (lambda rt: rt.update_prefs_set(""), RuntimeError, "invalid preferences JSON: "),
    (lambda rt: rt.model_resource_policy_set("{"), RuntimeError, "invalid resource policy JSON: "),
    (lambda rt: rt.detokenize("m", "ab"), TypeError, "argument 'tokens'"),
    (lambda rt: rt.detokenize("m", [1, "2"]), TypeError, "argument 'tokens'"),
    (lambda rt: rt.detokenize("m", [1.0]), TypeError, "argument 'tokens'"),
    (lambda rt: rt.detokenize("m", 5), TypeError, "argument 'tokens'"),
    (lambda rt: rt.detokenize("m", [-1]), OverflowError, "out of range integral type conversion attempted"),
    (lambda rt: rt.detokenize("m", [4294967296]), OverflowError, "out of range integral type conversion attempted"),
    (lambda rt: rt.search("q", 4294967296 ** 2), OverflowError, "max_results must be between 0 and 4294967295"),
    (lambda rt: rt.search("q", 2 ** 32), OverflowError, "max_results must be between 0 and 4294967295"),
    (lambda rt: rt.search("q", max_results=-1), OverflowError, "max_results must be between 0 and 4294967295"),
    (lambda rt: rt.generate_image("{"), RuntimeError, "invalid GenerateImageRequest JSON: "),
    (lambda rt: rt.generate_video(""), RuntimeError, "invalid GenerateVideoRequest JSON: "),
]


@pytest.mark.parametrize("call, exc, prefix", REFUSED_MORE)
def test_refused_speech_model_and_media_arguments_send_nothing(daemon_env, call, exc, prefix):
    d = daemon_env({"default": {"result": None}})
    with pytest.raises(exc) as e:
        call(gax_runtime.GaxRuntime())
    assert type(e.value) is exc and str(e.value).startswith(prefix), str(e.value)
    assert d.connection_count() == 0


@pytest.mark.parametrize("name, signature", [
    ("synthesize", "($self, text, model=None, voice=None, language=None, speed=None, output_path=None, format=None, "
                   "reference_audio_path=None, reference_text=None, voice_instruction=None)"),
    ("transcribe", "($self, audio_path, model=None, language=None, prompt=None, timestamps=None)"),
    ("prepare_speech_runtime", "($self)"),
    ("cancel_voice_turn", "($self)"),
    ("dispatch_voice_turn", "($self, _request_json)"),
    ("model_preflight", "($self, model_id, context_tokens=0)"),
    ("recommend", "($self, use_case, tier, cloud_ok)"),
    ("update_prefs_set", "($self, prefs_json)"),
    ("tokenize", "($self, model, text)"),
    ("detokenize", "($self, model, tokens)"),
    ("search", "($self, query, max_results=None)"),
    ("generate_video", "($self, request_json)"),
])
def test_speech_model_and_media_signatures(name, signature):
    m = getattr(gax_runtime.GaxRuntime, name)
    assert m.__text_signature__ == signature and m.__doc__


@pytest.mark.parametrize("name, args, method", [
    ("transcribe", ("a.wav",), "transcribe"),
    ("synthesize", ("t",), "synthesize"),
    ("prepare_parakeet", (), "voice.prepare_parakeet"),
])
def test_speech_work_outlasts_the_default_idle_limit(daemon_env, monkeypatch, name, args, method):
    # Silent for longer than the configured default: speech work and model
    # downloads wait under their own longer limit.
    monkeypatch.setenv("GAX_DAEMON_TIMEOUT", "1")
    daemon_env({"methods": {method: {"delay": 1.5, "result": "done"}}})
    assert getattr(gax_runtime.GaxRuntime(), name)(*args) == '"done"'
