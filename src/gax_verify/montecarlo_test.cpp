#include "gax_verify/montecarlo.hpp"

#include <gtest/gtest.h>

#include "gax_verify/internal/test_util.hpp"

namespace gax_verify {
namespace {
// The file's own names, apart from those of the test files batched with it.
namespace montecarlo_cases {

using testing::proposal;

MonteCarloResult run(const gax_ir::ActionProposal& p, const ToolSuccessRates& rates, MonteCarloConfig config,
                     const GoalCondition* goal = nullptr, const gax_ir::ValueMap* initial = nullptr) {
  auto r = simulate_monte_carlo(p, initial, rates, goal, config);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : MonteCarloResult{};
}

TEST(SplitMix64, KnownDrawsFromSeedZero) {
  SplitMix64 g(0);
  EXPECT_EQ(g.next_u64(), 0xE220A8397B1DCDAFULL);
  SplitMix64 h(0);
  EXPECT_EQ(h.next_f64(), 0.8833108082136426);
  EXPECT_EQ(h.next_f64(), 0.43152799704850997);
  EXPECT_EQ(h.next_f64(), 0.026433771592597743);
}

TEST(MonteCarlo, DefaultConfigAndReading) {
  auto c = testing::read<MonteCarloConfig>("{}");
  EXPECT_EQ(c.trials, 1000u);
  EXPECT_EQ(c.seed, 910022485546699937ULL);
  EXPECT_EQ(c.default_success_rate, 0.5);
  EXPECT_EQ(c.retry_attempts, 0u);
  auto arr = testing::read<MonteCarloConfig>("[5, 7]");
  EXPECT_EQ(arr.trials, 5u);
  EXPECT_EQ(arr.seed, 7u);
  EXPECT_EQ(testing::read_error<MonteCarloConfig>(R"({"seed":1,"seed":2})"), "duplicate field `seed`");
  EXPECT_EQ(testing::read_error<MonteCarloConfig>("true"),
            "invalid type: boolean `true`, expected struct MonteCarloConfig");
}

TEST(MonteCarlo, SeedZeroSingleDrawDecidesSuccess) {
  auto p = proposal(R"([{"id":"a","type":"tool_call","tool":"t"}])");
  MonteCarloConfig c{1, 0, 0.5, 0};
  EXPECT_EQ(run(p, {{"t", 0.9}}, c).action_outcomes[0].p_effects_landed, 1.0);
  EXPECT_EQ(run(p, {{"t", 0.88}}, c).action_outcomes[0].p_failed, 1.0);
}

TEST(MonteCarlo, RatesClampAndRetriesCountAttempts) {
  auto p = proposal(R"([{"id":"a","type":"tool_call","tool":"t"}])");
  MonteCarloConfig c{50, 3, 0.5, 2};
  auto zero = run(p, {{"t", 0.0}}, c);
  EXPECT_EQ(zero.action_outcomes[0].p_failed, 1.0);
  EXPECT_EQ(zero.tool_calls.min, 3u);
  EXPECT_EQ(zero.tool_calls.max, 3u);
  EXPECT_EQ(zero.tool_calls.mean, 3.0);
  auto one = run(p, {{"t", 1.0}}, c);
  EXPECT_EQ(one.tool_calls.max, 1u);
  EXPECT_EQ(one.p_all_effects_landed, 1.0);
  EXPECT_EQ(run(p, {{"t", 1.7}}, c).action_outcomes[0].p_effects_landed, 1.0);
  EXPECT_EQ(run(p, {{"t", -0.3}}, c).action_outcomes[0].p_failed, 1.0);
  MonteCarloConfig high{20, 3, 2.0, 0};
  EXPECT_EQ(run(p, {}, high).action_outcomes[0].p_effects_landed, 1.0);
}

TEST(MonteCarlo, NonToolActionsLandWithoutDrawsAndToollessCallsAreRejected) {
  auto p = proposal(R"([{"id":"w","type":"state_write","parameters":{"key":"k","value":1}},
                        {"id":"r","type":"state_read","parameters":{"key":"k"}},
                        {"id":"x","type":"tool_call"}])");
  auto r = run(p, {}, MonteCarloConfig{10, 1, 0.5, 0});
  EXPECT_EQ(r.tool_calls.max, 0u);
  EXPECT_EQ(r.action_outcomes[0].p_effects_landed, 1.0);
  EXPECT_EQ(r.action_outcomes[1].p_effects_landed, 1.0);
  EXPECT_EQ(r.action_outcomes[2].p_rejected, 1.0);
  EXPECT_EQ(r.actions_executed.p50, 2u);
  EXPECT_EQ(r.p_all_effects_landed, 0.0);
}

TEST(MonteCarlo, FailuresCascadeThroughState) {
  auto p = proposal(R"([{"id":"A","type":"tool_call","tool":"t","expected_effects":{"k":1}},
                        {"id":"B","type":"assertion","state_dependencies":["k"]}])");
  auto r = run(p, {{"t", 0.5}}, MonteCarloConfig{400, 11, 0.5, 0});
  ASSERT_GT(r.action_outcomes[0].p_failed, 0.0);
  EXPECT_EQ(r.action_outcomes[1].p_rejected, r.action_outcomes[0].p_failed);
  EXPECT_EQ(r.action_outcomes[0].mean_blast_radius, 1.0);
  EXPECT_EQ(r.action_outcomes[1].mean_blast_radius, 0.0);

