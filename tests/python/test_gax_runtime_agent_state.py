"""GaxRuntime's agent-state methods against the scripted daemon: for every
method, the exact request frame it sends, the Python value it returns for a
good reply, and the exception for an error reply, a reply it cannot decode,
a closed connection and a malformed JSON argument."""
import json
import math
import re

import pytest

import gax_runtime
from daemon.runtime_env import daemon_env  # noqa: F401  (fixture)
from daemon.runtime_env import sent_frames, without_id

NAN = float("nan")


def request(method, params):
    return '{"jsonrpc":"2.0","method":%s,"params":%s}' % (json.dumps(method), params)


# (python method, args, kwargs, daemon method, params sent, daemon result, python value)
GOOD = [
    # memory
    ("add_fact", ("s", "b", ""), {}, "memory.add_fact", '{"body":"b","kind":"","subject":"s"}', 4294967301,
     4294967301),
    ("add_fact", ("s", "b", "k"), {"confidence": NAN, "fact_id": "f", "tags": [], "source": "src"},
     "memory.add_fact",
     '{"body":"b","confidence":null,"fact_id":"f","kind":"k","source":"src","subject":"s","tags":[]}', 1, 1),
    ("add_fact", ("s", "b", "k", 0.5, None, ["x", "y"]), {}, "memory.add_fact",
     '{"body":"b","confidence":0.5,"kind":"k","subject":"s","tags":["x","y"]}', 2, 2),
    ("fact_count", (), {}, "memory.fact_count", "null", 18446744073709551615, 18446744073709551615),
    ("consolidate", (), {}, "memory.consolidate", "null", {"b": 1, "a": 2}, '{"a":2,"b":1}'),
    ("load_memory", ("/p",), {}, "memory.load", '{"path":"/p"}', 3, 3),
    ("persist_memory", (), {"path": "/q"}, "memory.persist", '{"path":"/q"}', 0, 0),
    ("query_facts", ("q",), {}, "memory.query", '{"query":"q"}', [], "[]"),
    ("query_facts", ("q", 0), {}, "memory.query", '{"k":0,"query":"q"}', None, "null"),
    ("build_context", ("q", 8192), {}, "memory.build_context", '{"query":"q"}', "ctx", "ctx"),
    ("build_context", ("q",), {}, "memory.build_context", '{"query":"q"}', {"x": 1}, ""),
    ("build_context_fast", ("q",), {"model_context_window": 4096}, "memory.build_context_fast",
     '{"model_context_window":4096,"query":"q"}', "fast", "fast"),
    ("utility_retrieval", (), {}, "memory.utility_get", "null", {"utility_weight": 0.5}, '{"utility_weight":0.5}'),
    ("set_utility_retrieval", (1,), {}, "memory.utility_set", '{"utility_weight":1.0}', {}, "{}"),
    ("set_utility_retrieval", (0.25, math.inf), {}, "memory.utility_set",
     '{"utility_exploration":null,"utility_weight":0.25}', None, "null"),
    ("memory_admission_table", ("{}",), {}, "memory.admission_table", "{}", {"enabled": False},
     '{"enabled":false}'),
    ("memory_set_admission_table", ('{"table": null}',), {}, "memory.set_admission_table", '{"table":null}',
     {"enabled": False}, '{"enabled":false}'),
] + [
    (name, ('{"b":1,"a":[1]}',), {}, method, '{"a":[1],"b":1}', {"ok": True}, '{"ok":true}')
    for name, method in [
        ("memory_delete", "memory.delete"), ("memory_evaluate", "memory.evaluate"),
        ("memory_maintain", "memory.maintain"), ("memory_intervene", "memory.intervene"),
        ("memory_update_status", "memory.update_status"), ("memory_save_knowledge", "memory.save_knowledge"),
        ("memory_save_procedural", "memory.save_procedural"),
    ]
] + [
    # sync and leases: the request as parsed, the reply as text
    (name, (), {"request_json": ' {"z":[],"a":null} '}, method, '{"a":null,"z":[]}', None, "null")
    for name, method in [
        ("sync_append", "sync.append"), ("sync_pump", "sync.pump"), ("sync_rebase", "sync.rebase"),
        ("sync_resume", "sync.resume"), ("sync_status", "sync.status"), ("sync_checkpoint", "sync.checkpoint"),
        ("sync_transcript", "sync.transcript"), ("sync_fence_check", "sync.fence_check"),
        ("sync_record_turn", "sync.record_turn"), ("sync_record_intent", "sync.record_intent"),
        ("sync_assistant_action_get", "sync.assistant_action.get"),
        ("sync_assistant_action_put", "sync.assistant_action.put"),
        ("sync_assistant_checkpoint_get", "sync.assistant_checkpoint.get"),
        ("sync_assistant_checkpoint_put", "sync.assistant_checkpoint.put"),
        ("lease_acquire", "lease.acquire"), ("lease_renew", "lease.renew"), ("lease_release", "lease.release"),
        ("lease_status", "lease.status"),
    ]
]

