#include "gax_verify/verify.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "gax_testing/alloc_peak.hpp"
#include "gax_verify/internal/test_util.hpp"

namespace gax_verify {
namespace {

using gax_testing::peak_bytes_of;

using testing::json;
using testing::proposal;
using testing::state;

const char* kDash = "\xE2\x80\x94";

// ----- Static state and declared effects ---------------------------------------------------------

TEST(StaticState, SetExistsGetAndSeedIsCopied) {
  State initial = state(R"({"a":1,"n":null})");
  StaticState s(initial);
  EXPECT_TRUE(s.exists("n"));  // a null value still exists
  EXPECT_FALSE(s.exists("zz"));
  EXPECT_EQ(s.get_value("zz"), std::nullopt);
  s.set("a", json("[2]"));
  EXPECT_TRUE(gax_json::equal(*s.get_value("a"), json("[2]")));
  EXPECT_FALSE(s.is_unknown("a"));
  EXPECT_TRUE(gax_json::equal(initial.at("a"), json("1")));  // caller's map untouched
}

TEST(StaticState, PreconditionsSeeOnlyKnownValues) {
  StaticState s(state(R"({"k":5})"));
  gax_ir::Precondition exists{"k", "exists", nullptr, ""}, missing{"m", "exists", nullptr, ""};
  gax_ir::Precondition gt{"m", "gt", json("1"), ""}, absent{"m", "not_exists", nullptr, ""};
  EXPECT_TRUE(gax_ir::check_precondition(exists, s));
  EXPECT_EQ(gax_ir::check_precondition(missing, s).error(), "key 'm' does not exist");
  EXPECT_EQ(gax_ir::check_precondition(gt, s).error(), "key 'm' has no value");
  EXPECT_TRUE(gax_ir::check_precondition(absent, s));
}

TEST(ApplyActionEffects, RuleTable) {
  struct Case {
    const char* action;
    const char* expected;
  } cases[] = {
      {R"({"type":"state_write","parameters":{"key":"a","value":3}})", R"({"a":3})"},
      {R"({"type":"state_write","parameters":{"key":"a"}})", R"({"a":null})"},
      {R"({"type":"state_write","parameters":{"key":7,"value":3}})", R"({})"},
      {R"({"type":"state_write","parameters":{"key":"a","value":1},"expected_effects":{"a":2}})", R"({"a":2})"},
      {R"({"type":"tool_call","tool":"t","parameters":{"key":"a","value":1}})", R"({})"},
      {R"({"type":"state_read","parameters":{"key":"a"},"expected_effects":{"b":[1]}})", R"({"b":[1]})"},
  };
  for (const auto& c : cases) {
    StaticState s;
    apply_action_effects(testing::read<gax_ir::Action>(c.action), s);
    EXPECT_EQ(gax_json::write(gax_json::to_value(s.to_state())), gax_json::write(json(c.expected))) << c.action;
  }
}

TEST(ValueMatchesType, Table) {
  struct Case {
    const char* value;
    const char* type;
    bool match;
  } cases[] = {
      {"1.0", "integer", true},   {"1.5", "integer", false}, {"-3", "integer", true}, {"\"3\"", "number", false},
      {"2.5", "number", true},    {"null", "null", true},    {"0", "null", false},    {"true", "boolean", true},
      {"[]", "array", true},      {"{}", "object", true},    {"{}", "array", false},  {"\"x\"", "string", true},
      {"\"x\"", "Integer", true}, {"null", "any", true},
  };
  for (const auto& c : cases) EXPECT_EQ(value_matches_type(json(c.value), c.type), c.match) << c.value << " " << c.type;
}

// ----- Verification --------------------------------------------------------------------------------

std::vector<std::string> messages(const VerifyResult& r) {
  std::vector<std::string> out;
  for (const auto& i : r.issues) out.push_back(i.severity + ": " + i.action_id + ": " + i.message);
  return out;
}

TEST(Verify, EmptyProposalIsValidWithFullEvidence) {
  auto r = verify(proposal("[]"), nullptr, nullptr, 30);
  EXPECT_TRUE(r.valid);
  EXPECT_TRUE(r.issues.empty() && r.execution_levels.empty() && r.conflicts.empty());
  ASSERT_EQ(r.evidence.checks.size(), 8u);
  const char* names[] = {"resource_bounds", "loop_detection", "preconditions",           "state_dependencies",
                         "tool_existence",  "param_schema",   "compensation_resolution", "write_conflicts"};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(r.evidence.checks[i].name, names[i]);
    EXPECT_EQ(r.evidence.checks[i].findings, 0u);
  }
  EXPECT_FALSE(r.evidence.checks[4].ran);
  EXPECT_EQ(r.evidence.checks[4].verifies, std::string("(skipped ") + kDash + " no tool registry supplied)");
  EXPECT_FALSE(r.evidence.checks[5].ran);
  EXPECT_FALSE(r.evidence.checks[6].ran);
  EXPECT_EQ(r.evidence.assumptions.size(), 2u);
  EXPECT_EQ(r.evidence.confidence, 1.0);
}

TEST(Verify, ActionLimitWarnsOnFirstActionAndStaysValid) {
  auto p = proposal(R"([{"id":"s1","type":"assertion"},{"id":"s2","type":"assertion"}])");
  EXPECT_TRUE(verify(p, nullptr, nullptr, 2).issues.empty());
  auto r = verify(p, nullptr, nullptr, 1);
  EXPECT_EQ(messages(r), std::vector<std::string>{"warning: s1: excessive actions: 2 (limit 1)"});
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.evidence.checks[0].findings, 1u);
  EXPECT_EQ(r.evidence.checks[0].verifies, "action count is within the limit (1)");
  EXPECT_EQ(r.evidence.residual_risks, std::vector<std::string>{"1 warning(s) not blocking the verdict"});
  EXPECT_DOUBLE_EQ(r.evidence.confidence, 0.95);
}

