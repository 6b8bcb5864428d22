#include "gax_verify/transaction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "gax_verify/internal/dag.hpp"
#include "gax_verify/internal/json_match.hpp"
#include "gax_verify/internal/test_util.hpp"
#include "gax_verify/internal/transaction_parts.hpp"

namespace gax_verify {
namespace {
// The file's own names, apart from those of the test files batched with it.
namespace transaction_cases {

using testing::proposal;
using testing::state;

std::vector<std::string> summary(const TransactionReport& r) {
  std::vector<std::string> out;
  for (const auto& c : r.conflicts) {
    std::string s = gax_json::to_string(c.kind) + " " + c.key;
    for (const auto& a : c.actions) s += " " + a;
    out.push_back(s);
  }
  return out;
}

// ----- The first pair search, kept as the reference the walk per key must agree with ------------
// (it shares with the library only what turns pairs into conflicts and the assumption check).

namespace reference {

using gax_ir::Action;
using transaction_parts::KeySet;

// Every pair sharing a key with a write on one side, stored, then filtered by order.
TransactionReport check_transaction(const gax_ir::ActionProposal& proposal, const Versions& versions,
                                    const gax_ir::ValueMap* state) {
  const auto& actions = proposal.actions;
  const std::size_t n = actions.size();
  TransactionReport report;

  // The effective sets own their texts; the key sets view into them.
  std::vector<std::vector<std::string>> reads(n), writes(n);
  std::vector<KeySet> R(n), W(n);
  for (std::size_t i = 0; i < n; ++i) {
    reads[i] = actions[i].effective_read_set();
    writes[i] = actions[i].effective_write_set();
    R[i].insert(reads[i].begin(), reads[i].end());
    W[i].insert(writes[i].begin(), writes[i].end());
  }
  const auto ancestors = transitive_ancestors(actions);

  // Only pairs that share a key with a write on at least one side can conflict; find them through a
  // per-key index instead of testing every pair, then walk them in pair order.
  std::unordered_map<std::string_view, std::vector<std::size_t>> writers, readers;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::string_view k : W[i]) writers[k].push_back(i);
    for (std::string_view k : R[i]) readers[k].push_back(i);
  }
  std::vector<std::vector<std::size_t>> partners(n);  // larger positions that touch a shared key
  for (const auto& [k, ws] : writers) {
    for (std::size_t x = 0; x < ws.size(); ++x)
      for (std::size_t y = x + 1; y < ws.size(); ++y) partners[ws[x]].push_back(ws[y]);
    if (auto r = readers.find(k); r != readers.end()) {
      for (std::size_t w : ws)
        for (std::size_t rd : r->second) {
          if (rd == w) continue;
          partners[std::min(rd, w)].push_back(std::max(rd, w));
        }
    }
  }

  transaction_parts::report_unordered_pairs(actions, ancestors, partners, R, W, report);
  transaction_parts::report_stale_assumptions(actions, versions, state, report);

