#include "gax_ir/dag.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace gax_ir {
namespace {

using Edges = std::vector<EdgeSet>;
using Levels = std::vector<std::vector<std::size_t>>;

Action plain() {
  Action a;
  a.type = ActionType::tool_call;
  a.id = "same";  // ids play no part
  return a;
}

Action state_write(gax_json::Value key) {
  Action a = plain();
  a.type = ActionType::state_write;
  a.parameters["key"] = std::move(key);
  a.parameters["value"] = 1;
  return a;
}

Action reads(std::vector<std::string> keys) {
  Action a = plain();
  a.state_dependencies = std::move(keys);
  return a;
}

Action effects(std::vector<std::string> keys) {
  Action a = plain();
  for (auto& k : keys) a.expected_effects[k] = true;
  return a;
}

struct Case {
  const char* name;
  std::vector<Action> actions;
  Edges edges;
  Levels levels;
};

TEST(DependencyGraph, EdgesAndLevels) {
  Action state_read = plain();
  state_read.type = ActionType::state_read;
  state_read.parameters["key"] = "a";
  Action declared = plain();
  declared.read_set = {"a"};
  declared.write_set = {"a"};
  Action self = reads({"a"});
  self.expected_effects["a"] = 1;
  Action read_and_write = reads({"a"});
  read_and_write.expected_effects["a"] = 2;

  const std::vector<Case> cases = {
      {"no actions", {}, {}, {}},
      {"no keys", {plain(), plain(), plain()}, {{}, {}, {}}, {{0, 1, 2}}},
      {"disjoint keys", {state_write("a"), reads({"b"}), effects({"c"})}, {{}, {}, {}}, {{0, 1, 2}}},
      {"read after write", {state_write("a"), reads({"a"})}, {{}, {0}}, {{0}, {1}}},
      {"a later write waits for the earlier read and write",
       {effects({"a"}), reads({"a"}), effects({"a"})},
       {{}, {0}, {0, 1}},
       {{0}, {1}, {2}}},
      {"state writes and reads of one key",
       {state_write("a"), reads({"a"}), state_write("a")},
       {{}, {0}, {0, 1}},
       {{0}, {1}, {2}}},
      {"three writes of one key",
       {state_write("a"), state_write("a"), state_write("a")},
       {{}, {0}, {0, 1}},
       {{0}, {1}, {2}}},
      {"a write after a read waits for it", {reads({"a"}), state_write("a")}, {{}, {0}}, {{0}, {1}}},
      {"effects and state writes are ordered together", {state_write("a"), effects({"a"})}, {{}, {0}}, {{0}, {1}}},
      {"a read waits for the nearest earlier writer only",
       {state_write("a"), state_write("a"), reads({"a"})},
       {{}, {0}, {1}},
       {{0}, {1}, {2}}},
      {"reads of one key do not wait for each other", {reads({"a"}), reads({"a"})}, {{}, {}}, {{0, 1}}},
      {"a read before any writer has no edge", {reads({"a"}), plain()}, {{}, {}}, {{0, 1}}},
      {"reading a key only this action writes", {self}, {{}}, {{0}}},
      {"read and write in one action",
       {state_write("a"), read_and_write, reads({"a"})},
       {{}, {0}, {1}},
       {{0}, {1}, {2}}},
      {"state_read key does not count", {state_write("a"), state_read}, {{}, {}}, {{0, 1}}},
      {"numeric key writes nothing", {state_write(5), state_write(5), reads({"5"})}, {{}, {}, {}}, {{0, 1, 2}}},
      {"read_set and write_set never count",
       {declared, declared, state_write("a"), declared},
       {{}, {}, {}, {}},
       {{0, 1, 2, 3}}},
      {"keys are case-sensitive", {state_write("a"), reads({"A"})}, {{}, {}}, {{0, 1}}},
      {"levels are sorted",
       {state_write("x"), plain(), reads({"x"}), plain(), state_write("y"), reads({"y"})},
       {{}, {}, {0}, {}, {}, {4}},
       {{0, 1, 3, 4}, {2, 5}}},
      {"longest path decides the level",
       {state_write("a"), reads({"a"}), effects({"b"}), Action(reads({"a", "b"})), plain()},
       {{}, {0}, {}, {0, 2}, {}},
       {{0, 2, 4}, {1, 3}}},
      {"chain through two keys",
       {state_write("a"), Action(reads({"a"})), state_write("b"), reads({"b"})},
       {{}, {0}, {}, {2}},
       {{0, 2}, {1, 3}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dependency_edges(c.actions), c.edges) << c.name;
    EXPECT_EQ(build_dag(c.actions), c.levels) << c.name;
  }
}

TEST(DependencyGraph, ReadinessWaitsForTheWholePreviousPass) {
  // 0 -> 1 -> 2 and 3 depends on 2: each must sit strictly above its dependency.
  std::vector<Action> actions = {state_write("a"), reads({"a"}), effects({"b"}), reads({"b"})};
  actions[1].expected_effects["c"] = 1;
  actions[2].state_dependencies = {"c"};
  EXPECT_EQ(dependency_edges(actions), (Edges{{}, {0}, {1}, {2}}));
  EXPECT_EQ(build_dag(actions), (Levels{{0}, {1}, {2}, {3}}));
}

TEST(DependencyGraph, EveryEdgePointsBackAndEveryPositionHasOneLevel) {
  // A mixed proposal over a few keys, generated deterministically.
  std::vector<Action> actions;
  const std::vector<std::string> keys = {"a", "b", "c"};
  for (std::size_t i = 0; i < 60; ++i) {
    Action a = plain();
    const std::string& k = keys[(i * 7) % 3];
    if (i % 4 == 0) a = state_write(gax_json::Value(k.c_str()));
    if (i % 3 == 1) a.state_dependencies.push_back(keys[(i + 1) % 3]);
    if (i % 5 == 2) a.expected_effects[keys[i % 3]] = 0;
    actions.push_back(a);
  }
  const auto edges = dependency_edges(actions);
  std::vector<int> level_of(actions.size(), -1);
  const auto levels = build_dag(actions);
  for (std::size_t l = 0; l < levels.size(); ++l) {
    ASSERT_FALSE(levels[l].empty());
    EXPECT_TRUE(std::is_sorted(levels[l].begin(), levels[l].end()));
    for (auto p : levels[l]) {
      EXPECT_EQ(level_of[p], -1);
      level_of[p] = static_cast<int>(l);
    }
  }
  for (std::size_t i = 0; i < actions.size(); ++i) {
    ASSERT_NE(level_of[i], -1);
    int deepest = -1;
    for (auto d : edges[i]) {
      EXPECT_LT(d, i);
      deepest = std::max(deepest, level_of[d]);
    }
    EXPECT_EQ(level_of[i], deepest + 1) << i;
  }
}

TEST(DependencyGraph, ExportedKeySets) {
  Action a = state_write("k");
  a.state_dependencies = {"r", "s", "r"};
  a.expected_effects["e"] = 1;
  a.expected_effects["k"] = 1;
  a.read_set = {"ignored"};
  a.write_set = {"ignored"};
  EXPECT_EQ(graph_read_keys(a), (std::vector<std::string>{"r", "s"}));
  EXPECT_EQ(graph_write_keys(a), (std::vector<std::string>{"k", "e"}));
  Action r = plain();
  r.type = ActionType::state_read;
  r.parameters["key"] = "k";
  EXPECT_TRUE(graph_read_keys(r).empty());
  EXPECT_TRUE(graph_write_keys(r).empty());
}

}  // namespace
}  // namespace gax_ir

