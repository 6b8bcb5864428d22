#include "gax_ir/actions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "gax_base/time.hpp"
#include "gax_ir/internal/test_util.hpp"

namespace gax_ir {
namespace {

using testing::is_short_id;
using testing::json;
using testing::read_error;
using testing::read_ok;

struct ErrorCase {
  std::string input;
  std::string error;  // error text without position; "<ok>" when the input reads
};

// A proposal's read failure with its position ("<ok>" when the text reads).
std::string error_at(const std::string& text) {
  auto r = gax_json::from_str<ActionProposal>(text);
  return r ? std::string("<ok>") : r.error().message();
}

ActionResult make_result(std::string id, ActionStatus status) {
  ActionResult r;
  r.action_id = std::move(id);
  r.status = status;
  return r;
}

// ----- Action: reading and writing ---------------------------------------------------------------

TEST(ActionJson, MinimalObjectTakesEveryDefaultAndWritesInFieldOrder) {
  const Action a = read_ok<Action>(R"({"type": "tool_call"})");
  EXPECT_TRUE(is_short_id(a.id)) << a.id;
  EXPECT_EQ(a.type, ActionType::tool_call);
  EXPECT_FALSE(a.tool);
  EXPECT_TRUE(a.parameters.empty() && a.preconditions.empty() && a.expected_effects.empty());
  EXPECT_TRUE(a.state_dependencies.empty() && a.read_set.empty() && a.write_set.empty() && a.assumptions.empty());
  EXPECT_EQ(a.invocation_mode, ToolInvocationMode::one_shot);
  EXPECT_EQ(a.reversibility, Reversibility::irreversible);
  EXPECT_FALSE(a.compensation);
  EXPECT_FALSE(a.idempotent);
  EXPECT_EQ(a.max_retries, 3u);
  EXPECT_EQ(a.failure_behavior, FailureBehavior::abort);
  EXPECT_FALSE(a.timeout_ms);
  EXPECT_TRUE(a.metadata.empty());

  EXPECT_EQ(
      gax_json::to_string(a),
      R"({"id":")" + a.id +
          R"(","type":"tool_call","parameters":{},"preconditions":[],"expected_effects":{},)"
          R"("state_dependencies":[],"read_set":[],"write_set":[],"assumptions":[],"invocation_mode":"one_shot",)"
          R"("reversibility":"irreversible","idempotent":false,"max_retries":3,"failure_behavior":"abort","metadata":{}})");
}

TEST(ActionJson, EveryFieldRoundTripsAndAJsonValueHasSortedKeys) {
  const std::string text =
      R"({"id":"a1","type":"state_write","tool":"t","parameters":{"key":"k","value":[1,2.5]},)"
      R"("preconditions":[{"key":"k","operator":"exists","value":null,"description":"d"}],)"
      R"("expected_effects":{"k":{"x":1}},"state_dependencies":["d"],"read_set":["r"],"write_set":["w"],)"
      R"("assumptions":[{"key":"k","expected_value":1,"read_version":4}],"invocation_mode":"long_running",)"
      R"("reversibility":"compensable","compensation":{"type":"action_ref","action_id":"a0"},"idempotent":true,)"
      R"("max_retries":7,"failure_behavior":"skip","timeout_ms":0,"metadata":{"capabilities":["net"]}})";
  const Action a = read_ok<Action>(text);
  EXPECT_EQ(gax_json::to_string(a), text);
  EXPECT_EQ(a.timeout_ms, 0u);
  EXPECT_EQ(a.max_retries, 7u);
  EXPECT_EQ(a.failure_behavior, FailureBehavior::skip);

  const gax_json::Value v = gax_json::to_value(a);
  std::vector<std::string> keys;
  for (const auto& m : v.as_object()) keys.emplace_back(m.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 18u);
  EXPECT_EQ(gax_json::write(v).substr(0, 12), R"({"assumption)");
}

