#include "gax_verify/internal/dag.hpp"

#include <gtest/gtest.h>

#include "gax_verify/internal/test_util.hpp"

namespace gax_verify {
namespace {

using testing::proposal;
using V = std::vector<std::size_t>;

TEST(TransitiveAncestors, EmptyPlanHasNoSets) { EXPECT_TRUE(transitive_ancestors({}).empty()); }

TEST(TransitiveAncestors, ChainAccumulatesEveryEarlierLink) {
  auto p = proposal(R"([
    {"id":"a","type":"state_write","parameters":{"key":"x","value":1}},
    {"id":"b","type":"tool_call","tool":"t","state_dependencies":["x"],"expected_effects":{"y":1}},
    {"id":"c","type":"tool_call","tool":"t","state_dependencies":["y"]},
    {"id":"d","type":"tool_call","tool":"t"}])");
  auto sets = transitive_ancestors(p.actions);
  ASSERT_EQ(sets.size(), 4u);
  EXPECT_EQ(sets[0].members(), V{});
  EXPECT_EQ(sets[1].members(), (V{0}));
  EXPECT_EQ(sets[2].members(), (V{0, 1}));
  EXPECT_EQ(sets[3].members(), V{});
}

TEST(TransitiveAncestors, DiamondAndLongChainMergeWholeWords) {
  // Each action reads the key of the one before it: a chain longer than one 64-bit word.
  std::string actions = "[";
  for (int i = 0; i < 200; ++i) {
    if (i) actions += ",";
    actions += R"({"id":"a)" + std::to_string(i) + R"(","type":"tool_call","tool":"t","expected_effects":{"k)" +
               std::to_string(i) + R"(":1})";
    if (i) actions += R"(,"state_dependencies":["k)" + std::to_string(i - 1) + R"("])";
    actions += "}";
  }
  actions += "]";
  auto sets = transitive_ancestors(proposal(actions).actions);
  EXPECT_EQ(sets[199].size(), 199u);
  EXPECT_TRUE(sets[199].contains(0));
  EXPECT_TRUE(sets[130].contains(64));
  EXPECT_FALSE(sets[130].contains(130));
  EXPECT_FALSE(sets[64].contains(65));
}

TEST(IndexSet, MergeAcrossDisjointWordRanges) {
  IndexSet a, b;
  a.insert(700);
  b.insert(3);
  b.insert(130);
  a.merge(b);
  EXPECT_EQ(a.members(), (V{3, 130, 700}));
  EXPECT_EQ(a.count_common(b), 2u);
  EXPECT_FALSE(a.contains(4));
  EXPECT_FALSE(IndexSet().contains(0));
}

}  // namespace
}  // namespace gax_verify