# state, events, permission tier, replanning
GOOD += [
    ("state_get", ("k",), {}, "state.get", '{"key":"k"}', {"v": 1}, '{"v":1}'),
    ("state_get", ("k", ""), {}, "state.get", '{"key":"k"}', None, "null"),
    ("state_get", ("k",), {"tenant": "t"}, "state.get", '{"key":"k","tenant_id":"t"}', 1, "1"),
    ("state_set", ("k", "1"), {"tenant": None}, "state.set", '{"key":"k","value":1}', {"version": 1}, None),
    ("state_keys", (), {}, "state.keys", "{}", ["b", "a"], ["b", "a"]),
    ("state_keys", ("t",), {}, "state.keys", '{"tenant_id":"t"}', [], []),
    ("state_exists", ("k",), {}, "state.exists", '{"key":"k"}', True, True),
    ("state_exists", ("k", "t"), {}, "state.exists", '{"key":"k","tenant_id":"t"}', False, False),
    ("state_snapshot", (), {}, "state.snapshot", "{}", {"k": 1}, '{"k":1}'),
    ("event_count", (), {}, "events.count", "null", 4294967296, 4294967296),
    ("event_query", ('{"limit":1}',), {}, "events.query", '{"limit":1}', {"count": 0, "events": []},
     '{"count":0,"events":[]}'),
    ("event_retention", (), {}, "events.retention", "null", {"max_events": 5}, '{"max_events":5}'),
    ("event_retention", ('{"max_events":100}',), {}, "events.retention", '{"policy":{"max_events":100}}', None,
     "null"),
    ("event_cost_by_agent", (), {}, "events.cost_by_agent", "null", [], "[]"),
    ("verify_event_log_chain", (), {}, "events.chain.verify", "null", {"verified": 3}, '{"verified":3}'),
    ("enable_event_log_hash_chaining", (), {}, "events.chain.enable", "null", {}, None),
    ("permission_get_tier", (), {}, "permission.get_tier", "{}", {"granted_tier": "read_only"}, "read_only"),
    ("permission_set_tier", ("odd",), {}, "permission.set_tier", '{"tier":"odd"}',
     {"granted_tier": "sandbox_edit"}, "sandbox_edit"),
    ("set_replan_config", (2,), {}, "replan.set_config",
     '{"delay_ms":0,"max_replans":2,"replan_on_rejected":false,"verify_before_execute":true}', None, None),
    ("set_replan_config", (0, 4294967295, True), {}, "replan.set_config",
     '{"delay_ms":4294967295,"max_replans":0,"replan_on_rejected":true,"verify_before_execute":true}', None, None),
    # policies
    ("register_policy", ("p", "deny_tool"), {"target": "shell"}, "policy.register",
     '{"name":"p","rule":"deny_tool","target":"shell"}', {"ok": True}, None),
    ("register_policy", ("p", "require_state"), {"key": "", "pattern": "x*", "value_json": '"on"'},
     "policy.register", '{"key":"","name":"p","pattern":"x*","rule":"require_state","value":"on"}', None, None),
    ("list_policies", (), {}, "policy.list", "{}", {"policies": [{"name": "p"}]}, '[{"name":"p"}]'),
    ("list_policies", (), {}, "policy.list", "{}", {}, "[]"),
    ("unregister_policy", ("p",), {}, "policy.unregister", '{"name":"p"}', {"removed": 2}, 2),
    ("unregister_policy", ("q",), {}, "policy.unregister", '{"name":"q"}', {}, 0),
    # skills
    ("find_skill", ("p", "u", "t"), {}, "skill.find", '{"persona":"p","task":"t","url":"u"}', [], "[]"),
    ("find_skill", ("p", "u", "t", 0), {}, "skill.find", '{"max_results":0,"persona":"p","task":"t","url":"u"}',
     None, "null"),
    ("skill_meta", ("k",), {}, "skill.meta", '{"key":"k"}', None, "null"),
    ("list_skills", (), {}, "skills.list", "null", [], "[]"),
    ("list_skills", ("web",), {}, "skills.list", '{"domain":"web"}', [{"n": 1}], '[{"n":1}]'),
    ("export_skill", ("k",), {}, "skill.export", '{"key":"k"}', "# md", "# md"),
    ("export_skill", ("k",), {}, "skill.export", '{"key":"k"}', None, None),
    ("import_skill", ("# md",), {}, "skill.import", '{"markdown":"# md"}', {"imported": True}, True),
    ("import_skill", ("x",), {}, "skill.import", '{"markdown":"x"}', {"imported": False, "pending_approval": None},
     False),
    ("ingest_skill", ("n", "c", "web", "p", "u*", ["a", "b"], "d"), {}, "skill.ingest",
     '{"code":"c","description":"d","name":"n","persona":"p","platform":"web","task_keywords":["a","b"],'
     '"url_pattern":"u*"}', 42, 42),
    ("ingest_skill", ("n", "c", "web", "p", "u*", [], "d", "old"), {}, "skill.ingest",
     '{"code":"c","description":"d","name":"n","persona":"p","platform":"web","supersedes_skill":"old",'
     '"task_keywords":[],"url_pattern":"u*"}', 4294967296, 4294967296),
    ("repair_skill", ("s",), {}, "skill.repair", '{"skill_name":"s"}', {"code": "fixed"}, "fixed"),
    ("repair_skill", ("s",), {}, "skill.repair", '{"skill_name":"s"}', {"code": None}, None),
    ("report_outcome", ("s", "ok"), {}, "skill.report", '{"outcome":"ok","skill_name":"s"}', {}, "{}"),
    ("evolve_skills", ("[]", "web"), {}, "skills.evolve", '{"domain":"web","events":[]}', [], "[]"),
    ("distill_skills", ("[1]",), {}, "skills.distill", '{"events":[1]}', None, "null"),
    ("ingest_distilled_skills", ("[]",), {}, "skills.ingest_distilled", '{"skills":[]}', {"ingested": 3}, 3),
    ("ingest_provisional_skills", ("[]",), {"tenant": ""}, "skills.ingest_provisional",
     '{"skills":[],"tenant":""}', {"ingested": 0}, 0),
    ("domains_needing_evolution", (), {}, "skills.domains_needing_evolution", "{}", ["a", "b"], ["a", "b"]),
    ("domains_needing_evolution", (1,), {}, "skills.domains_needing_evolution", '{"threshold":1.0}', [], []),
    ("gate_skill_candidates", (), {}, "skills.gate", "{}", {"promoted": [], "rejected": []},
     '{"promoted":[],"rejected":[]}'),
    ("adopt_skill_pack", ('{"pack":{}}',), {}, "skill.adopt_pack", '{"pack":{}}', {}, "{}"),
    ("ingest_skill_governed", ("[]",), {}, "skill.ingest_governed", "[]", {}, "{}"),
    ("gate_skill_deployment_live", ("null",), {}, "skill.gate_deployment", "null", {}, "{}"),
    ("enforce_skill_deployment_live", ("{}",), {}, "skill.enforce_deployment", "{}", {}, "{}"),
    # tools and verification
    ("list_tools", (), {}, "tools.list", "{}", {"tools": [{"name": "a"}]}, '[{"name":"a"}]'),
    ("list_tools", (), {}, "tools.list", "{}", {}, "[]"),
    ("tool_poll", ("h",), {}, "tools.poll", '{"handle":"h"}', None, None),
    ("tool_poll", ("h",), {}, "tools.poll", '{"handle":"h"}', {}, "{}"),
    ("tool_cancel", ("h",), {}, "tools.cancel", '{"handle":"h"}', {"cancelled": True}, True),
    ("register_tool", ("x",), {}, "tools.register", '[{"name":"x"}]', {}, None),
    ("register_tool_schema", ('{"name":"t"}',), {}, "tools.register", '[{"name":"t"}]', None, None),
    ("unregister_tool", ("x",), {}, "tools.unregister", '{"name":"x"}', {}, 0),
    ("verify_proposal", ('{"actions":[]}',), {}, "verify", '{"proposal":{"actions":[]}}', {"valid": True},
     '{"valid":true}'),
    ("server_schema", (), {}, "server.schema", "{}", {"sha256": "ab"}, '{"sha256":"ab"}'),
    ("register_agent_basics", (), {}, "agents.register_basics", "null", {}, None),
    # host registry, messaging, supervision
    ("host_agents", (), {}, "host.agents", "{}", [], "[]"),
    ("host_devices", (), {}, "host.devices", "{}", [], "[]"),
    ("host_approvals", (), {}, "host.approvals", "{}", None, "null"),
    ("host_events", (), {}, "host.events", "{}", [], "[]"),
    ("host_events", (0,), {}, "host.events", '{"limit":0}', [], "[]"),
    ("agents_peers", ("  ",), {}, "agents.peers", "{}", [], "[]"),
    ("agents_message_pending", ("",), {}, "agents.message.pending", "{}", [], "[]"),
] + [
    (name, ('{"x":1}',), {}, method, '{"x":1}', {"ok": 1}, '{"ok":1}')
    for name, method in [
        ("host_notify", "host.notify"), ("host_set_status", "host.set_status"),
        ("host_register_agent", "host.register_agent"), ("host_unregister_agent", "host.unregister_agent"),
        ("host_register_device", "host.register_device"), ("host_update_device", "host.update_device"),
        ("host_request_approval", "host.request_approval"), ("host_resolve_approval", "host.resolve_approval"),
        ("agents_peers", "agents.peers"), ("agents_message", "agents.message"),
        ("supervision_subscribe", "supervision.subscribe"), ("supervision_pending", "supervision.pending"),
        ("supervision_decide", "supervision.decide"), ("supervision_unsubscribe", "supervision.unsubscribe"),
        ("runs_start", "runs.start"), ("runs_record_model_turn", "runs.record_model_turn"),
        ("runs_complete", "runs.complete"), ("cascade_run", "cascade.run"), ("build_workflow", "builder.build"),
        ("plan_evolution_live", "evolution.plan"), ("run_evolution_cycle_live", "evolution.run"),
    ]
] + [
    # self-healing, metrics, foreman, fleet
    ("heal_run", (), {}, "heal.run", "null", {"swept": 1}, '{"swept":1}'),
    ("heal_status", (), {}, "heal.status", "null", None, "null"),
    ("selfheal_status", (), {}, "selfheal.status", "null", {}, "{}"),
    ("selfheal_run", (), {}, "selfheal.run", "null", {}, "{}"),
    ("selfheal_detections", (), {}, "selfheal.detections", "{}", [], "[]"),
    ("selfheal_detections", ('{"limit":2}',), {}, "selfheal.detections", '{"limit":2}', [], "[]"),
    ("selfheal_fix", (" k ",), {}, "selfheal.fix", '{"dedup_key":" k "}', {"attempt": 1}, '{"attempt":1}'),
    ("selfheal_dismiss", ("k",), {}, "selfheal.dismiss", '{"dedup_key":"k"}', None, "null"),
    ("metrics_summary", (), {}, "metrics.summary", "null", {}, "{}"),
    ("metrics_alerts", (), {}, "metrics.alerts", "null", {"alerts": []}, '{"alerts":[]}'),
    ("metrics_alerts", ("[1]",), {}, "metrics.alerts", "[1]", None, "null"),
    ("foreman_plan", ("",), {}, "foreman.plan", '{"goal":""}', {}, "{}"),
    ("foreman_plan", ("g", "/r", 3), {}, "foreman.plan", '{"goal":"g","max_attempts":3,"repo":"/r"}', {}, "{}"),
    ("foreman_run", ("g",), {}, "foreman.run", '{"goal":"g"}', {"ran": True}, '{"ran":true}'),
    ("foreman_run", ("g",), {"verify_command": [], "distributed": False, "workers": ["w"], "max_attempts": 0,
                             "adapter": "codex", "repo": "/r", "union_verify_command": ["make"]},
     "foreman.run", '{"adapter":"codex","distributed":false,"goal":"g","max_attempts":0,"repo":"/r",'
     '"union_verify_command":["make"],"verify_command":[],"workers":["w"]}', None, "null"),
    ("fleet_inventory", (), {}, "fleet.inventory", "{}", {}, "{}"),
    ("fleet_composite", (), {}, "fleet.composite", "{}", [], "[]"),
    ("fleet_composite", (True, 0), {}, "fleet.composite", '{"include_remote":true,"timeout_ms":0}', [], "[]"),
    ("fleet_worker_get", (), {}, "fleet.worker.get", "{}", {"config": {}}, '{"config":{}}'),
    ("fleet_worker_set", (), {}, "fleet.worker.set", "{}", {}, "{}"),
    ("fleet_worker_set", (), {"accepts_work": False}, "fleet.worker.set", '{"accepts_work":false}', {}, "{}"),
    ("fleet_worker_set", (True, ["/a"], 1, 2, 3, 18446744073709551615, [], False, ""), {}, "fleet.worker.set",
     '{"accepts_work":true,"allowed_tools":[],"dispatches_per_hour":3,"fetch_missing_base":false,'
     '"fetch_remote":"","local_parallel":2,"max_parallel":1,"max_subtask_secs":18446744073709551615,'
     '"repos":["/a"]}', {}, "{}"),
]