TEST(ActionJson, ReadingFailuresAndAcceptedVariants) {
  const std::vector<ErrorCase> cases = {
      {R"({})", "missing field `type`"},
      {R"([])", "invalid length 1, expected struct Action with 18 elements"},
      {R"(["a1"])", "invalid length 1, expected struct Action with 18 elements"},
      {R"(["a1","state_read"])", "<ok>"},
      {R"("tool_call")", "invalid type: string \"tool_call\", expected struct Action"},
      {R"(null)", "invalid type: null, expected struct Action"},
      {R"({"type":"tool_call","max_retries":null})", "invalid type: null, expected u32"},
      {R"({"type":"tool_call","parameters":null})", "invalid type: null, expected a map"},
      {R"({"type":"tool_call","id":null})", "invalid type: null, expected a string"},
      {R"({"type":"tool_call","max_retries":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"tool_call","max_retries":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"tool_call","max_retries":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"tool_call","max_retries":3.0})", "invalid type: floating point `3.0`, expected u32"},
      {R"({"type":"tool_call","timeout_ms":3e0})", "invalid type: floating point `3.0`, expected u64"},
      {R"({"type":"Tool_Call"})",
       "unknown variant `Tool_Call`, expected one of `tool_call`, `state_write`, `state_read`, `assertion`"},
      {R"({"type":"toolcall"})",
       "unknown variant `toolcall`, expected one of `tool_call`, `state_write`, `state_read`, `assertion`"},
      {R"({"type":{"state_read":null}})", "<ok>"},
      {R"({"type":"tool_call","failure_behavior":"Retry"})",
       "unknown variant `Retry`, expected one of `abort`, `retry`, `skip`"},
      {R"({"type":"tool_call","invocation_mode":"Streaming"})",
       "unknown variant `Streaming`, expected one of `one_shot`, `streaming`, `long_running`"},
      {R"({"id":"a","type":"tool_call","id":"b"})", "duplicate field `id`"},
      {R"({"type":"tool_call","priority":{"deep":[1,2]}})", "<ok>"},
      {R"({"type":"tool_call","preconditions":[{"operator":"eq"}]})", "missing field `key`"},
      {R"({"type":"tool_call","compensation":{"type":"Tool"}})",
       "unknown variant `Tool`, expected `tool` or `action_ref`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Action>(c.input), c.error) << c.input;
}

TEST(ActionJson, NullOptionalsReadAsAbsentAndAreNotWritten) {
  const Action a =
      read_ok<Action>(R"({"id":"x","type":"assertion","tool":null,"compensation":null,"timeout_ms":null})");
  EXPECT_FALSE(a.tool);
  EXPECT_FALSE(a.compensation);
  EXPECT_FALSE(a.timeout_ms);
  const std::string out = gax_json::to_string(a);
  EXPECT_EQ(out.find("\"tool\""), std::string::npos);
  EXPECT_EQ(out.find("compensation"), std::string::npos);
  EXPECT_EQ(out.find("timeout_ms"), std::string::npos);
}

TEST(ActionJson, PositionalFormAndExtraMembers) {
  const Action a = read_ok<Action>(R"(["a1","state_read"])");
  EXPECT_EQ(a.id, "a1");
  EXPECT_EQ(a.type, ActionType::state_read);
  EXPECT_EQ(a.max_retries, 3u);

  std::string nineteen =
      R"(["a","tool_call",null,{},[],{},[],[],[],[],"one_shot","irreversible",null,false,3,"abort",null,{},1])";
  EXPECT_NE(read_error<Action>(nineteen), "<ok>");
  nineteen.erase(nineteen.size() - 3, 2);  // drop the 19th element
  EXPECT_EQ(read_error<Action>(nineteen), "<ok>");

  const Action b = read_ok<Action>(R"({"type":"tool_call","priority":5})");
  EXPECT_EQ(gax_json::to_string(b).find("priority"), std::string::npos);
}

TEST(ActionJson, ReadsWithoutIdDrawFreshIds) {
  const Action a = read_ok<Action>(R"({"type":"tool_call"})");
  const Action b = read_ok<Action>(R"({"type":"tool_call"})");
  EXPECT_NE(a.id, b.id);
  // An empty array still fails: the type is missing.
  EXPECT_EQ(read_error<Action>("[]"), "invalid length 1, expected struct Action with 18 elements");
}

TEST(ActionJson, ErrorsFromTextCarryThePosition) {
  auto r = gax_json::from_str<ActionProposal>(R"({"actions":[{"type":"x"}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "unknown variant `x`, expected one of `tool_call`, `state_write`, `state_read`, `assertion` at line 1 "
            "column 23");
  auto v = gax_json::from_value<Action>(json(R"({"type":"x"})"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().line, 0);
}

TEST(ActionEnums, NamesAndDiagnosticForms) {
  EXPECT_EQ(to_string(ActionType::state_write), "state_write");
  EXPECT_EQ(debug_name(ActionType::tool_call), "ToolCall");
  EXPECT_EQ(debug_name(ActionType::assertion), "Assertion");
  EXPECT_EQ(to_string(FailureBehavior::retry), "retry");
  EXPECT_EQ(to_string(ToolInvocationMode::long_running), "long_running");
  EXPECT_EQ(debug_name(ActionStatus::succeeded), "Succeeded");
  EXPECT_EQ(to_string(ActionStatus::skipped), "skipped");
}

// ----- Effective key lists ------------------------------------------------------------------------

Action keyed_action(ActionType type, gax_json::Value key) {
  Action a;
  a.type = type;
  a.parameters["key"] = std::move(key);
  a.read_set = {"a", "a"};
  a.state_dependencies = {"a", "b"};
  a.assumptions = {StateAssumption{"b", std::nullopt, std::nullopt}, StateAssumption{"c", std::nullopt, std::nullopt}};
  return a;
}

TEST(EffectiveKeys, ReadSetKeepsReadSetRepeatsAndAddsOthersOnce) {
  using V = std::vector<std::string>;
  EXPECT_EQ(keyed_action(ActionType::state_read, "k").effective_read_set(), (V{"a", "a", "b", "c", "k"}));
  EXPECT_EQ(keyed_action(ActionType::tool_call, "k").effective_read_set(), (V{"a", "a", "b", "c"}));
  EXPECT_EQ(keyed_action(ActionType::state_read, 5).effective_read_set(), (V{"a", "a", "b", "c"}));
  Action assertion;
  assertion.type = ActionType::assertion;
  assertion.parameters["key"] = "k";
  EXPECT_TRUE(effective_read_set(assertion).empty());
}

TEST(EffectiveKeys, WriteSetTakesWriteSetEffectsAndTheStateWriteKey) {
  using V = std::vector<std::string>;
  Action w;
  w.type = ActionType::state_write;
  w.parameters["key"] = "k";
  w.parameters["value"] = 1;
  w.write_set = {"k"};
  EXPECT_EQ(w.effective_write_set(), V{"k"});

  Action effects;
  effects.type = ActionType::state_write;
  effects.expected_effects["y"] = 2;
  effects.expected_effects["x"] = 1;
  auto set = effective_write_set(effects);
  std::sort(set.begin(), set.end());
  EXPECT_EQ(set, (V{"x", "y"}));

  Action empty_key;
  empty_key.type = ActionType::state_write;
  empty_key.parameters["key"] = "";
  EXPECT_EQ(empty_key.effective_write_set(), V{""});

  Action read;  // a state_read's key is not written
  read.type = ActionType::state_read;
  read.parameters["key"] = "k";
  EXPECT_TRUE(read.effective_write_set().empty());
}

// ----- Proposals ---------------------------------------------------------------------------------

TEST(ProposalJson, DefaultsOfAProposalWithOnlyActions) {
  const auto before = gax_base::now_utc();
  const ActionProposal p = read_ok<ActionProposal>(R"({"actions": []})");
  const auto after = gax_base::now_utc();
  EXPECT_TRUE(is_short_id(p.id));
  EXPECT_EQ(p.source, "unknown");
  EXPECT_TRUE(p.actions.empty());
  EXPECT_GE(p.timestamp, before);
  EXPECT_LE(p.timestamp, after);
  EXPECT_TRUE(p.context.empty());
  EXPECT_EQ(default_source(), "unknown");
}

TEST(ProposalJson, ReadingFailures) {
  const std::vector<ErrorCase> cases = {
      {R"({})", "missing field `actions`"},
      {R"({"actions":[],"id":null})", "invalid type: null, expected a string"},
      {R"({"actions":[],"source":null})", "invalid type: null, expected a string"},
      {R"({"actions":[],"context":null})", "invalid type: null, expected a map"},
      {R"({"actions":[],"context":[]})", "invalid type: sequence, expected a map"},
      {R"({"actions":[],"priority":1})", "<ok>"},
      {R"(["p1","planner",[]])", "<ok>"},
      {R"(["p1","planner"])", "invalid length 2, expected struct ActionProposal with 5 elements"},
      {R"([])", "invalid length 2, expected struct ActionProposal with 5 elements"},
      {R"(["p1","planner",[],"2026-03-01T08:15:30Z",{},1])", "<error>"},
      {R"(5)", "invalid type: integer `5`, expected struct ActionProposal"},
      {R"({"actions":{}})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    const std::string got = read_error<ActionProposal>(c.input);
    if (c.error == "<error>")
      EXPECT_NE(got, "<ok>") << c.input;
    else
      EXPECT_EQ(got, c.error) << c.input;
  }
}

// Lists of records (actions, their preconditions and assumptions) are read element by element in
// place: a fault in any element is the one reading that element alone would give, at its position.
TEST(ProposalJson, FaultsInsideListsOfRecordsKeepTheirTextAndPosition) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"actions":[1]})", "invalid type: integer `1`, expected struct Action at line 1 column 13"},
      {R"({"actions":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
      {R"({"actions":[{"type":"tool_call","tool":"t"},{"type":"bogus"}]})",
       "unknown variant `bogus`, expected one of `tool_call`, `state_write`, `state_read`, `assertion` at line 1 "
       "column 59"},
      {R"({"actions":[{"type":"tool_call","tool":"t"})", "EOF while parsing a list at line 1 column 43"},
      {R"({"actions":[{"type":"tool_call"},]})", "trailing comma at line 1 column 34"},
      {R"({"actions":[{"preconditions":[{"key":1}]}]})",
       "invalid type: integer `1`, expected a string at line 1 column 38"},
      {R"({"actions":[{"preconditions":[{"key":"k","operator":"eq"},2]}]})",
       "invalid type: integer `2`, expected struct Precondition at line 1 column 59"},
      {R"({"actions":[{"assumptions":[{"key":"k","expected_value":1,"read_version":"x"}]}]})",
       "invalid type: string \"x\", expected u64 at line 1 column 76"},
      {R"({"actions":[{"assumptions":[{"key":"k"}, {"key":"k2"}]}], "id": "p"})",
       "missing field `type` at line 1 column 55"},
      {R"({"actions":[["a"]]})", "invalid length 1, expected struct Action with 18 elements at line 1 column 17"},
      {R"({"actions":[{"type":"tool_call","tool":"t"}, {"type":"tool_call","idempotent":"no"}]})",
       "invalid type: string \"no\", expected a boolean at line 1 column 82"},
      {R"({"actions":[{"type":"tool_call","id":"x","id":"y"}]})", "duplicate field `id` at line 1 column 45"},
      {R"({"actions" : [ { "type" : "tool_call", "timeout_ms" : -1 } ] })",
       "invalid value: integer `-1`, expected u64 at line 1 column 56"},
      {R"({"actions":[{"type":"tool_call","preconditions":[)" + std::string(126, '[') + std::string(126, ']') + "]}]}",
       "invalid type: sequence, expected a string at line 1 column 50"},
      {R"({"actions":[{"type":"tool_call","preconditions":[{"key":"k","operator":"eq","value":1})",
       "EOF while parsing a list at line 1 column 86"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_at(c.text), c.error) << c.text;
  // Every element of each list, in order, with the members it came with.
  auto ok = gax_json::from_str<ActionProposal>(
      R"({"actions":[{"type":"tool_call","tool":"t","preconditions":[{"key":"k","operator":"eq","value":1},)"
      R"({"key":"j","operator":"ne","value":"x"}],"assumptions":[{"key":"k","expected_value":null,"read_version":2}]},)"
      R"({"type":"state_read","id":"b"}]})");
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->actions.size(), 2u);
  EXPECT_EQ(ok->actions[0].tool, "t");
  ASSERT_EQ(ok->actions[0].preconditions.size(), 2u);
  EXPECT_EQ(ok->actions[0].preconditions[1].key, "j");
  EXPECT_EQ(ok->actions[0].preconditions[1].value, gax_json::Value("x"));
  ASSERT_EQ(ok->actions[0].assumptions.size(), 1u);
  EXPECT_EQ(ok->actions[0].assumptions[0].read_version, 2u);
  EXPECT_EQ(ok->actions[1].id, "b");
  EXPECT_EQ(ok->actions[1].type, ActionType::state_read);
  EXPECT_TRUE(ok->actions[1].preconditions.empty());
}

// Optional members (a tagged compensation, a text, a number) take their value straight into the
// member: the same faults at the same places, null and absence alike.
TEST(ProposalJson, OptionalMembersKeepTheirFaultsAndValues) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"actions":[{"type":"tool_call","compensation":{"type":"tool","tool":1}}]})",
       "invalid type: integer `1`, expected a string at line 1 column 71"},
      {R"({"actions":[{"type":"tool_call","compensation":{"type":"nope"}}]})",
       "unknown variant `nope`, expected `tool` or `action_ref` at line 1 column 61"},
      {R"({"actions":[{"type":"tool_call","compensation":5}]})",
       "invalid type: integer `5`, expected internally tagged enum Compensation at line 1 column 48"},
      {R"({"actions":[{"type":"tool_call","compensation":{"type":"tool","tool":"t","parameters":{"a":1}},"timeout_ms":"x"}]})",
       "invalid type: string \"x\", expected u64 at line 1 column 111"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_at(c.text), c.error) << c.text;
  auto nulls = gax_json::from_str<ActionProposal>(
      R"({"actions":[{"type":"tool_call","compensation":null,"tool":null,"timeout_ms":null}]})");
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_FALSE(nulls->actions[0].compensation.has_value());
  EXPECT_FALSE(nulls->actions[0].tool.has_value());
  EXPECT_FALSE(nulls->actions[0].timeout_ms.has_value());
  auto set = gax_json::from_str<ActionProposal>(
      R"({"actions":[{"type":"tool_call","compensation":{"type":"tool","tool":"t","parameters":{"a":1}},"timeout_ms":7,"tool":"u"}]})");
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_TRUE(set->actions[0].compensation.has_value());
  const auto* tool = std::get_if<ToolCompensation>(&*set->actions[0].compensation);
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->tool, "t");
  EXPECT_EQ(tool->parameters.at("a"), gax_json::Value(1));
  EXPECT_EQ(set->actions[0].timeout_ms, 7u);
  EXPECT_EQ(set->actions[0].tool, "u");
}

