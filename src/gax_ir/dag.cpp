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

std::vector<std::string> to_strings(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

struct KeyState {
  std::optional<std::size_t> last_writer;
  std::vector<std::size_t> accessors;  // every earlier reader and writer, ascending
};

void note_access(KeyState& s, std::size_t i) {
  if (s.accessors.empty() || s.accessors.back() != i) s.accessors.push_back(i);
}

}  // namespace

std::vector<std::string> graph_read_keys(const Action& action) { return to_strings(read_views(action)); }

std::vector<std::string> graph_write_keys(const Action& action) { return to_strings(write_views(action)); }

std::vector<EdgeSet> dependency_edges(std::span<const Action> actions) {
  std::vector<EdgeSet> edges(actions.size());
  std::unordered_map<std::string_view, KeyState> keys;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const auto reads = read_views(actions[i]);
    const auto writes = write_views(actions[i]);
    // Edges come from the state before this action; it is entered afterwards, so no self edge.
    for (auto k : reads) {
      auto it = keys.find(k);
      if (it != keys.end() && it->second.last_writer) edges[i].insert(*it->second.last_writer);
    }
    for (auto k : writes) {
      auto it = keys.find(k);
      if (it != keys.end()) edges[i].insert(it->second.accessors.begin(), it->second.accessors.end());
    }
    for (auto k : reads) note_access(keys[k], i);
    for (auto k : writes) {
      KeyState& s = keys[k];
      note_access(s, i);
      s.last_writer = i;
    }
  }
  return edges;
}

std::vector<std::vector<std::size_t>> build_dag(std::span<const Action> actions) {
  const auto edges = dependency_edges(actions);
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
