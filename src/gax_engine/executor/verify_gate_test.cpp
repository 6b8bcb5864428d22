#include "gax_engine/executor/internal/verify_gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "gax_engine/substrate/internal/test_processes.hpp"
#include "gax_eventlog/event_log.hpp"
#include "gax_state/state_store.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_engine::executor {
namespace {

using gax_eventlog::EventKind;
using gax_json::Value;
using gax_verify::ConflictKind;
using gax_verify::TransactionConflict;
using gax_verify::VerifyIssue;

gax_ir::Action write_action(std::string id, std::string key) {
  gax_ir::Action a;
  a.id = std::move(id);
  a.type = gax_ir::ActionType::state_write;
  a.parameters = {{"key", Value(key)}, {"value", Value(1)}};
  return a;
}

gax_ir::ActionProposal proposal(std::vector<gax_ir::Action> actions) {
  gax_ir::ActionProposal p;
  p.id = "p1";
  p.actions = std::move(actions);
  return p;
}

TEST(TransactionPrecheck, OffByDefault) {
  auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  const auto p = proposal({write_action("a", "k"), write_action("b", "k")});
  EXPECT_TRUE(gax_async::block_on(transaction_precheck(*rt, p)).empty());
  EXPECT_TRUE(rt->log->value.events().empty());
}

TEST(TransactionPrecheck, StrictModeAgreesWithTheCheckAndRecordsEachConflict) {
  auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  gax_async::block_on(rt->set_strict_transactions(true));
  ASSERT_TRUE(rt->state->set("k", Value(0), "setup"));
  ASSERT_TRUE(rt->state->set("k", Value(1), "setup"));
  auto stale = write_action("b", "k");
  stale.assumptions.push_back(gax_ir::StateAssumption{"k", Value(0), 0});
  const auto p = proposal({write_action("a", "k"), stale});
  const auto [values, versions] = rt->state->versioned_snapshot();
  const gax_ir::ValueMap v(values.begin(), values.end());
  const auto report = gax_verify::check_transaction(p, gax_verify::Versions(versions.begin(), versions.end()), &v);
  std::set<std::string> expected;
  for (const auto& c : report.conflicts) expected.insert(c.actions.begin(), c.actions.end());
  ASSERT_FALSE(report.consistent) << "a stale assumption conflicts";
  const auto ids = gax_async::block_on(transaction_precheck(*rt, p));
  EXPECT_EQ(ids, expected);
  EXPECT_TRUE(ids.contains("b"));
  EXPECT_EQ(rt->log->value.events().size(), report.consistent ? 0u : report.conflicts.size());

  // A consistent proposal: nothing named, no event.
  auto clean = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  gax_async::block_on(clean->set_strict_transactions(true));
  EXPECT_TRUE(gax_async::block_on(transaction_precheck(*clean, proposal({write_action("a", "k")}))).empty());
  EXPECT_TRUE(clean->log->value.events().empty());
}

TEST(TransactionPrecheck, RecordsConflictsInOrderWithTheirFirstAction) {
  gax_verify::TransactionReport report;
  report.consistent = false;
  report.conflicts = {TransactionConflict{ConflictKind::write_write, "k1", {"a", "b"}, "e1", "r1"},
                      TransactionConflict{ConflictKind::write_write, "k2", {"b", "c"}, "e2", "r2"},
                      TransactionConflict{ConflictKind::stale_assumption, "k3", {}, "e3", "r3"}};
  gax_eventlog::EventLog log(gax_testing::ManualClock::make());
  const auto ids = record_transaction_conflicts(report, log, "p1");
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b", "c"}));
  const auto& ev = log.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].kind, EventKind::transaction_conflict);
  EXPECT_EQ(ev[0].action_id, "a");
  EXPECT_EQ(ev[1].action_id, "b");
  EXPECT_FALSE(ev[2].action_id);  // a conflict naming no action has no action id and adds nothing
  EXPECT_EQ(ev[0].proposal_id, "p1");
  EXPECT_EQ(ev[0].data.size(), 5u);
  EXPECT_EQ(ev[0].data.at("kind"), Value("write_write"));
  EXPECT_EQ(ev[0].data.at("key"), Value("k1"));
  EXPECT_EQ(gax_json::write(ev[0].data.at("actions")), R"(["a","b"])");
  EXPECT_EQ(ev[0].data.at("explanation"), Value("e1"));
  EXPECT_EQ(ev[0].data.at("resolution"), Value("r1"));
  EXPECT_EQ(ev[2].data.at("kind"), Value("stale_assumption"));

  gax_verify::TransactionReport only_unnamed;
  only_unnamed.consistent = false;
  only_unnamed.conflicts = {TransactionConflict{ConflictKind::read_write, "k", {}, "e", "r"}};
  gax_eventlog::EventLog log2(gax_testing::ManualClock::make());
  EXPECT_TRUE(record_transaction_conflicts(only_unnamed, log2, "p1").empty());
  EXPECT_EQ(log2.events().size(), 1u);
}

