#include "gax_verify/plan_check.hpp"

#include <gtest/gtest.h>

#include "gax_verify/internal/test_util.hpp"

namespace gax_verify {
namespace {

std::string run(std::string_view request) {
  return gax_json::to_string(check_plan(testing::read<PlanCheckRequest>(request)));
}

TEST(PlanCheck, EmptyRequestIsValid) { EXPECT_EQ(run("{}"), R"({"valid":true,"defects":[],"final_state":[]})"); }

TEST(PlanCheck, InitialFactsCollapseAndSort) {
  EXPECT_EQ(run(R"({"initial":["b","a","b"]})"), R"({"valid":true,"defects":[],"final_state":["a","b"]})");
}

TEST(PlanCheck, MissingPreconditionStillAppliesEffects) {
  EXPECT_EQ(
      run(R"({"steps":[{"id":"s1","preconditions":["p","p"],"add_effects":["q"]}]})"),
      R"({"valid":false,"defects":[)"
      R"({"kind":"unmet_precondition","step":"s1","fact":"p","explanation":"step 's1' requires 'p', which is not established by the preceding steps"},)"
      R"({"kind":"unmet_precondition","step":"s1","fact":"p","explanation":"step 's1' requires 'p', which is not established by the preceding steps"}],)"
      R"("final_state":["q"]})");
}

TEST(PlanCheck, DeletesBeforeAddsAndOwnEffectsDoNotCount) {
  auto r = check_plan(testing::read<PlanCheckRequest>(
      R"({"initial":["f"],"steps":[{"id":"s","preconditions":["g"],"del_effects":["f","x"],"add_effects":["f","g"]}]})"));
  ASSERT_EQ(r.defects.size(), 1u);
  EXPECT_EQ(r.defects[0].fact, "g");
  EXPECT_EQ(r.final_state, (std::vector<std::string>{"f", "g"}));
}

TEST(PlanCheck, GoalDeletedByLastStep) {
  EXPECT_EQ(
      run(R"({"initial":["a"],"steps":[{"id":"s","del_effects":["a"]}],"goal":["a"]})"),
      R"({"valid":false,"defects":[{"kind":"goal_not_achieved","fact":"a","explanation":"goal fact 'a' does not hold after the plan finishes"}],"final_state":[]})");
}

TEST(PlanCheck, ReaderErrors) {
  EXPECT_EQ(testing::read_error<PlanCheckRequest>(R"({"steps":[{"preconditions":[]}]})"), "missing field `id`");
  EXPECT_EQ(testing::read_error<PlanCheckRequest>(R"({"goal":[],"goal":[]})"), "duplicate field `goal`");
  EXPECT_EQ(testing::read_error<PlanCheckRequest>("3"), "invalid type: integer `3`, expected struct PlanCheckRequest");
  EXPECT_EQ(testing::read_error<PlanCheckRequest>(R"({"steps":["x"]})"),
            "invalid type: string \"x\", expected struct PlanStep");
  EXPECT_EQ(testing::read_error<PlanCheckRequest>(R"({"other":1})"), "<ok>");
}

}  // namespace
}  // namespace gax_verify