TEST(ProposalJson, TimestampsAreWrittenInUtcWithTheFewestFractionDigits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2026-03-01T10:15:30+02:00", "2026-03-01T08:15:30Z"},
      {"2026-03-01T08:15:30.5Z", "2026-03-01T08:15:30.500Z"},
      {"2026-03-01T08:15:30.123456789Z", "2026-03-01T08:15:30.123456789Z"},
      {"2026-03-01T08:15:30.000001Z", "2026-03-01T08:15:30.000001Z"},
  };
  for (const auto& [in, out] : cases) {
    const auto p = read_ok<ActionProposal>(R"({"id":"p","actions":[],"timestamp":")" + in + "\"}");
    EXPECT_EQ(gax_json::to_string(p),
              R"({"id":"p","source":"unknown","actions":[],"timestamp":")" + out + R"(","context":{}})");
  }
  EXPECT_NE(read_error<ActionProposal>(R"({"actions":[],"timestamp":"yesterday"})"), "<ok>");
}

TEST(ProposalJson, KeysAreWrittenInFieldOrderWhateverTheInputOrder) {
  const auto p = read_ok<ActionProposal>(
      R"({"context":{"b":1,"a":[true]},"timestamp":"2026-03-01T08:15:30Z","actions":[{"id":"x","type":"assertion"}],"source":"s","id":"p9"})");
  const std::string out = gax_json::to_string(p);
  EXPECT_EQ(out.substr(0, 40), R"({"id":"p9","source":"s","actions":[{"id")");
  EXPECT_NE(out.find(R"(],"timestamp":"2026-03-01T08:15:30Z","context":{)"), std::string::npos) << out;
}

