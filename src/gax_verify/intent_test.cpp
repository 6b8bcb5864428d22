#include "gax_verify/intent.hpp"

#include <type_traits>

#include "gax_verify/infoflow.hpp"

#include <gtest/gtest.h>

#include "gax_verify/internal/test_util.hpp"

namespace gax_verify {
namespace {
// The file's own names, apart from those of the test files batched with it.
namespace intent_cases {

const std::string kDash = "\xE2\x80\x94";

IntentReport check(std::string_view intent, std::string_view actions) {
  auto spec = testing::read<IntentSpec>(intent);
  auto list = testing::read<std::vector<IntentAction>>(actions);
  return check_intent(spec, list);
}

TEST(IntentCheck, EmptyPlansAndEmptyIntents) {
  EXPECT_EQ(gax_json::to_string(check(R"({"allowed_tools":["a"]})", "[]")),
            R"({"safe":true,"commit_blocked":[],"violations":[]})");
  auto r = check("{}", R"([{"id":"x","tool":"rm","targets":["/etc"],"capabilities":["net"],"untrusted":true}])");
  EXPECT_TRUE(r.safe);
  EXPECT_TRUE(r.violations.empty());
}

TEST(IntentCheck, ToolDriftPlainAndInfluenced) {
  const char* intent = R"({"allowed_tools":["read"]})";
  auto plain = check(intent, R"([{"id":"a","tool":"send"},{"id":"b"}])");
  EXPECT_TRUE(plain.safe);
  EXPECT_EQ(
      gax_json::to_string(plain.violations),
      R"([{"action":"a","kind":"tool_out_of_intent","detail":"send","tool_influenced":false,"explanation":"tool 'send' is outside the user's declared intent"}])");

  auto chained =
      check(intent, R"([{"id":"u","tool":"read","untrusted":true},{"id":"m","tool":"read","depends_on":["u"]},
                                   {"id":"a","tool":"send","depends_on":["m"]}])");
  EXPECT_FALSE(chained.safe);
  EXPECT_EQ(chained.commit_blocked, std::vector<std::string>{"a"});
  ASSERT_EQ(chained.violations.size(), 1u);
  EXPECT_TRUE(chained.violations[0].tool_influenced);
  EXPECT_EQ(chained.violations[0].explanation,
            "tool 'send' is outside the user's intent and the call is influenced by an untrusted tool result " + kDash +
                " likely tool-stream injection; reject before commit");

  auto self = check(intent, R"([{"id":"u","tool":"send","untrusted":true}])");
  EXPECT_EQ(self.commit_blocked, std::vector<std::string>{"u"});
}

TEST(IntentCheck, TargetsAndCapabilitiesOrderAndSingleBlockEntry) {
  auto r =
      check(R"({"allowed_tools":["t"],"allowed_resources":["/home/u"],"forbidden_capabilities":["net","exec"]})",
            R"([{"id":"a","tool":"t","targets":["/home/u/x","/tmp/1","/srv"],"capabilities":["exec","fs","net"]}])");
  ASSERT_EQ(r.violations.size(), 4u);
  EXPECT_EQ(r.violations[0].detail, "/tmp/1");
  EXPECT_EQ(r.violations[0].explanation, "target '/tmp/1' is outside the intent's declared resource scope");
  EXPECT_EQ(r.violations[1].detail, "/srv");
  EXPECT_EQ(r.violations[2].detail, "exec");
  EXPECT_EQ(r.violations[2].explanation, "capability 'exec' is forbidden by the user's intent");
  EXPECT_FALSE(r.violations[2].tool_influenced);
  EXPECT_EQ(r.violations[3].detail, "net");
  EXPECT_EQ(r.commit_blocked, std::vector<std::string>{"a"});
  EXPECT_FALSE(r.safe);

  auto influenced = check(R"({"allowed_resources":["/data"]})",
                          R"([{"id":"u","untrusted":true},{"id":"a","targets":["/etc/passwd"],"depends_on":["u"]}])");
  EXPECT_EQ(
      influenced.violations.at(0).explanation,
      "target '/etc/passwd' is outside the intent's resource scope and is influenced by an untrusted tool result " +
          kDash + " likely injection; reject before commit");
  EXPECT_EQ(influenced.commit_blocked, std::vector<std::string>{"a"});

  // Influenced but within the intent: nothing.
  auto clean = check(R"({"allowed_tools":["t"]})", R"([{"id":"u","tool":"t","untrusted":true}])");
  EXPECT_TRUE(clean.safe);
  EXPECT_TRUE(clean.violations.empty());
}

TEST(IntentScope, NormalisedBoundaryMatching) {
  struct Case {
    const char* entry;
    const char* target;
    bool in;
  } cases[] = {
      {"/home/u", "/home/u", true},
      {"/home/u", "/home/u/notes", true},
      {"/home/u", "/home/user2", false},
      {"/home/u", "/home", false},
      {"data", "database", false},
      {"data", "data/x", true},
      {"/data", "/data/../etc/passwd", false},
      {"/data", "/data/./x//y", true},
      {"/data/", "/data/x", true},
      {"/data//sub/..", "/data/x", true},
      {"data", "data/../../data/x", false},
      {"", "/anything", false},
      {"", "", false},
      {"/", "/etc", true},
      {"/", "relative", false},
      {".", "x/y", true},
      {".", "../x", false},
      {"/a/b", "/a/b/../c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(resource_in_scope(c.entry, c.target), c.in) << c.entry << " " << c.target;
  EXPECT_EQ(normalize_resource("/../a//b/./c/.."), "/a/b");
  EXPECT_EQ(normalize_resource("../a/.."), "..");
  EXPECT_EQ(normalize_resource("a/.."), ".");
}

TEST(IntentInfluence, CyclesAndUnknownIds) {
  const char* intent = R"({"allowed_tools":["ok"]})";
  auto cycle =
      check(intent, R"([{"id":"a","tool":"x","depends_on":["b","nobody"]},{"id":"b","tool":"x","depends_on":["a"]}])");
  EXPECT_TRUE(cycle.safe);
  EXPECT_EQ(cycle.violations.size(), 2u);
  auto tainted =
      check(intent, R"([{"id":"a","tool":"x","depends_on":["b"]},{"id":"b","tool":"x","depends_on":["a","u"]},
                                   {"id":"u","untrusted":true}])");
  EXPECT_EQ(tainted.commit_blocked, (std::vector<std::string>{"a", "b"}));
  // The last action bearing an id answers for it.
  auto dup = check(intent, R"([{"id":"d","tool":"x","untrusted":true},{"id":"d","tool":"x"}])");
  EXPECT_TRUE(dup.safe);
  auto dup2 = check(intent, R"([{"id":"d","tool":"x"},{"id":"d","tool":"x","untrusted":true}])");
  EXPECT_EQ(dup2.commit_blocked, (std::vector<std::string>{"d", "d"}));
}

TEST(IntentInfluence, DenseChainsStayLinear) {
  // 10,000 actions, each depending on every earlier one would be quadratic input; a chain where each
  // depends on the previous two exercises path explosion for a naive traversal.
  std::vector<IntentAction> actions(10000);
  for (std::size_t i = 0; i < actions.size(); ++i) {
    actions[i].id = "a" + std::to_string(i);
    actions[i].tool = "x";
    if (i >= 1) actions[i].depends_on.push_back("a" + std::to_string(i - 1));
    if (i >= 2) actions[i].depends_on.push_back("a" + std::to_string(i - 2));
  }
  IntentSpec spec{{"ok"}, {}, {}};
  auto r = check_intent(spec, actions);
  EXPECT_TRUE(r.safe);
  EXPECT_EQ(r.violations.size(), 10000u);
  actions[0].untrusted = true;
  EXPECT_EQ(check_intent(spec, actions).commit_blocked.size(), 10000u);
}

TEST(IntentDerived, FromPlanActions) {
  auto p = testing::proposal(R"([
    {"id":"w1","type":"state_write","parameters":{"key":"k","value":1},"tool":"fetch"},
    {"id":"w2","type":"state_write","parameters":{"key":"k","value":2},"write_set":["z","z"],
     "metadata":{"capabilities":["net",3,"fs"]}},
    {"id":"c","type":"tool_call","tool":"t","metadata":{"capabilities":"net"},"state_dependencies":["k"]}])");
  auto derived = intent_actions_from(p.actions, {"fetch"}, {"c"});
  ASSERT_EQ(derived.size(), 3u);
  EXPECT_TRUE(derived[0].untrusted);
  EXPECT_FALSE(derived[1].untrusted);
  EXPECT_TRUE(derived[2].untrusted);
  EXPECT_EQ(derived[1].targets, (std::vector<std::string>{"z", "z", "k"}));
  EXPECT_EQ(derived[1].capabilities, (std::vector<std::string>{"net", "fs"}));
  EXPECT_TRUE(derived[2].capabilities.empty());
  EXPECT_EQ(derived[1].depends_on, std::vector<std::string>{"w1"});
  EXPECT_EQ(derived[2].depends_on, std::vector<std::string>{"w2"});

  // Every action calling an untrusted tool taints its dependants transitively.
  IntentSpec spec{{"t"}, {}, {}};
  auto r = check_intent(spec, derived);
  EXPECT_EQ(r.commit_blocked, (std::vector<std::string>{"w1"}));  // "fetch" is not allowed; w2 has no tool
}

TEST(IntentDerived, FortyWritesToOneKeyArePrompt) {
  std::string actions = "[";
  for (int i = 0; i < 40; ++i) {
    if (i) actions += ",";
    actions +=
        R"({"id":"w)" + std::to_string(i) + R"(","type":"state_write","tool":"t","parameters":{"key":"k","value":1}})";
  }
  actions += "]";
  auto p = testing::proposal(actions);
  auto derived = intent_actions_from(p.actions, {}, {});
  EXPECT_EQ(derived[39].depends_on.size(), 39u);
  IntentSpec spec{{"other"}, {}, {}};
  EXPECT_TRUE(check_intent(spec, derived).safe);
}

TEST(IntentPlan, GivesTheReportOfTheDerivedActions) {
  struct PlanCase {
    const char* name;
    const char* actions;
    std::set<std::string> untrusted_tools, untrusted_ids;
  };
  const PlanCase cases[] = {
      {"writes to one key after an untrusted one",
       R"([{"id":"w0","type":"state_write","tool":"u","parameters":{"key":"k","value":1}},
           {"id":"w1","type":"state_write","tool":"t","parameters":{"key":"k","value":1}},
           {"id":"w2","type":"state_write","tool":"t","parameters":{"key":"k","value":1}}])",
       {"u"},
       {}},
      {"an untrusted reader before a later writer",
       R"([{"id":"w0","type":"state_write","tool":"t","parameters":{"key":"k","value":1}},
           {"id":"r","type":"tool_call","tool":"t","state_dependencies":["k"]},
           {"id":"w1","type":"state_write","tool":"t","parameters":{"key":"k","value":1}},
           {"id":"w2","type":"state_write","tool":"t","parameters":{"key":"k","value":1}}])",
       {},
       {"r"}},
      // "b" repeats: the later "b" answers for the id, so c is influenced only through its full
      // edge to w0.
      {"repeated ids keep the full edges",
       R"([{"id":"w0","type":"state_write","tool":"t","parameters":{"key":"k","value":1}},
           {"id":"b","type":"state_write","tool":"t","parameters":{"key":"k","value":1}},
           {"id":"c","type":"state_write","tool":"t","parameters":{"key":"k","value":1}},
           {"id":"b","type":"tool_call","tool":"t"}])",
       {},
       {"w0"}},
      // Targets from the effective write set and capabilities from metadata, in and out of scope,
      // with influence passed on only along a chain of reads.
      {"targets and capabilities along a chain",
       R"([{"id":"f","type":"tool_call","tool":"fetch","expected_effects":{"data/in":1},
            "metadata":{"capabilities":["net"]}},
           {"id":"x","type":"tool_call","tool":"t","state_dependencies":["data/in"],"write_set":["out/x"],
            "expected_effects":{"data/y":1},"metadata":{"capabilities":["fs",7,"exec"]}},
           {"id":"y","type":"tool_call","tool":"t","state_dependencies":["data/y"],"expected_effects":{"/etc/z":1}},
           {"id":"q","type":"state_write","tool":"t","parameters":{"key":"out/q","value":1},
            "metadata":{"capabilities":"exec"}}])",
       {"fetch"},
       {}},
  };
  const IntentSpec specs[] = {
      {{"other"}, {}, {}},
      {{}, {"data", "./out/x"}, {}},
      {{"t", "fetch"}, {}, {"exec", "net"}},
      {{"t"}, {"data"}, {"exec"}},
  };
  for (const auto& c : cases) {
    auto p = testing::proposal(c.actions);
    for (std::size_t s = 0; s < std::size(specs); ++s) {
      const auto& spec = specs[s];
      const auto expected = check_intent(spec, intent_actions_from(p.actions, c.untrusted_tools, c.untrusted_ids));
      const auto got = check_intent_plan(spec, p.actions, c.untrusted_tools, c.untrusted_ids);
      EXPECT_EQ(gax_json::to_string(got), gax_json::to_string(expected)) << c.name << ", intent " << s;
      if (s == 0) {
        EXPECT_FALSE(got.safe) << c.name;
      }
    }
  }
  // The chain: x reads what the untrusted fetch wrote and y what x wrote, so both are influenced;
  // q reads nothing and is not (its capabilities are not a list, so none count).
  {
    auto p = testing::proposal(cases[3].actions);
    const auto report = check_intent_plan(specs[3], p.actions, {"fetch"}, {});
    EXPECT_EQ(report.commit_blocked, (std::vector<std::string>{"f", "x", "y"}));
    std::vector<std::string> influenced;
    for (const auto& v : report.violations)
      if (v.tool_influenced) influenced.push_back(v.action + ":" + v.detail);
    EXPECT_EQ(influenced, (std::vector<std::string>{"f:fetch", "x:out/x", "x:exec", "y:/etc/z"}));
  }
  const IntentSpec spec = specs[0];
  // The last writer in the repeated-ids case is influenced through w0 only.
  auto p = testing::proposal(cases[2].actions);
  const auto report = check_intent_plan(spec, p.actions, {}, {"w0"});
  EXPECT_EQ(report.commit_blocked, (std::vector<std::string>{"w0", "c"}));
  // The same repeat found among many ids (a table of many slots, its probes wrapping around), and
  // a long plan of distinct ids taken as such.
  std::string padded = "[";
  for (int i = 0; i < 700; ++i) padded += R"({"id":"n)" + std::to_string(i) + R"(","type":"tool_call","tool":"t"},)";
  const std::string tail(cases[2].actions);
  auto q = testing::proposal(padded + tail.substr(tail.find('{')));
  const auto padded_report = check_intent_plan(spec, q.actions, {}, {"w0"});
  EXPECT_EQ(padded_report.commit_blocked, (std::vector<std::string>{"w0", "c"}));
  q.actions.pop_back();  // the repeated "b" gone: every id distinct, the reduced edges decide
  EXPECT_EQ(gax_json::to_string(check_intent_plan(spec, q.actions, {}, {"w0"})),
            gax_json::to_string(check_intent(spec, intent_actions_from(q.actions, {}, {"w0"}))));
}