TEST(Verify, IdenticalCallsWarnTwiceAndFailThrice) {
  const char* call1 = R"({"id":"a","type":"tool_call","tool":"search","parameters":{"q":"a","n":1}})";
  const char* call2 = R"({"id":"b","type":"tool_call","tool":"search","parameters":{"n":1,"q":"a"}})";
  const char* call3 = R"({"id":"c","type":"tool_call","tool":"search","parameters":{"q":"a","n":1}})";
  const char* other = R"({"id":"d","type":"tool_call","tool":"search","parameters":{"q":"a","n":1.0}})";
  auto r2 = verify(proposal(std::string("[") + call1 + "," + call2 + "," + other + "]"), nullptr, nullptr, 30);
  EXPECT_EQ(messages(r2), std::vector<std::string>{"warning: proposal: duplicate tool call: search (2x)"});
  EXPECT_EQ(r2.issues[0].tier, EvidenceTier::heuristic);
  EXPECT_TRUE(r2.valid);
  auto r3 = verify(proposal(std::string("[") + call1 + "," + call2 + "," + call3 + "]"), nullptr, nullptr, 30);
  EXPECT_EQ(messages(r3), std::vector<std::string>{std::string("error: proposal: repeated identical tool call: "
                                                               "search (3x) ") +
                                                   kDash + " likely loop"});
  EXPECT_FALSE(r3.valid);
  auto mcp = verify(proposal(R"([{"id":"a","type":"tool_call","tool":"mcp:search"},
                                 {"id":"b","type":"tool_call","tool":"mcp:search"}])"),
                    nullptr, nullptr, 30);
  EXPECT_EQ(mcp.issues.at(0).message, "duplicate tool call: mcp:search (2x)");
}

TEST(Verify, StateWriteFeedsLaterReadersOnly) {
  // r0 reads k before anything writes it (level 0); w writes k; r1 reads it after (level 1).
  auto p = proposal(R"([
    {"id":"r0","type":"assertion","preconditions":[{"key":"k","operator":"exists"}]},
    {"id":"w","type":"state_write","parameters":{"key":"k","value":1}},
    {"id":"r1","type":"assertion","state_dependencies":["k"],"preconditions":[{"key":"k","operator":"eq","value":1}]}])");
  auto r = verify(p, nullptr, nullptr, 30);
  EXPECT_EQ(messages(r), std::vector<std::string>{"error: r0: precondition will fail: key 'k' does not exist"});
  ASSERT_EQ(r.execution_levels.size(), 2u);
  EXPECT_EQ(r.execution_levels[1], std::vector<std::string>{"r1"});
  EXPECT_EQ(r.evidence.checks[2].findings, 1u);
}

