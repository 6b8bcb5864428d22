// The typed memory graph: nodes, edges, kinds and layers, the indexes kept beside the graph,
// and lexical seed selection with personalised PageRank retrieval.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "gax_base/clock.hpp"
#include "gax_base/fork.hpp"
#include "gax_base/time.hpp"
#include "gax_memory/internal/stable_graph.hpp"

namespace gax_memory {

using gax_base::Timestamp;
using NodeIndex = std::uint32_t;
using EdgeIndex = std::uint32_t;

enum class MemKind : std::uint8_t {
  Identity = 0,
  Fact = 1,
  SupersededFact = 2,
  Derived = 3,
  StaleDerived = 4,
  Skill = 5,
  RetiredSkill = 6,
  Turn = 7,
  Summary = 8,
  Observation = 9,
};

// Superseded facts, stale derived items and retired skills: history only.
constexpr bool is_dead_kind(MemKind k) {
  return k == MemKind::SupersededFact || k == MemKind::StaleDerived || k == MemKind::RetiredSkill;
}
constexpr bool is_conversation_kind(MemKind k) { return k == MemKind::Turn || k == MemKind::Summary; }

// Edge kind codes (MemEdge::kind).
namespace edge_kind {
inline constexpr std::uint8_t kSupersedes = 0;
inline constexpr std::uint8_t kDependsOn = 1;
inline constexpr std::uint8_t kRelatedTo = 2;
inline constexpr std::uint8_t kTriggers = 3;
inline constexpr std::uint8_t kNext = 4;
// Codes 5 to 7 carry no role of their own: an embedder may use them for its own links.
inline constexpr std::uint8_t kAuxiliary5 = 5;
inline constexpr std::uint8_t kAuxiliary6 = 6;
inline constexpr std::uint8_t kAuxiliary7 = 7;
inline constexpr std::uint8_t kDerivedFrom = 8;
}  // namespace edge_kind

// Layer codes.
namespace layer {
inline constexpr std::uint8_t kIdentity = 1;
inline constexpr std::uint8_t kFacts = 2;
inline constexpr std::uint8_t kConversation = 3;
inline constexpr std::uint8_t kEnvironment = 4;
}  // namespace layer

struct MemNode {
  std::string key;
  std::string content;
  std::string scope;
  std::string authority;
  std::vector<std::string> file_patterns;
  std::optional<std::string> tenant_id;
  std::uint64_t use_count = 0;
  std::uint64_t helpful_count = 0;
  std::uint64_t harmful_count = 0;
  std::optional<std::string> fact_id;
  Timestamp ts{};
  std::optional<Timestamp> expires_at;
  bool is_constraint = false;
  MemKind kind = MemKind::Fact;
  std::uint8_t content_type = 10;
  std::uint8_t layer = 2;

  // Byte length / 4, at least 1.
  std::size_t token_estimate() const;
};

struct MemEdge {
  Timestamp created_at{};
  float weight = 1.0f;
  std::uint8_t kind = 0;
};

struct Partition {
  struct Unscoped {
    bool operator==(const Unscoped&) const = default;
  };
  struct Scoped {
    std::string first;
    std::string second;
    bool operator==(const Scoped&) const = default;
  };
  std::variant<Unscoped, Scoped> value;

  static Partition unscoped() { return {}; }
  static Partition scoped(std::string a, std::string b) { return {Scoped{std::move(a), std::move(b)}}; }
  bool is_scoped() const { return std::holds_alternative<Scoped>(value); }
  bool operator==(const Partition&) const = default;
};

struct PartitionHash {
  std::size_t operator()(const Partition& p) const;
};

struct RetrievalHit {
  NodeIndex node = 0;
  float score = 0.0f;
};

using Graph = StableDiGraph<MemNode, MemEdge>;

// How a personalised PageRank call ended: the sweeps it ran and whether it met the stop rule
// before the sweep limit.
struct PprStats {
  int iterations = 0;
  bool converged = false;
};

// The propagation arrays of personalised PageRank for one graph version and damping: live nodes
// numbered densely in index order, and for each the neighbours it passes rank to with
// strength × damping / W(v).
struct PprAdjacency {
  std::uint64_t version = 0;
  float damping = 0.0f;
  std::vector<NodeIndex> order;      // dense position -> node index
  std::vector<std::uint32_t> dense;  // node index -> dense position, kNoIndex when vacant
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> targets;
  std::vector<float> factors;
};

// Holds the arrays of the last call; a copy starts empty, so a copied graph builds its own.
// A graph a forked child inherits may be used there: where a thread of the parent held the lock at
// the fork, get() throws gax_base::HeldAcrossFork at once, and an assignment (which must not fail
// half-way through a graph's) leaves the held arrays alone, since get() never serves them there.
class PprCache {
 public:
  PprCache() = default;
  PprCache(const PprCache&) {}
  PprCache& operator=(const PprCache&) {
    auto lock = gax_base::lock_unless_inherited(mutex_);
    if (lock.owns_lock()) adjacency_.reset();
    return *this;
  }
  // The arrays for `graph` at its current version and `damping`, built when they are not held.
  std::shared_ptr<const PprAdjacency> get(const Graph& graph, float damping) const;

