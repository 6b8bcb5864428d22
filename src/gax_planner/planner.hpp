// The proposal planner: verifies each candidate proposal for one goal, scores it from the
// verifier's findings, its size and shape, its token cost and optionally its tools' track record,
// and ranks the candidates best first. Pure; keeps nothing between calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gax_ir/actions.hpp"
#include "gax_json/json.hpp"
#include "gax_verify/verify.hpp"

namespace gax_planner {

// Tool name -> confidence, from the caller's history.
struct ToolFeedback {
  std::map<std::string, double> confidence;

  // Mean confidence over the proposal's tool calls that name a tool (duplicates counted), 0.5 for
  // a tool the map lacks; 1.0 when the proposal calls no named tool.
  double proposal_tool_confidence(const gax_ir::ActionProposal& proposal) const;
};

struct ScoredProposal {
  std::uint64_t index = 0;
  double score = 0.0;
  double validity = 0.0;
  double cost_efficiency = 0.0;
  std::uint64_t error_count = 0;
  std::uint64_t warning_count = 0;
  std::uint64_t action_count = 0;
  std::uint64_t tool_call_count = 0;
  std::uint64_t parallelism_levels = 0;
  bool valid = false;
  std::uint64_t state_keys_written = 0;
  bool has_write_conflicts = false;
  double historical_confidence = 1.0;
  std::uint64_t token_estimate = 0;
  double quality_per_token = 0.0;
  double outcome_value = 0.0;
};

// The ranking order, a strict weak order even when scores are NaN: a number before NaN, a higher
// score first, then (equal scores, or both NaN) fewer actions, then the lower index.
bool ranks_before(const ScoredProposal& x, const ScoredProposal& y);

// Compact JSON length in bytes divided by 4.
std::uint64_t estimate_proposal_tokens(const gax_ir::ActionProposal& proposal);

struct Planner {
  double cost_weight = 0.2;
  std::uint64_t action_budget = 20;     // 0 disables the term
  std::uint64_t tool_call_budget = 10;  // 0 disables the term
  double conflict_penalty = 0.15;
  double history_weight = 0.3;
  std::uint64_t token_budget = 4000;  // 0 disables the term
  double token_weight = 0.25;

  static constexpr std::uint64_t kVerifyActionLimit = 100;

  std::vector<ScoredProposal> rank(const std::vector<gax_ir::ActionProposal>& candidates,
                                   const gax_verify::State* initial_state = nullptr,
                                   const gax_verify::ToolNames* tool_names = nullptr) const;

  // Best first (see ranks_before).
  std::vector<ScoredProposal> rank_with_feedback(const std::vector<gax_ir::ActionProposal>& candidates,
                                                 const gax_verify::State* initial_state,
                                                 const gax_verify::ToolNames* tool_names,
                                                 const ToolFeedback* feedback) const;

  ScoredProposal score_indexed(std::uint64_t index, const gax_ir::ActionProposal& proposal,
                               const gax_verify::State* initial_state, const gax_verify::ToolNames* tool_names,
                               const ToolFeedback* feedback) const;
};

}  // namespace gax_planner

GAX_JSON_DECLARE(gax_planner::ScoredProposal)
