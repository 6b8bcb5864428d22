#include "gax_verify/goal.hpp"

#include <gtest/gtest.h>

#include "gax_verify/internal/test_util.hpp"

namespace gax_verify {
namespace {
// The file's own names, apart from those of the test files batched with it.
namespace goal_cases {

const std::string kDash = "\xE2\x80\x94";

std::string verdict(std::string_view condition, std::string_view inputs = "{}") {
  auto c = testing::read<GoalCondition>(condition);
  auto i = testing::read<GoalInputs>(inputs);
  return gax_json::to_string(evaluate_goal(c, i));
}

TEST(GoalEval, VacuousCombinations) {
  EXPECT_EQ(verdict(R"j({"kind":"all_of","conditions":[]})j"),
            R"j({"met":true,"grounded":true,"reason":"no conditions (vacuously met)"})j");
  EXPECT_EQ(verdict(R"j({"kind":"any_of","conditions":[]})j"),
            R"j({"met":false,"grounded":true,"reason":"no conditions (vacuously unmet)"})j");
}

TEST(GoalEval, AllOfStopsAtFirstUnmetAndAndsGrounding) {
  const char* in = R"j({"command_exits":{"c":0},"model_verdicts":{"j":true}})j";
  EXPECT_EQ(
      verdict(R"j({"kind":"all_of","conditions":[{"kind":"plan_achieved"},{"kind":"model_judge","id":"j"}]})j", in),
      R"j({"met":false,"grounded":true,"reason":"plan check was not gathered"})j");
  EXPECT_EQ(
      verdict(
          R"j({"conditions":[{"kind":"command","id":"c","expect_exit":0},{"kind":"model_judge","id":"j"}],"kind":"all_of"})j",
          in),
      R"j({"met":true,"grounded":false,"reason":"all 2 conditions met"})j");
}

TEST(GoalEval, AnyOfOrsGroundingOfMetAndJoinsReasons) {
  const char* in = R"j({"command_exits":{"c":0},"model_verdicts":{"j":true}})j";
  EXPECT_EQ(
      verdict(
          R"j({"kind":"any_of","conditions":[{"kind":"model_judge","id":"j"},{"kind":"command","id":"c","expect_exit":0}]})j",
          in),
      "{\"met\":true,\"grounded\":true,\"reason\":\"model judge 'j' says met (UNGROUNDED " + kDash +
          " transcript-only)\"}");
  EXPECT_EQ(
      verdict(
          R"j({"kind":"any_of","conditions":[{"kind":"state_consistent"},{"kind":"command","id":"x","expect_exit":0},{"kind":"model_judge","id":"q"}]})j"),
      R"j({"met":false,"grounded":true,"reason":"none of 3 conditions met: state consistency was not gathered; command check 'x' was not run; model judge 'q' returned no verdict"})j");
}

TEST(GoalEval, LeafReasonTable) {
  struct Case {
    const char* condition;
    const char* inputs;
    bool met;
    std::string reason;
  } cases[] = {
      {R"j({"kind":"tool_receipts_grounded"})j", "{}", false, "tool-receipt grounding was not gathered"},
      {R"j({"kind":"tool_receipts_grounded"})j", R"j({"receipts_grounded":null})j", false,
       "tool-receipt grounding was not gathered"},
      {R"j({"kind":"tool_receipts_grounded"})j", R"j({"receipts_grounded":true})j", true,
       "tool claims are grounded against the receipts"},
      {R"j({"kind":"tool_receipts_grounded"})j", R"j({"receipts_grounded":false})j", false,
       "tool claims are NOT grounded " + kDash + " hallucinated tool use detected"},
      {R"j({"kind":"plan_achieved"})j", R"j({"plan_achieved":true})j", true,
       "plan check reports the goal facts achieved"},
      {R"j({"kind":"plan_achieved"})j", R"j({"plan_achieved":false})j", false,
       "plan check reports the goal facts are not yet achieved"},
      {R"j({"kind":"state_consistent"})j", R"j({"state_consistent":true})j", true,
       "shared state is transactionally consistent"},
      {R"j({"kind":"state_consistent"})j", R"j({"state_consistent":false})j", false,
       "shared state is inconsistent (unresolved conflict / drift)"},
      {R"j({"kind":"state_predicate","key":"k","equals":3})j", R"j({"state":{"k":3.0}})j", true, "state['k'] == 3"},
      {R"j({"kind":"state_predicate","key":"k","equals":3})j", R"j({"state":{"k":"3"}})j", false,
       "state['k'] is \"3\", expected 3"},
      {R"j({"kind":"state_predicate","key":"k","equals":{"a":[1]}})j", R"j({"state":{"k":{"a":[1.0]}}})j", false,
       "state['k'] is {\"a\":[1.0]}, expected {\"a\":[1]}"},
      {R"j({"kind":"state_predicate","key":"k","equals":3})j", "{}", false, "state key 'k' is not present"},
      {R"j({"kind":"command","id":"t","expect_exit":0})j", R"j({"command_exits":{"t":1}})j", false,
       "command 't' exited 1, expected 0"},
      {R"j({"kind":"command","id":"t","expect_exit":-2})j", R"j({"command_exits":{"t":-2}})j", true,
       "command 't' exited -2"},
      {R"j({"kind":"model_judge","id":"m"})j", R"j({"model_verdicts":{"m":false}})j", false,
       "model judge 'm' says not yet met"},
  };
  for (const auto& c : cases) {
    auto v = evaluate_goal(testing::read<GoalCondition>(c.condition), testing::read<GoalInputs>(c.inputs));
    EXPECT_EQ(v.met, c.met) << c.condition << " " << c.inputs;
    EXPECT_EQ(v.reason, c.reason) << c.condition << " " << c.inputs;
    EXPECT_TRUE(v.grounded);
  }
}

TEST(GoalEval, ReaderErrors) {
  EXPECT_EQ(testing::read_error<GoalCondition>(R"j({"conditions":[]})j"), "missing field `kind`");
  EXPECT_EQ(testing::read_error<GoalCondition>(R"j({"kind":"maybe"})j"),
            "unknown variant `maybe`, expected one of `all_of`, `any_of`, `tool_receipts_grounded`, `plan_achieved`, "
            "`state_consistent`, `state_predicate`, `command`, `model_judge`");
  EXPECT_EQ(testing::read_error<GoalCondition>(R"j({"kind":"command","id":"x"})j"), "missing field `expect_exit`");
  EXPECT_EQ(testing::read_error<GoalCondition>(R"j({"kind":"plan_achieved","extra":1})j"), "<ok>");
  EXPECT_EQ(testing::read_error<GoalInputs>(R"j({"state":{},"state":{}})j"), "duplicate field `state`");
  auto req = testing::read<GoalEvalRequest>(R"j({"condition":{"kind":"plan_achieved"}})j");
  EXPECT_EQ(evaluate_goal(req.condition, req.inputs).reason, "plan check was not gathered");
}

}  // namespace goal_cases
}  // namespace
}  // namespace gax_verify
