// The end of a run's levels (commit or rollback with its durability report), learning after a
// run, and trajectory records.
#pragma once

#include <cstddef>
#include <map>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "gax_engine/runtime.hpp"
#include "gax_memory/distill.hpp"
#include "gax_memory/engine.hpp"
#include "gax_memory/trajectory.hpp"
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

// The trace kind of a success that the proposal's rollback undid (reward 0.0, like a failure).
inline constexpr std::string_view kRolledBackKind = "action_rolled_back";

// Returns context + ": " + detail and adds it to the first result that did not succeed (after its
// own error and "; ", or as its error); when every result succeeded no result changes.
std::string record_rollback_durability_error(std::vector<gax_ir::ActionResult>& results, std::string_view context,
                                             std::string_view detail);

// The change set of a run: action id -> that action's state changes, for the succeeded results
// that changed at least one key, ordered by action id.
std::map<std::string, gax_json::Value> change_set(const std::vector<gax_ir::ActionResult>& results);

// The trace events of a run's results (a rolled-back success has the kind kRolledBackKind and
// reward 0.0 in both): the learning trace carries "error" and "output" in data and
// no states; the trajectory trace carries "error" only, state_before from the pre-action map and
// state_after from the result's state changes.
std::vector<gax_memory::TraceEvent> learning_trace(const gax_ir::ProposalResult& result,
                                                    const gax_ir::ActionProposal& proposal);
std::vector<gax_memory::TraceEvent> trajectory_trace(const gax_ir::ProposalResult& result,
                                                      const gax_ir::ActionProposal& plan,
                                                      const PreActionStateMap& state_before);

// The memory engine's skill distillation over a trace: nothing without an inference handle;
// otherwise one generation for the successes and one for the failures (each when non-empty) with
// temperature 0.3, top-p 0.9, at most 1024 tokens and the engine's evolution model; a failed
// generation adds nothing.
Task<std::vector<gax_memory::DistilledSkill>> distill_skills(gax_memory::RoderorEngine& engine,
                                                              const std::vector<gax_memory::TraceEvent>& trace);

// The learning step after a run; only with learning on and a memory engine attached.
Task<void> learn_after_run(const Runtime& rt, const gax_ir::ProposalResult& result,
                           const gax_ir::ActionProposal& proposal, const std::optional<RuntimeScope>& scope);

// Files one trajectory record; nothing without a store; the store's error text on failure.
Task<std::optional<std::string>> persist_trajectory(const Runtime& rt, const gax_ir::ActionProposal& proposal,
                                                    const gax_ir::ActionProposal& plan,
                                                    const gax_ir::ProposalResult& result,
                                                    gax_memory::trajectory::TrajectoryOutcome outcome,
                                                    std::uint32_t replan_attempts, const PreActionStateMap& state_before);

}  // namespace gax_engine::executor