TEST(ShortId, TwelveLowerHexDigitsThatDiffer) {
  const std::string a = short_id();
  const std::string b = short_id();
  EXPECT_TRUE(is_short_id(a)) << a;
  EXPECT_TRUE(is_short_id(b)) << b;
  EXPECT_NE(a, b);
}

// ----- Results -----------------------------------------------------------------------------------

TEST(ProposalResult, ForProposalCopiesTheProposalAndWritesIdsResultsAndZeroCost) {
  auto p = read_ok<ActionProposal>(R"({"id":"p7","actions":[],"timestamp":"2026-03-01T08:15:30Z"})");
  const auto r = ProposalResult::for_proposal(p, {}, CostSummary{});
  EXPECT_EQ(r.proposal_id, "p7");
  EXPECT_EQ(r.original_proposal_id, "p7");
  ASSERT_TRUE(r.final_proposal);
  p.source = "changed";  // a deep, independent copy
  EXPECT_EQ(r.final_proposal->source, "unknown");
  auto text = write_json(r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"proposal_id":"p7","original_proposal_id":"p7","final_proposal":{"id":"p7","source":"unknown",)"
                   R"("actions":[],"timestamp":"2026-03-01T08:15:30Z","context":{}},"results":[],)"
                   R"("cost":{"tool_calls":0,"actions_executed":0,"actions_rejected":0,"actions_skipped":0,)"
                   R"("total_duration_ms":0.0,"retries":0}})");
}

TEST(ProposalResult, AllSucceeded) {
  auto result_with = [](std::vector<ActionStatus> statuses) {
    ProposalResult r;
    for (auto s : statuses) r.results.push_back(make_result("a", s));
    return r.all_succeeded();
  };
  EXPECT_TRUE(result_with({}));
  EXPECT_TRUE(result_with({ActionStatus::succeeded, ActionStatus::succeeded}));
  EXPECT_FALSE(result_with({ActionStatus::succeeded, ActionStatus::skipped}));
  EXPECT_FALSE(result_with({ActionStatus::rejected, ActionStatus::succeeded}));
}

