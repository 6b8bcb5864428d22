#include "gax_evolution/self_evolution.hpp"

#include "gax_evolution/internal/fixed_point.hpp"
#include "gax_evolution/internal/stable_order.hpp"
#include "gax_json/record.hpp"

namespace gax_evolution::inline self_evolution {

namespace {

struct Candidate {
  std::size_t position;
  double pressure;
  double priority;
  double cost;
};

}  // namespace

EvolutionPlan plan_evolution(const std::vector<ComponentState>& components, const EvolutionPolicy& policy) {
  EvolutionPlan plan;
  plan.decisions.resize(components.size());
  std::vector<Candidate> candidates;

  for (std::size_t i = 0; i < components.size(); ++i) {
    const auto& c = components[i];
    const auto& s = c.signals;
    auto& d = plan.decisions[i];
    d.component = c.component;
    if (s.pressure < policy.pressure_threshold) {
      d.action = EvolutionAction::skip;
      d.reason = "pressure " + fixed_point(s.pressure, 2) + " below threshold " +
                 fixed_point(policy.pressure_threshold, 2) + " \u2014 no cause to evolve";
    } else if (s.evidence >= s.min_evidence) {
      const double cost = s.cost > 0.0 ? s.cost : 1.0;
      candidates.push_back({i, s.pressure, s.pressure / cost, cost});
    } else {
      d.action = EvolutionAction::defer;
      d.defer_reason = DeferReason::insufficient_evidence;
      d.reason = "under pressure (" + fixed_point(s.pressure, 2) + ") but only " + std::to_string(s.evidence) + " of " +
                 std::to_string(s.min_evidence) + " evidence \u2014 deferring to avoid overfitting";
    }
  }

  // Highest priority first; equal (or incomparable) priorities keep input order.
  stable_order(candidates, [](const Candidate& a, const Candidate& b) { return a.priority > b.priority; });

  for (const auto& cand : candidates) {
    auto& d = plan.decisions[cand.position];
    d.priority = cand.priority;
    if (plan.spent + cand.cost <= policy.budget) {
      d.action = EvolutionAction::evolve_now;
      d.reason = "pressure " + fixed_point(cand.pressure, 2) + ", evidence sufficient, priority " +
                 fixed_point(cand.priority, 3) + " \u2014 evolve now";
      plan.evolve_now.push_back(d.component);
      plan.spent += cand.cost;
    } else {
      d.action = EvolutionAction::defer;
      d.defer_reason = DeferReason::budget_exhausted;
      d.reason = "priority " + fixed_point(cand.priority, 3) + " but cost " + fixed_point(cand.cost, 2) +
                 " exceeds remaining budget " + fixed_point(policy.budget - plan.spent, 2) + " \u2014 deferring";
    }
  }
  return plan;
}

}  // namespace gax_evolution::inline self_evolution

namespace se = gax_evolution::self_evolution;
using gax_json::field;

GAX_JSON_ENUM(se::EvolvableComponent, "EvolvableComponent", (se::EvolvableComponent::memory, "memory"),
              (se::EvolvableComponent::skills, "skills"), (se::EvolvableComponent::harness, "harness"),
              (se::EvolvableComponent::context, "context"), (se::EvolvableComponent::tools, "tools"))
GAX_JSON_ENUM(se::EvolutionAction, "EvolutionAction", (se::EvolutionAction::evolve_now, "evolve_now"),
              (se::EvolutionAction::defer, "defer"), (se::EvolutionAction::skip, "skip"))
GAX_JSON_ENUM(se::DeferReason, "DeferReason", (se::DeferReason::insufficient_evidence, "insufficient_evidence"),
              (se::DeferReason::budget_exhausted, "budget_exhausted"))

// The signals sit beside "component" in one object; read through a flat record.
namespace gax_evolution::inline self_evolution::detail {
struct FlatComponentState {
  EvolvableComponent component = EvolvableComponent::memory;
  double pressure = 0.0;
  std::uint64_t evidence = 0;
  std::uint64_t min_evidence = 0;
  double cost = 1.0;
};
}  // namespace gax_evolution::inline self_evolution::detail
namespace sed = gax_evolution::self_evolution::detail;
GAX_JSON_DECLARE(sed::FlatComponentState)
GAX_JSON_RECORD(sed::FlatComponentState, "ComponentState", field("component", &sed::FlatComponentState::component),
                field("pressure", &sed::FlatComponentState::pressure).defaulted(),
                field("evidence", &sed::FlatComponentState::evidence).defaulted(),
                field("min_evidence", &sed::FlatComponentState::min_evidence).defaulted(),
                field("cost", &sed::FlatComponentState::cost).defaulted())

namespace {
sed::FlatComponentState flatten(const se::ComponentState& c) {
  return {c.component, c.signals.pressure, c.signals.evidence, c.signals.min_evidence, c.signals.cost};
}
}  // namespace

std::expected<se::ComponentState, gax_json::Error> gax_json::Codec<se::ComponentState>::read(const gax_json::Node& n) {
  auto flat = gax_json::Codec<sed::FlatComponentState>::read(n);
  if (!flat) return std::unexpected(std::move(flat.error()));
  return se::ComponentState{flat->component, {flat->pressure, flat->evidence, flat->min_evidence, flat->cost}};
}
void gax_json::Codec<se::ComponentState>::write(gax_json::Writer& w, const se::ComponentState& v) {
  gax_json::Codec<sed::FlatComponentState>::write(w, flatten(v));
}
void gax_json::Codec<se::ComponentState>::write_members(gax_json::Writer& w, const se::ComponentState& v) {
  gax_json::Codec<sed::FlatComponentState>::write_members(w, flatten(v));
}
std::string_view gax_json::Codec<se::ComponentState>::expecting() {
  return gax_json::Codec<sed::FlatComponentState>::expecting();
}

GAX_JSON_RECORD(se::EvolutionPolicy, "EvolutionPolicy",
                field("pressure_threshold", &se::EvolutionPolicy::pressure_threshold).defaulted(),
                field("budget", &se::EvolutionPolicy::budget).defaulted())
GAX_JSON_RECORD(se::EvolutionDecision, "EvolutionDecision", field("component", &se::EvolutionDecision::component),
                field("action", &se::EvolutionDecision::action), field("priority", &se::EvolutionDecision::priority),
                field("defer_reason", &se::EvolutionDecision::defer_reason),
                field("reason", &se::EvolutionDecision::reason))
GAX_JSON_RECORD(se::EvolutionPlan, "EvolutionPlan", field("decisions", &se::EvolutionPlan::decisions),
                field("spent", &se::EvolutionPlan::spent), field("evolve_now", &se::EvolutionPlan::evolve_now))
GAX_JSON_RECORD(se::EvolutionRequest, "EvolutionRequest",
                field("components", &se::EvolutionRequest::components).defaulted(),
                field("policy", &se::EvolutionRequest::policy))
