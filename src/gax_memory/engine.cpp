#include "gax_memory/engine.hpp"

#include "gax_base/log_format.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cmath>

#include "gax_base/unicode.hpp"
#include "gax_memory/internal/span.hpp"
#include "gax_memory/log.hpp"
#include "gax_memory/text.hpp"

namespace gax_memory {

using gax_inference_types::EmbedRequest;
using gax_inference_types::GenerateRequest;

namespace {

constexpr std::string_view kCandidateSuffix = "@cand";

std::string skill_fact_id(std::string_view name) { return "skill:" + std::string(name); }
std::string trigger_key(std::string_view name) { return "skill_trigger:" + std::string(name); }

std::string strip_candidate_suffix(std::string_view name) {
  while (name.ends_with(kCandidateSuffix)) name.remove_suffix(kCandidateSuffix.size());
  return std::string(name);
}

std::optional<std::string> non_empty(const std::optional<std::string>& t) {
  return t && !t->empty() ? t : std::nullopt;
}

std::string erase_all(std::string_view text, char c) {
  std::string out;
  for (char x : text)
    if (x != c) out.push_back(x);
  return out;
}

}  // namespace

double DomainStats::success_ratio() const {
  const std::uint64_t n = successes + failures;
  return n == 0 ? 1.0 : static_cast<double>(successes) / static_cast<double>(n);
}

RoderorEngine::RoderorEngine(RoderorConfig cfg, std::shared_ptr<gax_base::Clock> clk, InferenceHandlePtr handle)
    : config(std::move(cfg)), clock(std::move(clk)), graph(clock), inference(std::move(handle)) {
  graph.on_node_removed = [this](NodeIndex n) { forget_node(n); };
}

void RoderorEngine::forget_node(NodeIndex n) {
  // A node that later takes this slot must not inherit this node's vector, queue place or mark.
  if (embeddings.erase(n) > 0) ++dropped_embeddings_;
  std::erase(embed_queue, n);
  surfaced.erase(n);
}

// ---------------------------------------------------------------------------------------------
// Facts and embeddings

NodeIndex RoderorEngine::ingest_fact(const std::string& fact_id, const std::string& key, const std::string& content,
                                     std::string_view source_type, const std::string& authority, Timestamp ts,
                                     const std::string& scope, const std::optional<std::string>& supersedes,
                                     std::vector<std::string> depends_on, bool is_constraint) {
  std::string deps = "[";
  for (const auto& d : depends_on) deps += (deps.size() > 1 ? ", " : "") + span_text(d);
  deps += "]";
  const LogSpan span(clock, gax_base::log_target::roderor_engine, "roderor.ingest_fact",
                     {{"_source_type", span_text(source_type)},
                      {"authority", span_text(authority)},
                      {"ts", gax_base::format_rfc3339(ts)},
                      {"scope", span_text(scope)},
                      {"supersedes", span_optional_text(supersedes)},
                      {"depends_on", std::move(deps)},
                      {"is_constraint", is_constraint ? "true" : "false"},
                      {"fact_id", span_text(fact_id)},
                      {"key", span_text(key)}});
  const std::uint64_t count = ++fact_id_counts[fact_id];
  MemNode node;
  node.key = key;
  node.content = content;
  node.scope = scope;
  node.authority = authority;
  node.fact_id = count == 1 ? fact_id : fmt::format("{}-{}", fact_id, count);
  node.ts = ts;
  node.is_constraint = is_constraint;
  node.kind = MemKind::Fact;
  node.content_type = detect_content_type(content);
  node.layer = layer::kFacts;
  const std::string own_id = *node.fact_id;
  const NodeIndex n = graph.insert(std::move(node));
  queue_embedding(n);

  for (const auto& dep : depends_on) {
    if (auto d = graph.get_by_fact_id(dep)) graph.add_edge(n, d->first, edge_kind::kDependsOn, 1.0f);
  }
  for (const auto& [i, f] : graph.valid_facts()) {
    if (i != n && f->key == key) graph.add_edge(n, i, edge_kind::kRelatedTo, 0.5f);
  }

  if (supersedes) {
    // A fact never supersedes itself: a `supersedes` naming the new fact's own id or key falls
    // through to older facts only.
    std::optional<std::string> old_id;
    if (auto found = graph.get_by_fact_id(*supersedes); found && found->first != n) {
      old_id = *supersedes;
    } else {
      for (const auto& [i, f] : graph.valid_facts()) {
        if (i != n && f->key == *supersedes) {
          old_id = f->fact_id;
          break;
        }
      }
    }
    if (old_id) {
      auto target = graph.get_by_fact_id(*old_id);
      if (target && target->first != n) {
        for (NodeIndex t : graph.supersede(n, *old_id)) {
          const MemNode* tn = graph.node(t);
          if (tn && tn->fact_id && *tn->fact_id != own_id) invalidated_fact_ids.insert(*tn->fact_id);
        }
      }
    }
  }
  return n;
}

void RoderorEngine::queue_embedding(NodeIndex n) {
  if (inference) embed_queue.push_back(n);
}

boost::asio::awaitable<std::size_t> RoderorEngine::embed_pending() {
  std::vector<NodeIndex> taken = std::exchange(embed_queue, {});
  if (taken.empty() || !inference) co_return 0;
  std::vector<NodeIndex> nodes;
  EmbedRequest request;
  for (NodeIndex n : taken) {
    const MemNode* node = graph.node(n);
    if (!node || embeddings.contains(n)) continue;
    nodes.push_back(n);
    request.texts.push_back(node->key + ": " + node->content);
  }
  if (nodes.empty()) co_return 0;
  InferenceHandlePtr handle = inference;
  std::expected<std::vector<std::vector<float>>, gax_inference_types::InferenceError> result;
  try {
    result = co_await handle->embed(std::move(request));
  } catch (const std::exception& e) {
    result =
        std::unexpected(gax_inference_types::InferenceError(gax_inference_types::error::InferenceFailed{e.what()}));
  }
  if (!result) {
    embed_queue.insert(embed_queue.end(), nodes.begin(), nodes.end());
    logger(gax_base::log_target::roderor_engine)
        ->warn("embed_pending failed, nodes re-queued error={} nodes_requeued={}", result.error().message(),
               nodes.size());
    co_return 0;
  }
  std::size_t stored = 0;
  const auto& vectors = *result;
  for (std::size_t i = 0; i < nodes.size() && i < vectors.size(); ++i) {
    if (!graph.node(nodes[i])) continue;
    embeddings[nodes[i]] = vectors[i];
    ++stored;
  }
  co_return stored;
}

double RoderorEngine::embedding_coverage() const {
  const std::size_t facts = std::max<std::size_t>(graph.valid_facts().size(), 1);
  return static_cast<double>(embeddings.size()) / static_cast<double>(facts);
}

// ---------------------------------------------------------------------------------------------
// Skills

NodeIndex RoderorEngine::ingest_skill_full(const std::string& name, const std::string& code,
                                           const std::string& platform, SkillTrigger trigger,
                                           const std::string& description, SkillScope scope,
                                           const std::string& when_to_apply,
                                           const std::optional<std::string>& supersedes,
                                           std::vector<std::string> depends_on, std::vector<std::string> related) {
  SkillMeta meta;
  meta.name = name;
  meta.code = code;
  meta.platform = platform;
  meta.description = description;
  meta.trigger = trigger;
  meta.scope = std::move(scope);
  meta.when_to_apply = when_to_apply;
  const Timestamp now = clock->utc_now();

  MemNode skill;
  skill.key = name;
  skill.content = meta.encode();
  skill.fact_id = skill_fact_id(name);
  skill.scope = "global";
  skill.authority = "system";
  skill.kind = MemKind::Skill;
  skill.content_type = content_type::kGenericCode;
  skill.layer = layer::kFacts;
  skill.ts = now;
  const NodeIndex s = graph.insert(std::move(skill));
  queue_embedding(s);

  std::string trigger_text = trigger.persona + " " + trigger.url_pattern + " ";
  for (std::size_t i = 0; i < trigger.task_keywords.size(); ++i) {
    if (i) trigger_text += ' ';
    trigger_text += trigger.task_keywords[i];
  }
  MemNode trig;
  trig.key = trigger_key(name);
  trig.content = std::move(trigger_text);
  trig.scope = "global";
  trig.authority = "system";
  trig.kind = MemKind::Fact;
  trig.content_type = content_type::kProse;
  trig.layer = layer::kFacts;
  trig.ts = now;
  const NodeIndex t = graph.insert(std::move(trig));
  graph.add_edge(s, t, edge_kind::kTriggers, 1.0f);

  if (supersedes) {
    if (auto old = graph.get_by_fact_id(skill_fact_id(*supersedes)); old && old->first != s) {
      graph.node(old->first)->kind = MemKind::RetiredSkill;
      graph.add_edge(s, old->first, edge_kind::kSupersedes, 1.0f);
    }
  }
  for (const auto& id : depends_on)
    if (auto d = graph.get_by_fact_id(id)) graph.add_edge(s, d->first, edge_kind::kDependsOn, 1.0f);
  for (const auto& id : related)
    if (auto d = graph.get_by_fact_id(id)) graph.add_edge(s, d->first, edge_kind::kRelatedTo, 0.8f);
  return s;
}

std::optional<NodeIndex> RoderorEngine::active_skill_node(std::string_view name,
                                                          const std::optional<std::string>& tenant) const {
  if (name.empty() || graph.key_index.empty()) return std::nullopt;
  auto it = graph.key_index.find(std::string(name));
  if (it == graph.key_index.end()) return std::nullopt;
  for (NodeIndex i : it->second) {
    const MemNode* node = graph.node(i);
    if (!node || node->kind != MemKind::Skill) continue;
    auto meta = SkillMeta::decode(node->content);
    if (!meta || meta->status != SkillStatus::active) continue;
    if (meta->tenant_id != tenant) continue;
    return i;
  }
  return std::nullopt;
}

void RoderorEngine::remove_skill_and_trigger(NodeIndex skill_node, std::string_view name) {
  if (auto it = graph.key_index.find(trigger_key(name)); it != graph.key_index.end() && !it->second.empty())
    graph.remove_node(it->second.front());
  graph.remove_node(skill_node);
}

std::vector<std::pair<SkillMeta, double>> RoderorEngine::find_skill_inner(std::string_view persona,
                                                                          std::string_view url, std::string_view task,
                                                                          std::size_t max_results,
                                                                          const TenantFilter& filter) const {
  const std::string query = std::string(persona) + " " + std::string(url) + " " + std::string(task);
  std::unordered_map<NodeIndex, float> ppr;
  auto [seeds, weights] = graph.find_seeds_weighted(query, 10);
  if (!seeds.empty()) {
    for (const auto& hit : graph.retrieve_ppr_inner(seeds, &weights, 0.5f, 50, true)) ppr[hit.node] = hit.score;
  }

  struct Candidate {
    NodeIndex index;
    SkillMeta meta;
  };
  std::vector<Candidate> candidates;
  for (NodeIndex i = 0; i < graph.graph.node_bound(); ++i) {
    const MemNode* node = graph.node(i);
    if (!node || node->kind != MemKind::Skill) continue;
    auto meta = SkillMeta::decode(node->content);
    if (!meta || meta->stats.degraded || meta->stats.broken_for_repair) continue;
    if (!filter.any) {
      const auto wanted = non_empty(filter.tenant);
      if (wanted) {
        if (meta->tenant_id != wanted) continue;
      } else if (meta->tenant_id && !meta->tenant_id->empty()) {
        continue;
      }
    }
    candidates.push_back({i, std::move(*meta)});
  }
  std::unordered_map<std::string, const Candidate*> challengers;
  for (const auto& c : candidates) {
    if (c.meta.status == SkillStatus::provisional && c.meta.incumbent) challengers[*c.meta.incumbent] = &c;
  }

  const std::string task_lower = to_lower(task);
  std::vector<std::pair<SkillMeta, double>> global_list;
  std::vector<std::pair<SkillMeta, double>> domain_list;
  for (const auto& c : candidates) {
    if (c.meta.status == SkillStatus::provisional && c.meta.incumbent) continue;
    const Candidate* chosen = &c;
    if (c.meta.status == SkillStatus::active) {
      if (auto it = challengers.find(c.meta.name); it != challengers.end()) {
        const auto& st = it->second->meta.stats;
        if (st.success_count + st.fail_count < config.min_trials) chosen = it->second;
      }
    }
    const SkillMeta& m = chosen->meta;
    const double persona_part = gax_base::ascii_iequals(m.trigger.persona, persona) ? 0.4 : 0.0;
    double url_part = 0.0;
    if (!m.trigger.url_pattern.empty()) {
      const std::string rest = erase_all(m.trigger.url_pattern, '*');
      if (url.find(rest) != std::string_view::npos) url_part = 0.3;
    }
    double keyword_part = 0.0;
    if (!m.trigger.task_keywords.empty()) {
      std::size_t hits = 0;
      for (const auto& kw : m.trigger.task_keywords)
        if (task_lower.find(to_lower(kw)) != std::string::npos) ++hits;
      keyword_part = 0.3 * static_cast<double>(hits) / static_cast<double>(m.trigger.task_keywords.size());
    }
    const std::uint64_t n = m.stats.success_count + m.stats.fail_count;
    const double record_part = n > 0 ? 0.4 * static_cast<double>(m.stats.success_count) / static_cast<double>(n) : 0.2;
    double graph_part = 0.0;
    if (auto it = ppr.find(chosen->index); it != ppr.end())
      graph_part = 0.2 * std::min(static_cast<double>(it->second), 1.0);
    const double score = graph_part + ((persona_part + url_part + keyword_part) * 0.4 + record_part);
    (m.scope.is_global() ? global_list : domain_list).emplace_back(m, score);
  }
  auto by_score = [](const auto& a, const auto& b) { return a.second > b.second; };
  std::stable_sort(domain_list.begin(), domain_list.end(), by_score);
  const std::size_t keep = max_results > global_list.size() ? max_results - global_list.size() : 0;
  if (domain_list.size() > keep) domain_list.resize(keep);
  for (auto& d : domain_list) global_list.push_back(std::move(d));
  std::stable_sort(global_list.begin(), global_list.end(), by_score);
  return global_list;
}

// ---------------------------------------------------------------------------------------------
// Candidates and the promotion gate

TenantKey RoderorEngine::buffer_key(const SkillScope& scope, const std::optional<std::string>& tenant) {
  return {non_empty(tenant), scope.is_global() ? std::string("global") : *scope.domain};
}

double RoderorEngine::wilson_lower_bound(std::uint64_t successes, std::uint64_t n) const {
  if (n == 0) return 0.0;
  const double z = config.wilson_z;
  const double nn = static_cast<double>(n);
  const double p = static_cast<double>(successes) / nn;
  const double z2 = z * z;
  const double bound = (p + z2 / (2.0 * nn) - z * std::sqrt((p * (1.0 - p) + z2 / (4.0 * nn)) / nn)) / (1.0 + z2 / nn);
  return bound < 0.0 ? 0.0 : bound;
}

std::optional<NodeIndex> RoderorEngine::ingest_provisional_candidate(const DistilledSkill& skill,
                                                                     const std::optional<std::string>& tenant_arg) {
  if (skill.name.empty()) return std::nullopt;
  const std::string candidate_name = skill.name + std::string(kCandidateSuffix);
  const auto tenant = non_empty(tenant_arg);
  const TenantKey key = buffer_key(skill.scope, tenant);
  const std::uint64_t fp = skill_fingerprint(skill.name, skill.description, skill.code);
  if (auto it = rejected_edits.find(key); it != rejected_edits.end()) {
    if (std::any_of(it->second.begin(), it->second.end(), [&](const RejectedEdit& e) { return e.fingerprint == fp; }))
      return std::nullopt;
  }
  if (auto it = graph.key_index.find(candidate_name); it != graph.key_index.end()) {
    for (NodeIndex i : it->second) {
      const MemNode* node = graph.node(i);
      if (node && node->kind == MemKind::Skill) return std::nullopt;
    }
  }
  std::optional<std::string> incumbent;
  if (auto inc = active_skill_node(skill.name, tenant)) {
    if (SkillMeta::decode(graph.node(*inc)->content)) incumbent = skill.name;
  }
  const NodeIndex c = ingest_skill_full(candidate_name, skill.code, "distilled", skill.trigger, skill.description,
                                        skill.scope, skill.when_to_apply, std::nullopt, {}, {});
  MemNode* node = graph.node(c);
  if (auto meta = SkillMeta::decode(node->content)) {
    meta->incumbent = incumbent;
    meta->tenant_id = tenant;
    meta->status = SkillStatus::provisional;
    node->content = meta->encode();
  }
  return c;
}

std::size_t RoderorEngine::ingest_provisional_candidates(const std::vector<DistilledSkill>& skills,
                                                         const std::optional<std::string>& tenant) {
  std::size_t count = 0;
  for (const auto& s : skills)
    if (ingest_provisional_candidate(s, tenant)) ++count;
  return count;
}

std::pair<std::vector<std::string>, std::vector<std::string>> RoderorEngine::gate_skill_candidates() {
  std::vector<std::pair<std::string, SkillMeta>> candidates;
  for (NodeIndex i = 0; i < graph.graph.node_bound(); ++i) {
    const MemNode* node = graph.node(i);
    if (!node || node->kind != MemKind::Skill) continue;
    auto meta = SkillMeta::decode(node->content);
    if (meta && meta->status == SkillStatus::provisional) candidates.emplace_back(node->key, std::move(*meta));
  }
  std::vector<std::string> promoted;
  std::vector<std::string> rejected;
  for (const auto& [name, meta] : candidates) {
    const std::uint64_t s = meta.stats.success_count;
    const std::uint64_t n = s + meta.stats.fail_count;
    bool promote = false;
    if (!meta.stats.degraded) {
      if (n < config.min_trials) continue;
      const double bound = wilson_lower_bound(s, n);
      std::optional<SkillMeta> incumbent;
      if (meta.incumbent) {
        if (auto inc = active_skill_node(*meta.incumbent, meta.tenant_id))
          incumbent = SkillMeta::decode(graph.node(*inc)->content);
      }
      if (incumbent) {
        const std::uint64_t si = incumbent->stats.success_count;
        promote = bound > wilson_lower_bound(si, si + incumbent->stats.fail_count);
      } else if (active_skill_node(strip_candidate_suffix(name), meta.tenant_id)) {
        promote = false;
      } else {
        const double ratio = n == 0 ? 0.5 : static_cast<double>(s) / static_cast<double>(n);
        promote = ratio >= config.success_rate_floor;
      }
    }
    if (promote) {
      if (promote_candidate(name)) promoted.push_back(name);
    } else if (reject_candidate(name)) {
      rejected.push_back(name);
    }
  }
  return {std::move(promoted), std::move(rejected)};
}

namespace {
std::optional<std::pair<NodeIndex, SkillMeta>> find_candidate(const MemoryGraph& graph, std::string_view name) {
  auto it = graph.key_index.find(std::string(name));
  if (it == graph.key_index.end()) return std::nullopt;
  for (NodeIndex i : it->second) {
    const MemNode* node = graph.node(i);
    if (!node || node->kind != MemKind::Skill) continue;
    auto meta = SkillMeta::decode(node->content);
    if (!meta || meta->status != SkillStatus::provisional) return std::nullopt;
    return std::make_pair(i, std::move(*meta));
  }
  return std::nullopt;
}
}  // namespace

std::optional<NodeIndex> RoderorEngine::promote_candidate(std::string_view name) {
  auto found = find_candidate(graph, name);
  if (!found) return std::nullopt;
  const auto& [cand_node, cand] = *found;
  const std::string base = cand.incumbent ? *cand.incumbent : strip_candidate_suffix(name);

  std::optional<NodeIndex> incumbent_node;
  std::optional<SkillMeta> incumbent;
  if (cand.incumbent) {
    incumbent_node = active_skill_node(*cand.incumbent, cand.tenant_id);
    if (incumbent_node) {
      incumbent = SkillMeta::decode(graph.node(*incumbent_node)->content);
      graph.node(*incumbent_node)->kind = MemKind::RetiredSkill;
    }
  }
  const NodeIndex a = ingest_skill_full(base, cand.code, cand.platform, cand.trigger, cand.description, cand.scope,
                                        cand.when_to_apply, std::nullopt, {}, {});
  const std::uint64_t s = cand.stats.success_count;
  const std::uint64_t f = cand.stats.fail_count;
  std::uint64_t new_s = s;
  std::uint64_t new_f = f;
  if (incumbent) {
    const double share = std::clamp(config.stats_carry_over, 0.0, 1.0);
    new_s += static_cast<std::uint64_t>(std::floor(static_cast<double>(incumbent->stats.success_count) * share));
    new_f += static_cast<std::uint64_t>(std::floor(static_cast<double>(incumbent->stats.fail_count) * share));
  }
  const std::uint64_t version = incumbent ? incumbent->version + 1 : 1;
  const double cand_bound = wilson_lower_bound(s, s + f);

  SkillRevision revision;
  revision.version = version;
  if (incumbent) {
    const std::uint64_t si = incumbent->stats.success_count;
    const std::uint64_t ni = si + incumbent->stats.fail_count;
    const double inc_bound = wilson_lower_bound(si, ni);
    revision.predecessor_version = incumbent->version;
    revision.diagnosis = fmt::format("incumbent v{} underperformed ({}/{} success)", incumbent->version, si, ni);
    revision.evidence = fmt::format("candidate {}/{} (Wilson lb {:.2f}) beat incumbent {}/{} (Wilson lb {:.2f})", s,
                                    s + f, cand_bound, si, ni, inc_bound);
    revision.outcome = fmt::format("promoted over incumbent v{}", incumbent->version);
  } else {
    const double ratio = s + f == 0 ? 0.5 : static_cast<double>(s) / static_cast<double>(s + f);
    revision.diagnosis = "net-new skill (no incumbent)";
    revision.evidence =
        fmt::format("candidate {}/{} (success ratio {:.2f}) cleared the promotion floor", s, s + f, ratio);
    revision.outcome = "promoted as net-new skill";
  }
  revision.rejected = take_rejected_candidates_for(buffer_key(cand.scope, cand.tenant_id), base);
  revision.at = clock->utc_now();

  std::vector<SkillRevision> history = incumbent ? incumbent->revision_history : std::vector<SkillRevision>{};
  history.push_back(std::move(revision));
  if (history.size() > 8) history.erase(history.begin(), history.end() - 8);

  MemNode* node = graph.node(a);
  if (auto meta = SkillMeta::decode(node->content)) {
    meta->stats = cand.stats;
    meta->stats.success_count = new_s;
    meta->stats.fail_count = new_f;
    meta->stats.degraded = false;
    meta->stats.broken_for_repair = false;
    meta->version = version;
    meta->status = SkillStatus::active;
    meta->incumbent.reset();
    meta->tenant_id = cand.tenant_id;
    meta->revision_history = std::move(history);
    node->content = meta->encode();
  }
  if (incumbent_node) graph.add_edge(a, *incumbent_node, edge_kind::kSupersedes, 1.0f);
  remove_skill_and_trigger(cand_node, name);
  return a;
}

bool RoderorEngine::reject_candidate(std::string_view name) {
  auto found = find_candidate(graph, name);
  if (!found) return false;
  const auto& [cand_node, cand] = *found;
  const std::string base = cand.incumbent ? *cand.incumbent : strip_candidate_suffix(name);
  const std::uint64_t fp = skill_fingerprint(base, cand.description, cand.code);
  auto& list = rejected_edits[buffer_key(cand.scope, cand.tenant_id)];
  const bool known = std::any_of(list.begin(), list.end(), [&](const RejectedEdit& e) { return e.fingerprint == fp; });
  if (!known) {
    list.push_back(RejectedEdit{base, cand.description, fp});
    if (list.size() > 16) list.erase(list.begin(), list.end() - 16);
  }
  remove_skill_and_trigger(cand_node, name);
  return true;
}

std::vector<RejectedCandidate> RoderorEngine::take_rejected_candidates_for(const TenantKey& key,
                                                                           std::string_view base_name) {
  std::vector<RejectedCandidate> out;
  auto it = rejected_edits.find(key);
  if (it == rejected_edits.end()) return out;
  std::vector<RejectedEdit> kept;
  for (auto& e : it->second) {
    if (e.name == base_name)
      out.push_back(RejectedCandidate{"failed promotion gate", e.description});
    else
      kept.push_back(std::move(e));
  }
  it->second = std::move(kept);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Skill evolution

void RoderorEngine::record_domain_outcome(const std::optional<std::string>& tenant, const std::string& domain,
                                          bool success) {
  auto& stats = domain_stats[{non_empty(tenant), domain}];
  (success ? stats.successes : stats.failures) += 1;
}

std::vector<std::string> RoderorEngine::domains_needing_evolution(double floor) const {
  return domains_needing_evolution_for_tenant(floor, std::nullopt);
}

std::vector<std::string> RoderorEngine::domains_needing_evolution_for_tenant(
    double floor, const std::optional<std::string>& tenant) const {
  std::vector<std::string> out;
  for (const auto& [key, stats] : domain_stats) {
    if (key.first != tenant) continue;
    if (stats.successes + stats.failures >= 3 && stats.success_ratio() < floor) out.push_back(key.second);
  }
  return out;
}

void RoderorEngine::mark_evolved_for_tenant(const std::optional<std::string>& tenant, const std::string& domain) {
  auto it = domain_stats.find({non_empty(tenant), domain});
  if (it == domain_stats.end()) return;
  it->second.successes = 0;
  it->second.failures = 0;
  it->second.last_evolved_at = clock->utc_now();
}

namespace {
bool is_failure_kind(std::string_view kind) {
  return kind == "action_failed" || kind == "action_rejected" || kind == "policy_violation";
}

std::string json_string(std::string_view s) {
  std::string out;
  gax_json::Writer::write_escaped(out, s);
  return out;
}
}  // namespace

std::string RoderorEngine::evolution_prompt(std::string_view domain, const std::optional<std::string>& tenant,
                                            const std::vector<TraceEvent>& events) const {
  std::vector<std::string> skill_lines;
  for (NodeIndex i = 0; i < graph.graph.node_bound(); ++i) {
    const MemNode* node = graph.node(i);
    if (!node || node->kind != MemKind::Skill) continue;
    auto meta = SkillMeta::decode(node->content);
    if (!meta || meta->tenant_id != tenant) continue;
    if (meta->scope.is_global())
      skill_lines.push_back(fmt::format("- [global] {}: {}", meta->name, meta->description));
    else if (*meta->scope.domain == domain)
      skill_lines.push_back(fmt::format("- [{}] {}: {}", domain, meta->name, meta->description));
  }
  const std::string skills = skill_lines.empty() ? std::string("No skills exist yet for this domain.")
                                                 : fmt::format("{}", fmt::join(skill_lines, "\n"));

  std::vector<std::string> failure_lines;
  for (const auto& e : events) {
    if (!is_failure_kind(e.kind)) continue;
    std::string error;
    if (const auto* obj = e.data.if_object()) {
      if (auto it = obj->find("error"); it != obj->end() && it->value().is_string())
        error = std::string(it->value().get_string());
    }
    failure_lines.push_back(fmt::format("- tool={}, error={}", e.tool.value_or("?"), error));
  }

  std::vector<std::string> rejected_lines;
  if (auto it = rejected_edits.find({non_empty(tenant), std::string(domain)}); it != rejected_edits.end()) {
    for (const auto& r : it->second) rejected_lines.push_back(fmt::format("- {}: {}", r.name, r.description));
  }
  const std::string rejected =
      rejected_lines.empty() ? std::string("(none)") : fmt::format("{}", fmt::join(rejected_lines, "\n"));
  const std::string d = json_string(domain);

  std::string prompt;
  prompt += fmt::format("You are evolving a skill library for domain \"{}\".\n\n", domain);
  prompt += "## Current Skills\n" + skills + "\n\n";
  prompt += fmt::format("## Recent Failures\n{}\n\n", fmt::join(failure_lines, "\n"));
  prompt += "## Previously Rejected (do NOT re-propose these \u2014 they were tried and failed)\n" + rejected + "\n\n";
  prompt +=
      "## Instructions\nAnalyze the failures against the current skill library. Identify:\n"
      "1. Failure patterns NOT covered by existing skills\n"
      "2. Existing skills that need refinement\n"
      "3. New skills that would prevent these failures\n\n";
  prompt += "Output a JSON array of NEW or REFINED skills:\n```json\n[\n  {\n";
  prompt += "    \"name\": \"skill_name\",\n";
  prompt += "    \"description\": \"The principle (1-2 sentences)\",\n";
  prompt += "    \"when_to_apply\": \"When this skill applies\",\n";
  prompt += "    \"scope\": {\"domain\": " + d + "},\n";
  prompt += "    \"source\": \"evolution\",\n";
  prompt += "    \"domain\": " + d + ",\n";
  prompt += "    \"trigger\": {\"persona\": \"\", \"url_pattern\": \"\", \"task_keywords\": []},\n";
  prompt += "    \"code\": \"\"\n";
  prompt += "  }\n]\n```\n\nOutput ONLY the JSON array.";
  return prompt;
}

boost::asio::awaitable<std::vector<DistilledSkill>> RoderorEngine::evolve_skills_with_tenant(
    std::string domain, std::optional<std::string> tenant, std::vector<TraceEvent> events) {
  if (!inference) co_return std::vector<DistilledSkill>{};
  if (std::none_of(events.begin(), events.end(), [](const TraceEvent& e) { return is_failure_kind(e.kind); }))
    co_return std::vector<DistilledSkill>{};
  GenerateRequest request;
  request.prompt = evolution_prompt(domain, tenant, events);
  request.model = config.evolution_model;
  request.params.temperature = 0.3;
  request.params.top_p = 0.9;
  request.params.max_tokens = 1024;
  InferenceHandlePtr handle = inference;
  std::optional<std::string> reply;
  try {
    auto result = co_await handle->generate(std::move(request));
    if (result) reply = std::move(*result);
  } catch (const std::exception&) {
  }
  if (!reply) co_return std::vector<DistilledSkill>{};
  std::vector<DistilledSkill> skills = parse_skills(*reply);
  std::size_t ingested = 0;
  for (const auto& s : skills)
    if (ingest_provisional_candidate(s, tenant)) ++ingested;
  if (ingested > 0) mark_evolved_for_tenant(tenant, domain);
  co_return skills;
}

}  // namespace gax_memory
