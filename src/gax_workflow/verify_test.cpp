#include "gax_workflow/verify.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace gax_workflow {
namespace {

Workflow doc(std::string_view text) {
  auto r = gax_json::from_str<Workflow>(text);
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : Workflow{};
}

std::vector<std::string> lines(const WorkflowVerifyResult& r) {
  std::vector<std::string> out;
  for (const auto& i : r.issues) out.push_back(debug_string(i));
  return out;
}

const char* kNoop = R"X({"type":"proposal","proposal":{"actions":[]}})X";

std::string stage(const std::string& id, const std::string& step = kNoop, const std::string& extra = "") {
  return R"X({"id":")X" + id + R"X(","name":")X" + id + R"X(","step":)X" + step + extra + "}";
}

TEST(StaticVerifier, ReportsStructuralFaultsInPassOrder) {
  auto wf = doc(R"X({"id":"w","name":"W","start":"nope","stages":[)X" + stage("a") + "," + stage("a") + "," +
                stage("b", R"X({"type":"approval","prompt":"p","output_key":" "})X",
                      R"X(,"compensation":{"type":"stage_ref","stage_id":"ghost"})X") +
                "," + stage("c", R"X({"type":"approval","prompt":"p","output_key":"goal"})X") +
                R"X(],"edges":[{"from":"x","to":"y"}]})X");
  auto r = verify_workflow(wf);
  EXPECT_FALSE(r.valid);
  auto l = lines(r);
  std::vector<std::string> expected_prefix = {
      R"X(WorkflowIssue { severity: "error", stage_id: Some("a"), message: "duplicate stage id 'a'" })X",
      R"X(WorkflowIssue { severity: "error", stage_id: None, message: "start stage 'nope' does not exist" })X",
      R"X(WorkflowIssue { severity: "error", stage_id: None, message: "edge from 'x' references unknown stage" })X",
      R"X(WorkflowIssue { severity: "error", stage_id: None, message: "edge to 'y' references unknown stage" })X",
      R"X(WorkflowIssue { severity: "error", stage_id: Some("b"), message: "compensation for stage 'b' references unknown stage 'ghost'" })X",
      R"X(WorkflowIssue { severity: "error", stage_id: Some("b"), message: "approval stage 'b' has an empty output_key" })X",
      R"X(WorkflowIssue { severity: "error", stage_id: Some("c"), message: "approval stage 'c' uses reserved output_key 'goal' (the drift anchor)" })X",
  };
  ASSERT_GE(l.size(), expected_prefix.size());
  for (std::size_t i = 0; i < expected_prefix.size(); ++i) EXPECT_EQ(l[i], expected_prefix[i]) << i;
  EXPECT_TRUE(r.reachable_stages.empty());
  EXPECT_EQ(r.unreachable_stages.size(), 3u);
}

TEST(StaticVerifier, StepRulesReachabilityAndCycles) {
  auto wf = doc(
      R"X({"id":"w","name":"W","start":"a","stages":[)X" + stage("a") + "," + stage("b") + "," +
      stage("d", R"X({"type":"dedup","items_from":"","into":"o","store":"s","ttl_secs":0})X") + "," +
      stage("e", R"X({"type":"deliver","sinks":[]})X") + "," +
      stage("l",
            R"X({"type":"loop_until","max_iterations":0,"body":{"type":"approval","prompt":"p","output_key":"k"}})X") +
      R"X(],"edges":[{"from":"a","to":"b"},{"from":"b","to":"a"},{"from":"e","to":"a"},{"from":"e","to":"b"}]})X");
  auto r = verify_workflow(wf);
  EXPECT_FALSE(r.valid);
  EXPECT_TRUE(r.has_cycles);
  auto l = lines(r);
  auto has = [&](const std::string& msg) {
    return std::any_of(l.begin(), l.end(), [&](const std::string& x) { return x.find(msg) != std::string::npos; });
  };
  EXPECT_TRUE(has("dedup stage 'd' requires a non-empty items_from"));
  EXPECT_TRUE(has("dedup stage 'd' has ttl_secs: 0, which evicts everything each run"));
  EXPECT_TRUE(has("deliver stage 'e' requires at least one sink"));
  EXPECT_EQ(std::count_if(l.begin(), l.end(),
                          [](const std::string& x) { return x.find("terminal fan-out") != std::string::npos; }),
            1);
  EXPECT_TRUE(has(R"X(severity: "warning", stage_id: Some("d"), message: "stage 'd' is unreachable from start")X"));
  EXPECT_TRUE(has(
      R"X(severity: "warning", stage_id: None, message: "workflow contains cycles (ensure max_iterations is set)")X"));
  EXPECT_TRUE(has("loop_until stage 'l' requires max_iterations >= 1"));
  EXPECT_TRUE(has("loop_until stage 'l' body cannot be an approval gate"));
  std::sort(r.reachable_stages.begin(), r.reachable_stages.end());
  EXPECT_EQ(r.reachable_stages, (std::vector<std::string>{"a", "b"}));
}

TEST(StaticVerifier, WarningsAloneKeepAWorkflowValid) {
  auto wf =
      doc(R"X({"id":"w","name":"W","start":"a","stages":[)X" + stage("a") + "," + stage("z") + R"X(],"edges":[]})X");
  auto r = verify_workflow(wf);
  EXPECT_TRUE(r.valid);
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].severity, "warning");
}

