// Lexical seed selection and personalised PageRank over the memory graph.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "gax_memory/graph.hpp"
#include "gax_memory/text.hpp"

namespace gax_memory {

float edge_kind_weight(std::uint8_t kind) {
  static constexpr float kWeights[9] = {0.3f, 0.8f, 0.6f, 0.9f, 0.5f, 0.85f, 0.9f, 0.4f, 0.85f};
  return kind < 9 ? kWeights[kind] : 0.0f;
}

bool edge_kind_both_ways(std::uint8_t kind) {
  return kind < 9 && kind != edge_kind::kSupersedes && kind != edge_kind::kNext && kind != edge_kind::kDerivedFrom;
}

namespace {

struct NodeTerms {
  NodeIndex index;
  std::string text;  // lower-cased "key content"
  TermSet terms;
};

// Terms of every live node of a live kind, in index order, tokenised once per call.
std::vector<NodeTerms> corpus_terms(const Graph& graph) {
  std::vector<NodeTerms> out;
  out.reserve(graph.node_count());
  for (NodeIndex i = 0; i < graph.node_bound(); ++i) {
    const MemNode* node = graph.node(i);
    if (!node || is_dead_kind(node->kind)) continue;
    std::string text;
    text.reserve(node->key.size() + 1 + node->content.size());
    text += node->key;
    text += ' ';
    text += node->content;
    text = to_lower(text);
    TermSet terms = tokenize_for_content(text, node->content_type);
    out.push_back(NodeTerms{i, std::move(text), std::move(terms)});
  }
  return out;
}

std::unordered_map<std::string, float> idf_of(const std::vector<NodeTerms>& corpus, std::size_t live_nodes) {
  std::unordered_map<std::string, std::size_t> df;
  for (const auto& doc : corpus)
    for (const auto& t : doc.terms) ++df[t];
  std::unordered_map<std::string, float> idf;
  idf.reserve(df.size());
  const std::size_t n = std::max<std::size_t>(live_nodes, 1);
  for (const auto& [term, count] : df) idf.emplace(term, term_weight(count, n));
  return idf;
}

}  // namespace

std::unordered_map<std::string, float> MemoryGraph::compute_corpus_idf() const {
  return idf_of(corpus_terms(graph), graph.node_count());
}

std::pair<std::vector<NodeIndex>, std::vector<float>> MemoryGraph::find_seeds_weighted(std::string_view query,
                                                                                       std::size_t max_seeds) const {
  const TermSet q_terms = tokenize(query);
  if (q_terms.empty()) return {};
  const auto corpus = corpus_terms(graph);
  const auto idf = idf_of(corpus, graph.node_count());

  struct QueryTerm {
    std::string term;
    std::string stemmed;
    std::vector<std::pair<std::string, std::string>> synonyms;  // word, stem
    float w;
  };
  std::vector<QueryTerm> query_terms;
  for (const auto& q : q_terms) {
    QueryTerm qt{q, stem(q), {}, 1.0f};
    for (const auto& y : synonym_expand(q)) qt.synonyms.emplace_back(y, stem(y));
    if (auto it = idf.find(q); it != idf.end()) qt.w = it->second;
    query_terms.push_back(std::move(qt));
  }

  std::vector<std::pair<NodeIndex, float>> candidates;
  std::unordered_set<std::string> stems;
  for (const auto& doc : corpus) {
    stems.clear();
    for (const auto& t : doc.terms) stems.insert(stem(t));
    float score = 0.0f;
    float best = 0.0f;
    for (const auto& qt : query_terms) {
      const float w = qt.w;
      best += 3.0f * w;
      if (doc.terms.contains(qt.term)) {
        score += 3.0f * w;
      } else if (stems.contains(qt.stemmed)) {
        score += 2.0f * w;
      } else if (std::any_of(qt.synonyms.begin(), qt.synonyms.end(),
                             [&](const auto& y) { return doc.terms.contains(y.first) || stems.contains(y.second); })) {
        score += 1.5f * w;
      } else if (doc.text.find(qt.term) != std::string::npos) {
        score += w;
      }
    }
    if (best > 0.0f && score / best > 0.0f) candidates.emplace_back(doc.index, score / best);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (candidates.size() > max_seeds) candidates.resize(max_seeds);
  std::pair<std::vector<NodeIndex>, std::vector<float>> out;
  for (const auto& [i, w] : candidates) {
    out.first.push_back(i);
    out.second.push_back(w);
  }
  return out;
}

std::shared_ptr<const PprAdjacency> PprCache::get(const Graph& graph, float damping) const {
  std::lock_guard lock(mutex_);
  if (adjacency_ && adjacency_->version == graph.version() && adjacency_->damping == damping) return adjacency_;
  auto a = std::make_shared<PprAdjacency>();
  a->version = graph.version();
  a->damping = damping;
  const NodeIndex bound = graph.node_bound();
  a->dense.assign(bound, kNoIndex);
  a->order.reserve(graph.node_count());
  for (NodeIndex i = 0; i < bound; ++i) {
    if (graph.contains_node(i)) {
      a->dense[i] = static_cast<std::uint32_t>(a->order.size());
      a->order.push_back(i);
    }
  }
  const std::size_t n = a->order.size();
  a->offsets.assign(n + 1, 0);
  a->targets.reserve(graph.edge_count() * 2);
  a->factors.reserve(graph.edge_count() * 2);
  for (std::size_t v = 0; v < n; ++v) {
    const std::size_t begin = a->targets.size();
    float w_total = 0.0f;
    graph.for_each_edge(a->order[v], Direction::Outgoing, [&](EdgeIndex, NodeIndex u, const MemEdge& e) {
      const float strength = e.weight * edge_kind_weight(e.kind);
      w_total += strength;
      a->targets.push_back(a->dense[u]);
      a->factors.push_back(strength);
    });
    graph.for_each_edge(a->order[v], Direction::Incoming, [&](EdgeIndex, NodeIndex u, const MemEdge& e) {
      if (!edge_kind_both_ways(e.kind)) return;
      const float strength = e.weight * edge_kind_weight(e.kind);
      w_total += strength;
      a->targets.push_back(a->dense[u]);
      a->factors.push_back(strength);
    });
    if (w_total != 0.0f) {
      for (std::size_t k = begin; k < a->targets.size(); ++k) a->factors[k] = a->factors[k] * damping / w_total;
    } else {
      a->targets.resize(begin);  // rank that reaches a node without out-strength stays there
      a->factors.resize(begin);
    }
    a->offsets[v + 1] = static_cast<std::uint32_t>(a->targets.size());
  }
  adjacency_ = a;
  return adjacency_;
}

std::vector<RetrievalHit> MemoryGraph::retrieve_ppr_inner(const std::vector<NodeIndex>& seeds,
                                                          const std::vector<float>* weights, float damping,
                                                          std::size_t max_hits, bool same_partition,
                                                          PprStats* stats) const {
  if (stats) *stats = PprStats{};
  if (seeds.empty()) return {};
  const auto adjacency = ppr_cache_.get(graph, damping);
  const auto& order = adjacency->order;
  const auto& dense = adjacency->dense;
  const auto& offsets = adjacency->offsets;
  const auto& targets = adjacency->targets;
  const auto& factors = adjacency->factors;
  const NodeIndex bound = static_cast<NodeIndex>(dense.size());
  const std::size_t n = order.size();
  if (n == 0) return {};

  std::vector<float> p(n, 0.0f);
  float total = 0.0f;
  for (std::size_t k = 0; k < seeds.size(); ++k) {
    const NodeIndex s = seeds[k];
    if (s >= bound || dense[s] == kNoIndex) continue;
    const float w = (weights && k < weights->size()) ? (*weights)[k] : 1.0f;
    p[dense[s]] = w;
    total += w;
  }
  if (total > 0.0f)
    for (auto& v : p) v /= total;
  bool capped = false;
  for (auto& v : p) {
    if (v > 0.4f) {
      v = 0.4f;
      capped = true;
    }
  }
  if (capped) {
    float sum = 0.0f;
    for (float v : p) sum += v;
    if (sum > 0.0f)
      for (auto& v : p) v /= sum;
  }

  // The sweep starts from the teleport share (1 - d)·p, which is where one sweep from zero lands,
  // rather than from p. From there every sweep can only raise a rank: each is the teleport share
  // plus non-negative shares of ranks that did not fall, and a rank that has reached 0.000001 is
  // never skipped again. Started from p, the seeds' ranks first fall, neighbours cross the skip
  // threshold back and forth, and on large graphs the total change stalls above the stop rule
  // until the sweep limit. Both starts have the same limit; this one reaches it.
  std::vector<float> r(n);
  for (std::size_t v = 0; v < n; ++v) r[v] = (1.0f - damping) * p[v];
  std::vector<float> next(n);
  int iterations = 0;
  bool converged = false;
  while (iterations < 30) {
    ++iterations;
    for (std::size_t v = 0; v < n; ++v) next[v] = (1.0f - damping) * p[v];
    for (std::size_t v = 0; v < n; ++v) {
      const float rv = r[v];
      if (rv < 1e-6f) continue;
      for (std::uint32_t k = offsets[v]; k < offsets[v + 1]; ++k) next[targets[k]] += factors[k] * rv;
    }
    float delta = 0.0f;
    for (std::size_t v = 0; v < n; ++v) delta += std::fabs(r[v] - next[v]);
    r.swap(next);
    if (delta < 1e-6f) {
      converged = true;
      break;
    }
  }
  if (stats) *stats = PprStats{iterations, converged};

  std::vector<RetrievalHit> hits;
  for (std::size_t v = 0; v < n; ++v) {
    if (r[v] >= 1e-6f && !is_dead_kind(graph.node(order[v])->kind)) hits.push_back(RetrievalHit{order[v], r[v]});
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const RetrievalHit& a, const RetrievalHit& b) { return a.score > b.score; });
  if (same_partition) filter_same_partition(hits, seeds);
  if (hits.size() > max_hits) hits.resize(max_hits);
  return hits;
}

void MemoryGraph::filter_same_partition(std::vector<RetrievalHit>& hits, const std::vector<NodeIndex>& seeds) const {
  if (seeds.empty() || partitions.empty()) return;
  std::unordered_set<Partition, PartitionHash> allowed;
  for (NodeIndex s : seeds) allowed.insert(partition_of(s));
  std::erase_if(hits, [&](const RetrievalHit& h) { return !allowed.contains(partition_of(h.node)); });
}

}  // namespace gax_memory