# Methods that go over the separate host-management connection (the client
# needs a host token: the tests write one where the loopback daemon keeps it).
HOST_MANAGEMENT = {"agents.message.pending", "agents.message.approve", "fleet.worker.set",
                   "agent_permissions.list_grants", "agent_permissions.revoke_grant"}
GOOD += [
    ("agents_message_approve", ('{"id":"m"}',), {}, "agents.message.approve", '{"id":"m"}', {"released": True},
     '{"released":true}'),
    ("agent_permissions_list_grants", ("{}",), {}, "agent_permissions.list_grants", "{}", [], "[]"),
    ("agent_permissions_revoke_grant", ('{"id":1}',), {}, "agent_permissions.revoke_grant", '{"id":1}', None,
     "null"),
]


def _host_token(tmp_path):
    """The host-management token where the loopback daemon keeps it."""
    d = tmp_path / "dev.gax.daemon"
    d.mkdir(mode=0o700, exist_ok=True)
    f = d / "host-token"
    f.write_text("host-secret")
    f.chmod(0o600)


def _script(cases):
    seq = {}
    for case in cases:
        seq.setdefault(case[3], []).append({"result": case[5]})
    return {"methods": {m: {"sequence": s} for m, s in seq.items()}}


def test_every_method_sends_its_frame_and_returns_its_value(daemon_env, tmp_path):
    _host_token(tmp_path)
    d = daemon_env(_script(GOOD))
    rt = gax_runtime.GaxRuntime()
    seen = {}
    for name, args, kwargs, method, params, _reply, value in GOOD:
        got = getattr(rt, name)(*args, **kwargs)
        assert got == value and type(got) is type(value), (name, args, kwargs, got)
        i = seen.get(method, 0)
        seen[method] = i + 1
        assert without_id(sent_frames(d, method)[i]) == request(method, params), (name, args)
    # The operator-only methods went over connections that authenticated with the host token.
    host_conns = {ev["conn"] for ev in d.events if ev.get("dir") == "in" and '"host_token":"host-secret"' in
                  ev.get("text", "")}
    for ev in d.events:
        if ev.get("dir") == "in" and "text" in ev:
            m = json.loads(ev["text"]).get("method")
            if m in HOST_MANAGEMENT:
                assert ev["conn"] in host_conns, m
            elif m not in ("session.auth", "server.handshake"):
                assert ev["conn"] not in host_conns, m