TEST(ProposalResult, ReadingDefaultsAndFailures) {
  const auto r = read_ok<ProposalResult>(R"({"proposal_id":"p"})");
  EXPECT_EQ(r.original_proposal_id, "p");
  EXPECT_FALSE(r.final_proposal);
  EXPECT_TRUE(r.replan_lineage.empty() && r.accepted_proposal_preimages.empty() && r.results.empty());
  EXPECT_EQ(*write_json(r),
            R"({"proposal_id":"p","original_proposal_id":"p","results":[],"cost":{"tool_calls":0,)"
            R"("actions_executed":0,"actions_rejected":0,"actions_skipped":0,"total_duration_ms":0.0,"retries":0}})");
  EXPECT_EQ(read_ok<ProposalResult>(R"({"proposal_id":"p","original_proposal_id":null})").original_proposal_id, "p");
  EXPECT_EQ(read_ok<ProposalResult>(R"({"proposal_id":"p","original_proposal_id":"o"})").original_proposal_id, "o");

  const std::vector<ErrorCase> cases = {
      {R"({})", "missing field `proposal_id`"},
      {R"({"proposal_id":"p","results":null})", "invalid type: null, expected a sequence"},
      {R"({"proposal_id":"p","cost":null})", "invalid type: null, expected struct CostSummary"},
      {R"({"proposal_id":"p","final_proposal":null})", "<ok>"},
      {R"(["p"])", "<ok>"},
      {R"([])", "invalid length 0, expected struct Wire with 7 elements"},
      {R"("p")", "invalid type: string \"p\", expected struct Wire"},
      {R"({"proposal_id":"p","proposal_id":"q"})", "duplicate field `proposal_id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<ProposalResult>(c.input), c.error) << c.input;
}

TEST(ActionResultJson, MinimalKeysFlagsAndNullOutput) {
  ActionResult r = make_result("a1", ActionStatus::failed);
  r.timestamp = gax_base::Timestamp{} + std::chrono::seconds(1772352930);
  EXPECT_EQ(gax_json::to_string(r),
            R"({"action_id":"a1","status":"failed","state_changes":{},"timestamp":"2026-03-01T08:15:30Z"})");
  r.terminal = true;
  r.rolled_back = true;
  r.output = gax_json::Value();  // JSON null: written, but read back as absent
  r.error = "boom";
  r.duration_ms = 12;
  const std::string text = gax_json::to_string(r);
  EXPECT_EQ(text,
            R"({"action_id":"a1","status":"failed","output":null,"error":"boom","terminal":true,"rolled_back":true,)"
            R"("state_changes":{},"duration_ms":12.0,"timestamp":"2026-03-01T08:15:30Z"})");
  const auto back = read_ok<ActionResult>(text);
  EXPECT_FALSE(back.output);
  EXPECT_TRUE(back.terminal && back.rolled_back);

  const auto before = gax_base::now_utc();
  const auto fresh = read_ok<ActionResult>(R"({"action_id":"a","status":"succeeded"})");
  EXPECT_GE(fresh.timestamp, before);

  const std::vector<ErrorCase> cases = {
      {R"({"action_id":"a","status":"Succeeded"})",
       "unknown variant `Succeeded`, expected one of `proposed`, `validated`, `rejected`, `executing`, `succeeded`, "
       "`failed`, `skipped`"},
      {R"({"action_id":"a","status":{"failed":null}})", "<ok>"},
      {R"({"action_id":"a","status":{"failed":{}}})", "<ok>"},
      {R"({"action_id":"a","status":{"failed":{"x":1}}})", "invalid type: map, expected unit"},
      {R"({"action_id":"a","status":{"failed":null,"skipped":null}})", "expected value"},
      {R"({"action_id":"a","status":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"action_id":"a","status":null})", "invalid type: null, expected string or map"},
      {R"({"action_id":"a","status":false})", "invalid type: boolean `false`, expected string or map"},
      {R"({"action_id":"a","status":["failed"]})", "invalid type: sequence, expected string or map"},
      {R"({"action_id":"a","status":"failed","terminal":null})", "invalid type: null, expected a boolean"},
      {R"({"action_id":"a","status":"failed","state_changes":null})", "invalid type: null, expected a map"},
      {R"({"action_id":"a","status":"failed","output":null,"error":null,"duration_ms":null})", "<ok>"},
      {R"(["a","failed"])", "<ok>"},
      {R"(["a"])", "invalid length 1, expected struct ActionResult with 9 elements"},
      {R"({"status":"failed"})", "missing field `action_id`"},
  };
  for (const auto& c : cases) {
    const std::string got = read_error<ActionResult>(c.input);
    if (c.error == "<error>")
      EXPECT_NE(got, "<ok>") << c.input;
    else
      EXPECT_EQ(got, c.error) << c.input;
  }
}

TEST(CostSummaryJson, DefaultsRequiredFieldsAndFloatForm) {
  const auto c = read_ok<CostSummary>(
      R"({"tool_calls":1,"actions_executed":2,"actions_skipped":3,"total_duration_ms":12,"retries":4})");
  EXPECT_EQ(c.actions_rejected, 0u);
  EXPECT_EQ(c.total_duration_ms, 12.0);
  EXPECT_EQ(
      gax_json::to_string(c),
      R"({"tool_calls":1,"actions_executed":2,"actions_rejected":0,"actions_skipped":3,"total_duration_ms":12.0,"retries":4})");
  const std::vector<ErrorCase> cases = {
      {R"({"tool_calls":1,"actions_executed":2,"actions_skipped":3,"total_duration_ms":1})", "missing field `retries`"},
      {R"({"tool_calls":-1,"actions_executed":2,"actions_skipped":3,"total_duration_ms":1,"retries":0})",
       "invalid value: integer `-1`, expected u32"},
      {R"([1,2,0,3,1.5])", "invalid length 5, expected struct CostSummary with 6 elements"},
      {R"([1,2,0,3,1.5,0])", "<ok>"},
      {R"("c")", "invalid type: string \"c\", expected struct CostSummary"},
  };
  for (const auto& k : cases) EXPECT_EQ(read_error<CostSummary>(k.input), k.error) << k.input;
}

// ----- Lineage -----------------------------------------------------------------------------------

const std::string kDigest(64, 'a');

ProposalLineageEntry entry(ProposalLineageStatus status, std::optional<std::string> digest,
                           std::optional<std::string> reason) {
  return ProposalLineageEntry{1, "p", std::move(digest), status, std::move(reason)};
}

TEST(LineageEntry, Validation) {
  using S = ProposalLineageStatus;
  const std::string accepted_digest = "accepted proposal lineage requires a lowercase JCS SHA-256 digest";
  const std::string rejected_digest = "rejected proposal lineage digest must be lowercase JCS SHA-256";
  const std::string need_reason = "rejected proposal lineage requires an exact rejection reason";
  const std::string need_failure = "undigested rejected proposal lineage must identify a JCS/I-JSON failure";
  struct Case {
    ProposalLineageEntry e;
    std::string error;  // empty when valid
  };
  const std::vector<Case> cases = {
      {entry(S::accepted, kDigest, std::nullopt), ""},
      {entry(S::accepted, std::string(64, 'A'), std::nullopt), accepted_digest},
      {entry(S::accepted, std::string(63, 'a'), std::nullopt), accepted_digest},
      {entry(S::accepted, std::string(65, 'a'), std::nullopt), accepted_digest},
      {entry(S::accepted, std::string(63, 'a') + "g", std::nullopt), accepted_digest},
      {entry(S::accepted, std::nullopt, std::nullopt), accepted_digest},
      {entry(S::accepted, kDigest, ""), "accepted proposal lineage cannot include a rejection reason"},
      {entry(S::rejected, kDigest, "budget exceeded"), ""},
      {entry(S::rejected, kDigest, "   "), need_reason},
      {entry(S::rejected, kDigest, "\u3000\t"), need_reason},
      {entry(S::rejected, "xyz", std::nullopt), rejected_digest},
      {entry(S::rejected, std::nullopt, std::nullopt), need_reason},
      {entry(S::rejected, std::nullopt, "RFC 8785 canonicalization failed: big integer"), ""},
      {entry(S::rejected, std::nullopt, "proposal serialization failed: x"), ""},
      {entry(S::rejected, std::nullopt, "proposal serialization failed"), ""},
      {entry(S::rejected, std::nullopt, "budget exceeded"), need_failure},
      {entry(S::rejected, std::nullopt, "Proposal serialization failed: x"), need_failure},
      {entry(S::rejected, std::nullopt, "rfc 8785 canonicalization failed: x"), need_failure},
      {entry(S::rejected, std::nullopt, " proposal serialization failed"), need_failure},
  };
  for (const auto& c : cases) {
    auto r = c.e.validate();
    EXPECT_EQ(r ? std::string() : r.error(), c.error)
        << (c.e.proposal_digest ? *c.e.proposal_digest : "-") << " / " << c.e.rejection_reason.value_or("-");
  }
}

TEST(LineageEntry, ReadingValidatesAndWritingRefusesInvalidEntries) {
  const std::string no_digest = R"({"generation":0,"proposal_id":"p","status":"accepted"})";
  auto r = gax_json::from_str<ProposalLineageEntry>(no_digest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "accepted proposal lineage requires a lowercase JCS SHA-256 digest at line 1 column " +
                                     std::to_string(no_digest.size()));
  auto invalid = write_json(entry(ProposalLineageStatus::accepted, std::nullopt, std::nullopt));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "accepted proposal lineage requires a lowercase JCS SHA-256 digest");
  EXPECT_FALSE(to_json_value(entry(ProposalLineageStatus::accepted, std::nullopt, std::nullopt)));

  EXPECT_EQ(*write_json(entry(ProposalLineageStatus::accepted, kDigest, std::nullopt)),
            R"({"generation":1,"proposal_id":"p","proposal_digest":")" + kDigest + R"(","status":"accepted"})");
  EXPECT_EQ(
      *write_json(entry(ProposalLineageStatus::rejected, std::nullopt, "proposal serialization failed: x")),
      R"({"generation":1,"proposal_id":"p","status":"rejected","rejection_reason":"proposal serialization failed: x"})");

  const std::vector<ErrorCase> cases = {
      {R"([0,"p",null,"rejected","proposal serialization failed"])", "<ok>"},
      {R"([0,"p",")" + kDigest + R"(",{"accepted":null}])", "<ok>"},
      {R"([0,"p",")" + kDigest + R"(",{"accepted":{}}])", "<ok>"},
      {R"({"generation":0,"proposal_id":"p","status":{"rejected":{}},"rejection_reason":"x","proposal_digest":")" +
           kDigest + R"("})",
       "<ok>"},
      {R"({"generation":0,"proposal_id":"p","status":7})", "invalid type: integer `7`, expected string or map"},
      {R"([0,"p",null])", "invalid length 3, expected struct Wire with 5 elements"},
      {R"([0,"p"])", "invalid length 2, expected struct Wire with 5 elements"},
      {R"([-1,"p"])", "invalid value: integer `-1`, expected u32"},
      {R"([])", "invalid length 0, expected struct Wire with 5 elements"},
      {R"({"proposal_id":"p","status":"accepted"})", "missing field `generation`"},
      {R"({"generation":0,"proposal_id":"p","status":"Accepted"})",
       "unknown variant `Accepted`, expected `accepted` or `rejected`"},
      {R"(true)", "invalid type: boolean `true`, expected struct Wire"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<ProposalLineageEntry>(c.input), c.error) << c.input;
}

