#include "gax_verify/internal/dag.hpp"

#include "gax_ir/dag.hpp"

namespace gax_verify {
inline namespace dag {

std::vector<IndexSet> transitive_ancestors_from_edges(const std::vector<std::vector<std::size_t>>& edges) {
  std::vector<IndexSet> out(edges.size());
  // Edges point to earlier actions, so every set read here is already complete.
  for (std::size_t i = 0; i < edges.size(); ++i) {
    for (std::size_t d : edges[i]) {
      if (d >= i) continue;  // not produced by the dependency function; keeps the closure acyclic
      out[i].insert(d);
      out[i].merge(out[d]);
    }
  }
  return out;
}

std::vector<IndexSet> transitive_ancestors(std::span<const gax_ir::Action> actions) {
  // The reduced edges have the same closure as the full ones.
  return transitive_ancestors_from_edges(gax_ir::ordering_edges(actions));
}

}  // namespace dag
}  // namespace gax_verify