def test_every_method_raises_the_client_text_for_an_error_reply(daemon_env, tmp_path):
    _host_token(tmp_path)
    daemon_env({"default": {"error": {"code": -32000, "message": "boom", "data": {"x": 1}}}})
    rt = gax_runtime.GaxRuntime()
    for name, args, kwargs, method, *_ in GOOD:
        if method.startswith("agent_permissions."):
            # The host-management body keeps the daemon's reply structured.
            with pytest.raises(gax_runtime.DaemonRpcError) as e:
                getattr(rt, name)(*args, **kwargs)
            assert (e.value.code, e.value.message, e.value.data) == (-32000, "boom", {"x": 1})
            continue
        with pytest.raises(RuntimeError) as e:
            getattr(rt, name)(*args, **kwargs)
        assert type(e.value) is RuntimeError and str(e.value) == "-32000 boom", name


def test_every_method_raises_when_the_connection_closes(daemon_env, tmp_path):
    _host_token(tmp_path)
    daemon_env({"default": {"close": True}})
    rt = gax_runtime.GaxRuntime()
    for name, args, kwargs, method, *_ in GOOD:
        with pytest.raises(RuntimeError, match="^rpc channel closed for %s$" % re.escape(method)):
            getattr(rt, name)(*args, **kwargs)