TEST(LineageEntry, AnInvalidEntryMakesTheWholeResultUnreadableAndUnwritable) {
  EXPECT_EQ(read_error<ProposalResult>(
                R"({"proposal_id":"p","replan_lineage":[{"generation":0,"proposal_id":"p","status":"accepted"}]})"),
            "accepted proposal lineage requires a lowercase JCS SHA-256 digest");
  ProposalResult r;
  r.proposal_id = "p";
  r.replan_lineage.push_back(entry(ProposalLineageStatus::accepted, std::nullopt, std::nullopt));
  auto text = write_json(r);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "accepted proposal lineage requires a lowercase JCS SHA-256 digest");
  EXPECT_FALSE(to_json_value(r));

  r.replan_lineage[0].proposal_digest = kDigest;
  r.accepted_proposal_preimages.push_back(AcceptedProposalPreimage{0, "not hex!", ActionProposal{}});
  auto ok = write_json(r);
  ASSERT_TRUE(ok);
  const auto back = read_ok<ProposalResult>(*ok);
  ASSERT_EQ(back.accepted_proposal_preimages.size(), 1u);
  EXPECT_EQ(back.accepted_proposal_preimages[0].proposal_digest, "not hex!");
}

TEST(Preimage, ReadingRules) {
  const std::vector<ErrorCase> cases = {
      {R"({"generation":0,"proposal_digest":"zz","proposal":{"actions":[]}})", "<ok>"},
      {R"({"generation":0,"proposal":{"actions":[]}})", "missing field `proposal_digest`"},
      {R"([0,"d"])", "invalid length 2, expected struct AcceptedProposalPreimage with 3 elements"},
      {R"([0,"d",{"actions":[]}])", "<ok>"},
      {R"("x")", "invalid type: string \"x\", expected struct AcceptedProposalPreimage"},
      // The proposal is content buffered inside the preimage: {} stands for null in enumerations ...
      {R"({"generation":0,"proposal_digest":"d","proposal":{"actions":[{"type":{"state_read":{}}}]}})", "<ok>"},
      {R"({"generation":0,"proposal_digest":"d","proposal":{"actions":[{"type":"tool_call",)"
       R"("failure_behavior":{"skip":{}},"reversibility":{"reversible":{}},"invocation_mode":{"streaming":{}}}]}})",
       "<ok>"},
      {R"([0,"d",{"actions":[["a",{"assertion":{}}]]}])", "<ok>"},
      // ... and a positional action with too many elements takes the buffered length error.
      {R"([0,"d",{"actions":[["a","tool_call",null,{},[],{},[],[],[],[],"one_shot","irreversible",null,false,3,"abort",null,{},1]]}])",
       "invalid length 19, expected 18 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<AcceptedProposalPreimage>(c.input), c.error) << c.input;

  // The same proposal read directly keeps the rules of text: null alone is the unit.
  EXPECT_EQ(read_error<ActionProposal>(R"({"actions":[{"type":{"state_read":{}}}]})"),
            "invalid type: map, expected unit");
  const auto p = read_ok<AcceptedProposalPreimage>(
      R"({"generation":2,"proposal_digest":"d","proposal":{"id":"p","actions":[{"id":"a","type":{"state_write":{}}}]}})");
  ASSERT_EQ(p.proposal.actions.size(), 1u);
  EXPECT_EQ(p.proposal.actions[0].type, ActionType::state_write);

  // A fault inside the buffered proposal is placed after the proposal, and a result holding it is refused.
  const std::string bad = R"({"proposal_id":"p","accepted_proposal_preimages":[{"generation":0,"proposal_digest":"d",)"
                          R"("proposal":{"actions":[{"type":{"state_read":5}}]} }]})";
  auto r = gax_json::from_str<ProposalResult>(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid type: integer `5`, expected unit at line 1 column " + std::to_string(bad.find("]} }") + 3));
  const std::string good = R"({"proposal_id":"p","accepted_proposal_preimages":[{"generation":0,"proposal_digest":"d",)"
                           R"("proposal":{"actions":[{"type":{"state_read":{}}}]}}],"results":[{"action_id":"a",)"
                           R"("status":{"succeeded":{}}}]})";
  const auto ok = read_ok<ProposalResult>(good);
  ASSERT_EQ(ok.accepted_proposal_preimages.size(), 1u);
  EXPECT_TRUE(ok.all_succeeded());
}

