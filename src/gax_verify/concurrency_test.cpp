/*
 * Checks the concurrency analysis and its gate in three ways. Hand-written JSON batches pin exact
 * findings, levels, explanations and error texts. A slow all-pairs implementation in the nested
 * namespace `reference` is then run beside the library on generated and long batches, and the two
 * must agree down to the order of the findings. That reference borrows `level_of` and
 * `serialization_graph` from the library, so the hand-written cases are what pin those two. The
 * gate tests start from reports written as JSON, so they do not depend on what the analysis finds.
 */
#include "gax_verify/concurrency.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "gax_verify/internal/test_util.hpp"

namespace gax_verify {
namespace {

// Only `id` is required in the text. An operation may also be a positional array, as in `["b"]`,
// and stamps left out read as 0.
std::vector<AgentOp> ops(std::string_view json) { return testing::read<std::vector<AgentOp>>(json); }

std::string report_text(std::string_view json) {
  auto batch = ops(json);
  return gax_json::to_string(analyze(batch));
}

// Flattens each finding to its kind, key and operation ids, such as `"phantom_tool" search a b`,
// so one comparison covers both order and participants. The quotes around the kind come from the
// JSON form of the enum.
std::vector<std::string> kinds(const ConcurrencyReport& r) {
  std::vector<std::string> out;
  for (const auto& f : r.anomalies) {
    std::string s = gax_json::to_string(f.anomaly) + " " + f.key;
    for (const auto& o : f.ops) s += " " + o;
    out.push_back(s);
  }
  return out;
}

TEST(ConcurrencyAnalysis, EmptyAndIdOnlyBatches) {
  EXPECT_EQ(report_text("[]"), R"({"level":"l4","serializable":true,"anomalies":[]})");
  EXPECT_EQ(report_text(R"([{"id":"a"},["b"]])"), R"({"level":"l4","serializable":true,"anomalies":[]})");
}

TEST(ConcurrencyAnalysis, StaleGenerationWindowIsStrict) {
  auto text = report_text(R"([{"id":"a","read_set":["x"],"write_set":["x"],"read_at":1,"commit_at":5},
                              {"id":"b","write_set":["x"],"read_at":0,"commit_at":3}])");
  // A result of 0 from `rfind` with position 0 means the text starts with this prefix. The batch
  // is not serialisable because `a` read x at 1, before b's write at 3, and wrote x at 5, after
  // it, which demands both orders.
  EXPECT_EQ(
      text.rfind(
          R"({"level":"l1","serializable":false,"anomalies":[{"anomaly":"stale_generation","key":"x","ops":["a","b"])",
          0),
      0u)
      << text;
  EXPECT_NE(text.find("op 'a' read 'x', generated, then committed a write based on a value op 'b' overwrote in "
                      "between (lost update)"),
            std::string::npos);
  // 1 and 5 are the ends of a's window and count as outside it. Only the stale kind is ruled out
  // here, since the two overlapping writers of x may still be reported as a reorder.
  for (int commit : {1, 5}) {
    auto batch = ops(R"([{"id":"a","read_set":["x"],"write_set":["x"],"read_at":1,"commit_at":5},
                         {"id":"b","write_set":["x"],"read_at":0,"commit_at":)" +
                     std::to_string(commit) + "}]");
    auto r = analyze(batch);
    for (const auto& f : r.anomalies) EXPECT_NE(f.anomaly, ConcurrencyAnomaly::stale_generation) << commit;
  }
  // Only reading x: no lost update (the precedence graph still orders a before b).
  auto reader =
      ops(R"([{"id":"a","read_set":["x"],"read_at":1,"commit_at":5},{"id":"b","write_set":["x"],"commit_at":3}])");
  // A stale generation needs the key in both the read set and the write set of `a`; here `a`
  // writes nothing that could be based on the old value.
  EXPECT_TRUE(analyze(reader).anomalies.empty());
  EXPECT_TRUE(is_conflict_serializable(reader));
}

TEST(ConcurrencyAnalysis, PhantomToolCausalCascadeAndLevels) {
  // Only b's commit stamp is held against a's window: 1 < 2 < 5 is inside. That b's own window
  // ends before it starts makes no difference.
  auto phantom = analyze(ops(R"([{"id":"a","tools_read":["search"],"read_at":1,"commit_at":5},
                                 {"id":"b","tools_written":["search"],"read_at":5,"commit_at":2}])"));
  EXPECT_EQ(kinds(phantom), std::vector<std::string>{"\"phantom_tool\" search a b"});
  EXPECT_EQ(phantom.level, ConsistencyLevel::l2);
  EXPECT_EQ(phantom.anomalies[0].explanation,
            "op 'a' consulted tool 'search' during generate, but op 'b' changed the registry entry mid-window "
            "(phantom tool)");

  // The unknown `ghost` and the dependency of `a` on itself are passed over. Only `b` counts, as
  // it commits at 4, after `a` at 3. The key of a cascade is the id of the cause.
  auto cascade = analyze(ops(R"([{"id":"a","depends_on":["b","ghost","a"],"commit_at":3},{"id":"b","commit_at":4}])"));
  EXPECT_EQ(kinds(cascade), std::vector<std::string>{"\"causal_cascade\" b a b"});
  EXPECT_EQ(cascade.level, ConsistencyLevel::l0);
  EXPECT_EQ(cascade.anomalies[0].explanation,
            "op 'a' causally depends on 'b' but committed before it (causality violated)");
  // Equal commit stamps do not violate causality; the cause must commit strictly later than its
  // dependent.
  EXPECT_TRUE(
      analyze(ops(R"([{"id":"a","depends_on":["b"],"commit_at":4},{"id":"b","commit_at":4}])")).anomalies.empty());

  // Stale generation plus causal cascade gives l0; phantom plus reorder gives l2.
  auto mixed =
      analyze(ops(R"([{"id":"a","read_set":["x"],"write_set":["x"],"depends_on":["c"],"read_at":1,"commit_at":5},
                               {"id":"b","write_set":["x"],"read_at":1,"commit_at":3},{"id":"c","commit_at":9}])"));
  // The weakest level among the findings wins: the stale read of x gives l1, and `c` committing at
  // 9 after its dependent at 5 gives l0.
  EXPECT_EQ(mixed.level, ConsistencyLevel::l0);
  auto pr = analyze(ops(R"([{"id":"a","tools_read":["t"],"write_set":["y"],"read_at":1,"commit_at":5},
                            {"id":"b","tools_written":["t"],"write_set":["y"],"read_at":1,"commit_at":3}])"));
  // Reorders are listed after the findings of the other kinds. Neither operation reads y, so the
  // shared write is a reorder and not a stale generation.
  EXPECT_EQ(kinds(pr), (std::vector<std::string>{"\"phantom_tool\" t a b", "\"tool_effect_reorder\" y a b"}));
  EXPECT_EQ(pr.level, ConsistencyLevel::l2);
}

TEST(ConcurrencyAnalysis, ReorderNeedsOverlapAndNoCausalPath) {
  // The key repeated within one write set gives a single finding. Both windows are the single
  // point 0, and that already counts as an overlap.
  auto both = analyze(ops(R"([{"id":"a","write_set":["x","x"]},{"id":"b","write_set":["x"]}])"));
  EXPECT_EQ(kinds(both), std::vector<std::string>{"\"tool_effect_reorder\" x a b"});
  EXPECT_EQ(both.level, ConsistencyLevel::l3);
  EXPECT_EQ(both.anomalies[0].explanation,
            "ops 'a' and 'b' concurrently write 'x' with no causal ordering \xE2\x80\x94 their effects land in a "
            "nondeterministic order (reorder)");
  // Ordered through a third operation.
  EXPECT_TRUE(analyze(ops(R"([{"id":"a","write_set":["x"]},{"id":"m","depends_on":["a"]},
                             {"id":"b","write_set":["x"],"depends_on":["m"]}])"))
                  .anomalies.empty());
  // Windows 1 to 2 and 3 to 4 share no point, so the writes are not concurrent. In the next case
  // both windows contain 3, which is enough: the overlap test includes the ends, unlike the stale
  // window.
  EXPECT_TRUE(analyze(ops(R"([{"id":"a","write_set":["x"],"read_at":1,"commit_at":2},
                             {"id":"b","write_set":["x"],"read_at":3,"commit_at":4}])"))
                  .anomalies.empty());
  EXPECT_EQ(analyze(ops(R"([{"id":"a","write_set":["x"],"read_at":1,"commit_at":3},
                           {"id":"b","write_set":["x"],"read_at":3,"commit_at":4}])"))
                .anomalies.size(),
            1u);
}

TEST(ConcurrencySerializability, CyclesInThePrecedenceGraph) {
  // Write skew: no finding, yet not serialisable.
  auto skew = analyze(ops(R"([{"id":"a","read_set":["x"],"write_set":["y"],"read_at":1,"commit_at":3},
                              {"id":"b","read_set":["y"],"write_set":["x"],"read_at":2,"commit_at":4}])"));
  // `a` read x at 1 before b's write at 4, and `b` read y at 2 before a's write at 3, so each must
  // precede the other. The level is drawn from findings alone and therefore stays at l4.
  EXPECT_TRUE(skew.anomalies.empty());
  EXPECT_EQ(skew.level, ConsistencyLevel::l4);
  EXPECT_FALSE(skew.serializable);
  // A state key spelled like a tool conflicts with that tool in the graph only.
  auto spelled = ops(R"([{"id":"a","read_set":["tool:s"],"write_set":["z"],"read_at":1,"commit_at":5},
                         {"id":"b","tools_written":["s"],"read_set":["z"],"read_at":2,"commit_at":3}])");
  // In the graph, a's read of `tool:s` at 1 precedes b's tool write at 3, while b's read of z at 2
  // precedes a's write at 5, which closes a cycle. The findings compare state keys and tools
  // separately, so they see no conflict.
  auto r = analyze(spelled);
  EXPECT_TRUE(r.anomalies.empty());
  EXPECT_FALSE(r.serializable);
  EXPECT_EQ(write_keys(spelled[1]), std::vector<std::string>{"tool:s"});
  // Same id and same commit stamp writing one key: edges both ways.
  EXPECT_FALSE(is_conflict_serializable(ops(R"([{"id":"a","write_set":["k"],"commit_at":2},
                                                 {"id":"a","write_set":["k"],"commit_at":2}])")));
  // Equal stamps, different ids: one direction only.
  EXPECT_TRUE(is_conflict_serializable(ops(R"([{"id":"b","write_set":["k"]},{"id":"a","write_set":["k"]}])")));
  // With both commits at 0 the smaller id goes first. `a` sits at position 1 and `b` at position
  // 0, so the edge runs from 1 to 0.
  auto g = serialization_graph(ops(R"([{"id":"b","write_set":["k"]},{"id":"a","write_set":["k"]}])"));
  EXPECT_EQ(g[1], std::set<std::size_t>{0});
}

TEST(ConcurrencyAnalysis, CausalAncestorsExpandThroughRepeatedPasses) {
  // Each operation is listed before the one it depends on, so the ancestors of `a` must travel
  // back through `b` and `c`. No operation bears `x`, yet it is kept as an ancestor of all three.
  auto batch = ops(R"([{"id":"a","depends_on":["b"]},{"id":"b","depends_on":["c"]},{"id":"c","depends_on":["x"]}])");
  auto anc = causal_ancestors(batch);
  EXPECT_EQ(anc[0], (std::set<std::string>{"b", "c", "x"}));
  EXPECT_EQ(anc[2], (std::set<std::string>{"x"}));
}

// ----- The first implementation, kept as the reference the faster analysis must agree with ------

namespace reference {

using Set = std::unordered_set<std::string_view>;

// The set holds views into the strings of `xs`, so that vector must outlive it and stay unchanged.
Set set_of(const std::vector<std::string>& xs) { return Set(xs.begin(), xs.end()); }

// Keeps the order of first appearance. Findings are emitted in this order and compared as text, so
// iterating an unordered set instead would make the comparison unreliable.
std::vector<std::string_view> distinct(const std::vector<std::string>& xs) {
  std::vector<std::string_view> out;
  Set seen;
  for (const auto& x : xs)
    if (seen.insert(x).second) out.push_back(x);
  return out;
}

// Open at both ends: for a window from 1 to 5, a stamp of 3 is inside while 1 and 5 are not. If
// `read_at` is not below `commit_at`, no stamp is inside.
bool in_window(const AgentOp& i, std::uint64_t stamp) { return i.read_at < stamp && stamp < i.commit_at; }

// When an id is repeated, the last operation bearing it wins. The cascade check in `analyze` takes
// the first one instead, so the two lookups must not be merged.
std::unordered_map<std::string_view, std::size_t> last_positions(std::span<const AgentOp> ops) {
  std::unordered_map<std::string_view, std::size_t> m;
  for (std::size_t i = 0; i < ops.size(); ++i) m.insert_or_assign(ops[i].id, i);
  return m;
}

// Whole passes until one inserts nothing.
std::vector<std::set<std::string>> causal_ancestors(std::span<const AgentOp> ops) {
  const auto pos = last_positions(ops);
  std::vector<std::set<std::string>> anc(ops.size());
  // The sets only grow and the ids are finite, so this ends. For a on b, b on c, c on x in that
  // order, the first pass gives `a` {b}, the second adds c, the third adds x, and a fourth finds
  // nothing new.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      for (const auto& d : ops[i].depends_on) {
        // The id goes in before the lookup, so unknown ids and an operation's own id are kept even
        // though they are not expanded below.
        if (anc[i].insert(d).second) changed = true;
        auto it = pos.find(d);
        // Merging an operation's set into itself could add nothing, and skipping it avoids
        // inserting into the set being walked.
        if (it == pos.end() || it->second == i) continue;
        for (const auto& x : anc[it->second])
          if (anc[i].insert(x).second) changed = true;
      }
    }
  }
  return anc;
}

