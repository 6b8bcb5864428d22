// finish_levels, the end of a run's levels: commit, or rollback with its durability report.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_engine/runtime.hpp"
#include "gax_state/state_store.hpp"

namespace gax_engine::executor {

struct LevelsEnd {
  const gax_ir::ActionProposal& proposal;
  std::vector<gax_ir::ActionResult>& results;  // rewritten in place (marking, durability error)
  const gax_state::StateMap& snapshot;
  std::size_t transition_count = 0;
  bool aborted = false;
  const std::optional<RuntimeScope>& scope;
  const std::string& digest;
};

// Commits (state_committed; answers not_rolled_back) or rolls back to the snapshot and reports how
// durable that was.
Task<RollbackDurability> finish_levels(Runtime& rt, LevelsEnd end);

// The error texts a rollback adds to a result; the durability itself travels as
// RollbackDurability, never as these texts.
inline constexpr std::string_view kRollbackNotPublished =
    "durable state rollback failed before publication; in-memory state and idempotency entries were preserved";
inline constexpr std::string_view kRollbackDirectoryUnknown =
    "state rollback was published but parent-directory durability is unknown; idempotency entries were invalidated "
    "for exact retry";
inline constexpr std::string_view kRolledBackError =
    "proposal aborted; state effects were rolled back; external effects may remain and were not undone";

// Returns context + ": " + detail and adds it to the first result that did not succeed (after its
// own error and "; ", or as its error); when every result succeeded no result changes.
std::string record_rollback_durability_error(std::vector<gax_ir::ActionResult>& results, std::string_view context,
                                             std::string_view detail);

// The change set of a run: action id -> that action's state changes, for the succeeded results
// that changed at least one key, ordered by action id.
std::map<std::string, gax_json::Value> change_set(const std::vector<gax_ir::ActionResult>& results);

}  // namespace gax_engine::executor