TEST(StaticVerifier, SubWorkflowIssuesArePrefixed) {
  auto wf = doc(
      R"X({"id":"w","name":"W","start":"s","stages":[)X" +
      stage("s",
            R"X({"type":"sub_workflow","workflow":{"id":"c","name":"C","start":"missing","stages":[],"edges":[]}})X") +
      R"X(],"edges":[]})X");
  auto l = lines(verify_workflow(wf));
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(
      l[0],
      R"X(WorkflowIssue { severity: "error", stage_id: Some("s."), message: "[sub-workflow s] start stage 'missing' does not exist" })X");
}

TEST(StaticVerifier, NestingLimitCountsBodies) {
  std::string step = kNoop;
  for (int i = 0; i < 31; ++i) step = R"X({"type":"loop_until","max_iterations":1,"body":)X" + step + "}";
  auto parsed = gax_json::from_str<StageStep>(step);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(exceeds_nesting(*parsed, kNestingLimit));
  auto deeper = gax_json::from_str<StageStep>(R"X({"type":"for_each","items_from":"i","body":)X" + step + "}");
  ASSERT_TRUE(deeper);
  EXPECT_TRUE(exceeds_nesting(*deeper, kNestingLimit));
  EXPECT_TRUE(exceeds_nesting(*parsed, 0));
}

TEST(StaticVerifier, IssueRenderingEscapesQuotes) {
  WorkflowIssue i{"error", std::nullopt, "say \"hi\" \\ 'x'"};
  EXPECT_EQ(debug_string(i), R"X(WorkflowIssue { severity: "error", stage_id: None, message: "say \"hi\" \\ 'x'" })X");
}

TEST(SemanticIssues, WarnsAboutKeysNoStageProduces) {
  auto wf = doc(
      R"X({"id":"w","name":"W","start":"a","stages":[)X" +
      stage(
          "a",
          R"X({"type":"proposal","proposal":{"actions":[{"type":"state_read","state_dependencies":["user_input","missing_key"]}]}})X") +
      "," + stage("g", R"X({"type":"approval","prompt":"p","output_key":"ok","fields":[{"name":"f"}]})X") +
      R"X(],"edges":[{"from":"a","to":"g","conditions":[{"key":"ok.f"},{"key":"nobody"}]}]})X");
  EXPECT_EQ(semantic_issues(wf),
            (std::vector<std::string>{
                "edge a->g branches on state key 'nobody', which no stage produces (the branch may never be taken)",
                "stage 'a' depends on state key 'missing_key', which no stage produces"}));
}

}  // namespace
}  // namespace gax_workflow