# A credential a daemon result may carry: no error text quotes any part of a result.
SECRET = "sk-live-4f9a8b7c6d5e"

# (python method, args, daemon method, daemon result, RuntimeError text); a result is told by its
# size as the client writes it (compact JSON), never by any of its text.
BAD_REPLIES = [
    ("fact_count", (), "memory.fact_count", 7.0, "memory.fact_count returned non-u64 (a reply of 3 bytes)"),
    ("fact_count", (), "memory.fact_count", -1, "memory.fact_count returned non-u64 (a reply of 2 bytes)"),
    ("add_fact", ("s", "b", "k"), "memory.add_fact", SECRET, "memory.add_fact returned non-u64 (a reply of 22 bytes)"),
    ("load_memory", ("/p",), "memory.load", 3.0, "memory.load returned non-u64 (a reply of 3 bytes)"),
    ("persist_memory", ("/p",), "memory.persist", None, "memory.persist returned non-u64 (a reply of 4 bytes)"),
    ("event_count", (), "events.count", 7.5, "events.count returned non-u64 (a reply of 3 bytes)"),
    ("state_keys", (), "state.keys", {"keys": [SECRET]},
     "state.keys returned no string array: invalid type: map, expected a sequence, a reply of 33 bytes"),
    ("state_keys", (), "state.keys", [SECRET, 1],
     "state.keys returned no string array: invalid type: integer, expected a string, a reply of 26 bytes"),
    ("state_exists", ("k",), "state.exists", "true", "state.exists returned non-boolean (a reply of 6 bytes)"),
    ("domains_needing_evolution", (), "skills.domains_needing_evolution", {},
     "skills.domains_needing_evolution returned no string array: invalid type: map, expected a sequence, "
     "a reply of 2 bytes"),
    ("ingest_distilled_skills", ("[]",), "skills.ingest_distilled", {"ingested": -1},
     "ingest_distilled returned no u64 'ingested' (a reply of 15 bytes)"),
    ("ingest_skill", ("n", "c", "p", "p", "u", [], "d"), "skill.ingest", {"node": SECRET},
     "ingest_skill returned non-u64 (a reply of 31 bytes)"),
    ("import_skill", ("x",), "skill.import", {"imported": False, "pending_approval": {"token": SECRET}},
     "skill import awaits original receiver approval; use daemon_call for the complete skill.import review "
     "receipt (a reply of 70 bytes)"),
    ("import_skill", ("x",), "skill.import", {"imported": SECRET},
     "skill.import response holds no boolean 'imported' (a reply of 35 bytes)"),
    ("export_skill", ("k",), "skill.export", {"md": SECRET},
     "skill.export returned neither a string nor null (a reply of 29 bytes)"),
    ("tool_cancel", ("h",), "tools.cancel", {"cancelled": SECRET},
     "tools.cancel returned no boolean 'cancelled' (a reply of 36 bytes)"),
    ("permission_get_tier", (), "permission.get_tier", {"granted_tier": None, "key": SECRET},
     "permission.get_tier response holds no string 'granted_tier' (a reply of 50 bytes)"),
]