TEST(Verify, MissingDependencyAndInitialStateCheck) {
  auto p = proposal(R"([{"id":"a","type":"assertion","state_dependencies":["gone"],
                         "preconditions":[{"key":"n","operator":"gt","value":5}]}])");
  State init = state(R"({"n":3})");
  auto r = verify(p, &init, nullptr, 30);
  EXPECT_EQ(messages(r),
            (std::vector<std::string>{"error: a: precondition will fail: 'n' is Number(3), need gt Number(5)",
                                      "error: a: state dependency 'gone' not available at this point"}));
  EXPECT_EQ(r.evidence.checks[3].findings, 1u);
}

TEST(Verify, ToolRegistryAndCompensations) {
  auto p = proposal(R"([
    {"id":"a","type":"tool_call"},
    {"id":"b","type":"tool_call","tool":"x"},
    {"id":"c","type":"state_write","parameters":{"key":"q"},"compensation":{"type":"tool","tool":"x"}},
    {"id":"d","type":"assertion","reversibility":"compensable"},
    {"id":"e","type":"assertion","reversibility":"compensable","compensation":{"type":"action_ref","action_id":"e"}},
    {"id":"f","type":"assertion","compensation":{"type":"action_ref","action_id":"nope"}}])");
  auto bare = verify(p, nullptr, nullptr, 30);
  EXPECT_EQ(messages(bare), (std::vector<std::string>{
                                "error: a: tool_call action has no tool specified",
                                "error: d: action declares reversibility 'compensable' but no compensation",
                                "error: f: compensation references action 'nope', which is not in this proposal"}));
  EXPECT_TRUE(bare.evidence.checks[4].ran);
  EXPECT_EQ(bare.evidence.checks[4].verifies,
            "tool_call structural well-formedness (a tool is named); registry not supplied so existence unchecked");
  EXPECT_TRUE(bare.evidence.checks[6].ran);

  ToolNames names{"y"};
  auto named = verify(p, nullptr, &names, 30);
  EXPECT_EQ(messages(named),
            (std::vector<std::string>{
                "error: a: tool_call action has no tool specified", "error: b: tool 'x' is not registered",
                "error: c: compensation names tool 'x', which is not registered",
                "error: d: action declares reversibility 'compensable' but no compensation",
                "error: f: compensation references action 'nope', which is not in this proposal"}));
  EXPECT_EQ(named.evidence.checks[4].verifies, "every tool_call names a registered tool");
  EXPECT_EQ(named.evidence.checks[4].findings, 2u);
  EXPECT_EQ(named.evidence.checks[6].findings, 3u);

  ToolNames empty;
  EXPECT_EQ(verify(proposal(R"([{"id":"z","type":"tool_call","tool":"t"}])"), nullptr, &empty, 30).issues.at(0).message,
            "tool 't' is not registered");
}

TEST(Verify, SchemaErrorsInOrder) {
  ToolSchemas schemas;
  auto s = gax_ir::ToolSchema::with_name("t");
  s.parameters = json(R"({"type":"object","required":["a",3],"properties":{"b":{"type":["integer","null"]}}})");
  schemas.emplace("t", s);
  auto p = proposal(R"([{"id":"a1","type":"tool_call","tool":"t","parameters":{"b":2.5}}])");
  auto r = verify_with_schemas(p, nullptr, &schemas, 30);
  EXPECT_EQ(messages(r), (std::vector<std::string>{
                             "error: a1: tool 't': missing required parameter 'a'",
                             "error: a1: tool 't': parameter 'b' has wrong type: expected integer|null, got number"}));
  EXPECT_TRUE(r.evidence.checks[5].ran);
  EXPECT_EQ(r.evidence.checks[5].findings, 2u);
  EXPECT_EQ(r.evidence.assumptions.size(), 2u);  // schemas were given
}

TEST(ValidateToolParams, ShapesThatCheckNothing) {
  gax_ir::ValueMap params{{"a", json("1")}};
  EXPECT_TRUE(validate_tool_params(json("[1]"), params).empty());
  EXPECT_TRUE(validate_tool_params(json(R"({"properties":{"a":{"minimum":5}}})"), params).empty());
  EXPECT_TRUE(validate_tool_params(json(R"({"properties":{"a":{"type":7}}})"), params).empty());
  EXPECT_EQ(validate_tool_params(json(R"({"properties":{"a":{"type":[1,2]}}})"), params),
            std::vector<std::string>{"parameter 'a' has wrong type: expected , got number"});
}

