// Self-evolution planner: which evolvable components of an agent to change in this cycle, under
// pressure and evidence thresholds and a cost budget.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "gax_json/json.hpp"

namespace gax_evolution::inline self_evolution {

enum class EvolvableComponent : std::uint8_t { memory, skills, harness, context, tools };

struct EvolutionSignals {
  double pressure = 0.0;
  std::uint64_t evidence = 0;
  std::uint64_t min_evidence = 0;
  double cost = 1.0;  // zero or less counts as 1.0
};

// JSON: {"component": ..., and the signal keys at the same level}.
struct ComponentState {
  EvolvableComponent component = EvolvableComponent::memory;
  EvolutionSignals signals;
};

struct EvolutionPolicy {
  double pressure_threshold = 0.2;
  double budget = std::numeric_limits<double>::infinity();
};

enum class EvolutionAction : std::uint8_t { evolve_now, defer, skip };
enum class DeferReason : std::uint8_t { insufficient_evidence, budget_exhausted };

struct EvolutionDecision {
  EvolvableComponent component = EvolvableComponent::memory;
  EvolutionAction action = EvolutionAction::skip;
  double priority = 0.0;
  std::optional<DeferReason> defer_reason;  // only for defer
  std::string reason;
};

struct EvolutionPlan {
  std::vector<EvolutionDecision> decisions;  // one per input component, in input order
  double spent = 0.0;
  std::vector<EvolvableComponent> evolve_now;  // in the order chosen (descending priority)
};

// The planner's JSON request: {"components": [...] (default []), "policy": {...} (optional)}.
struct EvolutionRequest {
  std::vector<ComponentState> components;
  std::optional<EvolutionPolicy> policy;
};

EvolutionPlan plan_evolution(const std::vector<ComponentState>& components, const EvolutionPolicy& policy);

}  // namespace gax_evolution::inline self_evolution

GAX_JSON_DECLARE(gax_evolution::self_evolution::EvolvableComponent)
GAX_JSON_DECLARE(gax_evolution::self_evolution::ComponentState)
GAX_JSON_DECLARE(gax_evolution::self_evolution::EvolutionPolicy)
GAX_JSON_DECLARE(gax_evolution::self_evolution::EvolutionAction)
GAX_JSON_DECLARE(gax_evolution::self_evolution::DeferReason)
GAX_JSON_DECLARE(gax_evolution::self_evolution::EvolutionDecision)
GAX_JSON_DECLARE(gax_evolution::self_evolution::EvolutionPlan)
GAX_JSON_DECLARE(gax_evolution::self_evolution::EvolutionRequest)
