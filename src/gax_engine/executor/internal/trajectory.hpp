// Trajectory records of proposal runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gax_engine/runtime.hpp"
#include "gax_memory/distill.hpp"
#include "gax_memory/trajectory.hpp"

namespace gax_engine::executor {

// The trace events of a run's results (see trace_event): "error" in data, state_before from the
// pre-action map and state_after from the result's state changes.
std::vector<gax_memory::TraceEvent> trajectory_trace(const gax_ir::ProposalResult& result,
                                                     const gax_ir::ActionProposal& plan,
                                                     const PreActionStateMap& state_before);

// Files one trajectory record; nothing without a store; the store's error text on failure.
Task<std::optional<std::string>> persist_trajectory(const Runtime& rt, const gax_ir::ActionProposal& proposal,
                                                    const gax_ir::ActionProposal& plan,
                                                    const gax_ir::ProposalResult& result,
                                                    gax_memory::trajectory::TrajectoryOutcome outcome,
                                                    std::uint32_t replan_attempts,
                                                    const PreActionStateMap& state_before);

}  // namespace gax_engine::executor
