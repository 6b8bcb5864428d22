#include "gax_evolution/cascade.hpp"

#include <gtest/gtest.h>

namespace gax_evolution::inline cascade {
namespace {

std::string decide_json(double current, std::string_view policy) {
  auto p = gax_json::from_str<CascadePolicy>(policy);
  if (!p) {
    ADD_FAILURE() << p.error().message();
    return {};
  }
  return gax_json::to_string(decide_cascade(*p, current));
}

constexpr const char* kLadder = R"([{"tier":"self_reflect","cost":1,"expected_confidence":0.6},)"
                                R"({"tier":"tool_verify","cost":3,"expected_confidence":0.85},)"
                                R"({"tier":"human_expert","cost":20,"expected_confidence":0.99}])";

std::string policy(const char* target, const char* budget, const char* tiers) {
  return std::string(R"({"confidence_target":)") + target + R"(,"budget":)" + budget + R"(,"tiers":)" + tiers + "}";
}

TEST(DecideCascade, Outcomes) {
  struct Case {
    const char* name;
    double current;
    std::string policy;
    const char* outcome;
  };
  const Case cases[] = {
      {"already confident", 0.95, policy("0.9", "0", kLadder), R"({"decision":"already_confident","confidence":0.95})"},
      {"both clamp to one", 1.3, policy("1.2", "0", "[]"), R"({"decision":"already_confident","confidence":1.0})"},
      {"budget stops the climb", 0.5, policy("0.9", "10", kLadder),
       R"({"decision":"exhausted","best_tier":"tool_verify","confidence":0.85,"cost_spent":4.0})"},
      {"spend equal to the budget is affordable", 0.5, policy("0.9", "24", kLadder),
       R"({"decision":"accept","tier":"human_expert","confidence":0.99,"cost_spent":24.0})"},
      {"empty ladder", -0.5, policy("0.9", "10", "[]"),
       R"({"decision":"exhausted","best_tier":null,"confidence":0.0,"cost_spent":0.0})"},
      {"nothing beats the current confidence", 0.7,
       policy("0.9", "10", R"([{"tier":"self_reflect","cost":1,"expected_confidence":0.7}])"),
       R"({"decision":"exhausted","best_tier":null,"confidence":0.7,"cost_spent":0.0})"},
      {"equal expectations keep the earlier tier", 0.1,
       policy(
           "0.9", "10",
           R"([{"tier":"tool_verify","cost":1,"expected_confidence":0.5},{"tier":"self_reflect","cost":1,"expected_confidence":0.5}])"),
       R"({"decision":"exhausted","best_tier":"tool_verify","confidence":0.5,"cost_spent":1.0})"},
      {"first tier in order wins, not the cheapest", 0.1,
       policy(
           "0.8", "100",
           R"([{"tier":"human_expert","cost":50,"expected_confidence":0.95},{"tier":"self_reflect","cost":1,"expected_confidence":0.9}])"),
       R"({"decision":"accept","tier":"human_expert","confidence":0.95,"cost_spent":50.0})"},
      {"expected confidence clamps", 0.1,
       policy("2", "5", R"([{"tier":"tool_verify","cost":1,"expected_confidence":7}])"),
       R"({"decision":"accept","tier":"tool_verify","confidence":1.0,"cost_spent":1.0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_json(c.current, c.policy), c.outcome) << c.name;
}

TEST(DecideCascade, PolicyReaderErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"budget":1,"tiers":[]})", "missing field `confidence_target`"},
      {R"({"confidence_target":1,"budget":1,"tiers":[{"tier":"self_reflect","cost":1}]})",
       "missing field `expected_confidence`"},
      {R"({"confidence_target":1,"budget":1,"budget":2,"tiers":[]})", "duplicate field `budget`"},
      {R"({"confidence_target":1,"budget":1,"tiers":[{"tier":"oracle","cost":1,"expected_confidence":1}]})",
       "unknown variant `oracle`, expected one of `self_reflect`, `tool_verify`, `human_expert`"},
      {R"(5)", "invalid type: integer `5`, expected struct CascadePolicy"},
  };
  for (const auto& c : cases) {
    auto r = gax_json::from_str<CascadePolicy>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().text, c.error) << c.json;
  }
}

}  // namespace
}  // namespace gax_evolution::inline cascade
