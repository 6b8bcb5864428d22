#include "gax_eventlog/harness_adapt.hpp"

#include <gtest/gtest.h>

namespace gax_eventlog::harness_adapt {
namespace {

Event ev(EventKind k, std::optional<std::string> action = std::nullopt, EventData data = {},
         std::optional<std::string> proposal = std::nullopt) {
  Event e;
  e.kind = k;
  e.action_id = std::move(action);
  e.proposal_id = std::move(proposal);
  e.data = std::move(data);
  return e;
}

EventData d(std::initializer_list<std::pair<const std::string, gax_json::Value>> items) { return EventData(items); }

TEST(HarnessAdapt, Empty) {
  EXPECT_EQ(gax_json::to_string(diagnose({}, 1)), R"({"interventions":[],"parse_errors":0})");
  EXPECT_EQ(gax_json::to_string(diagnose_from_jsonl("\n \n", 1)), R"({"interventions":[],"parse_errors":0})");
}

TEST(HarnessAdapt, RejectionThreshold) {
  std::vector<Event> events = {ev(EventKind::action_rejected, "a1"), ev(EventKind::action_rejected, "a1"),
                               ev(EventKind::action_rejected)};
  auto r = diagnose(events, 2);
  ASSERT_EQ(r.interventions.size(), 1u);
  EXPECT_EQ(gax_json::to_string(r.interventions[0]),
            "{\"layer\":\"environment_contract\",\"target\":\"a1\",\"trigger\":\"action 'a1' rejected before "
            "execution 2\u00d7\",\"intervention\":\"calibrate the tool contract/permission for 'a1' so the model "
            "stops proposing a disallowed or ill-formed call (clarify the description/constraints up "
            "front)\",\"evidence_count\":2}");
  EXPECT_TRUE(diagnose(events, 3).interventions.empty());
  EXPECT_EQ(diagnose({ev(EventKind::action_rejected, "a1")}, 0).interventions.size(), 1u);
}

TEST(HarnessAdapt, FailureLayersAndErrorText) {
  std::vector<Event> structural = {ev(EventKind::action_failed, "a1"),
                                   ev(EventKind::action_failed, "a1", d({{"error", "Unknown Tool: foo"}})),
                                   ev(EventKind::action_failed, "a1", d({{"error", "later"}}))};
  auto r = diagnose(structural, 1);
  ASSERT_EQ(r.interventions.size(), 1u);
  EXPECT_EQ(r.interventions[0].layer, InterventionLayer::action_realization);
  EXPECT_EQ(r.interventions[0].evidence_count, 3u);
  EXPECT_TRUE(r.interventions[0].intervention.ends_with("recurring structural error: Unknown Tool: foo"));

  auto timeout = diagnose({ev(EventKind::action_failed, "a1", d({{"error", "timeout"}}))}, 1);
  EXPECT_EQ(timeout.interventions[0].layer, InterventionLayer::trajectory_regulation);
  EXPECT_EQ(timeout.interventions[0].intervention,
            "add a recovery/circuit-breaker for 'a1' \u2014 it fails at runtime repeatedly: timeout");
  auto bare = diagnose({ev(EventKind::action_failed, "a1")}, 1);
  EXPECT_EQ(bare.interventions[0].intervention,
            "add a recovery/circuit-breaker for 'a1' \u2014 it fails at runtime repeatedly");

  EXPECT_EQ(error_text(ev(EventKind::action_failed, "a", d({{"reason", "y"}, {"error", "x"}, {"message", 5}}))),
            "x; y");
}

TEST(HarnessAdapt, StructuralTestLowerCasesTheWholeText) {
  struct Case {
    const char* error;
    InterventionLayer layer;
  };
  const Case cases[] = {
      {"UNKNOWN TOOL: foo", InterventionLayer::action_realization},
      {"UN\u212ANOWN TOOL: foo", InterventionLayer::action_realization},  // Kelvin sign lower-cases to 'k'
      {"Missing PARAM x", InterventionLayer::action_realization},
      {"\u0130nvalid argument", InterventionLayer::trajectory_regulation},  // lower-cases to "i\u0307nvalid"
      {"Timeout", InterventionLayer::trajectory_regulation},
  };
  for (const auto& c : cases) {
    auto r = diagnose({ev(EventKind::action_failed, "a1", d({{"error", c.error}}))}, 1);
    ASSERT_EQ(r.interventions.size(), 1u) << c.error;
    EXPECT_EQ(r.interventions[0].layer, c.layer) << c.error;
    // The shown text keeps its own case.
    EXPECT_TRUE(r.interventions[0].intervention.ends_with(c.error)) << c.error;
  }
}

TEST(HarnessAdapt, ReplanGoalAndLoopOutcomes) {
  std::vector<Event> events = {
      ev(EventKind::replan_exhausted),
      ev(EventKind::goal_evaluated, std::nullopt, d({{"met", true}, {"grounded", false}})),
      ev(EventKind::goal_evaluated, std::nullopt, d({{"met", "true"}, {"grounded", false}})),
      ev(EventKind::goal_evaluated, std::nullopt, d({{"met", true}})),
      ev(EventKind::turn_completed, std::nullopt, d({{"was_truncated", true}, {"decision", "stalled"}})),
  };
  auto r = diagnose(events, 1);
  ASSERT_EQ(r.interventions.size(), 3u);
  // Equal counts sort by target.
  EXPECT_EQ(r.interventions[0].target, "completion-claim");
  EXPECT_EQ(r.interventions[0].trigger, "agent reported completion but the runtime could not ground it 1\u00d7");
  EXPECT_EQ(r.interventions[1].target, "proposal:unknown");
  EXPECT_EQ(r.interventions[1].trigger, "replanning exhausted 1\u00d7 for proposal 'unknown'");
  EXPECT_EQ(r.interventions[2].target, "turn-completion:truncated_completion");
  EXPECT_EQ(r.interventions[2].trigger, "assistant loop terminated as 'truncated_completion' 1\u00d7");
}

TEST(HarnessAdapt, SortingByCountThenTargetThenRule) {
  std::vector<Event> events;
  for (int i = 0; i < 2; ++i) events.push_back(ev(EventKind::action_retrying, "b"));
  for (int i = 0; i < 5; ++i) events.push_back(ev(EventKind::action_retrying, "z"));
  for (int i = 0; i < 2; ++i) events.push_back(ev(EventKind::action_retrying, "a"));
  auto r = diagnose(events, 1);
  ASSERT_EQ(r.interventions.size(), 3u);
  EXPECT_EQ(r.interventions[0].target, "z");
  EXPECT_EQ(r.interventions[1].target, "a");
  EXPECT_EQ(r.interventions[2].target, "b");

  std::vector<Event> tie;
  for (int i = 0; i < 3; ++i) tie.push_back(ev(EventKind::action_failed, "x"));
  for (int i = 0; i < 3; ++i) tie.push_back(ev(EventKind::action_rejected, "x"));
  auto t = diagnose(tie, 1);
  ASSERT_EQ(t.interventions.size(), 2u);
  EXPECT_EQ(t.interventions[0].layer, InterventionLayer::environment_contract);
}

TEST(HarnessAdapt, BadLinesCountOnly) {
  auto r = diagnose_from_jsonl("{\"kind\":\"action_rejected\",\"action_id\":\"a\"}\nnope\n", 1);
  EXPECT_EQ(r.parse_errors, 1u);
  EXPECT_EQ(r.interventions.size(), 1u);
}

}  // namespace
}  // namespace gax_eventlog::harness_adapt
