// The end of a run's levels (commit or rollback with its durability report), learning after a
// run, and trajectory records.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "gax_engine/runtime.hpp"
#include "gax_roderor/trajectory.hpp"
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
Task<RollbackDurability> finish_levels(const Runtime& rt, LevelsEnd end);

// The learning step after a run; only with learning on and a memory engine attached.
Task<void> learn_after_run(const Runtime& rt, const gax_ir::ProposalResult& result,
                           const gax_ir::ActionProposal& proposal, const std::optional<RuntimeScope>& scope);

// Files one trajectory record; nothing without a store; the store's error text on failure.
Task<std::optional<std::string>> persist_trajectory(const Runtime& rt, const gax_ir::ActionProposal& proposal,
                                                    const gax_ir::ActionProposal& plan,
                                                    const gax_ir::ProposalResult& result,
                                                    gax_roderor::trajectory::TrajectoryOutcome outcome,
                                                    std::uint32_t replan_attempts, const PreActionStateMap& state_before);

}  // namespace gax_engine::executor
