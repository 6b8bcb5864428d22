#include "gax_memory/engine.hpp"

#include <gtest/gtest.h>

#include "gax_memory/test_support.hpp"
#include "gax_memory/text.hpp"

// Its own namespace: the helpers' names (fact, prose...) are those of other test files too.
namespace gax_memory::engine_tests {
namespace {

using testing::at_seconds;
using testing::run;
using testing::ScriptedHandle;
using testing::test_clock;
using testing::test_config;

NodeIndex fact(RoderorEngine& e, const std::string& id, const std::string& key, const std::string& content,
               std::optional<std::string> supersedes = std::nullopt, std::vector<std::string> deps = {}) {
  return e.ingest_fact(id, key, content, "test", "user", at_seconds(1), "global", supersedes, std::move(deps), false);
}

std::size_t edges_of_kind(const RoderorEngine& e, NodeIndex from, std::uint8_t kind) {
  std::size_t n = 0;
  e.graph.graph.for_each_edge(from, Direction::Outgoing, [&](EdgeIndex, NodeIndex, const MemEdge& edge) {
    if (edge.kind == kind) ++n;
  });
  return n;
}

TEST(EngineState, NewEngineIsEmpty) {
  RoderorEngine e(test_config(), test_clock());
  EXPECT_EQ(e.graph.node_count(), 0u);
  EXPECT_TRUE(e.embeddings.empty());
  EXPECT_DOUBLE_EQ(e.embedding_coverage(), 0.0);
}

TEST(IngestFact, RepeatedIdsGetSuffixesAndSameKeyFactsAreRelated) {
  RoderorEngine e(test_config(), test_clock());
  const NodeIndex a = fact(e, "f", "price", "10 EUR");
  const NodeIndex b = fact(e, "f", "price", "12 EUR");
  const NodeIndex c = fact(e, "f", "other", "x");
  EXPECT_EQ(*e.graph.node(a)->fact_id, "f");
  EXPECT_EQ(*e.graph.node(b)->fact_id, "f-2");
  EXPECT_EQ(*e.graph.node(c)->fact_id, "f-3");
  EXPECT_EQ(edges_of_kind(e, b, edge_kind::kRelatedTo), 1u);
  EXPECT_EQ(edges_of_kind(e, c, edge_kind::kRelatedTo), 0u);
  EXPECT_EQ(e.graph.node(a)->content_type, content_type::kProse);
  EXPECT_TRUE(e.embed_queue.empty());  // no model service: nothing queued
}

TEST(IngestFact, DependenciesResolveByFactIdAndUnknownOnesAreSkipped) {
  RoderorEngine e(test_config(), test_clock());
  fact(e, "base", "k", "v");
  const NodeIndex n = fact(e, "d", "k2", "v2", std::nullopt, {"base", "missing"});
  EXPECT_EQ(edges_of_kind(e, n, edge_kind::kDependsOn), 1u);
}

TEST(IngestFact, SupersedesByIdOrKeyAndRecordsTouchedFacts) {
  RoderorEngine e(test_config(), test_clock());
  const NodeIndex old_price = fact(e, "p1", "price", "10");
  fact(e, "total", "total", "20", std::nullopt, {"p1"});
  // By fact id, across keys.
  fact(e, "p2", "cost", "12", std::string("p1"));
  EXPECT_EQ(e.graph.node(old_price)->kind, MemKind::SupersededFact);
  EXPECT_EQ(e.invalidated_fact_ids, (std::set<std::string>{"p1", "total"}));
  // By key.
  const NodeIndex colour = fact(e, "c1", "colour", "red");
  fact(e, "c2", "paint", "blue", std::string("colour"));
  EXPECT_EQ(e.graph.node(colour)->kind, MemKind::SupersededFact);
  // A key with no valid fact supersedes nothing.
  const std::size_t edges = e.graph.edge_count();
  fact(e, "z", "zz", "v", std::string("nothing-here"));
  EXPECT_EQ(e.graph.edge_count(), edges);
}

// The engine and the graph it holds read one clock: the one handed to the engine.
TEST(EngineClock, EdgesAndEvolutionStampsComeFromTheClockHandedIn) {
  const auto clock = test_clock();
  RoderorEngine e(test_config(), clock);
  clock->set_system(std::chrono::sys_days{std::chrono::year{2030} / 3 / 4} + std::chrono::hours(5));
  fact(e, "p1", "price", "10");
  const NodeIndex p2 = fact(e, "p2", "price", "12", std::string("p1"));
  std::optional<Timestamp> superseded_at;
  e.graph.graph.for_each_edge(p2, Direction::Outgoing, [&](EdgeIndex, NodeIndex, const MemEdge& edge) {
    if (edge.kind == edge_kind::kSupersedes) superseded_at = edge.created_at;
  });
  EXPECT_EQ(superseded_at, clock->utc_now());

  clock->advance(std::chrono::hours(26));
  e.record_domain_outcome(std::nullopt, "shop", false);
  e.mark_evolved_for_tenant(std::nullopt, "shop");
  EXPECT_EQ(e.domain_stats.at({std::nullopt, "shop"}).last_evolved_at, clock->utc_now());
}

TEST(IngestFact, NeverSupersedesItself) {
  RoderorEngine e(test_config(), test_clock());
  const NodeIndex own_id = fact(e, "x", "k", "v", std::string("x"));
  EXPECT_EQ(e.graph.node(own_id)->kind, MemKind::Fact);
  const NodeIndex own_key = fact(e, "y", "solo", "v", std::string("solo"));
  EXPECT_EQ(e.graph.node(own_key)->kind, MemKind::Fact);
  // Its own key with an older fact of that key: the older one is replaced.
  const NodeIndex older = fact(e, "a1", "limit", "5");
  const NodeIndex newer = fact(e, "a2", "limit", "6", std::string("limit"));
  EXPECT_EQ(e.graph.node(older)->kind, MemKind::SupersededFact);
  EXPECT_EQ(e.graph.node(newer)->kind, MemKind::Fact);
  EXPECT_FALSE(e.invalidated_fact_ids.contains("a2"));
}

TEST(EmbedPending, StoresVectorsInRequestOrder) {
  auto handle = std::make_shared<ScriptedHandle>();
  RoderorEngine e(test_config(), test_clock(), handle);
  const NodeIndex a = fact(e, "a", "k", "alpha");
  const NodeIndex b = fact(e, "b", "k", "beta");
  handle->vectors.push_back(std::vector<std::vector<float>>{{1.0f}, {2.0f}});
  EXPECT_EQ(run(e.embed_pending()), 2u);
  ASSERT_EQ(handle->embed_requests.size(), 1u);
  EXPECT_EQ(handle->embed_requests[0].texts, (std::vector<std::string>{"k: alpha", "k: beta"}));
  EXPECT_FALSE(handle->embed_requests[0].is_query);
  EXPECT_EQ(e.embeddings.at(a), std::vector<float>{1.0f});
  EXPECT_EQ(e.embeddings.at(b), std::vector<float>{2.0f});
  EXPECT_TRUE(e.embed_queue.empty());
  // Already embedded and removed nodes send no request.
  e.queue_embedding(a);
  e.embed_queue.push_back(999);
  EXPECT_EQ(run(e.embed_pending()), 0u);
  EXPECT_EQ(handle->embed_requests.size(), 1u);
}

TEST(EmbedPending, FailureRequeuesTheSentNodesAndShortRepliesStoreWhatCame) {
  auto handle = std::make_shared<ScriptedHandle>();
  RoderorEngine e(test_config(), test_clock(), handle);
  const NodeIndex a = fact(e, "a", "k", "alpha");
  const NodeIndex b = fact(e, "b", "k", "beta");
  e.embed_queue.push_back(4242);          // gone: dropped for good
  EXPECT_EQ(run(e.embed_pending()), 0u);  // the script has no vectors: an error
  EXPECT_EQ(e.embed_queue, (std::vector<NodeIndex>{a, b}));
  handle->vectors.push_back(std::vector<std::vector<float>>{{1.0f}});
  EXPECT_EQ(run(e.embed_pending()), 1u);
  EXPECT_TRUE(e.embeddings.contains(a));
  EXPECT_FALSE(e.embeddings.contains(b));
  EXPECT_TRUE(e.embed_queue.empty());
}

TEST(EmbedPending, WithoutModelServiceDiscardsTheQueue) {
  RoderorEngine e(test_config(), test_clock());
  e.embed_queue = {1, 2};
  EXPECT_EQ(run(e.embed_pending()), 0u);
  EXPECT_TRUE(e.embed_queue.empty());
}

TEST(EmbeddingCoverage, CountsEveryEmbeddingOverValidFacts) {
  RoderorEngine e(test_config(), test_clock());
  const NodeIndex a = fact(e, "a", "k", "v");
  const NodeIndex b = fact(e, "b", "k2", "v", std::string("a"));
  e.embeddings[a] = {1.0f};
  e.embeddings[b] = {1.0f};
  EXPECT_DOUBLE_EQ(e.embedding_coverage(), 2.0);
}

TEST(NodeRemoval, DropsEmbeddingQueuePlaceAndSurfacedMarkBeforeTheSlotIsReused) {
  auto handle = std::make_shared<ScriptedHandle>();
  RoderorEngine e(test_config(), test_clock(), handle);
  const NodeIndex a = fact(e, "a", "k", "v");
  e.embeddings[a] = {1.0f};
  e.surfaced.insert(a);
  ASSERT_EQ(e.embed_queue, std::vector<NodeIndex>{a});
  e.graph.remove_node(a);
  const NodeIndex b = fact(e, "b", "k", "w");
  ASSERT_EQ(a, b);
  EXPECT_FALSE(e.embeddings.contains(b));
  EXPECT_FALSE(e.surfaced.contains(b));
  EXPECT_EQ(e.embed_queue, std::vector<NodeIndex>{b});  // only the new node's own entry
  EXPECT_EQ(e.dropped_embeddings(), 1u);
}

}  // namespace
}  // namespace gax_memory::engine_tests
