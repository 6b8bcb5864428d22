// The JSON faces of the plan analyses, safety gates, permission and trust gates, planner,
// advisors, state merges and receipt checks: JSON text in, JSON text (or an error text) out.
// Each adapter reads its arguments in a fixed order (the first unreadable one is the error),
// calls one analysis, and writes its result; defects of a plan are data, never errors. They keep
// nothing between calls; only the permission recorders write a file (the approval ledger).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gax_analysis/bridge.hpp"

namespace gax_base {
class Clock;
}  // namespace gax_base

namespace gax_analysis {

using OptText = std::optional<std::string>;
using Names = std::optional<std::vector<std::string>>;

// ----- Verification and simulation ---------------------------------------------------------------
inline constexpr std::uint64_t kDefaultMaxActions = 30;

Text verify(const std::string& proposal_json, const OptText& initial_state_json, const Names& tool_names,
            std::uint64_t max_actions, const OptText& tool_schemas_json);
Text simulate(const std::string& proposal_json, const OptText& initial_state_json);
Text simulate_monte_carlo(const std::string& proposal_json, const OptText& initial_state_json,
                          const OptText& tool_success_rates_json, const OptText& goal_json, const OptText& config_json);
Text optimize(const std::string& proposal_json);
std::expected<bool, std::string> equivalent(const std::string& p1_json, const std::string& p2_json);
Text check_plan(const std::string& request_json);
Text evaluate_goal(const std::string& request_json);
Text transaction_check(const std::string& proposal_json, const OptText& versions_json, const OptText& state_json);
Text transaction_check_with_predictions(const std::string& proposal_json, const std::string& predictions_json,
                                        const OptText& versions_json, const OptText& state_json);
Text cwm_transitions_from_events(const std::string& events_jsonl, const OptText& initial_state_json,
                                 const OptText& actions_json);
Text cwm_score(const std::string& transitions_json, const std::string& predictions_json);
Text simulate_with_predictions(const std::string& proposal_json, const std::string& predictions_json,
                               double min_accuracy, const OptText& initial_state_json);

// ----- Safety analyses and gates ------------------------------------------------------------------
Text check_intent(const std::string& request_json);
Text check_intent_plan(const std::string& request_json);
Text gate_intent(const std::string& report_json, const OptText& gate_policy_json);
Text enforce_intent(const std::string& decision_json, const OptText& approvals_json);
Text check_information_flow(const std::string& proposal_json, const std::string& labels_json,
                            const OptText& policy_json);
Text gate_information_flow(const std::string& report_json, const OptText& gate_policy_json);
Text enforce_information_flow(const std::string& decision_json, const OptText& approvals_json);
Text analyze_concurrency(const std::string& ops_json);
Text gate_concurrency(const std::string& report_json, const OptText& policy_json);
Text verify_workflow_graph(const std::string& graph_json);
Text check_workflow_policies(const std::string& graph_json, const std::string& policies_json);

// ----- Permission gate, skill trust, planner ------------------------------------------------------
Text permission_classify(const std::string& proposal_json);
// The gate stamps the decisions it records with `clock`'s UTC time.
Text permission_evaluate(const std::string& proposal_json, const std::string& granted_tier, const OptText& ledger_path,
                         const std::shared_ptr<gax_base::Clock>& clock);
Text permission_record_decision(const std::string& action_json, bool approve, const std::string& reviewer,
                                const std::string& reason, const std::string& ledger_path, const OptText& evidence,
                                const std::shared_ptr<gax_base::Clock>& clock);
Text permission_record_for_fingerprint(const std::string& fingerprint, const std::string& required_tier, bool approve,
                                       const std::string& reviewer, const std::string& reason,
                                       const std::string& ledger_path, const OptText& evidence,
                                       const std::shared_ptr<gax_base::Clock>& clock);
Text gate_skill_deployment(const std::string& provenance_json, const std::string& requested_tier);

// The planner's ranking. A malformed candidate list is reported with the reader's text alone.
inline constexpr double kDefaultCostWeight = 0.2;
Text rank_proposals(const std::string& candidates_json, const Names& tools, double cost_weight);

// ----- Advisors, harness evolution, state merges, receipts ----------------------------------------
Text cascade_decide(double current_confidence, const std::string& policy_json);
Text utility_rank(const std::string& candidates_json, double exploration, double utility_weight);
Text maintenance_decide(const std::string& input_json);
Text memory_system_diagnose(const std::string& stats_json);
Text plan_context_eviction(const std::string& episodes_json, std::uint64_t budget);
Text plan_evolution(const std::string& request_json);
Text harness_metrics(const std::string& events_jsonl);
Text diagnose_harness_interventions(const std::string& events_jsonl, std::uint32_t min_occurrences);
Text evolution_diagnose(const std::string& metrics_json, const OptText& config_json);
Text evolution_evaluate(const std::string& mutation_json, const std::string& baseline_json,
                        const std::string& candidate_json, const OptText& config_json);
Text evolution_apply(const std::string& config_json, const std::string& mutation_json, const OptText& decision_json,
                     bool human_approved);
Text crdt_merge(const std::string& replicas_json);
Text crdt_merge_claims(const std::string& registries_json);
Text crdt_export(const std::string& snapshot_json, const std::string& versions_json, const std::string& replica);
Text verify_tool_receipts(const std::string& claims_json, const std::string& receipts_json, bool window_complete);

}  // namespace gax_analysis
