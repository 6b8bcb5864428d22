// Learning after a run: the trace events of its results, the memory engine's skill distillation
// over them, and the learning step itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gax_engine/runtime.hpp"
#include "gax_memory/distill.hpp"
#include "gax_memory/engine.hpp"

namespace gax_engine::executor {

// The trace kind of a success that the proposal's rollback undid (reward 0.0, like a failure).
inline constexpr std::string_view kRolledBackKind = "action_rolled_back";

// The trace event of one result: its kind and reward by status (rejected "action_rejected" 0.0,
// succeeded "action_succeeded" 1.0 or, rolled back, kRolledBackKind 0.0, failed "action_failed"
// 0.0, skipped "action_skipped" without reward, any other "unknown"), the action's tool, and the
// result's duration; no data and no states.
gax_memory::TraceEvent trace_event(const gax_ir::ActionResult& r, std::optional<std::string> tool);
// The tool of the proposal's action with that id, if there is one.
std::optional<std::string> tool_of(const std::unordered_map<std::string_view, const gax_ir::Action*>& by_id,
                                   const std::string& id);

// The learning trace of a run's results (see trace_event): "error" and "output" in data, no states.
std::vector<gax_memory::TraceEvent> learning_trace(const gax_ir::ProposalResult& result,
                                                   const gax_ir::ActionProposal& proposal);

// The memory engine's skill distillation over a trace: nothing without an inference handle;
// otherwise one generation for the successes and one for the failures (each when non-empty) with
// temperature 0.3, top-p 0.9, at most 1024 tokens and the engine's evolution model; a failed
// generation adds nothing.
Task<std::vector<gax_memory::DistilledSkill>> distill_skills(gax_memory::RoderorEngine& engine,
                                                             const std::vector<gax_memory::TraceEvent>& trace);

// The learning step after a run; only with learning on and a memory engine attached.
Task<void> learn_after_run(const Runtime& rt, const gax_ir::ProposalResult& result,
                           const gax_ir::ActionProposal& proposal, const std::optional<RuntimeScope>& scope);

}  // namespace gax_engine::executor
