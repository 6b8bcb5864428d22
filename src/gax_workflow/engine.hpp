// The workflow engine: the drive loop that runs a workflow stage by stage,
// the step executors, state templating and the pause at an approval gate.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gax_async/cancel.hpp"
#include "gax_async/task.hpp"
#include "gax_engine/runtime.hpp"
#include "gax_ir/actions.hpp"
#include "gax_multi/patterns.hpp"
#include "gax_multi/shared.hpp"
#include "gax_workflow/error.hpp"
#include "gax_workflow/result.hpp"
#include "gax_workflow/types.hpp"

namespace gax_home {
class Env;
}  // namespace gax_home

namespace gax_workflow {

// The run's own state and a step's result (internal/run.hpp).
struct Cursor;
struct SinkList;
struct StepResult;
using StepOutcome = std::expected<StepResult, WorkflowError>;
using RunOutcome = std::expected<WorkflowResult, WorkflowError>;

class WorkflowEngine {
 public:
  // Runs are timed and stamped on the infrastructure's clock; dedup steps keep their seen-sets in
  // `dedup_dir`, else under the product home that `env` locates.
  WorkflowEngine(gax_multi::SharedInfra infra, gax_multi::RunnerRef runner, std::shared_ptr<const gax_home::Env> env,
                 std::optional<std::filesystem::path> dedup_dir = std::nullopt);

  // Cancelling `stop` fails the running stage ("interrupted"), compensates and
  // ends the run with its result.
  void set_stop_token(gax_async::CancellationToken stop) { stop_ = std::move(stop); }
  // The tools the proposals of a run may call, served by `executor` (none by
  // default: only the built-in state actions run).
  void set_tools(std::shared_ptr<gax_engine::executor::ToolExecutor> executor, std::vector<std::string> names) {
    tools_ = std::move(executor);
    tool_names_ = std::move(names);
  }
  // Called each time a failed run starts undoing its stages.
  void set_on_compensation(std::function<void()> f) { on_compensation_ = std::move(f); }

  gax_async::Task<RunOutcome> run_with_state(const Workflow& wf, State initial_state) const;
  // Continues a run paused at an approval gate with the approver's answers.
  gax_async::Task<RunOutcome> resume(PausedWorkflow checkpoint, gax_json::Object answers) const;

  const gax_multi::SharedInfra& infra() const { return infra_; }

 private:
  gax_async::Task<RunOutcome> run_inner(const Workflow& wf, State initial_state) const;
  gax_async::Task<RunOutcome> drive(const Workflow& wf, std::string run_id, Cursor cursor) const;

  gax_async::Task<StepOutcome> execute_step(const StageStep& step, const State& state, std::string step_id) const;
  gax_async::Task<std::expected<std::pair<StageOutput, std::string>, WorkflowError>> execute_proposal(
      const gax_ir::ActionProposal& proposal) const;
  gax_async::Task<StepOutcome> execute_deliver_into(std::string step_id, const DeliverStep& step, const State& state,
                                                    std::shared_ptr<SinkList> sinks) const;
  gax_async::Task<StepOutcome> execute_deliver(std::string step_id, const DeliverStep& step, const State& state) const;
  gax_async::Task<std::expected<std::pair<StageOutput, std::string>, WorkflowError>> execute_pattern(
      const PatternStep& step, const State& state) const;
  gax_async::Task<StepOutcome> execute_sub_workflow(const SubWorkflowStep& step) const;
  gax_async::Task<StepOutcome> execute_loop_until(const LoopUntilStep& step, const State& state,
                                                  std::string step_id) const;
  gax_async::Task<StepOutcome> execute_for_each(const ForEachStep& step, const State& state, std::string step_id) const;
  gax_async::Task<StepOutcome> execute_dedup(const DedupStep& step, const State& state, std::string step_id) const;
  gax_async::Task<std::vector<CompensationResult>> compensate(const Workflow& wf,
                                                              const std::vector<std::string>& completed) const;
  gax_async::Task<RunOutcome> fail_run(const Workflow& wf, Cursor& cursor, double elapsed_before,
                                       std::chrono::steady_clock::time_point segment_start,
                                       std::optional<std::string> error) const;

  // A fresh action runtime over the shared infrastructure, with the run's tools.
  gax_async::Task<std::shared_ptr<gax_engine::executor::Runtime>> make_runtime() const;

  gax_multi::SharedInfra infra_;
  gax_multi::RunnerRef runner_;
  std::shared_ptr<const gax_home::Env> env_;
  std::optional<std::filesystem::path> dedup_dir_;
  std::optional<gax_async::CancellationToken> stop_;
  std::shared_ptr<gax_engine::executor::ToolExecutor> tools_;
  std::vector<std::string> tool_names_;
  std::function<void()> on_compensation_;
};

}  // namespace gax_workflow
