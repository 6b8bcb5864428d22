#include "gax_memory/graph.hpp"

#include <algorithm>

namespace gax_memory {

std::size_t MemNode::token_estimate() const { return std::max<std::size_t>(content.size() / 4, 1); }

std::size_t PartitionHash::operator()(const Partition& p) const {
  std::size_t h = std::hash<std::size_t>{}(p.value.index());
  if (const auto* s = std::get_if<Partition::Scoped>(&p.value)) {
    h ^= std::hash<std::string>{}(s->first) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::string>{}(s->second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

std::size_t MemoryGraph::layer_slot(std::uint8_t layer) {
  if (layer <= 1) return 0;
  if (layer >= 4) return 3;
  return layer - 1;
}

EdgeIndex MemoryGraph::add_edge(NodeIndex from, NodeIndex to, std::uint8_t kind, float weight) {
  return graph.add_edge(from, to, MemEdge{clock->utc_now(), weight, kind});
}

NodeIndex MemoryGraph::insert(MemNode node) {
  const bool conversation = is_conversation_kind(node.kind);
  const std::optional<std::string> fact_id = node.fact_id;
  const std::string key = node.key;
  const std::uint8_t layer_code = node.layer;
  const NodeIndex n = graph.add_node(std::move(node));
  if (fact_id) fact_index[*fact_id] = n;
  key_index[key].push_back(n);
  layers[layer_slot(layer_code)].push_back(n);
  if (conversation) {
    if (last_turn && graph.contains_node(*last_turn)) add_edge(*last_turn, n, edge_kind::kNext, 1.0f);
    last_turn = n;
  }
  return n;
}

void MemoryGraph::remove_from_indexes(NodeIndex n, const std::string& key, std::uint8_t layer_code,
                                      const std::optional<std::string>& fact_id) {
  if (fact_id) {
    auto it = fact_index.find(*fact_id);
    if (it != fact_index.end() && it->second == n) fact_index.erase(it);
  }
  if (auto it = key_index.find(key); it != key_index.end()) {
    auto& list = it->second;
    if (list.empty()) {
      key_index.erase(it);
    } else if (std::find(list.begin(), list.end(), n) != list.end()) {
      std::erase(list, n);
      if (list.empty()) key_index.erase(it);
    }
  }
  std::erase(layers[layer_slot(layer_code)], n);
}

void MemoryGraph::after_removal(NodeIndex n) {
  // A later node that takes this slot must start without this node's partition.
  partitions.erase(n);
  if (on_node_removed) on_node_removed(n);
}

void MemoryGraph::remove_indexed(NodeIndex n) {
  const MemNode* node = graph.node(n);
  if (!node) return;
  if (last_turn == n) {
    // Keep the chain connected: the newest remaining conversation node becomes the tail. The
    // node linked to this one by `Next` is that node; failing that, the latest in layer order.
    std::optional<NodeIndex> previous;
    graph.for_each_edge(n, Direction::Incoming, [&](EdgeIndex, NodeIndex src, const MemEdge& e) {
      if (!previous && e.kind == edge_kind::kNext && src != n) previous = src;
    });
    if (!previous) {
      const auto& list = layers[layer_slot(layer::kConversation)];
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const MemNode* c = graph.node(*it);
        if (*it != n && c && is_conversation_kind(c->kind)) {
          previous = *it;
          break;
        }
      }
    }
    last_turn = previous;
  }
  remove_from_indexes(n, node->key, node->layer, node->fact_id);
  graph.remove_node(n);
  after_removal(n);
}

bool MemoryGraph::remove_node(NodeIndex n) {
  if (!graph.contains_node(n)) return false;
  remove_indexed(n);
  return true;
}

std::set<NodeIndex> MemoryGraph::supersede(NodeIndex new_node, const std::string& old_fact_id) {
  std::set<NodeIndex> touched;
  auto found = get_by_fact_id(old_fact_id);
  if (!found) return touched;
  const NodeIndex o = found->first;
  graph.node(o)->kind = MemKind::SupersededFact;
  add_edge(new_node, o, edge_kind::kSupersedes, 1.0f);
  touched.insert(o);
  std::vector<NodeIndex> derived;
  graph.for_each_edge(o, Direction::Incoming, [&](EdgeIndex, NodeIndex src, const MemEdge& e) {
    if (e.kind == edge_kind::kDependsOn) touched.insert(src);
    if (e.kind == edge_kind::kDerivedFrom) derived.push_back(src);
  });
  for (NodeIndex d : derived) {
    MemNode* dn = graph.node(d);
    if (dn && dn->kind == MemKind::Derived) {
      dn->kind = MemKind::StaleDerived;
      touched.insert(d);
    }
  }
  return touched;
}

void MemoryGraph::remove_conversation_nodes(const std::vector<NodeIndex>& nodes) {
  for (NodeIndex n : nodes) {
    const MemNode* node = graph.node(n);
    if (!node) continue;
    remove_from_indexes(n, node->key, node->layer, node->fact_id);
    graph.remove_node(n);
    after_removal(n);
  }
  std::vector<std::pair<Timestamp, NodeIndex>> chain;
  for (NodeIndex i = 0; i < graph.node_bound(); ++i) {
    const MemNode* node = graph.node(i);
    if (node && is_conversation_kind(node->kind)) chain.emplace_back(node->ts, i);
  }
  std::stable_sort(chain.begin(), chain.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (EdgeIndex e = 0; e < graph.edge_bound(); ++e) {
    const MemEdge* edge = graph.edge(e);
    if (edge && edge->kind == edge_kind::kNext) graph.remove_edge(e);
  }
  for (std::size_t i = 1; i < chain.size(); ++i) add_edge(chain[i - 1].second, chain[i].second, edge_kind::kNext, 1.0f);
  last_turn = chain.empty() ? std::nullopt : std::optional<NodeIndex>(chain.back().second);
}

std::size_t MemoryGraph::gc_superseded(std::size_t max_depth) {
  std::vector<NodeIndex> doomed;
  for (NodeIndex d = 0; d < graph.node_bound(); ++d) {
    const MemNode* node = graph.node(d);
    if (!node || !is_dead_kind(node->kind)) continue;
    NodeIndex current = d;
    std::size_t steps = 0;
    bool remove = false;
    while (true) {
      std::optional<NodeIndex> successor;
      graph.for_each_edge(current, Direction::Incoming, [&](EdgeIndex, NodeIndex src, const MemEdge& e) {
        if (!successor && e.kind == edge_kind::kSupersedes) successor = src;
      });
      if (!successor) {
        remove = true;
        break;
      }
      ++steps;
      const MemNode* s = graph.node(*successor);
      if (s && !is_dead_kind(s->kind)) {
        remove = steps > max_depth;
        break;
      }
      if (steps > max_depth) {
        remove = true;
        break;
      }
      current = *successor;
    }
    if (remove) doomed.push_back(d);
  }
  for (NodeIndex d : doomed) remove_indexed(d);
  return doomed.size();
}

void MemoryGraph::prune_expired(Timestamp now) {
  std::vector<NodeIndex> expired;
  for (NodeIndex i = 0; i < graph.node_bound(); ++i) {
    const MemNode* node = graph.node(i);
    if (node && node->expires_at && *node->expires_at <= now) expired.push_back(i);
  }
  for (NodeIndex i : expired) remove_indexed(i);
}

std::vector<std::pair<NodeIndex, const MemNode*>> MemoryGraph::valid_facts() const {
  std::vector<std::pair<NodeIndex, const MemNode*>> out;
  for (NodeIndex i : layers[layer_slot(layer::kFacts)]) {
    const MemNode* node = graph.node(i);
    if (node && node->kind == MemKind::Fact) out.emplace_back(i, node);
  }
  return out;
}

std::vector<std::pair<NodeIndex, const MemNode*>> MemoryGraph::nodes_by_layer(std::uint8_t layer_code) const {
  std::vector<std::pair<NodeIndex, const MemNode*>> out;
  for (NodeIndex i : layers[layer_slot(layer_code)]) {
    if (const MemNode* node = graph.node(i)) out.emplace_back(i, node);
  }
  return out;
}

std::optional<std::pair<NodeIndex, const MemNode*>> MemoryGraph::get_by_fact_id(std::string_view fact_id) const {
  if (fact_index.empty()) return std::nullopt;
  auto it = fact_index.find(std::string(fact_id));
  if (it == fact_index.end()) return std::nullopt;
  const MemNode* node = graph.node(it->second);
  if (!node) return std::nullopt;
  return std::make_pair(it->second, node);
}

Partition MemoryGraph::partition_of(NodeIndex n) const {
  auto it = partitions.find(n);
  return it == partitions.end() ? Partition::unscoped() : it->second;
}

}  // namespace gax_memory
