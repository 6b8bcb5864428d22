#include "gax_verify/concurrency.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "gax_ir/interrupt.hpp"
#include "gax_json/record.hpp"
#include "gax_json/value.hpp"

namespace gax_verify {
inline namespace concurrency {
namespace {

using Set = std::unordered_set<std::string_view>;

Set set_of(const std::vector<std::string>& xs) { return Set(xs.begin(), xs.end()); }

// Entries of `xs` in list order, each once.
std::vector<std::string_view> distinct(const std::vector<std::string>& xs) {
  std::vector<std::string_view> out;
  out.reserve(xs.size());
  if (xs.size() <= 16) {  // the usual few keys: no table to allocate
    for (const auto& x : xs)
      if (std::find(out.begin(), out.end(), x) == out.end()) out.push_back(x);
    return out;
  }
  Set seen;
  for (const auto& x : xs)
    if (seen.insert(x).second) out.push_back(x);
  return out;
}

// An operation's keys, sorted and without repeats: one allocation instead of a hash table each.
class KeySet {
 public:
  KeySet() = default;
  explicit KeySet(const std::vector<std::string>& xs) : keys_(xs.begin(), xs.end()) {
    std::sort(keys_.begin(), keys_.end());
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
  }
  bool contains(std::string_view k) const { return std::binary_search(keys_.begin(), keys_.end(), k); }
  auto begin() const { return keys_.begin(); }
  auto end() const { return keys_.end(); }

 private:
  std::vector<std::string_view> keys_;
};

// Id -> last position bearing it.
std::unordered_map<std::string_view, std::size_t> last_positions(std::span<const AgentOp> ops) {
  std::unordered_map<std::string_view, std::size_t> m;
  for (std::size_t i = 0; i < ops.size(); ++i) m.insert_or_assign(ops[i].id, i);
  return m;
}

bool share(const Set& a, const Set& b) {
  const Set& small = a.size() <= b.size() ? a : b;
  const Set& large = a.size() <= b.size() ? b : a;
  for (auto k : small)
    if (large.contains(k)) return true;
  return false;
}

// The edges "i depends on the operation last bearing id d" (self edges kept), in depends_on order.
struct DependencyGraph {
  std::vector<std::vector<std::size_t>> succ;
  explicit DependencyGraph(std::span<const AgentOp> ops) : DependencyGraph(ops, last_positions(ops)) {}
  DependencyGraph(std::span<const AgentOp> ops, const std::unordered_map<std::string_view, std::size_t>& pos)
      : succ(ops.size()) {
    for (std::size_t i = 0; i < ops.size(); ++i)
      for (const auto& d : ops[i].depends_on)
        if (auto it = pos.find(d); it != pos.end()) succ[i].push_back(it->second);
  }
};

// Strongly connected components, each listed after every component it has an edge to
// (iterative Tarjan).
std::vector<std::vector<std::size_t>> strong_components(const DependencyGraph& g) {
  const std::size_t n = g.succ.size();
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::vector<std::size_t> index(n, none), low(n, 0);
  std::vector<bool> on_stack(n, false);
  std::vector<std::size_t> stack;
  std::vector<std::pair<std::size_t, std::size_t>> frames;  // node, next edge
  std::vector<std::vector<std::size_t>> out;
  std::size_t counter = 0;
  for (std::size_t root = 0; root < n; ++root) {
    if (index[root] != none) continue;
    frames.emplace_back(root, 0);
    index[root] = low[root] = counter++;
    stack.push_back(root);
    on_stack[root] = true;
    while (!frames.empty()) {
      auto& [v, e] = frames.back();
      if (e < g.succ[v].size()) {
        const std::size_t w = g.succ[v][e++];
        if (index[w] == none) {
          index[w] = low[w] = counter++;
          stack.push_back(w);
          on_stack[w] = true;
          frames.emplace_back(w, 0);
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      const std::size_t done = v;
      frames.pop_back();
      if (!frames.empty()) low[frames.back().first] = std::min(low[frames.back().first], low[done]);
      if (low[done] == index[done]) {
        std::vector<std::size_t> component;
        std::size_t w;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          component.push_back(w);
        } while (w != done);
        out.push_back(std::move(component));
      }
    }
  }
  return out;
}

// Marks every node reachable from `from` by a path of one edge or more; `mark` is reused between
// calls, a node counting as marked when it holds `stamp`.
void mark_reachable(const std::vector<std::vector<std::size_t>>& edges, std::size_t from,
                    std::vector<std::size_t>& mark, std::size_t stamp) {
  std::vector<std::size_t> todo;
  for (std::size_t w : edges[from])
    if (mark[w] != stamp) {
      mark[w] = stamp;
      todo.push_back(w);
    }
  while (!todo.empty()) {
    gax_ir::poll_interrupt();
    const std::size_t v = todo.back();
    todo.pop_back();
    for (std::size_t w : edges[v])
      if (mark[w] != stamp) {
        mark[w] = stamp;
        todo.push_back(w);
      }
  }
}

// Whether the writers of one key are all causally ordered, without looking at their pairs. With
// every id borne once, "reaches" is the reachability of the dependency graph, which is transitive:
// writers placed in the order of their strongly connected components (dependencies first) are all
// ordered exactly when each reaches the one before it. Members of one cycle reach one another. A
// path between two writers only passes components placed between theirs, so the searches of one
// key cover disjoint stretches of the order and together take time linear in the graph. Where an
// id is borne twice nothing is decided here.
class CausalChains {
 public:
  CausalChains(std::span<const AgentOp> ops, const DependencyGraph& g,
               const std::unordered_map<std::string_view, std::size_t>& pos)
      : g_(g), usable_(pos.size() == ops.size()) {}  // else an id borne twice

  // `writers`: distinct positions. Scratch space is the caller's, reused between keys.
  bool totally_ordered(const std::vector<std::size_t>& writers, std::vector<std::size_t>& sorted) const {
    if (!usable_) return false;
    if (!placed_) place();
    sorted.assign(writers.begin(), writers.end());
    std::sort(sorted.begin(), sorted.end(), [&](std::size_t x, std::size_t y) { return order_[x] < order_[y]; });
    for (std::size_t t = 0; t + 1 < sorted.size(); ++t)
      if (!reaches(sorted[t + 1], sorted[t])) return false;
    return true;
  }

 private:
  // The components, placed once a key with several writers asks.
  void place() const {
    placed_ = true;
    const DependencyGraph& g = g_;
    const std::size_t n = g.succ.size();
    const auto components = strong_components(g);  // dependencies first
    order_.assign(n, 0);
    cyclic_.assign(components.size(), false);
    for (std::size_t c = 0; c < components.size(); ++c) {
      for (std::size_t v : components[c]) order_[v] = c;
      if (components[c].size() > 1) cyclic_[c] = true;
    }
    for (std::size_t v = 0; v < n; ++v)
      for (std::size_t w : g.succ[v])
        if (w == v) cyclic_[order_[v]] = true;
    mark_.assign(n, 0);
  }

  // A path of one edge or more from `from` to `to` (placed no later), through components placed
  // between the two.
  bool reaches(std::size_t from, std::size_t to) const {
    if (order_[from] == order_[to]) return cyclic_[order_[to]];
    const std::size_t stamp = ++walks_;
    todo_.clear();
    todo_.push_back(from);
    while (!todo_.empty()) {
      gax_ir::poll_interrupt();
      const std::size_t v = todo_.back();
      todo_.pop_back();
      for (std::size_t w : g_.succ[v]) {
        // Into the target's component: the target itself, or a member of its cycle.
        if (order_[w] == order_[to]) return true;
        if (order_[w] < order_[to] || mark_[w] == stamp) continue;
        mark_[w] = stamp;
        todo_.push_back(w);
      }
    }
    return false;
  }

  const DependencyGraph& g_;
  bool usable_ = false;
  mutable bool placed_ = false;
  mutable std::vector<std::size_t> order_;  // the place of the operation's component
  mutable std::vector<bool> cyclic_;        // per component: its members reach one another
  mutable std::vector<std::size_t> mark_;
  mutable std::vector<std::size_t> todo_;
  mutable std::size_t walks_ = 0;
};

}  // namespace

ConsistencyLevel level_of(ConcurrencyAnomaly anomaly) {
  switch (anomaly) {
    case ConcurrencyAnomaly::causal_cascade: return ConsistencyLevel::l0;
    case ConcurrencyAnomaly::stale_generation: return ConsistencyLevel::l1;
    case ConcurrencyAnomaly::phantom_tool: return ConsistencyLevel::l2;
    case ConcurrencyAnomaly::tool_effect_reorder: return ConsistencyLevel::l3;
  }
  return ConsistencyLevel::l4;
}

std::string_view display_name(ConsistencyLevel level) {
  static constexpr std::string_view names[] = {"L0", "L1", "L2", "L3", "L4"};
  return names[static_cast<int>(level)];
}

std::vector<std::string> read_keys(const AgentOp& op) {
  std::vector<std::string> out = op.read_set;
  for (const auto& t : op.tools_read) out.push_back("tool:" + t);
  return out;
}

std::vector<std::string> write_keys(const AgentOp& op) {
  std::vector<std::string> out = op.write_set;
  for (const auto& t : op.tools_written) out.push_back("tool:" + t);
  return out;
}

std::vector<std::set<std::string>> causal_ancestors(std::span<const AgentOp> ops) {
  const DependencyGraph g(ops);
  std::vector<std::set<std::string>> anc(ops.size());
  // Components come successors first, so every set a member copies is already complete. Members of
  // one cycle reach one another, so they share one set: every member's own ids and what the cycle
  // leads to.
  const auto components = strong_components(g);
  std::vector<std::size_t> component_of(ops.size());
  for (std::size_t c = 0; c < components.size(); ++c)
    for (std::size_t v : components[c]) component_of[v] = c;
  for (std::size_t c = 0; c < components.size(); ++c) {
    gax_ir::poll_interrupt();
    std::set<std::string> all;
    for (std::size_t v : components[c]) {
      all.insert(ops[v].depends_on.begin(), ops[v].depends_on.end());
      for (std::size_t w : g.succ[v])
        if (component_of[w] != c) all.insert(anc[w].begin(), anc[w].end());
    }
    for (std::size_t v : components[c]) anc[v] = all;
  }
  return anc;
}

ConcurrencyReport analyze(std::span<const AgentOp> ops) {
  ConcurrencyReport report;
  auto& out = report.anomalies;
  const std::size_t n = ops.size();
  std::vector<KeySet> writes(n), tools_written(n);
  // Per key (and per tool), its writers by commit time: the writers inside a window are one range.
  using ByCommit = std::vector<std::pair<std::uint64_t, std::size_t>>;
  std::unordered_map<std::string_view, ByCommit> key_writers, tool_writers;
  for (std::size_t i = 0; i < n; ++i) {
    writes[i] = KeySet(ops[i].write_set);
    tools_written[i] = KeySet(ops[i].tools_written);
    for (auto k : writes[i]) key_writers[k].emplace_back(ops[i].commit_at, i);
    for (auto t : tools_written[i]) tool_writers[t].emplace_back(ops[i].commit_at, i);
  }
  for (auto* table : {&key_writers, &tool_writers})
    for (auto& [k, list] : *table) std::sort(list.begin(), list.end());
  // The operation first bearing each id, as a dependency names it.
  std::unordered_map<std::string_view, std::size_t> first_position;
  for (std::size_t i = 0; i < n; ++i) first_position.try_emplace(ops[i].id, i);

  std::vector<std::size_t> in_window_ops;
  for (std::size_t i = 0; i < n; ++i) {
    gax_ir::poll_interrupt();
    const AgentOp& a = ops[i];
    // Keys both read and written by i, in read order.
    std::vector<std::string_view> rw;
    for (auto k : distinct(a.read_set))
      if (writes[i].contains(k)) rw.push_back(k);
    const auto tools = distinct(a.tools_read);
    // The operations committing strictly inside i's window that write one of those keys or tools.
    in_window_ops.clear();
    auto collect = [&](const std::unordered_map<std::string_view, ByCommit>& table, std::string_view k) {
      auto it = table.find(k);
      if (it == table.end() || a.commit_at == 0) return;
      const auto& list = it->second;
      auto lo = std::upper_bound(list.begin(), list.end(), std::pair{a.read_at, static_cast<std::size_t>(-1)});
      auto hi = std::lower_bound(lo, list.end(), std::pair{a.commit_at, std::size_t{0}});
      for (; lo != hi; ++lo)
        if (lo->second != i) in_window_ops.push_back(lo->second);
    };
    for (auto k : rw) collect(key_writers, k);
    for (auto t : tools) collect(tool_writers, t);
    std::sort(in_window_ops.begin(), in_window_ops.end());
    in_window_ops.erase(std::unique(in_window_ops.begin(), in_window_ops.end()), in_window_ops.end());
    for (std::size_t j : in_window_ops) {
      gax_ir::poll_interrupt();
      const AgentOp& b = ops[j];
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
    for (const auto& d : a.depends_on) {
      auto it = first_position.find(d);
      if (it == first_position.end() || it->second == i) continue;
      if (ops[it->second].commit_at > a.commit_at) {
        out.push_back(
            {ConcurrencyAnomaly::causal_cascade,
             d,
             {a.id, d},
             "op '" + a.id + "' causally depends on '" + d + "' but committed before it (causality violated)"});
      }
    }
  }

  // Pairs i < j writing a common key with overlapping windows: per key, a sweep over the writers by
  // read time keeps those whose window is still open. A window that ends before it starts is
  // compared with every other writer of the key.
  const auto pos = last_positions(ops);
  const DependencyGraph g(ops, pos);
  const CausalChains chains(ops, g, pos);
  std::vector<std::pair<std::size_t, std::size_t>> overlapping;
  {
    std::unordered_map<std::string_view, std::vector<std::size_t>> write_set_writers;
    for (std::size_t i = 0; i < n; ++i)
      for (auto k : distinct(ops[i].write_set)) write_set_writers[k].push_back(i);
    std::vector<std::size_t> chain_scratch;
    auto overlap = [&](std::size_t x, std::size_t y) {
      return ops[x].read_at <= ops[y].commit_at && ops[y].read_at <= ops[x].commit_at;
    };
    auto note = [&](std::size_t x, std::size_t y) { overlapping.emplace_back(std::min(x, y), std::max(x, y)); };
    std::vector<std::size_t> proper, inverted;
    using Open = std::pair<std::uint64_t, std::size_t>;  // commit time, position
    std::vector<Open> open;
    for (auto& [k, list] : write_set_writers) {
      if (list.size() < 2) continue;
      // Writers that all follow one another through their dependencies leave no pair to report.
      if (chains.totally_ordered(list, chain_scratch)) continue;
      proper.clear();
      inverted.clear();
      for (std::size_t x : list) (ops[x].read_at <= ops[x].commit_at ? proper : inverted).push_back(x);
      for (std::size_t x : inverted)
        for (std::size_t y : list)
          if (y != x && overlap(x, y)) note(x, y);
      std::sort(proper.begin(), proper.end(), [&](std::size_t x, std::size_t y) {
        return std::pair{ops[x].read_at, x} < std::pair{ops[y].read_at, y};
      });
      open.clear();
      for (std::size_t x : proper) {
        // Windows that closed before this one opened leave the heap (a min-heap on commit time).
        while (!open.empty() && open.front().first < ops[x].read_at) {
          std::pop_heap(open.begin(), open.end(), std::greater<>{});
          open.pop_back();
        }
        for (const auto& [commit, y] : open) {
          gax_ir::poll_interrupt();
          note(x, y);
        }
        open.emplace_back(ops[x].commit_at, x);
        std::push_heap(open.begin(), open.end(), std::greater<>{});
      }
    }
    std::sort(overlapping.begin(), overlapping.end());
    overlapping.erase(std::unique(overlapping.begin(), overlapping.end()), overlapping.end());
  }

  // An ordered pair is causally linked when one reaches, through dependencies, the operation last
  // bearing the other's id; each first operation's reach is walked once for all its pairs.
  std::vector<std::vector<std::size_t>> pred(n);
  for (std::size_t v = 0; v < n; ++v)
    for (std::size_t w : g.succ[v]) pred[w].push_back(v);
  // Marks hold the number of the walk that reached them; a walk's number is never reused, so
  // what an earlier walk left behind never passes for this one's.
  std::vector<std::size_t> reached_from(n, 0), reaching(n, 0);
  std::size_t walks = 0, from_walk = 0, to_walk = 0;
  std::size_t walked_from = static_cast<std::size_t>(-1), walked_to = static_cast<std::size_t>(-1);
  for (const auto& [i, j] : overlapping) {
    gax_ir::poll_interrupt();
    const AgentOp& a = ops[i];
    const AgentOp& b = ops[j];
    if (walked_from != i) {
      from_walk = ++walks;
      mark_reachable(g.succ, i, reached_from, from_walk);
      walked_from = i;
    }
    if (reached_from[pos.at(b.id)] == from_walk) continue;  // b's id is among a's ancestors
    const std::size_t target = pos.at(a.id);
    if (walked_to != target) {
      to_walk = ++walks;
      mark_reachable(pred, target, reaching, to_walk);
      walked_to = target;
    }
    if (reaching[j] == to_walk) continue;  // a's id is among b's ancestors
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

  ConsistencyLevel level = ConsistencyLevel::l4;
  for (const auto& f : out) level = std::min(level, level_of(f.anomaly));
  report.level = level;
  report.serializable = is_conflict_serializable(ops);
  return report;
}

std::vector<std::set<std::size_t>> serialization_graph(std::span<const AgentOp> ops) {
  const std::size_t n = ops.size();
  std::vector<std::vector<std::string>> rk(n), wk(n);
  std::vector<Set> reads(n), writes(n);
  for (std::size_t i = 0; i < n; ++i) {
    rk[i] = read_keys(ops[i]);
    wk[i] = write_keys(ops[i]);
    reads[i] = set_of(rk[i]);
    writes[i] = set_of(wk[i]);
  }
  std::vector<std::set<std::size_t>> succ(n);
  const auto pos = last_positions(ops);
  for (std::size_t v = 0; v < n; ++v) {
    for (const auto& d : ops[v].depends_on) {
      auto it = pos.find(d);
      if (it != pos.end() && it->second != v) succ[it->second].insert(v);
    }
  }
  for (std::size_t v = 0; v < n; ++v) {
    for (std::size_t w = 0; w < n; ++w) {
      gax_ir::poll_interrupt();
      if (v == w) continue;
      const AgentOp& a = ops[v];
      const AgentOp& b = ops[w];
      if (share(writes[v], writes[w])) {
        bool v_first;
        if (a.commit_at != b.commit_at)
          v_first = a.commit_at < b.commit_at;
        else if (a.id != b.id)
          v_first = a.id < b.id;  // byte-wise; a proper prefix is smaller
        else
          v_first = true;
        if (v_first)
          succ[v].insert(w);
        else
          succ[w].insert(v);
      }
      if (share(reads[w], writes[v])) {
        if (b.read_at < a.commit_at)
          succ[w].insert(v);
        else
          succ[v].insert(w);
      }
    }
  }
  return succ;
}

// The precedence graph of serialization_graph, reduced: the writers of a key are totally ordered by
// (commit time, id), so a chain between neighbours stands for every pair, and a reader needs an
// edge only to the first writer after its read and from the last writer at or before it. The
// reduced graph has a cycle exactly when the full one does, and grows with the accesses, not with
// the square of one key's writers.
bool is_conflict_serializable(std::span<const AgentOp> ops) {
  const std::size_t n = ops.size();
  std::vector<std::vector<std::size_t>> succ(n);
  {
    const auto pos = last_positions(ops);
    for (std::size_t v = 0; v < n; ++v)
      for (const auto& d : ops[v].depends_on)
        if (auto it = pos.find(d); it != pos.end() && it->second != v) succ[it->second].push_back(v);
  }
  struct Access {
    std::vector<std::size_t> readers, writers;
  };
  // Keys as read_keys and write_keys spell them; only the tool keys need texts of their own.
  std::deque<std::string> tool_keys;
  std::unordered_map<std::string_view, Access> keys;
  keys.reserve(n);
  auto note = [](std::vector<std::size_t>& list, std::size_t i) {
    if (list.empty() || list.back() != i) list.push_back(i);
  };
  for (std::size_t i = 0; i < n; ++i) {
    const AgentOp& op = ops[i];
    for (const auto& k : op.read_set) note(keys[k].readers, i);
    for (const auto& t : op.tools_read) note(keys[tool_keys.emplace_back("tool:" + t)].readers, i);
    for (const auto& k : op.write_set) note(keys[k].writers, i);
    for (const auto& t : op.tools_written) note(keys[tool_keys.emplace_back("tool:" + t)].writers, i);
  }
  std::vector<std::size_t> rank(n, 0);  // a writer's place in its key's order, for the key at hand
  for (auto& [key, access] : keys) {
    // Repeated keys in one operation's list may still leave an operation twice, not adjacent.
    auto& w = access.writers;
    std::sort(w.begin(), w.end());
    w.erase(std::unique(w.begin(), w.end()), w.end());
    auto& r = access.readers;
    std::sort(r.begin(), r.end());
    r.erase(std::unique(r.begin(), r.end()), r.end());
    if (w.empty()) continue;
    std::sort(w.begin(), w.end(), [&](std::size_t x, std::size_t y) {
      if (ops[x].commit_at != ops[y].commit_at) return ops[x].commit_at < ops[y].commit_at;
      return ops[x].id < ops[y].id;
    });
    for (std::size_t t = 0; t + 1 < w.size(); ++t) {
      // Two writers of one key with the same commit time and id each precede the other.
      if (ops[w[t]].commit_at == ops[w[t + 1]].commit_at && ops[w[t]].id == ops[w[t + 1]].id) return false;
      succ[w[t]].push_back(w[t + 1]);
    }
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    for (std::size_t t = 0; t < w.size(); ++t) rank[w[t]] = t;
    for (std::size_t reader : r) {
      // The first writer committing after the read, and the last one before; a reader that is also
      // a writer of the key is no neighbour of itself.
      const auto first_after = static_cast<std::size_t>(
          std::upper_bound(w.begin(), w.end(), ops[reader].read_at,
                           [&](std::uint64_t at, std::size_t x) { return at < ops[x].commit_at; }) -
          w.begin());
      const bool writes_too = rank[reader] < w.size() && w[rank[reader]] == reader;
      const std::size_t self = writes_too ? rank[reader] : none;
      std::size_t after = first_after == self ? first_after + 1 : first_after;
      if (after < w.size()) succ[reader].push_back(w[after]);
      if (first_after > 0) {
        std::size_t before = first_after - 1;
        if (before == self) before = before == 0 ? none : before - 1;
        if (before != none) succ[w[before]].push_back(reader);
      }
    }
  }
  // Kahn's walk: every node leaves exactly when the graph has no cycle.
  std::vector<std::size_t> indegree(n, 0);
  for (const auto& list : succ)
    for (std::size_t w : list) ++indegree[w];
  std::vector<std::size_t> ready;
  for (std::size_t v = 0; v < n; ++v)
    if (indegree[v] == 0) ready.push_back(v);
  std::size_t left = n;
  while (!ready.empty()) {
    const std::size_t v = ready.back();
    ready.pop_back();
    --left;
    for (std::size_t w : succ[v])
      if (--indegree[w] == 0) ready.push_back(w);
  }
  return left == 0;
}

ConcurrencyGate gate_concurrency(const ConcurrencyReport& report, const ConcurrencyGatePolicy& policy) {
  ConcurrencyGate gate;
  bool approval = false;
  for (const auto& f : report.anomalies) {
    const ConsistencyLevel level = level_of(f.anomaly);
    Disposition d = level <= policy.abort_at_or_below              ? Disposition::abort
                    : level <= policy.require_approval_at_or_below ? Disposition::require_approval
                                                                   : Disposition::auto_remediate;
    const std::string op0 = f.ops.size() > 0 ? f.ops[0] : std::string();
    const std::string op1 = f.ops.size() > 1 ? f.ops[1] : std::string();
    Remediation rem;
    switch (f.anomaly) {
      case ConcurrencyAnomaly::stale_generation: rem = RereadAndRegenerate{op0, f.key}; break;
      case ConcurrencyAnomaly::phantom_tool: rem = PinToolRegistry{op0, f.key}; break;
      case ConcurrencyAnomaly::causal_cascade: rem = EnforceCausalOrder{op0, op1}; break;
      case ConcurrencyAnomaly::tool_effect_reorder: rem = SerializeWriters{f.ops, f.key}; break;
    }
    if (d == Disposition::abort) gate.abort = true;
    if (d == Disposition::require_approval) approval = true;
    gate.remediations.push_back({f.anomaly, std::move(rem), d});
  }
  gate.safe = report.anomalies.empty() && report.serializable;
  gate.level = report.level;
  gate.requires_approval = !gate.abort && (approval || !report.serializable);
  return gate;
}

gax_json::Value to_ordered_value(const ConcurrencyReport& report) {
  return gax_json::parse_in_order(gax_json::to_string(report));
}
gax_json::Value to_ordered_value(const ConcurrencyGate& gate) {
  return gax_json::parse_in_order(gax_json::to_string(gate));
}

}  // namespace concurrency
}  // namespace gax_verify

using gax_json::field;
namespace gv = gax_verify;

GAX_JSON_RECORD(gv::AgentOp, "AgentOp", field("id", &gv::AgentOp::id), field("agent", &gv::AgentOp::agent).defaulted(),
                field("read_set", &gv::AgentOp::read_set).defaulted(),
                field("write_set", &gv::AgentOp::write_set).defaulted(),
                field("tools_read", &gv::AgentOp::tools_read).defaulted(),
                field("tools_written", &gv::AgentOp::tools_written).defaulted(),
                field("depends_on", &gv::AgentOp::depends_on).defaulted(),
                field("read_at", &gv::AgentOp::read_at).defaulted(),
                field("commit_at", &gv::AgentOp::commit_at).defaulted())

GAX_JSON_ENUM(gv::ConcurrencyAnomaly, "ConcurrencyAnomaly",
              (gv::ConcurrencyAnomaly::stale_generation, "stale_generation"),
              (gv::ConcurrencyAnomaly::phantom_tool, "phantom_tool"),
              (gv::ConcurrencyAnomaly::causal_cascade, "causal_cascade"),
              (gv::ConcurrencyAnomaly::tool_effect_reorder, "tool_effect_reorder"))

GAX_JSON_ENUM(gv::ConsistencyLevel, "ConsistencyLevel", (gv::ConsistencyLevel::l0, "l0"),
              (gv::ConsistencyLevel::l1, "l1"), (gv::ConsistencyLevel::l2, "l2"), (gv::ConsistencyLevel::l3, "l3"),
              (gv::ConsistencyLevel::l4, "l4"))

GAX_JSON_RECORD(gv::AnomalyFinding, "AnomalyFinding", field("anomaly", &gv::AnomalyFinding::anomaly),
                field("key", &gv::AnomalyFinding::key), field("ops", &gv::AnomalyFinding::ops),
                field("explanation", &gv::AnomalyFinding::explanation))

GAX_JSON_RECORD(gv::ConcurrencyReport, "ConcurrencyReport", field("level", &gv::ConcurrencyReport::level),
                field("serializable", &gv::ConcurrencyReport::serializable),
                field("anomalies", &gv::ConcurrencyReport::anomalies))

GAX_JSON_RECORD(gv::ConcurrencyGatePolicy, "ConcurrencyGatePolicy",
                field("abort_at_or_below", &gv::ConcurrencyGatePolicy::abort_at_or_below),
                field("require_approval_at_or_below", &gv::ConcurrencyGatePolicy::require_approval_at_or_below))

GAX_JSON_ENUM(gv::Disposition, "Disposition", (gv::Disposition::auto_remediate, "auto_remediate"),
              (gv::Disposition::require_approval, "require_approval"), (gv::Disposition::abort, "abort"))

GAX_JSON_RECORD(gv::RereadAndRegenerate, "RereadAndRegenerate", field("op", &gv::RereadAndRegenerate::op),
                field("key", &gv::RereadAndRegenerate::key))
GAX_JSON_RECORD(gv::PinToolRegistry, "PinToolRegistry", field("op", &gv::PinToolRegistry::op),
                field("tool", &gv::PinToolRegistry::tool))
GAX_JSON_RECORD(gv::EnforceCausalOrder, "EnforceCausalOrder", field("dependent", &gv::EnforceCausalOrder::dependent),
                field("cause", &gv::EnforceCausalOrder::cause))
GAX_JSON_RECORD(gv::SerializeWriters, "SerializeWriters", field("ops", &gv::SerializeWriters::ops),
                field("key", &gv::SerializeWriters::key))
GAX_JSON_TAGGED(gv::Remediation, "Remediation", "kind", (gv::RereadAndRegenerate, "reread_and_regenerate"),
                (gv::PinToolRegistry, "pin_tool_registry"), (gv::EnforceCausalOrder, "enforce_causal_order"),
                (gv::SerializeWriters, "serialize_writers"))

GAX_JSON_RECORD(gv::GatedRemediation, "GatedRemediation", field("anomaly", &gv::GatedRemediation::anomaly),
                field("remediation", &gv::GatedRemediation::remediation),
                field("disposition", &gv::GatedRemediation::disposition))

GAX_JSON_RECORD(gv::ConcurrencyGate, "ConcurrencyGate", field("safe", &gv::ConcurrencyGate::safe),
                field("level", &gv::ConcurrencyGate::level), field("abort", &gv::ConcurrencyGate::abort),
                field("remediations", &gv::ConcurrencyGate::remediations),
                field("requires_approval", &gv::ConcurrencyGate::requires_approval).defaulted())
