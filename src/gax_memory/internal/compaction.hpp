// Conversation compaction: its records, prompts, reply reading and the model-free heuristics
// that judge turns (importance, redundancy, grounding, topics) and summarise them.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gax_json/value.hpp"
#include "gax_memory/graph.hpp"

namespace gax_memory {

using TermSetOrdered = std::set<std::string>;

struct CompactionResult {
  std::string summary;
  std::vector<std::string> key_facts;
  bool operator==(const CompactionResult&) const = default;
};

struct SpeculativeSummary {
  std::vector<NodeIndex> node_ids;
  std::string summary;
  std::vector<std::string> key_facts;
};

struct ConversationCompactionReport {
  std::uint64_t turns_summarized = 0;
  std::uint64_t summaries_created = 0;
  std::uint64_t facts_extracted = 0;
  std::uint64_t summaries_promoted = 0;
  std::uint64_t redundant_dropped = 0;
  std::uint64_t facts_rejected_ungrounded = 0;
  std::uint64_t tokens_before = 0;
  std::uint64_t tokens_after = 0;

  // Logs the report ("trim" or "semantic") unless the pass summarised, dropped and refused nothing.
  void emit_telemetry(std::string_view layer) const;
  bool operator==(const ConversationCompactionReport&) const = default;
};

struct FactText {
  std::string text;
  std::optional<std::vector<float>> embedding;
};

struct ClusterItem {
  NodeIndex node = 0;
  std::optional<std::vector<float>> embedding;
};

// Term extraction.
TermSetOrdered entity_terms(std::string_view text);
TermSetOrdered salient_terms(std::string_view text);
std::vector<std::string> uncovered_terms(std::string_view a, std::string_view b);

// Importance scores.
float content_importance(std::string_view text);
float graph_importance(NodeIndex node, const MemoryGraph& graph);

// The index of the covering fact when the turn is redundant.
std::optional<std::size_t> redundant_against(std::string_view turn_text, const std::vector<float>* turn_embedding,
                                             const std::vector<FactText>& facts, float threshold);

std::vector<std::pair<std::string, std::vector<std::string>>> ungrounded_facts(const std::vector<std::string>& facts,
                                                                               const std::vector<std::string>& sources);

// A maximum size of 0 is treated as 1.
std::vector<std::vector<NodeIndex>> cluster_by_topic(const std::vector<ClusterItem>& items, std::size_t max_size,
                                                     float threshold);

CompactionResult heuristic_summarize(const std::vector<const MemNode*>& turns);
std::vector<std::string> heuristic_extract_facts(std::string_view text);

// Sentences cut at '.', '!' and '?', each trimmed of white space (empty ones kept).
std::vector<std::string_view> split_sentences(std::string_view text);

// Model prompts and reply reading.
std::string summarize_conversation_prompt(const std::vector<const MemNode*>& turns);
std::string extract_key_facts_prompt(const std::vector<std::string>& summaries);
CompactionResult parse_compaction_result(std::string_view reply);

}  // namespace gax_memory

GAX_JSON_DECLARE(gax_memory::CompactionResult)
