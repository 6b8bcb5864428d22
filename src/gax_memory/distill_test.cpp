#include "gax_memory/distill.hpp"

#include <gtest/gtest.h>

#include "gax_ir/actions.hpp"
#include "gax_json/value.hpp"

namespace gax_memory {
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
  EXPECT_EQ(
      gax_json::to_string(e),
      R"({"kind":"action_failed","action_id":null,"tool":"mail","data":{"error":"x"},"duration_ms":1.5,"reward":0.0})");
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

TraceEvent event(std::string kind, std::optional<std::string> id, std::optional<std::string> tool,
                 gax_json::Value data) {
  return TraceEvent{std::move(kind), std::move(id), std::move(tool), std::move(data), {}, {}, {}, {}};
}

TEST(PartitionTrace, SplitsByExactKindInOrder) {
  const std::vector<TraceEvent> trace = {
      event("action_failed", "1", {}, gax_json::Object{}),    event("action_succeeded", "2", {}, gax_json::Object{}),
      event("action_skipped", "3", {}, gax_json::Object{}),   event("policy_violation", "4", {}, gax_json::Object{}),
      event("unknown", "5", {}, gax_json::Object{}),          event("action_rejected", "6", {}, gax_json::Object{}),
      event("Action_Succeeded", "7", {}, gax_json::Object{}), event("action_succeeded", "8", {}, gax_json::Object{}),
  };
  const auto p = partition_trace(trace);
  std::vector<std::string> ok, bad;
  for (const TraceEvent& e : p.successes) ok.push_back(*e.action_id);
  for (const TraceEvent& e : p.failures) bad.push_back(*e.action_id);
  EXPECT_EQ(ok, (std::vector<std::string>{"2", "8"}));
  EXPECT_EQ(bad, (std::vector<std::string>{"1", "4", "6"}));
  EXPECT_EQ(&p.successes[0].get(), &trace[1]);  // references into the input, not copies

  const auto none = partition_trace({event("action_skipped", {}, {}, nullptr), event("unknown", {}, {}, nullptr)});
  EXPECT_TRUE(none.successes.empty());
  EXPECT_TRUE(none.failures.empty());
}

TEST(DistillationPrompts, SuccessPromptLineByLine) {
  const std::vector<TraceEvent> trace = {
      event("action_succeeded", "a1", "search", gax_json::Object{{"z", 1}, {"a", "x"}}),
      event("action_succeeded", {}, {}, gax_json::Object{}),
  };
  const auto p = partition_trace(trace);
  const std::string expected = join_lines({
      "Analyze this successful execution trace and extract reusable skills.",
      "",
      "## Trace",
      R"~(- [a1] tool=search, data={"a":"x","z":1})~",
      R"~(- [?] tool=?, data={})~",
      "",
      "## Instructions",
      "Extract 1-3 skills from this successful execution. For each skill, identify:",
      "1. The critical decision point or pattern that led to success",
      "2. A generalizable principle (not specific to this exact task)",
      "3. When this skill should be applied",
      "",
      "Output a JSON array of skills:",
      "```json",
      "[",
      "  {",
      R"~(    "name": "short_descriptive_name",)~",
      R"~(    "description": "The principle or strategy (1-2 sentences)",)~",
      R"~(    "when_to_apply": "Condition when this skill is useful",)~",
      R"~(    "scope": "global" or {"domain": "domain_name"},)~",
      R"~(    "source": "success",)~",
      R"~(    "domain": "",)~",
      R"~(    "trigger": {"persona": "", "url_pattern": "", "task_keywords": []},)~",
      R"~(    "code": "")~",
      "  }",
      "]",
      "```",
      "",
      "Output ONLY the JSON array, no other text.",
  });
  EXPECT_EQ(success_distillation_prompt(p.successes), expected);
}

TEST(DistillationPrompts, FailurePromptLineByLine) {
  const std::vector<TraceEvent> trace = {
      event("action_failed", "f1", {}, gax_json::Object{{"error", "disk \"full\""}}),
      event("action_rejected", "f2", "mail", gax_json::Object{{"error", 5}}),
      event("policy_violation", "f3", "net", gax_json::Object{}),
      event("action_failed", "f4", "x", gax_json::Value("error")),
  };
  const auto p = partition_trace(trace);
  const std::string expected = join_lines({
      "Analyze this failed execution trace and extract preventive skills.",
      "",
      "## Failed Actions",
      R"~(- [f1] tool=?, error=disk "full", data={"error":"disk \"full\""})~",
      R"~(- [f2] tool=mail, error=, data={"error":5})~",
      R"~(- [f3] tool=net, error=, data={})~",
      R"~(- [f4] tool=x, error=, data="error")~",
      "",
      "## Instructions",
      "For each failure pattern, identify:",
      "1. The failure point and what went wrong",
      "2. The flawed reasoning that led to the failure",
      "3. The correct approach that should have been taken",
      "4. A preventive principle to avoid this in the future",
      "",
      "Output a JSON array of failure-lesson skills:",
      "```json",
      "[",
      "  {",
      R"~(    "name": "prevent_descriptive_name",)~",
      R"~(    "description": "Preventive principle (1-2 sentences)",)~",
      R"~(    "when_to_apply": "Condition when this lesson applies",)~",
      R"~(    "scope": "global" or {"domain": "domain_name"},)~",
      R"~(    "source": "failure",)~",
      R"~(    "domain": "",)~",
      R"~(    "trigger": {"persona": "", "url_pattern": "", "task_keywords": []},)~",
      R"~(    "code": "")~",
      "  }",
      "]",
      "```",
      "",
      "Output ONLY the JSON array, no other text.",
  });
  EXPECT_EQ(failure_distillation_prompt(p.failures), expected);
}