  gax_ir::ValueMap init{{"k", gax_json::Value(0)}};
  auto seeded = run(p, {{"t", 0.5}}, MonteCarloConfig{400, 11, 0.5, 0}, nullptr, &init);
  EXPECT_EQ(seeded.action_outcomes[1].p_rejected, 0.0);
  EXPECT_EQ(seeded.action_outcomes[0].mean_blast_radius, 0.0);
  // k ends as 1 (A landed) or 0 (A failed); probabilities sum to p_present.
  ASSERT_EQ(seeded.state_distribution.size(), 1u);
  const auto& k = seeded.state_distribution[0];
  EXPECT_EQ(k.p_present, 1.0);
  ASSERT_EQ(k.values.size(), 2u);
  EXPECT_GE(k.values[0].probability, k.values[1].probability);
  EXPECT_EQ(k.values[0].probability + k.values[1].probability, 1.0);
}

TEST(MonteCarlo, ReproducibleAndSeedSensitive) {
  auto p = proposal(R"([{"id":"a","type":"tool_call","tool":"t","expected_effects":{"k":1}},
                        {"id":"b","type":"tool_call","tool":"u","state_dependencies":["k"]}])");
  MonteCarloConfig c{300, 42, 0.5, 1};
  const std::string one = gax_json::to_string(run(p, {{"t", 0.6}}, c));
  EXPECT_EQ(one, gax_json::to_string(run(p, {{"t", 0.6}}, c)));
  c.seed = 43;
  const std::string other = gax_json::to_string(run(p, {{"t", 0.6}}, c));
  EXPECT_NE(one, other);
  // Only the sampled numbers move: the same actions, in the same order, and the same settings.
  auto a = run(p, {{"t", 0.6}}, c);
  c.seed = 42;
  auto b = run(p, {{"t", 0.6}}, c);
  ASSERT_EQ(a.action_outcomes.size(), b.action_outcomes.size());
  EXPECT_EQ(a.action_outcomes[1].action_id, b.action_outcomes[1].action_id);
  EXPECT_EQ(a.trials, b.trials);
}

TEST(MonteCarlo, ZeroTrials) {
  auto p = proposal(R"([{"id":"a","type":"tool_call","tool":"t"}])");
  auto goal = testing::read<GoalCondition>(R"({"kind":"plan_achieved"})");
  auto with_goal = run(p, {}, MonteCarloConfig{0, 5, 0.5, 0}, &goal);
  EXPECT_EQ(
      gax_json::to_string(with_goal),
      R"({"trials":0,"seed":5,"p_goal_reached":0.0,"goal_underivable_conditions":["plan_achieved"],)"
      R"("p_all_effects_landed":0.0,"tool_calls":{"mean":0.0,"min":0,"p50":0,"p95":0,"max":0},)"
      R"("actions_executed":{"mean":0.0,"min":0,"p50":0,"p95":0,"max":0},"state_distribution":[],)"
      R"("action_outcomes":[{"action_id":"a","p_rejected":0.0,"p_failed":0.0,"p_effects_landed":0.0,"mean_blast_radius":0.0}]})");
  auto without = run(p, {}, MonteCarloConfig{0, 5, 0.5, 0});
  EXPECT_NE(gax_json::to_string(without).find(R"("p_goal_reached":null)"), std::string::npos);
}

TEST(MonteCarlo, EmptyProposalMirrorsInitialState) {
  gax_ir::ValueMap init{{"b", testing::json(R"({"y":1,"x":2})")}, {"a", gax_json::Value(1)}};
  auto r = run(proposal("[]"), {}, MonteCarloConfig{4, 1, 0.5, 0}, nullptr, &init);
  EXPECT_EQ(r.p_all_effects_landed, 1.0);
  EXPECT_EQ(gax_json::to_string(r.state_distribution),
            R"([{"key":"a","p_present":1.0,"values":[{"value":1,"probability":1.0}]},)"
            R"({"key":"b","p_present":1.0,"values":[{"value":{"x":2,"y":1},"probability":1.0}]}])");
}

