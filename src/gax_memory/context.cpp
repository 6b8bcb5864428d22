// Context assembly: identity, constraints, skills, facts, conversation, environment and open
// questions rendered into one budgeted text.
#include "gax_memory/internal/context.hpp"

#include "gax_base/log_format.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_set>

#include "gax_memory/engine.hpp"
#include "gax_memory/internal/span.hpp"
#include "gax_memory/log.hpp"
#include "gax_memory/query_classifier.hpp"
#include "gax_memory/text.hpp"

namespace gax_memory {
namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

template <class P>
std::vector<std::string_view> runs_of(std::string_view text, P&& in_run) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool inside = false;
  std::size_t offset = 0;
  for (char32_t c : decode_utf8(text)) {
    std::string enc;
    append_utf8(enc, c);
    const std::size_t len = enc.size();
    if (in_run(c)) {
      if (!inside) start = offset;
      inside = true;
    } else if (inside) {
      out.push_back(text.substr(start, offset - start));
      inside = false;
    }
    offset += len;
  }
  if (inside) out.push_back(text.substr(start, std::min(offset, text.size()) - start));
  return out;
}

bool identifier_char(char32_t c) { return is_alphanumeric(c) || c == '_' || c == '-'; }

bool ascii_punctuation(char32_t c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

std::unordered_set<std::string> overlap_tokens(std::string_view lower) {
  std::unordered_set<std::string> out;
  for (auto piece : runs_of(lower, [](char32_t c) { return !is_white_space(c) && !ascii_punctuation(c); }))
    out.emplace(piece);
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string_view authority_tag(std::string_view authority) {
  if (authority == "user" || authority == "peer") return "[usr] ";
  if (authority == "executive" || authority == "system" || authority == "policy") return "[org] ";
  return "[ext] ";
}

std::string label_of(const MemNode& n) { return n.fact_id.value_or("?"); }

bool any_phrase(std::string_view text, std::initializer_list<std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return contains(text, p); });
}

}  // namespace

std::vector<std::string> extract_file_paths(std::string_view query) {
  static constexpr std::string_view kExtensions[] = {".rs",   ".ts",   ".js",   ".py", ".go",
                                                     ".toml", ".json", ".yaml", ".yml"};
  std::vector<std::string> out;
  for (auto word : split_white_space(query)) {
    if (!contains(word, "/") && !contains(word, ".")) continue;
    const bool ext =
        std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](auto e) { return word.ends_with(e); });
    if (!ext && !contains(word, "src/") && !contains(word, "lib/") && !contains(word, "crates/")) continue;
    auto quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
    while (!word.empty() && quote(word.front())) word.remove_prefix(1);
    while (!word.empty() && quote(word.back())) word.remove_suffix(1);
    out.emplace_back(word);
  }
  return out;
}

std::set<std::string> extract_identifiers(std::string_view query) {
  std::set<std::string> out;
  for (auto run : runs_of(query, identifier_char)) {
    const auto cps = decode_utf8(run);
    if (cps.size() < 3 || cps.size() > 32) continue;
    const bool digit = std::any_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool letter = std::any_of(cps.begin(), cps.end(), [](char32_t c) { return is_alphabetic(c); });
    if (digit && letter) out.insert(to_lower(run));
  }
  return out;
}

namespace {
// The query side of keyword_overlap, prepared once per assembly.
struct OverlapQuery {
  struct Token {
    std::string word;
    std::string stemmed;
    std::vector<std::pair<std::string, std::string>> synonyms;  // word, stem
  };
  std::vector<Token> tokens;

  explicit OverlapQuery(std::string_view query) {
    for (const auto& w : overlap_tokens(to_lower(query))) {
      Token t{w, stem(w), {}};
      for (const auto& s : synonym_expand(w)) t.synonyms.emplace_back(s, stem(s));
      tokens.push_back(std::move(t));
    }
  }

