#include "gax_evolution/cascade.hpp"

#include <algorithm>

#include "gax_json/record.hpp"

namespace gax_evolution::inline cascade {

namespace {
// NaN stays NaN, as it compares false everywhere below.
double clamp01(double v) { return v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v; }
}  // namespace

CascadeOutcome decide_cascade(const CascadePolicy& policy, double current_confidence) {
  const double current = clamp01(current_confidence);
  const double target = clamp01(policy.confidence_target);
  if (current >= target) return AlreadyConfident{current};

  double spent = 0.0;
  double best = current;
  std::optional<CascadeTier> best_tier;
  double best_cost = 0.0;
  for (const auto& t : policy.tiers) {
    spent += t.cost;
    if (spent > policy.budget) break;
    const double expected = clamp01(t.expected_confidence);
    if (expected >= target) return Accept{t.tier, expected, spent};
    if (expected > best) {
      best = expected;
      best_tier = t.tier;
      best_cost = spent;
    }
  }
  return Exhausted{best_tier, best, best_cost};
}

}  // namespace gax_evolution::inline cascade

namespace cc = gax_evolution::cascade;
using gax_json::field;

GAX_JSON_ENUM(cc::CascadeTier, "CascadeTier", (cc::CascadeTier::self_reflect, "self_reflect"),
              (cc::CascadeTier::tool_verify, "tool_verify"), (cc::CascadeTier::human_expert, "human_expert"))
GAX_JSON_RECORD(cc::TierSpec, "TierSpec", field("tier", &cc::TierSpec::tier), field("cost", &cc::TierSpec::cost),
                field("expected_confidence", &cc::TierSpec::expected_confidence))
GAX_JSON_RECORD(cc::CascadePolicy, "CascadePolicy", field("confidence_target", &cc::CascadePolicy::confidence_target),
                field("budget", &cc::CascadePolicy::budget), field("tiers", &cc::CascadePolicy::tiers))
GAX_JSON_RECORD(cc::AlreadyConfident, "AlreadyConfident", field("confidence", &cc::AlreadyConfident::confidence))
GAX_JSON_RECORD(cc::Accept, "Accept", field("tier", &cc::Accept::tier), field("confidence", &cc::Accept::confidence),
                field("cost_spent", &cc::Accept::cost_spent))
GAX_JSON_RECORD(cc::Exhausted, "Exhausted", field("best_tier", &cc::Exhausted::best_tier).write_null(),
                field("confidence", &cc::Exhausted::confidence), field("cost_spent", &cc::Exhausted::cost_spent))
GAX_JSON_TAGGED(cc::CascadeOutcome, "CascadeOutcome", "decision", (cc::AlreadyConfident, "already_confident"),
                (cc::Accept, "accept"), (cc::Exhausted, "exhausted"))
