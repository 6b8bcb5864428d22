// A directed graph whose node and edge indices stay valid while the item lives. Vacated slots
// are reused most recently vacated first; each node's outgoing and incoming edge lists are
// intrusive singly linked lists, so both are walked newest edge first.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace gax_memory {

inline constexpr std::uint32_t kNoIndex = std::numeric_limits<std::uint32_t>::max();

// A process-wide fresh stamp: two graphs that changed separately never share a version.
inline std::uint64_t next_graph_version() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

enum class Direction : std::uint8_t { Outgoing = 0, Incoming = 1 };

template <class N, class E>
class StableDiGraph {
 public:
  using Index = std::uint32_t;

  Index add_node(N weight) {
    version_ = next_graph_version();
    Index i;
    if (free_node_ != kNoIndex) {
      i = free_node_;
      free_node_ = nodes_[i].next_free;
      nodes_[i].weight.emplace(std::move(weight));
      nodes_[i].head = {kNoIndex, kNoIndex};
    } else {
      i = static_cast<Index>(nodes_.size());
      nodes_.push_back(NodeSlot{std::optional<N>(std::move(weight)), {kNoIndex, kNoIndex}, kNoIndex});
    }
    ++node_count_;
    return i;
  }

  // Removes the node and every edge touching it; none when the slot is vacant.
  std::optional<N> remove_node(Index n) {
    if (!contains_node(n)) return std::nullopt;
    version_ = next_graph_version();
    for (int d = 0; d < 2; ++d) {
      while (nodes_[n].head[d] != kNoIndex) remove_edge(nodes_[n].head[d]);
    }
    std::optional<N> out = std::move(nodes_[n].weight);
    nodes_[n].weight.reset();
    nodes_[n].next_free = free_node_;
    free_node_ = n;
    --node_count_;
    return out;
  }

  // Both ends must be live nodes.
  Index add_edge(Index from, Index to, E weight) {
    version_ = next_graph_version();
    Index e;
    if (free_edge_ != kNoIndex) {
      e = free_edge_;
      free_edge_ = edges_[e].next_free;
    } else {
      e = static_cast<Index>(edges_.size());
      edges_.emplace_back();
    }
    EdgeSlot& slot = edges_[e];
    slot.weight.emplace(std::move(weight));
    slot.ends = {from, to};
    slot.next = {nodes_[from].head[0], nodes_[to].head[1]};
    nodes_[from].head[0] = e;
    nodes_[to].head[1] = e;
    ++edge_count_;
    return e;
  }

  std::optional<E> remove_edge(Index e) {
    if (!contains_edge(e)) return std::nullopt;
    version_ = next_graph_version();
    EdgeSlot& slot = edges_[e];
    for (int d = 0; d < 2; ++d) {
      Index* link = &nodes_[slot.ends[d]].head[d];
      while (*link != e) link = &edges_[*link].next[d];
      *link = slot.next[d];
    }
    std::optional<E> out = std::move(slot.weight);
    slot.weight.reset();
    slot.next_free = free_edge_;
    free_edge_ = e;
    --edge_count_;
    return out;
  }

  bool contains_node(Index n) const { return n < nodes_.size() && nodes_[n].weight.has_value(); }
  bool contains_edge(Index e) const { return e < edges_.size() && edges_[e].weight.has_value(); }

  N* node(Index n) { return contains_node(n) ? &*nodes_[n].weight : nullptr; }
  const N* node(Index n) const { return contains_node(n) ? &*nodes_[n].weight : nullptr; }
  // Mutable access may change an edge, so it moves the version; do not keep the pointer across a
  // read that caches by version.
  E* edge(Index e) {
    if (!contains_edge(e)) return nullptr;
    version_ = next_graph_version();
    return &*edges_[e].weight;
  }
  const E* edge(Index e) const { return contains_edge(e) ? &*edges_[e].weight : nullptr; }
  Index edge_source(Index e) const { return edges_[e].ends[0]; }
  Index edge_target(Index e) const { return edges_[e].ends[1]; }

  // First edge of a node's list (newest), then the next older one; kNoIndex ends the walk.
  Index first_edge(Index n, Direction d) const {
    return contains_node(n) ? nodes_[n].head[static_cast<int>(d)] : kNoIndex;
  }
  Index next_edge(Index e, Direction d) const { return edges_[e].next[static_cast<int>(d)]; }

  // Calls f(edge index, other end, edge weight) for each edge of the list, newest first.
  template <class F>
  void for_each_edge(Index n, Direction d, F&& f) const {
    const int k = static_cast<int>(d);
    for (Index e = first_edge(n, d); e != kNoIndex; e = edges_[e].next[k])
      f(e, edges_[e].ends[1 - k], *edges_[e].weight);
  }

  std::size_t node_count() const { return node_count_; }
  std::size_t edge_count() const { return edge_count_; }
  // One past the highest slot ever used; live slots are below it.
  Index node_bound() const { return static_cast<Index>(nodes_.size()); }
  Index edge_bound() const { return static_cast<Index>(edges_.size()); }
  // Moves whenever a node or edge is added or removed or an edge is handed out for change; equal
  // versions mean equal structure, so derived arrays can be cached against it.
  std::uint64_t version() const { return version_; }

 private:
  struct NodeSlot {
    std::optional<N> weight;
    std::array<Index, 2> head;  // outgoing, incoming
    Index next_free = kNoIndex;
  };
  struct EdgeSlot {
    std::optional<E> weight;
    std::array<Index, 2> ends{kNoIndex, kNoIndex};  // source, target
    std::array<Index, 2> next{kNoIndex, kNoIndex};  // next outgoing of source, next incoming of target
    Index next_free = kNoIndex;
  };
  std::vector<NodeSlot> nodes_;
  std::vector<EdgeSlot> edges_;
  Index free_node_ = kNoIndex;
  Index free_edge_ = kNoIndex;
  std::size_t node_count_ = 0;
  std::size_t edge_count_ = 0;
  std::uint64_t version_ = 0;
};

}  // namespace gax_memory
