// Which daemon methods an agent's token may be scoped to, and the canonical form of the list.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace gax_supervisor {

// The agent-usable daemon methods, built once per process from the compiled-in inventory.
const std::set<std::string>& method_inventory();

// Absent stays absent. A present list with entries outside the inventory is left as it was and
// the entries come back sorted and without repeats; otherwise it is sorted and deduplicated.
std::optional<std::vector<std::string>> normalize_method_allowlist(std::optional<std::vector<std::string>>& list);

}  // namespace gax_supervisor
