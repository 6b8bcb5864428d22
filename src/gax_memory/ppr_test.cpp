// Personalised PageRank on large graphs and on graphs that change between calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "gax_memory/graph.hpp"
#include "gax_memory/test_support.hpp"
#include "gax_memory/text.hpp"
#include "gax_testing/fork_child.hpp"

namespace gax_memory {
// The lock of a graph's retrieval arrays, held by a test as a retrieval under way holds it.
struct GraphLockTestAccess {
  static gax_base::ForkAwareMutex& ppr_lock(const MemoryGraph& g) { return g.ppr_cache_.mutex_; }
};
}  // namespace gax_memory

// Its own namespace: the helpers' names (fact, prose...) are those of other test files too.
namespace gax_memory::ppr_tests {
namespace {

using testing::make_node;

MemNode prose(std::string key, std::string content) {
  MemNode n = make_node(std::move(key), std::move(content), MemKind::Fact, layer::kFacts);
  n.content_type = content_type::kProse;
  return n;
}

// A graph shaped like a long-lived memory: facts with dependency, relation and supersession
// links and a conversation chain, built directly for speed; deterministic for a given size.
MemoryGraph random_memory_graph(std::size_t nodes, std::uint32_t seed) {
  MemoryGraph g{testing::test_clock()};
  std::mt19937 rng(seed);
  std::vector<NodeIndex> ids;
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  for (std::size_t i = 0; i < nodes; ++i) {
    const bool turn = i % 10 == 9;
    const NodeIndex n =
        g.insert(make_node("k" + std::to_string(i % (nodes / 4 + 1)), "c" + std::to_string(i),
                           turn ? MemKind::Turn : MemKind::Fact, turn ? layer::kConversation : layer::kFacts));
    if (!ids.empty()) {
      auto any = [&] { return ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(rng)]; };
      if (turn) g.add_edge(n, ids.back(), edge_kind::kNext, 1.0f);
      if (coin(rng) < 0.3) g.add_edge(n, any(), edge_kind::kDependsOn, 1.0f);
      if (coin(rng) < 0.6) g.add_edge(n, any(), edge_kind::kRelatedTo, static_cast<float>(0.5 + coin(rng) / 2));
      if (coin(rng) < 0.05) g.add_edge(n, any(), edge_kind::kSupersedes, 1.0f);
    }
    ids.push_back(n);
  }
  return g;
}

struct Sweeps {
  std::vector<float> ranks;  // by node index
  int iterations = 0;
  bool converged = false;
};

// The sweeps of retrieval written out plainly from the graph, starting from `start_at_teleport`
// (p itself) or from the teleport share (1 - d)·p; the same skip threshold, stop rule and limit.
Sweeps reference_sweeps(const MemoryGraph& g, const std::vector<NodeIndex>& seeds, float d, bool start_at_teleport,
                        int limit = 30) {
  const NodeIndex bound = g.graph.node_bound();
  std::vector<float> p(bound, 0.0f);
  for (NodeIndex s : seeds) p[s] = 1.0f / static_cast<float>(seeds.size());  // no entry above the cap here
  std::vector<float> w(bound, 0.0f);
  for (NodeIndex v = 0; v < bound; ++v) {
    if (!g.node(v)) continue;
    g.graph.for_each_edge(v, Direction::Outgoing,
                          [&](EdgeIndex, NodeIndex, const MemEdge& e) { w[v] += e.weight * edge_kind_weight(e.kind); });
    g.graph.for_each_edge(v, Direction::Incoming, [&](EdgeIndex, NodeIndex, const MemEdge& e) {
      if (edge_kind_both_ways(e.kind)) w[v] += e.weight * edge_kind_weight(e.kind);
    });
  }
  Sweeps out;
  out.ranks = p;
  if (!start_at_teleport)
    for (auto& x : out.ranks) x *= 1.0f - d;
  std::vector<float> next(bound);
  while (out.iterations < limit) {
    ++out.iterations;
    for (NodeIndex v = 0; v < bound; ++v) next[v] = (1.0f - d) * p[v];
    for (NodeIndex v = 0; v < bound; ++v) {
      const float rv = out.ranks[v];
      if (!g.node(v) || rv < 1e-6f || w[v] == 0.0f) continue;
      g.graph.for_each_edge(v, Direction::Outgoing, [&](EdgeIndex, NodeIndex u, const MemEdge& e) {
        next[u] += e.weight * edge_kind_weight(e.kind) * d / w[v] * rv;
      });
      g.graph.for_each_edge(v, Direction::Incoming, [&](EdgeIndex, NodeIndex u, const MemEdge& e) {
        if (edge_kind_both_ways(e.kind)) next[u] += e.weight * edge_kind_weight(e.kind) * d / w[v] * rv;
      });
    }
    float delta = 0.0f;
    for (NodeIndex v = 0; v < bound; ++v) delta += std::fabs(out.ranks[v] - next[v]);
    out.ranks.swap(next);
    if (delta < 1e-6f) {
      out.converged = true;
      break;
    }
  }
  return out;
}

TEST(PersonalisedPageRank, ConvergesOnLargeGraphsWhereSweepsFromTheTeleportVectorStall) {
  for (const std::size_t nodes : {10000u, 50000u}) {
    SCOPED_TRACE(nodes);
    const MemoryGraph g = random_memory_graph(nodes, 7);
    const std::vector<NodeIndex> seeds = {3, 70, 700, 7000, 9001};
    // Started from p, the skip threshold makes ranks near 0.000001 flip between sweeps and the
    // total change never meets the stop rule.
    const Sweeps from_p = reference_sweeps(g, seeds, 0.5f, true);
    ASSERT_FALSE(from_p.converged);
    ASSERT_EQ(from_p.iterations, 30);

    PprStats stats;
    const auto hits = g.retrieve_ppr_inner(seeds, nullptr, 0.5f, 1u << 30, false, &stats);
    EXPECT_TRUE(stats.converged);
    EXPECT_LT(stats.iterations, 30);

    // The ranks are those of the same rules run to their limit: every hit is a live node at or
    // above the threshold, and each rank matches long sweeps of the rules to well within the
    // threshold.
    const Sweeps limit = reference_sweeps(g, seeds, 0.5f, false, 200);
    ASSERT_TRUE(limit.converged);
    std::size_t expected_hits = 0;
    for (NodeIndex v = 0; v < g.graph.node_bound(); ++v) expected_hits += limit.ranks[v] >= 1e-6f ? 1 : 0;
    EXPECT_NEAR(static_cast<double>(hits.size()), static_cast<double>(expected_hits), expected_hits * 0.01);
    for (const auto& h : hits) {
      EXPECT_GE(h.score, 1e-6f);
      EXPECT_NEAR(h.score, limit.ranks[h.node], 2e-6f) << h.node;
    }
    // The top of the ranking, what callers keep, is the one the stalled sweeps gave.
    std::vector<NodeIndex> stalled_top;
    for (NodeIndex v = 0; v < g.graph.node_bound(); ++v) stalled_top.push_back(v);
    std::stable_sort(stalled_top.begin(), stalled_top.end(),
                     [&](NodeIndex a, NodeIndex b) { return from_p.ranks[a] > from_p.ranks[b]; });
    ASSERT_GE(hits.size(), 20u);
    for (std::size_t k = 0; k < 20; ++k) EXPECT_EQ(hits[k].node, stalled_top[k]) << k;
  }
}

TEST(PersonalisedPageRank, ACachedGraphStillAnswersForItsChanges) {
  MemoryGraph g{testing::test_clock()};
  const NodeIndex a = g.insert(prose("a", "alpha"));
  const NodeIndex b = g.insert(prose("b", "beta"));
  const NodeIndex c = g.insert(prose("c", "gamma"));
  const EdgeIndex ab = g.add_edge(a, b, edge_kind::kRelatedTo, 1.0f);
  auto nodes_of = [](const std::vector<RetrievalHit>& hits) {
    std::vector<NodeIndex> out;
    for (const auto& h : hits) out.push_back(h.node);
    return out;
  };
  auto ppr = [&](const MemoryGraph& graph) { return graph.retrieve_ppr_inner({a}, nullptr, 0.5f, 10, false); };

  const auto first = ppr(g);
  ASSERT_EQ(nodes_of(first), (std::vector<NodeIndex>{a, b}));
  EXPECT_EQ(nodes_of(ppr(g)), nodes_of(first));  // answered from the cache, same result

  // A new edge reaches c.
  const EdgeIndex ac = g.add_edge(a, c, edge_kind::kRelatedTo, 1.0f);
  const auto with_c = ppr(g);
  EXPECT_EQ(nodes_of(with_c), (std::vector<NodeIndex>{a, b, c}));

  // Changing an edge's weight in place moves the split of a's rank between b and c.
  g.graph.edge(ac)->weight = 0.25f;
  const auto reweighted = ppr(g);
  ASSERT_EQ(nodes_of(reweighted), (std::vector<NodeIndex>{a, b, c}));
  EXPECT_GT(reweighted[1].score, with_c[1].score);
  EXPECT_LT(reweighted[2].score, with_c[2].score);

  // A copy answers for its own changes; the original keeps its own answer.
  MemoryGraph copy = g;
  copy.graph.remove_edge(ab);
  EXPECT_EQ(nodes_of(ppr(copy)), (std::vector<NodeIndex>{a, c}));
  EXPECT_EQ(nodes_of(ppr(g)), (std::vector<NodeIndex>{a, b, c}));

  // Removing a node and reusing its slot for an unconnected node drops it from the ranking.
  ASSERT_TRUE(g.remove_node(c));
  const NodeIndex reused = g.insert(prose("d", "delta"));
  ASSERT_EQ(reused, c);
  EXPECT_EQ(nodes_of(ppr(g)), (std::vector<NodeIndex>{a, b}));
  // Another damping is its own computation, not the cached one.
  const auto damped = g.retrieve_ppr_inner({a}, nullptr, 0.8f, 10, false);
  const Sweeps expected = reference_sweeps(g, {a}, 0.8f, false);
  ASSERT_EQ(nodes_of(damped), (std::vector<NodeIndex>{a, b}));
  EXPECT_NEAR(damped[0].score, expected.ranks[a], 1e-6f);
  EXPECT_NEAR(damped[1].score, expected.ranks[b], 1e-6f);
  EXPECT_GT(std::fabs(damped[0].score - ppr(g)[0].score), 0.1f);
}

// A thread of the parent inside a graph's retrieval at the fork: the child's retrieval over that
// graph fails at once, an assignment over it neither fails nor waits (and serves nothing stale),
// another graph works there, and the parent's answers as before once the thread lets go.
TEST(PersonalisedPageRank, AGraphWhoseLockAParentThreadHeldFailsAtOnceInAForkedChild) {
  MemoryGraph g{testing::test_clock()};
  const NodeIndex a = g.insert(prose("a", "alpha"));
  const NodeIndex b = g.insert(prose("b", "beta"));
  g.add_edge(a, b, edge_kind::kRelatedTo, 1.0f);
  MemoryGraph other = g;
  const NodeIndex c = other.insert(prose("c", "gamma"));
  other.add_edge(a, c, edge_kind::kRelatedTo, 1.0f);
  auto ppr = [&](const MemoryGraph& graph) { return graph.retrieve_ppr_inner({a}, nullptr, 0.5f, 10, false); };
  const auto before = ppr(g);
  ASSERT_EQ(before.size(), 2u);
  const int status = gax_testing::child_status_while_held(
      [&](const std::function<void()>& park) {
        std::lock_guard lock(GraphLockTestAccess::ppr_lock(g));
        park();
      },
      [&] {
        if (gax_testing::refused_across_fork([&] { (void)ppr(g); }) != 0) return 10;
        g = other;
        if (g.node_count() != 3) return 11;
        if (gax_testing::refused_across_fork([&] { (void)ppr(g); }) != 0) return 12;
        if (ppr(other).size() != 3) return 13;
        return 0;
      });
  EXPECT_EQ(status, 0);
  const auto after = ppr(g);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].node, before[i].node);
}

}  // namespace
}  // namespace gax_memory::ppr_tests
