#include "gax_verify/transaction.hpp"

#include <gtest/gtest.h>

#include "gax_verify/internal/test_util.hpp"

namespace gax_verify {
namespace {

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

}  // namespace
}  // namespace gax_verify