TEST(VerifyGate, BlockingIssueTable) {
  struct Case {
    const char* severity;
    const char* message;
    bool blocks;
  };
  const Case cases[] = {
      {"error", "tool 'x' is not registered", true},  {"warning", "tool 'x' is not registered", false},
      {"Error", "tool 'x' is not registered", false}, {"error", "a: repeated identical tool call", false},
      {"error", "precondition will fail: k", false},  {"error", "key 'k' is not available at this point", false},
      {"error", "Precondition Will Fail", true},  // the phrases compare case-sensitively
  };
  for (const auto& c : cases) {
    VerifyIssue issue;
    issue.severity = c.severity;
    issue.message = c.message;
    EXPECT_EQ(verify_gate::is_blocking_issue(issue), c.blocks) << c.severity << " " << c.message;
  }
}

TEST(VerifyGate, ValidPlansPassAndSchemasAreUsedWhenThereAreAny) {
  // A plan that verifies cleanly passes.
  const auto ok = proposal({write_action("a", "k")});
  EXPECT_TRUE(verify_gate::blocking_errors(ok, {}, {}, 100).empty());

  // Parameters checked against a registered schema only when a schema map is given.
  gax_ir::Action call;
  call.id = "c";
  call.type = gax_ir::ActionType::tool_call;
  call.tool = "t";
  const auto p = proposal({call});
  ToolSchemaMap schemas;
  auto schema = gax_ir::ToolSchema::with_name("t");
  schema.parameters = gax_json::Object{{"type", "object"}, {"required", gax_json::Array{"path"}}};
  schemas.emplace("t", schema);
  const auto with = verify_gate::blocking_errors(p, {}, schemas, 100);
  const gax_verify::ToolSchemas by_name(schemas.begin(), schemas.end());
  const gax_verify::State none;
  const auto reference = gax_verify::verify_with_schemas(p, &none, &by_name, 100);
  std::vector<std::string> expected;
  if (!reference.valid) {
    for (const auto& i : reference.issues) {
      if (verify_gate::is_blocking_issue(i)) expected.push_back(i.message);
    }
  }
  std::vector<std::string> got;
  for (const auto& i : with) got.push_back(i.message);
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(got.empty()) << "the missing required parameter blocks";
  // Without schemas the parameters are not checked, so the missing one blocks nothing.
  for (const auto& i : verify_gate::blocking_errors(p, {}, {}, 100)) {
    EXPECT_EQ(i.message.find("path"), std::string::npos) << i.message;
  }
}

TEST(VerifyGate, JoinsMessagesWithSemicolons) {
  std::vector<VerifyIssue> issues(2);
  issues[0].message = "one";
  issues[1].message = "two";
  EXPECT_EQ(verify_gate::joined_messages(issues), "one; two");
  EXPECT_EQ(verify_gate::joined_messages({}), "");
}

}  // namespace
}  // namespace gax_engine::executor
