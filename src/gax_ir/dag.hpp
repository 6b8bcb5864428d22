// The dependency levels of a proposal's actions, from the state keys they declare.
//
// An action reads the keys of its `state_dependencies`; it writes the keys of its
// `expected_effects` and, for a state_write, the text "key" parameter. `read_set`, `write_set`,
// preconditions and assumptions take no part. An action waits for the nearest earlier writer of
// every key it reads, and an action that writes a key waits for every earlier reader and writer of
// that key. Actions are known by position only; every edge points to an earlier position.
//
// Those full edge lists grow with the square of a run of writes to one key. Where only the order
// matters (levels, ancestors, reachability), `ordering_edges` gives the reduced set with the same
// transitive closure: a writer waits for the nearest earlier writer of the key and the readers
// since that writer.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "gax_ir/actions.hpp"

namespace gax_ir {
inline namespace dag {

// The positions that must finish before an action starts; all smaller than its own, ascending,
// without repeats.
using EdgeSet = std::vector<std::size_t>;

// The keys the graph counts as read (state_dependencies, without repeats, in list order).
std::vector<std::string> graph_read_keys(const Action& action);
// The keys the graph counts as written (the state_write "key" text, then the expected_effects
// keys, without repeats).
std::vector<std::string> graph_write_keys(const Action& action);

// One edge set per action, in action order: every edge the rules above give.
std::vector<EdgeSet> dependency_edges(std::span<const Action> actions);

// One reduced edge set per action, in action order; a subset of dependency_edges with the same
// transitive closure and the same longest paths. Linear in the number of key accesses.
std::vector<EdgeSet> ordering_edges(std::span<const Action> actions);

// Longest-path layering: level 0 holds the actions without edges, and every other action sits one
// level above its deepest dependency. Each level lists positions in ascending order.
std::vector<std::vector<std::size_t>> build_dag(std::span<const Action> actions);

}  // namespace dag
}  // namespace gax_ir
