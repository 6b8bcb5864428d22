#include <gtest/gtest.h>

#include "gax_memory/engine.hpp"
#include "gax_memory/test_support.hpp"

namespace gax_memory {
namespace {

using testing::at_seconds;
using testing::make_node;
using testing::run;
using testing::test_clock;
using testing::test_config;

TEST(Consolidation, EmptyEngineReportsZerosWithSortedKeys) {
  RoderorEngine e(test_config(), test_clock());
  const auto report = run(e.consolidate());
  EXPECT_EQ(report.to_json(),
            R"({"candidates_promoted":[],"candidates_rejected":[],"conv_facts_extracted":0,"domains_evolved":[],)"
            R"("embedding_coverage":0.0,"expired_pruned":0,"model_insights":0,"nodes_embedded":0,)"
            R"("stale_embeddings_removed":0,"summaries_created":0,"superseded_gc":0,"total_edges":0,"total_nodes":0,)"
            R"("trajectory_insights":0,"turns_compacted":0})");
}

TEST(Consolidation, PrunesCollectsGatesAndCountsStaleEmbeddings) {
  auto cfg = test_config();
  cfg.min_trials = 1;
  RoderorEngine e(cfg, test_clock());
  MemNode expired = make_node("env", "old", MemKind::Observation, 4);
  expired.expires_at = at_seconds(1);
  const NodeIndex exp = e.graph.insert(expired);
  e.embeddings[exp] = {1.0f};
  e.ingest_fact("v1", "k", "a", "t", "user", at_seconds(1), "global", std::nullopt, {}, false);
  e.ingest_fact("v2", "k", "b", "t", "user", at_seconds(2), "global", std::string("v1"), {}, false);
  e.ingest_fact("v3", "k", "c", "t", "user", at_seconds(3), "global", std::string("v2"), {}, false);
  e.embeddings[9999] = {1.0f};  // an embedding whose node never existed
  DistilledSkill s;
  s.name = "young";
  const auto cand = e.ingest_provisional_candidate(s, std::nullopt);
  s.name = "ready";
  const auto ready = *e.ingest_provisional_candidate(s, std::nullopt);
  auto meta = *SkillMeta::decode(e.graph.node(ready)->content);
  meta.stats.success_count = 3;
  e.graph.node(ready)->content = meta.encode();
  for (int i = 0; i < 3; ++i) e.record_domain_outcome(std::nullopt, "weak", false);

  const auto report = run(e.consolidate());
  EXPECT_EQ(report.expired_pruned, 1u);
  EXPECT_EQ(report.superseded_gc, 1u);
  EXPECT_EQ(report.stale_embeddings_removed, 2u);
  EXPECT_TRUE(report.domains_evolved.empty());
  EXPECT_EQ(report.candidates_promoted, (std::vector<std::string>{"ready@cand"}));
  EXPECT_TRUE(report.candidates_rejected.empty());  // "young" has too few observations
  EXPECT_TRUE(SkillMeta::from_node(*e.graph.node(*cand)));
  EXPECT_EQ(report.total_nodes, e.graph.node_count());
  EXPECT_EQ(report.total_edges, e.graph.edge_count());
  EXPECT_DOUBLE_EQ(report.embedding_coverage, 0.0);
  EXPECT_TRUE(e.embeddings.empty());
}

}  // namespace
}  // namespace gax_memory
