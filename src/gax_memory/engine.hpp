// The memory engine of one action runtime: the memory graph with the side tables kept between
// operations, an optional model service, and the operations over them. The engine has no locking;
// its holder serialises every operation, including across awaited model calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>
#include "gax_async/task.hpp"

#include "gax_inference_types/engine_handle.hpp"
#include "gax_json/value.hpp"
#include "gax_memory/config.hpp"
#include "gax_memory/distill.hpp"
#include "gax_memory/graph.hpp"
#include "gax_memory/internal/compaction.hpp"
#include "gax_memory/query_classifier.hpp"
#include "gax_memory/skill.hpp"

namespace gax_memory {

class LogSpan;

using gax_inference_types::InferenceHandle;
using gax_inference_types::InferenceHandlePtr;

// (tenant, domain or scope key)
using TenantKey = std::pair<std::optional<std::string>, std::string>;

struct DomainStats {
  std::uint64_t successes = 0;
  std::uint64_t failures = 0;
  Timestamp last_evolved_at{};
  // 1.0 when nothing was recorded.
  double success_ratio() const;
};

struct RejectedEdit {
  std::string name;
  std::string description;
  std::uint64_t fingerprint = 0;
};

// Which tenants' skills a lookup offers.
struct TenantFilter {
  bool any = true;                    // no filter
  std::optional<std::string> tenant;  // when filtering: absent or empty = untenanted only

  static TenantFilter all() { return {}; }
  static TenantFilter only(std::optional<std::string> t) { return {false, std::move(t)}; }
};

struct ConsolidationReport {
  std::uint64_t expired_pruned = 0;
  std::uint64_t superseded_gc = 0;
  std::uint64_t stale_embeddings_removed = 0;
  std::uint64_t nodes_embedded = 0;
  std::vector<std::string> domains_evolved;
  std::vector<std::string> candidates_promoted;
  std::vector<std::string> candidates_rejected;
  std::uint64_t total_nodes = 0;
  std::uint64_t total_edges = 0;
  double embedding_coverage = 0.0;
  std::uint64_t trajectory_insights = 0;
  std::uint64_t model_insights = 0;
  std::uint64_t turns_compacted = 0;
  std::uint64_t summaries_created = 0;
  std::uint64_t conv_facts_extracted = 0;

  // A JSON object whose members are sorted by key.
  gax_json::Value to_value() const;
  std::string to_json() const;
};

struct AssembledContext {
  std::string text;
  std::size_t stable_prefix_len = 0;
};

class RoderorEngine {
 public:
  // Every time the engine or its graph stamps is read from `clock`.
  RoderorEngine(RoderorConfig config, std::shared_ptr<gax_base::Clock> clock, InferenceHandlePtr inference = nullptr);
  // The graph reports removals to this engine, so the engine stays where it was built.
  RoderorEngine(const RoderorEngine&) = delete;
  RoderorEngine& operator=(const RoderorEngine&) = delete;

  RoderorConfig config;
  std::shared_ptr<gax_base::Clock> clock;
  MemoryGraph graph;
  std::set<std::string> invalidated_fact_ids;
  std::unordered_map<std::string, std::uint64_t> fact_id_counts;
  std::map<TenantKey, DomainStats> domain_stats;
  std::map<TenantKey, std::vector<RejectedEdit>> rejected_edits;
  std::unordered_map<NodeIndex, std::vector<float>> embeddings;
  InferenceHandlePtr inference;
  std::vector<NodeIndex> embed_queue;
  std::unordered_set<NodeIndex> surfaced;
  std::vector<SpeculativeSummary> speculative_summaries;

  // Facts and embeddings.
  NodeIndex ingest_fact(const std::string& fact_id, const std::string& key, const std::string& content,
                        std::string_view source_type, const std::string& authority, Timestamp ts,
                        const std::string& scope, const std::optional<std::string>& supersedes,
                        std::vector<std::string> depends_on, bool is_constraint);
  void queue_embedding(NodeIndex n);
  gax_async::Task<std::size_t> embed_pending();
  double embedding_coverage() const;

