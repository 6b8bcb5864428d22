// Transitive dependencies of a proposal's actions, over the one dependency function of the action
// layer (gax_ir/dag.hpp). Two actions are ordered exactly when one is in the other's ancestor set.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "gax_ir/actions.hpp"
#include "gax_verify/internal/index_set.hpp"

namespace gax_verify {
inline namespace dag {

// One set per action, in action order: every action it depends on, directly or through others.
// Members are always smaller than the action's own position.
std::vector<IndexSet> transitive_ancestors(std::span<const gax_ir::Action> actions);

// The same closure from precomputed direct edges (one set per action, earlier positions only).
std::vector<IndexSet> transitive_ancestors_from_edges(const std::vector<std::vector<std::size_t>>& edges);

}  // namespace dag
}  // namespace gax_verify
