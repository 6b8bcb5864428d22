// The module's functions, in the order they are registered (and listed in
// __all__). Rows whose handler is still null belong to parts of the system
// not built yet: they are not registered at all, and filling in the handler
// is all it takes to add one.
#include "gax_runtime/functions.hpp"

#include "gax_daemon_client/memory_namespace.hpp"
#include "gax_proto/daemon_protocol.hpp"

namespace gax_runtime {

namespace b = binding;

// ---------------------------------------------------------------------------
// Handlers defined elsewhere, by file.

// execute.cpp
PyObject* py_execute(b::Call&);

// callbacks.cpp
PyObject* py_register_agent_runner(b::Call&);
PyObject* py_register_voice_event_handler(b::Call&);
PyObject* py_register_tool_handler(b::Call&);
PyObject* py_unregister_tool_handler(b::Call&);
PyObject* py_register_tool_cancel_handler(b::Call&);
PyObject* py_unregister_tool_cancel_handler(b::Call&);
PyObject* py_register_chat_handler(b::Call&);
PyObject* py_unregister_chat_handler(b::Call&);

// ---------------------------------------------------------------------------
// Handlers of this file.
namespace {

PyObject* py_client_version(b::Call&) { return b::str(gax_proto::daemon::kClientVersion); }

PyObject* py_protocol_version(b::Call&) { return b::integer(gax_proto::daemon::kWireProtocolVersion); }

PyObject* py_get_memory_namespace(b::Call&) { return b::optional_str(gax_daemon_client::memory_namespace()); }

PyObject* py_set_memory_namespace(b::Call& c) {
  return b::optional_str(gax_daemon_client::set_memory_namespace(c.opt_text(0)));
}

}  // namespace

const binding::Entry kFunctions[136] = {
    {"execute", "proposal_json: json, tool_names: list[str], tool_fn: object", "", nullptr},
    {"verify", "proposal_json: json, initial_state_json: json | None = None, tool_names: list[str] | None = None, max_actions: u64 | None = None, tool_schemas_json: json | None = None", "", nullptr},
    {"simulate", "proposal_json: json, initial_state_json: json | None = None", "", nullptr},
    {"simulate_monte_carlo", "proposal_json: json, initial_state_json: json | None = None, tool_success_rates_json: json | None = None, goal_json: json | None = None, config_json: json | None = None", "", nullptr},
    {"optimize", "proposal_json: json", "", nullptr},
    {"equivalent", "p1_json: json, p2_json: json", "", nullptr},
    {"protocol_version", "", "The wire protocol version this module speaks to the daemon.", py_protocol_version},
    {"client_version", "", "The version of this client package.", py_client_version},
    {"transaction_check", "proposal_json: json, versions_json: json | None = None, state_json: json | None = None", "", nullptr},
    {"transaction_check_with_predictions", "proposal_json: json, predictions_json: json, versions_json: json | None = None, state_json: json | None = None", "", nullptr},
    {"cwm_score", "transitions_json: json, predictions_json: json", "", nullptr},
    {"gate_skill_deployment", "provenance_json: json, requested_tier: str", "", nullptr},
    {"cwm_transitions_from_events", "events_jsonl: json, initial_state_json: json | None = None, actions_json: json | None = None", "", nullptr},
    {"simulate_with_predictions", "proposal_json: json, predictions_json: json, min_accuracy: f64, initial_state_json: json | None = None", "", nullptr},
    {"check_information_flow", "proposal_json: json, labels_json: json, policy_json: json | None = None", "", nullptr},
    {"gate_information_flow", "report_json: json, gate_policy_json: json | None = None", "", nullptr},
    {"enforce_information_flow", "decision_json: json, approvals_json: json | None = None", "", nullptr},
    {"analyze_concurrency", "ops_json: json", "", nullptr},
    {"gate_concurrency", "report_json: json, policy_json: json | None = None", "", nullptr},
    {"verify_workflow_graph", "graph_json: json", "", nullptr},
    {"check_workflow_policies", "graph_json: json, policies_json: json", "", nullptr},
    {"check_plan", "request_json: json", "", nullptr},
    {"evaluate_goal", "request_json: json", "", nullptr},
    {"check_intent", "request_json: json", "", nullptr},
    {"check_intent_plan", "request_json: json", "", nullptr},
    {"gate_intent", "report_json: json, gate_policy_json: json | None = None", "", nullptr},
    {"enforce_intent", "decision_json: json, approvals_json: json | None = None", "", nullptr},
    {"plan_context_eviction", "episodes_json: json, budget: u64", "", nullptr},
    {"crdt_merge", "replicas_json: json", "", nullptr},
    {"crdt_export", "snapshot_json: json, versions_json: json, replica: str", "", nullptr},
    {"crdt_merge_claims", "registries_json: json", "", nullptr},
    {"utility_rank", "candidates_json: json, exploration: f64, utility_weight: f64", "", nullptr},
    {"cascade_decide", "current_confidence: f64, policy_json: json", "", nullptr},
    {"memory_system_diagnose", "stats_json: json", "", nullptr},
    {"maintenance_decide", "input_json: json", "", nullptr},
    {"plan_evolution", "request_json: json", "", nullptr},
    {"harness_metrics", "events_jsonl: json", "", nullptr},
    {"verify_tool_receipts", "claims_json: json, receipts_json: json, window_complete: bool = True", "", nullptr},
    {"diagnose_harness_interventions", "events_jsonl: json, min_occurrences: u64", "", nullptr},
    {"evolution_diagnose", "metrics_json: json, config_json: json | None = None", "", nullptr},
    {"evolution_evaluate", "mutation_json: json, baseline_json: json, candidate_json: json, config_json: json | None = None", "", nullptr},
    {"evolution_apply", "config_json: json, mutation_json: json, decision_json: json | None = None, human_approved: bool = False", "", nullptr},
    {"permission_classify", "proposal_json: json", "", nullptr},
    {"permission_evaluate", "proposal_json: json, granted_tier: str, ledger_path: str | None = None", "", nullptr},
    {"permission_record_decision", "action_json: json, approve: bool, reviewer: str, reason: str, ledger_path: str, evidence: str | None = None", "", nullptr},
    {"permission_record_for_fingerprint", "fingerprint: str, required_tier: str, approve: bool, reviewer: str, reason: str, ledger_path: str, evidence: str | None = None", "", nullptr},
    {"register_agent_runner", "agent_fn: object", "Store `agent_fn` as the default agent function of the pattern and task functions.", py_register_agent_runner},
    {"run_swarm", "mode: str, agents_json: json, task: str, agent_fn: object | None = None, synthesizer_json: json | None = None, budget_json: json | None = None", "", nullptr},
    {"run_pipeline", "stages_json: json, task: str, agent_fn: object | None = None, budget_json: json | None = None", "", nullptr},
    {"run_supervisor", "workers_json: json, supervisor_json: json, task: str, max_rounds: u64, agent_fn: object | None = None, budget_json: json | None = None", "", nullptr},
    {"run_map_reduce", "mapper_json: json, reducer_json: json, task: str, items_json: json, agent_fn: object | None = None, budget_json: json | None = None", "", nullptr},
    {"run_vote", "agents_json: json, task: str, agent_fn: object | None = None, synthesizer_json: json | None = None, budget_json: json | None = None", "", nullptr},
    {"run_tournament", "competitors_json: json, judge_json: json, task: str, agent_fn: object | None = None, budget_json: json | None = None", "", nullptr},
    {"run_subtask", "main_json: json, task: str, agent_fn: object | None = None, budget_json: json | None = None", "", nullptr},
    {"suggest_schedule", "phrase: str, timezone: str | None = None", "", nullptr},
    {"create_task", "name: str, prompt: str, trigger: str | None = None, schedule: str | None = None, system_prompt: str | None = None", "", nullptr},
    {"render_os_schedule", "task_json: json, program: str, args_json: json", "", nullptr},
    {"analyze_schedule", "graph_json: json", "", nullptr},
    {"install_os_schedule", "task_json: json, program: str, args_json: json", "", nullptr},
    {"uninstall_os_schedule", "label_or_id: str", "", nullptr},
    {"list_os_schedules", "", "", nullptr},
    {"reconcile_os_schedules", "", "", nullptr},
    {"schedule_task", "spec_json: json", "", nullptr},
    {"list_scheduled_tasks", "", "", nullptr},
    {"unschedule_task", "id_or_label: str", "", nullptr},
    {"run_task", "task_json: json, agent_fn: object | None = None", "", nullptr},
    {"run_task_loop", "task_json: json, agent_fn: object | None = None, max_iterations: u64 | None = None", "", nullptr},
    {"ensure_dream_task", "", "", nullptr},
    {"rank_proposals", "candidates_json: json, tools: list[str] | None = None, cost_weight: f64 | None = None", "", nullptr},
    {"register_voice_event_handler", "handler: object", "Call `handler(session_id, event_json)` for each daemon voice event.", py_register_voice_event_handler},
    {"register_tool_handler", "handler: object", "Run daemon tools.execute requests with `handler(call_json) -> str`.", py_register_tool_handler},
    {"unregister_tool_handler", "", "Forget the tool handler; queued tools.execute requests then fail.", py_unregister_tool_handler},
    {"register_tool_cancel_handler", "handler: object", "Call `handler(request_id)` when the daemon reaps a tool call.", py_register_tool_cancel_handler},
    {"unregister_tool_cancel_handler", "", "Forget the tool-cancel handler.", py_unregister_tool_cancel_handler},
    {"register_chat_handler", "handler: object", "Accept daemon agent.chat requests and pass their params to `handler(params_json)`.", py_register_chat_handler},
    {"unregister_chat_handler", "", "Forget the chat handler; agent.chat requests are then refused.", py_unregister_chat_handler},
    {"transcribe_stream", "session_id: str, audio_source_json: json, options_json: json | None = None", "", nullptr},
    {"transcribe_stream_stop", "session_id: str", "", nullptr},
    {"transcribe_stream_push", "session_id: str, pcm_frame: object", "", nullptr},
    {"tts_stream_start", "stream_id: str, text: str, options_json: json | None = None", "", nullptr},
    {"tts_stream_cancel", "stream_id: str", "", nullptr},
    {"list_tts_streams", "", "", nullptr},
    {"list_voice_sessions", "", "", nullptr},
    {"list_voice_providers", "", "", nullptr},
    {"enroll_speaker", "label: str, audio_json: json", "", nullptr},
    {"list_enrollments", "", "", nullptr},
    {"remove_enrollment", "label: str", "", nullptr},
    {"run_workflow", "workflow_json: json, initial_state_json: json | None = None", "", nullptr},
    {"workflow_chain", "workflows_json: json, initial_state_json: json | None = None", "", nullptr},
    {"resume_workflow", "paused_json: json, input_json: json", "", nullptr},
    {"list_paused_workflows", "runs_dir: str", "", nullptr},
    {"set_memory_namespace", "namespace: str | None = None", "Sets (str) or clears (None) the process-wide memory namespace override; returns the namespace now in effect.", py_set_memory_namespace},
    {"get_memory_namespace", "", "The memory namespace in effect: the override, else GAX_MEMORY_NAMESPACE, else None.", py_get_memory_namespace},
    {"nlp_identify_language", "text: str", "", nullptr},
    {"nlp_tokenize", "text: str", "", nullptr},
    {"nlp_extract_entities", "text: str", "", nullptr},
    {"verify_workflow", "workflow_json: json", "", nullptr},
    {"build_automation_workflow", "spec_json: json", "", nullptr},
    {"register_agent", "entry_json: json, registry_path: str | None = None", "", nullptr},
    {"agent_heartbeat", "name: str, registry_path: str | None = None", "", nullptr},
    {"unregister_agent", "name: str, registry_path: str | None = None", "", nullptr},
    {"list_agents", "registry_path: str | None = None", "", nullptr},
    {"reap_stale_agents", "max_age_secs: u64, registry_path: str | None = None", "", nullptr},
    {"start_a2a_server", "rt: GaxRuntime, params_json: json", "", nullptr},
    {"stop_a2a_server", "rt: GaxRuntime", "", nullptr},
    {"a2a_server_status", "rt: GaxRuntime", "", nullptr},
    {"send_a2a_message", "rt: GaxRuntime, params_json: json", "", nullptr},
    {"run_applescript", "args_json: json", "", nullptr},
    {"run_powershell", "args_json: json", "", nullptr},
    {"list_shortcuts", "args_json: json", "", nullptr},
    {"run_shortcut", "args_json: json", "", nullptr},
    {"local_notification", "args_json: json", "", nullptr},
    {"vision_ocr", "args_json: json", "", nullptr},
    {"a2ui_capabilities", "rt: GaxRuntime", "", nullptr},
    {"a2ui_apply", "rt: GaxRuntime, envelope_json: json", "", nullptr},
    {"a2ui_ingest", "rt: GaxRuntime, payload_json: json", "", nullptr},
    {"a2ui_surfaces", "rt: GaxRuntime", "", nullptr},
    {"a2ui_get", "rt: GaxRuntime, surface_id: str", "", nullptr},
    {"a2ui_reap", "rt: GaxRuntime", "", nullptr},
    {"a2ui_action", "rt: GaxRuntime, action_json: json", "", nullptr},
    {"a2ui_validate_payload", "value_json: json", "", nullptr},
    {"agents_list", "", "", nullptr},
    {"agents_health", "", "", nullptr},
    {"agents_upsert", "spec_json: json", "", nullptr},
    {"agents_install", "manifest_json: json", "", nullptr},
    {"agents_remove", "id: str", "", nullptr},
    {"agents_start", "id: str", "", nullptr},
    {"agents_stop", "id: str, signal: str | None = None", "", nullptr},
    {"agents_restart", "id: str", "", nullptr},
    {"agents_wait", "id: str, targets_json: json | None = None, timeout_secs: u64 | None = None, poll_ms: u64 | None = None", "", nullptr},
    {"agents_tail_log", "id: str, n: u64 | None = None, stream: str | None = None, offset: u64 | None = None", "", nullptr},
    {"agents_list_external", "include_health: bool = False", "", nullptr},
    {"agents_detect_external", "include_health: bool = False", "", nullptr},
    {"agents_health_external", "id: str | None = None, force: bool = False", "", nullptr},
    {"agents_invoke_external", "id: str, task: str, options_json: json | None = None", "", nullptr},
    {"a2a_dispatch", "rt: GaxRuntime, method: str, params_json: json", "", nullptr},
};

}  // namespace gax_runtime
