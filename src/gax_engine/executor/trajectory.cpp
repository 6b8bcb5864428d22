// Trajectory records: one per proposal run, its results as trace events with the state each
// action found and left, filed in the runtime's trajectory store.
#include "gax_engine/executor/internal/trajectory.hpp"

#include <utility>

#include "gax_base/time.hpp"
#include "gax_engine/executor/internal/common.hpp"
#include "gax_engine/executor/internal/learning.hpp"

namespace gax_engine::executor {

std::vector<gax_memory::TraceEvent> trajectory_trace(const gax_ir::ProposalResult& result,
                                                     const gax_ir::ActionProposal& plan,
                                                     const PreActionStateMap& state_before) {
  const auto by_id = actions_by_id(plan);
  std::vector<gax_memory::TraceEvent> trace;
  trace.reserve(result.results.size());
  for (const auto& r : result.results) {
    auto e = trace_event(r, tool_of(by_id, r.action_id));
    gax_json::Object data;
    if (r.error) data["error"] = *r.error;
    e.data = std::move(data);
    if (auto it = state_before.find(r.action_id); it != state_before.end()) e.state_before = it->second;
    if (!r.state_changes.empty()) {
      e.state_after = std::map<std::string, gax_json::Value>(r.state_changes.begin(), r.state_changes.end());
    }
    trace.push_back(std::move(e));
  }
  return trace;
}

Task<std::optional<std::string>> persist_trajectory(const Runtime& rt, const gax_ir::ActionProposal& proposal,
                                                    const gax_ir::ActionProposal& plan,
                                                    const gax_ir::ProposalResult& result,
                                                    gax_memory::trajectory::TrajectoryOutcome outcome,
                                                    std::uint32_t replan_attempts,
                                                    const PreActionStateMap& state_before) {
  if (!rt.trajectories) co_return std::nullopt;
  gax_memory::trajectory::Trajectory record;
  record.proposal_id = proposal.id;
  record.source = proposal.source;
  record.action_count = plan.actions.size();
  record.events = trajectory_trace(result, plan, state_before);
  record.outcome = outcome;
  record.timestamp = rt.clock->utc_now();
  record.duration_ms = result.cost.total_duration_ms;
  record.replan_attempts = replan_attempts;
  // The store appends and syncs a file: blocking work goes to the blocking pool.
  auto store = rt.trajectories;
  // One append: short, so a cancelled wait lets it finish.
  auto job = [store, record = std::move(record)](std::stop_token) -> std::optional<std::string> {
    auto r = store->append(record);
    if (!r) return r.error().message;
    return std::nullopt;
  };
  auto write = gax_async::spawn_blocking(std::move(job));
  co_return co_await std::move(write);
}

}  // namespace gax_engine::executor