def test_replies_that_cannot_be_decoded_raise(daemon_env):
    d = daemon_env(_script([(n, a, {}, m, None, r, None) for n, a, m, r, _ in BAD_REPLIES]))
    rt = gax_runtime.GaxRuntime()
    for name, args, method, _reply, text in BAD_REPLIES:
        with pytest.raises(RuntimeError) as e:
            getattr(rt, name)(*args)
        assert str(e.value) == text, name
        assert SECRET not in str(e.value) and "sk-live" not in str(e.value), name
    assert d.connection_count() == 1


# (python method, args, RuntimeError text prefix); nothing may be sent
MALFORMED = [
    ("memory_admission_table", ("",), "invalid memory.admission_table request: "),
    ("memory_set_admission_table", ("{",), "invalid memory.set_admission_table request: "),
    ("memory_delete", ("",), "invalid memory.delete params JSON: "),
    ("memory_save_procedural", ("[",), "invalid memory.save_procedural params JSON: "),
    ("sync_append", ("not json",), "invalid sync.append request: "),
    ("lease_status", ("{} {}",), "invalid lease.status request: "),
    ("sync_assistant_checkpoint_put", ("",), "invalid sync.assistant_checkpoint.put request: "),
    ("state_set", ("k", "{"), "invalid value JSON for state.set: "),
    ("event_query", ("x",), "invalid events.query JSON: "),
    ("event_retention", ("",), "invalid retention policy JSON: "),
    ("evolve_skills", ("[", "d"), "invalid events JSON: "),
    ("ingest_provisional_skills", ("",), "invalid skills JSON: "),
    ("adopt_skill_pack", ("{",), "invalid skill.adopt_pack request: "),
    ("register_tool_schema", ("{",), "invalid ToolSchema JSON: "),
    ("runs_start", ("",), "invalid runs.start params JSON: "),
    ("cascade_run", ("",), "invalid cascade.run request: "),
    ("build_workflow", ("{",), "invalid builder.build request JSON: "),
    ("metrics_alerts", ("",), "invalid metrics.alerts thresholds JSON: "),
    ("selfheal_detections", ("  ",), "invalid selfheal.detections query JSON: "),
    ("plan_evolution_live", ("{} x",), "invalid evolution.plan request: "),
    ("agents_message", ("",), "invalid agents.message request: "),
    ("supervision_pending", (" ",), "invalid supervision.pending request: "),
    ("host_notify", ("{",), "invalid host.notify params JSON: "),
]


# Arguments these methods parse themselves: ValueError, nothing sent.
VALUE_ERRORS = [
    ("verify_proposal", ("{",), {}, "invalid proposal JSON: "),
    ("register_policy", ("p", "require_state"), {"value_json": "{"}, "invalid value_json for register_policy: "),
    ("agent_permissions_list_grants", ("{",), {}, "invalid params JSON for daemon_call_host_management: "),
    ("agent_permissions_revoke_grant", ("",), {}, "invalid params JSON for daemon_call_host_management: "),
]