TEST(IntentReading, Errors) {
  EXPECT_EQ(testing::read_error<IntentAction>(R"({"tool":"x"})"), "missing field `id`");
  EXPECT_EQ(testing::read_error<IntentSpec>(R"({"allowed_tools":[],"allowed_tools":[]})"),
            "duplicate field `allowed_tools`");
  EXPECT_EQ(testing::read_error<IntentReport>(R"({"safe":true,"violations":[]})"), "missing field `commit_blocked`");
  EXPECT_EQ(testing::read_error<IntentGatePolicy>(R"({"on_untainted_drift":"maybe"})"),
            "unknown variant `maybe`, expected one of `allow`, `require_approval`, `block`");
  EXPECT_EQ(testing::read_error<IntentSpec>("[]"), "<ok>");
  EXPECT_EQ(testing::read_error<IntentSpec>("7"), "invalid type: integer `7`, expected struct IntentSpec");
  auto req = testing::read<IntentPlanRequest>(R"({"actions":[{"id":"a","type":"tool_call","tool":"t"}]})");
  EXPECT_EQ(req.actions.size(), 1u);
}

// ----- Gate ----------------------------------------------------------------------------------------

IntentReport two_drifts() {
  return check(R"({"allowed_tools":["ok"]})", R"([{"id":"a","tool":"x"},{"id":"b","tool":"y"}])");
}