// ----- Tool schemas ------------------------------------------------------------------------------

TEST(ToolSchemaJson, DefaultsNullsAndFailures) {
  const auto s = read_ok<ToolSchema>(R"({"name":"t"})");
  const auto d = ToolSchema::with_name("t");
  for (const ToolSchema* x : {&s, &d}) {
    EXPECT_EQ(x->name, "t");
    EXPECT_EQ(x->source, ToolSourceKind::user_defined);
    EXPECT_EQ(x->description, "");
    EXPECT_TRUE(gax_json::equal(x->parameters, gax_json::Object{}));
    EXPECT_FALSE(x->returns || x->cache_ttl_secs || x->rate_limit);
    EXPECT_FALSE(x->idempotent);
  }
  const auto nulls =
      read_ok<ToolSchema>(R"({"name":"t","parameters":null,"returns":null,"cache_ttl_secs":null,"rate_limit":null})");
  EXPECT_TRUE(nulls.parameters.is_null());
  EXPECT_FALSE(nulls.returns || nulls.cache_ttl_secs || nulls.rate_limit);

  EXPECT_EQ(read_ok<ToolSchema>(R"({"name":"t","source":"mcp"})").source, ToolSourceKind::mcp);
  EXPECT_EQ(read_ok<ToolSchema>(R"({"name":"t","source":{"mcp":null}})").source, ToolSourceKind::mcp);
  EXPECT_EQ(read_ok<ToolSchema>(R"(["t"])").name, "t");
  const auto limited = read_ok<ToolSchema>(R"({"name":"t","rate_limit":{"max_calls":5,"interval_secs":2}})");
  ASSERT_TRUE(limited.rate_limit);
  EXPECT_EQ(limited.rate_limit->max_calls, 5u);
  EXPECT_EQ(limited.rate_limit->interval_secs, 2.0);

  const std::vector<ErrorCase> cases = {
      {R"({})", "missing field `name`"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"name":"t","extra":[1,{"x":2}]})", "<ok>"},
      {R"({"name":"t","description":null})", "invalid type: null, expected a string"},
      {R"({"name":"t","idempotent":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"t","source":"MCP"})",
       "unknown variant `MCP`, expected one of `builtin`, `user_defined`, `subprocess`, `mcp`"},
      {R"({"name":"t","cache_ttl_secs":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"name":"t","cache_ttl_secs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"name":"t","rate_limit":{"max_calls":5}})", "missing field `interval_secs`"},
      {R"({"name":"t","rate_limit":{}})", "missing field `max_calls`"},
      {R"({"name":"t","rate_limit":[5]})", "invalid length 1, expected struct ToolRateLimit with 2 elements"},
      {R"([])", "invalid length 0, expected struct ToolSchema with 8 elements"},
      {R"(["t","builtin","",{},null,false,null,null,1])", "<error>"},
      {R"("t")", "invalid type: string \"t\", expected struct ToolSchema"},
  };
  for (const auto& c : cases) {
    const std::string got = read_error<ToolSchema>(c.input);
    if (c.error == "<error>")
      EXPECT_NE(got, "<ok>") << c.input;
    else
      EXPECT_EQ(got, c.error) << c.input;
  }
  auto list = gax_json::from_str<std::vector<ToolSchema>>(R"([{"name":"a"},{"name":"b","source":"builtin"}])");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[1].source, ToolSourceKind::builtin);
}