 private:
  friend struct GraphLockTestAccess;
  mutable gax_base::ForkAwareMutex mutex_;
  mutable std::shared_ptr<const PprAdjacency> adjacency_;
};

// Retrieval strength of an edge kind and whether retrieval also follows it backwards.
float edge_kind_weight(std::uint8_t kind);
bool edge_kind_both_ways(std::uint8_t kind);

class MemoryGraph {
 public:
  // Edges the graph adds itself (next turn, supersession, compaction) are stamped from `clock`.
  explicit MemoryGraph(std::shared_ptr<gax_base::Clock> clock) : clock(std::move(clock)) {}

  std::shared_ptr<gax_base::Clock> clock;
  Graph graph;
  std::unordered_map<std::string, NodeIndex> fact_index;
  std::unordered_map<std::string, std::vector<NodeIndex>> key_index;
  std::array<std::vector<NodeIndex>, 4> layers;
  std::unordered_map<NodeIndex, Partition> partitions;
  std::optional<NodeIndex> last_turn;

  // Called with each node index right after that node left the graph, so owners of per-node
  // side data can drop it before the slot is reused.
  std::function<void(NodeIndex)> on_node_removed;

  NodeIndex insert(MemNode node);
  bool remove_node(NodeIndex n);
  void remove_from_indexes(NodeIndex n, const std::string& key, std::uint8_t layer,
                           const std::optional<std::string>& fact_id);
  std::set<NodeIndex> supersede(NodeIndex new_node, const std::string& old_fact_id);
  void remove_conversation_nodes(const std::vector<NodeIndex>& nodes);
  std::size_t gc_superseded(std::size_t max_depth);
  void prune_expired(Timestamp now);

  std::vector<std::pair<NodeIndex, const MemNode*>> valid_facts() const;
  std::vector<std::pair<NodeIndex, const MemNode*>> nodes_by_layer(std::uint8_t layer) const;
  std::optional<std::pair<NodeIndex, const MemNode*>> get_by_fact_id(std::string_view fact_id) const;
  Partition partition_of(NodeIndex n) const;

  const MemNode* node(NodeIndex n) const { return graph.node(n); }
  MemNode* node(NodeIndex n) { return graph.node(n); }
  EdgeIndex add_edge(NodeIndex from, NodeIndex to, std::uint8_t kind, float weight);
  std::size_t node_count() const { return graph.node_count(); }
  std::size_t edge_count() const { return graph.edge_count(); }

  // Retrieval.
  std::pair<std::vector<NodeIndex>, std::vector<float>> find_seeds_weighted(std::string_view query,
                                                                            std::size_t max_seeds) const;
  std::vector<RetrievalHit> retrieve_ppr_inner(const std::vector<NodeIndex>& seeds, const std::vector<float>* weights,
                                               float damping, std::size_t max_hits, bool same_partition,
                                               PprStats* stats = nullptr) const;
  void filter_same_partition(std::vector<RetrievalHit>& hits, const std::vector<NodeIndex>& seeds) const;
  std::unordered_map<std::string, float> compute_corpus_idf() const;

 private:
  friend struct GraphLockTestAccess;
  PprCache ppr_cache_;

  static std::size_t layer_slot(std::uint8_t layer);
  void remove_indexed(NodeIndex n);
  void after_removal(NodeIndex n);
};

}  // namespace gax_memory