// Depth-first search for a cycle in the full precedence graph.
bool is_conflict_serializable(std::span<const AgentOp> ops) {
  // The edges come from the library; what is checked independently here is the search for a cycle
  // in them.
  const auto succ = serialization_graph(ops);
  const std::size_t n = succ.size();
  enum : std::uint8_t { unvisited, on_path, finished };
  std::vector<std::uint8_t> mark(n, unvisited);
  using It = std::set<std::size_t>::const_iterator;
  // An explicit stack keeps long chains from deepening the call stack. Each entry remembers which
  // successor to try next, and the iterators stay valid because `succ` is never changed.
  std::vector<std::pair<std::size_t, It>> stack;
  for (std::size_t root = 0; root < n; ++root) {
    if (mark[root] != unvisited) continue;
    mark[root] = on_path;
    stack.emplace_back(root, succ[root].begin());
    while (!stack.empty()) {
      auto& [node, it] = stack.back();
      if (it == succ[node].end()) {
        mark[node] = finished;
        stack.pop_back();
        continue;
      }
      // The iterator must advance before the push below: `emplace_back` may reallocate the stack
      // and leave `node` and `it` dangling, and the search has to resume at the following
      // successor.
      const std::size_t next = *it++;
      // Reaching a node still on the current path closes a cycle. A finished node does not: with
      // edges 0 to 1, 0 to 2, 1 to 3 and 2 to 3, node 3 is met twice and there is no cycle.
      if (mark[next] == on_path) return false;
      if (mark[next] == unvisited) {
        mark[next] = on_path;
        stack.emplace_back(next, succ[next].begin());
      }
    }
  }
  return true;
}

