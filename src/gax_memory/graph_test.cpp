#include "gax_memory/graph.hpp"

#include <gtest/gtest.h>

#include "gax_memory/test_support.hpp"

namespace gax_memory {
namespace {

using testing::at_seconds;
using testing::make_node;

std::vector<NodeIndex> out_targets(const MemoryGraph& g, NodeIndex n) {
  std::vector<NodeIndex> out;
  g.graph.for_each_edge(n, Direction::Outgoing, [&](EdgeIndex, NodeIndex t, const MemEdge&) { out.push_back(t); });
  return out;
}

std::size_t count_edges(const MemoryGraph& g, std::uint8_t kind) {
  std::size_t n = 0;
  for (EdgeIndex e = 0; e < g.graph.edge_bound(); ++e)
    if (const MemEdge* edge = g.graph.edge(e); edge && edge->kind == kind) ++n;
  return n;
}

MemNode fact(std::string key, std::string id) {
  MemNode n = make_node(std::move(key), "content", MemKind::Fact, layer::kFacts);
  n.fact_id = std::move(id);
  return n;
}

TEST(StableGraph, ReusesTheMostRecentlyVacatedSlotAndWalksEdgesNewestFirst) {
  StableDiGraph<int, int> g;
  const auto a = g.add_node(0), b = g.add_node(1), c = g.add_node(2), d = g.add_node(3);
  g.add_edge(a, b, 10);
  g.add_edge(a, c, 11);
  g.add_edge(a, d, 12);
  std::vector<std::uint32_t> targets;
  g.for_each_edge(a, Direction::Outgoing, [&](auto, auto t, int) { targets.push_back(t); });
  EXPECT_EQ(targets, (std::vector<std::uint32_t>{d, c, b}));

  ASSERT_TRUE(g.remove_node(b));
  ASSERT_TRUE(g.remove_node(d));
  EXPECT_EQ(g.edge_count(), 1u);  // edges to b and d went with them
  EXPECT_FALSE(g.remove_node(b).has_value());
  EXPECT_EQ(g.add_node(4), d);  // most recently vacated first
  EXPECT_EQ(g.add_node(5), b);
  EXPECT_EQ(g.add_node(6), 4u);  // then the end
  EXPECT_EQ(g.node_count(), 5u);
  // A middle edge can be removed from both of its lists.
  const auto e1 = g.add_edge(c, a, 1);
  const auto e2 = g.add_edge(c, b, 2);
  const auto e3 = g.add_edge(c, d, 3);
  g.remove_edge(e2);
  std::vector<std::uint32_t> from_c;
  g.for_each_edge(c, Direction::Outgoing, [&](auto e, auto, int) { from_c.push_back(e); });
  EXPECT_EQ(from_c, (std::vector<std::uint32_t>{e3, e1}));
  std::size_t into_b = 0;
  g.for_each_edge(b, Direction::Incoming, [&](auto, auto, int) { ++into_b; });
  EXPECT_EQ(into_b, 0u);
}

TEST(MemoryGraph, FactIndexFollowsTheNewestNodeAndForgetsItOnRemoval) {
  MemoryGraph g{testing::test_clock()};
  const NodeIndex first = g.insert(fact("k", "f1"));
  const NodeIndex second = g.insert(fact("k", "f1"));
  EXPECT_EQ(g.get_by_fact_id("f1")->first, second);
  EXPECT_TRUE(g.remove_node(second));
  EXPECT_FALSE(g.get_by_fact_id("f1").has_value());  // the older node is not found by id any more
  EXPECT_EQ(g.key_index.at("k"), (std::vector<NodeIndex>{first}));
  EXPECT_FALSE(g.remove_node(second));
  EXPECT_FALSE(g.remove_node(12345));
}

TEST(MemoryGraph, ConversationNodesAreChainedInInsertionOrder) {
  MemoryGraph g{testing::test_clock()};
  const NodeIndex t1 = g.insert(make_node("user", "a", MemKind::Turn, layer::kConversation, at_seconds(1)));
  g.insert(fact("k", "f"));
  const NodeIndex t2 = g.insert(make_node("user", "b", MemKind::Turn, layer::kConversation, at_seconds(2)));
  EXPECT_EQ(out_targets(g, t1), (std::vector<NodeIndex>{t2}));
  EXPECT_EQ(count_edges(g, edge_kind::kNext), 1u);
  EXPECT_EQ(g.last_turn, t2);
}

TEST(MemoryGraph, RemovingTheNewestTurnKeepsTheChainConnected) {
  MemoryGraph g{testing::test_clock()};
  const NodeIndex t1 = g.insert(make_node("user", "a", MemKind::Turn, layer::kConversation, at_seconds(1)));
  const NodeIndex t2 = g.insert(make_node("user", "b", MemKind::Turn, layer::kConversation, at_seconds(2)));
  ASSERT_TRUE(g.remove_node(t2));
  EXPECT_EQ(g.last_turn, t1);
  const NodeIndex t3 = g.insert(make_node("user", "c", MemKind::Turn, layer::kConversation, at_seconds(3)));
  EXPECT_EQ(out_targets(g, t1), (std::vector<NodeIndex>{t3}));
}

TEST(MemoryGraph, RemovalClearsThePartitionOfTheSlot) {
  MemoryGraph g{testing::test_clock()};
  const NodeIndex a = g.insert(fact("k", "a"));
  g.partitions[a] = Partition::scoped("t", "p");
  g.remove_node(a);
  const NodeIndex b = g.insert(fact("k", "b"));
  ASSERT_EQ(a, b);
  EXPECT_FALSE(g.partition_of(b).is_scoped());
}

TEST(MemoryGraph, SupersedeMarksTheOldFactAndReportsDependentsAndDerivedItems) {
  MemoryGraph g{testing::test_clock()};
  const NodeIndex old_fact = g.insert(fact("price", "p1"));
  const NodeIndex dependent = g.insert(fact("total", "t1"));
  g.add_edge(dependent, old_fact, edge_kind::kDependsOn, 1.0f);
  MemNode derived = make_node("d", "x", MemKind::Derived, layer::kFacts);
  const NodeIndex d = g.insert(derived);
  g.add_edge(d, old_fact, edge_kind::kDerivedFrom, 1.0f);
  const NodeIndex newer = g.insert(fact("price", "p2"));

  EXPECT_TRUE(g.supersede(newer, "nope").empty());
  EXPECT_EQ(count_edges(g, edge_kind::kSupersedes), 0u);

  const auto touched = g.supersede(newer, "p1");
  EXPECT_EQ(touched, (std::set<NodeIndex>{old_fact, dependent, d}));
  EXPECT_EQ(g.node(old_fact)->kind, MemKind::SupersededFact);
  EXPECT_EQ(g.node(d)->kind, MemKind::StaleDerived);
  EXPECT_EQ(out_targets(g, newer), (std::vector<NodeIndex>{old_fact}));
}

// The graph's own edges carry the time of the clock it was given, read when each edge is made.
TEST(MemoryGraph, EdgesItMakesItselfAreStampedFromItsClock) {
  const auto clock = testing::test_clock();
  MemoryGraph g{clock};
  const auto stamp_of = [&](NodeIndex from, std::uint8_t kind) {
    std::optional<Timestamp> at;
    g.graph.for_each_edge(from, Direction::Outgoing, [&](EdgeIndex, NodeIndex, const MemEdge& e) {
      if (e.kind == kind) at = e.created_at;
    });
    return at;
  };
  const NodeIndex t1 = g.insert(make_node("user", "a", MemKind::Turn, layer::kConversation, at_seconds(1)));
  clock->advance(std::chrono::minutes(5));
  const Timestamp next_at = clock->utc_now();
  g.insert(make_node("user", "b", MemKind::Turn, layer::kConversation, at_seconds(2)));
  EXPECT_EQ(stamp_of(t1, edge_kind::kNext), next_at);

  g.insert(fact("k", "v1"));
  const NodeIndex v2 = g.insert(fact("k", "v2"));
  clock->set_system(std::chrono::sys_days{std::chrono::year{2031} / 7 / 9} + std::chrono::hours(13));
  g.supersede(v2, "v1");
  EXPECT_EQ(stamp_of(v2, edge_kind::kSupersedes), clock->utc_now());
  EXPECT_NE(clock->utc_now(), next_at);

  clock->advance(std::chrono::hours(2));
  g.remove_conversation_nodes({});  // re-links the remaining turns
  EXPECT_EQ(stamp_of(t1, edge_kind::kNext), clock->utc_now());
}

TEST(MemoryGraph, GarbageCollectionKeepsOnlyDirectPredecessorsOfLiveNodesAtDepthOne) {
  MemoryGraph g{testing::test_clock()};
  const NodeIndex v1 = g.insert(fact("k", "v1"));
  const NodeIndex v2 = g.insert(fact("k", "v2"));
  g.supersede(v2, "v1");
  EXPECT_EQ(g.gc_superseded(1), 0u);
  EXPECT_NE(g.node(v1), nullptr);

  const NodeIndex v3 = g.insert(fact("k", "v3"));
  g.supersede(v3, "v2");
  EXPECT_EQ(g.gc_superseded(1), 1u);
  EXPECT_EQ(g.node(v1), nullptr);
  EXPECT_NE(g.node(v2), nullptr);
  EXPECT_EQ(g.get_by_fact_id("v1"), std::nullopt);

  // A dead node without a successor goes.
  MemNode stale = make_node("s", "x", MemKind::StaleDerived, layer::kFacts);
  const NodeIndex s = g.insert(stale);
  EXPECT_EQ(g.gc_superseded(1), 1u);
  EXPECT_EQ(g.node(s), nullptr);
}

TEST(MemoryGraph, PruneExpiredRemovesNodesWhoseTimeHasCome) {
  MemoryGraph g{testing::test_clock()};
  MemNode due = make_node("env", "x", MemKind::Observation, layer::kEnvironment);
  due.expires_at = at_seconds(100);
  MemNode later = due;
  later.expires_at = at_seconds(101);
  const NodeIndex a = g.insert(due);
  const NodeIndex b = g.insert(later);
  const NodeIndex c = g.insert(make_node("env", "y", MemKind::Observation, layer::kEnvironment));
  g.prune_expired(at_seconds(100));
  EXPECT_EQ(g.node(a), nullptr);
  EXPECT_NE(g.node(b), nullptr);
  EXPECT_NE(g.node(c), nullptr);
  EXPECT_EQ(g.layers[3], (std::vector<NodeIndex>{b, c}));
}

TEST(MemoryGraph, RemoveConversationNodesRebuildsTheChainInTimeOrder) {
  MemoryGraph g{testing::test_clock()};
  const NodeIndex late = g.insert(make_node("user", "late", MemKind::Turn, layer::kConversation, at_seconds(30)));
  const NodeIndex early = g.insert(make_node("user", "early", MemKind::Turn, layer::kConversation, at_seconds(10)));
  const NodeIndex mid = g.insert(make_node("summary", "mid", MemKind::Summary, layer::kConversation, at_seconds(20)));
  g.remove_conversation_nodes({});
  EXPECT_EQ(out_targets(g, early), (std::vector<NodeIndex>{mid}));
  EXPECT_EQ(out_targets(g, mid), (std::vector<NodeIndex>{late}));
  EXPECT_EQ(g.last_turn, late);
  g.remove_conversation_nodes({late, mid, early});
  EXPECT_EQ(g.last_turn, std::nullopt);
  EXPECT_EQ(g.edge_count(), 0u);
}

TEST(MemoryGraph, LayerCodesShareSlots) {
  MemoryGraph g{testing::test_clock()};
  const NodeIndex zero = g.insert(make_node("id", "a", MemKind::Identity, 0));
  const NodeIndex one = g.insert(make_node("id", "b", MemKind::Identity, 1));
  const NodeIndex nine = g.insert(make_node("env", "c", MemKind::Observation, 9));
  auto ids = [](const auto& list) {
    std::vector<NodeIndex> out;
    for (const auto& [i, n] : list) out.push_back(i);
    return out;
  };
  EXPECT_EQ(ids(g.nodes_by_layer(0)), (std::vector<NodeIndex>{zero, one}));
  EXPECT_EQ(ids(g.nodes_by_layer(1)), ids(g.nodes_by_layer(0)));
  EXPECT_EQ(ids(g.nodes_by_layer(7)), (std::vector<NodeIndex>{nine}));
}

TEST(MemoryGraph, RemovalHookSeesEveryRemovedNode) {
  MemoryGraph g{testing::test_clock()};
  std::vector<NodeIndex> removed;
  g.on_node_removed = [&](NodeIndex n) { removed.push_back(n); };
  MemNode exp = make_node("env", "x", MemKind::Observation, layer::kEnvironment);
  exp.expires_at = at_seconds(1);
  const NodeIndex a = g.insert(exp);
  const NodeIndex t = g.insert(make_node("user", "t", MemKind::Turn, layer::kConversation));
  const NodeIndex f = g.insert(fact("k", "f"));
  g.prune_expired(at_seconds(5));
  g.remove_conversation_nodes({t});
  g.remove_node(f);
  EXPECT_EQ(removed, (std::vector<NodeIndex>{a, t, f}));
}

}  // namespace
}  // namespace gax_memory