  report.consistent = report.conflicts.empty();
  return report;
}

}  // namespace reference

// Proposals over few keys with every way of naming a read or a write, some ordered by declared
// dependencies and some not.
std::string random_transaction_proposal(std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const char* keys[] = {"x", "y", "k"};
  std::string text = "[";
  const std::size_t n = pick(12);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) text += ",";
    const std::size_t type = pick(3);
    text += std::string(R"({"id":"a)") + std::to_string(pick(4) == 0 ? 0 : i) + R"(","type":")" +
            (type == 0   ? "state_write"
             : type == 1 ? "state_read"
                         : "tool_call") +
            R"(","tool":"t")";
    if (type < 2) text += std::string(R"(,"parameters":{"key":")") + keys[pick(3)] + R"(","value":1})";
    if (pick(2)) text += std::string(R"(,"expected_effects":{")") + keys[pick(3)] + R"(":1})";
    if (pick(3) == 0) text += std::string(R"(,"state_dependencies":[")") + keys[pick(3)] + R"("])";
    if (pick(4) == 0) text += std::string(R"(,"read_set":[")") + keys[pick(3)] + R"("])";
    if (pick(4) == 0) text += std::string(R"(,"write_set":[")") + keys[pick(3)] + R"("])";
    text += "}";
  }
  return text + "]";
}

TEST(TransactionCheck, AgreesWithTheStoredPairsReferenceOnGeneratedProposals) {
  std::mt19937 rng(2024);
  std::size_t with_conflicts = 0, ordered_somewhere = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::string text = random_transaction_proposal(rng);
    const auto p = proposal(text);
    const auto expected = reference::check_transaction(p, {}, nullptr);
    ASSERT_EQ(gax_json::to_string(check_transaction(p, {}, nullptr)), gax_json::to_string(expected)) << text;
    if (!expected.consistent) ++with_conflicts;
    if (text.find("state_dependencies") != std::string::npos && expected.consistent) ++ordered_somewhere;
  }
  EXPECT_GT(with_conflicts, 0u);
  EXPECT_GT(ordered_somewhere, 0u);
}

// Long runs the stored pairs made quadratic: ordered writers, readers between writers, and
// unordered writers of one key.
TEST(TransactionCheck, AgreesWithTheReferenceOnLongRuns) {
  std::string ordered = "[", mixed = "[", unordered = "[";
  for (int i = 0; i < 400; ++i) {
    const std::string sep = i ? "," : "";
    const std::string id = std::to_string(i);
    ordered += sep + R"({"id":"w)" + id + R"(","type":"state_write","parameters":{"key":"k","value":1}})";
    mixed += sep + (i % 4 ? R"({"id":"r)" + id + R"(","type":"tool_call","tool":"t","state_dependencies":["k"]})"
                          : R"({"id":"w)" + id + R"(","type":"state_write","parameters":{"key":"k","value":1}})");
    if (i < 120) unordered += sep + R"({"id":"u)" + id + R"(","type":"tool_call","tool":"t","write_set":["k"]})";
  }
  for (const auto& text : {ordered + "]", mixed + "]", unordered + "]"}) {
    const auto p = proposal(text);
    EXPECT_EQ(gax_json::to_string(check_transaction(p, {}, nullptr)),
              gax_json::to_string(reference::check_transaction(p, {}, nullptr)));
  }
}

TEST(TransactionCheck, EmptyProposalIsConsistent) {
  Versions v{{"k", 1}};
  auto st = state(R"({"k":1})");
  auto r = check_transaction(proposal("[]"), v, &st);
  EXPECT_TRUE(r.consistent);
  EXPECT_EQ(gax_json::to_string(r), R"({"consistent":true,"conflicts":[]})");
}

TEST(TransactionCheck, UnorderedWritersConflictOnceOrderedOnesNever) {
  auto p = proposal(R"([{"id":"a","type":"tool_call","tool":"t","write_set":["k"]},
                        {"id":"b","type":"tool_call","tool":"t","write_set":["k"]}])");
  auto r = check_transaction(p, {}, nullptr);
  EXPECT_EQ(summary(r), std::vector<std::string>{"\"write_write\" k a b"});
  EXPECT_FALSE(r.consistent);
  EXPECT_EQ(gax_json::to_string(r.conflicts[0]),
            "{\"kind\":\"write_write\",\"key\":\"k\",\"actions\":[\"a\",\"b\"],\"explanation\":\"actions 'a' and 'b' "
            "both write 'k' with no ordering dependency \xE2\x80\x94 last-writer-wins is nondeterministic\","
            "\"resolution\":\"declare an ordering (add the writer's key to the other action's state_dependencies), "
            "split into distinct keys, or define a semantic merge for this key\"}");

  // b depends on a (reads the key a declares it writes): ordered, whatever else they share.
  auto ordered = proposal(R"([{"id":"a","type":"tool_call","tool":"t","expected_effects":{"k":1},"write_set":["z"]},
                              {"id":"b","type":"tool_call","tool":"t","state_dependencies":["k"],"write_set":["z","k"]}])");
  EXPECT_TRUE(check_transaction(ordered, {}, nullptr).consistent);
}

TEST(TransactionCheck, ReadWriteNamesReaderFirstInEitherOrder) {
  auto p = proposal(R"([{"id":"b","type":"tool_call","tool":"t","write_set":["k"]},
                        {"id":"a","type":"tool_call","tool":"t","read_set":["k"]}])");
  auto r = check_transaction(p, {}, nullptr);
  ASSERT_EQ(summary(r), std::vector<std::string>{"\"read_write\" k a b"});
  EXPECT_EQ(r.conflicts[0].explanation,
            "action 'a' reads 'k' while 'b' writes it, unordered \xE2\x80\x94 the read may observe the pre- or "
            "post-write value");
  EXPECT_EQ(r.conflicts[0].resolution,
            "sequence the reader after the writer (add 'k' to 'a'.state_dependencies) if the fresh value is "
            "intended, or before it if the prior value is");
}

TEST(TransactionCheck, ReadAndWriteBothWaysGivesThreeInOrder) {
  auto p = proposal(R"([{"id":"x","type":"tool_call","tool":"t","read_set":["k"],"write_set":["k"]},
                        {"id":"y","type":"tool_call","tool":"t","read_set":["k"],"write_set":["k"]},
                        {"id":"z","type":"tool_call","tool":"t"}])");
  EXPECT_EQ(summary(check_transaction(p, {}, nullptr)),
            (std::vector<std::string>{"\"write_write\" k x y", "\"read_write\" k x y", "\"read_write\" k y x"}));
}

