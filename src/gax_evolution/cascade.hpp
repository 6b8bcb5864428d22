// Knowledge cascade: whether, and how far, to escalate to costlier sources of knowledge to reach a
// confidence target within a budget.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "gax_json/json.hpp"

namespace gax_evolution::inline cascade {

enum class CascadeTier : std::uint8_t { self_reflect, tool_verify, human_expert };

struct TierSpec {
  CascadeTier tier = CascadeTier::self_reflect;
  double cost = 0.0;
  double expected_confidence = 0.0;
};

struct CascadePolicy {
  double confidence_target = 0.0;
  double budget = 0.0;
  std::vector<TierSpec> tiers;  // climbed in this order
};

struct AlreadyConfident {
  double confidence = 0.0;
};
struct Accept {
  CascadeTier tier = CascadeTier::self_reflect;
  double confidence = 0.0;
  double cost_spent = 0.0;
};
struct Exhausted {
  std::optional<CascadeTier> best_tier;  // written as null when none
  double confidence = 0.0;
  double cost_spent = 0.0;
};
// JSON tagged by "decision": "already_confident", "accept", "exhausted".
using CascadeOutcome = std::variant<AlreadyConfident, Accept, Exhausted>;

// Climbs the ladder paying for every tier passed; the first tier that reaches the target within
// the budget wins.
CascadeOutcome decide_cascade(const CascadePolicy& policy, double current_confidence);

}  // namespace gax_evolution::inline cascade

GAX_JSON_DECLARE(gax_evolution::cascade::CascadeTier)
GAX_JSON_DECLARE(gax_evolution::cascade::TierSpec)
GAX_JSON_DECLARE(gax_evolution::cascade::CascadePolicy)
GAX_JSON_DECLARE(gax_evolution::cascade::AlreadyConfident)
GAX_JSON_DECLARE(gax_evolution::cascade::Accept)
GAX_JSON_DECLARE(gax_evolution::cascade::Exhausted)
GAX_JSON_DECLARE(gax_evolution::cascade::CascadeOutcome)