TEST(DetectConflicts, UndeclaredWritersPairUp) {
  auto two = proposal(R"([{"id":"a","type":"assertion","expected_effects":{"k":1}},
                          {"id":"b","type":"assertion","expected_effects":{"k":2}}])");
  auto r = verify(two, nullptr, nullptr, 30);
  EXPECT_EQ(r.conflicts, (std::vector<WriteConflict>{{"a", "b", "k"}}));
  EXPECT_EQ(messages(r),
            std::vector<std::string>{"warning: a: write conflict on 'k' with action b (no dependency declared)"});
  EXPECT_EQ(r.evidence.residual_risks.at(0),
            std::string("1 undeclared write conflict(s) ") + kDash + " last-writer-wins at runtime");

  auto declared = proposal(R"([{"id":"a","type":"assertion","expected_effects":{"k":1}},
                               {"id":"b","type":"assertion","expected_effects":{"k":2},"state_dependencies":["k"]}])");
  EXPECT_TRUE(detect_conflicts(declared.actions).empty());

  auto three = proposal(R"([{"id":"a","type":"assertion","expected_effects":{"k":1}},
                            {"id":"b","type":"state_write","parameters":{"key":"k"}},
                            {"id":"c","type":"assertion","expected_effects":{"k":3}}])");
  EXPECT_EQ(detect_conflicts(three.actions),
            (std::vector<WriteConflict>{{"a", "b", "k"}, {"a", "c", "k"}, {"b", "c", "k"}}));

  // One declaring writer orders itself against all others, but not the other two among themselves.
  auto mixed = proposal(R"([{"id":"a","type":"assertion","expected_effects":{"k":1}},
                            {"id":"b","type":"assertion","expected_effects":{"k":1},"state_dependencies":["k"]},
                            {"id":"c","type":"assertion","expected_effects":{"k":3}}])");
  EXPECT_EQ(detect_conflicts(mixed.actions), (std::vector<WriteConflict>{{"a", "c", "k"}}));
}

TEST(Verify, ConfidenceAndRuntimeRegions) {
  auto fetch = proposal(R"([{"id":"f","type":"tool_call","tool":"fetch","reversibility":"reversible"}])");
  auto r = verify(fetch, nullptr, nullptr, 30);
  EXPECT_NEAR(r.evidence.confidence, 0.63, 1e-12);
  EXPECT_EQ(r.evidence.untested_regions, std::vector<std::string>{"runtime output of tool 'fetch' (action f)"});
  EXPECT_EQ(r.evidence.assumptions.back(), "tool_call parameters are well-formed (no schemas supplied to check them)");
  EXPECT_EQ(r.evidence.residual_risks,
            std::vector<std::string>{"outcomes depending on runtime tool output or runtime-set state are unverified"});

  // Regions are sorted and deduplicated; their deduction is capped at 0.25.
  std::string many = "[";
  for (int i = 0; i < 20; ++i) {
    if (i) many += ",";
    many += R"({"id":"a)" + std::to_string(i) + R"(","type":"tool_call","tool":"t","parameters":{"i":)" +
            std::to_string(i) + R"(},"expected_effects":{"k":1}})";
  }
  many += "]";
  ToolNames names{"t"};
  auto big = verify(proposal(many), nullptr, &names, 100);
  EXPECT_EQ(big.evidence.untested_regions.front(), "runtime output of tool 't' (action a0)");
  EXPECT_EQ(big.evidence.untested_regions.size(), 40u);
  // 1.0 - 0.2 (no schemas) - 0.25 (regions) - 0.2 (190 conflict warnings, capped)
  EXPECT_NEAR(big.evidence.confidence, 0.35, 1e-12);
}

