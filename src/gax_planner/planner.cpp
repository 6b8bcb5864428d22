/*
 * Turns each candidate proposal into a ScoredProposal and sorts the results. The verifier's
 * findings give a validity, the size, shape and token estimate give a cost efficiency, and the two
 * are blended by weight and then discounted by the confidence in the tools called. An error forces
 * the score to zero whatever the other terms say. Scoring looks at one proposal at a time, so
 * candidates meet only in the sort, which relies on each one's index as the last tie-break.
 */
#include "gax_planner/planner.hpp"

#include <algorithm>
#include <cmath>

#include "gax_json/record.hpp"

namespace gax_planner {
namespace {

// Limits to 0..1; a NaN stays NaN.
double clamp01(double x) { return x < 0.0 ? 0.0 : x > 1.0 ? 1.0 : x; }

// The unused share of a budget: 5 used of 20 gives 0.75, and use at or above the budget gives 0. A
// zero budget returns full marks before the division.
double efficiency(std::uint64_t used, std::uint64_t budget) {
  if (budget == 0) return 1.0;
  return 1.0 - std::min(static_cast<double>(used) / static_cast<double>(budget), 1.0);
}

}  // namespace

// NaN (from NaN feedback or weights) is not comparable with anything, which would leave the sort
// without an order; it ranks after every number instead.
bool ranks_before(const ScoredProposal& x, const ScoredProposal& y) {
  const bool x_nan = std::isnan(x.score);
  const bool y_nan = std::isnan(y.score);
  // When exactly one score is NaN, x goes first only if y is the NaN one.
  if (x_nan != y_nan) return y_nan;
  if (!x_nan) {
    // Two greater-than tests rather than one inequality, so equal scores fall through to the
    // tie-breaks below.
    if (x.score > y.score) return true;
    if (y.score > x.score) return false;
  }
  if (x.action_count != y.action_count) return x.action_count < y.action_count;
  return x.index < y.index;
}

// The integer division rounds down, so 4003 bytes still count as 1000 tokens.
std::uint64_t estimate_proposal_tokens(const gax_ir::ActionProposal& proposal) {
  return gax_json::to_string(proposal).size() / 4;
}

double ToolFeedback::proposal_tool_confidence(const gax_ir::ActionProposal& proposal) const {
  double sum = 0.0;
  std::size_t count = 0;
  for (const auto& a : proposal.actions) {
    if (a.type != gax_ir::ActionType::tool_call || !a.tool) continue;
    auto it = confidence.find(*a.tool);
    // A tool without history counts as 0.5, so with one known tool at 0.9 the mean of the two is
    // 0.7.
    sum += it == confidence.end() ? 0.5 : it->second;
    ++count;
  }
  return count == 0 ? 1.0 : sum / static_cast<double>(count);
}

ScoredProposal Planner::score_indexed(std::uint64_t index, const gax_ir::ActionProposal& proposal,
                                      const gax_verify::State* initial_state, const gax_verify::ToolNames* tool_names,
                                      const ToolFeedback* feedback) const {
  // The conflicts count here, one warning each; listing them would be quadratic on a run of
  // writers of one key.
  const auto tally = gax_verify::verify_tally(proposal, initial_state, tool_names, kVerifyActionLimit);
  const gax_verify::VerifyResult& verified = tally.result;
  ScoredProposal s;
  s.index = index;
  for (const auto& issue : verified.issues) {
    if (issue.severity == "error") ++s.error_count;
    if (issue.severity == "warning") ++s.warning_count;
  }
  // Each conflict is also a warning, so with the default penalty it costs validity 0.1 + 0.15: one
  // conflict and nothing else gives 0.75.
  s.warning_count += tally.conflict_count;
  s.action_count = proposal.actions.size();
  // Counts tool calls that name no tool as well, while proposal_tool_confidence skips those.
  s.tool_call_count = static_cast<std::uint64_t>(
      std::count_if(proposal.actions.begin(), proposal.actions.end(),
                    [](const gax_ir::Action& a) { return a.type == gax_ir::ActionType::tool_call; }));
  s.parallelism_levels = verified.execution_levels.size();
  s.valid = verified.valid;
  s.state_keys_written = verified.simulated_state.size();
  s.has_write_conflicts = tally.conflict_count > 0;
  s.token_estimate = estimate_proposal_tokens(proposal);

  const double conflicts = static_cast<double>(tally.conflict_count);
  // The 0.1 floor keeps a proposal with many warnings above one with errors, whose validity is 0.
  s.validity = s.error_count > 0
                   ? 0.0
                   : std::max(1.0 - 0.1 * static_cast<double>(s.warning_count) - conflicts * conflict_penalty, 0.1);
  const double action_eff = efficiency(s.action_count, action_budget);
  const double tool_eff = efficiency(s.tool_call_count, tool_call_budget);
  const double n = static_cast<double>(s.action_count);
  const double levels = static_cast<double>(s.parallelism_levels);
  // Two actions in one level give 1 - 1/2 = 0.5, and a chain with one action per level gives 0. A
  // single action has nothing to run beside, so it earns no credit.
  const double parallelism = (s.action_count >= 2 && s.parallelism_levels > 0) ? 1.0 - std::min(levels / n, 1.0) : 0.0;
  const double token_eff = efficiency(s.token_estimate, token_budget);
  // With this argument order a NaN weight becomes 0, whereas clamp01 would pass it on into the
  // score.
  const double w = std::min(1.0, std::max(0.0, token_weight));
  s.cost_efficiency = clamp01((1.0 - w) * (0.4 * action_eff + 0.4 * tool_eff + 0.2 * parallelism) + w * token_eff);
  s.historical_confidence = feedback ? feedback->proposal_tool_confidence(proposal) : 1.0;
  // Skipping the formula also keeps NaN feedback out, so an erroneous proposal scores a plain 0
  // and ranks before a NaN.
  if (s.error_count > 0) {
    s.score = 0.0;
  } else {
    const double a = clamp01(cost_weight);
    const double h = clamp01(history_weight);
    // History can only scale the blend down to 1 - h when confidences lie in 0..1: with h = 0.3
    // and confidence 0.5 the factor is 0.15 + 0.7 = 0.85.
    s.score = (a * s.cost_efficiency + (1.0 - a) * s.validity) * (h * s.historical_confidence + 1.0 - h);
  }
  s.quality_per_token = s.token_estimate > 0 ? s.score / static_cast<double>(s.token_estimate) : s.score;
  s.outcome_value = 0.0;
  return s;
}

std::vector<ScoredProposal> Planner::rank_with_feedback(const std::vector<gax_ir::ActionProposal>& candidates,
                                                        const gax_verify::State* initial_state,
                                                        const gax_verify::ToolNames* tool_names,
                                                        const ToolFeedback* feedback) const {
  std::vector<ScoredProposal> out;
  out.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // The index records the position in the input, which is how a caller finds the proposal again
    // after the sort.
    out.push_back(score_indexed(i, candidates[i], initial_state, tool_names, feedback));
  }
  std::stable_sort(out.begin(), out.end(), ranks_before);
  return out;
}