// Every pair of operations, ancestors as whole sets.
ConcurrencyReport analyze(std::span<const AgentOp> ops) {
  ConcurrencyReport report;
  auto& out = report.anomalies;
  const std::size_t n = ops.size();
  std::vector<Set> writes(n), tools_written(n);
  for (std::size_t i = 0; i < n; ++i) {
    writes[i] = set_of(ops[i].write_set);
    tools_written[i] = set_of(ops[i].tools_written);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const AgentOp& a = ops[i];
    // Keys that `a` both read and wrote, the only ones for which it can lose another operation's
    // update.
    std::vector<std::string_view> rw;
    for (auto k : distinct(a.read_set))
      if (writes[i].contains(k)) rw.push_back(k);
    const auto tools = distinct(a.tools_read);
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      const AgentOp& b = ops[j];
      if (!in_window(a, b.commit_at)) continue;
      for (auto k : rw) {
        if (!writes[j].contains(k)) continue;
        out.push_back({ConcurrencyAnomaly::stale_generation,
                       std::string(k),
                       {a.id, b.id},
                       "op '" + a.id + "' read '" + std::string(k) +
                           "', generated, then committed a write based on a value op '" + b.id +
                           "' overwrote in between (lost update)"});
      }
      for (auto t : tools) {
        if (!tools_written[j].contains(t)) continue;
        out.push_back({ConcurrencyAnomaly::phantom_tool,
                       std::string(t),
                       {a.id, b.id},
                       "op '" + a.id + "' consulted tool '" + std::string(t) + "' during generate, but op '" + b.id +
                           "' changed the registry entry mid-window (phantom tool)"});
      }
    }
    // This list is not reduced to distinct ids, so a late cause named twice yields two findings.
    for (const auto& d : a.depends_on) {
      // Finds the first operation bearing the id. With repeated ids the self test on the next line
      // therefore compares positions, not names.
      auto it = std::find_if(ops.begin(), ops.end(), [&](const AgentOp& o) { return o.id == d; });
      if (it == ops.end() || static_cast<std::size_t>(it - ops.begin()) == i) continue;
      if (it->commit_at > a.commit_at) {
        out.push_back(
            {ConcurrencyAnomaly::causal_cascade,
             d,
             {a.id, d},
             "op '" + a.id + "' causally depends on '" + d + "' but committed before it (causality violated)"});
      }
    }
  }
  // The qualification is needed: the argument type also brings in the library function of the same
  // name through argument-dependent lookup, and a plain call would be ambiguous. The same holds
  // for the serialisability call below.
  const auto anc = reference::causal_ancestors(ops);
  for (std::size_t i = 0; i < n; ++i) {
    // Starting at `i + 1` visits each pair once and puts the operation that comes earlier in the
    // batch first in the finding.
    for (std::size_t j = i + 1; j < n; ++j) {
      const AgentOp& a = ops[i];
      const AgentOp& b = ops[j];
      // A causal path in either direction settles the order of the writes. The test is by id, so a
      // dependency on a repeated id covers every operation bearing it.
      if (anc[i].contains(b.id) || anc[j].contains(a.id)) continue;
      // The ends count: 1 to 3 and 3 to 4 overlap, 1 to 2 and 3 to 4 do not.
      if (!(a.read_at <= b.commit_at && b.read_at <= a.commit_at)) continue;
      for (auto k : distinct(a.write_set)) {
        if (!writes[j].contains(k)) continue;
        out.push_back(
            {ConcurrencyAnomaly::tool_effect_reorder,
             std::string(k),
             {a.id, b.id},
             "ops '" + a.id + "' and '" + b.id + "' concurrently write '" + std::string(k) +
                 "' with no causal ordering \xE2\x80\x94 their effects land in a nondeterministic order (reorder)"});
      }
    }
  }
  // Starts at the strongest level, which is also the result when nothing was found. `std::min`
  // relies on the enumerators being declared from weakest to strongest.
  ConsistencyLevel level = ConsistencyLevel::l4;
  for (const auto& f : out) level = std::min(level, level_of(f.anomaly));
  report.level = level;
  report.serializable = reference::is_conflict_serializable(ops);
  return report;
}

}  // namespace reference