namespace gax_ir {
namespace {

// The transitive closure of per-action edge sets, as sorted position lists.
std::vector<std::vector<std::size_t>> closure(const std::vector<EdgeSet>& edges) {
  std::vector<std::vector<std::size_t>> out(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    for (auto d : edges[i]) {
      out[i].push_back(d);
      out[i].insert(out[i].end(), out[d].begin(), out[d].end());
    }
    std::sort(out[i].begin(), out[i].end());
    out[i].erase(std::unique(out[i].begin(), out[i].end()), out[i].end());
  }
  return out;
}

TEST(OrderingEdges, AWriterWaitsForTheNearestWriterAndTheReadersSinceIt) {
  struct OrderCase {
    const char* name;
    std::vector<Action> actions;
    Edges full;
    Edges reduced;
  };
  const std::vector<OrderCase> cases = {
      {"four writes of one key",
       {state_write("a"), state_write("a"), state_write("a"), state_write("a")},
       {{}, {0}, {0, 1}, {0, 1, 2}},
       {{}, {0}, {1}, {2}}},
      {"reads between writes",
       {state_write("a"), reads({"a"}), reads({"a"}), state_write("a"), reads({"a"}), state_write("a")},
       {{}, {0}, {0}, {0, 1, 2}, {3}, {0, 1, 2, 3, 4}},
       {{}, {0}, {0}, {0, 1, 2}, {3}, {3, 4}}},
      {"readers before the first writer",
       {reads({"a"}), reads({"a"}), state_write("a"), state_write("a")},
       {{}, {}, {0, 1}, {0, 1, 2}},
       {{}, {}, {0, 1}, {2}}},
      {"read and write in one action",
       {state_write("a"),
        [] {
          Action a = reads({"a"});
          a.expected_effects["a"] = 1;
          return a;
        }(),
        state_write("a")},
       {{}, {0}, {0, 1}},
       {{}, {0}, {1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dependency_edges(c.actions), c.full) << c.name;
    EXPECT_EQ(ordering_edges(c.actions), c.reduced) << c.name;
  }
}

TEST(OrderingEdges, KeepTheClosureAndTheLevelsOfTheFullEdges) {
  // Deterministic mixed proposals over few keys, so runs of writes and reads interleave.
  for (std::size_t keys_count : {1u, 2u, 3u, 5u}) {
    std::vector<Action> actions;
    for (std::size_t i = 0; i < 80; ++i) {
      Action a = plain();
      const std::string k = "k" + std::to_string((i * 7) % keys_count);
      if (i % 4 == 0) a = state_write(gax_json::Value(k.c_str()));
      if (i % 3 == 1) a.state_dependencies.push_back("k" + std::to_string((i + 1) % keys_count));
      if (i % 5 == 2) a.expected_effects["k" + std::to_string(i % keys_count)] = 0;
      actions.push_back(a);
    }
    const auto full = dependency_edges(actions);
    const auto reduced = ordering_edges(actions);
    for (std::size_t i = 0; i < actions.size(); ++i) {
      EXPECT_TRUE(std::includes(full[i].begin(), full[i].end(), reduced[i].begin(), reduced[i].end())) << i;
    }
    EXPECT_EQ(closure(full), closure(reduced)) << keys_count;
    // Levels from the full edges, computed here the plain way.
    std::vector<std::size_t> level(actions.size(), 0);
    for (std::size_t i = 0; i < actions.size(); ++i)
      for (auto d : full[i]) level[i] = std::max(level[i], level[d] + 1);
    const auto levels = build_dag(actions);
    for (std::size_t l = 0; l < levels.size(); ++l)
      for (auto p : levels[l]) EXPECT_EQ(level[p], l) << p;
  }
}

}  // namespace
}  // namespace gax_ir