  float score(std::string_view key, std::string_view content) const {
    if (tokens.empty()) return 0.0f;
    const std::string doc = to_lower(std::string(key) + " " + std::string(content));
    const auto d = overlap_tokens(doc);
    std::unordered_set<std::string> sd;
    for (const auto& t : d) sd.insert(stem(t));
    std::size_t matched = 0;
    for (const auto& t : tokens) {
      bool hit = contains(doc, t.word) || sd.contains(t.stemmed);
      for (std::size_t k = 0; !hit && k < t.synonyms.size(); ++k)
        hit = d.contains(t.synonyms[k].first) || sd.contains(t.synonyms[k].second);
      if (hit) ++matched;
    }
    return static_cast<float>(matched) / static_cast<float>(tokens.size());
  }
};
}  // namespace

float keyword_overlap(std::string_view query, std::string_view key, std::string_view content) {
  return OverlapQuery(query).score(key, content);
}

float file_affinity_score(const std::vector<std::string>& query_paths, const std::vector<std::string>& patterns) {
  float best = 0.0f;
  for (const auto& path : query_paths) {
    for (const auto& pattern : patterns) {
      float score = 0.0f;
      if (contains(pattern, "**")) {
        std::string p = pattern;
        for (std::size_t pos; (pos = p.find("/**")) != std::string::npos;) p.replace(pos, 3, "/");
        for (std::size_t pos; (pos = p.find("**")) != std::string::npos;) p.erase(pos, 2);
        score = path.starts_with(p) ? 1.0f : 0.0f;
      } else if (contains(pattern, "*")) {
        std::string_view rest = pattern;
        while (!rest.empty() && rest.front() == '*') rest.remove_prefix(1);
        score = std::string_view(path).ends_with(rest) ? 0.8f : 0.0f;
      } else if (path == pattern) {
        score = 1.0f;
      } else if (contains(path, pattern) || contains(pattern, path)) {
        score = 0.6f;
      }
      best = std::max(best, score);
    }
  }
  return best;
}

std::vector<const MemNode*> filter_conversation(const std::vector<const MemNode*>& turns) {
  std::vector<const MemNode*> pass1;
  bool interrupted = false;
  for (const MemNode* t : turns) {
    const std::string lower = to_lower(t->content);
    if (!interrupted) {
      if (any_phrase(lower, {"hold on", "pause this", "one moment", "quick interruption", "sorry, need to",
                             "let me handle", "stepping away"}))
        interrupted = true;
      else
        pass1.push_back(t);
    } else if (any_phrase(lower, {"back to", "resume", "where were we", "anyway,", "returning to", "back on track",
                                  "incident resolved"})) {
      pass1.push_back(t);
      interrupted = false;
    }
  }
  std::vector<const MemNode*> pass2;
  bool digressing = false;
  for (const MemNode* t : pass1) {
    const std::string lower = to_lower(t->content);
    if (!digressing) {
      if (any_phrase(lower, {"[scope:", "just exploratory"}))
        digressing = true;
      else
        pass2.push_back(t);
    } else if (any_phrase(lower, {"that's enough", "real commitments", "back to real", "let's talk about real"})) {
      digressing = false;
    }
  }
  std::vector<const MemNode*> out;
  for (const MemNode* t : pass2)
    if (!contains(to_upper(t->content), "[SCOPE:")) out.push_back(t);
  return out;
}

namespace {
// Conversation nodes newest first, split into turns (oldest first) and summaries (oldest first).
void ordered_conversation(const MemoryGraph& graph, std::vector<const MemNode*>& turns,
                          std::vector<const MemNode*>& summaries) {
  std::vector<const MemNode*> nodes;
  for (const auto& [i, n] : graph.nodes_by_layer(layer::kConversation))
    if (is_conversation_kind(n->kind)) nodes.push_back(n);
  std::stable_sort(nodes.begin(), nodes.end(), [](const MemNode* a, const MemNode* b) { return a->ts > b->ts; });
  for (const MemNode* n : nodes) {
    if (n->kind == MemKind::Turn)
      turns.push_back(n);
    else
      summaries.push_back(n);
  }
  std::reverse(turns.begin(), turns.end());
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const MemNode* a, const MemNode* b) { return a->ts < b->ts; });
}
}  // namespace

