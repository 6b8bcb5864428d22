#include "gax_evolution/self_evolution.hpp"

#include <gtest/gtest.h>

namespace gax_evolution::inline self_evolution {
namespace {

// Reads a request, plans it as the JSON entry does, and returns the plan's JSON.
std::string plan_json(std::string_view request) {
  auto req = gax_json::from_str<EvolutionRequest>(request);
  if (!req) {
    ADD_FAILURE() << req.error().message();
    return {};
  }
  return gax_json::to_string(plan_evolution(req->components, req->policy.value_or(EvolutionPolicy{})));
}

TEST(PlanEvolution, WorkedExample) {
  EXPECT_EQ(
      plan_json(
          R"({"components":[{"component":"memory","pressure":0.9,"cost":3},{"component":"skills","pressure":0.6,"cost":1},)"
          R"({"component":"tools","pressure":0.1},{"component":"harness","pressure":0.5,"evidence":1,"min_evidence":3}],)"
          R"("policy":{"budget":3}})"),
      R"({"decisions":[)"
      R"({"component":"memory","action":"defer","priority":0.3,"defer_reason":"budget_exhausted",)"
      R"("reason":"priority 0.300 but cost 3.00 exceeds remaining budget 2.00 — deferring"},)"
      R"({"component":"skills","action":"evolve_now","priority":0.6,)"
      R"("reason":"pressure 0.60, evidence sufficient, priority 0.600 — evolve now"},)"
      R"({"component":"tools","action":"skip","priority":0.0,)"
      R"("reason":"pressure 0.10 below threshold 0.20 — no cause to evolve"},)"
      R"({"component":"harness","action":"defer","priority":0.0,"defer_reason":"insufficient_evidence",)"
      R"("reason":"under pressure (0.50) but only 1 of 3 evidence — deferring to avoid overfitting"}],)"
      R"("spent":1.0,"evolve_now":["skills"]})");
}

TEST(PlanEvolution, EmptyAndDefaults) {
  EXPECT_EQ(plan_json("{}"), R"({"decisions":[],"spent":0.0,"evolve_now":[]})");
  EXPECT_EQ(plan_json(R"({"components":[],"policy":null})"), R"({"decisions":[],"spent":0.0,"evolve_now":[]})");
  // No signals: pressure 0 is skipped under the default threshold.
  EXPECT_EQ(plan_json(R"({"components":[{"component":"tools"}]})"),
            R"({"decisions":[{"component":"tools","action":"skip","priority":0.0,)"
            R"("reason":"pressure 0.00 below threshold 0.20 — no cause to evolve"}],"spent":0.0,"evolve_now":[]})");
}

std::vector<ComponentState> states(std::initializer_list<std::pair<double, double>> pressure_cost) {
  std::vector<ComponentState> out;
  const EvolvableComponent order[] = {EvolvableComponent::memory, EvolvableComponent::skills,
                                      EvolvableComponent::harness, EvolvableComponent::context,
                                      EvolvableComponent::tools};
  std::size_t i = 0;
  for (auto [p, c] : pressure_cost) {
    ComponentState s;
    s.component = order[i++ % 5];
    s.signals.pressure = p;
    s.signals.cost = c;
    out.push_back(s);
  }
  return out;
}

TEST(PlanEvolution, GreedyBudgetAndOrdering) {
  // Unlimited budget: everything qualifying evolves, by descending priority.
  auto plan = plan_evolution(states({{0.3, 1}, {0.9, 1}, {0.2, 1}}), {});
  EXPECT_EQ(plan.evolve_now,
            (std::vector<EvolvableComponent>{EvolvableComponent::skills, EvolvableComponent::memory,
                                             EvolvableComponent::harness}));  // 0.2 == threshold passes
  EXPECT_EQ(plan.spent, 3.0);

  // Budget 3: (0.6,1) evolves, (0.9,3) is deferred with 2.00 left, (0.4,2) still fits.
  plan = plan_evolution(states({{0.6, 1}, {0.9, 3}, {0.4, 2}}), EvolutionPolicy{0.2, 3.0});
  EXPECT_EQ(plan.decisions[0].action, EvolutionAction::evolve_now);
  EXPECT_EQ(plan.decisions[1].action, EvolutionAction::defer);
  EXPECT_EQ(plan.decisions[1].reason, "priority 0.300 but cost 3.00 exceeds remaining budget 2.00 — deferring");
  EXPECT_EQ(plan.decisions[2].action, EvolutionAction::evolve_now);
  EXPECT_DOUBLE_EQ(plan.decisions[2].priority, 0.2);
  EXPECT_EQ(plan.spent, 3.0);

  // Zero or negative cost counts as 1.0.
  plan = plan_evolution(states({{0.5, 0}, {0.5, -4}}), {});
  EXPECT_EQ(plan.decisions[0].priority, 0.5);
  EXPECT_EQ(plan.decisions[1].priority, 0.5);
  EXPECT_EQ(plan.spent, 2.0);

  // Budget 0 defers every candidate and prints the remaining budget as 0.00.
  plan = plan_evolution(states({{0.5, 0}}), EvolutionPolicy{0.2, 0.0});
  EXPECT_EQ(plan.decisions[0].defer_reason, DeferReason::budget_exhausted);
  EXPECT_EQ(plan.decisions[0].reason, "priority 0.500 but cost 1.00 exceeds remaining budget 0.00 — deferring");

  // Equal priorities: the earlier one gets the budget; a repeated component decides twice.
  auto twice = states({{0.5, 1}, {0.5, 1}});
  twice[1].component = twice[0].component;
  plan = plan_evolution(twice, EvolutionPolicy{0.2, 1.0});
  EXPECT_EQ(plan.decisions[0].action, EvolutionAction::evolve_now);
  EXPECT_EQ(plan.decisions[1].action, EvolutionAction::defer);
  plan = plan_evolution(twice, {});
  EXPECT_EQ(plan.evolve_now, (std::vector<EvolvableComponent>{EvolvableComponent::memory, EvolvableComponent::memory}));
}

TEST(PlanEvolution, NanPressureIsHandledWithoutDisorder) {
  auto in = states({{0.5, 1}, {std::numeric_limits<double>::quiet_NaN(), 1}, {0.9, 1}, {0.7, 1}});
  const auto plan = plan_evolution(in, {});
  EXPECT_EQ(plan.decisions.size(), 4u);
  EXPECT_EQ(plan.evolve_now.size(), 4u);
}

TEST(PlanEvolutionJson, ReaderRejectsBadComponents) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"components":[{"pressure":1}]})", "missing field `component`"},
      {R"({"components":[{"component":"brain"}]})",
       "unknown variant `brain`, expected one of `memory`, `skills`, `harness`, `context`, `tools`"},
      {R"({"components":[{"component":"tools","evidence":-1}]})", "invalid value: integer `-1`, expected u64"},
      {R"({"components":[{"component":"tools","evidence":1.5}]})", "invalid type: floating point `1.5`, expected u64"},
  };
  for (const auto& c : cases) {
    auto r = gax_json::from_str<EvolutionRequest>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().text, c.error) << c.json;
  }
}

}  // namespace
}  // namespace gax_evolution::inline self_evolution
