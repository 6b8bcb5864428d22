// Model-free judgements over conversation text used by compaction.
#include <algorithm>
#include <array>

#include "gax_memory/internal/compaction.hpp"
#include "gax_memory/internal/linalg.hpp"
#include "gax_memory/text.hpp"

namespace gax_memory {
namespace {

constexpr std::array<std::string_view, 17> kImportanceCues = {
    "decided", "agreed",  "will",   "should", "must",     "need to",   "budget",   "deadline",   "plan",
    "commit",  "approve", "reject", "choose", "selected", "confirmed", "assigned", "action item"};
constexpr std::array<std::string_view, 6> kDecisionWords = {"decided",  "agreed",   "confirmed",
                                                            "approved", "selected", "assigned"};
constexpr std::array<std::string_view, 11> kFactCues = {"decided", "agreed", "confirmed", "is",     "are", "was",
                                                        "were",    "must",   "will",      "should", "need"};
constexpr std::array<std::string_view, 28> kContrastWords = {
    "not",    "no",       "never",    "except",  "instead",  "rather",   "but",     "however", "unless", "without",
    "chose",  "chosen",   "choosing", "decided", "rejected", "declined", "because", "since",   "over",   "vs",
    "versus", "although", "though",   "despite", "avoid",    "avoided",  "stopped", "reverted"};
constexpr std::array<std::string_view, 51> kCommonWords = {
    "the",   "a",      "an",  "we",   "i",     "it",    "this", "that", "these", "those", "there", "they",  "he",
    "she",   "you",    "our", "my",   "its",   "their", "in",   "on",   "at",    "to",    "for",   "of",    "and",
    "or",    "is",     "was", "were", "are",   "be",    "been", "has",  "have",  "had",   "will",  "would", "can",
    "could", "should", "if",  "when", "while", "as",    "so",   "then", "also",  "with",  "by",    "from"};

template <std::size_t N>
bool any_in(std::string_view text, const std::array<std::string_view, N>& list) {
  return std::any_of(list.begin(), list.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

template <std::size_t N>
bool is_listed(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

std::string_view trim_word(std::string_view word) { return trim_non_alphanumeric(word); }

}  // namespace

TermSetOrdered entity_terms(std::string_view text) {
  TermSetOrdered out;
  for (auto raw : split_white_space(text)) {
    const std::string_view w = trim_word(raw);
    if (w.empty()) continue;
    const auto cps = decode_utf8(w);
    const bool has_digit = std::any_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool inner_capital = std::any_of(cps.begin() + 1, cps.end(), [](char32_t c) { return is_uppercase(c); });
    const bool starts_capital = is_uppercase(cps.front());
    std::string lower = to_lower(w);
    if (has_digit || inner_capital || (starts_capital && !is_listed(lower, kCommonWords))) out.insert(std::move(lower));
  }
  return out;
}

TermSetOrdered salient_terms(std::string_view text) {
  TermSetOrdered out = entity_terms(text);
  for (auto raw : split_white_space(text)) {
    const std::string_view w = trim_word(raw);
    if (w.empty()) continue;
    std::string lower = to_lower(w);
    if (is_listed(lower, kContrastWords)) out.insert(std::move(lower));
  }
  return out;
}

std::vector<std::string> uncovered_terms(std::string_view a, std::string_view b) {
  const auto ta = salient_terms(a);
  const auto tb = salient_terms(b);
  std::vector<std::string> out;
  std::set_difference(ta.begin(), ta.end(), tb.begin(), tb.end(), std::back_inserter(out));
  return out;
}

float content_importance(std::string_view text) {
  const std::string lower = to_lower(text);
  int cues = 0;
  for (auto cue : kImportanceCues)
    if (lower.find(cue) != std::string::npos) ++cues;
  float score = std::min(0.15f * static_cast<float>(cues), 0.5f);
  if (lower.find('?') != std::string::npos) score += 0.1f;
  if (std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) score += 0.1f;
  if (split_white_space(text).size() > 20) score += 0.1f;
  return std::min(score, 1.0f);
}

float graph_importance(NodeIndex node, const MemoryGraph& graph) {
  std::size_t degree = 0;
  graph.graph.for_each_edge(node, Direction::Outgoing, [&](EdgeIndex, NodeIndex, const MemEdge&) { ++degree; });
  graph.graph.for_each_edge(node, Direction::Incoming, [&](EdgeIndex, NodeIndex, const MemEdge&) { ++degree; });
  const float over = degree > 2 ? static_cast<float>(degree - 2) : 0.0f;
  return std::min(over * 0.2f, 0.5f);
}

std::optional<std::size_t> redundant_against(std::string_view turn_text, const std::vector<float>* turn_embedding,
                                             const std::vector<FactText>& facts, float threshold) {
  if (!turn_embedding || turn_embedding->empty() || facts.empty()) return std::nullopt;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const auto& fact = facts[i];
    if (!fact.embedding || fact.embedding->empty()) continue;
    const float sim = gax_memory::linalg::cosine_similarity(*turn_embedding, *fact.embedding);
    if (sim > threshold && uncovered_terms(turn_text, fact.text).empty()) return i;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::vector<std::string>>> ungrounded_facts(
    const std::vector<std::string>& facts, const std::vector<std::string>& sources) {
  std::string joined;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i) joined += ' ';
    joined += sources[i];
  }
  const auto source_terms = entity_terms(joined);
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& fact : facts) {
    const auto terms = entity_terms(fact);
    std::vector<std::string> missing;
    std::set_difference(terms.begin(), terms.end(), source_terms.begin(), source_terms.end(),
                        std::back_inserter(missing));
    if (!missing.empty()) out.emplace_back(fact, std::move(missing));
  }
  return out;
}

std::vector<std::vector<NodeIndex>> cluster_by_topic(const std::vector<ClusterItem>& items, std::size_t max_size,
                                                     float threshold) {
  max_size = std::max<std::size_t>(max_size, 1);
  std::vector<std::vector<NodeIndex>> out;
  const bool any_embedding =
      std::any_of(items.begin(), items.end(), [](const ClusterItem& i) { return i.embedding.has_value(); });
  if (!any_embedding) {
    for (std::size_t i = 0; i < items.size(); i += max_size) {
      std::vector<NodeIndex> chunk;
      for (std::size_t k = i; k < std::min(items.size(), i + max_size); ++k) chunk.push_back(items[k].node);
      out.push_back(std::move(chunk));
    }
    return out;
  }
  struct Cluster {
    std::vector<float> centroid;
    std::vector<NodeIndex> members;
  };
  std::vector<Cluster> clusters;
  for (const auto& item : items) {
    if (item.embedding && !item.embedding->empty()) {
      const auto& e = *item.embedding;
      std::optional<std::size_t> best;
      float best_sim = 0.0f;
      for (std::size_t c = 0; c < clusters.size(); ++c) {
        if (clusters[c].members.size() >= max_size || clusters[c].centroid.empty()) continue;
        const float sim = gax_memory::linalg::cosine_similarity(clusters[c].centroid, e);
        if (sim > threshold && (!best || sim > best_sim)) {
          best = c;
          best_sim = sim;
        }
      }
      if (best) {
        auto& cluster = clusters[*best];
        const float m = static_cast<float>(cluster.members.size());
        const std::size_t dims = std::min(cluster.centroid.size(), e.size());
        for (std::size_t i = 0; i < dims; ++i) cluster.centroid[i] = (cluster.centroid[i] * m + e[i]) / (m + 1.0f);
        cluster.members.push_back(item.node);
      } else {
        clusters.push_back(Cluster{e, {item.node}});
      }
    } else {
      if (!clusters.empty() && clusters.back().members.size() < max_size) {
        clusters.back().members.push_back(item.node);
      } else {
        clusters.push_back(Cluster{{}, {item.node}});
      }
    }
  }
  for (auto& c : clusters) out.push_back(std::move(c.members));
  return out;
}

std::vector<std::string_view> split_sentences(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.' || text[i] == '!' || text[i] == '?') {
      out.push_back(trim_white_space(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

CompactionResult heuristic_summarize(const std::vector<const MemNode*>& turns) {
  CompactionResult out;
  if (turns.empty()) return out;
  if (turns.size() <= 2) {
    out.summary = turns.front()->content;
    if (turns.size() == 2) out.summary += " " + turns.back()->content;
    return out;
  }
  std::vector<std::string> key_sentences;
  for (std::size_t i = 1; i + 1 < turns.size(); ++i) {
    for (auto sentence : split_sentences(turns[i]->content)) {
      if (sentence.empty()) continue;
      const std::string lower = to_lower(sentence);
      if (any_in(lower, kImportanceCues)) {
        key_sentences.push_back(std::string(sentence) + ".");
        if (any_in(lower, kDecisionWords)) out.key_facts.push_back(std::string(sentence) + ".");
      }
    }
  }
  const std::size_t middle = turns.size() - 2;
  if (!key_sentences.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < key_sentences.size(); ++i) {
      if (i) joined += ' ';
      joined += key_sentences[i];
    }
    out.summary = turns.front()->content + " [..." + std::to_string(middle) + " turns summarized: " + joined + "...] " +
                  turns.back()->content;
  } else {
    out.summary =
        turns.front()->content + " [..." + std::to_string(middle) + " turns summarized...] " + turns.back()->content;
  }
  return out;
}

std::vector<std::string> heuristic_extract_facts(std::string_view text) {
  std::vector<std::string> out;
  for (auto sentence : split_sentences(text)) {
    if (sentence.size() < 10) continue;
    if (any_in(to_lower(sentence), kFactCues)) out.push_back(std::string(sentence) + ".");
  }
  return out;
}

}  // namespace gax_memory