TEST(ToolFailure, FromTextIsNotTerminal) {
  const auto f = ToolFailure::from_text("");
  EXPECT_EQ(f.message, "");
  EXPECT_FALSE(f.terminal);
  EXPECT_EQ(ToolFailure::from_text("tool_call has no tool").message, "tool_call has no tool");
}

// ----- State mutations ---------------------------------------------------------------------------

TEST(StateMutation, EncodeGivesTheTaggedObject) {
  EXPECT_EQ(gax_json::write(StateMutation::encode(StateMutation::remove())), R"({"op":"delete"})");
  EXPECT_EQ(gax_json::write(StateMutation::encode(StateMutation::set(3))), R"({"op":"set","value":3})");
  EXPECT_EQ(gax_json::write(StateMutation::encode(StateMutation::set(nullptr))), R"({"op":"set","value":null})");
  EXPECT_EQ(gax_json::to_string(StateMutation::set(json(R"({"b":1,"a":2})"))), R"({"op":"set","value":{"a":2,"b":1}})");
}

TEST(StateMutation, DecodeRules) {
  struct Case {
    std::string input;
    std::optional<StateMutation> expected;  // nothing: the decode fails
  };
  const std::vector<Case> cases = {
      {R"({"op":"set"})", StateMutation::set(nullptr)},
      {R"({"op":"delete","value":1})", StateMutation::remove()},
      {R"({"op":"set","value":1,"note":"x"})", StateMutation::set(1)},
      {R"({"value":1,"op":"set"})", StateMutation::set(1)},
      {R"({"op":"Set","value":1})", std::nullopt},
      {R"({"value":1})", std::nullopt},
      {R"({"op":5})", std::nullopt},
      {R"(["set",7])", StateMutation::set(7)},
      {R"(["set"])", StateMutation::set(nullptr)},
      {R"(["set",1,2])", std::nullopt},
      {R"(["delete"])", StateMutation::remove()},
      {R"(["delete",1])", std::nullopt},
      {R"([])", std::nullopt},
      {R"("set")", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = StateMutation::decode(json(c.input));
    if (!c.expected) {
      EXPECT_FALSE(got) << c.input;
      continue;
    }
    ASSERT_TRUE(got) << c.input << ": " << got.error().text;
    EXPECT_TRUE(*got == *c.expected) << c.input;
  }
  EXPECT_EQ(StateMutation::decode(json(R"({"op":"Set","value":1})")).error().text,
            "unknown variant `Set`, expected `set` or `delete`");
  EXPECT_EQ(StateMutation::decode(json(R"({"value":1})")).error().text, "missing field `op`");
  EXPECT_EQ(StateMutation::decode(json(R"("set")")).error().text,
            "invalid type: string \"set\", expected internally tagged enum StateMutation");
}

TEST(StateMutation, DecodeInvertsEncode) {
  for (const auto& m :
       {StateMutation::remove(), StateMutation::set(nullptr), StateMutation::set(json("[1,{\"a\":2.5}]")),
        StateMutation::set(-4), StateMutation::set("text")}) {
    auto back = StateMutation::decode(StateMutation::encode(m));
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == m);
  }
  EXPECT_FALSE(StateMutation::set(1) == StateMutation::set(1.0));
}

}  // namespace
}  // namespace gax_ir