TEST(TraceEventFromResult, KindRewardAndData) {
  struct Case {
    gax_ir::ActionStatus status;
    const char* kind;
    std::optional<double> reward;
  };
  const Case cases[] = {
      {gax_ir::ActionStatus::succeeded, "action_succeeded", 1.0}, {gax_ir::ActionStatus::failed, "action_failed", 0.0},
      {gax_ir::ActionStatus::rejected, "action_rejected", 0.0},   {gax_ir::ActionStatus::skipped, "action_skipped", {}},
      {gax_ir::ActionStatus::executing, "unknown", {}},           {gax_ir::ActionStatus::proposed, "unknown", {}},
      {gax_ir::ActionStatus::validated, "unknown", {}},
  };
  for (const auto& c : cases) {
    gax_ir::ActionResult r;
    r.action_id = "a";
    r.status = c.status;
    const auto e = trace_event_from_result(r, std::nullopt, std::nullopt);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.reward, c.reward) << c.kind;
  }

  gax_ir::ActionResult r;
  r.action_id = "w1";
  r.status = gax_ir::ActionStatus::failed;
  r.error = "boom";
  r.duration_ms = 12.5;
  r.state_changes["k"] = 3;
  const auto e = trace_event_from_result(r, std::string("fs"), std::map<std::string, gax_json::Value>{{"k", 1}});
  EXPECT_EQ(gax_json::to_string(e),
            R"({"kind":"action_failed","action_id":"w1","tool":"fs","data":{"error":"boom"},"duration_ms":12.5,)"
            R"("state_before":{"k":1},"state_after":{"k":3},"reward":0.0})");

  gax_ir::ActionResult quiet;
  quiet.action_id = "s";
  quiet.status = gax_ir::ActionStatus::skipped;
  EXPECT_EQ(gax_json::to_string(trace_event_from_result(quiet, std::nullopt, std::nullopt)),
            R"({"kind":"action_skipped","action_id":"s","tool":null,"data":{}})");
}

}  // namespace
}  // namespace gax_memory
