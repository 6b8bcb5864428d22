#include "gax_verify/cwm.hpp"

#include <gtest/gtest.h>

#include "gax_verify/internal/test_util.hpp"

namespace gax_verify {
namespace {

using testing::json;
using testing::proposal;
using testing::state;

std::string text(const State& s) { return gax_json::write(gax_json::to_value(s)); }

GatedEffectModel model(std::string_view table, double min_accuracy) {
  return GatedEffectModel(testing::read<std::map<std::string, GatedPrediction>>(table), min_accuracy);
}

TEST(CwmSimulation, GateDecidesBetweenPredictionAndDeclaredEffects) {
  auto p = proposal(R"([{"id":"a","type":"tool_call","tool":"t","expected_effects":{"declared":1}},
                        {"id":"b","type":"tool_call","tool":"t","expected_effects":{"declared_b":1}}])");
  const char* table = R"({"a":{"effects":{"pa":1},"accuracy":0.8},"b":{"effects":{"pb":2},"accuracy":0.79},
                          "ghost":{"effects":{"g":1},"accuracy":1.0}})";
  EXPECT_EQ(text(simulate_with_model(p, nullptr, model(table, 0.8))), R"({"declared_b":1,"pa":1})");
  EXPECT_EQ(text(simulate_with_model(p, nullptr, model(table, 0.5))), R"({"pa":1,"pb":2})");
  EXPECT_EQ(text(simulate_with_model(p, nullptr, model(table, std::nan("")))), R"({"declared":1,"declared_b":1})");
}

TEST(CwmSimulation, StateWriteKeyFirstThenPredictionWins) {
  auto p = proposal(R"([{"id":"w","type":"state_write","parameters":{"key":"k","value":1},
                         "expected_effects":{"e":1},"preconditions":[{"key":"zz","operator":"exists"}]}])");
  EXPECT_EQ(text(simulate_with_model(p, nullptr, model(R"({"w":{"effects":{"k":2,"m":3},"accuracy":1}})", 0.5))),
            R"({"k":2,"m":3})");
  // Preconditions are not checked: without a prediction the declared effects land.
  EXPECT_EQ(text(simulate_with_model(p, nullptr, model("{}", 0.5))), R"({"e":1,"k":1})");
  auto init = state(R"({"x":[1]})");
  EXPECT_EQ(text(simulate_with_model(proposal("[]"), &init, model("{}", 0.5))), R"({"x":[1]})");
}

TEST(CwmPrediction, ReadingRules) {
  EXPECT_EQ(testing::read_error<GatedPrediction>(R"({"effects":{}})"), "missing field `accuracy`");
  EXPECT_EQ(testing::read_error<GatedPrediction>(R"([{}, 0.5])"), "<ok>");
  EXPECT_EQ(testing::read_error<GatedPrediction>(R"("x")"),
            "invalid type: string \"x\", expected struct GatedPrediction");
  EXPECT_EQ(testing::read_error<Transition>(R"({"state_before":{},"state_after":{}})"), "missing field `action`");
  EXPECT_EQ(testing::read_error<Transition>(R"([{}, null, {}])"), "<ok>");
}

TEST(CwmEquality, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"1", "1.0", true},
      {"\"1\"", "1", false},
      {"[1,2]", "[2,1]", false},
      {R"({"a":1,"b":[1.0]})", R"({"b":[1],"a":1})", true},
      {"9007199254740993", "9007199254740992", true},
      {"null", "null", true},
      {"null", "false", false},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(values_equal(json(c.a), json(c.b)), c.equal) << c.a << " vs " << c.b;
  EXPECT_FALSE(states_equal(state(R"({"n":1})"), state(R"({"n":1,"x":null})")));
  EXPECT_TRUE(states_equal(state(R"({"n":1})"), state(R"({"n":1.0})")));
}

TEST(CwmScore, MixedOutcomes) {
  auto transitions = testing::read<std::vector<Transition>>(R"([
    {"state_before":{},"action":{"id":"a"},"state_after":{"n":1.0}},
    {"state_before":{},"action":null,"state_after":{"n":2}},
    {"state_before":{},"action":"c","state_after":{"n":3}}])");
  std::vector<PredictedOutcome> outcomes{predicted_outcome_from_json(json(R"({"n":1})")),
                                         predicted_outcome_from_json(json(R"({"error":"timeout"})")),
                                         predicted_outcome_from_json(json(R"({"n":"3"})"))};
  auto r = score_predictions(transitions, outcomes);
  ASSERT_TRUE(r);
  EXPECT_EQ(gax_json::to_string(*r), R"({"total":3,"correct":1,"errored":1,"accuracy":0.3333333333333333,"failures":[)"
                                     R"({"index":1,"action":null,"expected":{"n":2},"error":"timeout"},)"
                                     R"({"index":2,"action":"c","expected":{"n":3},"predicted":{"n":"3"}}]})");
}

TEST(CwmScore, EmptyAndMismatchedLists) {
  auto empty = score_predictions({}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->total, 0u);
  EXPECT_EQ(empty->accuracy, 0.0);
  std::vector<Transition> three(3);
  std::vector<PredictedOutcome> two(2);
  EXPECT_EQ(score_predictions(three, two).error(), "transitions (3) and predictions (2) differ in length");
}

TEST(CwmScore, OutcomeForms) {
  EXPECT_EQ(predicted_outcome_from_json(json(R"({"error":5})")).error, "error");
  EXPECT_EQ(predicted_outcome_from_json(json("[1,\"a\"]")).error, "prediction is not an object: [1,\"a\"]");
  auto s = predicted_outcome_from_json(json(R"({"k":null})"));
  ASSERT_TRUE(s.predicted);
  EXPECT_EQ(s.predicted->size(), 1u);
}

}  // namespace
}  // namespace gax_verify
