// Learning after a run: the run's results as trace events, the memory engine's distillation of
// skills from them, their ingestion as provisional candidates, and the evolution of the skills of
// domains that keep failing.
#include "gax_engine/executor/internal/learning.hpp"

#include <unordered_map>
#include <utility>

#include "gax_engine/executor/internal/common.hpp"
#include "gax_eventlog/event_log.hpp"

namespace gax_engine::executor {
namespace {

using gax_eventlog::EventData;
using gax_eventlog::EventKind;
using gax_ir::ActionStatus;

gax_inference_types::GenerateRequest distillation_request(const gax_memory::RoderorEngine& engine, std::string prompt) {
  gax_inference_types::GenerateRequest req;
  req.model = engine.config.evolution_model;
  req.prompt = std::move(prompt);
  req.params.temperature = 0.3;
  req.params.top_p = 0.9;
  req.params.max_tokens = 1024;
  return req;
}

}  // namespace

gax_memory::TraceEvent trace_event(const gax_ir::ActionResult& r, std::optional<std::string> tool) {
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
    case ActionStatus::skipped: e.kind = "action_skipped"; break;
    case ActionStatus::proposed:
    case ActionStatus::validated:
    case ActionStatus::executing: e.kind = "unknown"; break;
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

std::vector<gax_memory::TraceEvent> learning_trace(const gax_ir::ProposalResult& result,
                                                   const gax_ir::ActionProposal& proposal) {
  const auto by_id = actions_by_id(proposal);
  std::vector<gax_memory::TraceEvent> trace;
  trace.reserve(result.results.size());
  for (const auto& r : result.results) {
    auto e = trace_event(r, tool_of(by_id, r.action_id));
    gax_json::Object data;
    if (r.error) data["error"] = *r.error;
    if (r.output) data["output"] = *r.output;
    e.data = std::move(data);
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
    std::string prompt =
        successes ? gax_memory::success_distillation_prompt(*refs) : gax_memory::failure_distillation_prompt(*refs);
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

}  // namespace gax_engine::executor