TEST(TransactionCheck, PairsComeInPositionOrderAcrossKeys) {
  auto p = proposal(R"([{"id":"a","type":"tool_call","tool":"t","write_set":["q"]},
                        {"id":"b","type":"tool_call","tool":"t","write_set":["p"]},
                        {"id":"c","type":"tool_call","tool":"t","write_set":["p","q"]}])");
  EXPECT_EQ(summary(check_transaction(p, {}, nullptr)),
            (std::vector<std::string>{"\"write_write\" q a c", "\"write_write\" p b c"}));
}

TEST(TransactionCheck, StaleVersions) {
  auto p = proposal(R"([{"id":"a","type":"assertion","assumptions":[{"key":"k","read_version":3}]}])");
  auto newer = check_transaction(p, {{"k", 4}}, nullptr);
  ASSERT_EQ(newer.conflicts.size(), 1u);
  EXPECT_EQ(newer.conflicts[0].explanation,
            "action 'a' planned against 'k' at version 3 but the shared state is now at 4 \xE2\x80\x94 the plan is "
            "based on a stale read");
  EXPECT_EQ(newer.conflicts[0].actions, std::vector<std::string>{"a"});
  EXPECT_NE(check_transaction(p, {}, nullptr).conflicts.at(0).explanation.find("now at absent"), std::string::npos);
  EXPECT_NE(check_transaction(p, {{"k", 2}}, nullptr).conflicts.at(0).explanation.find("now at 2"), std::string::npos);
  EXPECT_TRUE(check_transaction(p, {{"k", 3}}, nullptr).consistent);
}

TEST(TransactionCheck, VersionConflictStopsValueCheck) {
  auto p = proposal(R"([{"id":"a","type":"assertion",
                         "assumptions":[{"key":"k","read_version":1,"expected_value":"old"}]}])");
  auto st = state(R"({"k":"new"})");
  auto r = check_transaction(p, {{"k", 2}}, &st);
  ASSERT_EQ(r.conflicts.size(), 1u);
  EXPECT_NE(r.conflicts[0].explanation.find("at version 1"), std::string::npos);
  auto same_version = check_transaction(p, {{"k", 1}}, &st);
  ASSERT_EQ(same_version.conflicts.size(), 1u);
  EXPECT_EQ(same_version.conflicts[0].explanation,
            "action 'a' assumes 'k' == \"old\" but the shared state holds \"new\" \xE2\x80\x94 belief divergence");
}

TEST(TransactionCheck, ValueMatchingTable) {
  struct Case {
    const char* expected;
    const char* state;
    const char* current;  // null: matches
  } cases[] = {
      {"1", R"({"k":1.0})", nullptr},
      {"[1]", R"({"k":[1.0]})", "[1.0]"},
      {R"({"a":1,"b":[2]})", R"({"k":{"b":[2],"a":1}})", nullptr},
      {"1", R"({})", "absent"},
      {"1", R"({"k":null})", "null"},
      {"\"1\"", R"({"k":1})", "1"},
  };
  for (const auto& c : cases) {
    auto p = proposal(std::string(R"([{"id":"a","type":"assertion","assumptions":[{"key":"k","expected_value":)") +
                      c.expected + "}]}]");
    auto st = state(c.state);
    auto r = check_transaction(p, {}, &st);
    if (!c.current) {
      EXPECT_TRUE(r.consistent) << c.expected << " vs " << c.state;
    } else {
      ASSERT_EQ(r.conflicts.size(), 1u) << c.expected;
      EXPECT_NE(r.conflicts[0].explanation.find(std::string("holds ") + c.current + " "), std::string::npos)
          << r.conflicts[0].explanation;
    }
  }
  // Without a state no value is compared.
  auto p = proposal(R"([{"id":"a","type":"assertion","assumptions":[{"key":"k","expected_value":1}]}])");
  EXPECT_TRUE(check_transaction(p, {}, nullptr).consistent);
}

TEST(TransactionCheck, PredictionsWidenCopyOnly) {
  auto p = proposal(R"([{"id":"a","type":"tool_call","tool":"t","write_set":["k"]},
                        {"id":"b","type":"tool_call","tool":"t"}])");
  Predictions pred{{"b", {"k", "k", "m"}}, {"ghost", {"k"}}};
  auto r = check_transaction_with_predictions(p, {}, nullptr, pred);
  EXPECT_EQ(summary(r), std::vector<std::string>{"\"write_write\" k a b"});
  EXPECT_TRUE(p.actions[1].write_set.empty());
  // A key already in the write set is not added again.
  Predictions again{{"a", {"k"}}};
  EXPECT_TRUE(check_transaction_with_predictions(p, {}, nullptr, again).consistent);
}

}  // namespace transaction_cases
}  // namespace
}  // namespace gax_verify