TEST(MonteCarlo, GoalUnderivablesAndGoalRate) {
  auto goal = testing::read<GoalCondition>(
      R"({"kind":"all_of","conditions":[{"kind":"plan_achieved"},{"kind":"command","id":"c","expect_exit":0},
          {"kind":"any_of","conditions":[{"kind":"command","id":"c","expect_exit":1},{"kind":"state_predicate","key":"k","equals":1}]}]})");
  auto p = proposal(R"([{"id":"w","type":"state_write","parameters":{"key":"k","value":1}}])");
  auto r = run(p, {}, MonteCarloConfig{3, 1, 0.5, 0}, &goal);
  EXPECT_EQ(r.goal_underivable_conditions, (std::vector<std::string>{"command:c", "plan_achieved"}));
  EXPECT_EQ(r.p_goal_reached, 0.0);
  auto pred = testing::read<GoalCondition>(R"({"kind":"state_predicate","key":"k","equals":1.0})");
  auto met = run(p, {}, MonteCarloConfig{3, 1, 0.5, 0}, &pred);
  EXPECT_TRUE(met.goal_underivable_conditions.empty());
  EXPECT_EQ(met.p_goal_reached, 1.0);
}

TEST(MonteCarlo, IntegerAndFloatEndingsAreTwoValues) {
  auto p = proposal(R"([{"id":"a","type":"tool_call","tool":"t","expected_effects":{"n":1}}])");
  gax_ir::ValueMap init{{"n", gax_json::Value(1.0)}};
  auto r = run(p, {{"t", 0.5}}, MonteCarloConfig{200, 9, 0.5, 0}, nullptr, &init);
  ASSERT_EQ(r.state_distribution.at(0).values.size(), 2u);
}

TEST(MonteCarlo, PercentilesAreNearestRank) {
  // Ten tool calls per trial at rate 0.5: counts of attempts vary with retries.
  auto p = proposal(R"([{"id":"a","type":"tool_call","tool":"t"},{"id":"b","type":"tool_call","tool":"t"},
                        {"id":"c","type":"tool_call","tool":"t"}])");
  auto r = run(p, {}, MonteCarloConfig{1000, 77, 0.5, 3});
  EXPECT_LE(r.tool_calls.min, r.tool_calls.p50);
  EXPECT_LE(r.tool_calls.p50, r.tool_calls.p95);
  EXPECT_LE(r.tool_calls.p95, r.tool_calls.max);
  EXPECT_GE(r.tool_calls.min, 3u);
  EXPECT_LE(r.tool_calls.max, 12u);
  std::vector<std::uint32_t> xs;
  for (std::uint32_t i = 1000; i >= 1; --i) xs.push_back(i);
  auto d = make_distribution(xs);
  EXPECT_EQ(d.p50, 500u);
  EXPECT_EQ(d.p95, 950u);
  EXPECT_EQ(d.mean, 500.5);
  auto odd = make_distribution({9, 1, 5, 3, 7});
  EXPECT_EQ(odd.p50, 5u);  // index (5 + 1) / 2 - 1
  EXPECT_EQ(odd.p95, 9u);
  EXPECT_EQ(make_distribution({4}).p95, 4u);
  // With 3 trials at rate 1: every count is 1 per call.
  auto three = run(p, {{"t", 1.0}}, MonteCarloConfig{3, 1, 0.5, 0});
  EXPECT_EQ(three.tool_calls.p50, 3u);
}

TEST(MonteCarlo, OversizedRequestsAreRefused) {
  auto p = proposal("[]");
  auto many = simulate_monte_carlo(p, nullptr, {}, nullptr, MonteCarloConfig{kMaxTrials + 1, 0, 0.5, 0});
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error(), "trials must be at most 1000000, got 1000001");
  auto retries = simulate_monte_carlo(p, nullptr, {}, nullptr, MonteCarloConfig{1, 0, 0.5, kMaxRetryAttempts + 1});
  ASSERT_FALSE(retries.has_value());
  EXPECT_EQ(retries.error(), "retry_attempts must be at most 100, got 101");
  EXPECT_TRUE(simulate_monte_carlo(p, nullptr, {}, nullptr, MonteCarloConfig{kMaxTrials, 0, 0.5, kMaxRetryAttempts}));
  // The work is trials times actions: bounded on the product (one past it here), before any trial.
  std::string eleven = "[";
  for (int i = 0; i < 11; ++i)
    eleven += std::string(i ? "," : "") + R"({"id":"a)" + std::to_string(i) + R"(","type":"assertion"})";
  auto p11 = proposal(eleven + "]");
  auto product = simulate_monte_carlo(p11, nullptr, {}, nullptr, MonteCarloConfig{909'091, 0, 0.5, 0});
  ASSERT_FALSE(product.has_value());
  EXPECT_EQ(product.error(), "trials x actions must be at most 10000000, got 909091 x 11");
  EXPECT_TRUE(simulate_monte_carlo(p11, nullptr, {}, nullptr, MonteCarloConfig{1000, 0, 0.5, 0}));
}

}  // namespace montecarlo_cases
}  // namespace
}  // namespace gax_verify