// Small batches over few ids, keys and tools, so that repeated ids, shared keys, cycles of
// dependencies, ties in time and windows that end before they start all turn up often.
std::vector<AgentOp> random_batch(std::mt19937& rng) {
  // Gives 0 to `n - 1`, so `n` must not be 0. The engine's sequence is fixed by the standard,
  // unlike the results of the standard distributions.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  static const char* const ids[] = {"a", "b", "c", "d", "e", "f", "g", "h", "ab", "a\xC3\xA9"};
  // `tool:s` is in the pool so that a state key can collide with the tool `s` in the precedence
  // graph.
  static const char* const keys[] = {"x", "y", "z", "tool:s", "w"};
  static const char* const tools[] = {"s", "t", "u"};
  // Between 0 and 11 operations, so empty batches occur. With ten ids to draw from, repeats are
  // frequent.
  std::vector<AgentOp> batch(pick(12));
  for (auto& op : batch) {
    op.id = ids[pick(std::size(ids))];
    auto fill = [&](std::vector<std::string>& into, const auto& pool, std::size_t most) {
      // Draws with replacement, so one list may hold the same entry several times.
      for (std::size_t k = pick(most + 1); k > 0; --k) into.emplace_back(pool[pick(std::size(pool))]);
    };
    fill(op.read_set, keys, 3);
    fill(op.write_set, keys, 3);
    fill(op.tools_read, tools, 2);
    fill(op.tools_written, tools, 1);
    fill(op.depends_on, ids, 2);
    if (pick(6) == 0) op.depends_on.push_back("unknown");
    op.read_at = pick(8);
    // One commit in five is drawn without regard to `read_at` and may precede it. The others give
    // windows of length 0 to 5.
    op.commit_at = pick(5) == 0 ? pick(8) : op.read_at + pick(6);
  }
  return batch;
}