def test_arguments_parsed_by_the_method_raise_value_error(daemon_env, tmp_path):
    _host_token(tmp_path)
    d = daemon_env({"default": {"result": None}})
    rt = gax_runtime.GaxRuntime()
    for name, args, kwargs, prefix in VALUE_ERRORS:
        with pytest.raises(ValueError) as e:
            getattr(rt, name)(*args, **kwargs)
        assert str(e.value).startswith(prefix), (name, str(e.value))
    assert d.connection_count() == 0


def test_register_policy_refuses_session_scoping(daemon_env):
    d = daemon_env({"default": {"result": None}})
    rt = gax_runtime.GaxRuntime()
    with pytest.raises(RuntimeError) as e:
        rt.register_policy("p", "deny_tool", session_id="")
    assert str(e.value) == (
        "register_policy(session_id=...) is not exposed in the FFI bindings \u2014 open a session directly via "
        "the daemon's session.open WS JSON-RPC method and register policies against that surface.")
    with pytest.raises(TypeError):
        rt.register_policy("p", "deny_tool", session_id=1)
    assert rt.register_policy("p", "deny_tool", session_id=None) is None
    assert len(sent_frames(d, "policy.register")) == 1


def test_state_reads_report_an_unreachable_daemon(daemon_env, monkeypatch):
    # A port that nothing listens on: the daemon ran there and has stopped.
    d = daemon_env({})
    url = d.url
    d.stop()
    monkeypatch.setenv("GAX_DAEMON_URL", url)
    rt = gax_runtime.GaxRuntime()
    for call in (lambda: rt.state_get("k"), lambda: rt.state_keys(), lambda: rt.state_exists("k"),
                 lambda: rt.find_skill("p", "u", "t"), lambda: rt.domains_needing_evolution()):
        with pytest.raises(RuntimeError):
            call()


def test_chat_event_sends_one_notification(daemon_env):
    d = daemon_env({})
    rt = gax_runtime.GaxRuntime()
    assert rt.chat_event("s1", "token") is None
    assert rt.chat_event("s1", "other", delta="hi") is None
    assert rt.chat_event(session_id="s2", kind="done", delta=None) is None
    assert d.wait_for(lambda: len(sent_frames(d, "agent.chat.event")) == 3)
    assert sent_frames(d, "agent.chat.event") == [
        '{"jsonrpc":"2.0","method":"agent.chat.event","params":{"delta":null,"kind":"token","session_id":"s1"}}',
        '{"jsonrpc":"2.0","method":"agent.chat.event","params":{"delta":"hi","kind":"other","session_id":"s1"}}',
        '{"jsonrpc":"2.0","method":"agent.chat.event","params":{"delta":null,"kind":"done","session_id":"s2"}}',
    ]


def test_operator_methods_need_host_authority(daemon_env):
    # No host token on disk: refused before anything is sent.
    d = daemon_env({"default": {"result": None}})
    rt = gax_runtime.GaxRuntime()
    refused = "host-management token is unavailable; run the local GAX host or supply an explicit cross-host token"
    for call in (lambda: rt.agents_message_pending(""), lambda: rt.agents_message_approve("{}"),
                 lambda: rt.fleet_worker_set(accepts_work=True), lambda: rt.agent_permissions_list_grants("{}")):
        with pytest.raises(RuntimeError, match="^" + re.escape(refused) + "$"):
            call()
    assert d.connection_count() == 0


def test_malformed_json_raises_runtime_error_and_sends_nothing(daemon_env):
    d = daemon_env({"default": {"result": None}})
    rt = gax_runtime.GaxRuntime()
    for name, args, prefix in MALFORMED:
        with pytest.raises(RuntimeError) as e:
            getattr(rt, name)(*args)
        assert type(e.value) is RuntimeError and str(e.value).startswith(prefix), (name, str(e.value))
        assert " at line " in str(e.value) or "EOF" in str(e.value)
    assert d.connection_count() == 0


