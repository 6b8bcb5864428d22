#include "gax_roderor/distill.hpp"

#include "gax_json/value.hpp"

#include <gtest/gtest.h>

namespace gax_roderor {
namespace {

constexpr const char* kSkill =
    R"({"name":"n","description":"d","when_to_apply":"w","scope":{"domain":"billing"},"source":"success",)"
    R"("domain":"billing","trigger":{"persona":"ops"},"extra":1})";

TEST(ParseSkills, ReadsTheFirstArrayOfTheReply) {
  const auto skills = parse_skills(std::string("Sure!\n```json\n[") + kSkill + "]\n```\nDone.");
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].scope, SkillScope::of_domain("billing"));
  EXPECT_EQ(skills[0].code, "");
  EXPECT_EQ(skills[0].trigger.persona, "ops");
  EXPECT_EQ(parse_skills(std::string("[") + kSkill + "," + kSkill + "]").size(), 2u);
}

TEST(ParseSkills, AnyBadElementOrShapeGivesNoSkills) {
  const std::string missing_domain =
      R"([{"name":"n","description":"d","when_to_apply":"w","scope":"global","source":"s","trigger":{}}])";
  EXPECT_TRUE(parse_skills(missing_domain).empty());
  EXPECT_TRUE(parse_skills(std::string("[") + kSkill + ", 5]").empty());
  EXPECT_TRUE(parse_skills(kSkill).empty());  // a bare object
  EXPECT_TRUE(parse_skills("no json here").empty());
  EXPECT_TRUE(parse_skills(R"([{"name":"n","description":"d","when_to_apply":"w","scope":"team","source":"s",)"
                           R"("domain":"","trigger":{}}])")
                  .empty());
}

TEST(TraceEventJson, WritesNullsForIdsAndOmitsAbsentOptionals) {
  TraceEvent e{"action_failed", std::nullopt, std::string("mail"), gax_json::Object{{"error", "x"}}, 1.5, {}, {}, 0.0};
  EXPECT_EQ(gax_json::to_string(e),
            R"({"kind":"action_failed","action_id":null,"tool":"mail","data":{"error":"x"},"duration_ms":1.5,"reward":0.0})");
}

}  // namespace
}  // namespace gax_roderor
