#include "gax_ir/dag.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace gax_ir {
inline namespace dag {
namespace {

void push_unique(std::vector<std::string_view>& out, std::string_view key) {
  if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
}

// Views into the action's own texts; valid as long as the action is.
std::vector<std::string_view> read_views(const Action& a) {
  std::vector<std::string_view> out;
  out.reserve(a.state_dependencies.size());
  for (const auto& k : a.state_dependencies) push_unique(out, k);
  return out;
}

std::vector<std::string_view> write_views(const Action& a) {
  std::vector<std::string_view> out;
  if (a.type == ActionType::state_write) {
    auto it = a.parameters.find("key");
    if (it != a.parameters.end() && it->second.is_string()) {
      const auto& s = it->second.get_string();
      out.emplace_back(s.data(), s.size());
    }
  }
  for (const auto& [k, v] : a.expected_effects) push_unique(out, k);
  return out;
}

std::vector<std::string> to_strings(const std::vector<std::string_view>& views) { return {views.begin(), views.end()}; }

struct KeyState {
  std::optional<std::size_t> last_writer;
  std::vector<std::size_t> accessors;       // every earlier reader and writer, ascending (full edges)
  std::vector<std::size_t> recent_readers;  // the readers since the last writer, ascending (reduced edges)
};

void push_back_once(std::vector<std::size_t>& v, std::size_t i) {
  if (v.empty() || v.back() != i) v.push_back(i);
}

// Both edge sets come from one walk; `full` chooses whether a writer waits for every earlier
// accessor or only for the nearest writer and the readers since it.
std::vector<EdgeSet> edges_of(std::span<const Action> actions, bool full) {
  std::vector<EdgeSet> edges(actions.size());
  std::unordered_map<std::string_view, KeyState> keys;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const auto reads = read_views(actions[i]);
    const auto writes = write_views(actions[i]);
    EdgeSet& e = edges[i];
    // Edges come from the state before this action; it is entered afterwards, so no self edge.
    for (auto k : reads) {
      auto it = keys.find(k);
      if (it != keys.end() && it->second.last_writer) e.push_back(*it->second.last_writer);
    }
    for (auto k : writes) {
      auto it = keys.find(k);
      if (it == keys.end()) continue;
      const KeyState& s = it->second;
      if (full) {
        e.insert(e.end(), s.accessors.begin(), s.accessors.end());
      } else {
        if (s.last_writer) e.push_back(*s.last_writer);
        e.insert(e.end(), s.recent_readers.begin(), s.recent_readers.end());
      }
    }
    std::sort(e.begin(), e.end());
    e.erase(std::unique(e.begin(), e.end()), e.end());
    for (auto k : reads) {
      KeyState& s = keys[k];
      if (full) push_back_once(s.accessors, i);
      push_back_once(s.recent_readers, i);
    }
    for (auto k : writes) {
      KeyState& s = keys[k];
      if (full) push_back_once(s.accessors, i);
      s.recent_readers.clear();
      s.last_writer = i;
    }
  }
  return edges;
}

}  // namespace

std::vector<std::string> graph_read_keys(const Action& action) { return to_strings(read_views(action)); }

std::vector<std::string> graph_write_keys(const Action& action) { return to_strings(write_views(action)); }

std::vector<EdgeSet> dependency_edges(std::span<const Action> actions) { return edges_of(actions, true); }

std::vector<EdgeSet> ordering_edges(std::span<const Action> actions) { return edges_of(actions, false); }

std::vector<std::vector<std::size_t>> build_dag(std::span<const Action> actions) {
  // Every full edge is implied by a path of reduced ones, so the longest paths are the same.
  const auto edges = ordering_edges(actions);
  std::vector<std::size_t> level(actions.size(), 0);
  std::size_t depth = 0;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    for (std::size_t dep : edges[i]) level[i] = std::max(level[i], level[dep] + 1);
    depth = std::max(depth, level[i] + 1);
  }
  std::vector<std::vector<std::size_t>> levels(depth);
  for (std::size_t i = 0; i < actions.size(); ++i) levels[level[i]].push_back(i);
  return levels;
}

}  // namespace dag
}  // namespace gax_ir