TEST(ConcurrencyAnalysis, AgreesWithTheAllPairsReferenceOnGeneratedBatches) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(20261217);
  std::size_t cyclic = 0, reordered = 0, unserializable = 0;
  for (int round = 0; round < 6000; ++round) {
    const auto batch = random_batch(rng);
    const std::string batch_text = gax_json::to_string(batch);
    // Comparing the JSON text covers the level, the serialisable flag, and the order and wording
    // of the findings at once. On failure the batch is printed as JSON that `ops` can read back.
    ASSERT_EQ(gax_json::to_string(analyze(batch)), gax_json::to_string(reference::analyze(batch))) << batch_text;
    ASSERT_EQ(is_conflict_serializable(batch), reference::is_conflict_serializable(batch)) << batch_text;
    ASSERT_EQ(causal_ancestors(batch), reference::causal_ancestors(batch)) << batch_text;
    const auto r = reference::analyze(batch);
    if (!r.serializable) ++unserializable;
    for (const auto& f : r.anomalies)
      if (f.anomaly == ConcurrencyAnomaly::tool_effect_reorder) ++reordered;
    // An operation that has its own id among its ancestors depends on itself, directly or through
    // others, or on another operation bearing the same id.
    const auto anc = reference::causal_ancestors(batch);
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (anc[i].contains(batch[i].id)) ++cyclic;
  }
  // The generator must reach the cases the faster paths treat apart.
  EXPECT_GT(cyclic, 0u);
  EXPECT_GT(reordered, 0u);
  EXPECT_GT(unserializable, 0u);
}