@pytest.mark.parametrize("name, signature", [
    ("add_fact", "($self, subject, body, kind, confidence=None, fact_id=None, tags=None, source=None)"),
    ("fact_count", "($self)"),
    ("consolidate", "($self)"),
    ("load_memory", "($self, path)"),
    ("query_facts", "($self, query, k=None)"),
    ("build_context", "($self, query, model_context_window=None)"),
    ("build_context_fast", "($self, query, model_context_window=None)"),
    ("set_utility_retrieval", "($self, utility_weight, utility_exploration=None)"),
    ("memory_admission_table", "($self, request_json)"),
    ("memory_delete", "($self, params_json)"),
    ("sync_append", "($self, request_json)"),
    ("lease_status", "($self, request_json)"),
    ("state_get", "($self, key, tenant=None)"),
    ("state_set", "($self, key, value_json, tenant=None)"),
    ("set_replan_config", "($self, max_replans, delay_ms=None, replan_on_rejected=None)"),
    ("register_policy", "($self, name, rule, target=None, key=None, pattern=None, value_json=None, session_id=None)"),
    ("ingest_skill", "($self, name, code, platform, persona, url_pattern, task_keywords, description, supersedes=None)"),
    ("list_skills", "($self, domain=None)"),
    ("domains_needing_evolution", "($self, threshold=None)"),
    ("chat_event", "($self, session_id, kind, delta=None)"),
    ("host_events", "($self, limit=None)"),
    ("runs_start", "($self, params_json)"),
    ("build_workflow", "($self, request_json)"),
    ("foreman_run", "($self, goal, repo=None, adapter=None, verify_command=None, union_verify_command=None, "
                    "max_attempts=None, distributed=None, workers=None)"),
    ("fleet_worker_set", "($self, accepts_work=None, repos=None, max_parallel=None, local_parallel=None, "
                         "dispatches_per_hour=None, max_subtask_secs=None, allowed_tools=None, "
                         "fetch_missing_base=None, fetch_remote=None)"),
    ("fleet_composite", "($self, include_remote=None, timeout_ms=None)"),
])
def test_text_signatures(name, signature):
    assert getattr(gax_runtime.GaxRuntime, name).__text_signature__ == signature


def test_doc_strings_of_described_and_bare_methods():
    doc = gax_runtime.GaxRuntime.set_utility_retrieval.__doc__
    assert "pure relevance" in doc
    assert gax_runtime.GaxRuntime.lease_status.__doc__.startswith("lease.status - ")
    assert gax_runtime.GaxRuntime.host_notify.__doc__.startswith("host.notify - ")
    # Rows without a description carry the text signature alone.
    for name in ("fact_count", "add_fact", "find_skill", "register_tool", "sync_assistant_action_get"):
        assert getattr(gax_runtime.GaxRuntime, name).__doc__ is None, name


@pytest.mark.parametrize("call, exc", [
    (lambda rt: rt.add_fact("s", "b", "k", tags="ab"), TypeError),
    (lambda rt: rt.add_fact("s", "b", "k", tags=["a", 1]), TypeError),
    (lambda rt: rt.query_facts("q", -1), OverflowError),
    (lambda rt: rt.query_facts("q", 4294967296), OverflowError),
    (lambda rt: rt.build_context("q", "8192"), TypeError),
    (lambda rt: rt.sync_append(b"{}"), TypeError),
    (lambda rt: rt.lease_status(request="{}"), TypeError),
    (lambda rt: rt.load_memory(None), TypeError),
    (lambda rt: rt.ingest_skill("n", "c", "p", "p", "u", "kw", "d"), TypeError),
    (lambda rt: rt.foreman_run("g", verify_command="make"), TypeError),
    (lambda rt: rt.foreman_run("g", distributed=1), TypeError),
    (lambda rt: rt.foreman_plan("g", max_attempts=-1), OverflowError),
    (lambda rt: rt.foreman_plan("g", max_attempts=2.0), TypeError),
    (lambda rt: rt.selfheal_fix(None), TypeError),
    (lambda rt: rt.fleet_composite(timeout_ms=18446744073709551616), OverflowError),
    (lambda rt: rt.find_skill("p", "u", "t", 4294967296), OverflowError),
    (lambda rt: rt.host_events(-1), OverflowError),
    (lambda rt: rt.heal_run(1), TypeError),
])
def test_bad_arguments_are_refused_before_anything_is_sent(daemon_env, call, exc):
    d = daemon_env({"default": {"result": None}})
    rt = gax_runtime.GaxRuntime()
    with pytest.raises(exc):
        call(rt)
    assert d.connection_count() == 0


@pytest.mark.parametrize("name, args, method, reply, value", [
    ("consolidate", (), "memory.consolidate", {"ok": True}, '{"ok":true}'),
    ("ingest_distilled_skills", ("[]",), "skills.ingest_distilled", {"ingested": 1}, 1),
    ("domains_needing_evolution", (), "skills.domains_needing_evolution", ["a"], ["a"]),
])
def test_methods_release_the_gil_while_they_wait(daemon_env, monkeypatch, name, args, method, reply, value):
    # The daemon runs on a Python thread of this process: it can answer only
    # while the caller has let go of the GIL. Held, the call would time out.
    monkeypatch.setenv("GAX_DAEMON_TIMEOUT", "20")
    d = daemon_env({"methods": {method: {"result": reply}}})
    rt = gax_runtime.GaxRuntime()
    assert getattr(rt, name)(*args) == value
    assert len(sent_frames(d, method)) == 1
