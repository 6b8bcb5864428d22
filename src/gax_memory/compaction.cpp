// The conversation compaction pass, its prompts and the reading of the model's reply.
#include "gax_memory/internal/compaction.hpp"

#include "gax_base/log_format.hpp"
#include "gax_base/unicode.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include "gax_json/record.hpp"
#include "gax_json/reply.hpp"
#include "gax_memory/engine.hpp"
#include "gax_memory/json_extract.hpp"
#include "gax_memory/log.hpp"
#include "gax_memory/query_classifier.hpp"
#include "gax_memory/text.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

GAX_JSON_RECORD(gax_memory::CompactionResult, "CompactionResult",
                gax_json::field("summary", &gax_memory::CompactionResult::summary),
                gax_json::field("key_facts", &gax_memory::CompactionResult::key_facts))

namespace gax_memory {

using gax_inference_types::GenerateRequest;

namespace {

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += items[i];
    out += '"';
  }
  return out + "]";
}

std::int64_t unix_seconds(Timestamp t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

GenerateRequest compaction_request(std::string prompt) {
  GenerateRequest r;
  r.prompt = std::move(prompt);
  r.params.temperature = 0.2;
  r.params.top_p = 0.9;
  r.params.max_tokens = 1024;
  return r;
}

// Sends one generation request; an error or exception gives none.
boost::asio::awaitable<std::optional<std::string>> generate_text(InferenceHandlePtr handle, GenerateRequest request) {
  try {
    auto result = co_await handle->generate(std::move(request));
    if (result) co_return std::move(*result);
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

}  // namespace

void ConversationCompactionReport::emit_telemetry(std::string_view layer) const {
  if (turns_summarized == 0 && redundant_dropped == 0 && facts_rejected_ungrounded == 0) return;
  const double compression =
      tokens_before == 0 ? 1.0 : static_cast<double>(tokens_after) / static_cast<double>(tokens_before);
  logger(gax_base::log_target::roderor_compaction)
      ->info(
          "conversation compaction completed layer={} tokens_before={} tokens_after={} turns_summarized={} "
          "summaries_created={} facts_extracted={} summaries_promoted={} redundant_dropped={} "
          "facts_rejected_ungrounded={} compression_ratio={:.2f}",
          layer, tokens_before, tokens_after, turns_summarized, summaries_created, facts_extracted, summaries_promoted,
          redundant_dropped, facts_rejected_ungrounded, compression);
}

std::string summarize_conversation_prompt(const std::vector<const MemNode*>& turns) {
  std::string joined;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (i) joined += '\n';
    joined += turns[i]->content;
  }
  return "Summarize the following conversation turns into a concise paragraph that preserves:\n"
         "1. Key decisions made\n"
         "2. Important facts stated\n"
         "3. Action items or commitments\n"
         "4. Questions that remain open\n"
         "\n"
         "## Conversation\n" +
         joined +
         "\n"
         "\n"
         "Respond with ONLY a JSON object:\n"
         "```json\n"
         "{\n"
         "  \"summary\": \"Concise paragraph summary preserving key information\",\n"
         "  \"key_facts\": [\"fact1\", \"fact2\"]\n"
         "}\n"
         "```";
}

std::string extract_key_facts_prompt(const std::vector<std::string>& summaries) {
  std::string joined;
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (i) joined += "\n---\n";
    joined += summaries[i];
  }
  return "Extract only the essential, atomic facts from these conversation summaries.\n"
         "Each fact should be a single, self-contained statement.\n"
         "\n"
         "## Summaries\n" +
         joined +
         "\n"
         "\n"
         "Respond with ONLY a JSON object:\n"
         "```json\n"
         "{\n"
         "  \"summary\": \"One-sentence combined summary\",\n"
         "  \"key_facts\": [\"atomic fact 1\", \"atomic fact 2\"]\n"
         "}\n"
         "```";
}

CompactionResult parse_compaction_result(std::string_view reply) {
  if (auto object = gax_memory::extract_json_object(reply)) {
    if (auto parsed = gax_json::from_peer_str<CompactionResult>(*object)) return std::move(*parsed);
  }
  return CompactionResult{std::string(trim_white_space(reply)), {}};
}

std::optional<SpeculativeSummary> RoderorEngine::take_speculative_summary(const std::vector<NodeIndex>& node_ids) {
  for (auto it = speculative_summaries.begin(); it != speculative_summaries.end(); ++it) {
    const std::size_t k = it->node_ids.size();
    std::size_t overlap = 0;
    for (NodeIndex n : it->node_ids)
      if (std::find(node_ids.begin(), node_ids.end(), n) != node_ids.end()) ++overlap;
    if (overlap > 0 && overlap >= k / 2) {
      SpeculativeSummary out = std::move(*it);
      speculative_summaries.erase(it);
      return out;
    }
  }
  return std::nullopt;
}

std::size_t RoderorEngine::conversation_tokens() const {
  std::size_t total = 0;
  for (const auto& [i, node] : graph.nodes_by_layer(layer::kConversation))
    if (is_conversation_kind(node->kind)) total += node->token_estimate();
  return total;
}