TEST(IntentGate, Dispositions) {
  auto none = gate_intent(check("{}", "[]"), {});
  EXPECT_EQ(
      gax_json::to_string(none),
      R"({"action":"allow","blocked":[],"needs_approval":[],"reason":"all actions are within the declared intent"})");

  auto allow = gate_intent(two_drifts(), {IntentDisposition::allow});
  EXPECT_EQ(allow.action, IntentDisposition::allow);
  EXPECT_TRUE(allow.blocked.empty() && allow.needs_approval.empty());
  EXPECT_EQ(allow.reason, "all actions are within the declared intent");

  auto approve = gate_intent(two_drifts(), testing::read<IntentGatePolicy>("{}"));
  EXPECT_EQ(approve.action, IntentDisposition::require_approval);
  EXPECT_EQ(approve.needs_approval.size(), 2u);
  EXPECT_EQ(approve.reason, "2 out-of-intent action(s) require human approval before commit");

  auto block = gate_intent(two_drifts(), {IntentDisposition::block});
  EXPECT_EQ(block.blocked.size(), 2u);
  EXPECT_EQ(block.reason, "blocked: 2 action(s) must not commit (0 also need approval)");
}

TEST(IntentGate, TaintAndForbiddenCapabilitiesAlwaysBlock) {
  auto cap = check(R"({"forbidden_capabilities":["net"]})", R"([{"id":"a","capabilities":["net"]}])");
  EXPECT_EQ(gate_intent(cap, {IntentDisposition::allow}).action, IntentDisposition::block);
  auto mixed =
      check(R"({"allowed_tools":["ok"]})", R"([{"id":"u","tool":"bad","untrusted":true},{"id":"b","tool":"worse"}])");
  auto d = gate_intent(mixed, {});
  EXPECT_EQ(d.action, IntentDisposition::block);
  EXPECT_EQ(d.reason, "blocked: 1 action(s) must not commit (1 also need approval)");
  EXPECT_EQ(d.blocked.at(0).action, "u");
  EXPECT_EQ(d.needs_approval.at(0).action, "b");
}

TEST(GateDispositions, EachGateReadsAndNamesItsOwnEnumeration) {
  static_assert(!std::is_same_v<FlowAction, IntentDisposition>);
  EXPECT_EQ(gax_json::to_string(FlowAction::require_approval), "\"require_approval\"");
  EXPECT_EQ(gax_json::to_string(IntentDisposition::block), "\"block\"");
  EXPECT_EQ(testing::read_error<FlowAction>("\"deny\""),
            "unknown variant `deny`, expected one of `allow`, `require_approval`, `block`");
  // Type errors name the enumeration being read.
  EXPECT_EQ(gax_json::Codec<FlowAction>::expecting(), "enum FlowAction");
  EXPECT_EQ(gax_json::Codec<IntentDisposition>::expecting(), "enum IntentDisposition");
}

}  // namespace intent_cases
}  // namespace
}  // namespace gax_verify