TEST(Verify, ReportJsonHasSortedKeysAndTexts) {
  auto p = proposal(R"([{"id":"a1","type":"tool_call"}])");
  const std::string text = verify_report_json(verify(p, nullptr, nullptr, 30));
  EXPECT_NE(text.find(R"("issues":[{"action_id":"a1","message":"tool_call action has no tool specified",)"
                      R"("severity":"error","tier":"decision_procedure"}])"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(R"({"conflicts":[],"evidence":{"assumptions":)"), 0u) << text;
  EXPECT_NE(text.find(R"({"cannot_verify":"per-action cost, wall-clock time, or memory at runtime","findings":0,)"
                      R"("name":"resource_bounds","ran":true,"tier":"decision_procedure",)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("execution_levels":[["a1"]],"issues")"), std::string::npos);
  EXPECT_NE(text.find(R"("simulated_state":{},"valid":false})"), std::string::npos);

  auto w = proposal(R"([{"id":"a","type":"assertion","expected_effects":{"z":1.0,"b":{"y":1,"x":2}}},
                        {"id":"b","type":"assertion","expected_effects":{"z":2}}])");
  const std::string t2 = verify_report_json(verify(w, nullptr, nullptr, 30));
  EXPECT_NE(t2.find(R"("conflicts":[["a","b","z"]])"), std::string::npos) << t2;
  EXPECT_NE(t2.find(R"("simulated_state":{"b":{"x":2,"y":1},"z":2})"), std::string::npos) << t2;
  EXPECT_NE(t2.find(R"("confidence":0.9)"), std::string::npos) << t2;
}

// ----- Simulation, equivalence, optimisation -------------------------------------------------------

TEST(Simulate, EmptyProposalCopiesInitialState) {
  State init = state(R"({"a":[1]})");
  EXPECT_EQ(gax_json::write(gax_json::to_value(simulate(proposal("[]"), &init))), R"({"a":[1]})");
  EXPECT_TRUE(simulate(proposal("[]")).empty());
}

TEST(Simulate, BlockedActionsApplyNothingAndCascade) {
  auto p = proposal(R"([
    {"id":"w","type":"state_write","parameters":{"key":"k","value":1}},
    {"id":"x","type":"tool_call","tool":"t","state_dependencies":["k"],
     "preconditions":[{"key":"k","operator":"eq","value":2}],"expected_effects":{"m":3}},
    {"id":"y","type":"tool_call","tool":"t","state_dependencies":["nothing"],"expected_effects":{"n":1}},
    {"id":"z","type":"tool_call","tool":"t","preconditions":[{"key":"n","operator":"exists"}],"expected_effects":{"o":1}}])");
  EXPECT_EQ(gax_json::write(gax_json::to_value(simulate(p))), R"({"k":1})");
  // Verification applies effects whatever fails.
  EXPECT_EQ(gax_json::write(gax_json::to_value(verify(p, nullptr, nullptr, 30).simulated_state)),
            R"({"k":1,"m":3,"n":1,"o":1})");
}

// Proposals over few keys, values and operators, so that blocked actions, shared keys and write
// conflicts turn up often.
std::string random_proposal_text(std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const char* keys[] = {"x", "y", "k", "m"};
  const char* values[] = {"1", "2", "null", "\"s\"", "[1]"};
  const char* ops[] = {"exists", "not_exists", "eq", "gt", "lt"};
  std::string text = "[";
  const std::size_t n = pick(9);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) text += ",";
    const bool write = pick(2) == 0;
    text += std::string(R"({"id":"a)") + std::to_string(pick(3) == 0 ? 0 : i) + R"(","type":")" +
            (write ? "state_write" : "tool_call") + R"(","tool":")" + (pick(4) ? "t" : "u") + "\"";
    if (write)
      text += std::string(R"(,"parameters":{"key":")") + keys[pick(4)] + R"(","value":)" + values[pick(5)] + "}";
    if (pick(2)) text += std::string(R"(,"expected_effects":{")") + keys[pick(4)] + R"(":)" + values[pick(5)] + "}";
    if (pick(3) == 0) text += std::string(R"(,"state_dependencies":[")") + keys[pick(4)] + R"("])";
    if (pick(3) == 0)
      text += std::string(R"(,"preconditions":[{"key":")") + keys[pick(4)] + R"(","operator":")" + ops[pick(5)] +
              R"(","value":)" + values[pick(2)] + "}]";
    text += "}";
  }
  return text + "]";
}