boost::asio::awaitable<ConversationCompactionReport> RoderorEngine::compact_conversation() {
  ConversationCompactionReport report;
  const std::uint64_t budget =
      saturating_u64(std::floor(static_cast<double>(config.context_token_budget) * config.conversation_share));
  if (budget == 0) co_return report;
  auto log = logger(gax_base::log_target::roderor_compaction_pass);

  std::vector<std::pair<NodeIndex, const MemNode*>> conversation;
  for (const auto& entry : graph.nodes_by_layer(layer::kConversation))
    if (is_conversation_kind(entry.second->kind)) conversation.push_back(entry);
  std::stable_sort(conversation.begin(), conversation.end(),
                   [](const auto& a, const auto& b) { return a.second->ts < b.second->ts; });
  for (const auto& [i, node] : conversation) report.tokens_before += node->token_estimate();
  const double ratio = static_cast<double>(report.tokens_before) / static_cast<double>(budget);
  if (ratio < config.compaction_trigger) {
    report.tokens_after = report.tokens_before;
    co_return report;
  }

  std::vector<NodeIndex> turns;
  for (const auto& [i, node] : conversation)
    if (node->kind == MemKind::Turn) turns.push_back(i);
  if (inference) {
    bool queued = false;
    for (NodeIndex t : turns) {
      if (!embeddings.contains(t)) {
        embed_queue.push_back(t);
        queued = true;
      }
    }
    if (queued) co_await embed_pending();
  }

  const std::size_t keep = std::min(config.conversation_keep_recent, turns.size());
  const std::vector<NodeIndex> older(turns.begin(), turns.end() - static_cast<std::ptrdiff_t>(keep));
  std::vector<FactText> facts;
  for (const auto& [i, node] : graph.valid_facts()) {
    FactText f{node->content, std::nullopt};
    if (auto it = embeddings.find(i); it != embeddings.end()) f.embedding = it->second;
    facts.push_back(std::move(f));
  }

  std::vector<NodeIndex> dropped;
  std::vector<std::pair<NodeIndex, float>> scored;
  for (NodeIndex t : older) {
    const MemNode* node = graph.node(t);
    if (!node) continue;
    const auto emb = embeddings.find(t);
    const std::vector<float>* turn_embedding = emb == embeddings.end() ? nullptr : &emb->second;
    if (auto covering = redundant_against(node->content, turn_embedding, facts, 0.85f)) {
      log->trace("dropping a turn fully covered by a fact covering_fact={}", gax_base::excerpt(facts[*covering].text));
      dropped.push_back(t);
    } else {
      scored.emplace_back(t, content_importance(node->content) + graph_importance(t, graph));
    }
  }
  if (!dropped.empty()) {
    report.redundant_dropped = dropped.size();
    graph.remove_conversation_nodes(dropped);
    const std::uint64_t now_tokens = conversation_tokens();
    const double now_ratio = static_cast<double>(now_tokens) / static_cast<double>(budget);
    const double saved =
        static_cast<double>(report.tokens_before > now_tokens ? report.tokens_before - now_tokens : 0) /
        static_cast<double>(std::max<std::uint64_t>(report.tokens_before, 1));
    if (now_ratio < config.compaction_trigger && saved >= 0.2) {
      report.tokens_after = now_tokens;
      report.emit_telemetry("trim");
      co_return report;
    }
  }

  std::vector<NodeIndex> low;
  for (const auto& [t, score] : scored)
    if (score < 0.3f) low.push_back(t);
  bool summarise = !(low.empty() && dropped.empty());
  if (summarise && low.empty()) {
    const double now_ratio = static_cast<double>(conversation_tokens()) / static_cast<double>(budget);
    if (now_ratio >= config.compaction_trigger) {
      auto weakest = scored;
      std::stable_sort(weakest.begin(), weakest.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
      for (std::size_t i = 0; i < weakest.size() / 2; ++i) low.push_back(weakest[i].first);
    }
    summarise = !low.empty();
  }

  if (summarise) {
    std::vector<ClusterItem> items;
    for (NodeIndex t : low) {
      ClusterItem item{t, std::nullopt};
      if (auto it = embeddings.find(t); it != embeddings.end()) item.embedding = it->second;
      items.push_back(std::move(item));
    }
    const auto clusters = cluster_by_topic(items, config.max_cluster_size, 0.65f);
    std::erase_if(speculative_summaries, [&](const SpeculativeSummary& s) {
      return std::none_of(s.node_ids.begin(), s.node_ids.end(), [&](NodeIndex n) { return graph.node(n) != nullptr; });
    });

    std::vector<NodeIndex> captured;
    for (const auto& cluster : clusters) {
      auto speculative = take_speculative_summary(cluster);
      std::vector<const MemNode*> cluster_turns;
      std::vector<NodeIndex> cluster_live;
      for (NodeIndex n : cluster) {
        if (const MemNode* node = graph.node(n)) {
          cluster_turns.push_back(node);
          cluster_live.push_back(n);
        }
      }
      if (cluster_turns.empty()) continue;

      CompactionResult result;
      if (speculative) {
        result = CompactionResult{speculative->summary, speculative->key_facts};
      } else if (inference) {
        auto reply =
            co_await generate_text(inference, compaction_request(summarize_conversation_prompt(cluster_turns)));
        result = reply ? parse_compaction_result(*reply) : heuristic_summarize(cluster_turns);
      } else {
        result = heuristic_summarize(cluster_turns);
      }
      // Turns leave the graph only once a summary holds their content.
      if (trim_white_space(result.summary).empty()) {
        CompactionResult fallback = heuristic_summarize(cluster_turns);
        if (trim_white_space(fallback.summary).empty()) continue;
        result.summary = std::move(fallback.summary);
      }
      const Timestamp stamp = cluster_turns.front()->ts;
      std::vector<std::string> sources;
      for (const MemNode* t : cluster_turns) sources.push_back(t->content);

      MemNode summary;
      summary.key = "summary";
      summary.content = result.summary;
      summary.scope = "global";
      summary.authority = "derived";
      summary.ts = stamp;
      summary.kind = MemKind::Summary;
      summary.content_type = content_type::kProse;
      summary.layer = layer::kConversation;
      const NodeIndex s = graph.insert(std::move(summary));
      queue_embedding(s);
      ++report.summaries_created;

      const auto refused = ungrounded_facts(result.key_facts, sources);
      for (const auto& [fact, missing] : refused)
        log->warn("refusing to mint a durable fact that the summarized turns do not support fact={} missing={}",
                  gax_base::excerpt(fact), gax_base::excerpt(quoted_list(missing)));
      report.facts_rejected_ungrounded += refused.size();
      const Timestamp now = clock->utc_now();
      std::size_t number = 0;
      for (const auto& fact : result.key_facts) {
        if (std::any_of(refused.begin(), refused.end(), [&](const auto& r) { return r.first == fact; })) continue;
        ingest_fact(fmt::format("compacted:conv:{}:{}", unix_seconds(stamp), number), "conversation_extract", fact,
                    "compaction", "derived", now, "global", std::nullopt, {}, false);
        ++number;
        ++report.facts_extracted;
      }
      report.turns_summarized += cluster.size();
      captured.insert(captured.end(), cluster_live.begin(), cluster_live.end());
    }
    graph.remove_conversation_nodes(captured);
  }

  if (inference) co_await embed_pending();

  if (ratio >= config.summary_promotion_trigger) {
    std::vector<NodeIndex> summary_nodes;
    std::vector<std::string> contents;
    for (const auto& [i, node] : graph.nodes_by_layer(layer::kConversation)) {
      if (node->kind == MemKind::Summary) {
        summary_nodes.push_back(i);
        contents.push_back(node->content);
      }
    }
    if (!summary_nodes.empty()) {
      // Which summary each fact came from, when that is known (the heuristic path).
      std::vector<std::string> facts_out;
      std::vector<std::optional<std::size_t>> origin;
      std::optional<std::string> reply;
      if (inference) reply = co_await generate_text(inference, compaction_request(extract_key_facts_prompt(contents)));
      if (reply) {
        facts_out = parse_compaction_result(*reply).key_facts;
        origin.assign(facts_out.size(), std::nullopt);
      } else {
        for (std::size_t k = 0; k < contents.size(); ++k) {
          for (auto& f : heuristic_extract_facts(contents[k])) {
            facts_out.push_back(std::move(f));
            origin.push_back(k);
          }
        }
      }
      const auto refused = ungrounded_facts(facts_out, contents);
      for (const auto& [fact, missing] : refused)
        log->warn("refusing to mint a durable fact the summaries do not support fact={} missing={}",
                  gax_base::excerpt(fact), gax_base::excerpt(quoted_list(missing)));
      report.facts_rejected_ungrounded += refused.size();
      const Timestamp now = clock->utc_now();
      std::size_t number = 0;
      std::vector<bool> summary_captured(summary_nodes.size(), false);
      bool any_unattributed = false;
      for (std::size_t k = 0; k < facts_out.size(); ++k) {
        const auto& fact = facts_out[k];
        if (std::any_of(refused.begin(), refused.end(), [&](const auto& r) { return r.first == fact; })) continue;
        ingest_fact(fmt::format("compacted:summary:{}:{}", unix_seconds(now), number), "conversation_extract", fact,
                    "compaction", "derived", now, "global", std::nullopt, {}, false);
        ++number;
        ++report.facts_extracted;
        if (origin[k])
          summary_captured[*origin[k]] = true;
        else
          any_unattributed = true;
      }
      // A summary leaves the graph only when facts drawn from it were stored.
      std::vector<NodeIndex> promoted;
      for (std::size_t k = 0; k < summary_nodes.size(); ++k)
        if (summary_captured[k] || any_unattributed) promoted.push_back(summary_nodes[k]);
      if (!promoted.empty()) graph.remove_conversation_nodes(promoted);
      report.summaries_promoted = promoted.size();
    }
  }

  report.tokens_after = conversation_tokens();
  report.emit_telemetry("semantic");
  co_return report;
}

}  // namespace gax_memory

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
