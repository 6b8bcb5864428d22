// Verification, simulation, transaction and world-model adapters.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gax_analysis/analysis.hpp"
#include "gax_eventlog/event.hpp"
#include "gax_ir/actions.hpp"
#include "gax_json/value.hpp"
#include "gax_verify/cwm.hpp"
#include "gax_verify/goal.hpp"
#include "gax_verify/montecarlo.hpp"
#include "gax_verify/plan_check.hpp"
#include "gax_verify/transaction.hpp"
#include "gax_verify/verify.hpp"

namespace gax_analysis {

using gax_ir::ActionProposal;
using gax_ir::ValueMap;
namespace gv = gax_verify;

namespace {

// The state map of an optional argument: null pointer when absent (not an empty state).
const ValueMap* opt_ptr(const std::optional<ValueMap>& m) { return m ? &*m : nullptr; }

}  // namespace

Text verify(const std::string& proposal_json, const OptText& initial_state_json, const Names& tool_names,
            std::uint64_t max_actions, const OptText& tool_schemas_json) {
  ANALYSIS_TRY(proposal, from_json<ActionProposal>("proposal", proposal_json));
  ANALYSIS_TRY(state, from_json_opt<ValueMap>("state", initial_state_json));
  ANALYSIS_TRY(schemas, from_json_opt<std::vector<gax_ir::ToolSchema>>("tool schemas", tool_schemas_json));
  if (schemas) {
    // Indexed by name in list order: a later schema of the same name replaces an earlier one.
    gv::ToolSchemas index;
    for (auto& s : *schemas) {
      std::string name = s.name;
      index.insert_or_assign(std::move(name), std::move(s));
    }
    return gv::verify_report_text(proposal, opt_ptr(state), nullptr, &index, max_actions);
  }
  std::optional<gv::ToolNames> names;
  if (tool_names) names.emplace(tool_names->begin(), tool_names->end());
  return gv::verify_report_text(proposal, opt_ptr(state), names ? &*names : nullptr, nullptr, max_actions);
}

Text simulate(const std::string& proposal_json, const OptText& initial_state_json) {
  ANALYSIS_TRY(proposal, from_json<ActionProposal>("proposal", proposal_json));
  ANALYSIS_TRY(state, from_json_opt<ValueMap>("state", initial_state_json));
  return to_json(gv::simulate(proposal, opt_ptr(state)));
}

Text simulate_monte_carlo(const std::string& proposal_json, const OptText& initial_state_json,
                          const OptText& tool_success_rates_json, const OptText& goal_json,
                          const OptText& config_json) {
  ANALYSIS_TRY(proposal, from_json<ActionProposal>("proposal", proposal_json));
  ANALYSIS_TRY(state, from_json_opt<ValueMap>("state", initial_state_json));
  ANALYSIS_TRY(rates, from_json_opt<gv::ToolSuccessRates>("tool success rates", tool_success_rates_json));
  ANALYSIS_TRY(goal, from_json_opt<gv::GoalCondition>("goal", goal_json));
  ANALYSIS_TRY(config, from_json_opt<gv::MonteCarloConfig>("monte carlo config", config_json));
  auto result = gv::simulate_monte_carlo(proposal, opt_ptr(state), rates ? *rates : gv::ToolSuccessRates{},
                                         goal ? &*goal : nullptr, config ? *config : gv::MonteCarloConfig{});
  if (!result) return std::unexpected(std::move(result.error()));
  return to_json(*result);
}

Text optimize(const std::string& proposal_json) {
  ANALYSIS_TRY(proposal, from_json<ActionProposal>("proposal", proposal_json));
  return to_json(gv::optimize(proposal));
}

std::expected<bool, std::string> equivalent(const std::string& p1_json, const std::string& p2_json) {
  ANALYSIS_TRY(p1, from_json<ActionProposal>("proposal1", p1_json));
  ANALYSIS_TRY(p2, from_json<ActionProposal>("proposal2", p2_json));
  return gv::equivalent(p1, p2, nullptr);
}

Text check_plan(const std::string& request_json) {
  ANALYSIS_TRY(request, from_json<gv::PlanCheckRequest>("request", request_json));
  return to_json(gv::check_plan(request));
}

Text evaluate_goal(const std::string& request_json) {
  ANALYSIS_TRY(request, from_json<gv::GoalEvalRequest>("request", request_json));
  return to_json(gv::evaluate_goal(request.condition, request.inputs));
}

Text transaction_check(const std::string& proposal_json, const OptText& versions_json, const OptText& state_json) {
  ANALYSIS_TRY(proposal, from_json<ActionProposal>("proposal", proposal_json));
  ANALYSIS_TRY(versions, from_json_opt<gv::Versions>("versions", versions_json));
  ANALYSIS_TRY(state, from_json_opt<ValueMap>("state", state_json));
  return to_json(gv::check_transaction(proposal, versions ? *versions : gv::Versions{}, opt_ptr(state)));
}

Text transaction_check_with_predictions(const std::string& proposal_json, const std::string& predictions_json,
                                        const OptText& versions_json, const OptText& state_json) {
  ANALYSIS_TRY(proposal, from_json<ActionProposal>("proposal", proposal_json));
  ANALYSIS_TRY(versions, from_json_opt<gv::Versions>("versions", versions_json));
  ANALYSIS_TRY(state, from_json_opt<ValueMap>("state", state_json));
  // Read after the optional arguments, so their faults are reported first.
  ANALYSIS_TRY(predictions, from_json<gv::Predictions>("predictions", predictions_json));
  return to_json(gv::check_transaction_with_predictions(proposal, versions ? *versions : gv::Versions{}, opt_ptr(state),
                                                        predictions));
}

Text cwm_transitions_from_events(const std::string& events_jsonl, const OptText& initial_state_json,
                                 const OptText& actions_json) {
  ANALYSIS_TRY(initial, from_json_opt<ValueMap>("initial_state", initial_state_json));
  ANALYSIS_TRY(actions, from_json_opt<ValueMap>("actions", actions_json));
  ValueMap working = initial ? std::move(*initial) : ValueMap{};
  std::vector<gv::Transition> out;
  // Unreadable lines are skipped silently: the log is a tail and may start mid-record.
  const auto lines = gax_eventlog::read_event_lines(events_jsonl);
  for (const auto& event : lines.events) {
    if (event.kind != gax_eventlog::EventKind::state_changed) continue;
    auto it = event.data.find("changes");
    if (it == event.data.end() || !it->second.is_object()) continue;
    gv::Transition t;
    t.state_before = working;
    for (const auto& member : it->second.get_object()) {
      working.insert_or_assign(std::string(member.key()), member.value());
    }
    if (event.action_id) {
      const ValueMap::const_iterator found = actions ? actions->find(*event.action_id) : ValueMap::const_iterator{};
      if (actions && found != actions->end()) {
        t.action = found->second;
      } else {
        gax_json::Object id;
        id["id"] = *event.action_id;
        t.action = std::move(id);
      }
    }
    t.state_after = working;
    out.push_back(std::move(t));
  }
  return to_json(out);
}

Text cwm_score(const std::string& transitions_json, const std::string& predictions_json) {
  ANALYSIS_TRY(transitions, from_json<std::vector<gv::Transition>>("transitions", transitions_json));
  ANALYSIS_TRY(predictions, from_json<std::vector<gax_json::Value>>("predictions", predictions_json));
  std::vector<gv::PredictedOutcome> outcomes;
  outcomes.reserve(predictions.size());
  for (const auto& p : predictions) outcomes.push_back(gv::predicted_outcome_from_json(p));
  auto report = gv::score_predictions(transitions, outcomes);
  if (!report) return std::unexpected(std::move(report.error()));
  return to_json(*report);
}

Text simulate_with_predictions(const std::string& proposal_json, const std::string& predictions_json,
                               double min_accuracy, const OptText& initial_state_json) {
  ANALYSIS_TRY(proposal, from_json<ActionProposal>("proposal", proposal_json));
  ANALYSIS_TRY(initial, from_json_opt<ValueMap>("initial_state", initial_state_json));
  ANALYSIS_TRY(predictions, from_json<std::map<std::string, gv::GatedPrediction>>("predictions", predictions_json));
  const gv::GatedEffectModel model(std::move(predictions), min_accuracy);
  return to_json(gv::simulate_with_model(proposal, opt_ptr(initial), model));
}

}  // namespace gax_analysis