// The state pass alone ends where the whole verification pass (blocked actions applying nothing)
// does.
TEST(Simulate, MatchesTheVerificationPassOnGeneratedProposals) {
  std::mt19937 rng(1217);
  std::size_t blocked_somewhere = 0;
  for (int round = 0; round < 1500; ++round) {
    const std::string text = random_proposal_text(rng);
    const auto p = proposal(text);
    for (const State& initial : {State{}, state(R"({"x":1,"y":2})")}) {
      const auto whole = verify_inner_with_effects(p, &initial, nullptr, nullptr, 1000, true);
      ASSERT_EQ(gax_json::write(gax_json::to_value(simulate(p, &initial))),
                gax_json::write(gax_json::to_value(whole.simulated_state)))
          << text;
      if (!whole.valid) ++blocked_somewhere;
    }
    ASSERT_TRUE(equivalent(p, p)) << text;
  }
  EXPECT_GT(blocked_somewhere, 0u);
}

// The tally is the report without the conflicts and their warnings, and counts them right.
TEST(VerifyTally, IsTheReportWithoutTheConflictList) {
  std::mt19937 rng(2417);
  std::size_t with_conflicts = 0;
  const ToolNames names{"t"};
  for (int round = 0; round < 1500; ++round) {
    const std::string text = random_proposal_text(rng);
    const auto p = proposal(text);
    VerifyResult full = verify(p, nullptr, round % 2 ? &names : nullptr, 5);
    const auto tally = verify_tally(p, nullptr, round % 2 ? &names : nullptr, 5);
    ASSERT_EQ(tally.conflict_count, full.conflicts.size()) << text;
    // The report written member by member is the text of its whole tree.
    ASSERT_EQ(verify_report_json(full), gax_json::write(gax_json::to_value(full))) << text;
    ASSERT_EQ(count_conflicts(p.actions), full.conflicts.size()) << text;
    if (!full.conflicts.empty()) ++with_conflicts;
    // Conflict warnings come last; without them and the list, both reports are the same text.
    full.issues.resize(full.issues.size() - full.conflicts.size());
    full.conflicts.clear();
    ASSERT_EQ(verify_report_json(full), verify_report_json(tally.result)) << text;
  }
  EXPECT_GT(with_conflicts, 0u);
}

// The report written from the counted pass, its conflicts straight from the groups of writers, is
// the text of the whole result: with names, with schemas, from an initial state, over the limit.
TEST(VerifyReportText, IsTheReportOfTheWholeResult) {
  std::mt19937 rng(3119);
  const ToolNames names{"t"};
  ToolSchemas schemas;
  auto s = gax_ir::ToolSchema::with_name("t");
  s.parameters = json(R"({"type":"object","required":["key"]})");
  schemas.emplace("t", s);
  const State initial = state(R"({"x":1,"k":"s"})");
  std::size_t with_conflicts = 0;
  for (int round = 0; round < 1500; ++round) {
    const std::string text = random_proposal_text(rng);
    const auto p = proposal(text);
    const State* from = round % 3 == 0 ? &initial : nullptr;
    const std::uint64_t limit = round % 5 == 0 ? 3 : 30;
    if (round % 2) {
      ASSERT_EQ(verify_report_text(p, from, nullptr, &schemas, limit),
                verify_report_json(verify_with_schemas(p, from, &schemas, limit)))
          << text;
    } else {
      const ToolNames* given = round % 4 ? &names : nullptr;
      const VerifyResult full = verify(p, from, given, limit);
      ASSERT_EQ(verify_report_text(p, from, given, nullptr, limit), verify_report_json(full)) << text;
      if (!full.conflicts.empty()) ++with_conflicts;
    }
  }
  EXPECT_GT(with_conflicts, 0u);

  // Several keys, a declaring writer, and ids and keys that need escapes, in both lists.
  const auto escaped = proposal(R"([
    {"id":"a\"1","type":"assertion","expected_effects":{"k\\1":1,"é\n":2}},
    {"id":"b","type":"state_write","parameters":{"key":"k\\1","value":1}},
    {"id":"c\u0001","type":"assertion","expected_effects":{"é\n":3,"k\\1":4}},
    {"id":"d","type":"assertion","expected_effects":{"k\\1":5},"state_dependencies":["k\\1"]}])");
  const VerifyResult full = verify(escaped, nullptr, nullptr, 30);
  ASSERT_EQ(full.conflicts.size(), 4u);
  const std::string report = verify_report_text(escaped, nullptr, nullptr, nullptr, 30);
  EXPECT_EQ(report, verify_report_json(full));
  EXPECT_NE(report.find(R"(["a\"1","c\u0001","é\n"])"), std::string::npos) << report;
  const std::string warning =
      R"x({"action_id":"b","message":"write conflict on 'k\\1' with action c\u0001 (no dependency declared)")x";
  EXPECT_NE(report.find(warning), std::string::npos) << report;
}

