// Advisor, harness-evolution, state-merge and tool-receipt adapters.
#include <string>
#include <unordered_map>
#include <vector>

#include "gax_analysis/analysis.hpp"
#include "gax_eventlog/harness_adapt.hpp"
#include "gax_eventlog/harness_metrics.hpp"
#include "gax_eventlog/tool_receipts.hpp"
#include "gax_evolution/cascade.hpp"
#include "gax_evolution/eviction.hpp"
#include "gax_evolution/harness_evolution.hpp"
#include "gax_evolution/maintenance.hpp"
#include "gax_evolution/memsys.hpp"
#include "gax_evolution/self_evolution.hpp"
#include "gax_evolution/utility.hpp"
#include "gax_json/argument_error.hpp"
#include "gax_json/value.hpp"
#include "gax_state/crdt.hpp"

namespace gax_analysis {

namespace rd = gax_evolution;
namespace he = gax_evolution::harness_evolution;
namespace crdt = gax_state::crdt;

Text cascade_decide(double current_confidence, const std::string& policy_json) {
  ANALYSIS_TRY(policy, from_json<rd::cascade::CascadePolicy>("policy", policy_json));
  return to_json(rd::cascade::decide_cascade(policy, current_confidence));
}

Text utility_rank(const std::string& candidates_json, double exploration, double utility_weight) {
  ANALYSIS_TRY(inputs, from_json<std::vector<rd::utility::CandidateInput>>("candidates", candidates_json));
  // Raw counts get the uniform prior (one each): with none, a candidate never tried would have a
  // 0/0 success rate and rank as NaN.
  std::vector<rd::utility::Candidate> candidates;
  candidates.reserve(inputs.size());
  for (const auto& in : inputs) candidates.push_back(rd::utility::with_uniform_prior(in));
  return to_json(rd::utility::rank_ucb(candidates, exploration, utility_weight));
}

Text maintenance_decide(const std::string& input_json) {
  ANALYSIS_TRY(input, from_json<rd::maintenance::MaintenanceInput>("input", input_json));
  return to_json(rd::maintenance::decide_maintenance(input));
}

Text memory_system_diagnose(const std::string& stats_json) {
  ANALYSIS_TRY(stats, from_json<rd::memsys::MemoryStats>("stats", stats_json));
  return to_json(rd::memsys::diagnose(stats));
}

Text plan_context_eviction(const std::string& episodes_json, std::uint64_t budget) {
  ANALYSIS_TRY(episodes, from_json<std::vector<rd::eviction::ContextEpisode>>("episodes", episodes_json));
  return to_json(rd::eviction::plan_eviction(episodes, budget));
}

Text plan_evolution(const std::string& request_json) {
  namespace se = rd::self_evolution;
  ANALYSIS_TRY(request, from_json<se::EvolutionRequest>("request", request_json));
  return to_json(se::plan_evolution(request.components, request.policy ? *request.policy : se::EvolutionPolicy{}));
}

Text harness_metrics(const std::string& events_jsonl) {
  return to_json(gax_eventlog::harness_metrics::compute_from_jsonl(events_jsonl));
}

Text diagnose_harness_interventions(const std::string& events_jsonl, std::uint32_t min_occurrences) {
  return to_json(gax_eventlog::harness_adapt::diagnose_from_jsonl(events_jsonl, min_occurrences));
}

namespace {

std::expected<he::HarnessMetrics, std::string> metrics_arg(std::string_view which, const std::string& json) {
  auto m = gax_json::from_str<he::HarnessMetrics>(json);
  if (!m) return std::unexpected(gax_json::invalid_json(std::string(which) + " metrics", m.error()));
  return std::move(*m);
}

std::expected<he::EvolutionConfig, std::string> config_arg(const OptText& json) {
  if (!json) return he::EvolutionConfig{};
  auto c = gax_json::from_str<he::EvolutionConfig>(*json);
  if (!c) return std::unexpected(gax_json::invalid_json("evolution config", c.error()));
  return *c;
}

}  // namespace

Text evolution_diagnose(const std::string& metrics_json, const OptText& config_json) {
  ANALYSIS_TRY(metrics, metrics_arg("harness", metrics_json));
  ANALYSIS_TRY(config, config_arg(config_json));
  return to_json(he::EvolutionAgent(config).diagnose(metrics));
}

Text evolution_evaluate(const std::string& mutation_json, const std::string& baseline_json,
                        const std::string& candidate_json, const OptText& config_json) {
  ANALYSIS_TRY(mutation, from_json<he::HarnessMutation>("mutation", mutation_json));
  ANALYSIS_TRY(baseline, metrics_arg("baseline", baseline_json));
  ANALYSIS_TRY(candidate, metrics_arg("candidate", candidate_json));
  ANALYSIS_TRY(config, config_arg(config_json));
  return to_json(he::EvolutionAgent(config).evaluate(mutation, baseline, candidate));
}

Text evolution_apply(const std::string& config_json, const std::string& mutation_json, const OptText& decision_json,
                     bool human_approved) {
  ANALYSIS_TRY(config, from_json<he::HarnessConfig>("config", config_json));
  ANALYSIS_TRY(mutation, from_json<he::HarnessMutation>("mutation", mutation_json));
  he::Authorization auth = he::HumanApproval{};
  if (!human_approved) {
    // With a human's approval the decision is not read at all.
    if (!decision_json) return std::unexpected("non-approved apply requires a decision_json (a PromotionDecision)");
    ANALYSIS_TRY(decision, from_json<he::PromotionDecision>("decision", *decision_json));
    auth = std::move(decision);
  }
  auto rollback = config.apply(mutation, auth);
  if (!rollback) return std::unexpected(std::move(rollback.error()));
  std::string out = "{\"config\":";
  out += to_json(config);
  out += ",\"rollback\":";
  out += to_json(*rollback);
  out += '}';
  return out;
}

Text crdt_merge(const std::string& replicas_json) {
  ANALYSIS_TRY(replicas, from_json<std::vector<crdt::RegisterMap>>("replicas", replicas_json));
  const crdt::RegisterMap merged = crdt::merge_many(replicas);
  gax_json::Object out;
  out["registers"] = gax_json::to_value(merged);
  out["state"] = gax_json::to_value(crdt::materialize(merged));
  return gax_json::write(gax_json::Value(std::move(out)));
}

Text crdt_merge_claims(const std::string& registries_json) {
  ANALYSIS_TRY(registries, from_json<std::vector<crdt::ClaimMap>>("registries", registries_json));
  const crdt::ClaimMap merged = crdt::merge_claims_many(registries);
  gax_json::Object out;
  out["owners"] = gax_json::to_value(crdt::claim_owners(merged));
  out["registry"] = gax_json::to_value(merged);
  return gax_json::write(gax_json::Value(std::move(out)));
}

Text crdt_export(const std::string& snapshot_json, const std::string& versions_json, const std::string& replica) {
  using Snapshot = std::unordered_map<std::string, gax_json::Value>;
  using Versions = std::unordered_map<std::string, std::uint64_t>;
  ANALYSIS_TRY(snapshot, from_json<Snapshot>("snapshot", snapshot_json));
  ANALYSIS_TRY(versions, from_json<Versions>("versions", versions_json));
  return to_json(crdt::export_lww(snapshot, versions, replica));
}

Text verify_tool_receipts(const std::string& claims_json, const std::string& receipts_json, bool window_complete) {
  namespace tr = gax_eventlog::tool_receipts;
  ANALYSIS_TRY(claims, from_json<std::vector<tr::ToolClaim>>("claims", claims_json));
  ANALYSIS_TRY(receipts, from_json<std::vector<tr::ToolReceipt>>("receipts", receipts_json));
  return to_json(tr::verify_tool_claims_windowed(claims, receipts, window_complete));
}

}  // namespace gax_analysis