  // Skills.
  NodeIndex ingest_skill_full(const std::string& name, const std::string& code, const std::string& platform,
                              SkillTrigger trigger, const std::string& description, SkillScope scope,
                              const std::string& when_to_apply, const std::optional<std::string>& supersedes,
                              std::vector<std::string> depends_on, std::vector<std::string> related);
  std::optional<NodeIndex> active_skill_node(std::string_view name, const std::optional<std::string>& tenant) const;
  void remove_skill_and_trigger(NodeIndex skill_node, std::string_view name);
  std::vector<std::pair<SkillMeta, double>> find_skill_inner(std::string_view persona, std::string_view url,
                                                             std::string_view task, std::size_t max_results,
                                                             const TenantFilter& filter) const;

  // Candidates and the promotion gate.
  static TenantKey buffer_key(const SkillScope& scope, const std::optional<std::string>& tenant);
  double wilson_lower_bound(std::uint64_t successes, std::uint64_t n) const;
  std::optional<NodeIndex> ingest_provisional_candidate(const DistilledSkill& skill,
                                                        const std::optional<std::string>& tenant);
  std::size_t ingest_provisional_candidates(const std::vector<DistilledSkill>& skills,
                                            const std::optional<std::string>& tenant);
  std::pair<std::vector<std::string>, std::vector<std::string>> gate_skill_candidates();
  std::optional<NodeIndex> promote_candidate(std::string_view name);
  bool reject_candidate(std::string_view name);
  std::vector<RejectedCandidate> take_rejected_candidates_for(const TenantKey& key, std::string_view base_name);

  // Skill evolution.
  void record_domain_outcome(const std::optional<std::string>& tenant, const std::string& domain, bool success);
  std::vector<std::string> domains_needing_evolution(double floor) const;
  std::vector<std::string> domains_needing_evolution_for_tenant(double floor,
                                                                const std::optional<std::string>& tenant) const;
  void mark_evolved_for_tenant(const std::optional<std::string>& tenant, const std::string& domain);
  std::string evolution_prompt(std::string_view domain, const std::optional<std::string>& tenant,
                               const std::vector<TraceEvent>& events) const;
  gax_async::Task<std::vector<DistilledSkill>> evolve_skills_with_tenant(std::string domain,
                                                                         std::optional<std::string> tenant,
                                                                         std::vector<TraceEvent> events);

  // Conversation compaction and consolidation.
  gax_async::Task<ConversationCompactionReport> compact_conversation();
  std::optional<SpeculativeSummary> take_speculative_summary(const std::vector<NodeIndex>& node_ids);
  gax_async::Task<ConsolidationReport> consolidate();

  // Context assembly. The awaitable forms first embed queued nodes in full mode; the `_now` form
  // skips that wait (for callers outside the async runtime).
  gax_async::Task<std::string> build_context(std::string query);
  gax_async::Task<AssembledContext> assemble_context(std::string query,
                                                     std::optional<std::uint64_t> model_context_window,
                                                     ContextMode mode, std::optional<std::string> tenant_filter,
                                                     bool exclude_surfaced);
  AssembledContext assemble_context_now(std::string_view query, std::optional<std::uint64_t> model_context_window,
                                        ContextMode mode, const std::optional<std::string>& tenant_filter,
                                        bool exclude_surfaced);

  // Embeddings dropped because their node left the graph, over the engine's life.
  std::uint64_t dropped_embeddings() const { return dropped_embeddings_; }

 private:
  AssembledContext assemble_context_in(LogSpan& span, std::string_view query,
                                       std::optional<std::uint64_t> model_context_window, ContextMode mode,
                                       const std::optional<std::string>& tenant_filter, bool exclude_surfaced);
  void forget_node(NodeIndex n);
  std::size_t conversation_tokens() const;

  std::uint64_t dropped_embeddings_ = 0;
};

}  // namespace gax_memory