// A run of writers of one key with no declared order: every pair is a conflict, written twice. The
// report takes the memory of its text, not of a record and a warning held for each pair.
TEST(VerifyReportText, HoldsLittleMoreThanItsText) {
  std::string text = "[";
  for (int i = 0; i < 400; ++i) {
    if (i) text += ",";
    text +=
        R"({"id":"w)" + std::to_string(i) + R"(","type":"state_write","tool":"t","parameters":{"key":"k","value":1}})";
  }
  const auto p = proposal(text + "]");
  std::string report;
  const std::size_t bytes = peak_bytes_of([&] { report = verify_report_text(p, nullptr, nullptr, nullptr, 1000); });
  // Compared whole, not printed: the texts run to megabytes.
  EXPECT_TRUE(report == verify_report_json(verify(p, nullptr, nullptr, 1000)));
  EXPECT_LE(bytes, report.size() + report.size() / 4 + (std::size_t(256) << 10))
      << "a report of " << report.size() << " bytes";
}

TEST(Equivalent, FinalStatesDecide) {
  auto a = proposal(R"([{"id":"1","type":"state_write","parameters":{"key":"k","value":1}},
                        {"id":"2","type":"state_write","parameters":{"key":"j","value":2}}])");
  auto b = proposal(R"([{"id":"x","type":"assertion","expected_effects":{"j":2,"k":1}}])");
  auto c = proposal(R"([{"id":"x","type":"assertion","expected_effects":{"j":2,"k":1,"z":0}}])");
  auto d = proposal(R"([{"id":"x","type":"assertion","expected_effects":{"j":2,"k":1.0}}])");
  EXPECT_TRUE(equivalent(a, b));
  EXPECT_FALSE(equivalent(a, c));
  EXPECT_FALSE(equivalent(a, d));  // integer 1 and float 1.0 differ
  std::vector<State> none;
  EXPECT_TRUE(equivalent(a, c, &none));
}

TEST(Equivalent, DefaultStatesBothTried) {
  // The precondition x > 0 holds only from the second default state, for both proposals alike.
  auto gated = proposal(R"([{"id":"g","type":"assertion","preconditions":[{"key":"x","operator":"gt","value":0}],
                             "expected_effects":{"r":1}}])");
  auto plain = proposal(R"([{"id":"p","type":"assertion","expected_effects":{"r":1}}])");
  EXPECT_TRUE(equivalent(gated, gated));
  EXPECT_FALSE(equivalent(gated, plain));  // differs from the empty state
  std::vector<State> only_xy{state(R"({"x":1,"y":2})")};
  EXPECT_TRUE(equivalent(gated, plain, &only_xy));
}

TEST(Optimize, KeepsOnlyWrittenDependencies) {
  auto p = proposal(R"([
    {"id":"r","type":"assertion","state_dependencies":["a","b","a","later"],"metadata":{"m":1}},
    {"id":"w","type":"state_write","parameters":{"key":"a","value":1}},
    {"id":"l","type":"assertion","expected_effects":{"later":true}}])");
  auto o = optimize(p);
  EXPECT_EQ(o.actions[0].state_dependencies, (std::vector<std::string>{"a", "a", "later"}));
  EXPECT_EQ(p.actions[0].state_dependencies.size(), 4u);  // input unchanged
  EXPECT_EQ(o.id, p.id);
  EXPECT_EQ(gax_json::to_string(o.actions[1]), gax_json::to_string(p.actions[1]));
  EXPECT_EQ(o.actions[0].metadata.size(), 1u);

  auto none = optimize(proposal(R"([{"id":"r","type":"assertion","state_dependencies":["a"]}])"));
  EXPECT_TRUE(none.actions[0].state_dependencies.empty());
}

}  // namespace
}  // namespace gax_verify