// Batches with every id borne once and dependencies mostly along a hidden order, now and then
// against it (cycles, an operation depending on itself), writing few keys with windows that mostly
// overlap: the writers of a key are then often, but not always, causally ordered, directly, through
// operations that write something else, or as members of one cycle.
std::vector<AgentOp> ordered_batch(std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  static const char* const keys[] = {"x", "y", "z"};
  const std::size_t n = 2 + pick(14);
  std::vector<std::size_t> rank(n);
  for (std::size_t i = 0; i < n; ++i) rank[i] = i;
  // Shuffling the ranks separates the dependency order from the position in the batch, so causes
  // appear both before and after their dependents. How `std::shuffle` uses the engine is left to
  // the library, so batches may differ between platforms.
  std::shuffle(rank.begin(), rank.end(), rng);
  std::vector<AgentOp> batch(n);
  for (std::size_t i = 0; i < n; ++i) {
    AgentOp& op = batch[i];
    op.id = "o" + std::to_string(i);
    for (std::size_t k = pick(3); k > 0; --k) op.write_set.emplace_back(keys[pick(std::size(keys))]);
    if (pick(5) == 0) op.read_set.emplace_back(keys[pick(std::size(keys))]);
    // A lower-ranked operation becomes a cause about one time in three. Any operation, including
    // this one, may be added one time in thirty, and those are the edges that can close cycles.
    for (std::size_t j = 0; j < n; ++j)
      if ((rank[j] < rank[i] && pick(3) == 0) || pick(30) == 0) op.depends_on.push_back("o" + std::to_string(j));
    if (pick(8) == 0) op.depends_on.push_back("unknown");
    op.read_at = pick(4);
    // Reads fall in 0 to 3 and most commits in 20 to 29, so most windows overlap. One commit in
    // ten falls in 0 to 3 and can end before another operation, or its own read, begins.
    op.commit_at = pick(10) == 0 ? pick(4) : 20 + pick(10);
  }
  return batch;
}

TEST(ConcurrencyAnalysis, AgreesWithTheReferenceOnCausallyOrderedWriters) {
  std::mt19937 rng(20261218);
  std::size_t reordered = 0, quiet = 0, cyclic = 0;
  for (int round = 0; round < 4000; ++round) {
    const auto batch = ordered_batch(rng);
    const auto anc = reference::causal_ancestors(batch);
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (anc[i].contains(batch[i].id)) ++cyclic;
    const std::string batch_text = gax_json::to_string(batch);
    const auto r = reference::analyze(batch);
    ASSERT_EQ(gax_json::to_string(analyze(batch)), gax_json::to_string(r)) << batch_text;
    // Each round is counted once, as reordered or quiet, however many findings it has; `cyclic`
    // counts operations instead.
    bool any = false;
    for (const auto& f : r.anomalies)
      if (f.anomaly == ConcurrencyAnomaly::tool_effect_reorder) any = true;
    (any ? reordered : quiet) += 1;
  }
  // Both outcomes turn up: keys whose writers are all ordered, and keys with an unordered pair.
  EXPECT_GT(reordered, 100u);
  EXPECT_GT(quiet, 100u);
  EXPECT_GT(cyclic, 100u);
}

