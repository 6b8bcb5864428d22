#include <gtest/gtest.h>

#include <cmath>

#include "gax_memory/graph.hpp"
#include "gax_memory/test_support.hpp"
#include "gax_memory/text.hpp"

namespace gax_memory {
namespace {

using testing::make_node;

MemNode prose(std::string key, std::string content) {
  MemNode n = make_node(std::move(key), std::move(content), MemKind::Fact, layer::kFacts);
  n.content_type = content_type::kProse;
  return n;
}

TEST(FindSeeds, SeparatorOnlyQueryHasNoSeeds) {
  MemoryGraph g{testing::test_clock()};
  g.insert(prose("k", "hello world"));
  auto [seeds, weights] = g.find_seeds_weighted(" , . ", 5);
  EXPECT_TRUE(seeds.empty());
  EXPECT_TRUE(weights.empty());
}

TEST(FindSeeds, WholeTokenBeatsStemBeatsSubstring) {
  MemoryGraph g{testing::test_clock()};
  const NodeIndex whole = g.insert(prose("a", "errors everywhere"));
  const NodeIndex stemmed = g.insert(prose("b", "an error occurred"));
  MemNode code = make_node("c", "getErrorsCount()", MemKind::Fact, layer::kFacts);
  code.content_type = content_type::kGenericCode;
  const NodeIndex substring = g.insert(code);  // lower-cased before tokenising: one term "geterrorscount"
  g.insert(prose("d", "unrelated text"));
  auto [seeds, weights] = g.find_seeds_weighted("errors", 10);
  ASSERT_EQ(seeds, (std::vector<NodeIndex>{whole, stemmed, substring}));
  EXPECT_FLOAT_EQ(weights[0], 1.0f);
  EXPECT_FLOAT_EQ(weights[1], 2.0f / 3.0f);
  EXPECT_FLOAT_EQ(weights[2], 1.0f / 3.0f);
  auto limited = g.find_seeds_weighted("errors", 2);
  EXPECT_EQ(limited.first.size(), 2u);
}

TEST(FindSeeds, SynonymsCountAndDeadNodesAreNeverSeeds) {
  MemoryGraph g{testing::test_clock()};
  const NodeIndex syn = g.insert(prose("a", "the database is slow"));
  MemNode dead = prose("b", "sql everywhere");
  dead.kind = MemKind::SupersededFact;
  g.insert(dead);
  auto [seeds, weights] = g.find_seeds_weighted("sql", 10);
  ASSERT_EQ(seeds, (std::vector<NodeIndex>{syn}));
  EXPECT_FLOAT_EQ(weights[0], 0.5f);
}

TEST(FindSeeds, TermInEveryNodeGetsTheFloorWeightAndFullScore) {
  MemoryGraph g{testing::test_clock()};
  g.insert(prose("a", "alpha beta"));
  g.insert(prose("b", "alpha gamma"));
  const auto idf = g.compute_corpus_idf();
  EXPECT_FLOAT_EQ(idf.at("alpha"), 0.1f);
  auto [seeds, weights] = g.find_seeds_weighted("alpha", 10);
  ASSERT_EQ(seeds.size(), 2u);
  EXPECT_FLOAT_EQ(weights[0], 1.0f);
  EXPECT_FLOAT_EQ(weights[1], 1.0f);
}

TEST(PersonalisedPageRank, LoneSeedKeepsOneMinusDamping) {
  MemoryGraph g{testing::test_clock()};
  const NodeIndex a = g.insert(prose("a", "x"));
  g.insert(prose("b", "y"));
  const auto hits = g.retrieve_ppr_inner({a}, nullptr, 0.5f, 50, true);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].node, a);
  EXPECT_FLOAT_EQ(hits[0].score, 0.5f);
  EXPECT_TRUE(g.retrieve_ppr_inner({}, nullptr, 0.5f, 50, true).empty());
  EXPECT_TRUE(g.retrieve_ppr_inner({999}, nullptr, 0.5f, 50, true).empty());
}

TEST(PersonalisedPageRank, CapsATeleportEntryOnceAndRenormalises) {
  MemoryGraph g{testing::test_clock()};
  const NodeIndex a = g.insert(prose("a", "x"));
  const NodeIndex b = g.insert(prose("b", "y"));
  const std::vector<float> w = {0.9f, 0.1f};
  const auto hits = g.retrieve_ppr_inner({a, b}, &w, 0.5f, 50, false);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_NEAR(hits[0].score, 0.4f, 1e-6);  // 0.8 after the cap, times 1 - d
  EXPECT_NEAR(hits[1].score, 0.1f, 1e-6);
}

TEST(PersonalisedPageRank, SpreadsAlongEdgesBothWaysWhereTheKindAllows) {
  MemoryGraph g{testing::test_clock()};
  const NodeIndex a = g.insert(prose("a", "x"));
  const NodeIndex b = g.insert(prose("b", "y"));
  g.add_edge(a, b, edge_kind::kRelatedTo, 0.5f);
  const auto hits = g.retrieve_ppr_inner({a}, nullptr, 0.5f, 50, false);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].node, a);
  EXPECT_NEAR(hits[0].score, 2.0f / 3.0f, 1e-3);
  EXPECT_NEAR(hits[1].score, 1.0f / 3.0f, 1e-3);
  // Seeding the target: rank flows back over a both-ways edge, not over a forward-only one.
  const NodeIndex c = g.insert(prose("c", "z"));
  g.add_edge(c, a, edge_kind::kNext, 1.0f);
  const auto from_a = g.retrieve_ppr_inner({a}, nullptr, 0.5f, 50, false);
  for (const auto& h : from_a) EXPECT_NE(h.node, c);
}

TEST(PersonalisedPageRank, DeadNodesPassRankOnButAreNeverHits) {
  MemoryGraph g{testing::test_clock()};
  const NodeIndex newer = g.insert(prose("a", "x"));
  MemNode old = prose("a", "old");
  old.kind = MemKind::SupersededFact;
  const NodeIndex older = g.insert(old);
  const NodeIndex dep = g.insert(prose("c", "z"));
  g.add_edge(newer, older, edge_kind::kSupersedes, 1.0f);
  g.add_edge(older, dep, edge_kind::kDependsOn, 1.0f);
  const auto hits = g.retrieve_ppr_inner({newer}, nullptr, 0.5f, 50, false);
  std::vector<NodeIndex> nodes;
  for (const auto& h : hits) nodes.push_back(h.node);
  EXPECT_EQ(nodes, (std::vector<NodeIndex>{newer, dep}));
  EXPECT_EQ(g.retrieve_ppr_inner({newer}, nullptr, 0.5f, 1, false).size(), 1u);
}

TEST(PersonalisedPageRank, SamePartitionFilterAppliesOnlyWhenPartitionsAreRecorded) {
  MemoryGraph g{testing::test_clock()};
  const NodeIndex a = g.insert(prose("a", "x"));
  const NodeIndex b = g.insert(prose("b", "y"));
  g.add_edge(a, b, edge_kind::kRelatedTo, 1.0f);
  EXPECT_EQ(g.retrieve_ppr_inner({a}, nullptr, 0.5f, 50, true).size(), 2u);
  g.partitions[b] = Partition::scoped("tenant", "space");
  const auto hits = g.retrieve_ppr_inner({a}, nullptr, 0.5f, 50, true);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].node, a);
  EXPECT_EQ(g.retrieve_ppr_inner({a}, nullptr, 0.5f, 50, false).size(), 2u);
}

}  // namespace
}  // namespace gax_memory
