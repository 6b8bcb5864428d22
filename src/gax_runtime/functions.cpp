// The module's functions, in the order they are registered (and listed in
// __all__). Rows whose handler is still null belong to parts of the system
// not built yet: they are not registered at all, and filling in the handler
// is all it takes to add one.
#include "gax_runtime/functions.hpp"

#include "gax_runtime/execute.hpp"
#include "gax_runtime/services_root.hpp"

#include "gax_daemon_client/memory_namespace.hpp"
#include "gax_proto/daemon_protocol.hpp"

namespace gax_runtime {

namespace b = binding;

// ---------------------------------------------------------------------------
// Handlers defined elsewhere, by file.

// execute.cpp: py_execute (execute.hpp)
// analysis/verification_functions.cpp
PyObject *py_verify(b::Call &), *py_simulate(b::Call &), *py_simulate_monte_carlo(b::Call &), *py_optimize(b::Call &),
    *py_equivalent(b::Call &), *py_transaction_check(b::Call &), *py_transaction_check_with_predictions(b::Call &),
    *py_cwm_score(b::Call &), *py_cwm_transitions_from_events(b::Call &), *py_simulate_with_predictions(b::Call &),
    *py_check_plan(b::Call &), *py_evaluate_goal(b::Call &);
// analysis/safety_functions.cpp
PyObject *py_check_intent(b::Call &), *py_check_intent_plan(b::Call &), *py_gate_intent(b::Call &),
    *py_enforce_intent(b::Call &), *py_check_information_flow(b::Call &), *py_gate_information_flow(b::Call &),
    *py_enforce_information_flow(b::Call &), *py_analyze_concurrency(b::Call &), *py_gate_concurrency(b::Call &),
    *py_verify_workflow_graph(b::Call &), *py_check_workflow_policies(b::Call &);
// analysis/permission_functions.cpp
PyObject *py_permission_classify(b::Call &), *py_permission_evaluate(b::Call &),
    *py_permission_record_decision(b::Call &), *py_permission_record_for_fingerprint(b::Call &),
    *py_gate_skill_deployment(b::Call &), *py_rank_proposals(b::Call &);
// analysis/advisor_functions.cpp
PyObject *py_cascade_decide(b::Call &), *py_utility_rank(b::Call &), *py_maintenance_decide(b::Call &),
    *py_memory_system_diagnose(b::Call &), *py_plan_context_eviction(b::Call &), *py_plan_evolution(b::Call &),
    *py_harness_metrics(b::Call &), *py_diagnose_harness_interventions(b::Call &), *py_evolution_diagnose(b::Call &),
    *py_evolution_evaluate(b::Call &), *py_evolution_apply(b::Call &), *py_crdt_merge(b::Call &),
    *py_crdt_merge_claims(b::Call &), *py_crdt_export(b::Call &), *py_verify_tool_receipts(b::Call &);

// sched_functions.cpp
PyObject *py_suggest_schedule(b::Call &), *py_create_task(b::Call &), *py_render_os_schedule(b::Call &),
    *py_analyze_schedule(b::Call &), *py_install_os_schedule(b::Call &), *py_uninstall_os_schedule(b::Call &),
    *py_list_os_schedules(b::Call &), *py_reconcile_os_schedules(b::Call &), *py_schedule_task(b::Call &),
    *py_list_scheduled_tasks(b::Call &), *py_unschedule_task(b::Call &), *py_run_task(b::Call &),
    *py_run_task_loop(b::Call &), *py_ensure_dream_task(b::Call &);
// agent_functions.cpp
PyObject *py_agents_list(b::Call &), *py_agents_health(b::Call &), *py_agents_upsert(b::Call &),
    *py_agents_install(b::Call &), *py_agents_remove(b::Call &), *py_agents_start(b::Call &),
    *py_agents_stop(b::Call &), *py_agents_restart(b::Call &), *py_agents_wait(b::Call &),
    *py_agents_tail_log(b::Call &);
// registry_functions.cpp
PyObject *py_register_agent(b::Call &), *py_agent_heartbeat(b::Call &), *py_unregister_agent(b::Call &),
    *py_list_agents(b::Call &), *py_reap_stale_agents(b::Call &);
// nlp_functions.cpp
PyObject *py_nlp_identify_language(b::Call &), *py_nlp_tokenize(b::Call &), *py_nlp_extract_entities(b::Call &);

// callbacks.cpp
PyObject *py_register_agent_runner(b::Call &);
// multi_functions.cpp
PyObject *py_run_swarm(b::Call &), *py_run_pipeline(b::Call &), *py_run_supervisor(b::Call &),
    *py_run_map_reduce(b::Call &), *py_run_vote(b::Call &), *py_run_tournament(b::Call &), *py_run_subtask(b::Call &);
// workflow_functions.cpp
PyObject *py_run_workflow(b::Call &), *py_workflow_chain(b::Call &), *py_resume_workflow(b::Call &),
    *py_list_paused_workflows(b::Call &), *py_verify_workflow(b::Call &), *py_build_automation_workflow(b::Call &);
PyObject *py_register_voice_event_handler(b::Call &);
PyObject *py_register_tool_handler(b::Call &);
PyObject *py_unregister_tool_handler(b::Call &);
PyObject *py_register_tool_cancel_handler(b::Call &);
PyObject *py_unregister_tool_cancel_handler(b::Call &);
PyObject *py_register_chat_handler(b::Call &);
PyObject *py_unregister_chat_handler(b::Call &);
// external_agents_functions.cpp
PyObject *py_agents_list_external(b::Call &), *py_agents_detect_external(b::Call &),
    *py_agents_health_external(b::Call &), *py_agents_invoke_external(b::Call &);
// voice_functions.cpp
PyObject *py_enroll_speaker(b::Call &), *py_list_enrollments(b::Call &), *py_remove_enrollment(b::Call &),
    *py_transcribe_stream(b::Call &), *py_transcribe_stream_push(b::Call &), *py_transcribe_stream_stop(b::Call &),
    *py_tts_stream_start(b::Call &), *py_tts_stream_cancel(b::Call &), *py_list_tts_streams(b::Call &),
    *py_list_voice_sessions(b::Call &), *py_list_voice_providers(b::Call &);
// host_functions.cpp
PyObject *py_run_shortcut(b::Call &), *py_list_shortcuts(b::Call &), *py_run_powershell(b::Call &),
    *py_run_applescript(b::Call &), *py_local_notification(b::Call &), *py_vision_ocr(b::Call &);
// a2a_functions.cpp
PyObject *py_start_a2a_server(b::Call &), *py_stop_a2a_server(b::Call &), *py_a2a_server_status(b::Call &),
    *py_send_a2a_message(b::Call &), *py_a2a_dispatch(b::Call &);
PyObject *py_a2ui_capabilities(b::Call &), *py_a2ui_apply(b::Call &), *py_a2ui_ingest(b::Call &),
    *py_a2ui_surfaces(b::Call &), *py_a2ui_get(b::Call &), *py_a2ui_reap(b::Call &), *py_a2ui_action(b::Call &),
    *py_a2ui_validate_payload(b::Call &);

// ---------------------------------------------------------------------------
// Handlers of this file.
namespace {

PyObject *py_client_version(b::Call &) { return b::str(gax_proto::daemon::kClientVersion); }

PyObject *py_protocol_version(b::Call &) { return b::integer(gax_proto::daemon::kWireProtocolVersion); }

PyObject *py_get_memory_namespace(b::Call &) {
  return b::optional_str(gax_daemon_client::memory_namespace(*services().env));
}

PyObject *py_set_memory_namespace(b::Call &c) {
  return b::optional_str(gax_daemon_client::set_memory_namespace(c.opt_text(0), *services().env));
}

}  // namespace

const binding::Entry kFunctions[136] = {
    {"execute", "proposal_json: str, tool_names: list[str], tool_fn: object",
     "Runs an action proposal (JSON text) in-process against the tools of tool_fn(tool_name, params_json) -> JSON "
     "text; returns the ProposalResult as JSON text.",
     py_execute},
    {"verify",
     "proposal_json: json, initial_state_json: json | None = None, tool_names: list[str] | None = None, max_actions: "
     "u64 | None = None, tool_schemas_json: json | None = None",
     "Verifies a proposal statically (no tool runs) and returns the report as JSON: conflicts, evidence, "
     "execution_levels, issues, simulated_state, valid. max_actions defaults to 30; with tool_schemas_json the schemas "
     "decide over tool_names.",
     py_verify},
    {"simulate", "proposal_json: json, initial_state_json: json | None = None",
     "The state a proposal ends in when its declared effects apply (JSON object).", py_simulate},
    {"simulate_monte_carlo",
     "proposal_json: json, initial_state_json: json | None = None, tool_success_rates_json: json | None = None, "
     "goal_json: json | None = None, config_json: json | None = None",
     "Monte Carlo roll-outs of a proposal in which tools fail by their success rates; returns the MonteCarloResult "
     "JSON.",
     py_simulate_monte_carlo},
    {"optimize", "proposal_json: json", "The proposal rewritten by the optimiser, as ActionProposal JSON.",
     py_optimize},
    {"equivalent", "p1_json: json, p2_json: json",
     "Whether two proposals end in the same state from the built-in probe states (bool).", py_equivalent},
    {"protocol_version", "", "The wire protocol version this module speaks to the daemon.", py_protocol_version},
    {"client_version", "", "The version of this client package.", py_client_version},
    {"transaction_check", "proposal_json: json, versions_json: json | None = None, state_json: json | None = None",
     "Write-write, read-write and stale-assumption conflicts of a proposal against current versions and values; "
     "returns the TransactionReport JSON.",
     py_transaction_check},
    {"transaction_check_with_predictions",
     "proposal_json: json, predictions_json: json, versions_json: json | None = None, state_json: json | None = None",
     "transaction_check with each action's write set widened by the keys predictions_json says it writes.",
     py_transaction_check_with_predictions},
    {"cwm_score", "transitions_json: json, predictions_json: json",
     "Scores a world model's predicted post-states against recorded transitions; returns the ScoreReport JSON.",
     py_cwm_score},
    {"gate_skill_deployment", "provenance_json: json, requested_tier: str",
     "Decides whether a skill of the given provenance may deploy at requested_tier (allow, downgrade or deny); returns "
     "the SkillDeploymentDecision JSON. Advisory: it trusts the provenance flags it is given (signed, signer_trusted, "
     "scanned, counts) and verifies none of them.",
     py_gate_skill_deployment},
    {"cwm_transitions_from_events",
     "events_jsonl: json, initial_state_json: json | None = None, actions_json: json | None = None",
     "Rebuilds (state_before, action, state_after) transitions from the state_changed events of an event-log tail "
     "(JSON Lines); unreadable lines are skipped.",
     py_cwm_transitions_from_events},
    {"simulate_with_predictions",
     "proposal_json: json, predictions_json: json, min_accuracy: f64, initial_state_json: json | None = None",
     "Simulates a proposal using a model's per-action predictions whose accuracy reaches min_accuracy, declared "
     "effects elsewhere; returns the final state JSON.",
     py_simulate_with_predictions},
    {"check_information_flow", "proposal_json: json, labels_json: json, policy_json: json | None = None",
     "Sensitive-to-sink flows and forbidden tool orderings of a proposal under per-tool labels; returns the FlowReport "
     "JSON.",
     py_check_information_flow},
    {"gate_information_flow", "report_json: json, gate_policy_json: json | None = None",
     "Maps a FlowReport through a gate policy to a FlowGateDecision (JSON).", py_gate_information_flow},
    {"enforce_information_flow", "decision_json: json, approvals_json: json | None = None",
     "Resolves a FlowGateDecision against the given approval records: approved hazards drop, rejected ones block, "
     "others stay pending; returns the FlowEnforcement JSON. Advisory: it trusts approvals_json as given (nothing "
     "checks who approved or that a ledger holds the records) and writes nothing.",
     py_enforce_information_flow},
    {"analyze_concurrency", "ops_json: json",
     "Concurrency anomalies and the consistency level of a multi-agent schedule; returns the ConcurrencyReport JSON.",
     py_analyze_concurrency},
    {"gate_concurrency", "report_json: json, policy_json: json | None = None",
     "Turns a ConcurrencyReport into gated remediations under a policy of consistency levels; returns the "
     "ConcurrencyGate JSON.",
     py_gate_concurrency},
    {"verify_workflow_graph", "graph_json: json",
     "Structural defects of a workflow graph, each with a witness path; returns the WorkflowVerifyReport JSON.",
     py_verify_workflow_graph},
    {"check_workflow_policies", "graph_json: json, policies_json: json",
     "Checks temporal precedence policies over a workflow graph; returns the PolicyReport JSON.",
     py_check_workflow_policies},
    {"check_plan", "request_json: json",
     "Fact-based feasibility of a step list against its goal; returns the PlanCheckReport JSON.", py_check_plan},
    {"evaluate_goal", "request_json: json",
     "Evaluates a goal condition over gathered evidence; returns the GoalVerdict JSON.", py_evaluate_goal},
    {"check_intent", "request_json: json", "Checks actions against a declared intent; returns the IntentReport JSON.",
     py_check_intent},
    {"check_intent_plan", "request_json: json",
     "check_intent over a plan's own actions, with untrusted tools and action ids; returns the IntentReport JSON.",
     py_check_intent_plan},
    {"gate_intent", "report_json: json, gate_policy_json: json | None = None",
     "Maps an IntentReport through a gate policy to an IntentGateDecision (JSON).", py_gate_intent},
    {"enforce_intent", "decision_json: json, approvals_json: json | None = None",
     "Resolves an IntentGateDecision against the given approval records: approved drift commits, rejected drift "
     "blocks, others stay pending; returns the IntentEnforcement JSON. Advisory: it trusts approvals_json as given "
     "(nothing checks who approved or that a ledger holds the records) and writes nothing.",
     py_enforce_intent},
    {"plan_context_eviction", "episodes_json: json, budget: u64",
     "Which context episodes to evict to fit a token budget; returns the EvictionPlan JSON.", py_plan_context_eviction},
    {"crdt_merge", "replicas_json: json",
     "Merges replicas of a last-writer-wins register map; returns {\"registers\", \"state\"} JSON.", py_crdt_merge},
    {"crdt_export", "snapshot_json: json, versions_json: json, replica: str",
     "Exports a snapshot with its versions as a last-writer-wins register map for crdt_merge.", py_crdt_export},
    {"crdt_merge_claims", "registries_json: json",
     "Merges replicas of a first-claim-wins claim registry; returns {\"owners\", \"registry\"} JSON.",
     py_crdt_merge_claims},
    {"utility_rank", "candidates_json: json, exploration: f64, utility_weight: f64",
     "Ranks retrieval candidates by relevance blended with an upper confidence bound on their success counts; returns "
     "the ranked JSON array.",
     py_utility_rank},
    {"cascade_decide", "current_confidence: f64, policy_json: json",
     "Whether and how far to escalate a knowledge cascade to reach its confidence target within budget; returns the "
     "outcome JSON.",
     py_cascade_decide},
    {"memory_system_diagnose", "stats_json: json",
     "Four health scores of a memory system from its counters, with the bottleneck and a recommendation (JSON).",
     py_memory_system_diagnose},
    {"maintenance_decide", "input_json: json",
     "Localized versus global memory maintenance; returns the MaintenanceDecision JSON.", py_maintenance_decide},
    {"plan_evolution", "request_json: json",
     "Which components to evolve now under pressure, evidence and budget; returns the EvolutionPlan JSON.",
     py_plan_evolution},
    {"harness_metrics", "events_jsonl: json",
     "Harness metrics of an event-log tail (JSON Lines); unreadable lines count in parse_errors.", py_harness_metrics},
    {"verify_tool_receipts", "claims_json: json, receipts_json: json, window_complete: bool = True",
     "Cross-checks a model's claims about tool calls against the receipts; returns the ReceiptReport JSON. With "
     "window_complete=False a claim without a receipt is ungroundable rather than a hallucination.",
     py_verify_tool_receipts},
    {"diagnose_harness_interventions", "events_jsonl: json, min_occurrences: u64",
     "Recurring failures of an event-log tail turned into typed harness interventions; returns the AdaptationReport "
     "JSON.",
     py_diagnose_harness_interventions},
    {"evolution_diagnose", "metrics_json: json, config_json: json | None = None",
     "Governed harness mutation proposals from harness metrics (JSON array).", py_evolution_diagnose},
    {"evolution_evaluate",
     "mutation_json: json, baseline_json: json, candidate_json: json, config_json: json | None = None",
     "The regression gate of a harness mutation over baseline and candidate metrics; returns {\"decision\", "
     "\"reason\"} JSON.",
     py_evolution_evaluate},
    {"evolution_apply",
     "config_json: json, mutation_json: json, decision_json: json | None = None, human_approved: bool = False",
     "Applies a mutation's patch to a harness config; returns {\"config\", \"rollback\"} JSON. Without human_approved "
     "it needs a promote decision and a mutation that is not safety-affecting. Advisory: human_approved=True and "
     "decision_json are trusted as given; nothing checks that a human or the regression gate produced them.",
     py_evolution_apply},
    {"permission_classify", "proposal_json: json",
     "The required permission tier and reversibility of every action of a proposal (JSON array).",
     py_permission_classify},
    {"permission_evaluate", "proposal_json: json, granted_tier: str, ledger_path: str | None = None",
     "Gate decision of every action against granted_tier, consulting the approval ledger at ledger_path when given "
     "(read only; a missing file is an empty ledger, a ledger in a shared world-writable or sticky directory is "
     "refused); JSON array.",
     py_permission_evaluate},
    {"permission_record_decision",
     "action_json: json, approve: bool, reviewer: str, reason: str, ledger_path: str, evidence: str | None = None",
     "Appends a human approve or reject decision on an action to the approval ledger at ledger_path (an owner-private "
     "0600 file in a 0700 directory, never through a symbolic link, synced; a shared world-writable or sticky "
     "directory is refused) and returns the stored record.",
     py_permission_record_decision},
    {"permission_record_for_fingerprint",
     "fingerprint: str, required_tier: str, approve: bool, reviewer: str, reason: str, ledger_path: str, evidence: str "
     "| None = None",
     "Appends a human decision for a fingerprint to the approval ledger at ledger_path (an owner-private 0600 file in "
     "a 0700 directory, never through a symbolic link, synced; a shared world-writable or sticky directory is refused) "
     "and returns the stored record.",
     py_permission_record_for_fingerprint},
    {"register_agent_runner", "agent_fn: object",
     "Store `agent_fn` as the default agent function of the pattern, workflow and task functions; None clears it.",
     py_register_agent_runner},
    {"run_swarm",
     "mode: str, agents_json: json, task: str, agent_fn: object | None = None, synthesizer_json: json | None = None, "
     "budget_json: json | None = None",
     "The agents answer the task, all at once (\"parallel\"), one after another (\"sequential\") or in debate rounds "
     "(\"debate\"); the synthesizer, when given, merges their outputs; returns the SwarmResult JSON (task, outputs, "
     "final_summary). Each agent runs as agent_fn(spec_json, task) -> AgentOutput JSON (or the registered agent "
     "runner); agents that run at once call it from different threads. A non-callable agent_fn raises TypeError.",
     py_run_swarm},
    {"run_pipeline", "stages_json: json, task: str, agent_fn: object | None = None, budget_json: json | None = None",
     "The agents in order, each on the previous answer; returns the PipelineResult JSON (task, stages, final_answer). "
     "Each agent runs as agent_fn(spec_json, task) -> AgentOutput JSON (or the registered agent runner); agents that "
     "run at once call it from different threads. A non-callable agent_fn raises TypeError.",
     py_run_pipeline},
    {"run_supervisor",
     "workers_json: json, supervisor_json: json, task: str, max_rounds: u32, agent_fn: object | None = None, "
     "budget_json: json | None = None",
     "The workers answer, then the supervisor approves or gives feedback, round after round up to max_rounds; returns "
     "the SupervisorResult JSON (task, rounds, supervisor_feedback, final_answer, approved). Each agent runs as "
     "agent_fn(spec_json, task) -> AgentOutput JSON (or the registered agent runner); agents that run at once call it "
     "from different threads. A non-callable agent_fn raises TypeError.",
     py_run_supervisor},
    {"run_map_reduce",
     "mapper_json: json, reducer_json: json, task: str, items_json: json, agent_fn: object | None = None, budget_json: "
     "json | None = None",
     "The mapper once per item, at most 5 mapper runs at a time, outputs in item order; then the reducer; returns the "
     "MapReduceResult JSON (task, map_outputs, reduced_answer). Each agent runs as agent_fn(spec_json, task) -> "
     "AgentOutput JSON (or the registered agent runner); agents that run at once call it from different threads. A "
     "non-callable agent_fn raises TypeError.",
     py_run_map_reduce},
    {"run_vote",
     "agents_json: json, task: str, agent_fn: object | None = None, synthesizer_json: json | None = None, budget_json: "
     "json | None = None",
     "Every agent answers and the answers are counted; the synthesizer, when given, merges them; returns the "
     "VoteResult JSON (task, votes, winner, agreement_ratio). Each agent runs as agent_fn(spec_json, task) -> "
     "AgentOutput JSON (or the registered agent runner); agents that run at once call it from different threads. A "
     "non-callable agent_fn raises TypeError.",
     py_run_vote},
    {"run_tournament",
     "competitors_json: json, judge_json: json, task: str, agent_fn: object | None = None, budget_json: json | None = "
     "None",
     "The competitors answer, then single-elimination head-to-head matches decided by the judge agent rank them; "
     "returns the TournamentResult JSON (task, candidates, matches, winner_name, winner_answer, ranking). Each agent "
     "runs as agent_fn(spec_json, task) -> AgentOutput JSON (or the registered agent runner); agents that run at once "
     "call it from different threads. A non-callable agent_fn raises TypeError.",
     py_run_tournament},
    {"run_subtask", "main_json: json, task: str, agent_fn: object | None = None, budget_json: json | None = None",
     "The main agent runs with the extra tool \"spawn_subtask\", through which it starts isolated sub-agents that may "
     "use only a subset of its own tools; returns the SpawnSubtaskResult JSON (task, final_answer, subtasks: each "
     "sub-agent's name, task, tools, result and success). Each agent runs as agent_fn(spec_json, task) -> AgentOutput "
     "JSON (or the registered agent runner); agents that run at once call it from different threads. A non-callable "
     "agent_fn raises TypeError.",
     py_run_subtask},
    {"suggest_schedule", "phrase: str, timezone: str | None = None",
     "Turns a cadence phrase (\"every 15 minutes\", \"daily at 9:30\", \"weekly on friday at 17:45\", \"on request\") "
     "into an interval, cron or manual cadence; returns {\"cadence\", \"reason\"} JSON, cadence null with a reason "
     "when the phrase is not recognised. timezone is stored as given (trimmed), not interpreted.",
     py_suggest_schedule},
    {"create_task",
     "name: str, prompt: str, trigger: str | None = None, schedule: str | None = None, system_prompt: str | None = "
     "None",
     "A new agent task document (JSON), not stored. trigger is \"once\", \"cron\", \"interval\" or \"file_watch\" "
     "(exact spelling; anything else is \"manual\"); schedule is used only with a trigger. An interval schedule "
     "(\"30s\", \"5m\", \"1h\", \"300\") that cannot be read or is not from one second to ten years is refused. A "
     "file_watch task needs watch_path filled in before it runs.",
     py_create_task},
    {"render_os_schedule", "task_json: json, program: str, args_json: json",
     "Renders an interval or cron task as a crontab line, a launchd property list and a Task Scheduler XML document "
     "running program with args_json (a JSON array of str); each rendering is its text or its error. Nothing is "
     "installed or stored.",
     py_render_os_schedule},
    {"analyze_schedule", "graph_json: json",
     "Dependency levels, cycle flag, widest level, makespan and critical path of a graph of work units {\"units\": "
     "[{\"id\", \"duration\", \"depends_on\"}]}; returns the ScheduleAnalysis JSON. ValueError on an unreadable graph.",
     py_analyze_schedule},
    {"install_os_schedule", "task_json: json, program: str, args_json: json",
     "Saves the task in the task store and installs its entry in the user's crontab (replacing an entry of the same "
     "task); returns {\"label\", \"backend\", \"detail\"} JSON. A crontab that cannot be read fails the call and is "
     "left unchanged.",
     py_install_os_schedule},
    {"uninstall_os_schedule", "label_or_id: str",
     "Removes the crontab entry of a task (its label or bare id); returns {\"label\", \"removed\"} JSON. The task "
     "store is not touched.",
     py_uninstall_os_schedule},
    {"list_os_schedules", "",
     "The labels of this system's entries in the user's crontab (JSON array, sorted); a crontab that cannot be listed "
     "(crontab missing or failing) lists as empty.",
     py_list_os_schedules},
    {"reconcile_os_schedules", "",
     "Reaps orphaned crontab entries: removes every entry whose task is no longer in the task store or no longer has "
     "an interval or cron trigger; returns {\"removed\", \"kept\", \"errors\"} JSON. Refuses to reap when the store or "
     "one of its files cannot be read; does nothing when GAX_HOME is set.",
     py_reconcile_os_schedules},
    {"schedule_task", "spec_json: json",
     "Schedules a command: {\"name\", \"program\", \"args\", \"cadence\": {\"interval_secs\"} or {\"cron\"}, "
     "\"durable\" (default true), \"working_dir\", \"env\", \"timeout_secs\"}. The task is stored; a durable one is "
     "also installed with the operating system's scheduler (the user's crontab), so it runs without this process; "
     "cron's fields are read in the machine's local time zone, as cron reads them. Returns {\"backend\", \"durable\", "
     "\"id\", \"task\"} JSON. Crontab edits wait at most 30 s for the edit lock of another process and 30 s for each "
     "run of crontab (then killed); Ctrl-C ends either wait at once (KeyboardInterrupt).",
     py_schedule_task},
    {"list_scheduled_tasks", "",
     "The command tasks of the task store, in creation order, each as {\"args\", \"backend\", \"durable\", "
     "\"enabled\", \"id\", \"name\", \"program\", \"schedule\", \"trigger\"} (JSON array); durable means an "
     "operating-system entry is installed now. A task store that cannot be read raises RuntimeError with the reason; "
     "it never lists as empty.",
     py_list_scheduled_tasks},
    {"unschedule_task", "id_or_label: str",
     "Removes a scheduled task's operating-system entry, then its task file; returns {\"deleted\", \"id\", "
     "\"os_removed\"} JSON.",
     py_unschedule_task},
    {"run_task", "task_json: json, agent_fn: object | None = None",
     "Runs one occurrence of a task as an agent through agent_fn(spec_json, task) -> AgentOutput JSON (or the "
     "registered agent runner), skipping an occurrence already serviced; returns {\"execution\", \"task\"} JSON with "
     "the updated task and its history. When the task came from the task store its new execution is added to the "
     "stored history (never replacing a longer one); RuntimeError when that write fails. The GIL is released while the "
     "agent runs.",
     py_run_task},
    {"run_task_loop", "task_json: json, agent_fn: object | None = None, max_iterations: u32 | None = None",
     "Runs a task repeatedly by its trigger: once and manual tasks once; interval tasks at once and then every "
     "interval; cron tasks at each fire time of their expression, read in the machine's local time zone as cron reads "
     "the crontab; file_watch tasks on each change of watch_path (polled every 2 s). Stops after max_iterations "
     "occurrences, or on Ctrl-C (KeyboardInterrupt). Returns the executions (JSON array). ValueError for an interval "
     "that cannot be read or is not from one second to ten years; RuntimeError when the history of a stored task "
     "cannot be written.",
     py_run_task_loop},
    {"ensure_dream_task", "",
     "Makes sure the task store holds the hourly memory-consolidation task \"gax-dream\"; True only when this call "
     "created it.",
     py_ensure_dream_task},
    {"rank_proposals", "candidates_json: json, tools: list[str] | None = None, cost_weight: f64 | None = None",
     "Scores and orders candidate proposals with the planner, best first (JSON array). cost_weight defaults to 0.2.",
     py_rank_proposals},
    {"register_voice_event_handler", "handler: object",
     "Call `handler(session_id, event_json)` for each daemon voice event.", py_register_voice_event_handler},
    {"register_tool_handler", "handler: object", "Run daemon tools.execute requests with `handler(call_json) -> str`.",
     py_register_tool_handler},
    {"unregister_tool_handler", "", "Forget the tool handler; queued tools.execute requests then fail.",
     py_unregister_tool_handler},
    {"register_tool_cancel_handler", "handler: object", "Call `handler(request_id)` when the daemon reaps a tool call.",
     py_register_tool_cancel_handler},
    {"unregister_tool_cancel_handler", "", "Forget the tool-cancel handler.", py_unregister_tool_cancel_handler},
    {"register_chat_handler", "handler: object",
     "Accept daemon agent.chat requests and pass their params to `handler(params_json)`.", py_register_chat_handler},
    {"unregister_chat_handler", "", "Forget the chat handler; agent.chat requests are then refused.",
     py_unregister_chat_handler},
    {"transcribe_stream", "session_id: str, audio_source_json: json, options_json: json | None = None", "",
     py_transcribe_stream},
    {"transcribe_stream_stop", "session_id: str", "", py_transcribe_stream_stop},
    {"transcribe_stream_push", "session_id: str, pcm_frame: object", "", py_transcribe_stream_push},
    {"tts_stream_start", "stream_id: str, text: str, options_json: json | None = None", "", py_tts_stream_start},
    {"tts_stream_cancel", "stream_id: str", "", py_tts_stream_cancel},
    {"list_tts_streams", "", "", py_list_tts_streams},
    {"list_voice_sessions", "", "", py_list_voice_sessions},
    {"list_voice_providers", "", "", py_list_voice_providers},
    {"enroll_speaker", "label: str, audio_json: json", "", py_enroll_speaker},
    {"list_enrollments", "", "", py_list_enrollments},
    {"remove_enrollment", "label: str", "", py_remove_enrollment},
    {"run_workflow",
     "workflow_json: json, initial_state_json: json | None = None, *, tool_names: list[str] | None = None, tool_fn: "
     "object | None = None",
     "Runs a multi-stage workflow definition with the registered agent runner to its end or its first approval gate; "
     "returns the WorkflowResult JSON. The initial state is the hook for chaining: hand a prior result's final_state "
     "to the next workflow. tool_fn(tool_name, params_json) -> JSON text serves the tool_call actions of its proposals "
     "for the tools in tool_names.",
     py_run_workflow},
    {"workflow_chain",
     "workflows_json: json, initial_state_json: json | None = None, *, tool_names: list[str] | None = None, tool_fn: "
     "object | None = None",
     "Verifies every workflow statically, then runs them one after another, each starting from the initial state plus "
     "the previous final state; stops at the first result that is not completed and keeps the results so far. Returns "
     "the chain report JSON. tool_names and tool_fn as for run_workflow.",
     py_workflow_chain},
    {"resume_workflow",
     "paused_json: json, input_json: json, *, tool_names: list[str] | None = None, tool_fn: object | None = None",
     "Resume a workflow paused at a human-in-the-loop approval gate. Takes the paused checkpoint (as the earlier "
     "result carried it) and the answers JSON object; a checkpoint resumes once. Returns the new WorkflowResult JSON. "
     "tool_names and tool_fn as for run_workflow.",
     py_resume_workflow},
    {"list_paused_workflows", "runs_dir: str",
     "Lists the paused-run checkpoints (<run_id>.json) stored in runs_dir, creating it when missing: the in-process "
     "counterpart of the daemon's listing of paused workflows. Returns a JSON array of summaries.",
     py_list_paused_workflows},
    {"set_memory_namespace", "namespace: str | None = None",
     "Sets (str) or clears (None) the process-wide memory namespace override; returns the namespace now in effect.",
     py_set_memory_namespace},
    {"get_memory_namespace", "", "The memory namespace in effect: the override, else GAX_MEMORY_NAMESPACE, else None.",
     py_get_memory_namespace},
    {"nlp_identify_language", "text: str",
     "The language of `text` by the built-in identifier: {\"backend\": \"fallback\", \"language\": code or null}; "
     "RuntimeError for a blank text.",
     py_nlp_identify_language},
    {"nlp_tokenize", "text: str",
     "The words of `text` (Unicode word segmentation): {\"backend\": \"fallback\", \"tokens\": [...]}.",
     py_nlp_tokenize},
    {"nlp_extract_entities", "text: str",
     "Capitalised-name entities of `text` with their UTF-8 byte ranges: {\"backend\": \"fallback\", \"entities\": "
     "[...]}.",
     py_nlp_extract_entities},
    {"verify_workflow", "workflow_json: json", "Static analysis on a workflow definition.", py_verify_workflow},
    {"build_automation_workflow", "spec_json: json",
     "Builds the automation recipe (poll, deduplicate, one agent pattern run per new item, optionally deliver) into a "
     "workflow document, meant for run_workflow, typically on a schedule; returns the workflow JSON.",
     py_build_automation_workflow},
    {"register_agent", "entry_json: json, registry_path: str | None = None",
     "Register (or replace) an agent entry in the heartbeat registry; returns \"null\".", py_register_agent},
    {"agent_heartbeat", "name: str, registry_path: str | None = None",
     "Refresh an agent's heartbeat; returns {\"refreshed\": true|false}.", py_agent_heartbeat},
    {"unregister_agent", "name: str, registry_path: str | None = None",
     "Remove an agent's registry entry (absent is fine); returns \"null\".", py_unregister_agent},
    {"list_agents", "registry_path: str | None = None", "The registry's entries, sorted by name, as a JSON array.",
     py_list_agents},
    {"reap_stale_agents", "max_age_secs: u64, registry_path: str | None = None",
     "Remove entries whose last heartbeat is older than max_age_secs; returns the removed names.",
     py_reap_stale_agents},
    {"start_a2a_server", "rt: GaxRuntime, params_json: json",
     "Start the daemon's agent-to-agent server with params_json (sent unchanged as a2a.start's params); returns the "
     "daemon's result as JSON text. With share_session_runtime true, A2A peers' tool calls come back over this "
     "runtime's connection to the registered tool handler, which must exist first.",
     py_start_a2a_server},
    {"stop_a2a_server", "rt: GaxRuntime",
     "Stop the daemon's agent-to-agent server (a2a.stop); returns the daemon's result as JSON text.",
     py_stop_a2a_server},
    {"a2a_server_status", "rt: GaxRuntime", "The daemon's agent-to-agent server status (a2a.status), as JSON text.",
     py_a2a_server_status},
    {"send_a2a_message", "rt: GaxRuntime, params_json: json",
     "Send a message to an A2A peer through the daemon (a2a.send with params_json unchanged: endpoint, message and the "
     "daemon's options); returns the daemon's result as JSON text.",
     py_send_a2a_message},
    {"run_applescript", "args_json: json", "", py_run_applescript},
    {"run_powershell", "args_json: json", "", py_run_powershell},
    {"list_shortcuts", "args_json: json", "", py_list_shortcuts},
    {"run_shortcut", "args_json: json", "", py_run_shortcut},
    {"local_notification", "args_json: json", "", py_local_notification},
    {"vision_ocr", "args_json: json", "", py_vision_ocr},
    {"a2ui_capabilities", "rt: GaxRuntime", "The daemon's A2UI capabilities (a2ui.capabilities), as JSON text.",
     py_a2ui_capabilities},
    {"a2ui_apply", "rt: GaxRuntime, envelope_json: json",
     "Apply an A2UI envelope (JSON) to the daemon's surfaces (a2ui.apply); returns the daemon's result as JSON text.",
     py_a2ui_apply},
    {"a2ui_ingest", "rt: GaxRuntime, payload_json: json",
     "Hand an A2UI payload (JSON) to the daemon (a2ui.ingest); returns the daemon's result as JSON text.",
     py_a2ui_ingest},
    {"a2ui_surfaces", "rt: GaxRuntime", "The surfaces the daemon holds (a2ui.surfaces), as JSON text.",
     py_a2ui_surfaces},
    {"a2ui_get", "rt: GaxRuntime, surface_id: str", "One surface by id (a2ui.get), as JSON text.", py_a2ui_get},
    {"a2ui_reap", "rt: GaxRuntime",
     "Make the daemon drop expired surfaces (a2ui.reap); returns its result as JSON text.", py_a2ui_reap},
    {"a2ui_action", "rt: GaxRuntime, action_json: json",
     "Send a user action on a surface (surface_id, name, source_component_id, ...) to the agent that owns it "
     "(a2ui.action); returns the daemon's event and route as JSON text.",
     py_a2ui_action},
    {"a2ui_validate_payload", "value_json: json",
     "Checks locally that an A2UI payload's compact JSON form fits the 512 KiB limit; returns \"null\" when it passes, "
     "RuntimeError otherwise. Needs no daemon.",
     py_a2ui_validate_payload},
    {"agents_list", "", "", py_agents_list},
    {"agents_health", "", "", py_agents_health},
    {"agents_upsert", "spec_json: json",
     "Add or replace a supervised-agent spec. An absent method_allowlist leaves the agent's token unrestricted; a "
     "present list scopes the token to those agent-usable daemon methods.",
     py_agents_upsert},
    {"agents_install", "manifest_json: json", "Install a contributed-agent AgentManifest", py_agents_install},
    {"agents_remove", "id: str", "", py_agents_remove},
    {"agents_start", "id: str", "", py_agents_start},
    {"agents_stop", "id: str, signal: str | None = None", "", py_agents_stop},
    {"agents_restart", "id: str", "", py_agents_restart},
    {"agents_wait",
     "id: str, targets_json: json | None = None, timeout_secs: f64 | None = None, poll_ms: f64 | None = None", "",
     py_agents_wait},
    {"agents_tail_log", "id: str, n: u32 | None = None, stream: str | None = None, offset: u32 | None = None", "",
     py_agents_tail_log},
    {"agents_list_external", "include_health: bool = False", "", py_agents_list_external},
    {"agents_detect_external", "include_health: bool = False", "", py_agents_detect_external},
    {"agents_health_external", "id: str | None = None, force: bool = False", "", py_agents_health_external},
    {"agents_invoke_external", "id: str, task: str, options_json: json | None = None", "", py_agents_invoke_external},
    {"a2a_dispatch", "rt: GaxRuntime, method: str, params_json: json",
     "Call the daemon method `method` with params_json parsed (ValueError when it is not JSON); returns the daemon's "
     "result as JSON text.",
     py_a2a_dispatch},
};

}  // namespace gax_runtime
