// The state of a run inside the engine: the position handed from segment to segment, what a step
// returns, the deliver results kept across a timeout, and the helpers of the drive loop and the
// step executors (templating, conditions, results).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_base/time.hpp"
#include "gax_ir/actions.hpp"
#include "gax_workflow/dedup.hpp"
#include "gax_workflow/engine.hpp"
#include "gax_workflow/error.hpp"
#include "gax_workflow/result.hpp"
#include "gax_workflow/types.hpp"

namespace gax_workflow {

// What a step returns on success.
struct StepResult {
  StageOutput output;
  std::string answer;
  State updates;
  // Keys the step removes from the workflow state (a "delete" state change).
  std::vector<std::string> deletes;
  // Items dedup steps passed on; forgotten again unless the run succeeds.
  PendingSeen seen;
};

// How many stage results a run keeps: the latest ones, when a cycle has run
// more stages than this.
inline constexpr std::size_t kKeptStageResults = 1000;
// How many events the event log of a workflow call keeps (the latest).
inline constexpr std::uint64_t kKeptRunEvents = 10000;

// The position of a run, handed whole into each segment.
struct Cursor {
  std::vector<StageResult> stage_results;
  std::vector<std::string> completed_stage_ids;
  std::string current_stage;
  State state;
  double prior_duration_ms = 0.0;
  std::uint32_t iterations = 0;
  // Items this segment's dedup steps passed on (not part of a checkpoint).
  PendingSeen seen;
  // Stage results dropped to keep the latest kKeptStageResults.
  std::uint64_t dropped_stage_results = 0;
};

// The deliver results of one deliver stage, shared with the loop so the sinks
// already delivered survive a timeout. Made for one stage of one run and shared
// only with the step it awaits, on the parent's threads: a forked child never
// reaches it, so a plain mutex serves.
struct SinkList {
  std::mutex mu;
  std::vector<DeliverSinkResult> entries;
};
void push_sink_result(SinkList& list, DeliverSinkResult r);
// The updates and removals a proposal step's action results ask for, in
// result order (a later change of a key wins).
void add_state_changes(const gax_ir::ProposalResult& pr, StepResult& out);

// ----- Templating -----
// A JSON string's content; any other value's compact JSON text.
std::string render_item(const Value& v);
// Replaces "{{item}}" and "{{index}}" in the JSON form of a step, leaving the
// kinds of steps, handlers and actions, a pattern step's pattern and an
// action's tool as written.
void substitute_in_value(Value& v, std::string_view item_text, std::size_t index);
// Replaces "{{payload}}" in the JSON form of a proposal, leaving each action's
// tool and kind as written.
void substitute_payload_in_value(Value& v, std::string_view payload);
std::expected<StageStep, WorkflowError> template_step(const StageStep& step, std::string_view item_text,
                                                      std::size_t index);
std::expected<gax_ir::ActionProposal, std::string> template_proposal_payload(const gax_ir::ActionProposal& proposal,
                                                                             std::string_view payload);

// ----- Conditions -----
bool check_conditions(const std::vector<gax_ir::Precondition>& conditions, const State& state);
std::optional<std::string> next_stage(const Workflow& wf, std::string_view from_stage_id, const State& state);
// The completed result, stamped `at`.
WorkflowResult completed_result(const Workflow& wf, std::vector<StageResult> stage_results, State state,
                                double duration_ms, gax_base::Timestamp at);
// The answer a finished child run gives its sub-workflow stage.
std::string answer_of_output(const StageOutput& output);
// The dedup seen-sets' folder under the product home that `env` locates.
std::filesystem::path default_dedup_dir(const gax_home::Env& env);
std::string new_run_id();
// Checks the answers against the gate's fields; the reason text on failure.
std::optional<std::string> validate_approval_input(const std::vector<ApprovalField>& fields,
                                                   const gax_json::Object& answers);

}  // namespace gax_workflow
