// The consolidation pass and its report.
#include "gax_json/value.hpp"
#include "gax_memory/engine.hpp"
#include "gax_memory/internal/span.hpp"
#include "gax_memory/log.hpp"

#include "gax_base/log_format.hpp"

#include <boost/asio/awaitable.hpp>

namespace gax_memory {

gax_json::Value ConsolidationReport::to_value() const {
  auto strings = [](const std::vector<std::string>& v) {
    gax_json::Array a;
    for (const auto& s : v) a.emplace_back(s);
    return a;
  };
  gax_json::Object o;
  o["expired_pruned"] = expired_pruned;
  o["superseded_gc"] = superseded_gc;
  o["stale_embeddings_removed"] = stale_embeddings_removed;
  o["nodes_embedded"] = nodes_embedded;
  o["domains_evolved"] = strings(domains_evolved);
  o["candidates_promoted"] = strings(candidates_promoted);
  o["candidates_rejected"] = strings(candidates_rejected);
  o["total_nodes"] = total_nodes;
  o["total_edges"] = total_edges;
  o["embedding_coverage"] = embedding_coverage;
  o["trajectory_insights"] = trajectory_insights;
  o["model_insights"] = model_insights;
  o["turns_compacted"] = turns_compacted;
  o["summaries_created"] = summaries_created;
  o["conv_facts_extracted"] = conv_facts_extracted;
  return gax_json::sorted(gax_json::Value(std::move(o)));
}

std::string ConsolidationReport::to_json() const { return gax_json::write(to_value()); }

boost::asio::awaitable<ConsolidationReport> RoderorEngine::consolidate() {
  const LogSpan span(clock, gax_base::log_target::roderor_engine, "roderor.consolidate", {});
  ConsolidationReport report;
  // Embeddings of nodes that leave the graph during the pass are dropped at once (so a reused
  // slot never inherits them); they are reported as stale embeddings of this pass.
  const std::uint64_t dropped_before = dropped_embeddings_;

  const std::size_t before = graph.node_count();
  graph.prune_expired(clock->utc_now());
  report.expired_pruned = before - graph.node_count();
  report.superseded_gc = graph.gc_superseded(1);

  const ConversationCompactionReport compaction = co_await compact_conversation();
  report.turns_compacted = compaction.turns_summarized;
  report.summaries_created = compaction.summaries_created;
  report.conv_facts_extracted = compaction.facts_extracted;

  std::vector<NodeIndex> stale;
  for (const auto& [n, v] : embeddings)
    if (!graph.node(n)) stale.push_back(n);
  for (NodeIndex n : stale) embeddings.erase(n);
  report.stale_embeddings_removed = stale.size() + (dropped_embeddings_ - dropped_before);

  report.nodes_embedded = co_await embed_pending();

  std::vector<TenantKey> needing;
  for (const auto& [key, stats] : domain_stats)
    if (stats.successes + stats.failures >= 3 && stats.success_ratio() < config.success_rate_floor)
      needing.push_back(key);
  for (const auto& [tenant, domain] : needing) {
    auto proposed = co_await evolve_skills_with_tenant(domain, tenant, {});
    if (!proposed.empty()) report.domains_evolved.push_back(domain);
  }

  auto [promoted, rejected] = gate_skill_candidates();
  report.candidates_promoted = std::move(promoted);
  report.candidates_rejected = std::move(rejected);
  report.total_nodes = graph.node_count();
  report.total_edges = graph.edge_count();
  report.embedding_coverage = embedding_coverage();
  co_return report;
}

}  // namespace gax_memory
