#include "gax_engine/executor/internal/rollback.hpp"

#include <unordered_map>
#include <utility>

#include "gax_engine/executor/idempotency.hpp"
#include "gax_engine/executor/internal/common.hpp"
#include "gax_eventlog/event_log.hpp"

namespace gax_engine::executor {
namespace {

using gax_eventlog::EventData;
using gax_eventlog::EventKind;
using gax_ir::ActionStatus;

gax_json::Value text_value(std::string_view s) { return gax_json::Value(boost::json::string_view(s.data(), s.size())); }

gax_json::Value object_of(const gax_ir::ValueMap& m) {
  gax_json::Object o;
  o.reserve(m.size());
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// A state map as a JSON object with its members in key order.
gax_json::Value sorted_object(const gax_state::StateMap& m) {
  std::map<std::string_view, const gax_json::Value*> order;
  for (const auto& [k, v] : m) order.emplace(k, &v);
  gax_json::Object o;
  o.reserve(order.size());
  for (const auto& [k, v] : order) o[k] = *v;
  return o;
}

gax_json::Value ids_array(const std::map<std::string, gax_json::Value>& changes) {
  gax_json::Array a;
  a.reserve(changes.size());
  for (const auto& [id, v] : changes) a.emplace_back(text_value(id));
  return a;
}

gax_json::Value changes_object(const std::map<std::string, gax_json::Value>& changes) {
  gax_json::Object o;
  o.reserve(changes.size());
  for (const auto& [id, v] : changes) o[id] = v;
  return o;
}

gax_memory::TraceEvent base_event(const gax_ir::ActionResult& r, std::optional<std::string> tool) {
  gax_memory::TraceEvent e;
  switch (r.status) {
    case ActionStatus::rejected:
      e.kind = "action_rejected";
      e.reward = 0.0;
      break;
    case ActionStatus::succeeded:
      // A success the proposal's rollback undid taught nothing that worked: it is recorded as
      // rolled back, with the failure reward.
      if (r.rolled_back) {
        e.kind = std::string(kRolledBackKind);
        e.reward = 0.0;
      } else {
        e.kind = "action_succeeded";
        e.reward = 1.0;
      }
      break;
    case ActionStatus::failed:
      e.kind = "action_failed";
      e.reward = 0.0;
      break;
    case ActionStatus::skipped:
      e.kind = "action_skipped";
      break;
    case ActionStatus::proposed:
    case ActionStatus::validated:
    case ActionStatus::executing:
      e.kind = "unknown";
      break;
  }
  e.action_id = r.action_id;
  e.tool = std::move(tool);
  e.duration_ms = r.duration_ms;
  return e;
}

std::optional<std::string> tool_of(const std::unordered_map<std::string_view, const gax_ir::Action*>& by_id,
                                   const std::string& id) {
  auto it = by_id.find(id);
  if (it == by_id.end()) return std::nullopt;
  return it->second->tool;
}

gax_inference_types::GenerateRequest distillation_request(const gax_memory::RoderorEngine& engine,
                                                          std::string prompt) {
  gax_inference_types::GenerateRequest req;
  req.model = engine.config.evolution_model;
  req.prompt = std::move(prompt);
  req.params.temperature = 0.3;
  req.params.top_p = 0.9;
  req.params.max_tokens = 1024;
  return req;
}

}  // namespace

std::unordered_map<std::string_view, const gax_ir::Action*> actions_by_id(const gax_ir::ActionProposal& p) {
  std::unordered_map<std::string_view, const gax_ir::Action*> by_id;
  by_id.reserve(p.actions.size());
  for (const auto& a : p.actions) by_id.emplace(a.id, &a);
  return by_id;
}


std::string record_rollback_durability_error(std::vector<gax_ir::ActionResult>& results, std::string_view context,
                                             std::string_view detail) {
  std::string message(context);
  message.append(": ");
  message.append(detail);
  for (auto& r : results) {
    if (r.status == ActionStatus::succeeded) continue;
    r.error = r.error ? *r.error + "; " + message : message;
    break;
  }
  return message;
}

std::map<std::string, gax_json::Value> change_set(const std::vector<gax_ir::ActionResult>& results) {
  std::map<std::string, gax_json::Value> changes;
  for (const auto& r : results) {
    if (r.status == ActionStatus::succeeded && !r.state_changes.empty()) {
      changes.insert_or_assign(r.action_id, object_of(r.state_changes));
    }
  }
  return changes;
}

Task<RollbackDurability> finish_levels(Runtime& rt, LevelsEnd end) {
  const auto changes = change_set(end.results);

  if (!end.aborted) {
    EventData data;
    data["affected_actions"] = ids_array(changes);
    data["committed_changes"] = changes_object(changes);
    data["changes_semantics"] = "committed_provisional_state_mutations";
    data["proposal_digest"] = text_value(end.digest);
    data["attempted"] = true;
    data["stage"] = "proposal_commit";
    GAX_MUTEX_LOCK(g, rt.log->lock);
    rt.log->value.append(EventKind::state_committed, std::nullopt, end.proposal.id, std::move(data));
    co_return RollbackDurability::not_rolled_back;
  }

  const std::optional<std::string> tenant = end.scope ? end.scope->tenant_id : std::nullopt;
  auto restored = tenant ? rt.state->restore_scoped(tenant, end.snapshot, end.transition_count)
                         : rt.state->restore(end.snapshot, end.transition_count);
  if (!restored) {
    const std::string message = record_rollback_durability_error(end.results, kRollbackNotPublished,
                                                                 restored.error().message);
    EventData data;
    data["error"] = text_value(message);
    data["attempted"] = true;
    data["publication_succeeded"] = false;
    data["in_memory_state_preserved"] = true;
    data["idempotency_entries_preserved"] = true;
    data["rollback_succeeded"] = false;
    data["stage"] = "proposal_rollback";
    GAX_MUTEX_LOCK(g, rt.log->lock);
    rt.log->value.append(EventKind::action_failed, std::nullopt, end.proposal.id, std::move(data));
    co_return RollbackDurability::failed_before_publication;
  }
  const bool durability_unknown = restored->durability_warning.has_value();
  if (durability_unknown) {
    record_rollback_durability_error(end.results, kRollbackDirectoryUnknown, *restored->durability_warning);
  }

  {
    EventData snap;
    snap["state"] = sorted_object(end.snapshot);
    EventData data;
    data["rolled_back_to"] = "pre-proposal snapshot";
    data["affected_actions"] = ids_array(changes);
    data["rolled_back_changes"] = changes_object(changes);
    data["changes_semantics"] = "rolled_back_provisional_state_mutations";
    data["proposal_digest"] = text_value(end.digest);
    data["attempted"] = true;
    data["durability_unknown"] = durability_unknown;
    data["publication_succeeded"] = true;
    data["rollback_succeeded"] = true;
    data["stage"] = "proposal_rollback";
    GAX_MUTEX_LOCK(g, rt.log->lock);
    rt.log->value.append(EventKind::state_snapshot, std::nullopt, end.proposal.id, std::move(snap));
    rt.log->value.append(EventKind::state_rollback, std::nullopt, end.proposal.id, std::move(data));
  }

  // Invalidate the idempotency entries of rolled-back actions, so an exact retry runs them again.
  const auto by_id = actions_by_id(end.proposal);
  std::vector<std::string> keys;
  {
    GAX_MUTEX_LOCK(g, rt.idempotency_map.lock);
    for (const auto& r : end.results) {
      if (r.status != ActionStatus::succeeded) continue;
      if (auto it = by_id.find(r.action_id); it != by_id.end() && it->second->idempotent) {
        std::string key = idempotency_key(*it->second, end.scope);
        rt.idempotency_map.value.erase(key);
        keys.push_back(std::move(key));
      }
    }
  }
  for (auto& key : keys) {
    auto journal = journal_idempotency(rt, std::move(key), std::nullopt);
    co_await std::move(journal);
  }

  for (auto& r : end.results) {
    if (r.status != ActionStatus::succeeded) continue;
    r.rolled_back = true;
    r.error = std::string(kRolledBackError);
    r.state_changes.clear();
  }
  co_return durability_unknown ? RollbackDurability::directory_durability_unknown : RollbackDurability::rolled_back;
}

std::vector<gax_memory::TraceEvent> learning_trace(const gax_ir::ProposalResult& result,
                                                    const gax_ir::ActionProposal& proposal) {
  const auto by_id = actions_by_id(proposal);
  std::vector<gax_memory::TraceEvent> trace;
  trace.reserve(result.results.size());
  for (const auto& r : result.results) {
    auto e = base_event(r, tool_of(by_id, r.action_id));
    gax_json::Object data;
    if (r.error) data["error"] = *r.error;
    if (r.output) data["output"] = *r.output;
    e.data = std::move(data);
    trace.push_back(std::move(e));
  }
  return trace;
}

std::vector<gax_memory::TraceEvent> trajectory_trace(const gax_ir::ProposalResult& result,
                                                      const gax_ir::ActionProposal& plan,
                                                      const PreActionStateMap& state_before) {
  const auto by_id = actions_by_id(plan);
  std::vector<gax_memory::TraceEvent> trace;
  trace.reserve(result.results.size());
  for (const auto& r : result.results) {
    auto e = base_event(r, tool_of(by_id, r.action_id));
    gax_json::Object data;
    if (r.error) data["error"] = *r.error;
    e.data = std::move(data);
    if (auto it = state_before.find(r.action_id); it != state_before.end()) e.state_before = it->second;
    if (!r.state_changes.empty()) {
      e.state_after = std::map<std::string, gax_json::Value>(r.state_changes.begin(), r.state_changes.end());
    }
    trace.push_back(std::move(e));
  }
  return trace;
}

Task<std::vector<gax_memory::DistilledSkill>> distill_skills(gax_memory::RoderorEngine& engine,
                                                              const std::vector<gax_memory::TraceEvent>& trace) {
  std::vector<gax_memory::DistilledSkill> skills;
  if (!engine.inference) co_return skills;
  const auto parts = gax_memory::partition_trace(trace);
  const std::pair<const gax_memory::TraceRefs*, bool> groups[] = {{&parts.successes, true}, {&parts.failures, false}};
  for (const auto& [refs, successes] : groups) {
    if (refs->empty()) continue;
    std::string prompt = successes ? gax_memory::success_distillation_prompt(*refs)
                                   : gax_memory::failure_distillation_prompt(*refs);
    auto generate = engine.inference->generate(distillation_request(engine, std::move(prompt)));
    auto text = co_await std::move(generate);
    if (!text) continue;  // a failed generation teaches nothing and is not reported
    for (auto& s : gax_memory::parse_skills(*text)) skills.push_back(std::move(s));
  }
  co_return skills;
}

Task<void> learn_after_run(const Runtime& rt, const gax_ir::ProposalResult& result,
                           const gax_ir::ActionProposal& proposal, const std::optional<RuntimeScope>& scope) {
  if (!rt.learning || !rt.roderor) co_return;
  const auto trace = learning_trace(result, proposal);
  const std::optional<std::string> tenant = scope ? scope->tenant_id : std::nullopt;

  // The memory engine first, then the event log: the one lock order of the runtime.
  GAX_MUTEX_LOCK(engine_guard, rt.roderor->lock);
  if (!rt.roderor->value) co_return;
  gax_memory::RoderorEngine& engine = *rt.roderor->value;
  auto distill = distill_skills(engine, trace);
  auto skills = co_await std::move(distill);
  if (skills.empty()) co_return;
  const std::size_t ingested = engine.ingest_provisional_candidates(skills, tenant);

  GAX_MUTEX_LOCK(log_guard, rt.log->lock);
  {
    EventData data;
    data["skills_count"] = skills.size();
    data["provisional_ingested"] = ingested;
    gax_json::Array names;
    for (const auto& s : skills) names.emplace_back(text_value(s.name));
    data["skill_names"] = std::move(names);
    rt.log->value.append(EventKind::skill_distilled, std::nullopt, result.proposal_id, std::move(data));
  }
  std::vector<gax_memory::TraceEvent> failures;
  for (const auto& e : trace) {
    if (e.kind == "action_failed" || e.kind == "action_rejected") failures.push_back(e);
  }
  for (const auto& domain : engine.domains_needing_evolution(engine.config.success_rate_floor)) {
    if (failures.empty()) continue;
    auto evolve = engine.evolve_skills_with_tenant(domain, std::nullopt, failures);
    auto evolved = co_await std::move(evolve);
    if (evolved.empty()) continue;
    EventData data;
    data["domain"] = text_value(domain);
    data["new_skills"] = evolved.size();
    rt.log->value.append(EventKind::evolution_triggered, std::nullopt, result.proposal_id, std::move(data));
  }
}

Task<std::optional<std::string>> persist_trajectory(const Runtime& rt, const gax_ir::ActionProposal& proposal,
                                                    const gax_ir::ActionProposal& plan,
                                                    const gax_ir::ProposalResult& result,
                                                    gax_memory::trajectory::TrajectoryOutcome outcome,
                                                    std::uint32_t replan_attempts,
                                                    const PreActionStateMap& state_before) {
  if (!rt.trajectories) co_return std::nullopt;
  gax_memory::trajectory::Trajectory record;
  record.proposal_id = proposal.id;
  record.source = proposal.source;
  record.action_count = plan.actions.size();
  record.events = trajectory_trace(result, plan, state_before);
  record.outcome = outcome;
  record.timestamp = gax_base::now_utc();
  record.duration_ms = result.cost.total_duration_ms;
  record.replan_attempts = replan_attempts;
  // The store appends and syncs a file: blocking work goes to the blocking pool.
  auto store = rt.trajectories;
  auto job = [store, record = std::move(record)]() -> std::optional<std::string> {
    auto r = store->append(record);
    if (!r) return r.error().message;
    return std::nullopt;
  };
  auto write = gax_async::spawn_blocking(std::move(job));
  co_return co_await std::move(write);
}

}  // namespace gax_engine::executor