// Long runs that the reference walks in quadratic (or worse) time, checked on a size it still
// finishes quickly.
TEST(ConcurrencyAnalysis, AgreesWithTheReferenceOnLongRuns) {
  std::vector<AgentOp> same_key(300), reversed(300), overlapping(120);
  for (std::size_t i = 0; i < 300; ++i) {
    same_key[i].id = "o" + std::to_string(i);
    // Every operation reads and writes one key, so all pairs conflict in the graph. The windows 0
    // to 1, 2 to 3 and so on never meet, and each operation depends on the one before.
    same_key[i].read_set = same_key[i].write_set = {"k"};
    if (i) same_key[i].depends_on = {"o" + std::to_string(i - 1)};
    same_key[i].read_at = 2 * i;
    same_key[i].commit_at = 2 * i + 1;
    reversed[i].id = "o" + std::to_string(i);
    reversed[i].write_set = {"k" + std::to_string(i % 7)};
    // Each cause comes after its dependent, so every pass of the reference carries ancestors just
    // one step back, and a chain of 300 needs about as many passes.
    if (i + 1 < 300) reversed[i].depends_on = {"o" + std::to_string(i + 1)};
    // Times fall as `i` rises, so causes still commit first. Writers of one key are seven
    // positions apart and their windows, 14 apart in time and 3 long, do not meet. The last read
    // is at 2, so the subtraction never wraps.
    reversed[i].read_at = 600 - 2 * i;
    reversed[i].commit_at = 603 - 2 * i;
  }
  for (std::size_t i = 0; i < 120; ++i) {
    overlapping[i].id = "p" + std::to_string(i);
    // The commit at `i + 10` lies strictly inside the windows of the next nine operations, which
    // all use `k`, so stale generations are plentiful. p0 commits at 10, inside the windows of p1
    // to p9 but only on the edge of p10's.
    overlapping[i].read_set = overlapping[i].write_set = {"k", i % 2 ? "odd" : "even"};
    // Only every third operation is chained, p0 to p3 to p6, leaving the other overlapping writers
    // unordered.
    if (i % 3 == 0 && i) overlapping[i].depends_on = {"p" + std::to_string(i - 3)};
    overlapping[i].read_at = i;
    overlapping[i].commit_at = i + 10;
  }
  // Windows that all overlap, each writer depending on the one before directly or through an
  // operation that writes another key; the last writer depends on nothing, so it and the one
  // before it form the one unordered pair.
  std::vector<AgentOp> ordered_overlap(300);
  for (std::size_t i = 0; i < 300; ++i) {
    ordered_overlap[i].id = "q" + std::to_string(i);
    // q1 writes `other` but still links q0 to q2, so the order between writers of `k` must be
    // found through an operation that does not write it.
    ordered_overlap[i].write_set = {i % 3 == 1 ? "other" : "k"};
    if (i && i + 1 < 300) ordered_overlap[i].depends_on = {"q" + std::to_string(i - 1)};
    ordered_overlap[i].read_at = i;
    ordered_overlap[i].commit_at = 1000 + i;
  }
  // Pointers spare copying the vectors into the list, and `EXPECT` lets the remaining batches run
  // after a mismatch.
  for (const auto* batch : {&same_key, &reversed, &overlapping, &ordered_overlap}) {
    EXPECT_EQ(gax_json::to_string(analyze(*batch)), gax_json::to_string(reference::analyze(*batch)));
    EXPECT_EQ(is_conflict_serializable(*batch), reference::is_conflict_serializable(*batch));
  }
}

TEST(ConcurrencyReading, Errors) {
  EXPECT_EQ(testing::read_error<AgentOp>(R"({"agent":"x"})"), "missing field `id`");
  EXPECT_EQ(testing::read_error<AgentOp>(R"({"id":"a","read_at":-1})"), "invalid value: integer `-1`, expected u64");
  // A repeated field is an error; neither value silently wins.
  EXPECT_EQ(testing::read_error<AgentOp>(R"({"id":"a","id":"b"})"), "duplicate field `id`");
  EXPECT_EQ(testing::read_error<ConcurrencyReport>(R"({"level":"l5","serializable":true,"anomalies":[]})"),
            "unknown variant `l5`, expected one of `l0`, `l1`, `l2`, `l3`, `l4`");
  // A report must spell out `serializable`. The default of true in the struct does not stand in
  // for a missing member, whereas an operation may leave out everything but its id.
  EXPECT_EQ(testing::read_error<ConcurrencyReport>(R"({"level":"l4","anomalies":[]})"), "missing field `serializable`");
}

// ----- Gate ----------------------------------------------------------------------------------------

ConcurrencyReport report(std::string_view json) { return testing::read<ConcurrencyReport>(json); }

// `serializable` is true so that whatever the gate decides follows from the findings alone. Their
// levels are l1, l2, l0 and l3 in this order, which the expected dispositions below follow.
const char* kOneOfEach = R"({"level":"l0","serializable":true,"anomalies":[
  {"anomaly":"stale_generation","key":"x","ops":["a","b"],"explanation":"e1"},
  {"anomaly":"phantom_tool","key":"t","ops":["a","b"],"explanation":"e2"},
  {"anomaly":"causal_cascade","key":"c","ops":["d","c"],"explanation":"e3"},
  {"anomaly":"tool_effect_reorder","key":"y","ops":["a","b"],"explanation":"e4"}]})";

std::vector<Disposition> dispositions(const ConcurrencyGate& g) {
  std::vector<Disposition> out;
  for (const auto& r : g.remediations) out.push_back(r.disposition);
  return out;
}