std::string recent_context_section(const MemoryGraph& graph, std::uint64_t conv_budget) {
  std::vector<const MemNode*> turns;
  std::vector<const MemNode*> summaries;
  ordered_conversation(graph, turns, summaries);
  const auto filtered = filter_conversation(turns);
  std::uint64_t total = 0;
  std::vector<std::string> taken_turns;
  for (auto it = filtered.rbegin(); it != filtered.rend(); ++it) {
    const std::uint64_t cost = (*it)->token_estimate();
    if (total + cost > conv_budget) break;
    total += cost;
    taken_turns.push_back((*it)->content);
  }
  std::reverse(taken_turns.begin(), taken_turns.end());
  std::vector<std::string> taken_summaries;
  for (const MemNode* s : summaries) {
    const std::uint64_t cost = s->token_estimate();
    if (total + cost > conv_budget) break;
    total += cost;
    taken_summaries.push_back(s->content);
  }
  std::vector<std::string> parts;
  if (!taken_summaries.empty()) parts.push_back("### Earlier (summarized)\n" + join(taken_summaries, "\n"));
  if (!taken_turns.empty()) parts.push_back("### Recent\n" + join(taken_turns, "\n"));
  if (parts.empty()) return {};
  return "## Recent Context\n" + join(parts, "\n\n");
}

std::string known_unknowns_section(const MemoryGraph& graph) {
  std::vector<const MemNode*> turns;
  std::vector<const MemNode*> summaries;
  ordered_conversation(graph, turns, summaries);
  std::vector<std::string> collected;
  for (const MemNode* t : turns) {
    const std::string role = to_lower(t->key);
    if (role == "system" || role == "assistant") continue;
    const std::string lower = to_lower(t->content);
    const bool uncertain = any_phrase(lower, {"need info", "don't know", "not sure", "tbd", "unclear",
                                              "need to find out", "haven't determined", "still deciding"});
    const bool question = contains(lower, "?") && any_phrase(lower, {"what", "how", "when", "where", "who", "why"});
    if (!uncertain && !question) continue;
    std::string text(trim_white_space(t->content));
    if (std::find(collected.begin(), collected.end(), text) == collected.end()) collected.push_back(std::move(text));
  }
  if (collected.empty()) return {};
  std::string out = "## Known Unknowns";
  for (const auto& c : collected) out += "\n- " + c;
  return out;
}

// ---------------------------------------------------------------------------------------------

boost::asio::awaitable<std::string> RoderorEngine::build_context(std::string query) {
  auto assembled = co_await assemble_context(std::move(query), std::nullopt, ContextMode::Full, std::nullopt, false);
  co_return std::move(assembled.text);
}

namespace {

// The span of one context assembly; `facts_included` is filled in once the facts are chosen.
std::vector<SpanField> context_span_fields(std::string_view query, std::optional<std::uint64_t> window,
                                           ContextMode mode, const std::optional<std::string>& tenant_filter,
                                           bool exclude_surfaced) {
  return {{"model_context_window", window ? std::to_string(*window) : "none"},
          {"mode", std::string(to_string(mode))},
          {"tenant_filter", span_optional_text(tenant_filter)},
          {"exclude_surfaced", exclude_surfaced ? "true" : "false"},
          {"query", span_text(query)},
          {"facts_included", std::nullopt}};
}

}  // namespace