std::vector<ScoredProposal> Planner::rank(const std::vector<gax_ir::ActionProposal>& candidates,
                                          const gax_verify::State* initial_state,
                                          const gax_verify::ToolNames* tool_names) const {
  return rank_with_feedback(candidates, initial_state, tool_names, nullptr);
}

}  // namespace gax_planner

using gax_json::field;
using gax_planner::ScoredProposal;

// The fields are written in the order listed here, and a test compares the exact JSON text, so
// reordering them changes the output.
GAX_JSON_RECORD(
    ScoredProposal, "ScoredProposal", field("index", &ScoredProposal::index), field("score", &ScoredProposal::score),
    field("validity", &ScoredProposal::validity), field("cost_efficiency", &ScoredProposal::cost_efficiency),
    field("error_count", &ScoredProposal::error_count), field("warning_count", &ScoredProposal::warning_count),
    field("action_count", &ScoredProposal::action_count), field("tool_call_count", &ScoredProposal::tool_call_count),
    field("parallelism_levels", &ScoredProposal::parallelism_levels), field("valid", &ScoredProposal::valid),
    field("state_keys_written", &ScoredProposal::state_keys_written),
    field("has_write_conflicts", &ScoredProposal::has_write_conflicts),
    field("historical_confidence", &ScoredProposal::historical_confidence),
    field("token_estimate", &ScoredProposal::token_estimate),
    field("quality_per_token", &ScoredProposal::quality_per_token),
    field("outcome_value", &ScoredProposal::outcome_value))