TEST(ConcurrencyGate, NoFindingsIsSafe) {
  // Even with both thresholds at l4 nothing is held back, because thresholds apply to findings and
  // there are none. The reported level is passed through, and an l1 without findings does not
  // trigger anything by itself.
  for (const char* level : {"l4", "l1"}) {
    auto g = gate_concurrency(report(std::string(R"({"level":")") + level + R"(","serializable":true,"anomalies":[]})"),
                              {ConsistencyLevel::l4, ConsistencyLevel::l4});
    EXPECT_TRUE(g.safe);
    EXPECT_FALSE(g.abort);
    EXPECT_FALSE(g.requires_approval);
    EXPECT_EQ(gax_json::to_string(g.level), std::string("\"") + level + "\"");
  }
}

TEST(ConcurrencyGate, NonSerializableBatchNeedsApproval) {
  auto g = gate_concurrency(report(R"({"level":"l4","serializable":false,"anomalies":[]})"), {});
  EXPECT_FALSE(g.safe);
  EXPECT_FALSE(g.abort);
  EXPECT_TRUE(g.requires_approval);
  EXPECT_EQ(gax_json::to_string(g),
            R"({"safe":false,"level":"l4","abort":false,"remediations":[],"requires_approval":true})");
}

TEST(ConcurrencyGate, DefaultPolicyOneOfEach) {
  auto g = gate_concurrency(report(kOneOfEach), ConcurrencyGatePolicy{});
  // Against the default thresholds of l0 and l1, the stale read at l1 needs approval, the cascade
  // at l0 aborts, and the phantom at l2 and the reorder at l3 lie above both.
  EXPECT_EQ(dispositions(g), (std::vector<Disposition>{Disposition::require_approval, Disposition::auto_remediate,
                                                       Disposition::abort, Disposition::auto_remediate}));
  EXPECT_TRUE(g.abort);
  EXPECT_FALSE(g.requires_approval);  // aborting already
  EXPECT_FALSE(g.safe);
  EXPECT_EQ(
      gax_json::to_string(g.remediations[0]),
      R"({"anomaly":"stale_generation","remediation":{"kind":"reread_and_regenerate","op":"a","key":"x"},"disposition":"require_approval"})");
  EXPECT_EQ(gax_json::to_string(g.remediations[1].remediation), R"({"kind":"pin_tool_registry","op":"a","tool":"t"})");
  EXPECT_EQ(gax_json::to_string(g.remediations[2].remediation),
            R"({"kind":"enforce_causal_order","dependent":"d","cause":"c"})");
  EXPECT_EQ(gax_json::to_string(g.remediations[3].remediation),
            R"({"kind":"serialize_writers","ops":["a","b"],"key":"y"})");
}

TEST(ConcurrencyGate, ThresholdExtremes) {
  auto all = gate_concurrency(report(kOneOfEach), {ConsistencyLevel::l4, ConsistencyLevel::l4});
  // Each finding meets both thresholds here, and abort takes precedence over approval.
  EXPECT_EQ(dispositions(all), std::vector<Disposition>(4, Disposition::abort));
  auto low = gate_concurrency(report(kOneOfEach), {ConsistencyLevel::l0, ConsistencyLevel::l0});
  // Only the cascade at l0 is at or below l0; the stale read at l1 now passes to automatic
  // remediation.
  EXPECT_EQ(dispositions(low), (std::vector<Disposition>{Disposition::auto_remediate, Disposition::auto_remediate,
                                                         Disposition::abort, Disposition::auto_remediate}));
}

TEST(ConcurrencyGate, ShortOpListsAndUncorrectedLevel) {
  auto g = gate_concurrency(report(R"({"level":"l4","serializable":true,"anomalies":[
      {"anomaly":"causal_cascade","key":"c","ops":["d"],"explanation":""},
      {"anomaly":"stale_generation","key":"x","ops":[],"explanation":""}]})"),
                            {});
  // The cause is taken from the second entry of `ops`, not from the key `c`. A missing entry gives
  // an empty string, so short lists do not fail.
  EXPECT_EQ(std::get<EnforceCausalOrder>(g.remediations[0].remediation).cause, "");
  EXPECT_EQ(std::get<RereadAndRegenerate>(g.remediations[1].remediation).op, "");
  // The level is copied from the report even though a cascade would mean l0. The abort comes from
  // the finding's own kind, not from this level.
  EXPECT_EQ(g.level, ConsistencyLevel::l4);
  EXPECT_TRUE(g.abort);
}

TEST(ConcurrencyGate, PolicyReadingAndOrderedValues) {
  // In the positional form the abort threshold comes first and the approval threshold second.
  auto p = testing::read<ConcurrencyGatePolicy>(R"(["l2","l3"])");
  EXPECT_EQ(p.abort_at_or_below, ConsistencyLevel::l2);
  // Both thresholds are required when a policy is read, although the struct has defaults for them.
  EXPECT_EQ(testing::read_error<ConcurrencyGatePolicy>(R"({"abort_at_or_below":"l1"})"),
            "missing field `require_approval_at_or_below`");
  auto v = to_ordered_value(report(kOneOfEach));
  // Members sorted by name would begin with `anomalies`, so this shows that the written order is
  // kept.
  EXPECT_EQ(v.as_object().begin()->key(), "level");
  EXPECT_EQ(display_name(ConsistencyLevel::l3), "L3");
}

}  // namespace
}  // namespace gax_verify