boost::asio::awaitable<AssembledContext> RoderorEngine::assemble_context(std::string query,
                                                                         std::optional<std::uint64_t> window,
                                                                         ContextMode mode,
                                                                         std::optional<std::string> tenant_filter,
                                                                         bool exclude_surfaced) {
  // The span covers the wait for queued embeddings too.
  LogSpan span(clock, gax_base::log_target::roderor_engine, "roderor.build_context",
               context_span_fields(query, window, mode, tenant_filter, exclude_surfaced));
  if (mode == ContextMode::Full && inference && !embed_queue.empty()) co_await embed_pending();
  co_return assemble_context_in(span, query, window, mode, tenant_filter, exclude_surfaced);
}

AssembledContext RoderorEngine::assemble_context_now(std::string_view query, std::optional<std::uint64_t> window,
                                                     ContextMode mode, const std::optional<std::string>& tenant_filter,
                                                     bool exclude_surfaced) {
  LogSpan span(clock, gax_base::log_target::roderor_engine, "roderor.build_context",
               context_span_fields(query, window, mode, tenant_filter, exclude_surfaced));
  return assemble_context_in(span, query, window, mode, tenant_filter, exclude_surfaced);
}

AssembledContext RoderorEngine::assemble_context_in(LogSpan& span, std::string_view query,
                                                    std::optional<std::uint64_t> window, ContextMode mode,
                                                    const std::optional<std::string>& tenant_filter,
                                                    bool exclude_surfaced) {
  const bool full = mode == ContextMode::Full;
  const LayerBudgets budgets = layer_budgets(query, window, config);
  std::vector<std::string> sections;

  for (const auto& [i, node] : graph.nodes_by_layer(layer::kIdentity))
    if (node->kind == MemKind::Identity) sections.push_back("## Identity\n" + node->content);

  std::vector<std::string> constraint_lines;
  for (const auto& [i, node] : graph.valid_facts()) {
    if (!node->is_constraint || contains(node->content, "[RESTRICTED:")) continue;
    constraint_lines.push_back(fmt::format("\u26A0\uFE0F [{}] {}: {}", label_of(*node), node->key, node->content));
  }
  if (!constraint_lines.empty())
    sections.push_back("## \u26A0\uFE0F Active Constraints (CHECK ALL)\n" + join(constraint_lines, "\n"));
  const std::size_t stable_sections = sections.size();

  if (full) {
    std::vector<std::string> general;
    std::vector<std::string> task;
    for (const auto& [meta, score] : find_skill_inner("", "", query, config.skill_limit, TenantFilter::all())) {
      if (meta.tenant_id != tenant_filter) continue;
      std::string line = fmt::format("- **{}**: {}", meta.name, meta.description);
      if (!meta.when_to_apply.empty()) line += " | Apply: " + meta.when_to_apply;
      (meta.scope.is_global() ? general : task).push_back(std::move(line));
    }
    if (!general.empty()) sections.push_back("## General Strategies\n" + join(general, "\n"));
    if (!task.empty()) sections.push_back("## Task Skills\n" + join(task, "\n"));
  }

  // Facts.
  struct Scored {
    NodeIndex index;
    const MemNode* node;
    float score;
  };
  std::vector<Scored> scored;
  for (const auto& [i, node] : graph.valid_facts()) {
    if (graph.partition_of(i).is_scoped()) continue;
    if (node->is_constraint || contains(node->content, "[RESTRICTED:")) continue;
    const std::string scope = to_lower(node->scope);
    if (scope == "draft" || scope == "hypothetical") continue;
    if (node->tenant_id != tenant_filter) continue;
    if (exclude_surfaced && surfaced.contains(i)) continue;
    scored.push_back({i, node, 0.0f});
  }
  if (!full) {
    std::stable_sort(scored.begin(), scored.end(),
                     [](const Scored& a, const Scored& b) { return a.node->ts < b.node->ts; });
  } else {
    std::unordered_map<NodeIndex, float> ppr;
    auto [seeds, weights] = graph.find_seeds_weighted(query, 5);
    if (!seeds.empty())
      for (const auto& hit : graph.retrieve_ppr_inner(seeds, &weights, 0.5f, 50, true)) ppr[hit.node] = hit.score;
    const auto paths = extract_file_paths(query);
    const auto identifiers = extract_identifiers(query);
    const OverlapQuery overlap(query);
    for (auto& c : scored) {
      const MemNode& n = *c.node;
      const auto it = ppr.find(c.index);
      float s = std::max(it == ppr.end() ? 0.0f : it->second, overlap.score(n.key, n.content));
      if (!identifiers.empty()) {
        if (identifiers.contains(to_lower(n.key))) {
          s += 2.0f;
        } else if (n.fact_id && identifiers.contains(to_lower(*n.fact_id))) {
          s += 2.0f;
        } else if (s > 0.0f) {
          for (auto run : runs_of(n.content, identifier_char)) {
            if (identifiers.contains(to_lower(run))) {
              s += 0.15f;
              break;
            }
          }
        }
      }
      if (!paths.empty() && !n.file_patterns.empty()) s += 0.3f * file_affinity_score(paths, n.file_patterns);
      const std::uint64_t u = n.use_count;
      const std::uint64_t h = n.helpful_count;
      if (u > 0) s += h == 0 ? 0.025f : static_cast<float>(0.05 * static_cast<double>(h) / static_cast<double>(u));
      if (config.usage_weight > 0.0) {
        const double a = static_cast<double>(h) + 1.0;
        const double b = static_cast<double>(u > h ? u - h : 0) + 1.0;
        const double mean = a / (a + b);
        const double dev = std::sqrt(a * b / ((a + b) * (a + b) * (a + b + 1.0)));
        const double bound = std::clamp(mean + dev * config.exploration, 0.0, 1.0);
        s += static_cast<float>(config.usage_weight) * static_cast<float>(bound);
      }
      if (u > 0 && static_cast<double>(n.harmful_count) / static_cast<double>(u) > 0.3) s *= 0.7f;
      c.score = s;
    }
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score < b.score; });
  }

  // Keep the best facts that fit the budget; at least one.
  std::size_t first_kept = scored.size();
  std::uint64_t total = 0;
  for (std::size_t k = scored.size(); k-- > 0;) {
    const MemNode& n = *scored[k].node;
    const double divisor = n.content_type == content_type::kProse        ? 1.0
                           : n.content_type == content_type::kStructured ? config.token_divisor_structured
                                                                         : config.token_divisor_default;
    const std::uint64_t cost = saturating_u64(static_cast<double>(n.token_estimate()) / divisor);
    if (total + cost > budgets.fact_budget || total + cost < total) break;
    total += cost;
    first_kept = k;
  }
  if (first_kept == scored.size() && !scored.empty()) first_kept = scored.size() - 1;
  const std::vector<Scored> kept(scored.begin() + static_cast<std::ptrdiff_t>(first_kept), scored.end());
  span.record("facts_included", std::to_string(kept.size()));

  std::map<NodeIndex, std::vector<NodeIndex>> repair;
  if (full) {
    for (const auto& id : invalidated_fact_ids) {
      auto u = graph.get_by_fact_id(id);
      if (!u) continue;
      graph.graph.for_each_edge(u->first, Direction::Outgoing, [&](EdgeIndex, NodeIndex t, const MemEdge& e) {
        if (e.kind != edge_kind::kDependsOn) return;
        const MemNode* tn = graph.node(t);
        if (!tn || tn->kind != MemKind::SupersededFact) return;
        std::optional<NodeIndex> successor;
        graph.graph.for_each_edge(t, Direction::Incoming, [&](EdgeIndex, NodeIndex s, const MemEdge& se) {
          if (!successor && se.kind == edge_kind::kSupersedes) successor = s;
        });
        if (successor && !is_dead_kind(graph.node(*successor)->kind)) repair[*successor].push_back(u->first);
      });
    }
  }

  std::vector<std::string> current;
  std::vector<std::string> outdated_marked;
  std::unordered_set<NodeIndex> listed;
  for (const auto& k : kept) {
    const MemNode& n = *k.node;
    std::vector<std::string> deps;
    std::string change_note;
    graph.graph.for_each_edge(k.index, Direction::Outgoing, [&](EdgeIndex, NodeIndex t, const MemEdge& e) {
      const MemNode* tn = graph.node(t);
      if (e.kind == edge_kind::kDependsOn && tn->fact_id) deps.push_back(*tn->fact_id);
      if (e.kind == edge_kind::kSupersedes && change_note.empty() && tn->content != n.content)
        change_note = " (changed from: " + tn->content + ")";
    });
    const std::string dep_note = deps.empty() ? std::string() : " (depends on: " + join(deps, ", ") + ")";
    if (contains(n.content, "[INVALIDATED")) {
      outdated_marked.push_back(fmt::format("\u274C [{}] {}{}", label_of(n), n.content, dep_note));
      continue;
    }
    current.push_back(fmt::format("- [{}] {}{}: {}{}{}", label_of(n), authority_tag(n.authority), n.key, n.content,
                                  dep_note, change_note));
    if (auto it = repair.find(k.index); it != repair.end()) {
      for (NodeIndex u : it->second) {
        if (!listed.insert(u).second) continue;
        if (const MemNode* un = graph.node(u))
          current.push_back(
              fmt::format("  \u26A0\uFE0F RECALCULATE [{}]: {} (depends on: {})\n    was based on old value \u2014 "
                          "recalculate with "
                          "current value above",
                          label_of(*un), un->content, label_of(n)));
      }
    }
  }
  if (!current.empty()) sections.push_back("## Current Facts\n" + join(current, "\n"));
  if (!outdated_marked.empty())
    sections.push_back("## \u26A0\uFE0F OUTDATED \u2014 Must Recalculate\n" + join(outdated_marked, "\n"));
  if (full) {
    const Timestamp now = clock->utc_now();
    std::vector<std::pair<Timestamp, std::string>> ids;
    for (const auto& id : invalidated_fact_ids) {
      auto u = graph.get_by_fact_id(id);
      ids.emplace_back(u ? u->second->ts : now, id);
    }
    std::stable_sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<std::string> orphans;
    for (const auto& [ts, id] : ids) {
      auto u = graph.get_by_fact_id(id);
      if (!u || listed.contains(u->first)) continue;
      orphans.push_back(
          fmt::format("\u26A0\uFE0F OUTDATED [{}]: {} \u2014 may no longer be accurate", id, u->second->content));
    }
    if (!orphans.empty()) sections.push_back("## Outdated\n" + join(orphans, "\n"));
  }

  if (auto recent = recent_context_section(graph, budgets.conv_budget); !recent.empty()) sections.push_back(recent);

  {
    const Timestamp now = clock->utc_now();
    std::vector<const MemNode*> observations;
    for (const auto& [i, node] : graph.nodes_by_layer(layer::kEnvironment))
      if (node->kind == MemKind::Observation && (!node->expires_at || *node->expires_at > now))
        observations.push_back(node);
    std::stable_sort(observations.begin(), observations.end(),
                     [](const MemNode* a, const MemNode* b) { return a->ts > b->ts; });
    std::vector<std::string> lines;
    for (std::size_t k = 0; k < observations.size() && k < budgets.environment_max; ++k)
      lines.push_back("- " + observations[k]->key + ": " + observations[k]->content);
    if (!lines.empty()) sections.push_back("## Environment\n" + join(lines, "\n"));
  }

  if (full) {
    if (auto unknowns = known_unknowns_section(graph); !unknowns.empty()) sections.push_back(unknowns);
  }
  for (const auto& k : kept) surfaced.insert(k.index);

  AssembledContext out;
  out.text = join(sections, "\n\n");
  if (stable_sections > 0) {
    out.stable_prefix_len = join(std::vector<std::string>(
                                     sections.begin(), sections.begin() + static_cast<std::ptrdiff_t>(stable_sections)),
                                 "\n\n")
                                .size();
  }
  return out;
}

}  // namespace gax_memory
